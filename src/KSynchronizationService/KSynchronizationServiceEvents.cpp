// The bound transfer's events and the batcher's reports. Transfer events arrive on the
// transfer's thread: they end the active routine's wait, keep the sync table, store what
// the device sends, report item results to the transfer, and are then passed on to the
// service's subscribers as the same item. The batcher's reports arrive on its thread
// after each commit and become the PC-side item events of the writes that came from the
// transfer or the client; the service's own sync-table and link writes are only logged
// when they fail. None of this takes the object lock, and the batcher's reports write
// nothing through the service base (a flush runs them while writers may wait for it).
#include "KSynchronizationService/KSynchronizationServiceObj.h"
#include "common/JLogging.h"
#include "common/JTime.h"
#include "common/JVariant.h"

namespace {

// A level-4 trace of the item's dump text, made only when debug logging is on.
void TraceItem(const wchar_t* pszFormat, IKItem* piItem) {
    if (!CJLogging::IsDebuggingLevel()) return;
    CComBSTR bstrDump;
    HRESULT hr = CKServiceCalls::Use(piItem)->Dump(CKServiceCalls::Missing(), &bstrDump);
    if (FAILED(hr)) _com_issue_errorex(hr, piItem, IID_IKItem);
    CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug), pszFormat,
                         bstrDump ? static_cast<BSTR>(bstrDump) : L"");
}

LONG ReadLong(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    return static_cast<LONG>(CJVariant::ToInt(CKServiceCalls::GetProperty(piItem, name, ns)));
}

}  // namespace

void CKSynchronizationService::OnEvent(IKItem* piEventItem) {
    JTRY {
        CComPtr<IKItem> piEvent(piEventItem);
        if (CKServiceCalls::HasProperty(piEvent, TRANSFER_EVENT_PROPERTY_EVENTTYPE,
                                        TRANSFER_EVENT_NS)) {
            bool bIgnoreItems = m_bIgnoreTransferItemEvents;
            switch (ReadLong(piEvent, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS)) {
                case TRANSFER_EVENT_TYPE_COMPLETED:
                    m_TransferDoneEvent.Set();
                    break;
                case TRANSFER_EVENT_TYPE_PROGRESS:
                    if (CKServiceCalls::HasProperty(piEvent, TRANSFER_SYNCML_PROPERTY_STARTSEND,
                                                    TRANSFER_SYNCML_NS))
                        HandleStartSend();
                    DispatchEventProgress(
                        CJVariant::ToInt(CKServiceCalls::GetProperty(
                            piEvent, TRANSFER_EVENT_PROPERTY_DONE, TRANSFER_EVENT_NS)),
                        CJVariant::ToInt(CKServiceCalls::GetProperty(
                            piEvent, TRANSFER_EVENT_PROPERTY_TOTAL, TRANSFER_EVENT_NS)));
                    break;
                case TRANSFER_EVENT_TYPE_ERROR:
                    if (!bIgnoreItems) {
                        CJException error;
                        std::wstring xml;
                        if (CKServiceCalls::HasProperty(piEvent, TRANSFER_EVENT_PROPERTY_ERRORXML,
                                                        TRANSFER_EVENT_NS))
                            xml = CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                                piEvent, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS));
                        if (!xml.empty()) error.FromXML(xml);
                        if (error.IsEmpty())
                            error = CJException::FromHRESULT(E_FAIL, JSOURCEFILE, __LINE__,
                                                             L"CKSynchronizationService::OnEvent");
                        {
                            CJLockHolder errors(m_ErrorLock);
                            m_bTransferFailed = true;
                            m_TransferError = error;
                        }
                        m_TransferDoneEvent.Set();
                    }
                    break;
                case TRANSFER_EVENT_TYPE_ABORTED:
                    // Whoever asked for it, nothing more goes to the device in this run.
                    MarkRunAborted(EAbortCause::Reported);
                    ReportAbortOnce();
                    if (!bIgnoreItems) m_TransferDoneEvent.Set();
                    break;
                case TRANSFER_EVENT_TYPE_ITEMSENT:
                    if (!bIgnoreItems) OnItemSent(piEvent);
                    break;
                case TRANSFER_EVENT_TYPE_ITEMRECEIVED:
                    if (!bIgnoreItems) OnItemReceived(piEvent);
                    break;
                case TRANSFER_EVENT_TYPE_ITEMDELETED:
                    if (!bIgnoreItems) HandleOnItemDeleted(piEvent);
                    break;
                case TRANSFER_EVENT_TYPE_CONNECTIONBUSY:
                    DispatchEventType(EKSyncEventType_ConnectionBusy);
                    break;
                case TRANSFER_EVENT_TYPE_USERINTERACTIONNEEDED:
                    DispatchEventType(EKSyncEventType_UserInteractionNeeded);
                    break;
                default:
                    break;
            }
        }
        CKEventDispatcher<CKSynchronizationService>::DispatchEvent(piEvent);
    }
    JCATCH_LOG(L"CKSynchronizationService::OnEvent")
}

void CKSynchronizationService::HandleStartSend() {
    JTRY {
        // Whatever the batcher holds is committed, with its reports, before the transfer
        // starts taking the PC's items.
        m_DatastoreBatcher.Flush();
        if (m_bUseSetRemoteItemDelete) {
            // A flush the client made earlier, when nobody waited, must not stand for the
            // answer to this question: its signal is dropped.
            m_RemoteDeleteFlushEvent.WaitForEvent(0);
            DispatchEventType(EKSyncEventType_FlushRemoteItemDelete);
            m_RemoteDeleteFlushEvent.WaitForEvent(5000);
        }
        CComPtr<IKItem> piAck = NewItem();
        CKServiceCalls::PutProperty(piAck, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS,
                                    CComVariant(true));
        ReportItemStatus(piAck, ITEM_STATUS_ADDED);
    }
    JCATCH(L"CKSynchronizationService::HandleStartSend")
}

void CKSynchronizationService::OnItemReceived(CComPtr<IKItem> piEvent) {
    JTRY {
        CComPtr<IKItem> piItem = EventItem(piEvent);
        LONG nStatus = ITEM_STATUS_ADDED;
        // Whether a batched write of the item will report it once committed.
        bool bQueued = false;
        try {
            JTRY {
                TraceItem(L"************ OnItemReceived:\n%s\n", piItem);
                std::wstring guid = CKServiceCalls::GetGUID(piItem);
                // The batcher's report of this write is the one the transfer waits for.
                if (m_bUseDataStoreBatcher) MarkBatchedWrite(guid, true);
                try {
                    nStatus = CKServiceBase::Add(piItem, nullptr, 4);
                } catch (...) {
                    if (m_bUseDataStoreBatcher) UnmarkBatchedWrite(guid);
                    throw;
                }
                bQueued = m_bUseDataStoreBatcher &&
                          (nStatus == ITEM_STATUS_ADDED || nStatus == ITEM_STATUS_UPDATED);
                if (m_bUseDataStoreBatcher && !bQueued) UnmarkBatchedWrite(guid);
                CKServiceCalls::PutProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEMSTATUS,
                                            TRANSFER_EVENT_NS, CComVariant(nStatus));
                if (nStatus != ITEM_STATUS_ERROR) {
                    bool bInSubset =
                        CKServiceCalls::Find(CKServiceCalls::Use(m_SyncSubset.p),
                                             METADATA_PROPERTY_GUID, METADATA_NS,
                                             CComVariant(guid.c_str())) != nullptr;
                    if (bInSubset) {
                        SetSyncTableItem(guid, CJTime::GetUTCTimeAsOleDate());
                    } else if (m_bUpdateTransferItemLinks) {
                        if (IsSchemaType(piItem, SCHEMA_TYPE_ITEM)) {
                            std::wstring transferGUID = CKServiceCalls::GetGUID(m_piTransferItem);
                            if (!HasQueuedTransferLink(guid) &&
                                !GetLink(transferGUID, guid, false, std::wstring())) {
                                CComPtr<IKItem> piLink = NewItem();
                                CComPtr<IKProperties> piProperties =
                                    CKServiceCalls::Properties(piLink);
                                HRESULT hr = piProperties->Clear();
                                if (FAILED(hr)) _com_issue_errorex(hr, piProperties, IID_IKProperties);
                                CKServiceCalls::PutProperty(piLink, METADATA_PROPERTY_FROMGUID,
                                                            METADATA_NS,
                                                            CComVariant(transferGUID.c_str()));
                                CKServiceCalls::PutProperty(piLink, METADATA_PROPERTY_TOGUID,
                                                            METADATA_NS, CComVariant(guid.c_str()));
                                if (m_bUseDataStoreBatcher) {
                                    QueueTransferLink(guid);
                                    try {
                                        m_DatastoreBatcher.Add(piLink, 0);
                                    } catch (...) {
                                        ForgetTransferLink(piLink);
                                        throw;
                                    }
                                } else
                                    CKServiceCalls::AddToStore(GetDS(), piLink,
                                                               CKServiceCalls::Missing());
                            }
                        }
                        SetSyncTableItem(guid, CJTime::GetUTCTimeAsOleDate());
                    } else {
                        HandleRemoteItemDelete(piItem);
                    }
                }
            }
            JCATCH(L"CKSynchronizationService::OnItemReceived")
        } catch (const CJException& error) {
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug), L"%s\n", error.GetFullText());
            if (error.HasErrorCode(L"errorcode", SYNC_ERR_FATAL_EXTERNAL)) {
                // Another component's fatal error ends the run: nothing more goes to the
                // device, and the caller of a synchronous run fails with it.
                MarkRunAborted(EAbortCause::Fatal);
                {
                    CJLockHolder errors(m_ErrorLock);
                    m_SyncError.AppendEntries(error);
                }
                DispatchEventError(error);
                CComPtr<IKTransfer> piTransfer = RunTransfer();
                HRESULT hr = CKServiceCalls::Use(piTransfer.p)
                                 ->Abort(CComVariant(static_cast<int>(TRANSFER_ABORT_FATAL_ERROR),
                                                     VT_INT));
                if (FAILED(hr)) _com_issue_errorex(hr, piTransfer, IID_IKTransfer);
            }
            nStatus = ITEM_STATUS_ERROR;
        }
        // With the batcher a write's report waits for its commit; an item that queued no
        // write (left unchanged, or failed) is reported now, or never.
        if (m_bRunReportsStatus && !bQueued) ReportItemStatus(piItem, nStatus);
    }
    JCATCH(L"CKSynchronizationService::OnItemReceived")
}

void CKSynchronizationService::OnItemSent(CComPtr<IKItem> piEvent) {
    JTRY {
        CComPtr<IKItem> piItem = EventItem(piEvent);
        JTRY {
            TraceItem(L"************ OnItemSent:\n%s\n", piItem);
            LONG nStatus = ITEM_STATUS_ADDED;
            if (CKServiceCalls::HasProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEMSTATUS,
                                            TRANSFER_EVENT_NS))
                nStatus = ReadLong(piEvent, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS);
            LONG nEventType = 0;
            switch (nStatus) {
                case ITEM_STATUS_ADDED:
                    nEventType = EKSyncEventType_ItemAddedTransfer;
                    break;
                case ITEM_STATUS_UPDATED:
                    nEventType = EKSyncEventType_ItemUpdatedTransfer;
                    break;
                case ITEM_STATUS_IGNORED:
                    nEventType = EKSyncEventType_ItemIgnoredTransfer;
                    break;
                case ITEM_STATUS_ERROR: {
                    CJException error;
                    if (CKServiceCalls::HasProperty(piEvent, TRANSFER_EVENT_PROPERTY_ERRORXML,
                                                    TRANSFER_EVENT_NS)) {
                        std::wstring xml = CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                            piEvent, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS));
                        if (!xml.empty()) error.FromXML(xml);
                    }
                    DispatchEventItem(EKSyncEventType_ItemErrorTransfer, piItem, error);
                    return;
                }
                default:
                    return;
            }
            SetSyncTableItem(CKServiceCalls::GetGUID(piItem), CJTime::GetUTCTimeAsOleDate());
            DispatchEventItem(nEventType, piItem, CJException());
        }
        JCATCH_LOG(L"CKSynchronizationService::OnItemSent")
    }
    JCATCH(L"CKSynchronizationService::OnItemSent")
}

void CKSynchronizationService::HandleOnItemDeleted(CComPtr<IKItem> piEvent) {
    JTRY {
        CComPtr<IKItem> piItem = EventItem(piEvent);
        JTRY {
            TraceItem(L"************ OnItemDeleted:\n%s\n", piItem);
            std::wstring guid = CKServiceCalls::GetGUID(piItem);
            if (GetLink(guid, false)) {
                if (m_bUseDataStoreBatcher) MarkBatchedWrite(guid, false);
                Delete(piItem);
            }
            // The transfer's own link to the item is the service's bookkeeping, not an
            // item of the client's.
            if (CComPtr<IKItem> piTransferLink = GetLink(CKServiceCalls::GetGUID(m_piTransferItem),
                                                         guid, false, std::wstring()))
                Delete(piTransferLink);
            DeleteSyncTableItem(guid);
            DispatchEventItem(EKSyncEventType_ItemDeletedTransfer, piItem, CJException());
        }
        JCATCH_LOG(L"CKSynchronizationService::HandleOnItemDeleted")
    }
    JCATCH(L"CKSynchronizationService::HandleOnItemDeleted")
}

// ---- Batcher reports ----------------------------------------------------------------------

void CKSynchronizationService::ReportBatchedWrite(const wchar_t* pszCallback, LONG nEventType,
                                                  IKItem* piItem, LONG nStatus,
                                                  const CJException& error) {
    bool bReport = false;
    if (!TakeBatchedWrite(piItem, bReport)) {
        // The service's own write: a sync-table record or the transfer's link.
        ForgetTransferLink(piItem);
        if (nEventType == EKSyncEventType_ItemErrorPC) {
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"Exception caught in %s\n",
                                 pszCallback);
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s\n", error.GetFullText());
        }
        return;
    }
    // The transfer hears first: a client that ends the run on the event finds it told.
    if (bReport && nStatus != 0 && m_bRunReportsStatus) ReportItemStatus(piItem, nStatus);
    DispatchEventItem(nEventType, piItem, error);
}

void CKSynchronizationService::OnItemAdded(CComPtr<IKItem> piItem) {
    JTRY {
        ReportBatchedWrite(L"CKSynchronizationService::OnItemAdded", EKSyncEventType_ItemAddedPC,
                           piItem, ITEM_STATUS_ADDED, CJException());
    }
    JCATCH_LOG(L"CKSynchronizationService::OnItemAdded")
}

void CKSynchronizationService::OnItemUpdated(CComPtr<IKItem> piItem) {
    JTRY {
        ReportBatchedWrite(L"CKSynchronizationService::OnItemUpdated",
                           EKSyncEventType_ItemUpdatedPC, piItem, ITEM_STATUS_UPDATED,
                           CJException());
    }
    JCATCH_LOG(L"CKSynchronizationService::OnItemUpdated")
}

void CKSynchronizationService::OnItemDeleted(CComPtr<IKItem> piItem) {
    JTRY {
        ReportBatchedWrite(L"CKSynchronizationService::OnItemDeleted",
                           EKSyncEventType_ItemDeletedPC, piItem, 0, CJException());
    }
    JCATCH_LOG(L"CKSynchronizationService::OnItemDeleted")
}

void CKSynchronizationService::OnItemError(CComPtr<IKItem> piItem, const CJException& error) {
    JTRY {
        ReportBatchedWrite(L"CKSynchronizationService::OnItemError", EKSyncEventType_ItemErrorPC,
                           piItem, ITEM_STATUS_ERROR, error);
    }
    JCATCH_LOG(L"CKSynchronizationService::OnItemError")
}
