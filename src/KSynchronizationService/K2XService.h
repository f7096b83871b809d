// CK2XService (K2XService): the synchronization engine of "vistrane" transfers. A run
// binds the transfer, builds the send set from the client's items (their links and
// what the links reach), has the transcoding server prepare it (transcoded copies in
// place of their sources), and hands it to the transfer in one Send on the object's
// worker. What the device sends back arrives as transfer events on the transfer's
// thread and is stored as the receive path decides; the transfer's completion, error
// or abort ends the run: the items the device no longer reported are deleted, the
// matching event is raised and the run is cleared.
//
// The object lock is taken only by Init, GetTransferItem, put AllowReceive and the five
// unimplemented methods, so a synchronous Synchronize waits for its run without it and
// Abort, AllowReceive and GetTransferItem may be called meanwhile from any thread. A
// client runs one Synchronize or PrepareForSynchronize at a time on one object.
//
// A synchronous Synchronize returns once the run has ended for the object: Send has
// returned and the transfer has reported its end (or Send failed, or the run was
// aborted before Send), whichever order these come in. It then fails with the run's
// error chain: the worker's, or the transfer's "ErrorXML" (a chain of the service's
// own when the transfer gave none). An abort ends a run with Aborted, then Completed;
// once a run is aborted no Send of it starts.
//
// The send path lives in K2XServiceSend.cpp, the worker and the transfer events in
// K2XServiceEvents.cpp, the receive path in K2XServiceReceive.cpp.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KDataStoreLib.h"
#include "KItemPluginsLib.h"
#include "KItemsLib.h"
#include "KSynchronizationService/KServiceBase.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "KTranscodeServerLib.h"
#include "KTransferLib.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"
#include "common/JCOMClassFactory.h"
#include "common/JEvent.h"
#include "common/JException.h"
#include "common/JLock.h"
#include "common/JWorkerThreadHost.h"
#include "resources/Resource.h"

// A failed HRESULT of a call on pi, raised as the COM error with pi's error information,
// as the compiler's interface wrappers raise it; the calling member adds its entry.
template <class I>
inline void CheckCall(HRESULT hr, I* pi) {
    if (FAILED(hr)) _com_issue_errorex(hr, pi, IidOf<I>());
}

// States of the parent item on the receive path.
enum EK2XReceiveState : LONG {
    ReceiveState_None = 0,
    ReceiveState_Updated = 2,
    ReceiveState_Unchanged = 3,
};

class ATL_NO_VTABLE CK2XService : public ISupportErrorInfo,
                                  public IDispatchImpl<IKSynchronization, &IID_IKSynchronization,
                                                       &LIBID_KSynchronizationServiceLib, 1, 0>,
                                  public CJWorkerThreadHost,
                                  public CKServiceBase<CK2XService>,
                                  public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CK2XService, &CLSID_K2XService> {
public:
    DECLARE_CLASS_NAME(CK2XService)
    // The receive path's tests drive it item by item.
    friend class CK2XServiceTestAccess;
    DECLARE_REGISTRY_RESOURCEID(IDR_K2XSERVICE)

    BEGIN_COM_MAP(CK2XService)
    COM_INTERFACE_ENTRY(IKSynchronization)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CK2XService)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    CK2XService();
    ~CK2XService() override;

    HRESULT FinalConstruct();
    void FinalRelease();

    // IKSynchronization
    STDMETHOD(Init)(IKDataStore* piDS, VARIANT nFlags) override;
    STDMETHOD(PrepareForSynchronize)
    (IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags, IKEnum** ppiScannedItems) override;
    STDMETHOD(Synchronize)(IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags) override;
    STDMETHOD(Abort)() override;
    STDMETHOD(GetTransferItem)(IKTransfer* piTransfer, IKItem** ppiTransferItem) override;
    STDMETHOD(SetRemoteItemDelete)(IKItem* piItem, VARIANT nMode) override;
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL bAllowReceive) override;
    STDMETHOD(Add)(IKItem* piItem, VARIANT piTransferItem, VARIANT nFlags, LONG* nStatus) override;
    STDMETHOD(MergeItems)
    (IKItem* piLeftItem, IKItem* piRightItem, LONG nFlags, IKItem** ppiItem) override;
    STDMETHOD(CreateSyncSubset)
    (IKItem* piTransferItem, IKEnum* piEnum, VARIANT nFlags, IKEnum** ppiSyncSubset) override;
    STDMETHOD(SetItemSyncState)
    (IKItem* piTransferItem, IKItem* piItem, DATE dtSync, VARIANT bDelete) override;
    STDMETHOD(GetTransferItemFromUID)(BSTR strTransferUID, IKItem** ppiTransferItem) override;

    // ISupportErrorInfo: S_OK for IKSynchronization only.
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

protected:
    // The worker: one Send of the prepared set per Synchronize (K2XServiceEvents.cpp).
    void WorkerProc(LONG param) override;
    // The bound transfer's events, on the transfer's thread (K2XServiceEvents.cpp).
    void OnEvent(IKItem* piItem) override;

private:
    // One Synchronize, from its start to the end of the run. Its own event releases its
    // own caller, so no signal outlives the run, and the worker, the transfer's thread
    // and the caller each hold it as long as they use it. It stands in for the base's
    // m_SyncDoneEvent and m_SyncError, which ClearTransfer renews and empties on the
    // transfer's thread at the run's end, whatever the caller and the worker are doing.
    // Fields other than the event are guarded by m_RunLock.
    struct CRun {
        CJEvent doneEvent;               // manual reset; set once, when the run has ended
        CComPtr<IKTransfer> piTransfer;  // the run's transfer, for Abort; null once ended
        CComPtr<IKEnum> piSendSet;       // what the worker sends; null once sent
        bool bAsynchronous = false;
        bool bAllowReceive = false;
        bool bAbortRequested = false;
        bool bSendStarted = false;
        bool bSendReturned = false;
        bool bSendFailed = false;
        bool bTransferEnded = false;
        bool bDone = false;
        CJException error;  // what a synchronous caller fails with
    };

    // A new "KItemsLib::KItem" or "KItemsLib::KEnum" through m_ClassFactory; raises
    // E_POINTER when the object lacks the interface.
    CComPtr<IKItem> NewItem();
    CComPtr<IKEnum> NewEnum();
    template <class I>
    CComPtr<I> NewObject(REFCLSID clsid, const wchar_t* name);

    // Clears the run's state: the binding (ClearTransfer), the receive state and the
    // skip flag. The received-GUID map, the parent item, the removed items and the
    // transcoding members stay.
    void Clear();

    // ---- The run's end (K2XServiceEvents.cpp) ----------------------------------------
    // The current run, or null.
    std::shared_ptr<CRun> CurrentRun();
    // The object's side of a run's end: the removed items go (after completion; after an
    // error or abort they are forgotten), the events for the end type
    // are raised (Aborted is followed by Completed) and the run is cleared; a failure of
    // one step is logged and the next still runs, so that a run always ends.
    void EndRun(LONG nTransferEventType, const CJException& error);
    // Records one of the run's ends under m_RunLock and releases the caller once both
    // Send and the transfer are done (or Send failed).
    void MarkSendReturned(const std::shared_ptr<CRun>& run, bool bFailed, const CJException& error);
    void MarkTransferEnded(const std::shared_ptr<CRun>& run, const CJException& error);
    // Caller holds m_RunLock; hands out the run's transfer, to be released after it.
    void ReleaseIfDone(CRun& run, CComPtr<IKTransfer>& piTransfer);

    // ---- The send path (K2XServiceSend.cpp) -------------------------------------------
    // Builds the send set in m_SyncSubset from the client's items; null gives none.
    void CreateSendSubset(CComPtr<IKEnum> piEnum);
    // Appends the item and what it pulls in to the list; whether it was taken.
    bool AddSendItem(CComPtr<IKItem> piItem, CComPtr<IKEnum> piList);
    bool AddSendItem(CComPtr<IKItem> piItem, CComPtr<IKEnum> piList,
                     std::vector<std::wstring>& expanding);
    // A hook for every item taken into the send set; does nothing.
    void HandleImageToKC(CComPtr<IKItem> piItem);
    // Has the transcoding server prepare the send set in place (mode 3 when
    // synchronizing, waiting for the copies, else mode 1).
    void PrepareForSendImpl(CComPtr<IKEnum> piSendSet, bool bSynchronize);
    // The transcoding handler, made and initialised for the current store on first use
    // and made anew when the store's path has changed since.
    CComPtr<IKTranscodeHandler> GetTranscodeHandler();
    // The results store, opened on the results folder on first use (and again when the
    // main store has changed since).
    CComPtr<IKDataStore> GetDSTransResult();
    // Makes the results folder when it is missing.
    void EnsureTranscodingResultsDir();
    // An item-sent event of the transfer: the item event for its status and, for a
    // delivered item, the clean-up of its pending link and of its transcoded copy.
    void OnItemSent(CComPtr<IKItem> piEvent);

    // ---- The receive path (K2XServiceReceive.cpp) -------------------------------------
    void OnItemReceived(CComPtr<IKItem> piEvent);
    void HandleImageFromKC(CComPtr<IKItem> piItem);
    CComPtr<IUnknown> GetPlugin(CComPtr<IKItem> piItem);
    CComPtr<IKItem> GetAlbum(const std::wstring& title);
    CComPtr<IKEnum> GetExistingLinks(CComPtr<IKItem> piItem);
    CComPtr<IKEnum> GetLinkedCalendarItems(CComPtr<IKItem> piItem, LONG nCalendarType);
    double GetLatestDate(CComPtr<IKEnum> piEnum);
    void HandleExistingItem(CComPtr<IKItem> piItem);
    // The end of a group: at the next parent and when the run has completed.
    void HandleRemovedItems();
    // The end of a run that failed or was aborted: the last group's candidates are
    // forgotten, not deleted, since the device may not have reported them yet.
    void DiscardRemovedItems();
    // The parts of OnItemReceived, which carry its entry (no handler chain of their own):
    // the steps of one received item (false when it ends without a status report), the
    // report of its status to the transfer, and a fresh receive state (no GUID mapping,
    // no candidates, no parent) when the run or the store is not the one it was built in.
    bool StoreReceivedItem(IKItem* piEvent, CComPtr<IKItem>& piItem);
    void ReportItemStatus(IKItem* piEvent, IKItem* piItem);
    void ResetReceiveStateForRun();
    void ResetReceiveState();

    // Members, in this order.
    // The object lock: held for the whole of Init, GetTransferItem, put AllowReceive and
    // the unimplemented methods; never by the run's own steps. First in the lock order.
    CJCOMLock m_Lock;
    CJCOMClassFactory m_ClassFactory;
    CComPtr<IKTranscodeHandler> m_piTranscodeHandler;
    CComPtr<IKItemPluginFactory> m_piItemPluginFactory;
    // 'Item.Title="%s"', for GetAlbum.
    std::wstring m_strTitleFilter;
    // Device GUID of a received tag or contact context to the GUID of the matching
    // stored item; for one run on one store (emptied when either changes).
    std::map<std::wstring, std::wstring> m_GUIDMap;
    LONG m_nReceiveState = ReceiveState_None;
    // Links and calendar contexts of updated parents the device has not reported again.
    CComPtr<IKEnum> m_piRemovedItems;
    bool m_bSkipNextLink = false;
    CComPtr<IKItem> m_piParentItem;
    // The run and the store (its identity) that the receive state above belongs to.
    std::weak_ptr<CRun> m_pReceiveRun;
    CComPtr<IUnknown> m_punkReceiveStore;
    // The per-user folder of the transcoding results, below the platform folder.
    std::wstring m_strTranscodingResultsDir;
    // GUID of a send-set item a transcoded copy replaces, to the copy's GUID.
    std::map<std::wstring, std::wstring> m_SendGUIDMap;
    CComPtr<IKDataStore> m_piTranscodingResultsDS;

    // Guards m_piTranscodeHandler, m_piTranscodingResultsDS and the two paths below, and
    // is held while either is made, so that the caller's thread and the transfer's thread
    // never make two of one. After m_Lock in the lock order; no other lock of the object
    // is taken under it.
    CJCOMLock m_TranscodeLock;
    // The main store's path the handler was initialised with, and the one the results
    // store was opened for.
    std::wstring m_strTranscodeStorePath;
    std::wstring m_strResultsStoreFor;

    // Held for the whole of each OnEvent, so that FinalRelease, once detached from the
    // transfer's events, can wait for the one still being handled (the run's end may
    // release a client that then lets the object go before OnEvent has returned). The
    // transfer delivers one event at a time, so it never waits on another delivery.
    // After m_Lock in the lock order, before every other lock of the object.
    CJCOMLock m_EventLock;
    // Set by FinalRelease under m_EventLock: an event that still arrives is dropped.
    bool m_bClosing = false;

    // Guards m_pRun and the fields of every CRun. A leaf lock: never held while calling
    // out of the object or while an event is raised.
    CJCOMLock m_RunLock;
    // The run of the last Synchronize (Abort and the transfer's end events look here),
    // and the run handed to the worker about to start, which takes it.
    std::shared_ptr<CRun> m_pRun;
    std::shared_ptr<CRun> m_pWorkerRun;
};
