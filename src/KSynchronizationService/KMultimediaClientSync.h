// CKMultimediaClientSync (KMultimediaClientSync): the module's own client sync. Init
// finds the device's transfer by serial number through the transfer factory, opens the
// default data store and creates, initialises and subscribes to the engine that the
// transfer's name asks for ("sync": KSynchronizationService, "vistrane": K2XService).
// Init never fails on account of its own steps: the configuration item's "Support" says
// what came of it (8 before the first Init, 3 no matching transfer, 1 ready, 6 a step
// failed). StartSync runs the engine synchronously and raises Completed or Error;
// AbortSync asks the engine to abort.
//
// Events: every engine event is passed on as the same item; Progress, Aborted and the
// item events 7 to 16 are first turned into client events in CLIENTSYNC_EVENT_NS.
//
// Free-threaded, no object lock. Init must not overlap a StartSync or AbortSync of the
// same object; AbortSync may come from another thread while StartSync waits. OnEvent
// runs on the engine's delivery threads and touches only the event source.
#pragma once

#include "KEvent/KEventDispatcher.h"
#include "KEvent/KEventListener.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "atl/Atl.h"
#include "common/JException.h"
#include "common/JLock.h"
#include "resources/Resource.h"

class ATL_NO_VTABLE CKMultimediaClientSync
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CKMultimediaClientSync, &CLSID_KMultimediaClientSync>,
      public ISupportErrorInfo,
      public IKMultimediaClientSync,
      public IKClientSync,
      public CKEventListener,
      public CKEventDispatcher<CKMultimediaClientSync> {
public:
    CKMultimediaClientSync();
    ~CKMultimediaClientSync() override;

    DECLARE_CLASS_NAME(CKMultimediaClientSync)
    DECLARE_REGISTRY_RESOURCEID(IDR_KMULTIMEDIACLIENTSYNC)

    BEGIN_COM_MAP(CKMultimediaClientSync)
    COM_INTERFACE_ENTRY(IKMultimediaClientSync)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IKClientSync)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CKMultimediaClientSync)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // ISupportErrorInfo: IKMultimediaClientSync and IKClientSync.
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

    // IKClientSync. Init writes VARIANT_TRUE to pbRetVal when it ends ready ("Support" 1).
    STDMETHOD(Init)(BSTR strSerialNumber, VARIANT_BOOL* pbRetVal) override;
    STDMETHOD(StartSync)() override;
    STDMETHOD(AbortSync)() override;
    STDMETHOD(Clear)() override;
    STDMETHOD(ShowConfig)() override;
    STDMETHOD(ShowLog)() override;
    // The configuration item itself, not a copy.
    STDMETHOD(get_Configuration)(IKItem** pVal) override;
    // VARIANT_FALSE for every capability.
    STDMETHOD(QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) override;

    // CKEventListener: one engine event.
    void OnEvent(IKItem* piItem) override;

    // The client event an engine event becomes: false when it becomes none. Progress and
    // Aborted give their own types (direction and status 0); the item events give Log.
    struct ClientEvent {
        LONG nType;
        LONG nDirection;
        LONG nStatus;
    };
    static bool TranslateEngineEvent(LONG nEngineType, ClientEvent& result);

private:
    // Unsubscribes from and releases the engine, releases the transfer.
    void ClearImpl();
    // Steps 1 to 6 of Init; any failure is raised.
    void InitImpl(const std::wstring& serialNumber);
    void PutSupport(LONG nSupport);

    void DispatchEventType(LONG nType);
    void DispatchEventProgress(LONGLONG nDone, LONGLONG nTotal);
    void DispatchEventError(const CJException& error);
    void DispatchEventLog(IKItem* piEngineEvent, LONG nDirection, LONG nStatus);

    // Never taken: no operation of the class locks anything (see the header's comment).
    CJCOMLock m_Lock;
    CComPtr<IKItem> m_piConfiguration;
    CComPtr<IKSynchronization> m_piSynchronization;
    CComPtr<IKTransfer> m_piTransfer;
};
