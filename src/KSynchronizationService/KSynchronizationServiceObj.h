// CKSynchronizationService, the COM class KSynchronizationService: the general
// synchronization engine. A client gives it a data store (Init), subscribes to its events
// and calls Synchronize with a transfer and the PC items to offer; the service binds the
// transfer, builds the sync subset and runs one synchronization on its worker thread,
// synchronously or not, through the transfer's active or passive routine.
//
// Threads: callers' threads (free-threaded); the worker (one per run); the transfer's
// event threads (OnEvent); the batcher's thread (the batcher callbacks). Every
// IKSynchronization method but Abort and SetRemoteItemDelete holds the object lock for
// its whole body, a synchronous Synchronize until its run has ended; the worker, OnEvent
// and the batcher callbacks never take it, so nothing that ends a run waits for it.
// Every COM method reports a failure as E_EXCEPTION_XML with IKSynchronization's error
// information; the worker, OnEvent and the callbacks log theirs.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "KSynchronizationService/KServiceBase.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"
#include "common/JCOMClassFactory.h"
#include "common/JException.h"
#include "common/JLock.h"
#include "common/JWorkerThreadHost.h"
#include "resources/Resource.h"

// What the service asks of and tells a transfer.
enum EKSyncTransferValue : LONG {
    TRANSFER_CAPABILITY_ACTIVE_SERVER = 2,
    TRANSFER_CAPABILITY_PASSIVE_SERVER = 3,
    TRANSFER_CAPABILITY_ITEM_STATUS = 5,
    TRANSFER_SEND_FLAG_ITEM_STATUS = 1,
    TRANSFER_SEND_FLAG_NEW_CAPTURED = 2,
    TRANSFER_SEND_RESEND_BITS = 0x16,
    TRANSFER_ABORT_FATAL_ERROR = 0x01000000,
};

// Sets a flag for the length of a scope and writes its previous value back when the
// scope is left, also by a failure.
template <class Flag>
class CKScopedFlag {
public:
    CKScopedFlag(Flag& flag, bool bValue) : m_pFlag(&flag), m_bPrevious(flag) { *m_pFlag = bValue; }
    ~CKScopedFlag() { *m_pFlag = m_bPrevious; }
    CKScopedFlag(const CKScopedFlag&) = delete;
    CKScopedFlag& operator=(const CKScopedFlag&) = delete;

private:
    Flag* m_pFlag;
    bool m_bPrevious;
};

class ATL_NO_VTABLE CKSynchronizationService
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CKSynchronizationService, &CLSID_KSynchronizationService>,
      public ISupportErrorInfo,
      public IDispatchImpl<IKSynchronization, &IID_IKSynchronization,
                           &LIBID_KSynchronizationServiceLib, 1, 0>,
      public CJWorkerThreadHost,
      public CKServiceBase<CKSynchronizationService>,
      public CKDatastoreBatcherCallback {
public:
    CKSynchronizationService();
    ~CKSynchronizationService() override;

    DECLARE_CLASS_NAME(CKSynchronizationService)
    DECLARE_REGISTRY_RESOURCEID(IDR_KSYNCHRONIZATIONSERVICE)

    BEGIN_COM_MAP(CKSynchronizationService)
    COM_INTERFACE_ENTRY(IKSynchronization)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CKSynchronizationService)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

    // IKSynchronization
    STDMETHOD(Init)(IKDataStore* piDS, VARIANT nFlags) override;
    STDMETHOD(PrepareForSynchronize)
    (IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags, IKEnum** ppiScannedItems) override;
    STDMETHOD(Synchronize)(IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags) override;
    STDMETHOD(Abort)() override;
    STDMETHOD(GetTransferItem)(IKTransfer* piTransfer, IKItem** ppiTransferItem) override;
    STDMETHOD(SetRemoteItemDelete)(IKItem* piItem, VARIANT nMode) override;
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL newVal) override;
    STDMETHOD(Add)
    (IKItem* piItem, VARIANT piTransferItem, VARIANT nFlags, LONG* nStatus) override;
    STDMETHOD(MergeItems)
    (IKItem* piLeftItem, IKItem* piRightItem, LONG nFlags, IKItem** ppiItem) override;
    STDMETHOD(CreateSyncSubset)
    (IKItem* piTransferItem, IKEnum* piEnum, VARIANT nFlags, IKEnum** ppiSyncSubset) override;
    STDMETHOD(SetItemSyncState)
    (IKItem* piTransferItem, IKItem* piItem, DATE dtSync, VARIANT bDelete) override;
    STDMETHOD(GetTransferItemFromUID)(BSTR strTransferUID, IKItem** ppiTransferItem) override;

    // CKEventListener: one event of the bound transfer, on the transfer's thread.
    void OnEvent(IKItem* piItem) override;

    // CKDatastoreBatcherCallback: one committed (or failed) batched write.
    void OnItemAdded(CComPtr<IKItem> piItem) override;
    void OnItemUpdated(CComPtr<IKItem> piItem) override;
    void OnItemDeleted(CComPtr<IKItem> piItem) override;
    void OnItemError(CComPtr<IKItem> piItem, const CJException& error) override;

protected:
    // CJWorkerThreadHost: one run, from the routine's choice to Completed or Error.
    void WorkerProc(LONG param) override;

private:
    // The routines, on the worker thread.
    void SynchronizeActiveServer();
    void SynchronizePassiveServer();

    // The sync subset: built from the caller's enumeration into m_SyncSubset, and
    // compared with dated entries (the sync table, or the device's items) into the send
    // and delete lists.
    void CreateSyncSubset(CComPtr<IKEnum> piEnum);
    bool AddSendItem(CComPtr<IKItem> piItem, CComPtr<IKEnum> piSubset);
    void ProcessSyncSubset(CComPtr<IKEnum> piEntries);

    // The transfer's item events.
    void OnItemReceived(CComPtr<IKItem> piEvent);
    void OnItemSent(CComPtr<IKItem> piEvent);
    void HandleOnItemDeleted(CComPtr<IKItem> piEvent);
    void HandleStartSend();

    // Stops the worker of an earlier run, if any, before the run's state is replaced.
    void EndWorker();
    // Unbinds the transfer and drops the run's state.
    void Clear();

    // The item of an event's TRANSFER_EVENT_NS "Item"; raises when there is none.
    CComPtr<IKItem> EventItem(IKItem* piEvent);
    // Reports one item's status to the bound transfer (SetItemStatus with a one-item
    // enumeration); reports of several threads never interleave. Nothing without a
    // transfer or a status enumeration.
    void ReportItemStatus(CComPtr<IKItem> piItem, LONG nStatus);
    // The delete list as it may go to the device now: the batcher flushed first, and
    // only the entries whose PC copy is committed or whose item the sync table records
    // as synchronized with this transfer. Null without a delete list.
    CComPtr<IKEnum> DeletionsToSend();
    // Whether the run was aborted (by the client, or by a fatal store error); a Send or
    // Delete is only made under m_AbortLock after this answered false.
    bool IsRunAborted();
    // Why a run ends early: the client or the object's release asked, the transfer
    // reported its abort, or another component's fatal error ended it (the run then ends
    // with that Error, never Completed).
    enum class EAbortCause { Requested, Reported, Fatal };
    void MarkRunAborted(EAbortCause cause);
    bool IsRunFatal();
    // Raises Aborted once per run, whoever notices the abort first (the transfer's abort
    // event, or the worker for an abort the transfer does not report, unless a fatal
    // error's Error tells it). The hand-over is
    // made under m_AbortReportLock, so that a worker that finds the abort reported raises
    // its Completed only after that Aborted.
    void ReportAbortOnce();
    // Marks a batched write whose report must reach the client (and, with bReport, the
    // transfer): the items that came from the transfer or from the client's Add, as
    // opposed to the service's own sync-table and link writes. Take consumes one mark.
    void MarkBatchedWrite(const std::wstring& guid, bool bReport);
    void UnmarkBatchedWrite(const std::wstring& guid);
    bool TakeBatchedWrite(IKItem* piItem, bool& bReport);
    // The link from the transfer's record to the item is queued (Queue) or has been
    // reported committed or failed (Forget, with the link); Has tells whether one is queued.
    void QueueTransferLink(const std::wstring& itemGUID);
    bool HasQueuedTransferLink(const std::wstring& itemGUID);
    void ForgetTransferLink(IKItem* piLink);
    // The outcome of one batched write, for the four callbacks.
    void ReportBatchedWrite(const wchar_t* pszCallback, LONG nEventType, IKItem* piItem,
                            LONG nStatus, const CJException& error);

    CComPtr<IKItem> NewItem();
    CComPtr<IKEnum> NewEnum();
    static LONG ReadFlags(const VARIANT& nFlags, LONG nDefault);

    // The object lock: held by the COM methods (not Abort, SetRemoteItemDelete). First in
    // the lock order; never taken by the worker, OnEvent or the batcher callbacks.
    CJCOMLock m_Lock;
    CJCOMClassFactory m_ClassFactory;
    // True while the passive routine runs; written by the worker only.
    std::atomic<bool> m_bIgnoreTransferItemEvents{false};
    bool m_bNewCaptured = false;

    // Guards m_bRunAborted and m_piRunTransfer, and orders the abort with the Send and
    // Delete calls, which are made while it is held: once an abort has been marked, no
    // further Send or Delete reaches the device. Taken after m_Lock; only the transfer's
    // calls are made while it is held, and it is never held while the subscription to
    // the transfer changes (that waits for a running OnEvent, which may take it).
    CJCOMLock m_AbortLock;
    bool m_bRunAborted = false;
    bool m_bRunFatal = false;
    bool m_bAbortReported = false;
    // Held while Aborted is handed to the dispatcher; a leaf lock, taken with no other
    // lock of the object held.
    CJCOMLock m_AbortReportLock;
    // The bound transfer and its status enumeration, for the threads that hold no object
    // lock (Abort, the flush of the delete list, the event and batcher threads): they
    // may still be at work while the binding goes.
    CComPtr<IKTransfer> m_piRunTransfer;
    CComPtr<IKEnum> m_piRunStatusEnum;
    // The bound transfer's answer for capability 5: received items are reported to it.
    std::atomic<bool> m_bRunReportsStatus{false};
    // The run's transfer, or null when none is bound.
    CComPtr<IKTransfer> RunTransfer();
    // Guards m_SyncError (appended to by the worker and the transfer's event thread) and
    // the transfer's own error report of the run. A leaf lock.
    CJCOMLock m_ErrorLock;
    bool m_bTransferFailed = false;
    CJException m_TransferError;
    // Guards m_ItemStatusEnum for one report at a time, held across SetItemStatus. A leaf
    // lock apart from that call.
    CJCOMLock m_ReportLock;
    // Guards m_BatchedWrites. A leaf lock.
    CJCOMLock m_BatchedWritesLock;
    // The batched writes to report, by canonical GUID, in queue order: true when the
    // transfer is told too.
    std::map<std::wstring, std::deque<bool>> m_BatchedWrites;
    // The items whose link from the transfer's record is queued in the batcher and not
    // yet reported: no query finds such a link, and a second one must not be queued.
    std::set<std::wstring> m_QueuedTransferLinks;
};
