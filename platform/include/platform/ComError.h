// The compiler's COM error support: _com_error carries a failed HRESULT and the error
// information the callee left, and _com_issue_error(ex) throws one. Code that calls a
// COM interface raises a failed HRESULT this way, so that the error handlers above can
// rebuild the callee's error chain.
#pragma once

#include <string>

#include "platform/Com.h"

class _com_error {
public:
    // Takes over one reference to perrinfo (which may be null).
    explicit _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false);
    _com_error(const _com_error& other);
    _com_error& operator=(const _com_error& other);
    virtual ~_com_error();

    HRESULT Error() const { return m_hr; }
    // The error information, AddRef'd for the caller; null when the call left none.
    IErrorInfo* ErrorInfo() const;
    // The error information's texts; empty without error information.
    std::wstring Description() const;
    std::wstring HelpFile() const;
    std::wstring Source() const;
    ::GUID GUID() const;
    // The system's message text for the HRESULT.
    std::wstring ErrorMessage() const;

private:
    HRESULT m_hr;
    IErrorInfo* m_perrinfo;
};

// Throws _com_error(hr) without error information.
[[noreturn]] void _com_issue_error(HRESULT hr);

// Throws _com_error(hr) with the thread's error information when the object says that
// the interface supports it (ISupportErrorInfo), as a caller of a failed method must.
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid);
