// The multimedia client sync: its configuration item, the search for the device's
// transfer and the engine it needs, the synchronous run, and the translation of engine
// events into client events.
#include "KSynchronizationService/KMultimediaClientSync.h"

#include "KDataStoreLib.h"
#include "KSynchronizationService/KServiceBase.h"
#include "common/JCOMUtilities.h"
#include "common/JGUID.h"
#include "common/JLogging.h"
#include "common/JVariant.h"

namespace {

// Published as the configuration's name by InitImpl, which writes it anew each time because it
// empties the configuration first. The version below is handled alike.
constexpr wchar_t kClientSyncName[] = L"Quarrin Multimedia Synchronization";
constexpr wchar_t kClientSyncVersion[] = L"2.5.195";
// Kept as text, because the query item built in InitImpl carries it as a string property and not
// as a binary CLSID.
constexpr wchar_t kTransferEnumCLSID[] = L"{B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00}";

// One row ties a transfer's name to the engine that drives it. The CLSID is held by address, and
// creationName goes to CreateObject beside it. A further engine needs just a further row, since
// InitImpl takes its whole choice from this table.
struct EngineChoice {
    const wchar_t* transferName;
    const CLSID* clsid;
    const wchar_t* creationName;
};
// In the order in which a transfer's name is compared.
constexpr EngineChoice kEngines[] = {
    {L"sync", &CLSID_KSynchronizationService,
     L"KSynchronizationServiceLib::KSynchronizationService"},
    {L"vistrane", &CLSID_K2XService, L"KSynchronizationServiceLib::K2XService"},
};

// The cast and the explicit tag give VT_INT. A plain LONG passed to CComVariant would come out as
// VT_I4.
CComVariant IntValue(LONG n) {
    return CComVariant(static_cast<int>(n), VT_INT);
}

// Raises a failed HRESULT as a _com_error that carries the error information pi offers for its
// interface. Success codes other than S_OK, such as S_FALSE, pass through, since FAILED tests for
// failure codes alone.
template <class I>
void Check(HRESULT hr, I* pi) {
    if (FAILED(hr)) _com_issue_errorex(hr, pi, IidOf<I>());
}

}  // namespace

CKMultimediaClientSync::CKMultimediaClientSync() = default;

// By now FinalRelease has normally emptied all three pointers, and releasing an empty CComPtr does
// nothing. The releases matter when FinalRelease stopped early because ClearImpl raised, or when
// it did not run because FinalConstruct failed.
CKMultimediaClientSync::~CKMultimediaClientSync() {
    JTRY {
        m_piTransfer.Release();
        m_piSynchronization.Release();
        m_piConfiguration.Release();
    }
    JCATCH_LOG(L"CKMultimediaClientSync::~CKMultimediaClientSync")
}

// The configuration item is made once here and stays the same object until the final release; Init
// merely empties and refills it. The result of QueryInterface is not looked at, because Use raises
// when the pointer stayed null. A failure leaves as a failed HRESULT, on which ATL gives up
// creating the object.
HRESULT CKMultimediaClientSync::FinalConstruct() {
    JTRY {
        CComPtr<IUnknown> created =
            CJCOMUtils::CreateObject(CLSID_KItem, L"KItemsLib::KItem", CLSCTX_ALL);
        CComPtr<IKItem> piConfiguration;
        created.QueryInterface(&piConfiguration);
        m_piConfiguration = CKServiceCalls::Use(piConfiguration.p);
        PutSupport(EKClientSyncSupportState_NotInitialized);
        return S_OK;
    }
    JCATCH_COM(L"CKMultimediaClientSync::FinalConstruct", IID_IKMultimediaClientSync)
}

// ATL calls this before the destructor, while the object is still whole, which makes it the place
// to end the engine's subscription. The configuration goes last, after the engine and the
// transfer.
void CKMultimediaClientSync::FinalRelease() {
    JTRY {
        ClearImpl();
        m_piConfiguration.Release();
    }
    JCATCH_LOG(L"CKMultimediaClientSync::FinalRelease")
}

STDMETHODIMP CKMultimediaClientSync::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IKMultimediaClientSync || riid == IID_IKClientSync ? S_OK : S_FALSE;
}

// Overwrites the one "Support" property, so the latest call wins. Within an Init the value goes
// from DeviceSWMissing to Supported, or to SubsystemFailure when a step raised.
void CKMultimediaClientSync::PutSupport(LONG nSupport) {
    JTRY {
        CKServiceCalls::PutProperty(m_piConfiguration, CLIENTSYNC_CONFIG_PROPERTY_SUPPORT,
                                    CLIENTSYNC_CONFIG_NS, IntValue(nSupport));
    }
    JCATCH(L"CKMultimediaClientSync::PutSupport")
}

// Leaves the object without transfer and engine, and can be called again when both are gone
// already. The transfer goes first, so that even a failed unsubscription leaves m_piTransfer null
// and Init cannot report the old pair as ready.
void CKMultimediaClientSync::ClearImpl() {
    JTRY {
        m_piTransfer.Release();
        if (m_piSynchronization) {
            // When the unsubscription fails the engine stays, so that it is not released
            // while it still holds the subscription.
            CKEventListener::Unadvise(CKServiceCalls::IdentityOf(m_piSynchronization));
            // Reached only when Unadvise did not raise.
            m_piSynchronization.Release();
        }
    }
    JCATCH(L"CKMultimediaClientSync::ClearImpl")
}

// A null serial number counts as an empty one and is still searched for. pbRetVal may be null;
// otherwise it is set to VARIANT_FALSE before any work, so that each way out leaves it defined.
// S_OK does not mean ready: finding no transfer and failing in a step both return it, and the flag
// or "Support" tells them from success.
STDMETHODIMP CKMultimediaClientSync::Init(BSTR strSerialNumber, VARIANT_BOOL* pbRetVal) {
    JTRY {
        if (pbRetVal) *pbRetVal = VARIANT_FALSE;
        std::wstring serialNumber =
            strSerialNumber ? std::wstring(strSerialNumber, SysStringLen(strSerialNumber)) : L"";
        try {
            // InitImpl may raise at any of its steps, with the configuration partly filled. What
            // it wrote until then, such as the name and version, stays in place beside the failure
            // state.
            InitImpl(serialNumber);
        } catch (const CJException& e) {
            // The caller learns of the failure from "Support" alone; the chain is for
            // whoever debugs the installation.
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug), L"%s\n", e.GetFullText().c_str());
            // Replaces the DeviceSWMissing that InitImpl may have written, so that a broken step
            // is not mistaken for an absent device. If this write raises too, the outer handler
            // turns it into a failed HRESULT.
            PutSupport(EKClientSyncSupportState_SubsystemFailure);
        }
        if (pbRetVal && m_piSynchronization && m_piTransfer) *pbRetVal = VARIANT_TRUE;
        return S_OK;
    }
    JCATCH_COM(L"CKMultimediaClientSync::Init", IID_IKClientSync)
}

// Drops the results of an earlier Init first, then writes the identity properties and "Support" as
// DeviceSWMissing before it searches. The loop therefore needs no branch for "nothing found":
// running out of transfers leaves that state standing. With transfers named "abc", "vistrane" and
// "sync", the first is skipped, the second selects K2XService, and the third is not looked at.
void CKMultimediaClientSync::InitImpl(const std::wstring& serialNumber) {
    JTRY {
        Check(CKServiceCalls::Properties(m_piConfiguration)->Clear(),
              CKServiceCalls::Properties(m_piConfiguration).p);
        ClearImpl();

        std::wstring clsid = CJGUID::GUIDToString(CLSID_KMultimediaClientSync, true);
        CKServiceCalls::PutProperty(m_piConfiguration, CLIENTSYNC_CONFIG_PROPERTY_CLSID,
                                    CLIENTSYNC_CONFIG_NS, CComVariant(clsid.c_str()));
        CKServiceCalls::PutProperty(m_piConfiguration, CLIENTSYNC_CONFIG_PROPERTY_NAME,
                                    CLIENTSYNC_CONFIG_NS, CComVariant(kClientSyncName));
        CKServiceCalls::PutProperty(m_piConfiguration, CLIENTSYNC_CONFIG_PROPERTY_VERSION,
                                    CLIENTSYNC_CONFIG_NS, CComVariant(kClientSyncVersion));
        PutSupport(EKClientSyncSupportState_DeviceSWMissing);

        CComPtr<IKItem> piQuery = CKServiceCalls::NewItem();
        CKServiceCalls::PutProperty(piQuery, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER,
                                    TRANSFER_CONFIG_NS, CComVariant(serialNumber.c_str()));
        CKServiceCalls::PutProperty(piQuery, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID,
                                    TRANSFER_CONFIG_NS, CComVariant(kTransferEnumCLSID));

        CComPtr<IKTransferFactory> piFactory;
        CJCOMUtils::CreateObject(CLSID_KTransferFactory, L"KTransferLib::KTransferFactory",
                                 CLSCTX_ALL)
            .QueryInterface(&piFactory);
        CComPtr<IKEnum> piTransfers;
        Check(CKServiceCalls::Use(piFactory.p)
                  ->GetTransfers(piQuery, CKServiceCalls::Missing(), &piTransfers),
              piFactory.p);

        const LONG nCount = CKServiceCalls::Count(piTransfers);
        for (LONG i = 0; i < nCount; ++i) {
            // Declared inside the loop so that each get_Item fills an empty variant and no
            // reference from the previous element is carried over or lost.
            CComVariant element;
            Check(piTransfers->get_Item(IntValue(i), &element), piTransfers.p);
            CComPtr<IUnknown> punkElement = CJVariant::ToCOMObject(element);
            CComPtr<IKTransferInfo> piInfo;
            Check(CKServiceCalls::Use(punkElement.p)
                      ->QueryInterface(IID_IKTransferInfo, reinterpret_cast<void**>(&piInfo)),
                  punkElement.p);
            // Holds the name that decides the match. The name comes from IKTransferInfo, so an
            // element of another kind raises above and ends the search instead of being passed
            // over.
            CComBSTR name;
            Check(CKServiceCalls::Use(piInfo.p)->get_Name(&name), piInfo.p);
            // A null name becomes the empty text, which equals no entry of kEngines, so that the
            // transfer is skipped.
            const std::wstring transferName =
                name.m_str ? std::wstring(name.m_str, name.Length()) : L"";

            const EngineChoice* engine = nullptr;
            // The comparison is exact, including case: "Sync" would not match "sync". The loop
            // runs on after a hit, which does no harm as the names in the table differ.
            for (const EngineChoice& choice : kEngines)
                if (transferName == choice.transferName) engine = &choice;
            if (!engine) continue;

            // A transfer that cannot be driven is no match to report as ready: asked
            // first, so that its failure ends Init with "Support" 6 before anything is made.
            CComPtr<IKTransfer> piTransfer;
            Check(
                punkElement->QueryInterface(IID_IKTransfer, reinterpret_cast<void**>(&piTransfer)),
                punkElement.p);
            // Catches a QueryInterface that reports success but hands out no pointer.
            CKServiceCalls::Use(piTransfer.p);

            // The store is a local: this object keeps no reference of its own and merely hands it
            // to the engine's Init below. The three Missing arguments leave Open to its defaults.
            CComPtr<IKDataStore> piDS;
            CJCOMUtils::CreateObject(CLSID_KDataStore, L"KDataStoreLib::KDataStore", CLSCTX_ALL)
                .QueryInterface(&piDS);
            // The store has to be open before the engine's Init receives it.
            Check(CKServiceCalls::Use(piDS.p)->Open(CKServiceCalls::Missing(),
                                                    CKServiceCalls::Missing(),
                                                    CKServiceCalls::Missing()),
                  piDS.p);

            CComPtr<IKSynchronization> piSynchronization;
            // The table row supplies both the CLSID and the name, so that the rest of the loop is
            // the same for both engines and works through IKSynchronization alone.
            CJCOMUtils::CreateObject(*engine->clsid, engine->creationName, CLSCTX_ALL)
                .QueryInterface(&piSynchronization);
            // The member is set ahead of the engine's own Init, so a set m_piSynchronization does
            // not yet mean a usable engine. Init's return flag asks for the transfer as well for
            // that reason.
            m_piSynchronization = CKServiceCalls::Use(piSynchronization.p);
            Check(m_piSynchronization->Init(piDS, CKServiceCalls::Missing()),
                  m_piSynchronization.p);
            // Subscribes after the engine is initialised and before anyone can start a run, so
            // that no event of a run is missed. The subscription is made under the engine's
            // IUnknown identity, and ClearImpl ends it under the same one; COM guarantees that
            // this pointer is equal for every query on one object.
            CKEventListener::Advise(CKServiceCalls::IdentityOf(m_piSynchronization));
            PutSupport(EKClientSyncSupportState_Supported);
            // Set last, so that a non-null transfer stands for a search in which every step
            // succeeded: engine initialised, subscription made, "Support" written.
            m_piTransfer = piTransfer;
            break;
        }
    }
    JCATCH(L"CKMultimediaClientSync::Init")
}

// Blocks until the engine's Synchronize returns, while its events arrive through OnEvent. Without
// an engine, Use raises, so a call before a successful search ends like any other failure: an
// Error event and a failed HRESULT. The inner JTRY makes sure that the failure reaches the catch
// below as a CJException, which the Error event needs.
STDMETHODIMP CKMultimediaClientSync::StartSync() {
    JTRY {
        try {
            JTRY {
                IKSynchronization* piSynchronization = CKServiceCalls::Use(m_piSynchronization.p);
                Check(piSynchronization->put_AllowReceive(VARIANT_TRUE), piSynchronization);
                Check(piSynchronization->Synchronize(
                          m_piTransfer, nullptr, IntValue(EKSynchronizeFlags_PreserveRemoteItems)),
                      piSynchronization);
                DispatchEventType(EKClientSyncEventType_Completed);
                return S_OK;
            }
            // The Completed event is sent inside this block as well, so a failure to deliver it is
            // itself reported as an Error.
            JCATCH(L"CKMultimediaClientSync::StartSync")
        } catch (const CJException& e) {
            // The event goes out before the rethrow, so listeners hear of the failure before the
            // caller gets its HRESULT. If sending it raises, that newer exception leaves in place
            // of the first one.
            DispatchEventError(e);
            throw;
        }
    }
    JCATCH_COM(L"CKMultimediaClientSync::StartSync", IID_IKClientSync)
}

// Without an engine there is nothing to stop, and the call succeeds. The call passes on the
// request; the end of the run shows when StartSync returns.
STDMETHODIMP CKMultimediaClientSync::AbortSync() {
    JTRY {
        // The engine's Abort takes no engine lock, so it goes through while StartSync
        // waits inside that engine's Synchronize.
        if (m_piSynchronization) Check(m_piSynchronization->Abort(), m_piSynchronization.p);
        return S_OK;
    }
    JCATCH_COM(L"CKMultimediaClientSync::AbortSync", IID_IKClientSync)
}

// Accepts the call and changes nothing: engine, transfer and configuration stay. Dropping the
// first two is the work of ClearImpl.
STDMETHODIMP CKMultimediaClientSync::Clear() {
    JTRY {
        return S_OK;
    }
    JCATCH_COM(L"CKMultimediaClientSync::Clear", IID_IKClientSync)
}

STDMETHODIMP CKMultimediaClientSync::ShowConfig() {
    JTRY {
        return S_OK;
    }
    JCATCH_COM(L"CKMultimediaClientSync::ShowConfig", IID_IKClientSync)
}

STDMETHODIMP CKMultimediaClientSync::ShowLog() {
    JTRY {
        return S_OK;
    }
    JCATCH_COM(L"CKMultimediaClientSync::ShowLog", IID_IKClientSync)
}

// The temporary CComPtr adds a reference and Detach hands it to the caller, who must release it.
// Because Init refills this same item, a caller that keeps the pointer sees the later "Support"
// values without asking again.
STDMETHODIMP CKMultimediaClientSync::get_Configuration(IKItem** pVal) {
    JTRY {
        if (!pVal) _com_issue_error(E_POINTER);
        *pVal = nullptr;
        *pVal = CComPtr<IKItem>(m_piConfiguration).Detach();
        return S_OK;
    }
    JCATCH_COM(L"CKMultimediaClientSync::get_Configuration", IID_IKClientSync)
}

STDMETHODIMP CKMultimediaClientSync::QueryCapability(LONG, VARIANT_BOOL* pbRetVal) {
    JTRY {
        if (!pbRetVal) _com_issue_error(E_POINTER);
        *pbRetVal = VARIANT_FALSE;
        return S_OK;
    }
    JCATCH_COM(L"CKMultimediaClientSync::QueryCapability", IID_IKClientSync)
}

// Looks the type up in a fixed table and copies the row found. On a miss result is left untouched,
// so the caller must go by the return value.
bool CKMultimediaClientSync::TranslateEngineEvent(LONG nEngineType, ClientEvent& result) {
    struct Row {
        LONG nEngineType;
        ClientEvent event;
    };
    // The suffix of the engine type names the side that was changed, and the direction follows
    // from it: a change on the PC came from the device, one on the transfer came from the PC.
    // ItemDeletedTransfer thus becomes Log with PCToKC and Deleted. Progress and Aborted carry no
    // direction or status, hence the zeros.
    static constexpr Row kRows[] = {
        {EKSyncEventType_Progress, {EKClientSyncEventType_Progress, 0, 0}},
        {EKSyncEventType_Aborted, {EKClientSyncEventType_Aborted, 0, 0}},
        {EKSyncEventType_ItemAddedPC,
         {EKClientSyncEventType_Log, EKClientSyncDirection_KCToPC, EKClientSyncStatus_Added}},
        {EKSyncEventType_ItemUpdatedPC,
         {EKClientSyncEventType_Log, EKClientSyncDirection_KCToPC, EKClientSyncStatus_Updated}},
        {EKSyncEventType_ItemDeletedPC,
         {EKClientSyncEventType_Log, EKClientSyncDirection_KCToPC, EKClientSyncStatus_Deleted}},
        {EKSyncEventType_ItemIgnoredPC,
         {EKClientSyncEventType_Log, EKClientSyncDirection_KCToPC, EKClientSyncStatus_Ignored}},
        {EKSyncEventType_ItemErrorPC,
         {EKClientSyncEventType_Log, EKClientSyncDirection_KCToPC, EKClientSyncStatus_Error}},
        {EKSyncEventType_ItemAddedTransfer,
         {EKClientSyncEventType_Log, EKClientSyncDirection_PCToKC, EKClientSyncStatus_Added}},
        {EKSyncEventType_ItemUpdatedTransfer,
         {EKClientSyncEventType_Log, EKClientSyncDirection_PCToKC, EKClientSyncStatus_Updated}},
        {EKSyncEventType_ItemDeletedTransfer,
         {EKClientSyncEventType_Log, EKClientSyncDirection_PCToKC, EKClientSyncStatus_Deleted}},
        {EKSyncEventType_ItemIgnoredTransfer,
         {EKClientSyncEventType_Log, EKClientSyncDirection_PCToKC, EKClientSyncStatus_Ignored}},
        {EKSyncEventType_ItemErrorTransfer,
         {EKClientSyncEventType_Log, EKClientSyncDirection_PCToKC, EKClientSyncStatus_Error}},
    };
    for (const Row& row : kRows) {
        if (row.nEngineType == nEngineType) {
            result = row.event;
            return true;
        }
    }
    // No failure: OnEvent still passes such an event on in its engine form.
    return false;
}

// Derives the client event, if there is one, and then forwards the engine's item. Failures end in
// the log, as the caller is the engine's delivery thread and has no use for an exception from a
// listener.
void CKMultimediaClientSync::OnEvent(IKItem* piItem) {
    JTRY {
        if (CJLogging::IsDebuggingLevel()) {
            // The text dump walks the item, so it is made only when the debug level would show it.
            CComBSTR text;
            Check(CKServiceCalls::Use(piItem)->Dump(CKServiceCalls::Missing(), &text), piItem);
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug), L"%s\n",
                                 text.m_str ? text.m_str : L"");
        }
        if (CKServiceCalls::HasProperty(piItem, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS)) {
            // An item without a type property does not get here; it is forwarded without a client
            // event.
            const LONG nType = static_cast<LONG>(CJVariant::ToInt(
                CKServiceCalls::GetProperty(piItem, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS)));
            ClientEvent event{};
            if (TranslateEngineEvent(nType, event)) {
                // The switch goes by the translated type, not the engine's, so the ten item events
                // share the single Log case.
                switch (event.nType) {
                    case EKClientSyncEventType_Progress:
                        DispatchEventProgress(
                            CJVariant::ToInt(CKServiceCalls::GetProperty(
                                piItem, SYNC_EVENT_PROPERTY_DONE, SYNC_EVENT_NS)),
                            CJVariant::ToInt(CKServiceCalls::GetProperty(
                                piItem, SYNC_EVENT_PROPERTY_TOTAL, SYNC_EVENT_NS)));
                        break;
                    case EKClientSyncEventType_Log:
                        DispatchEventLog(piItem, event.nDirection, event.nStatus);
                        break;
                    // Of the types in the table, Aborted is the one that lands here; it needs
                    // nothing but its type.
                    default:
                        DispatchEventType(event.nType);
                        break;
                }
            }
        }
        // The client event, if any, reaches the dispatcher first.
        DispatchEvent(CComPtr<IKItem>(piItem));
    }
    JCATCH_LOG(L"CKMultimediaClientSync::OnEvent")
}

// Serves the events that consist of a type alone: Completed from StartSync and Aborted from
// OnEvent.
void CKMultimediaClientSync::DispatchEventType(LONG nType) {
    JTRY {
        CComPtr<IKItem> piEvent = CKServiceCalls::NewItem();
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS,
                                    IntValue(nType));
        DispatchEvent(piEvent);
    }
    JCATCH(L"CKMultimediaClientSync::DispatchEventType")
}

// The 64-bit parameters reach the item as VT_I8, unlike the type, which is VT_INT. A listener
// should convert the two counts without narrowing them; a total of 5000000000, for one, does not
// fit in 32 bits.
void CKMultimediaClientSync::DispatchEventProgress(LONGLONG nDone, LONGLONG nTotal) {
    JTRY {
        CComPtr<IKItem> piEvent = CKServiceCalls::NewItem();
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS,
                                    IntValue(EKClientSyncEventType_Progress));
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_DONE, CLIENTSYNC_EVENT_NS,
                                    CComVariant(nDone));
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_TOTAL, CLIENTSYNC_EVENT_NS,
                                    CComVariant(nTotal));
        DispatchEvent(piEvent);
    }
    JCATCH(L"CKMultimediaClientSync::DispatchEventProgress")
}

// Sends the exception as XML in a single property, so that a listener gets the details which the
// HRESULT of StartSync cannot hold.
void CKMultimediaClientSync::DispatchEventError(const CJException& error) {
    JTRY {
        CComPtr<IKItem> piEvent = CKServiceCalls::NewItem();
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS,
                                    IntValue(EKClientSyncEventType_Error));
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_ERRORXML,
                                    CLIENTSYNC_EVENT_NS, CComVariant(error.ToXML().c_str()));
        DispatchEvent(piEvent);
    }
    JCATCH(L"CKMultimediaClientSync::DispatchEventError")
}

// Type, direction and status are written in every case; MIME type, title and GUID are added only
// when the engine event carries a usable item. A listener must therefore be ready for Log events
// without them.
void CKMultimediaClientSync::DispatchEventLog(IKItem* piEngineEvent, LONG nDirection,
                                              LONG nStatus) {
    JTRY {
        CComPtr<IKItem> piEvent = CKServiceCalls::NewItem();
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS,
                                    IntValue(EKClientSyncEventType_Log));
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_DIRECTION,
                                    CLIENTSYNC_EVENT_NS, IntValue(nDirection));
        CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_STATUS, CLIENTSYNC_EVENT_NS,
                                    IntValue(nStatus));
        CComPtr<IKItem> piItem;
        if (CKServiceCalls::HasProperty(piEngineEvent, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS)) {
            CComVariant value =
                CKServiceCalls::GetProperty(piEngineEvent, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS);
            // VT_DISPATCH can be read through punkVal too, since IDispatch derives from IUnknown
            // and both pointers share the variant's storage. An object that does not offer IKItem
            // leaves piItem null, and the event goes out without item details instead of failing.
            if ((value.vt == VT_UNKNOWN || value.vt == VT_DISPATCH) && value.punkVal)
                value.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&piItem));
        }
        if (piItem) {
            // ToText also takes values that are not strings. One that cannot be converted raises,
            // and then this Log event is not sent.
            std::wstring title = CKServiceCalls::ToText(
                CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_TITLE, METADATA_NS));
            std::wstring mimeType = CKServiceCalls::ToText(
                CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS));
            CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_MIMETYPE,
                                        CLIENTSYNC_EVENT_NS, CComVariant(mimeType.c_str()));
            CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_TITLE,
                                        CLIENTSYNC_EVENT_NS, CComVariant(title.c_str()));
            // Identifies the item by its GUID, so that the listener gets a key to it and not the
            // object.
            CKServiceCalls::PutProperty(piEvent, CLIENTSYNC_EVENT_PROPERTY_DATASTOREGUID,
                                        CLIENTSYNC_EVENT_NS,
                                        CComVariant(CKServiceCalls::GetGUID(piItem).c_str()));
        }
        DispatchEvent(piEvent);
    }
    JCATCH(L"CKMultimediaClientSync::DispatchEventLog")
}
