// The passive routine, for transfers the service must drive itself: read the device's
// item list, fetch what the PC lacks or holds in an older version and store it as if it
// had arrived as a transfer event, then send the PC's items and the deletions, each
// through a synchronous call of the transfer. While it runs, the transfer's own item
// events are left alone (OnEvent still passes them on).
#include "KSynchronizationService/KSynchronizationServiceObj.h"

void CKSynchronizationService::SynchronizePassiveServer() {
    JTRY {
        CKScopedFlag ignoreItemEvents(m_bIgnoreTransferItemEvents, true);
        CComPtr<IKTransfer> piTransfer = m_piTransfer;
        CKServiceCalls::Use(piTransfer.p);
        auto check = [&](HRESULT hr) {
            if (FAILED(hr)) _com_issue_errorex(hr, piTransfer, IID_IKTransfer);
        };

        CComPtr<IKEnum> piRemote;
        check(piTransfer->GetRemoteItems(CComVariant(0, VT_INT), CKServiceCalls::Missing(),
                                         &piRemote));
        CKServiceCalls::Use(piRemote.p);

        CComPtr<IKEnum> piWanted = NewEnum();
        for (LONG i = 0; i < CKServiceCalls::Count(piRemote); ++i) {
            CComPtr<IKItem> piRemoteItem = CKServiceCalls::ItemAt(piRemote, i);
            std::wstring guid = CKServiceCalls::GetGUID(piRemoteItem);
            CComPtr<IKItem> piPCCopy = GetItem(guid, true);
            if (!piPCCopy) piPCCopy = GetLink(guid, true);
            bool bWanted = !piPCCopy;
            if (piPCCopy) {
                double dDevice = CKServiceCalls::ToDouble(CKServiceCalls::GetProperty(
                    piRemoteItem, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS));
                double dPC = CKServiceCalls::ToDouble(CKServiceCalls::GetProperty(
                    piPCCopy, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS));
                bWanted = dDevice - dPC > OLE_DATE_ONE_SECOND;
            }
            if (bWanted) CKServiceCalls::Append(piWanted, piRemoteItem, CKServiceCalls::Missing());
        }

        ProcessSyncSubset(piRemote);

        CComPtr<IKEnum> piFetched;
        check(piTransfer->Receive(piWanted, CComVariant(0, VT_INT), &piFetched));
        if (piFetched) {
            for (LONG i = 0; i < CKServiceCalls::Count(piFetched); ++i) {
                CComPtr<IKItem> piEvent = NewItem();
                CComPtr<IKProperties> piProperties = CKServiceCalls::Properties(piEvent);
                HRESULT hr = piProperties->Clear();
                if (FAILED(hr)) _com_issue_errorex(hr, piProperties, IID_IKProperties);
                CComPtr<IKItem> piFetchedItem = CKServiceCalls::ItemAt(piFetched, i);
                CKServiceCalls::PutProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEM,
                                            TRANSFER_EVENT_NS,
                                            CComVariant(static_cast<IUnknown*>(piFetchedItem.p)));
                OnItemReceived(piEvent);
            }
        }

        CComPtr<IKEnum> piSendList = m_SendList;
        if (CKServiceCalls::Count(piSendList) > 0) {
            CJLockHolder abort(m_AbortLock);
            if (!m_bRunAborted) check(piTransfer->Send(piSendList, CComVariant(0, VT_INT)));
        }

        if (m_bUseSetRemoteItemDelete && !IsRunAborted()) {
            // The client's decisions go with this delete list: wait for its flush as the
            // start of an active exchange does. A flush left from before, when nobody
            // waited, is no answer to this question; dropping it rather than making the
            // event anew keeps a client's Set from meeting a closed handle.
            m_RemoteDeleteFlushEvent.WaitForEvent(0);
            DispatchEventType(EKSyncEventType_FlushRemoteItemDelete);
            m_RemoteDeleteFlushEvent.WaitForEvent(5000);
        }

        CComPtr<IKEnum> piDeletions = DeletionsToSend();
        if (piDeletions && CKServiceCalls::Count(piDeletions) > 0) {
            CJLockHolder abort(m_AbortLock);
            if (!m_bRunAborted) check(piTransfer->Delete(piDeletions, CKServiceCalls::Missing()));
        }
    }
    JCATCH(L"CKSynchronizationService::SynchronizePassiveServer")
}
