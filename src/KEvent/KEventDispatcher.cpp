// The owner-independent half of the event source: creating the one external event
// dispatcher under a lock of its own, handing events to it, and mirroring connections
// into it with the failure rules of the connection point (the dispatcher's own HRESULT
// when it answered, the error chain when it could not be reached).
#include "KEvent/KEventDispatcher.h"

#include "common/JCOMUtilities.h"
#include "common/JException.h"

namespace {

// "CKEventDispatcher<class CKSingleClickSync>::DispatchEvent"
std::wstring MethodName(const wchar_t* pszOwner, const wchar_t* pszMethod) {
    return std::wstring(L"CKEventDispatcher<class ") + pszOwner + L">::" + pszMethod;
}

// The end of a failed mirror, called from a catch block. The chain gets this method's
// entry and becomes the thread's error information; a dispatcher that failed with a plain
// HRESULT is answered with that HRESULT and no error information, since an XML
// description belongs to E_EXCEPTION_XML only.
HRESULT MirrorFailure(HRESULT hrCall, const wchar_t* pszOwner, const wchar_t* pszMethod, LONG line,
                      REFCLSID clsidOwner) noexcept {
    HRESULT hr = E_OUTOFMEMORY;
    try {
        std::wstring function = MethodName(pszOwner, pszMethod);
        hr = jerror::ComBoundary(function, JSOURCEFILE, line, clsidOwner, IID_IConnectionPoint);
    } catch (...) {
        // No memory left to describe the failure: the HRESULT still tells it.
    }
    if (FAILED(hrCall)) {
        if (hrCall != E_EXCEPTION_XML) SetErrorInfo(0, nullptr);
        return hrCall;
    }
    return hr;
}

}  // namespace

CComPtr<IKEventDispatcher> CKExternalEventDispatcher::GetEventDispatcher(const wchar_t* pszOwner) {
    JTRY {
        CJLockHolder hold(m_lock);
        if (!m_piEventDispatcher) {
            CComPtr<IUnknown> created = CJCOMUtils::CreateObject(
                CLSID__KEventDispatcher, L"KEventLib::_KEventDispatcher", CLSCTX_ALL);
            created.QueryInterface(&m_piEventDispatcher);
        }
        return m_piEventDispatcher;
    }
    JCATCH(MethodName(pszOwner, L"GetEventDispatcher"))
}

void CKExternalEventDispatcher::DispatchEvent(CComPtr<IKItem> piItem, const wchar_t* pszOwner) {
    JTRY {
        CComVariant vEvent(static_cast<IUnknown*>(piItem.p));
        CComPtr<IKEventDispatcher> piDispatcher = GetEventDispatcher(pszOwner);
        if (!piDispatcher) _com_issue_error(E_POINTER);
        HRESULT hr = piDispatcher->DispatchEvent(vEvent);
        if (FAILED(hr)) _com_issue_errorex(hr, piDispatcher, IID_IKEventDispatcher);
    }
    JCATCH(MethodName(pszOwner, L"DispatchEvent"))
}

HRESULT CKExternalEventDispatcher::AddListener(IUnknown* punkSink, DWORD dwCookie,
                                               const wchar_t* pszOwner,
                                               REFCLSID clsidOwner) noexcept {
    HRESULT hr = S_OK;
    JTRY {
        CComPtr<IKEventDispatcher> piDispatcher = GetEventDispatcher(pszOwner);
        hr = piDispatcher ? piDispatcher->AddListener(punkSink, static_cast<LONG>(dwCookie))
                          : E_POINTER;
        if (FAILED(hr)) _com_issue_errorex(hr, piDispatcher, IID_IKEventDispatcher);
        return S_OK;
    }
    catch (...) {
        return MirrorFailure(hr, pszOwner, L"Advise", __LINE__, clsidOwner);
    }
}

HRESULT CKExternalEventDispatcher::RemoveListener(DWORD dwCookie, const wchar_t* pszOwner,
                                                  REFCLSID clsidOwner) noexcept {
    HRESULT hr = S_OK;
    JTRY {
        CComPtr<IKEventDispatcher> piDispatcher = GetEventDispatcher(pszOwner);
        hr = piDispatcher ? piDispatcher->RemoveListener(static_cast<LONG>(dwCookie)) : E_POINTER;
        if (FAILED(hr)) _com_issue_errorex(hr, piDispatcher, IID_IKEventDispatcher);
        return S_OK;
    }
    catch (...) {
        return MirrorFailure(hr, pszOwner, L"Unadvise", __LINE__, clsidOwner);
    }
}
