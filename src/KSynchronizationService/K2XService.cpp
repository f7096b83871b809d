// The K2X service object: its lifecycle and the IKSynchronization methods. Synchronize
// and PrepareForSynchronize take no object lock: the run's steps run on the caller's
// thread, the worker and the transfer's thread, and meet only through the run record
// (m_pRun) and the members each step owns while it runs.
#include "KSynchronizationService/K2XService.h"

#include "common/JFileUtilities.h"
#include "common/JResource.h"
#include "common/JVariant.h"
#include "platform/Format.h"
#include "platform/Host.h"

namespace {

// The results folder's name below the per-user platform folder.
constexpr wchar_t kTranscodingResultsFolder[] = L"QuarrinTranscodingResults";

// nFlags as the methods read it: an integer VARIANT as 32 bits, anything else 0.
LONG FlagsOf(const VARIANT& nFlags) {
    return CJVariant::IsInteger(nFlags) ? static_cast<LONG>(CJVariant::ToInt(nFlags)) : 0;
}

// The transfer's configuration item, through IKTransferInfo (E_POINTER without it).
CComPtr<IKItem> ConfigurationOf(IKTransfer* piTransfer) {
    CComPtr<IKTransferInfo> piInfo;
    if (piTransfer)
        piTransfer->QueryInterface(IID_IKTransferInfo, reinterpret_cast<void**>(&piInfo));
    return CKServiceCalls::Configuration(CKServiceCalls::Use(piInfo.p));
}

// Raises 57006 in the method unless the transfer's type is exactly "vistrane".
void RequireVistrane(IKTransfer* piTransfer, const wchar_t* pszMethod) {
    CComPtr<IKItem> piConfiguration = ConfigurationOf(piTransfer);
    if (!CKServiceCalls::HasProperty(piConfiguration, TRANSFER_CONFIG_PROPERTY_TRANSFERTYPE,
                                     TRANSFER_CONFIG_NS) ||
        CKServiceCalls::ToText(CKServiceCalls::GetProperty(
            piConfiguration, TRANSFER_CONFIG_PROPERTY_TRANSFERTYPE, TRANSFER_CONFIG_NS)) !=
            L"vistrane")
        JTHROW(ErrorText_VistraneRequired(), SYNC_ERR_VISTRANE_REQUIRED, pszMethod);
}

}  // namespace

template <class I>
CComPtr<I> CK2XService::NewObject(REFCLSID clsid, const wchar_t* name) {
    CComPtr<I> pi;
    m_ClassFactory.CreateObject(clsid, name).QueryInterface(&pi);
    return CKServiceCalls::Use(pi.p);
}

CK2XService::CK2XService() {
    JTRY {}
    JCATCH_LOG(L"CK2XService::CK2XService")
}

CK2XService::~CK2XService() {
    JTRY {}
    JCATCH_LOG(L"CK2XService::~CK2XService")
}

HRESULT CK2XService::FinalConstruct() {
    JTRY {
        m_SyncDoneEvent.Init(false, false, nullptr);
        m_TransferDoneEvent.Init(false, false, nullptr);
        m_strTitleFilter =
            platform::FormatW(L"%s.%s=\"%%s\"", SCHEMA_TYPE_ITEM, METADATA_PROPERTY_TITLE);
        // Per user, never the shared temporary folder: another account could make the
        // folder there first, or put a link in its place.
        m_strTranscodingResultsDir = CJFileUtilities::ConcatPathname(
            platform::FromUtf8(platform::PlatformDirectory()), kTranscodingResultsFolder);
        return S_OK;
    }
    JCATCH_COM(L"CK2XService::FinalConstruct", IID_IKSynchronization)
}

void CK2XService::FinalRelease() {
    JTRY {
        // The worker uses the binding; it ends first (the transfer's events still come
        // meanwhile, a Send may wait for them). Then the event being handled ends, and
        // any that still arrives is dropped: it would clear the binding while this
        // clears it, or use the object after it is gone.
        StopWorkerThread();
        {
            CJLockHolder handled(m_EventLock);
            m_bClosing = true;
        }
        CKEventListener::Clear();
        Clear();
        m_ClassFactory.Clear();
        m_DatastoreBatcher.Clear();
        m_piDS.Release();
        m_piItemPluginFactory.Release();
        m_GUIDMap.clear();
        CJLockHolder hold(m_TranscodeLock);
        m_piTranscodingResultsDS.Release();
        m_piTranscodeHandler.Release();
    }
    JCATCH_LOG(L"CK2XService::FinalRelease")
}

CComPtr<IKItem> CK2XService::NewItem() {
    JTRY {
        return NewObject<IKItem>(CLSID_KItem, L"KItemsLib::KItem");
    }
    JCATCH(L"CK2XService::NewItem")
}

CComPtr<IKEnum> CK2XService::NewEnum() {
    JTRY {
        return NewObject<IKEnum>(CLSID_KEnum, L"KItemsLib::KEnum");
    }
    JCATCH(L"CK2XService::NewEnum")
}

void CK2XService::Clear() {
    JTRY {
        ClearTransfer();
        m_nReceiveState = ReceiveState_None;
        m_bSkipNextLink = false;
    }
    JCATCH(L"CK2XService::Clear")
}

STDMETHODIMP CK2XService::InterfaceSupportsErrorInfo(REFIID riid) {
    return IsEqualGUID(riid, IID_IKSynchronization) ? S_OK : S_FALSE;
}

// ---- IKSynchronization ----------------------------------------------------------------

STDMETHODIMP CK2XService::Init(IKDataStore* piDS, VARIANT /*nFlags*/) {
    JTRY {
        CJLockHolder hold(m_Lock);
        // No Init flag has an effect here: this engine never queues a write.
        m_piDS = piDS;
        CJBufMalloc schema;
        CJResource::LoadBinaryResource(_AtlBaseModule.GetResourceInstance(),
                                       MAKEINTRESOURCEW(IDR_SYNCTABLESCHEMA),
                                       RESTYPE_SYNCTABLESCHEMA, schema);
        std::wstring text = CJFileUtilities::FileContentToString(schema, EJTextEncoding_Ansi);
        CComPtr<IKDataStoreInfo> piInfo;
        CheckCall(CKServiceCalls::Use(m_piDS.p)->get_Info(&piInfo), m_piDS.p);
        CheckCall(CKServiceCalls::Use(piInfo.p)->AddSchema(CComBSTR(text.c_str())), piInfo.p);
        m_DatastoreBatcher.Init(m_piDS, 100, 1000, nullptr);
        return S_OK;
    }
    JCATCH_COM(L"CK2XService::Init", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::PrepareForSynchronize(IKTransfer* piTransfer, IKEnum* piEnum,
                                                VARIANT /*nFlags*/, IKEnum** ppiScannedItems) {
    JTRY {
        // No flag has an effect on a preparation.
        if (ppiScannedItems) *ppiScannedItems = nullptr;
        RequireVistrane(piTransfer, L"CK2XService::PrepareForSynchronize");

        InitTransfer(piTransfer);
        CComPtr<IKSynchronization> piSelf;
        CheckCall(
            GetUnknown()->QueryInterface(IID_IKSynchronization, reinterpret_cast<void**>(&piSelf)),
            GetUnknown());
        CComPtr<IKItem> piTransferItem;
        CheckCall(piSelf->GetTransferItem(m_piTransfer, &piTransferItem), piSelf.p);
        m_piTransferItem = piTransferItem;
        CreateSendSubset(piEnum);
        PrepareForSendImpl(m_SyncSubset, false);
        if (ppiScannedItems) *ppiScannedItems = CComPtr<IKEnum>(m_SyncSubset).Detach();
        return S_OK;
    }
    JCATCH_COM(L"CK2XService::PrepareForSynchronize", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::Synchronize(IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags) {
    JTRY {
        LONG nSyncFlags = FlagsOf(nFlags);
        RequireVistrane(piTransfer, L"CK2XService::Synchronize");
        m_bAsynchronous = (nSyncFlags & EKSynchronizeFlags_Asyncronous) != 0;

        // The run's record is in place from here on, so that an Abort while the set is
        // being prepared keeps its Send from starting, and an end event of an earlier
        // exchange is not taken for this run's.
        auto run = std::make_shared<CRun>();
        run->doneEvent.Init(true, false, nullptr);
        run->bAsynchronous = m_bAsynchronous;
        {
            CJLockHolder hold(m_RunLock);
            m_pRun = run;
        }
        try {
            InitTransfer(piTransfer);
            CComPtr<IKSynchronization> piSelf;
            CheckCall(GetUnknown()->QueryInterface(IID_IKSynchronization,
                                                   reinterpret_cast<void**>(&piSelf)),
                      GetUnknown());
            CComPtr<IKItem> piTransferItem;
            CheckCall(piSelf->GetTransferItem(m_piTransfer, &piTransferItem), piSelf.p);
            m_piTransferItem = piTransferItem;
            CreateSendSubset(piEnum);
            PrepareForSendImpl(m_SyncSubset, true);

            bool bAllowReceive = false;
            {
                CJLockHolder hold(m_Lock);
                bAllowReceive = m_bAllowReceive;
            }
            {
                CJLockHolder hold(m_RunLock);
                run->piTransfer = m_piTransfer;
                run->piSendSet = m_SyncSubset;
                run->bAllowReceive = bAllowReceive;
            }
            // The previous worker ends before the next one's run is handed over, so that
            // each worker sends for its own run.
            StopWorkerThread();
            {
                CJLockHolder hold(m_RunLock);
                m_pWorkerRun = run;
            }
            StartWorkerThread(0);
        } catch (...) {
            // No worker runs for it: the run is over, and the transfer stays bound as the
            // failed step left it.
            CJLockHolder hold(m_RunLock);
            run->bDone = true;
            throw;
        }
        if (run->bAsynchronous) return S_OK;

        run->doneEvent.WaitForEvent(INFINITE);
        CJException error;
        {
            CJLockHolder hold(m_RunLock);
            error = run->error;
        }
        if (!error.IsEmpty()) throw error;
        return S_OK;
    }
    JCATCH_COM(L"CK2XService::Synchronize", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::Abort() {
    JTRY {
        CComPtr<IKTransfer> piTransfer;
        bool bRunUnderWay = false;
        if (std::shared_ptr<CRun> run = CurrentRun()) {
            CJLockHolder hold(m_RunLock);
            if (!run->bDone) {
                // The worker checks this before it sends: no Send of this run starts now.
                bRunUnderWay = true;
                run->bAbortRequested = true;
                piTransfer = run->piTransfer;
            }
        }
        // Without a run under way, a transfer bound by PrepareForSynchronize is asked.
        if (!bRunUnderWay) piTransfer = m_piTransfer;
        if (piTransfer)
            CheckCall(piTransfer->Abort(CComVariant(static_cast<int>(0), VT_INT)), piTransfer.p);
        return S_OK;
    }
    JCATCH_COM(L"CK2XService::Abort", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::GetTransferItem(IKTransfer* piTransfer, IKItem** ppiTransferItem) {
    JTRY {
        CJLockHolder hold(m_Lock);
        if (ppiTransferItem) *ppiTransferItem = nullptr;
        CComPtr<IKItem> piConfiguration = ConfigurationOf(piTransfer);
        if (!CKServiceCalls::HasProperty(piConfiguration, TRANSFER_CONFIG_PROPERTY_UID,
                                         TRANSFER_CONFIG_NS))
            JTHROW(ErrorText_TransferNotInitialized(), SYNC_ERR_TRANSFER_NOT_INITIALIZED,
                   L"CK2XService::GetTransferItem");
        std::wstring uid = CKServiceCalls::ToText(CKServiceCalls::GetProperty(
            piConfiguration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS));
        CComPtr<IKItem> piRecord = CKServiceCalls::First(CKServiceCalls::Query(
            m_piDS, SCHEMA_TYPE_SYNCTRANSFER,
            CKServiceCalls::Comparison(SCHEMA_TYPE_SYNCTRANSFER, SYNCTRANSFER_PROPERTY_TRANSFERUID,
                                       L"=", uid)));
        if (!piRecord) {
            piRecord = NewItem();
            CKServiceCalls::PutProperty(piRecord, SYNCTRANSFER_PROPERTY_TRANSFERUID, SYNC_NS,
                                        CComVariant(uid.c_str()));
            CKServiceCalls::AddToStore(m_piDS, piRecord, CKServiceCalls::Missing());
        }
        CKServiceCalls::Use(ppiTransferItem);
        *ppiTransferItem = piRecord.Detach();
        return S_OK;
    }
    JCATCH_COM(L"CK2XService::GetTransferItem", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::SetRemoteItemDelete(IKItem* /*piItem*/, VARIANT /*nMode*/) {
    // This engine never deletes on the device.
    return S_OK;
}

STDMETHODIMP CK2XService::put_AllowReceive(VARIANT_BOOL bAllowReceive) {
    JTRY {
        CJLockHolder hold(m_Lock);
        m_bAllowReceive = bAllowReceive != VARIANT_FALSE;
        return S_OK;
    }
    JCATCH_COM(L"CK2XService::put_AllowReceive", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::Add(IKItem*, VARIANT, VARIANT, LONG*) {
    JTRY {
        CJLockHolder hold(m_Lock);
        JTHROW(ErrorText_Unimplemented(), ERR_UNIMPLEMENTED, L"CK2XService::Add");
    }
    JCATCH_COM(L"CK2XService::Add", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::MergeItems(IKItem*, IKItem*, LONG, IKItem**) {
    JTRY {
        CJLockHolder hold(m_Lock);
        JTHROW(ErrorText_Unimplemented(), ERR_UNIMPLEMENTED, L"CK2XService::MergeItems");
    }
    JCATCH_COM(L"CK2XService::MergeItems", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::CreateSyncSubset(IKItem*, IKEnum*, VARIANT, IKEnum**) {
    JTRY {
        CJLockHolder hold(m_Lock);
        JTHROW(ErrorText_Unimplemented(), ERR_UNIMPLEMENTED, L"CK2XService::CreateSyncSubset");
    }
    JCATCH_COM(L"CK2XService::CreateSyncSubset", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::SetItemSyncState(IKItem*, IKItem*, DATE, VARIANT) {
    JTRY {
        CJLockHolder hold(m_Lock);
        JTHROW(ErrorText_Unimplemented(), ERR_UNIMPLEMENTED, L"CK2XService::SetItemSyncState");
    }
    JCATCH_COM(L"CK2XService::SetItemSyncState", IID_IKSynchronization)
}

STDMETHODIMP CK2XService::GetTransferItemFromUID(BSTR, IKItem**) {
    JTRY {
        CJLockHolder hold(m_Lock);
        JTHROW(ErrorText_Unimplemented(), ERR_UNIMPLEMENTED,
               L"CK2XService::GetTransferItemFromUID");
    }
    JCATCH_COM(L"CK2XService::GetTransferItemFromUID", IID_IKSynchronization)
}
