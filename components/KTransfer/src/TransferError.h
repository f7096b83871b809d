// The one failure idiom of the transfer component: helpers throw CKTransferError (an
// HRESULT and a message), and every COM method runs its body through ComBoundary, which
// turns whatever was thrown into COM error information and the method's HRESULT.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "KTransferLib.h"
#include "atl/Atl.h"

namespace ktransfer {

class CKTransferError : public std::exception {
public:
    CKTransferError(HRESULT hr, std::wstring message) : m_hr(hr), m_message(std::move(message)) {}
    HRESULT Result() const { return m_hr; }
    const std::wstring& Message() const { return m_message; }
    const char* what() const noexcept override { return "transfer component failure"; }

private:
    HRESULT m_hr;
    std::wstring m_message;
};

[[noreturn]] inline void Fail(HRESULT hr, std::wstring message) {
    throw CKTransferError(hr, std::move(message));
}

// Throws with the message when hr failed.
inline void Check(HRESULT hr, const wchar_t* what) {
    if (FAILED(hr)) Fail(hr, what);
}

inline void CheckPointer(const void* p, const wchar_t* what) {
    if (p == nullptr) Fail(E_POINTER, what);
}

// Runs body (returning nothing or an HRESULT) and reports any failure as the COM error of
// interface iid.
template <class Body>
HRESULT ComBoundary(const IID& iid, Body&& body) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return S_OK;
        } else {
            return body();
        }
    } catch (const CKTransferError& e) {
        return AtlReportError(CLSID_KTransferFactory, e.Message().c_str(), iid, e.Result());
    } catch (const std::bad_alloc&) {
        return AtlReportError(CLSID_KTransferFactory, L"Out of memory.", iid, E_OUTOFMEMORY);
    } catch (const std::exception& e) {
        return AtlReportError(CLSID_KTransferFactory, e.what(), iid, E_FAIL);
    } catch (...) {
        return AtlReportError(CLSID_KTransferFactory, L"Unexpected failure.", iid, E_UNEXPECTED);
    }
}

}  // namespace ktransfer
