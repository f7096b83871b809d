// The synchronization service's object: its lifecycle, the COM methods that start and
// stop a run (Init, Synchronize, Abort), the further operations of IKSynchronization and
// the helpers that the routines and event handlers share. The routines, the sync subset
// and the event handlers live in the files beside this one.
#include "KSynchronizationService/KSynchronizationServiceObj.h"

#include "KItems/KItemHelpers.h"
#include "common/JBuf.h"
#include "common/JFileUtilities.h"
#include "common/JLogging.h"
#include "common/JResource.h"
#include "common/JTime.h"
#include "common/JVariant.h"

namespace {

// Turns a failing HRESULT into an exception that carries the error info the called object offers
// for interface I, so pi must be the pointer the call was made on. Success codes other than S_OK,
// S_FALSE for instance, pass without a sign.
template <class I>
void Check(HRESULT hr, I* pi) {
    if (FAILED(hr)) _com_issue_errorex(hr, pi, IidOf<I>());
}

// Both limits go to the data store batcher in Init, together with the store and this object.
constexpr DWORD kBatchSize = 100;
constexpr DWORD kBatchWaitMs = 1000;

}  // namespace

// ---- Lifecycle ------------------------------------------------------------------------------

CKSynchronizationService::CKSynchronizationService() : CJWorkerThreadHost(L"") {
    JTRY {
        // The bases and members are built in declaration order; nothing else to do.
    }
    JCATCH_LOG(L"CKSynchronizationService::CKSynchronizationService")
}

CKSynchronizationService::~CKSynchronizationService() {
    JTRY {
        // FinalRelease left nothing running.
    }
    JCATCH_LOG(L"CKSynchronizationService::~CKSynchronizationService")
}

// The events are created here and not in the constructor because a constructor has no HRESULT to
// return, while a failure from here makes ATL give up creating the object.
HRESULT CKSynchronizationService::FinalConstruct() {
    JTRY {
        m_SyncDoneEvent.Init(false, false, nullptr);
        m_TransferDoneEvent.Init(false, false, nullptr);
        m_RemoteDeleteFlushEvent.Init(false, false, nullptr);
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::FinalConstruct", IID_IKSynchronization)
}

void CKSynchronizationService::FinalRelease() {
    // Every step runs, whatever an earlier one met: a batcher or a worker left running
    // would call back into an object that is about to go.
    JTRY {
        // No further Send or Delete, and no wait that nothing will end: a routine that
        // has not sent yet stops, one that waits for the transfer or the client goes on.
        MarkRunAborted(EAbortCause::Requested);
        m_TransferDoneEvent.Set();
        m_RemoteDeleteFlushEvent.Set();
    }
    JCATCH_LOG(L"CKSynchronizationService::FinalRelease")
    JTRY {
        // The two events above are set before this call, so that a worker waiting on one of them
        // can go on to its end. In the other order the stop could wait for a thread that nothing
        // wakes.
        StopWorkerThread();
    }
    JCATCH_LOG(L"CKSynchronizationService::FinalRelease")
    JTRY {
        // Comes after the worker has been stopped, since it takes away the transfer and status
        // list that a run works with.
        Clear();
    }
    JCATCH_LOG(L"CKSynchronizationService::FinalRelease")
    JTRY {
        m_ClassFactory.Clear();
    }
    JCATCH_LOG(L"CKSynchronizationService::FinalRelease")
    JTRY {
        // The batcher was set up in Init with both the store and this object, so it is cleared
        // while both still exist; the store is released last.
        m_DatastoreBatcher.Clear();
    }
    JCATCH_LOG(L"CKSynchronizationService::FinalRelease")
    JTRY {
        m_piDS.Release();
    }
    JCATCH_LOG(L"CKSynchronizationService::FinalRelease")
}

// Cuts the object loose from its transfer. From then on RunTransfer gives null, Abort only sets
// its flag and ReportItemStatus returns without reporting. The run's pointers go first, so other
// threads stop picking up the transfer before its subscription ends.
void CKSynchronizationService::Clear() {
    JTRY {
        {
            CJLockHolder abort(m_AbortLock);
            m_piRunTransfer.Release();
            m_piRunStatusEnum.Release();
            m_bRunReportsStatus = false;
        }
        // Not under m_AbortLock: ending the subscription waits for a running OnEvent,
        // which may be about to take it.
        ClearTransfer();
    }
    JCATCH(L"CKSynchronizationService::Clear")
}

// Called with m_Lock held by the methods that replace the store, the transfer or the transfer
// record. Code on the worker thread must therefore not wait for m_Lock, or the two threads would
// block each other.
void CKSynchronizationService::EndWorker() {
    JTRY {
        StopWorkerThread();
    }
    JCATCH(L"CKSynchronizationService::EndWorker")
}

// Names IKSynchronization as the one interface with rich error info; callers ask this before they
// trust the thread's error object, and the COM methods here report their errors under the same
// interface id.
STDMETHODIMP CKSynchronizationService::InterfaceSupportsErrorInfo(REFIID riid) {
    return IsEqualGUID(riid, IID_IKSynchronization) ? S_OK : S_FALSE;
}

// ---- Init, Synchronize, Abort -----------------------------------------------------------

STDMETHODIMP CKSynchronizationService::Init(IKDataStore* piDS, VARIANT nFlags) {
    // The order matters: the worker ends, the old store gets its queued writes, their marks are
    // dropped, and only then does the new store take its place, receive the sync table schema and
    // get the batcher. A failed flush is logged and does not stop the change of store. Leaving out
    // the batcher flag keeps an earlier choice to use it.
    JTRY {
        CJLockHolder hold(m_Lock);
        // A run still going would meet another store and batcher under it.
        EndWorker();
        if (ReadFlags(nFlags, 0) & EKSynchronizeFlags_UseDataStoreBatcher)
            m_bUseDataStoreBatcher = true;
        // What the batcher holds was queued for the store it was set up with; once it is
        // committed there, it stands for nothing in the next store.
        JTRY {
            m_DatastoreBatcher.Flush();
        }
        JCATCH_LOG(L"CKSynchronizationService::Init")
        ForgetQueuedWrites();
        m_piDS = piDS;

        CJBufMalloc schema;
        CJResource::LoadBinaryResource(_AtlBaseModule.GetResourceInstance(),
                                       MAKEINTRESOURCEW(IDR_SYNCTABLESCHEMA), RESTYPE_SYNCTABLESCHEMA,
                                       schema);
        std::wstring text = CJFileUtilities::FileContentToString(schema, 1);
        CComPtr<IKDataStoreInfo> piInfo;
        Check(CKServiceCalls::Use(m_piDS.p)->get_Info(&piInfo), m_piDS.p);
        Check(CKServiceCalls::Use(piInfo.p)->AddSchema(CComBSTR(text.c_str())), piInfo.p);

        m_DatastoreBatcher.Init(m_piDS, kBatchSize, kBatchWaitMs, this);
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::Init", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::Synchronize(IKTransfer* piTransfer, IKEnum* piEnum,
                                                   VARIANT nFlags) {
    // Prepares the whole run on the caller's thread and leaves the rest to the worker. The abort
    // flags are reset before the transfer is bound, so an Abort that arrives during binding or the
    // subset build is kept for this run. The transfer is published under m_AbortLock as soon as it
    // is bound, and the transfer record is read before the subset is built. Missing flags count as
    // 0, which means a synchronous run.
    JTRY {
        CJLockHolder hold(m_Lock);
        EndWorker();
        {
            // An abort from here on belongs to this run.
            CJLockHolder abort(m_AbortLock);
            m_bRunAborted = false;
            m_bRunFatal = false;
            m_bAbortReported = false;
        }
        LONG flags = ReadFlags(nFlags, 0);
        m_bAsynchronous = (flags & EKSynchronizeFlags_Asyncronous) != 0;
        m_bUseSetRemoteItemDelete = (flags & EKSynchronizeFlags_UseSetRemoteItemDelete) != 0;
        m_bPreserveRemoteItems = (flags & EKSynchronizeFlags_PreserveRemoteItems) != 0;
        m_bNewCaptured = (flags & EKSynchronizeFlags_NewCaptured) != 0;
        m_bUpdateTransferItemLinks = (flags & EKSynchronizeFlags_UpdateTransferItemLinks) != 0;

        InitTransfer(piTransfer);
        CKObjectCacheScope objects(*this);
        {
            // Abort and SetRemoteItemDelete reach the transfer without the object lock.
            CJLockHolder abort(m_AbortLock);
            m_piRunTransfer = m_piTransfer;
            m_piRunStatusEnum = m_ItemStatusEnum;
            m_bRunReportsStatus = m_TransferCapabilities[TRANSFER_CAPABILITY_ITEM_STATUS - 1];
        }
        m_piTransferItem = GetTransferItemImpl(piTransfer);
        Check(piTransfer->put_AllowReceive(m_bAllowReceive ? 1 : 0), piTransfer);
        CreateSyncSubset(CComPtr<IKEnum>(piEnum));

        StartWorkerThread(0);
        if (!m_bAsynchronous) {
            // Waits with m_Lock still held, so every method that takes that lock blocks until the
            // run is over. Abort and SetRemoteItemDelete do without it for this reason, and
            // nothing the worker needs in order to finish may depend on it.
            m_SyncDoneEvent.WaitForEvent(INFINITE);
            // Brings the worker's error back to the calling thread, where it becomes this method's
            // HRESULT. An asynchronous call skips this: its S_OK says only that the run has
            // started.
            CJException error;
            {
                // The error is copied under its lock and thrown after the lock is released.
                CJLockHolder errors(m_ErrorLock);
                error = m_SyncError;
            }
            if (!error.IsEmpty()) throw error;
        }
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::Synchronize", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::Abort() {
    // Takes no m_Lock, since a synchronous Synchronize holds it for the whole run. The flag is set
    // before the transfer is told, so a routine woken by the transfer's abort already finds the
    // run aborted. It does not wait for the worker to end. With no transfer bound only the flag is
    // set, and the next Synchronize resets it.
    JTRY {
        MarkRunAborted(EAbortCause::Requested);
        if (CComPtr<IKTransfer> piTransfer = RunTransfer()) {
            CComVariant vReason(0, VT_INT);
            Check(piTransfer->Abort(vReason), piTransfer.p);
        }
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::Abort", IID_IKSynchronization)
}

// ---- Further operations -------------------------------------------------------------------

STDMETHODIMP CKSynchronizationService::PrepareForSynchronize(IKTransfer* /*piTransfer*/,
                                                             IKEnum* /*piEnum*/,
                                                             VARIANT /*nFlags*/,
                                                             IKEnum** ppiScannedItems) {
    JTRY {
        CJLockHolder hold(m_Lock);
        if (ppiScannedItems) *ppiScannedItems = nullptr;
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::PrepareForSynchronize", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::GetTransferItem(IKTransfer* piTransfer,
                                                       IKItem** ppiTransferItem) {
    // Detach passes the reference on to the caller, who must release the item. The call waits
    // while a synchronous run holds the object lock.
    JTRY {
        CJLockHolder hold(m_Lock);
        CKServiceCalls::Use(ppiTransferItem);
        *ppiTransferItem = GetTransferItemImpl(CComPtr<IKTransfer>(piTransfer)).Detach();
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::GetTransferItem", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::GetTransferItemFromUID(BSTR strTransferUID,
                                                              IKItem** ppiTransferItem) {
    // The length comes from the BSTR itself: a null string has length 0 and becomes an empty UID,
    // and characters after an embedded null are kept.
    JTRY {
        CJLockHolder hold(m_Lock);
        CKServiceCalls::Use(ppiTransferItem);
        std::wstring uid(strTransferUID ? strTransferUID : L"", SysStringLen(strTransferUID));
        *ppiTransferItem = GetTransferItemImplUID(uid).Detach();
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::GetTransferItemFromUID", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::put_AllowReceive(VARIANT_BOOL newVal) {
    // Only stores the choice; Synchronize hands it to the transfer at the start of the next run.
    // Any nonzero value means true, so 1 works as well as VARIANT_TRUE, which is -1.
    JTRY {
        CJLockHolder hold(m_Lock);
        m_bAllowReceive = newVal != VARIANT_FALSE;
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::put_AllowReceive", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::SetRemoteItemDelete(IKItem* piItem, VARIANT nMode) {
    // Collects the client's decisions in m_DeleteList until a Flush call sends them. A missing
    // nMode means a hard delete. Flush does not look at piItem, so it may be null there.
    JTRY {
        // No object lock: the client answers from its event handler while a synchronous
        // Synchronize holds it.
        LONG mode = ReadFlags(nMode, EKRemoteItemDeleteMode_HardDelete);
        CComPtr<IKItem> item;
        if (piItem) piItem->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
        switch (mode) {
            // Both kinds of deletion take the same path; the mode is written on the item itself,
            // so it travels to the transfer with the entry.
            case EKRemoteItemDeleteMode_HardDelete:
            case EKRemoteItemDeleteMode_SoftDelete: {
                CKServiceCalls::PutProperty(item, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS,
                                            CComVariant(true));
                CKServiceCalls::PutProperty(item, TRANSFER_ITEM_PROPERTY_DELETEMODE,
                                            TRANSFER_ITEM_NS, CComVariant(mode, VT_INT));
                // The local pointer keeps the list alive during these calls, since no object lock
                // stops another thread from replacing the member.
                CComPtr<IKEnum> piDeleteList = m_DeleteList;
                CKServiceCalls::Use(piDeleteList.p);
                CComVariant vKey(CKServiceCalls::GetGUID(item).c_str());
                // Removing the old entry first leaves one per GUID, and the last decision wins: a
                // soft delete followed by a hard delete of the same item leaves a single entry
                // marked hard.
                Check(piDeleteList->Remove(vKey), piDeleteList.p);
                CKServiceCalls::Append(piDeleteList, item, vKey);
                break;
            }
            // Takes back a deletion and also forgets that the item was synchronized. If it is
            // listed again later, DeletionsToSend lets it through only when the store holds the
            // item or a link for it.
            case EKRemoteItemDeleteMode_NoDelete: {
                CComPtr<IKEnum> piDeleteList = m_DeleteList;
                CKServiceCalls::Use(piDeleteList.p);
                std::wstring guid = CKServiceCalls::GetGUID(item);
                Check(piDeleteList->Remove(CComVariant(guid.c_str())), piDeleteList.p);
                DeleteSyncTableItem(guid);
                break;
            }
            case EKRemoteItemDeleteMode_Flush: {
                if (!m_bIgnoreTransferItemEvents) {
                    CComPtr<IKTransfer> piTransfer = RunTransfer();
                    CKServiceCalls::Use(piTransfer.p);
                    // Null here means that there is no delete list at all. A list from which
                    // nothing may be deleted gives an empty enumerator, and the transfer still
                    // receives that.
                    CComPtr<IKEnum> piDeletions = DeletionsToSend();
                    if (piDeletions) {
                        // The lock stays held across Delete, so the test and the call are one
                        // step: MarkRunAborted either comes first and prevents the deletion, or
                        // waits until Delete has returned.
                        CJLockHolder abort(m_AbortLock);
                        if (!m_bRunAborted)
                            Check(piTransfer->Delete(piDeletions, CKServiceCalls::Missing()),
                                  piTransfer.p);
                    }
                }
                // Set even when nothing was sent, because events are being ignored or the run was
                // aborted: the routine waits for the client's answer, not for a deletion.
                m_RemoteDeleteFlushEvent.Set();
                break;
            }
            // An unknown mode changes nothing and still returns S_OK.
            default:
                break;
        }
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::SetRemoteItemDelete", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::Add(IKItem* piItem, VARIANT piTransferItem, VARIANT nFlags,
                                           LONG* nStatus) {
    // The write is marked before the base class queues it, because the batch may be committed
    // before Add returns, and a commit that found no mark could not be matched to this call. A
    // null item has an empty GUID and gets no mark. Missing flags count as 4, while an explicit 0
    // stays 0.
    JTRY {
        CJLockHolder hold(m_Lock);
        CKServiceCalls::Use(nStatus);
        CComPtr<IKItem> piRecord;
        if (CJVariant::IsCOMObject(piTransferItem))
            CJVariant::ToCOMObject(piTransferItem).QueryInterface(&piRecord);
        CComPtr<IKItem> item(piItem);
        std::wstring guid = item ? CKServiceCalls::GetGUID(item) : std::wstring();
        // The client hears of a batched write when it is committed; the transfer does not.
        if (m_bUseDataStoreBatcher) MarkBatchedWrite(guid, false);
        LONG status = ITEM_STATUS_ERROR;
        try {
            status = CKServiceBase::Add(item, piRecord, ReadFlags(nFlags, 4));
        } catch (...) {
            // Nothing was queued, so the mark has to go; left behind, it would be taken for a
            // later write of the same item. The same holds below for a status other than added or
            // updated.
            if (m_bUseDataStoreBatcher) UnmarkBatchedWrite(guid);
            throw;
        }
        if (m_bUseDataStoreBatcher && status != ITEM_STATUS_ADDED && status != ITEM_STATUS_UPDATED)
            UnmarkBatchedWrite(guid);
        *nStatus = status;
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::Add", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::MergeItems(IKItem* piLeftItem, IKItem* piRightItem,
                                                  LONG /*nFlags*/, IKItem** ppiItem) {
    JTRY {
        CJLockHolder hold(m_Lock);
        CKServiceCalls::Use(ppiItem);
        // The right item wins every conflict, whatever the caller asks for.
        *ppiItem = CKItemHelpers::MergeItems(CComPtr<IKItem>(piLeftItem),
                                             CComPtr<IKItem>(piRightItem), 0)
                       .Detach();
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::MergeItems", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::CreateSyncSubset(IKItem* piTransferItem, IKEnum* piEnum,
                                                        VARIANT /*nFlags*/,
                                                        IKEnum** ppiSyncSubset) {
    // The subset is built in m_SyncSubset and then detached, so the caller owns it and the member
    // is left empty. The given transfer record stays in place until another call replaces it;
    // Synchronize reads its own again.
    JTRY {
        CJLockHolder hold(m_Lock);
        CKServiceCalls::Use(ppiSyncSubset);
        // A running worker reads the transfer record replaced here.
        EndWorker();
        m_piTransferItem = piTransferItem;
        {
            // Every type counts for this build only: the bound transfer keeps its own
            // accepted types for the next Synchronize, which does not bind it again.
            CKScopedFlag allTypes(m_bAllTypesAccepted, true);
            CreateSyncSubset(CComPtr<IKEnum>(piEnum));
        }
        *ppiSyncSubset = m_SyncSubset.Detach();
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::CreateSyncSubset", IID_IKSynchronization)
}

STDMETHODIMP CKSynchronizationService::SetItemSyncState(IKItem* piTransferItem, IKItem* piItem,
                                                        DATE dtSync, VARIANT bDelete) {
    // With a null transfer item or item no row is touched, yet the worker has been ended and the
    // transfer record replaced all the same.
    JTRY {
        CJLockHolder hold(m_Lock);
        // A running worker reads the transfer record replaced here.
        EndWorker();
        m_piTransferItem = piTransferItem;
        if (piTransferItem && piItem) {
            std::wstring guid = CKServiceCalls::GetGUID(piItem);
            // Only a true boolean removes the row. A missing VARIANT, an integer 1 or a boolean
            // holding 1 instead of -1 records dtSync.
            if (bDelete.vt == VT_BOOL && bDelete.boolVal == VARIANT_TRUE)
                DeleteSyncTableItem(guid);
            else
                SetSyncTableItem(guid, dtSync);
        }
        return S_OK;
    }
    JCATCH_COM(L"CKSynchronizationService::SetItemSyncState", IID_IKSynchronization)
}

// ---- Shared helpers -----------------------------------------------------------------------

LONG CKSynchronizationService::ReadFlags(const VARIANT& nFlags, LONG nDefault) {
    // A VARIANT that holds no integer, the missing one included, gives the default and no error. A
    // caller who wants no flags where the default is not 0 must pass 0 explicitly.
    if (!CJVariant::IsInteger(nFlags)) return nDefault;
    return static_cast<LONG>(CJVariant::ToInt(nFlags));
}

CComPtr<IKItem> CKSynchronizationService::NewItem() {
    JTRY {
        CComPtr<IKItem> piItem;
        m_ClassFactory.CreateObject(CLSID_KItem, L"KItemsLib::KItem").QueryInterface(&piItem);
        return CComPtr<IKItem>(CKServiceCalls::Use(piItem.p));
    }
    JCATCH(L"CKSynchronizationService::NewItem")
}

CComPtr<IKEnum> CKSynchronizationService::NewEnum() {
    JTRY {
        CComPtr<IKEnum> piEnum;
        m_ClassFactory.CreateObject(CLSID_KEnum, L"KItemsLib::KEnum").QueryInterface(&piEnum);
        return CComPtr<IKEnum>(CKServiceCalls::Use(piEnum.p));
    }
    JCATCH(L"CKSynchronizationService::NewEnum")
}

// The event carries its item as an object in a VARIANT, so the item interface has to be queried
// from it.
CComPtr<IKItem> CKSynchronizationService::EventItem(IKItem* piEvent) {
    JTRY {
        CComPtr<IKItem> piItem;
        CJVariant::ToCOMObject(
            CKServiceCalls::GetProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS))
            .QueryInterface(&piItem);
        return CComPtr<IKItem>(CKServiceCalls::Use(piItem.p));
    }
    JCATCH(L"CKSynchronizationService::EventItem")
}

// The pointers are copied under m_AbortLock and used after its release, so an abort is not held up
// while the transfer handles a report. Outside a run they are null and the status is dropped.
// Whether the transfer wants status reports is not tested here; that is up to the caller. The
// status array has one entry, matching the one item in the list.
void CKSynchronizationService::ReportItemStatus(CComPtr<IKItem> piItem, LONG nStatus) {
    JTRY {
        // Empty, add, report: one item at a time, or a report could carry another's item.
        CComPtr<IKEnum> piEnum;
        CComPtr<IKTransfer> piTransfer;
        {
            CJLockHolder abort(m_AbortLock);
            piEnum = m_piRunStatusEnum;
            piTransfer = m_piRunTransfer;
        }
        if (!piEnum || !piTransfer) return;
        CJLockHolder hold(m_ReportLock);
        Check(piEnum->Clear(), piEnum.p);
        CKServiceCalls::Append(piEnum, piItem, CKServiceCalls::Missing());
        CComVariant vStatuses;
        CJVariant::IntVectorToVariant(vStatuses, {nStatus});
        Check(piTransfer->SetItemStatus(piEnum, vStatuses), piTransfer.p);
    }
    JCATCH(L"CKSynchronizationService::ReportItemStatus")
}

// Returns a counted copy, so the caller can use the transfer without the lock even if Clear
// releases the member meanwhile. Null when no run has a transfer bound.
CComPtr<IKTransfer> CKSynchronizationService::RunTransfer() {
    CJLockHolder abort(m_AbortLock);
    return m_piRunTransfer;
}

// The answer can be out of date as soon as the lock is released. Code that must not act after an
// abort has to hold m_AbortLock over both the test and the action, as the Flush mode does.
bool CKSynchronizationService::IsRunAborted() {
    CJLockHolder abort(m_AbortLock);
    return m_bRunAborted;
}

void CKSynchronizationService::MarkRunAborted(EAbortCause cause) {
    CJLockHolder abort(m_AbortLock);
    m_bRunAborted = true;
    // A later requested abort does not take the fatal mark away; it stays until Synchronize starts
    // another run.
    if (cause == EAbortCause::Fatal) m_bRunFatal = true;
}

bool CKSynchronizationService::IsRunFatal() {
    CJLockHolder abort(m_AbortLock);
    return m_bRunFatal;
}

// The outer lock is held while the event goes out, so when two threads report the same abort, the
// second waits until the first has delivered it and then returns. m_AbortLock is released before
// the dispatch, which leaves Abort and IsRunAborted usable by other threads meanwhile.
void CKSynchronizationService::ReportAbortOnce() {
    JTRY {
        CJLockHolder report(m_AbortReportLock);
        {
            CJLockHolder abort(m_AbortLock);
            if (m_bAbortReported) return;
            m_bAbortReported = true;
        }
        DispatchEventType(EKSyncEventType_Aborted);
    }
    JCATCH(L"CKSynchronizationService::ReportAbortOnce")
}

CComPtr<IKEnum> CKSynchronizationService::DeletionsToSend() {
    JTRY {
        CComPtr<IKEnum> piDeleteList = m_DeleteList;
        if (!piDeleteList) return nullptr;
        // A write still queued is not yet the PC's copy: commit it first.
        m_DatastoreBatcher.Flush();

        CComPtr<IKEnum> piDeletions = NewEnum();
        if (CKServiceCalls::Count(piDeleteList) == 0) return piDeletions;
        std::set<std::wstring> synchronized = GetSyncTableItemGUIDs();

        for (LONG i = 0; i < CKServiceCalls::Count(piDeleteList); ++i) {
            CComPtr<IKItem> piEntry = CKServiceCalls::ItemAt(piDeleteList, i);
            std::wstring guid = CKServiceCalls::GetGUID(piEntry);
            // The device may drop its copy when the PC keeps one, or when the PC deleted
            // an item it had synchronized with this transfer; otherwise the device's copy
            // may be the only one.
            if (synchronized.count(CKServiceCalls::CanonicalGUID(guid)) || GetItem(guid, true) ||
                GetLink(guid, true)) {
                // For example, of three listed items A is in the sync table, B is only in the
                // store and C is in neither: A and B are returned, while C is logged and left out.
                // C also stays in m_DeleteList, which this method does not change.
                CKServiceCalls::Append(piDeletions, piEntry, CComVariant(guid.c_str()));
            } else {
                CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning),
                                     L"CKSynchronizationService: %s is not deleted on the device: "
                                     L"the PC holds no copy of it\n",
                                     guid);
            }
        }
        return piDeletions;
    }
    JCATCH(L"CKSynchronizationService::DeletionsToSend")
}

// ---- Batched writes -------------------------------------------------------------------------

void CKSynchronizationService::MarkBatchedWrite(const std::wstring& guid, bool bReport) {
    // Each GUID has a queue, since an item can be written again before its first write is
    // committed. Marks of true and then false are taken in that order, and a third take finds
    // nothing.
    if (guid.empty()) return;
    CJLockHolder hold(m_BatchedWritesLock);
    m_BatchedWrites[CKServiceCalls::CanonicalGUID(guid)].push_back(bReport);
}

// Takes back the newest mark, the one the caller has just added; older marks belong to writes
// still waiting for their commit.
void CKSynchronizationService::UnmarkBatchedWrite(const std::wstring& guid) {
    if (guid.empty()) return;
    CJLockHolder hold(m_BatchedWritesLock);
    auto found = m_BatchedWrites.find(CKServiceCalls::CanonicalGUID(guid));
    if (found == m_BatchedWrites.end()) return;
    // Safe on any entry found, because an entry is erased as soon as its queue is empty.
    found->second.pop_back();
    if (found->second.empty()) m_BatchedWrites.erase(found);
}

// Matches a committed write with its oldest mark, which relies on writes of one item being
// committed in the order they were queued. When it returns false, bReport is left as it was. The
// GUID is read before the lock is taken, so no call into the item runs under it.
bool CKSynchronizationService::TakeBatchedWrite(IKItem* piItem, bool& bReport) {
    std::wstring guid = CKServiceCalls::CanonicalGUID(CKServiceCalls::GetGUID(piItem));
    CJLockHolder hold(m_BatchedWritesLock);
    auto found = m_BatchedWrites.find(guid);
    if (found == m_BatchedWrites.end()) return false;
    bReport = found->second.front();
    found->second.pop_front();
    if (found->second.empty()) m_BatchedWrites.erase(found);
    return true;
}

// Remembers the item by its canonical GUID, so different spellings of one GUID match. Queuing the
// same item twice leaves one entry.
void CKSynchronizationService::QueueTransferLink(const std::wstring& itemGUID) {
    CJLockHolder hold(m_BatchedWritesLock);
    m_QueuedTransferLinks.insert(CKServiceCalls::CanonicalGUID(itemGUID));
}

// Lets a caller recognize a link that is queued but may not be in the store yet, so that it need
// not be created a second time.
bool CKSynchronizationService::HasQueuedTransferLink(const std::wstring& itemGUID) {
    CJLockHolder hold(m_BatchedWritesLock);
    return m_QueuedTransferLinks.count(CKServiceCalls::CanonicalGUID(itemGUID)) != 0;
}

// The entry is found by the GUID the link points to, not by the link's own, since
// QueueTransferLink stored the item's. A link without that property is ignored, and erasing an
// unknown GUID does nothing.
void CKSynchronizationService::ForgetTransferLink(IKItem* piLink) {
    if (!CKServiceCalls::HasProperty(piLink, METADATA_PROPERTY_TOGUID, METADATA_NS)) return;
    std::wstring target = CKServiceCalls::CanonicalGUID(CKServiceCalls::ToText(
        CKServiceCalls::GetProperty(piLink, METADATA_PROPERTY_TOGUID, METADATA_NS)));
    CJLockHolder hold(m_BatchedWritesLock);
    m_QueuedTransferLinks.erase(target);
}
