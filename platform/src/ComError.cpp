// _com_error and the functions that throw it.
#include "platform/ComError.h"

#include "platform/Message.h"

// Carries an HRESULT and an optional IErrorInfo through a C++ exception. Each _com_error with an
// info object owns one reference to it: construction takes over the caller's reference or, with
// fAddRef, adds one; a copy adds its own, and the destructor gives it back. The text getters query
// that object on demand, while ErrorMessage needs only the HRESULT. _com_issue_errorex looks for
// error info first and then throws.
_com_error::_com_error(HRESULT hr, IErrorInfo* perrinfo, bool fAddRef) : m_hr(hr), m_perrinfo(perrinfo) {
    if (m_perrinfo && fAddRef) m_perrinfo->AddRef();
}

_com_error::_com_error(const _com_error& other) : m_hr(other.m_hr), m_perrinfo(other.m_perrinfo) {
    if (m_perrinfo) m_perrinfo->AddRef();
}

_com_error& _com_error::operator=(const _com_error& other) {
    if (this != &other) {
        // The new reference is added before the old one is dropped: an info object shared by both
        // errors at count 2 goes to 3 and back to 2.
        if (other.m_perrinfo) other.m_perrinfo->AddRef();
        if (m_perrinfo) m_perrinfo->Release();
        m_hr = other.m_hr;
        m_perrinfo = other.m_perrinfo;
    }
    return *this;
}

_com_error::~_com_error() {
    if (m_perrinfo) m_perrinfo->Release();
}

IErrorInfo* _com_error::ErrorInfo() const {
    // The caller gets a reference of its own and must release it.
    if (m_perrinfo) m_perrinfo->AddRef();
    return m_perrinfo;
}

namespace {
std::wstring TakeBstr(BSTR b) {
    // The length comes from the BSTR itself, so embedded nulls survive.
    std::wstring text = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
    SysFreeString(b);
    return text;
}
}  // namespace

std::wstring _com_error::Description() const {
    BSTR b = nullptr;
    if (m_perrinfo && SUCCEEDED(m_perrinfo->GetDescription(&b))) return TakeBstr(b);
    return {};
}

std::wstring _com_error::HelpFile() const {
    BSTR b = nullptr;
    if (m_perrinfo && SUCCEEDED(m_perrinfo->GetHelpFile(&b))) return TakeBstr(b);
    return {};
}

std::wstring _com_error::Source() const {
    BSTR b = nullptr;
    if (m_perrinfo && SUCCEEDED(m_perrinfo->GetSource(&b))) return TakeBstr(b);
    return {};
}

::GUID _com_error::GUID() const {
    ::GUID g = GUID_NULL;
    if (m_perrinfo) m_perrinfo->GetGUID(&g);
    return g;
}

std::wstring _com_error::ErrorMessage() const {
    wchar_t buffer[1024] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(m_hr), LOCALE_USER_DEFAULT, buffer, 1024, nullptr);
    std::wstring text(buffer, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    return text;
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid) {
    IErrorInfo* info = nullptr;
    if (punk) {
        ISupportErrorInfo* support = nullptr;
        if (SUCCEEDED(punk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) &&
            support) {
            // Error info may be left over from an unrelated call, so it is fetched only when the
            // object confirms that riid reports through it; otherwise the exception carries the
            // HRESULT alone.
            if (support->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &info) != S_OK)
                info = nullptr;
            support->Release();
        }
    }
    throw _com_error(hr, info);
}
