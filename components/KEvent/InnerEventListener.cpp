// The inner listener. Each thread's calls to the listener are counted under the lock, at
// the same moment the listener is read, so that SetListener knows exactly which calls
// may still reach the former listener and waits only for those of other threads.
#include "InnerEventListener.h"

#include "ComBoundary.h"
#include "platform/TypeLib.h"

namespace kevent {
namespace {

// The object an OnEvent argument holds, borrowed; null when it holds none.
IUnknown* ArgumentObject(VARIANT* pArg) {
    if (pArg->vt == (VT_BYREF | VT_VARIANT) && pArg->pvarVal) pArg = pArg->pvarVal;
    switch (pArg->vt) {
        case VT_UNKNOWN:
            return pArg->punkVal;
        case VT_DISPATCH:
            return pArg->pdispVal;
        case VT_BYREF | VT_UNKNOWN:
            return pArg->ppunkVal ? *pArg->ppunkVal : nullptr;
        case VT_BYREF | VT_DISPATCH:
            return pArg->ppdispVal ? *pArg->ppdispVal : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

STDMETHODIMP CInnerEventListener::SetListener(CKEventListenerCallback* pListener) {
    return ComBoundary([&] {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock lock(m_lock);
        // Waits even when the listener stays the same: a caller detaching twice must
        // find the first detach's guarantee in the second.
        m_pListener = pListener;
        auto mine = m_calls.find(self);
        if (mine != m_calls.end()) {
            // Another thread detaching from inside its own call may be waiting for ours.
            mine->second.detaching = true;
            m_callEnded.notify_all();
        }
        m_callEnded.wait(lock, [&] { return OtherThreadsDone(self); });
        if (mine != m_calls.end()) mine->second.detaching = false;
        return S_OK;
    });
}

bool CInnerEventListener::OtherThreadsDone(std::thread::id self) const {
    for (const auto& [thread, calls] : m_calls)
        if (thread != self && !calls.detaching) return false;
    return true;
}

void CInnerEventListener::Deliver(IKItem* piItem) {
    const std::thread::id self = std::this_thread::get_id();
    CKEventListenerCallback* listener;
    {
        std::lock_guard guard(m_lock);
        listener = m_pListener;
        if (listener == nullptr) return;
        ++m_calls[self].calls;
    }
    // Counted down however OnEvent ends, so that SetListener can never wait for ever.
    struct CallEnd {
        CInnerEventListener* owner;
        std::thread::id self;
        ~CallEnd() {
            {
                std::lock_guard guard(owner->m_lock);
                auto mine = owner->m_calls.find(self);
                if (--mine->second.calls == 0) owner->m_calls.erase(mine);
            }
            owner->m_callEnded.notify_all();
        }
    } end{this, self};
    listener->OnEvent(piItem);
}

STDMETHODIMP CInnerEventListener::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

STDMETHODIMP CInnerEventListener::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    return platform::typelib::GetInterfaceTypeInfo(LIBID_KEventLib, 1, 0, IID_IKEventSink, ppTInfo);
}

STDMETHODIMP CInnerEventListener::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                LCID lcid, DISPID* rgDispId) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    CComPtr<ITypeInfo> info;
    HRESULT hr = GetTypeInfo(0, lcid, &info);
    if (FAILED(hr)) return hr;
    return info->GetIDsOfNames(rgszNames, cNames, rgDispId);
}

STDMETHODIMP CInnerEventListener::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags,
                                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO*,
                                         UINT* puArgErr) {
    return ComBoundary([&] {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (dispIdMember != DISPID_IKEventSink_OnEvent || (wFlags & DISPATCH_METHOD) == 0)
            return DISP_E_MEMBERNOTFOUND;
        if (pDispParams == nullptr) return E_POINTER;
        if (pDispParams->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
        if (pDispParams->cArgs != 1 || pDispParams->rgvarg == nullptr) return DISP_E_BADPARAMCOUNT;
        if (pVarResult) ::VariantInit(pVarResult);
        CComPtr<IKItem> item;
        IUnknown* object = ArgumentObject(&pDispParams->rgvarg[0]);
        if (object == nullptr || FAILED(object->QueryInterface(&item)) || !item) {
            if (puArgErr) *puArgErr = 0;
            return DISP_E_TYPEMISMATCH;
        }
        Deliver(item);
        return S_OK;
    });
}

OBJECT_ENTRY_AUTO(CLSID__KInnerEventListener, CInnerEventListener)

}  // namespace kevent
