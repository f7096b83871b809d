// CKClientSyncProxy (KClientSyncProxy): wraps one client sync, its internal object, of
// this module or of another component. Every IKClientSync call is passed on to it and
// every failure comes back as E_EXCEPTION_XML with the error chain; every event it
// raises is raised again, the very same item, from the proxy's own connection point.
// Without an internal object the calls succeed without effect and write their outputs'
// empty values.
//
// Free-threaded, no object lock: the internal object is set before the proxy is handed
// to other threads and not changed while calls are in progress; AbortSync may arrive
// while another thread is inside StartSync, and both reach the internal object as they
// come. OnEvent runs on the internal object's delivery thread and reads nothing but the
// proxy's event source.
#pragma once

#include "KEvent/KEventDispatcher.h"
#include "KEvent/KEventListener.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "atl/Atl.h"
#include "resources/Resource.h"

class ATL_NO_VTABLE CKClientSyncProxy
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CKClientSyncProxy, &CLSID_KClientSyncProxy>,
      public ISupportErrorInfo,
      public IKClientSyncProxy,
      public IKClientSync,
      public CKEventDispatcher<CKClientSyncProxy>,
      public CKEventListener {
public:
    CKClientSyncProxy();
    ~CKClientSyncProxy() override;

    DECLARE_CLASS_NAME(CKClientSyncProxy)
    DECLARE_REGISTRY_RESOURCEID(IDR_KCLIENTSYNCPROXY)

    BEGIN_COM_MAP(CKClientSyncProxy)
    COM_INTERFACE_ENTRY(IKClientSyncProxy)
    COM_INTERFACE_ENTRY(IKClientSync)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CKClientSyncProxy)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // ISupportErrorInfo: IKClientSyncProxy and IKClientSync.
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

    // IKClientSyncProxy. The get side writes the internal object's own IUnknown, or null.
    STDMETHOD(get_InternalObject)(IUnknown** pVal) override;
    STDMETHOD(put_InternalObject)(IUnknown* newVal) override;

    // IKClientSync, passed on. Outputs are written (VARIANT_FALSE, null) before anything
    // else, so that a caller never reads what it passed in.
    STDMETHOD(Init)(BSTR strSerialNumber, VARIANT_BOOL* pbRetVal) override;
    STDMETHOD(StartSync)() override;
    STDMETHOD(AbortSync)() override;
    STDMETHOD(Clear)() override;
    STDMETHOD(ShowConfig)() override;
    STDMETHOD(ShowLog)() override;
    STDMETHOD(get_Configuration)(IKItem** pVal) override;
    STDMETHOD(QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) override;

    // CKEventListener: each event of the internal object, passed on unchanged.
    void OnEvent(IKItem* piItem) override;

private:
    // Unsubscribes from and releases the internal object.
    void ClearImpl();

    // The internal object's IKClientSync; the one reference the proxy holds to it.
    CComPtr<IKClientSync> m_piClientSync;
};
