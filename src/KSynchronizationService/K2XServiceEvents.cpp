// The K2X worker and the transfer events, and where they meet: the end of a run. The
// worker sends the prepared set in one call; the transfer reports what it did on its own
// thread, and its completion, error or abort ends the run for the object. A synchronous
// caller is released by its own run record once both Send has returned and the
// transfer has reported its end, in whichever order the two threads get there, so no
// release is lost, doubled, or left behind for the next run.
#include "KSynchronizationService/K2XService.h"
#include "common/JLogging.h"
#include "common/JVariant.h"

std::shared_ptr<CK2XService::CRun> CK2XService::CurrentRun() {
    CJLockHolder hold(m_RunLock);
    return m_pRun;
}

// ---- The worker -------------------------------------------------------------------------

void CK2XService::WorkerProc(LONG /*param*/) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::shared_ptr<CRun> run;
    {
        CJLockHolder hold(m_RunLock);
        run = std::move(m_pWorkerRun);
    }
    if (!run) return;

    bool bFailed = false;
    bool bAbortedBeforeSend = false;
    CJException error;
    try {
        JTRY {
            // The run's own references: the transfer's thread may clear the object's while
            // Send is still running.
            CComPtr<IKTransfer> piTransfer;
            CComPtr<IKEnum> piSendSet;
            bool bAllowReceive = false;
            {
                CJLockHolder hold(m_RunLock);
                piTransfer = run->piTransfer;
                piSendSet = run->piSendSet;
                bAllowReceive = run->bAllowReceive;
            }
            CKServiceCalls::Use(piTransfer.p);
            CheckCall(piTransfer->put_AllowReceive(bAllowReceive ? VARIANT_TRUE : VARIANT_FALSE),
                      piTransfer.p);
            {
                CJLockHolder hold(m_RunLock);
                bAbortedBeforeSend = run->bAbortRequested;
                if (!bAbortedBeforeSend) run->bSendStarted = true;
            }
            if (!bAbortedBeforeSend) {
                CheckCall(piTransfer->Send(piSendSet, CComVariant(static_cast<int>(1), VT_INT)),
                          piTransfer.p);
                // An Abort made while Send was being called may have found no exchange to
                // end yet; now there is one.
                bool bAbortRequested = false;
                {
                    CJLockHolder hold(m_RunLock);
                    bAbortRequested = run->bAbortRequested && !run->bTransferEnded;
                }
                if (bAbortRequested)
                    CheckCall(piTransfer->Abort(CComVariant(static_cast<int>(0), VT_INT)),
                              piTransfer.p);
            }
        }
        JCATCH(L"CK2XService::WorkerProc")
    } catch (const CJException& e) {
        bFailed = true;
        error = e;
    }

    if (bFailed) {
        JTRY {
            DispatchEventError(error);
        }
        JCATCH_LOG(L"CK2XService::WorkerProc")
    } else if (bAbortedBeforeSend) {
        // Nothing reached the device, and no end event of the transfer will come.
        {
            CJLockHolder handling(m_EventLock);
            EndRun(TRANSFER_EVENT_TYPE_ABORTED, CJException());
        }
        MarkTransferEnded(run, CJException());
    }
    MarkSendReturned(run, bFailed, error);
}

// ---- The transfer's events ----------------------------------------------------------------

void CK2XService::OnEvent(IKItem* piItem) {
    JTRY {
        CJLockHolder handling(m_EventLock);
        if (m_bClosing) return;
        CComPtr<IKItem> piEvent(piItem);
        // The run a transfer end event belongs to; released once the event has been
        // handled and passed on.
        std::shared_ptr<CRun> endedRun;
        CJException runError;
        if (CKServiceCalls::HasProperty(piEvent, TRANSFER_EVENT_PROPERTY_EVENTTYPE,
                                        TRANSFER_EVENT_NS)) {
            LONG nType = static_cast<LONG>(CJVariant::ToInt(CKServiceCalls::GetProperty(
                piEvent, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS)));
            switch (nType) {
                case TRANSFER_EVENT_TYPE_COMPLETED:
                case TRANSFER_EVENT_TYPE_ERROR:
                case TRANSFER_EVENT_TYPE_ABORTED: {
                    CJException error;
                    if (nType == TRANSFER_EVENT_TYPE_ERROR &&
                        CKServiceCalls::HasProperty(piEvent, TRANSFER_EVENT_PROPERTY_ERRORXML,
                                                    TRANSFER_EVENT_NS))
                        error.FromXML(CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                            piEvent, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS)));
                    // An end that comes before the current run has sent anything, or after
                    // that run's transfer has ended, belongs to an earlier exchange: it must
                    // not end (and unbind) the run under way.
                    std::shared_ptr<CRun> run = CurrentRun();
                    bool bForeign = false;
                    if (run) {
                        CJLockHolder hold(m_RunLock);
                        bForeign = !run->bSendStarted || run->bTransferEnded;
                    }
                    if (bForeign) {
                        CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug),
                                             L"CK2XService::OnEvent: end event %d outside a run\n",
                                             nType);
                        break;
                    }
                    if (nType == TRANSFER_EVENT_TYPE_ERROR) {
                        runError = error;
                        // The caller fails also when the transfer gave no chain.
                        if (runError.IsEmpty())
                            runError = CJException::FromCode(ERR_UNDEFINED, JSOURCEFILE, __LINE__,
                                                             L"CK2XService::OnEvent");
                    }
                    endedRun = run;
                    EndRun(nType, error);
                    break;
                }
                case TRANSFER_EVENT_TYPE_PROGRESS: {
                    LONGLONG nTotal = CJVariant::ToInt(CKServiceCalls::GetProperty(
                        piEvent, TRANSFER_EVENT_PROPERTY_TOTAL, TRANSFER_EVENT_NS));
                    LONGLONG nDone = CJVariant::ToInt(CKServiceCalls::GetProperty(
                        piEvent, TRANSFER_EVENT_PROPERTY_DONE, TRANSFER_EVENT_NS));
                    DispatchEventProgress(nDone, nTotal);
                    break;
                }
                case TRANSFER_EVENT_TYPE_ITEMSENT:
                    OnItemSent(piEvent);
                    break;
                case TRANSFER_EVENT_TYPE_ITEMRECEIVED:
                    OnItemReceived(piEvent);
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
        try {
            CKEventDispatcher<CK2XService>::DispatchEvent(piEvent);
        } catch (...) {
            if (endedRun) MarkTransferEnded(endedRun, runError);
            throw;
        }
        // Last: the released caller may start the next run at once.
        if (endedRun) MarkTransferEnded(endedRun, runError);
    }
    JCATCH_LOG(L"CK2XService::OnEvent")
}

// ---- The end of a run -------------------------------------------------------------------

void CK2XService::EndRun(LONG nTransferEventType, const CJException& error) {
    // Each step is logged on failure and the next still runs: a run that could not
    // delete its removed items or raise its event must still end.
    JTRY {
        // Only a completed exchange has reported everything the device still has; after
        // an error or an abort the last group's candidates may still be on the device.
        if (nTransferEventType == TRANSFER_EVENT_TYPE_COMPLETED)
            HandleRemovedItems();
        else
            DiscardRemovedItems();
    }
    JCATCH_LOG(L"CK2XService::EndRun")
    JTRY {
        switch (nTransferEventType) {
            case TRANSFER_EVENT_TYPE_COMPLETED:
                DispatchEventType(EKSyncEventType_Completed);
                break;
            case TRANSFER_EVENT_TYPE_ERROR:
                DispatchEventError(error);
                break;
            case TRANSFER_EVENT_TYPE_ABORTED:
                DispatchEventType(EKSyncEventType_Aborted);
                DispatchEventType(EKSyncEventType_Completed);
                break;
            default:
                break;
        }
    }
    JCATCH_LOG(L"CK2XService::EndRun")
    JTRY {
        Clear();
    }
    JCATCH_LOG(L"CK2XService::EndRun")
}

void CK2XService::MarkSendReturned(const std::shared_ptr<CRun>& run, bool bFailed,
                                   const CJException& error) {
    CComPtr<IKEnum> piSendSet;
    CComPtr<IKTransfer> piTransfer;
    {
        CJLockHolder hold(m_RunLock);
        run->bSendReturned = true;
        run->bSendFailed = bFailed;
        if (bFailed && !run->bAsynchronous) run->error.AppendEntries(error);
        piSendSet.Attach(run->piSendSet.Detach());
        ReleaseIfDone(*run, piTransfer);
    }
}

void CK2XService::MarkTransferEnded(const std::shared_ptr<CRun>& run, const CJException& error) {
    CComPtr<IKTransfer> piTransfer;
    {
        CJLockHolder hold(m_RunLock);
        if (run->bTransferEnded) return;
        run->bTransferEnded = true;
        if (!error.IsEmpty() && !run->bAsynchronous) run->error.AppendEntries(error);
        ReleaseIfDone(*run, piTransfer);
    }
}

void CK2XService::ReleaseIfDone(CRun& run, CComPtr<IKTransfer>& piTransfer) {
    if (run.bDone || !run.bSendReturned || !(run.bTransferEnded || run.bSendFailed)) return;
    run.bDone = true;
    // Released by the caller after the lock: the transfer's last release may call out.
    piTransfer.Attach(run.piTransfer.Detach());
    if (!run.bAsynchronous) run.doneEvent.Set();
}
