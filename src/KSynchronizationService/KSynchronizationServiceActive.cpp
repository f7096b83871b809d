// The worker of one run and the active routine: the worker chooses the routine from the
// transfer's capabilities and ends the run with Completed or Error; the active routine
// hands the items to send and the deletions to the transfer in one enumeration and waits
// for the transfer to report its end, while the transfer's events are handled on its
// own thread (KSynchronizationServiceEvents.cpp).
#include <optional>

#include "KSynchronizationService/KSynchronizationServiceObj.h"
#include "common/JLogging.h"

void CKSynchronizationService::WorkerProc(LONG /*param*/) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        CJLockHolder errors(m_ErrorLock);
        m_SyncError.Clear();
    }
    // Ends before the done event is set: once a synchronous run returns, no object is
    // made through the run's cache.
    std::optional<CKObjectCacheScope> objects(std::in_place, *this);
    try {
        JTRY {
            CComPtr<IKTransfer> piTransfer = m_piTransfer;
            bool bActive = CKServiceCalls::QueryCapability(piTransfer, TRANSFER_CAPABILITY_ACTIVE_SERVER);
            bool bPassive =
                CKServiceCalls::QueryCapability(piTransfer, TRANSFER_CAPABILITY_PASSIVE_SERVER);
            if (bActive) {
                m_bIgnoreTransferItemEvents = false;
                SynchronizeActiveServer();
            } else if (bPassive) {
                SynchronizePassiveServer();
                // An aborted passive run left out the calls still to come; no exchange of
                // the transfer's reports a client's abort of it, so the run says Aborted
                // itself, and then ends with Completed as an aborted active run does.
                if (IsRunAborted() && !IsRunFatal()) ReportAbortOnce();
            } else {
                JTHROW(ErrorText_TransferNotSynchronizable(), SYNC_ERR_TRANSFER_NOT_SYNCHRONIZABLE,
                       L"CKSynchronizationService::WorkerProc");
            }
            // A fatal error ended the run with its own Error event.
            if (!IsRunFatal()) DispatchEventType(EKSyncEventType_Completed);
        }
        JCATCH(L"CKSynchronizationService::WorkerProc")
    } catch (const CJException& error) {
        JTRY {
            DispatchEventError(error);
        }
        JCATCH_LOG(L"CKSynchronizationService::WorkerProc")
        if (!m_bAsynchronous) {
            CJLockHolder errors(m_ErrorLock);
            m_SyncError.AppendEntries(error);
        }
    }
    objects.reset();
    if (!m_bAsynchronous) m_SyncDoneEvent.Set();
}

void CKSynchronizationService::SynchronizeActiveServer() {
    JTRY {
        LONG nFlags = 0;
        if (m_TransferCapabilities[TRANSFER_CAPABILITY_ITEM_STATUS - 1])
            nFlags |= TRANSFER_SEND_FLAG_ITEM_STATUS;
        if (m_bNewCaptured) nFlags |= TRANSFER_SEND_FLAG_NEW_CAPTURED;
        CComPtr<IKTransfer> piTransfer = m_piTransfer;
        CKServiceCalls::Use(piTransfer.p);

        ProcessSyncSubset(GetSyncTableItems());
        CComPtr<IKEnum> piItems = NewEnum();
        HRESULT hr = piItems->Append(CKServiceCalls::Use(m_SendList.p));
        if (FAILED(hr)) _com_issue_errorex(hr, piItems, IID_IKEnum);
        if (CComPtr<IKEnum> piDeletions = DeletionsToSend()) {
            hr = piItems->Append(piDeletions);
            if (FAILED(hr)) _com_issue_errorex(hr, piItems, IID_IKEnum);
        }
        auto logItems = [&] {
            if (!CJLogging::IsDebuggingLevel()) return;
            CComBSTR bstrDump;
            hr = piItems->Dump(CKServiceCalls::Missing(), &bstrDump);
            if (FAILED(hr)) _com_issue_errorex(hr, piItems, IID_IKEnum);
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug), L"Sending items:\n%s\n",
                                 bstrDump ? static_cast<BSTR>(bstrDump) : L"");
        };
        logItems();

        // A signal left by an earlier exchange (a second end report) must not end this
        // run's wait, nor its error stand for this run: the signal is dropped.
        m_TransferDoneEvent.WaitForEvent(0);
        {
            CJLockHolder errors(m_ErrorLock);
            m_bTransferFailed = false;
            m_TransferError.Clear();
        }

        auto send = [&] {
            CJLockHolder abort(m_AbortLock);
            if (m_bRunAborted) return false;
            hr = piTransfer->Send(piItems, CComVariant(nFlags));
            if (FAILED(hr)) _com_issue_errorex(hr, piTransfer, IID_IKTransfer);
            return true;
        };
        if (!send()) {
            // Aborted before the transfer had anything: no exchange will report the abort.
            // A fatal error's abort is told by its Error alone.
            if (!IsRunFatal()) ReportAbortOnce();
            return;
        }
        VARIANT_BOOL bResend = VARIANT_FALSE;
        hr = piTransfer->NeedsResend(&bResend);
        if (FAILED(hr)) _com_issue_errorex(hr, piTransfer, IID_IKTransfer);
        if (bResend != VARIANT_FALSE) {
            nFlags |= TRANSFER_SEND_RESEND_BITS;
            logItems();
            // After an abort the open exchange ends with the transfer's abort event.
            send();
        }

        m_TransferDoneEvent.WaitForEvent(INFINITE);

        // The transfer's own error event reaches the subscribers only as itself: the run
        // must fail with it, or nothing above the engine learns of it.
        CJException transferError;
        bool bFailed = false;
        {
            CJLockHolder errors(m_ErrorLock);
            bFailed = m_bTransferFailed;
            transferError = m_TransferError;
        }
        if (bFailed && !IsRunAborted()) throw transferError;
    }
    JCATCH(L"CKSynchronizationService::SynchronizeActiveServer")
}
