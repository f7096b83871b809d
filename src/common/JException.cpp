// The error chain: entries as XML elements, their readable and XML texts, the chain
// rebuilt from a COM error, and the three handler forms every method uses.
#include "common/JException.h"

#include <cstdint>
#include <exception>
#include <new>

#include "common/JLogging.h"
#include "platform/Format.h"
#include "platform/Message.h"

namespace {

// Keeps an error as an XML tree: a root with errorentry children, oldest first. A raise site makes
// the first entry; JCATCH then calls Rethrow, which appends a 1005 entry for the method being
// left, while AddInfo hangs context on the failure entry. At the end LogCaught writes the readable
// text, or ComBoundary puts the tree as XML into the COM error information, from which
// BuildFromComError restores it for the caller. These names serve both writing and reading.
const wchar_t kRoot[] = L"error";
const wchar_t kEntry[] = L"errorentry";
const wchar_t kDescription[] = L"description";
const wchar_t kErrorCode[] = L"errorcode";
const wchar_t kSourceFile[] = L"sourcefile";
const wchar_t kSourceLine[] = L"sourceline";
const wchar_t kSourceFunction[] = L"sourcefunction";

// The options the chain always writes and reads with.
const XmlWriteOptions kWriteOptions{};

std::wstring ChildText(const XmlNode* entry, std::wstring_view name) {
    for (XmlNode* child : entry->Children())
        if (child->name == name) return child->value;
    return {};
}

bool HasChild(const XmlNode* entry, std::wstring_view name) {
    for (XmlNode* child : entry->Children())
        if (child->name == name) return true;
    return false;
}

// The length of -1 makes the count include the terminator: "abc" gives n = 4, and the last resize
// cuts the text back to three characters. A null pointer or a failed conversion gives an empty
// text.
std::wstring FromNarrow(const char* text) {
    if (!text) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::wstring TrimTrailingSpace(std::wstring text) {
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' ||
                             text.back() == L'\n'))
        text.pop_back();
    return text;
}

// The system's text for an HRESULT as a COM error object reports it.
std::wstring StandardMessage(HRESULT hr) {
    std::wstring text = _com_error(hr).ErrorMessage();
    if (!text.empty()) return text;
    // Codes in this range are shown by their distance from 0x80040200, so 0x80040205 reads
    // "IDispatch error #5"; others are shown in hex.
    auto value = static_cast<ULONG>(hr);
    if (value >= 0x80040201u && value <= 0x8004FFFFu)
        return platform::FormatW(L"IDispatch error #%d", static_cast<LONG>(value - 0x80040200u));
    return platform::FormatW(L"Unknown error 0x%0lX", value);
}

}  // namespace

// Never returns null: an unknown code gives an empty text, so the result can go straight into a
// string. The texts for 1002 to 1004 end in a colon and a space because Rethrow appends the caught
// text to them.
const wchar_t* JErrorText(LONG code) {
    switch (code) {
        case ERR_UNHANDLED_EXCEPTION: return L"Unhandled exception caught (Possibly caused by access violation)";
        case ERR_STD_EXCEPTION: return L"std exception caught: ";
        case ERR_CHAR_EXCEPTION: return L"char* exception caught: ";
        case ERR_WCHAR_EXCEPTION: return L"wchar_t* exception caught: ";
        case ERR_STACKTRACE: return L"Stacktrace.";
        case ERR_UNDEFINED: return L"Undefined error.";
        case ERR_INVALID_PARAMETER: return L"Invalid function parameter.";
        case ERR_UNIMPLEMENTED: return L"Unimplemented.";
        case ERR_INVALID_VARIANT_TYPE: return L"Invalid variant type";
        case ERR_CREATE_DIRECTORY: return L"Failed to create directory.";
        case ERR_TIME_CONVERSION: return L"Time conversion failed.";
        case ERR_OPEN_REGISTRY_KEY: return L"Failed to open registry key.";
        case ERR_FILE_NOT_OPEN: return L"File not open.";
        case ERR_MOVE_FILE: return L"Failed to move file.";
        case ERR_DELETE_FILE: return L"Failed to delete file.";
        case ERR_READ_REGISTRY_VALUE: return L"Failed to read registry value.";
        case ERR_WRITE_REGISTRY_VALUE: return L"Failed to write registry value.";
        default: return L"";
    }
}

std::wstring GetErrorMessageText(LONG code, DWORD languageId) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t buffer[2048];
    DWORD language = languageId ? languageId : LOCALE_USER_DEFAULT;
    DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), language, buffer, 2048, nullptr);
    // When the requested language has no such message, the user's default is tried. With
    // languageId 0 that was already the first attempt, so a failure leads straight to the fallback
    // text.
    if (n == 0 && language != LOCALE_USER_DEFAULT)
        n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), LOCALE_USER_DEFAULT, buffer, 2048,
                           nullptr);
    if (n == 0) return platform::FormatW(L"Unable to format error message from error number %d", code);
    return TrimTrailingSpace(std::wstring(buffer, n));
}

// ---- Construction -----------------------------------------------------------------------

CJException::CJException() { m_root.name = kRoot; }

CJException::CJException(const CJException& other) : CJException() { AppendEntries(other); }

CJException::CJException(std::wstring_view description, LONG code, std::wstring_view sourceFile,
                         LONG sourceLine, std::wstring_view sourceFunction)
    : CJException() {
    AddEntry(description, code, sourceFile, sourceLine, sourceFunction);
}

CJException::CJException(HRESULT hr, IErrorInfo* errorInfo) : CJException() {
    _com_error error(hr, errorInfo, true);
    BuildFromComError(error);
}

CJException::CJException(const _com_error& error) : CJException() { BuildFromComError(error); }

void CJException::BuildFromComError(const _com_error& error) {
    HRESULT hr = error.Error();
    // This code says that the description is itself a serialized chain, so the tree is read from
    // it and no entry is added here; Rethrow then continues the callee's chain. Any other HRESULT
    // becomes a single entry.
    if (hr == E_EXCEPTION_XML) {
        FromXML(error.Description());
        return;
    }
    std::wstring description = error.Description();
    if (description.empty()) description = StandardMessage(hr);
    if (description.empty()) description = GetErrorMessageText(hr, 0);
    AddEntry(description, hr);
    std::wstring helpFile = error.HelpFile();
    if (!helpFile.empty()) AddInfo(kSourceFile, helpFile);
}

CJException& CJException::operator=(const CJException& other) {
    if (this != &other) m_root.CopyBranch(other.m_root);
    return *this;
}

CJException::~CJException() = default;

CJException CJException::FromCode(LONG code, std::wstring_view sourceFile, LONG sourceLine,
                                  std::wstring_view sourceFunction) {
    return CJException(JErrorText(code), code, sourceFile, sourceLine, sourceFunction);
}

CJException CJException::FromWin32(DWORD error, std::wstring_view sourceFile, LONG sourceLine,
                                   std::wstring_view sourceFunction) {
    // The text is looked up by the plain Win32 number, but the stored code is the HRESULT: error 2
    // becomes 0x80070002, written as -2147024894. Being negative, it comes back unchanged from
    // GetHRESULT.
    return CJException(GetErrorMessageText(static_cast<LONG>(error), 0), HRESULT_FROM_WIN32(error),
                       sourceFile, sourceLine, sourceFunction);
}

CJException CJException::FromHRESULT(HRESULT hr, std::wstring_view sourceFile, LONG sourceLine,
                                     std::wstring_view sourceFunction) {
    return CJException(GetErrorMessageText(hr, 0), hr, sourceFile, sourceLine, sourceFunction);
}

// ---- Entries ----------------------------------------------------------------------------

CJException& CJException::AddEntry(std::wstring_view description, LONG code) {
    XmlNode* entry = m_root.AddChild(kEntry, L"");
    entry->AddChild(kDescription, description);
    entry->AddChild(kErrorCode, platform::FormatW(L"%d", code));
    return *this;
}

CJException& CJException::AddEntry(std::wstring_view description, LONG code,
                                   std::wstring_view sourceFile, LONG sourceLine,
                                   std::wstring_view sourceFunction) {
    AddEntry(description, code);
    // The entry just added has an error code, so it is the one found. The argument must be false
    // because that entry may itself be a 1005 one.
    if (XmlNode* entry = GetLastEntry(false)) {
        entry->AddChild(kSourceFile, sourceFile);
        entry->AddChild(kSourceLine, platform::FormatW(L"%d", sourceLine));
        entry->AddChild(kSourceFunction, sourceFunction);
    }
    return *this;
}

namespace {

// The element name of a context tag. Spaces, "<" and "&" are dropped; a character that
// would end the name or the tag when the chain is read back ("/", ">", a line break, a
// tab or any other control character, which includes a NUL) becomes "_"; a name that is
// empty, or would start an instruction or a comment ("?", "!"), gets a "_" in front. So
// every tag stays one element whose text reads back, and tags such as "Class::Method()
// str1" keep their readable form.
std::wstring ContextTagName(std::wstring_view tag) {
    std::wstring name;
    for (wchar_t c : tag) {
        if (c == L' ' || c == L'<' || c == L'&') continue;
        const bool control = static_cast<std::uint32_t>(c) < 0x20 || c == 0x7F;
        name += control || c == L'/' || c == L'>' ? L'_' : c;
    }
    if (name.empty() || name[0] == L'?' || name[0] == L'!') name.insert(name.begin(), L'_');
    return name;
}

}  // namespace

CJException& CJException::AddInfo(std::wstring_view tag, std::wstring_view text) {
    // Skipping the 1005 entries lets a handler further out add context to the failure itself after
    // several rethrows. When the chain has no such entry, the context is dropped without an error.
    XmlNode* entry = GetLastEntry(true);
    if (!entry) return *this;
    entry->AddChild(ContextTagName(tag), text);
    return *this;
}

CJException& CJException::AddInfo(std::wstring_view tag, LONG value, bool hex) {
    return AddInfo(tag, hex ? platform::FormatW(L"0x%X", static_cast<ULONG>(value))
                            : platform::FormatW(L"%d", value));
}

void CJException::AppendEntries(const CJException& other) {
    // A chain appended to itself is copied first, so that the entries being read are not in the
    // tree being extended. The copy is another object, so the inner call goes straight to the
    // loop.
    if (&other == this) {
        CJException copy(other);
        AppendEntries(copy);
        return;
    }
    for (XmlNode* entry : other.m_root.FindChildren(kEntry)) m_root.AddChildCopy(*entry);
}

// Compares texts, not numbers, in the two forms AddInfo writes: 5 matches "5" and "0x5" but not
// "05". The tag must be given as stored, for instance without spaces, since it is not passed
// through ContextTagName. The 1005 entries are searched too.
bool CJException::HasErrorCode(std::wstring_view tag, LONG value) const {
    std::wstring decimal = platform::FormatW(L"%d", value);
    std::wstring hex = platform::FormatW(L"0x%X", static_cast<ULONG>(value));
    for (XmlNode* entry : m_root.FindChildren(kEntry))
        for (XmlNode* child : entry->FindChildren(tag))
            if (child->value == decimal || child->value == hex) return true;
    return false;
}

// Walks from the newest entry back and passes over entries without an error code, which a tree
// read from XML may hold. The node still belongs to this chain and must not be used after it; null
// means that nothing matched.
XmlNode* CJException::GetLastEntry(bool skip1005) const {
    std::vector<XmlNode*> entries = m_root.FindChildren(kEntry);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!HasChild(*it, kErrorCode)) continue;
        if (skip1005 && GetErrorCode(*it) == ERR_STACKTRACE) continue;
        return *it;
    }
    return nullptr;
}

LONG CJException::GetErrorCode(const XmlNode* entry) {
    if (!entry) return 0;
    for (XmlNode* child : entry->Children()) {
        if (child->name != kErrorCode) continue;
        const std::wstring& text = child->value;
        // Signed and unsigned spellings of the same 32 bits give the same code: "-2147024894" and
        // "2147942402" both yield 0x80070002. Reading stops at the first character that is not a
        // digit, so text without leading digits gives 0.
        std::size_t i = 0;
        bool negative = false;
        if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
        long long value = 0;
        for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
            value = value * 10 + (text[i] - L'0');
            if (value > 0xFFFFFFFFll) break;  // beyond 32 bits: keep what fits
        }
        return static_cast<LONG>(static_cast<std::uint32_t>(negative ? -value : value));
    }
    return 0;
}

// An empty chain, or one with 1005 entries only, gives S_OK. Positive codes such as 2006 would
// pass for success as an HRESULT, so they and zero turn into E_FAIL.
HRESULT CJException::GetHRESULT() const {
    XmlNode* entry = GetLastEntry(true);
    if (!entry) return S_OK;
    LONG code = GetErrorCode(entry);
    return code < 0 ? code : E_FAIL;
}

bool CJException::IsEmpty() const { return m_root.ChildCount() == 0; }

void CJException::Clear() {
    m_root.RemoveAll();
    m_root.name = kRoot;
}

// ---- Texts ------------------------------------------------------------------------------

std::wstring CJException::ToXML() const { return m_root.GetXML(kWriteOptions); }

void CJException::FromXML(std::wstring_view text) {
    std::wstring terminated(text);
    XmlReadOptions options;
    m_root.value.clear();
    m_root.Load(terminated.c_str(), options);
    if (m_root.name.empty()) m_root.name = kRoot;  // text without any element
}

// Goes from the newest entry to the oldest and, without flag 1, stops after the first block that
// has text. For a 2006 failure followed by two 1005 entries, flags 0 gives just "File not open."
// and a line break, because the 1005 entries yield nothing.
std::wstring CJException::ToString(int flags) const {
    std::wstring result;
    std::vector<XmlNode*> entries = m_root.FindChildren(kEntry);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::wstring block;
        for (XmlNode* child : (*it)->Children()) {
            if (child->type != XmlNode::Element) continue;
            const std::wstring& tag = child->name;
            if (tag == kDescription) {
                block += child->value + L"\n";
            } else if (tag == kSourceFile || tag == kSourceLine || tag == kSourceFunction) {
                // shown in the stack trace only
            } else if (tag == kErrorCode) {
                if (child->value == L"1005") {
                    // AddEntry puts the description before the code, so it is already in the block
                    // and has to be thrown away again.
                    block.clear();
                    break;
                }
                if (flags & 4) block += L"\terrorcode:\t" + child->value + L"\n";
            } else {
                block += L"\t" + tag + L":\t" + child->value + L"\n";
            }
        }
        result += block;
        if (!result.empty() && !(flags & 1)) break;
    }
    if (flags & 2) result += L"\n" + GetStackTrace();
    return result;
}

// The newest entry comes first, so the outermost method is on top and the raise site at the
// bottom.
std::wstring CJException::GetStackTrace() const {
    std::wstring text = L"Stack trace:";
    std::wstring lastFile, lastLine, lastFunction;
    std::vector<XmlNode*> entries = m_root.FindChildren(kEntry);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::wstring file = HasChild(*it, kSourceFile) ? ChildText(*it, kSourceFile) : L"Unknown file";
        std::wstring line = HasChild(*it, kSourceLine) ? ChildText(*it, kSourceLine) : L"Unknown line";
        std::wstring function =
            HasChild(*it, kSourceFunction) ? ChildText(*it, kSourceFunction) : L"Unknown function";
        // Neighbouring entries with the same position are shown once. A raise site and a handler
        // in the same method differ in their line, so both appear.
        if (file != lastFile || line != lastLine || function != lastFunction)
            text += L"\n\t" + file + L"(" + line + L") : " + function;
        lastFile = std::move(file);
        lastLine = std::move(line);
        lastFunction = std::move(function);
    }
    return text + L"\n";
}

// ---- Handlers ---------------------------------------------------------------------------

namespace jerror {

void Rethrow(std::wstring_view function, std::wstring_view file, LONG line) {
    try {
        // Throws the exception in hand again so that the clauses below can sort it by type. With
        // none being handled, this would end the program.
        throw;
    } catch (CJException& e) {
        e.AddEntry(CJException::GetRethrowDescription(), ERR_STACKTRACE, file, line, function);
        throw CJException(e);
    } catch (const _com_error& e) {
        CJException chain(e);
        chain.AddEntry(L"", ERR_STACKTRACE, file, line, function);
        throw chain;
    } catch (const std::exception& e) {
        // These exceptions carry no source position, so the first method that catches one stands
        // as its raise site, in an entry that AddInfo can extend. A std::bad_alloc ends up here as
        // well, with code 1002.
        throw CJException(std::wstring(JErrorText(ERR_STD_EXCEPTION)) + FromNarrow(e.what()),
                          ERR_STD_EXCEPTION, file, line, function);
    } catch (const char* s) {
        throw CJException(std::wstring(JErrorText(ERR_CHAR_EXCEPTION)) + FromNarrow(s),
                          ERR_CHAR_EXCEPTION, file, line, function);
    } catch (const wchar_t* s) {
        throw CJException(std::wstring(JErrorText(ERR_WCHAR_EXCEPTION)) + (s ? s : L""),
                          ERR_WCHAR_EXCEPTION, file, line, function);
    } catch (...) {
        throw CJException(JErrorText(ERR_UNHANDLED_EXCEPTION), ERR_UNHANDLED_EXCEPTION, file, line,
                          function);
    }
}

void LogCaught(std::wstring_view function, std::wstring_view file, LONG line) noexcept {
    try {
        try {
            Rethrow(function, file, line);
        } catch (const CJException& e) {
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"Exception caught in %s (%s : %d)\n",
                                 function, file, line);
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s\n", e.GetFullText());
        }
    } catch (...) {
        // Building the chain itself failed (out of memory): nothing more can be done here.
        OutputDebugStringW(L"Exception caught and lost while logging a failure\n");
    }
}

// A failing step is passed over quietly, since the caller is already reporting a failure and its
// HRESULT does not depend on this.
void SetErrorInfoFromChain(const CJException& chain, REFCLSID clsid, REFIID iid) noexcept {
    try {
        ICreateErrorInfo* create = nullptr;
        if (FAILED(CreateErrorInfo(&create)) || !create) return;
        std::wstring description = chain.ToXML();
        create->SetDescription(description.data());
        create->SetGUID(iid);
        LPOLESTR progId = nullptr;
        // A source is set only for a class whose ProgID can be found. COM allocates that text, so
        // it goes back through CoTaskMemFree.
        if (clsid != GUID_NULL && SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId) {
            create->SetSource(progId);
            CoTaskMemFree(progId);
        }
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    } catch (...) {
        // Out of memory while describing the failure: the HRESULT still tells it.
    }
}

// A std::bad_alloc from the method itself becomes a 1002 chain in Rethrow and leaves as
// E_EXCEPTION_XML. E_OUTOFMEMORY is returned only when memory also runs out while that chain is
// built or copied.
HRESULT ComBoundary(std::wstring_view function, std::wstring_view file, LONG line, REFCLSID clsid,
                    REFIID iid) noexcept {
    try {
        try {
            Rethrow(function, file, line);
        } catch (const CJException& e) {
            SetErrorInfoFromChain(e, clsid, iid);
            return E_EXCEPTION_XML;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace jerror
