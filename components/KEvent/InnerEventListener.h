// _KInnerEventListener: the sink a subscriber advises on its sources. It answers
// IKEventSink (IDispatch, dispatch id 1 with the event item) and passes each event to
// the subscriber's CKEventListenerCallback::OnEvent, on the thread that delivered it.
// SetListener changes the target; once it has returned, no call to the former listener
// is still running on another thread. Called from inside a call to the listener, it
// does not wait for that call (nor for other threads that are doing the same, so that
// two threads detaching from inside their deliveries cannot wait for each other): with
// no delivery running elsewhere it returns at once. Free-threaded; no lock is held while
// the listener runs.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "KEventLib.h"
#include "KEventResources.h"
#include "atl/Atl.h"

namespace kevent {

class ATL_NO_VTABLE CInnerEventListener
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CInnerEventListener, &CLSID__KInnerEventListener>,
      public IKInnerEventListener,
      public IKEventSink {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_KINNEREVENTLISTENER)
    BEGIN_COM_MAP(CInnerEventListener)
    COM_INTERFACE_ENTRY(IKInnerEventListener)
    COM_INTERFACE_ENTRY(IKEventSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    STDMETHOD(SetListener)(CKEventListenerCallback* pListener) override;

    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    STDMETHOD(GetIDsOfNames)
    (REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    // Only dispatch id 1 as a method with one positional argument, an object answering
    // IKItem (DISP_E_TYPEMISMATCH otherwise); succeeds without a call while no listener
    // is set. Returns once the listener's OnEvent has returned.
    STDMETHOD(Invoke)
    (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

private:
    struct ThreadCalls {
        int calls = 0;           // calls to a listener on the thread's stack
        bool detaching = false;  // the thread waits inside SetListener
    };

    void Deliver(IKItem* piItem);
    bool OtherThreadsDone(std::thread::id self) const;

    // Guards the members below; never held while the listener runs, and no other lock is
    // taken while it is held.
    std::mutex m_lock;
    std::condition_variable m_callEnded;  // a call ended or a thread began to wait in SetListener
    CKEventListenerCallback* m_pListener = nullptr;
    std::map<std::thread::id, ThreadCalls> m_calls;  // only threads with calls > 0
};

}  // namespace kevent
