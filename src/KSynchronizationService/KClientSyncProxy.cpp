// The client-sync proxy: forwarding of the eight client-sync calls to the internal
// object, the binding and unbinding of that object with its event subscription, and the
// hand-over of its events to the proxy's own subscribers.
#include "KSynchronizationService/KClientSyncProxy.h"

#include "KSynchronizationService/KServiceBase.h"
#include "common/JException.h"
#include "common/JLogging.h"

namespace {

// Passes the object and the interface along with the code, so that the raised _com_error can pick
// up the error information the internal object has set. Success codes other than S_OK pass as
// well, and the calling method then returns S_OK.
void Check(HRESULT hr, IKClientSync* piClientSync) {
    if (FAILED(hr)) _com_issue_errorex(hr, piClientSync, IID_IKClientSync);
}

// Called ahead of the test for an internal object, so a null output pointer gives an error whether
// or not one is bound.
template <class T>
void RequireOut(T* p) {
    if (!p) _com_issue_error(E_POINTER);
}

}  // namespace

CKClientSyncProxy::CKClientSyncProxy() = default;

CKClientSyncProxy::~CKClientSyncProxy() {
    // Matters when the unsubscription in FinalRelease failed: ClearImpl then kept its reference,
    // and it is given up here.
    JTRY {
        // Normally gone in FinalRelease; the listener part undoes any subscription left.
        m_piClientSync.Release();
    }
    JCATCH_LOG(L"CKClientSyncProxy::~CKClientSyncProxy")
}

HRESULT CKClientSyncProxy::FinalConstruct() {
    JTRY {
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::FinalConstruct", IID_IKClientSyncProxy)
}

void CKClientSyncProxy::FinalRelease() {
    // ATL calls this on the last release, before the destructor, so the object is still whole
    // while it unsubscribes. There is no result to return, so a failure is logged.
    JTRY {
        ClearImpl();
    }
    JCATCH_LOG(L"CKClientSyncProxy::FinalRelease")
}

STDMETHODIMP CKClientSyncProxy::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IKClientSyncProxy || riid == IID_IKClientSync ? S_OK : S_FALSE;
}

void CKClientSyncProxy::ClearImpl() {
    // Does nothing when no object is bound, so both put_InternalObject and FinalRelease can call
    // it without checking.
    JTRY {
        if (!m_piClientSync) return;
        // The same identity under which put_InternalObject subscribed; when the
        // unsubscription fails the reference stays, so that it can be tried again.
        CKEventListener::Unadvise(CKServiceCalls::IdentityOf(m_piClientSync));
        m_piClientSync.Release();
    }
    JCATCH(L"CKClientSyncProxy::ClearImpl")
}

STDMETHODIMP CKClientSyncProxy::get_InternalObject(IUnknown** pVal) {
    // Detach hands the reference over to the caller, who has to release it.
    JTRY {
        RequireOut(pVal);
        *pVal = nullptr;
        if (!m_piClientSync) return S_OK;
        *pVal = CKServiceCalls::IdentityOf(m_piClientSync).Detach();
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::get_InternalObject", IID_IKClientSyncProxy)
}

STDMETHODIMP CKClientSyncProxy::put_InternalObject(IUnknown* newVal) {
    // The old object is let go first; if that fails, it stays bound and the new one is not taken.
    // Null just unbinds. An object without IKClientSync also gives S_OK but leaves the proxy
    // unbound, which the caller can see from get_InternalObject returning null. Other
    // QueryInterface failures are reported, likewise with nothing bound.
    JTRY {
        ClearImpl();
        if (!newVal) return S_OK;
        CComPtr<IKClientSync> piClientSync;
        HRESULT hr =
            newVal->QueryInterface(IID_IKClientSync, reinterpret_cast<void**>(&piClientSync));
        if (hr == E_NOINTERFACE) return S_OK;
        if (FAILED(hr)) _com_issue_error(hr);
        if (!piClientSync) _com_issue_error(E_POINTER);
        m_piClientSync = piClientSync;
        // A failed subscription leaves the object bound: calls reach it, its events do not.
        CKEventListener::Advise(CKServiceCalls::IdentityOf(m_piClientSync));
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::put_InternalObject", IID_IKClientSyncProxy)
}

STDMETHODIMP CKClientSyncProxy::Init(BSTR strSerialNumber, VARIANT_BOOL* pbRetVal) {
    // The answer goes into a local first and is copied only after Check has passed, so a failed
    // call leaves VARIANT_FALSE. False with S_OK can also mean that no object is bound.
    JTRY {
        RequireOut(pbRetVal);
        *pbRetVal = VARIANT_FALSE;
        if (!m_piClientSync) return S_OK;
        VARIANT_BOOL bRetVal = VARIANT_FALSE;
        Check(m_piClientSync->Init(strSerialNumber, &bRetVal), m_piClientSync);
        *pbRetVal = bRetVal;
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::Init", IID_IKClientSync)
}

STDMETHODIMP CKClientSyncProxy::StartSync() {
    JTRY {
        if (m_piClientSync) Check(m_piClientSync->StartSync(), m_piClientSync);
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::StartSync", IID_IKClientSync)
}

STDMETHODIMP CKClientSyncProxy::AbortSync() {
    // Takes no lock: one held across StartSync would keep the abort waiting until the sync had
    // ended.
    JTRY {
        if (m_piClientSync) Check(m_piClientSync->AbortSync(), m_piClientSync);
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::AbortSync", IID_IKClientSync)
}

STDMETHODIMP CKClientSyncProxy::Clear() {
    JTRY {
        if (m_piClientSync) Check(m_piClientSync->Clear(), m_piClientSync);
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::Clear", IID_IKClientSync)
}

STDMETHODIMP CKClientSyncProxy::ShowConfig() {
    JTRY {
        if (m_piClientSync) Check(m_piClientSync->ShowConfig(), m_piClientSync);
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::ShowConfig", IID_IKClientSync)
}

STDMETHODIMP CKClientSyncProxy::ShowLog() {
    JTRY {
        if (m_piClientSync) Check(m_piClientSync->ShowLog(), m_piClientSync);
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::ShowLog", IID_IKClientSync)
}

STDMETHODIMP CKClientSyncProxy::get_Configuration(IKItem** pVal) {
    // The smart pointer owns the item until the call has succeeded, so an item written by a
    // failing call is released and the caller still gets null.
    JTRY {
        RequireOut(pVal);
        *pVal = nullptr;
        if (!m_piClientSync) return S_OK;
        CComPtr<IKItem> piConfiguration;
        Check(m_piClientSync->get_Configuration(&piConfiguration), m_piClientSync);
        *pVal = piConfiguration.Detach();
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::get_Configuration", IID_IKClientSync)
}

STDMETHODIMP CKClientSyncProxy::QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) {
    // The capability number is passed on without being checked here, so its meaning is up to the
    // internal object.
    JTRY {
        RequireOut(pbRetVal);
        *pbRetVal = VARIANT_FALSE;
        if (!m_piClientSync) return S_OK;
        VARIANT_BOOL bRetVal = VARIANT_FALSE;
        Check(m_piClientSync->QueryCapability(nCapability, &bRetVal), m_piClientSync);
        *pbRetVal = bRetVal;
        return S_OK;
    }
    JCATCH_COM(L"CKClientSyncProxy::QueryCapability", IID_IKClientSync)
}

void CKClientSyncProxy::OnEvent(IKItem* piItem) {
    // The smart pointer holds a reference to the item while it is dispatched. Failures are logged
    // and not thrown, since they would otherwise run back into the thread that delivers the
    // events.
    JTRY {
        DispatchEvent(CComPtr<IKItem>(piItem));
    }
    JCATCH_LOG(L"CKClientSyncProxy::OnEvent")
}
