// _KEventDispatcher: a sender's external event dispatcher (IKEventDispatcher). The sinks
// are called on a thread of the dispatcher's own, in the order the events were raised,
// never on the raising thread; DispatchEvent only queues (see EventQueue.h for what
// happens at the last release). Free-threaded: any method from any thread, also from
// inside a delivery, including the last Release.
#pragma once

#include <memory>

#include "EventQueue.h"
#include "KEventLib.h"
#include "KEventResources.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"

namespace kevent {

class ATL_NO_VTABLE CEventDispatcher
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CEventDispatcher, &CLSID__KEventDispatcher>,
      public IDispatchImpl<IKEventDispatcher, &IID_IKEventDispatcher, &LIBID_KEventLib, 1, 0> {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_KEVENTDISPATCHER)
    BEGIN_COM_MAP(CEventDispatcher)
    COM_INTERFACE_ENTRY(IKEventDispatcher)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // E_POINTER for a null sink; the sink's answer when it is no IKEventSink.
    STDMETHOD(AddListener)(IUnknown* punkSink, LONG nCookie) override;
    STDMETHOD(RemoveListener)(LONG nCookie) override;
    STDMETHOD(DispatchEvent)(VARIANT vEvent) override;

private:
    std::shared_ptr<CEventQueue> m_pQueue;  // set by FinalConstruct, closed by FinalRelease
};

}  // namespace kevent
