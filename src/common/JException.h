// CJException, the one error type of the system: a chain of entries held as an XML
// element tree, one entry where the failure arose and one for every method it passed.
// Thrown by value, caught by reference; a chain is used by one thread at a time.
//
// Every method wraps its body in the handler chain:
//
//     JTRY {
//         ...
//     }
//     JCATCH(L"CJRegistry::GetStringValue")
//
// COM methods (and FinalConstruct) use JCATCH_COM(name, iid) instead, which leaves the
// method as E_EXCEPTION_XML with the chain's XML text in the thread's error information.
// Functions that cannot report a failure use JCATCH_LOG(name), which logs the chain at
// level 2 and carries on after the wrapped block.
#pragma once

#include <string>
#include <string_view>

#include "common/XmlNode.h"
#include "platform/ComError.h"
#include "platform/Win32.h"

// General error codes of the library.
enum EJErrorCode : LONG {
    ERR_UNHANDLED_EXCEPTION = 1001,
    ERR_STD_EXCEPTION = 1002,
    ERR_CHAR_EXCEPTION = 1003,
    ERR_WCHAR_EXCEPTION = 1004,
    ERR_STACKTRACE = 1005,
    ERR_UNDEFINED = 1006,
    ERR_INVALID_PARAMETER = 1010,
    ERR_UNIMPLEMENTED = 1012,
    ERR_INVALID_VARIANT_TYPE = 1015,
    ERR_CREATE_DIRECTORY = 2001,
    ERR_TIME_CONVERSION = 2002,
    ERR_OPEN_REGISTRY_KEY = 2004,
    ERR_FILE_NOT_OPEN = 2006,
    ERR_MOVE_FILE = 2008,
    ERR_DELETE_FILE = 2012,
    ERR_READ_REGISTRY_VALUE = 2014,
    ERR_WRITE_REGISTRY_VALUE = 2015,
};

// The description text of a general code; empty for any other code.
const wchar_t* JErrorText(LONG code);

// The return value of every failing COM method of the system, and the sign that a
// received error description holds a serialized chain.
inline constexpr HRESULT E_EXCEPTION_XML = static_cast<HRESULT>(0x80045D53u);

// The system's message text for a Win32 error or HRESULT (languageId 0: the user's).
std::wstring GetErrorMessageText(LONG code, DWORD languageId);

class CJException {
public:
    CJException();
    CJException(const CJException& other);
    CJException(std::wstring_view description, LONG code, std::wstring_view sourceFile,
                LONG sourceLine, std::wstring_view sourceFunction);
    // From a failed COM call: the HRESULT and the callee's error information (may be null).
    CJException(HRESULT hr, IErrorInfo* errorInfo);
    explicit CJException(const _com_error& error);
    CJException& operator=(const CJException& other);
    virtual ~CJException();

    // A raise site's exception: the description of a general code (JErrorText).
    static CJException FromCode(LONG code, std::wstring_view sourceFile, LONG sourceLine,
                                std::wstring_view sourceFunction);
    // A failed Win32 call: the system's text and HRESULT_FROM_WIN32 of the error.
    static CJException FromWin32(DWORD error, std::wstring_view sourceFile, LONG sourceLine,
                                 std::wstring_view sourceFunction);
    // A failed COM call: the system's text and the HRESULT.
    static CJException FromHRESULT(HRESULT hr, std::wstring_view sourceFile, LONG sourceLine,
                                   std::wstring_view sourceFunction);

    CJException& AddEntry(std::wstring_view description, LONG code);
    CJException& AddEntry(std::wstring_view description, LONG code, std::wstring_view sourceFile,
                          LONG sourceLine, std::wstring_view sourceFunction);
    // Context for the last failure entry (not a 1005 one), under tag made an element name
    // that reads back whole: spaces, "<" and "&" dropped, "/", ">" and control characters
    // made "_", and "_" put before a name that is empty or begins with "?" or "!".
    CJException& AddInfo(std::wstring_view tag, std::wstring_view text);
    CJException& AddInfo(std::wstring_view tag, LONG value, bool hex = false);
    void AppendEntries(const CJException& other);

    bool HasErrorCode(std::wstring_view tag, LONG value) const;
    // The last entry with an "errorcode" element (with skip1005: whose code is not 1005).
    XmlNode* GetLastEntry(bool skip1005) const;
    static LONG GetErrorCode(const XmlNode* entry);
    HRESULT GetHRESULT() const;
    bool IsEmpty() const;
    void Clear();

    std::wstring ToXML() const;
    void FromXML(std::wstring_view text);

    // flags: 1 all entries, 2 append the stack trace, 4 show codes.
    std::wstring ToString(int flags) const;
    std::wstring GetFullText() const { return ToString(7); }
    std::wstring GetStackTrace() const;
    static const wchar_t* GetRethrowDescription() { return L"Stacktrace."; }

    const XmlNode& Root() const { return m_root; }

private:
    void BuildFromComError(const _com_error& error);

    XmlNode m_root;
};

// ---- The handler chain ------------------------------------------------------------------

namespace jerror {

// The source-file text of an entry: a dot, a backslash and the file's name.
constexpr std::wstring_view SourceFileName(std::wstring_view path) {
    std::size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

// Turns the exception being handled into a chain with one more entry for this method
// and throws it. Called from a catch (...) block only.
[[noreturn]] void Rethrow(std::wstring_view function, std::wstring_view file, LONG line);

// The handler chain, then the catch-and-log of a function that cannot report a failure.
void LogCaught(std::wstring_view function, std::wstring_view file, LONG line) noexcept;

// The handler chain, then the COM method boundary: sets the thread's error information
// (description: the chain's XML text; source: the class's ProgID) and returns
// E_EXCEPTION_XML. Anything that cannot be turned into a chain still leaves as an HRESULT.
HRESULT ComBoundary(std::wstring_view function, std::wstring_view file, LONG line,
                    REFCLSID clsid, REFIID iid) noexcept;

// Sets the thread's error information from a chain.
void SetErrorInfoFromChain(const CJException& chain, REFCLSID clsid, REFIID iid) noexcept;

}  // namespace jerror

#define JSOURCEFILE_W2(x) L##x
#define JSOURCEFILE_W(x) JSOURCEFILE_W2(x)
// ".\JRegistry.cpp" for this file.
#define JSOURCEFILE (std::wstring(L".\\") + std::wstring(::jerror::SourceFileName(JSOURCEFILE_W(__FILE__))))

#define JTRY try
#define JCATCH(function) \
    catch (...) { ::jerror::Rethrow(function, JSOURCEFILE, __LINE__); }
#define JCATCH_LOG(function) \
    catch (...) { ::jerror::LogCaught(function, JSOURCEFILE, __LINE__); }
// Inside a class with a static GetObjectCLSID() (the COM classes).
#define JCATCH_COM(function, iid) \
    catch (...) { return ::jerror::ComBoundary(function, JSOURCEFILE, __LINE__, GetObjectCLSID(), iid); }
// The same for code that names its class id itself.
#define JCATCH_COM_CLSID(function, clsid, iid) \
    catch (...) { return ::jerror::ComBoundary(function, JSOURCEFILE, __LINE__, clsid, iid); }

// Raise sites.
#define JTHROW(description, code, function) \
    throw CJException(description, code, JSOURCEFILE, __LINE__, function)
#define JTHROW_CODE(code, function) throw CJException::FromCode(code, JSOURCEFILE, __LINE__, function)
#define JTHROW_WIN32(error, function) throw CJException::FromWin32(error, JSOURCEFILE, __LINE__, function)
#define JTHROW_HR(hr, function) throw CJException::FromHRESULT(hr, JSOURCEFILE, __LINE__, function)
