// The shared parts of the synchronization service's tests (SyncServiceTestSupport.h).
#include "SyncServiceTestSupport.h"

#include <algorithm>
#include <thread>

#include "DeviceConfig.h"
#include "ModuleRegistration.h"
#include "common/JVariant.h"

namespace synctest {

// ---- Events ---------------------------------------------------------------------------------

LONG SyncType(IKItem* piEvent) {
    // The presence test comes before the read, so an event without the property gives 0 and is
    // never converted. Zero thus means "not an event of this kind", and the counting and waiting
    // helpers below depend on it to tell the service's events from the transfer's.
    if (!Has(piEvent, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS)) return 0;
    return static_cast<LONG>(CJVariant::ToInt(Get(piEvent, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS)));
}

LONG TransferType(IKItem* piEvent) {
    if (!Has(piEvent, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS)) return 0;
    return static_cast<LONG>(
        CJVariant::ToInt(Get(piEvent, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS)));
}

std::vector<LONG> SyncTypes(CEventSink* sink) {
    std::vector<LONG> types;
    // An event whose type reads as 0 is dropped here, so a sink holding types 3, 0, 5 yields 3, 5.
    // Positions in the result therefore don't match positions in the sink.
    for (const CComPtr<IKItem>& e : sink->Events())
        if (LONG t = SyncType(e)) types.push_back(t);
    return types;
}

size_t CountOf(CEventSink* sink, LONG syncType) {
    std::vector<LONG> types = SyncTypes(sink);
    return static_cast<size_t>(std::count(types.begin(), types.end(), syncType));
}

bool WaitForSyncType(CEventSink* sink, LONG syncType, DWORD ms) {
    return WaitForSyncCount(sink, syncType, 1, ms);
}

namespace {

// Both public waits come here and differ only in the function that reads the type. Each round
// counts matches in a fresh snapshot, so events that arrived before the call count too, and n = 0
// succeeds at once.
bool WaitForCountOf(CEventSink* sink, LONG (*typeOf)(IKItem*), LONG type, size_t n, DWORD ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::vector<CComPtr<IKItem>> events = sink->Events();
        size_t seen = 0;
        for (const CComPtr<IKItem>& e : events)
            if (typeOf(e) == type) ++seen;
        // The count is tested before the time, so a call with ms = 0 still gets one look at what
        // has already arrived.
        if (seen >= n) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The sink counts events of every type, so the wait asks for one more than the snapshot
        // held, not for n. With 5 events of which 1 matches and n = 2, it waits for a sixth,
        // whatever its type, and counts again. An event that slipped in after the snapshot already
        // meets that total.
        sink->WaitForCount(events.size() + 1, static_cast<DWORD>(left.count()));
    }
}

}  // namespace

bool WaitForSyncCount(CEventSink* sink, LONG syncType, size_t n, DWORD ms) {
    return WaitForCountOf(sink, &SyncType, syncType, n, ms);
}

bool WaitForTransferCount(CEventSink* sink, LONG transferType, size_t n, DWORD ms) {
    return WaitForCountOf(sink, &TransferType, transferType, n, ms);
}

size_t CountOfTransfer(CEventSink* sink, LONG transferType) {
    size_t n = 0;
    for (const CComPtr<IKItem>& e : sink->Events())
        if (TransferType(e) == transferType) ++n;
    return n;
}

// The item added here acts as a marker: once its own announcement is found, everything raised
// before it has arrived. A fatal assertion leaves only this helper, so a test that must stop on
// failure has to check for it after the call.
void AwaitEarlierEvents(IKSynchronization* piSync, CEventSink* sink) {
    CComPtr<IKItem> marker = NewItem();
    marker->put_SchemaType(CComBSTR(SCHEMA_TYPE_ITEM));
    Put(marker, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(L"marker"));
    LONG status = 0;
    ASSERT_EQ(S_OK, piSync->Add(marker, CKServiceCalls::Missing(), CKServiceCalls::Missing(), &status));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        std::vector<CComPtr<IKItem>> events = sink->Events();
        // The type is checked before the item is read, and the item is checked for null before its
        // GUID is taken. The GUID comparison keeps another item's addition from being mistaken for
        // the marker.
        for (const CComPtr<IKItem>& e : events)
            if (SyncType(e) == EKSyncEventType_ItemAddedPC && ItemOf(e) &&
                Canon(GuidOf(ItemOf(e))) == Canon(GuidOf(marker)))
                return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        sink->WaitForCount(events.size() + 1, kWaitMs);
    }
}

// An event without error text gives an empty chain instead of a failure, so callers find out by
// looking for entries or codes.
CJException ErrorOf(IKItem* piEvent) {
    CJException e;
    CComVariant xml = Get(piEvent, SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS);
    // A null BSTR is a valid empty string in COM, so it is replaced by a real empty string before
    // parsing.
    if (xml.vt == VT_BSTR) e.FromXML(xml.bstrVal ? xml.bstrVal : L"");
    return e;
}

std::vector<CComPtr<IKItem>> EventsOf(CEventSink* sink, LONG syncType) {
    std::vector<CComPtr<IKItem>> result;
    for (const CComPtr<IKItem>& e : sink->Events())
        if (SyncType(e) == syncType) result.push_back(e);
    return result;
}

// Returns null when the property is missing, is not an object, or is an object that is no IKItem.
// QueryInterface adds a reference and the returned smart pointer owns it.
CComPtr<IKItem> ItemOf(IKItem* piEvent) {
    CComVariant v = Get(piEvent, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS);
    CComPtr<IKItem> item;
    if (v.vt == VT_UNKNOWN && v.punkVal)
        v.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
    return item;
}

// GetErrorInfo takes the error object away from the thread, so a second call finds nothing. Call
// this on the thread that made the failing call, before another COM call can replace the
// information.
CJException LastError() {
    CComPtr<IErrorInfo> info;
    GetErrorInfo(0, &info);
    return CJException(E_EXCEPTION_XML, info);
}

bool HasCode(const CJException& e, LONG code) {
    return e.HasErrorCode(L"errorcode", code);
}

// GUIDs are compared as text throughout these tests, so both sides of a comparison, and the keys
// of the failing store's map, have to pass through here first.
std::wstring Canon(const std::wstring& guid) {
    return CKServiceCalls::CanonicalGUID(guid);
}

// Order and duplicates are kept, since tests compare the result with the exact list sent. A null
// enumeration gives an empty list, and elements that are no item are skipped, so the result can be
// shorter than the enumeration.
std::vector<std::wstring> GuidsOf(IKEnum* piEnum) {
    std::vector<std::wstring> guids;
    for (LONG i = 0; piEnum && i < Count(piEnum); ++i) {
        CComPtr<IKItem> item = At(piEnum, i);
        if (!item) continue;
        bool bDelete = Has(item, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS);
        guids.push_back((bDelete ? L"-" : L"") + Canon(GuidOf(item)));
    }
    return guids;
}

// ---- The scripted transfer ----------------------------------------------------------------

void CScriptedTransfer::Log(const std::wstring& call) {
    {
        // The entry is added under the mutex that WaitForCall holds while it counts, so a waiter
        // cannot miss it between its test and its sleep.
        std::lock_guard<std::mutex> hold(m_mutex);
        m_calls.push_back(call);
    }
    m_changed.notify_all();
    // The hook runs after the lock is released. The mutex is not recursive, so a hook that calls
    // Calls() or WaitForCall() would otherwise block on its own thread.
    if (onCall) onCall(call);
}

// Goes through the dispatcher, as all the Raise helpers do except RaiseDirect. Wrapping the
// pointer gives the dispatcher a counted reference, so the caller may release its own.
void CScriptedTransfer::Raise(IKItem* piEvent) {
    DispatchEvent(CComPtr<IKItem>(piEvent));
}

void CScriptedTransfer::RaiseType(LONG eventType) {
    CComPtr<IKItem> e = NewItem();
    Put(e, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS, CComVariant(eventType));
    Raise(e);
}

// A negative status, the default, means that the event carries no status property at all. Status 0
// is a real value and is written.
CComPtr<IKItem> CScriptedTransfer::ItemEvent(LONG eventType, IKItem* piItem, LONG status) {
    CComPtr<IKItem> e = NewItem();
    Put(e, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS, CComVariant(eventType));
    Put(e, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS,
        CComVariant(static_cast<IUnknown*>(piItem)));
    if (status >= 0)
        Put(e, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS, CComVariant(status));
    return e;
}

// Built as progress 0 of 1 with the StartSend property added. SetItemStatus recognises a StartSend
// element by the presence of the same property, so the value false does not hide it.
CComPtr<IKItem> CScriptedTransfer::StartSendEvent() {
    CComPtr<IKItem> e = NewItem();
    Put(e, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS,
        CComVariant(static_cast<LONG>(TRANSFER_EVENT_TYPE_PROGRESS)));
    Put(e, TRANSFER_EVENT_PROPERTY_DONE, TRANSFER_EVENT_NS, CComVariant(0L));
    Put(e, TRANSFER_EVENT_PROPERTY_TOTAL, TRANSFER_EVENT_NS, CComVariant(1L));
    Put(e, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS, CComVariant(false));
    return e;
}

void CScriptedTransfer::RaiseItem(LONG eventType, IKItem* piItem, LONG status) {
    Raise(ItemEvent(eventType, piItem, status));
}

void CScriptedTransfer::RaiseStartSend() {
    Raise(StartSendEvent());
}

// Invokes each subscriber itself, bypassing the dispatcher, so these events have no fixed order
// relative to those given to Raise. The loop runs over a copy of the sinks, and results of the
// calls are ignored.
void CScriptedTransfer::RaiseDirect(IKItem* piEvent) {
    for (CComPtr<IUnknown>& sink : CopySinks()) {
        CComVariant argument(static_cast<IUnknown*>(piEvent));
        DISPPARAMS params{&argument, nullptr, 1, 0};
        CComQIPtr<IDispatch> dispatch(sink);
        if (dispatch)
            dispatch->Invoke(DISPID_IKEventSink_OnEvent, IID_NULL, 0, DISPATCH_METHOD, &params,
                             nullptr, nullptr, nullptr);
    }
}

// This reader and the four after it return copies made under the lock, so a test can walk the
// result while the service goes on calling from other threads.
std::vector<std::wstring> CScriptedTransfer::Calls() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_calls;
}

std::vector<SendCall> CScriptedTransfer::Sends() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sends;
}

std::vector<StatusReport> CScriptedTransfer::Reports() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_reports;
}

std::vector<std::vector<std::wstring>> CScriptedTransfer::Deletes() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_deletes;
}

std::vector<CComVariant> CScriptedTransfer::AbortReasons() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_abortReasons;
}

// The name must equal the whole logged text, including any argument, as in "AllowReceive -1".
// Calls are counted from the transfer's creation, not from the start of the wait, so to await a
// further call pass the earlier count plus one.
bool CScriptedTransfer::WaitForCall(const std::wstring& name, size_t n, DWORD ms) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] {
        return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), name)) >= n;
    });
}

// The arguments are stored before the name is logged, so once WaitForCall(L"Send") returns,
// Sends() already has the entry. Delete, Abort and SetItemStatus keep the same order.
STDMETHODIMP CScriptedTransfer::Send(IKEnum* piItems, VARIANT vFlags) {
    SendCall call;
    call.flags = static_cast<LONG>(CJVariant::ToInt(vFlags));
    call.guids = GuidsOf(piItems);
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_sends.push_back(call);
    }
    Log(L"Send");
    // Runs on the service's calling thread, before Send returns and with no lock held, so the
    // script may raise events or read the recorded calls.
    if (onSend) onSend(*this, call);
    return S_OK;
}

STDMETHODIMP CScriptedTransfer::GetRemoteItems(VARIANT, VARIANT, IKEnum** ppiItems) {
    // The answer is an empty enumeration, not null; Detach passes its one reference to the caller.
    // Receive, in contrast, succeeds with a null enumeration.
    Log(L"GetRemoteItems");
    *ppiItems = NewEnum().Detach();
    return S_OK;
}

STDMETHODIMP CScriptedTransfer::Receive(IKEnum*, VARIANT, IKEnum** ppiItems) {
    Log(L"Receive");
    *ppiItems = nullptr;
    return S_OK;
}

STDMETHODIMP CScriptedTransfer::Delete(IKEnum* piItems, VARIANT) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // The GUIDs are taken as text during the call, so later changes to the enumeration don't
        // alter the record.
        m_deletes.push_back(GuidsOf(piItems));
    }
    Log(L"Delete");
    return S_OK;
}

STDMETHODIMP CScriptedTransfer::Abort(VARIANT vReason) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_abortReasons.emplace_back(vReason);
    }
    Log(L"Abort");
    // With bAbortRaisesEvent false the call still succeeds and is logged, but no aborted event
    // follows. This plays a transfer that accepts an abort and never confirms it.
    if (bAbortRaisesEvent) RaiseType(TRANSFER_EVENT_TYPE_ABORTED);
    return S_OK;
}

STDMETHODIMP CScriptedTransfer::put_AllowReceive(VARIANT_BOOL newVal) {
    // VARIANT_TRUE is -1, so the two possible entries for regular values are "AllowReceive -1" and
    // "AllowReceive 0".
    Log(L"AllowReceive " + std::to_wstring(static_cast<int>(newVal)));
    return S_OK;
}

STDMETHODIMP CScriptedTransfer::QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) {
    // Each capability is one bit of the mask. With Caps({2}) the mask is 4: asking for 2 gives 4
    // >> 2 = 1, true, while asking for 1 gives 4 >> 1 = 2, whose lowest bit is 0, false. The
    // number has to lie between 0 and 31 for the shift to be defined.
    Log(L"QueryCapability " + std::to_wstring(nCapability));
    *pbRetVal = (capabilities >> nCapability) & 1u ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Looks at the enumeration twice, with a pause between, to catch a caller that shares one
// enumeration among threads and refills it while a call is still reading it.
STDMETHODIMP CScriptedTransfer::SetItemStatus(IKEnum* piItems, VARIANT vStatuses) {
    StatusReport report;
    report.count = Count(piItems);
    std::vector<LONG> statuses = CJVariant::VariantToIntVector(vStatuses);
    // Only the first status is kept; an empty list is recorded as 0.
    report.status = statuses.empty() ? 0 : statuses.front();
    // Evaluated afresh at each use, so the second look reads the live enumeration. Anything but
    // exactly one element is described as "?".
    auto describe = [&] {
        if (Count(piItems) != 1) return std::wstring(L"?");
        CComPtr<IKItem> item = At(piItems, 0);
        if (Has(item, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS)) return std::wstring(L"StartSend");
        return Canon(GuidOf(item));
    };
    report.guid = describe();
    // Give a report of another thread the chance to get in between.
    for (int i = 0; i < 3; ++i) std::this_thread::yield();
    // The count catches added or removed elements, and the description catches one element swapped
    // for another. With several elements both descriptions are "?", so there only a change of the
    // count shows.
    report.bChangedDuringCall = Count(piItems) != report.count || describe() != report.guid;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_reports.push_back(report);
    }
    Log(L"SetItemStatus");
    return S_OK;
}

STDMETHODIMP CScriptedTransfer::NeedsResend(VARIANT_BOOL* pbRetVal) {
    Log(L"NeedsResend");
    *pbRetVal = bNeedsResend ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CScriptedTransfer::get_Configuration(IKItem** ppiConfiguration) {
    return configuration.CopyTo(ppiConfiguration);
}

STDMETHODIMP CScriptedTransfer::get_AcceptedTypes(VARIANT* pVal) {
    // VariantCopy clears its destination first, and an out parameter may hold garbage, so it has
    // to be initialised before the copy.
    VariantInit(pVal);
    CComVariant types = StringArray(acceptedTypes);
    return VariantCopy(pVal, &types);
}

STDMETHODIMP CScriptedTransfer::Unadvise(DWORD dwCookie) {
    Log(L"Unadvise");
    // The call is logged even when it is made to fail. The dispatcher is not reached then, so the
    // subscription stays in place and events keep going to that sink.
    if (bFailUnadvise) return E_FAIL;
    return CKEventDispatcher<CScriptedTransfer>::Unadvise(dwCookie);
}

// ATL creates the object with a reference count of zero, so the smart pointer takes hold of it
// before anything else uses it.
CComPtr<CScriptedTransfer> NewScriptedTransfer(DWORD capabilities, const std::wstring& uid) {
    CComObject<CScriptedTransfer>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CScriptedTransfer>::CreateInstance(&p));
    CComPtr<CScriptedTransfer> transfer(p);
    p->capabilities = capabilities;
    p->configuration = NewItem();
    // The configuration's accepted types are fixed at "*" and are separate from the acceptedTypes
    // member. A test that changes the member changes what get_AcceptedTypes answers, not what the
    // configuration says.
    Put(p->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS, CComVariant(uid.c_str()));
    Put(p->configuration, TRANSFER_CONFIG_PROPERTY_ACCEPTEDTYPES, TRANSFER_CONFIG_NS,
        StringArray({L"*"}));
    return transfer;
}

// ---- The failing store --------------------------------------------------------------------

void CFailingStore::FailWrites(const std::wstring& guid, LONG code) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Naming the same GUID again replaces its code. The key is canonical because Fail looks items
    // up by their canonical GUID.
    m_failing[Canon(guid)] = code;
}

// S_OK means that the item is not listed and the write may go on. The code is copied out under the
// lock, so the error chain is built without holding it.
HRESULT CFailingStore::Fail(IKItem* piItem) {
    LONG code = 0;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        auto found = m_failing.find(Canon(GuidOf(piItem)));
        if (found == m_failing.end()) return S_OK;
        code = found->second;
    }
    CJException chain(L"The store refused the item.", code, L".\\FailingStore.cpp", 1,
                      L"CFailingStore::Add");
    // The chain is left as the calling thread's error information, where LastError can pick it up.
    // InterfaceSupportsErrorInfo answers S_OK for every interface, which tells callers that this
    // information belongs to the failure.
    jerror::SetErrorInfoFromChain(chain, CLSID_NULL, IID_IKDataStore);
    return E_EXCEPTION_XML;
}

STDMETHODIMP CFailingStore::Add(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) {
    // A refused item never reaches the inner store, and ppiStored is left untouched. Update
    // behaves in the same way.
    if (HRESULT hr = Fail(piItem); FAILED(hr)) return hr;
    return inner->Add(piItem, vFlags, ppiStored);
}

STDMETHODIMP CFailingStore::Update(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) {
    if (HRESULT hr = Fail(piItem); FAILED(hr)) return hr;
    return inner->Update(piItem, vFlags, ppiStored);
}

// The wrapper holds a reference to the inner store. The pointer given back through raw is not
// counted, so it is valid only while someone holds the returned interface.
CComPtr<IKDataStore> NewFailingStore(IKDataStore* inner, CFailingStore** raw) {
    CComObject<CFailingStore>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CFailingStore>::CreateInstance(&p));
    p->inner = inner;
    if (raw) *raw = p;
    return CComPtr<IKDataStore>(p);
}

// ---- The fixture --------------------------------------------------------------------------

void SyncServiceTest::SetUp() {
    ServiceTest::SetUp();
    // The module's type-library bindings must stay known to the process.
    static bool loaded = [] {
        // The initialiser of a static runs once per process, so only the first test loads the
        // module. The handle is never freed, which keeps the module loaded until the process ends.
        return LoadLibraryW(platform::FromUtf8(testsupport::ModulePath("KSynchronizationService"))
                                .c_str()) != nullptr;
    }();
    ASSERT_TRUE(loaded);
    // Unlike the load above, the registration is repeated for each test.
    ASSERT_EQ(S_OK,
              testsupport::RegisterModule(testsupport::ModulePath("KSynchronizationService")));
}

void SyncServiceTest::TearDown() {
    ServiceTest::TearDown();
}

void InitializedServiceTest::SetUp() {
    SyncServiceTest::SetUp();
    store = RealStore();
    sync = NewSyncService();
    // NewSyncService only records a failure and can return null, so it is checked here before the
    // pointer is used.
    ASSERT_NE(nullptr, sync.p);
    // The sink is attached before Init, so events raised during initialisation would reach it as
    // well.
    sink = AdviseSink(sync);
    InitService(sync, store);
}

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// Callers get null on failure; the same holds for the other helpers here that return something.
CComPtr<IKSynchronization> SyncServiceTest::NewSyncService() {
    CComPtr<IKSynchronization> sync;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KSynchronizationService, nullptr, CLSCTX_ALL,
                                     IID_IKSynchronization, reinterpret_cast<void**>(&sync)));
    return sync;
}

void SyncServiceTest::InitService(IKSynchronization* piSync, IKDataStore* piDS, LONG nFlags) {
    // A negative value stands for leaving the argument out, while 0 is passed as an explicit
    // number, so tests can tell the two apart.
    ASSERT_EQ(S_OK, piSync->Init(piDS, nFlags < 0 ? MissingArg() : I4(nFlags)));
}

// The configuration is written first and the transfer is then obtained through the factory, which
// has to find what was written. Serial "A1" gives the UID "uid-A1", so devices with different
// serials have different UIDs.
CComPtr<IKTransfer> SyncServiceTest::MakeDevice(const std::wstring& serial,
                                                std::vector<LONG> capabilities,
                                                std::vector<std::wstring> acceptedTypes) {
    ktransfer::TransferConfig config;
    config.serialNumber = serial;
    config.key = L"sync";
    config.name = L"sync";
    config.uid = L"uid-" + serial;
    config.productCode = L"PC-sync";
    config.acceptedTypes = std::move(acceptedTypes);
    config.capabilities = ktransfer::CapabilityMask(capabilities);
    config.storeFolder = ktransfer::DefaultStoreFolder(serial, config.key);
    config.receiveFolder = ktransfer::DefaultReceiveFolder(serial, config.key);
    ktransfer::WriteTransfer(config);

    CComPtr<IKTransferFactory> factory;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KTransferFactory, nullptr, CLSCTX_ALL,
                                     IID_IKTransferFactory, reinterpret_cast<void**>(&factory)));
    CComPtr<IKItem> query = NewItem();
    Put(query, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS, CComVariant(serial.c_str()));
    Put(query, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, TRANSFER_CONFIG_NS,
        CComVariant(L"{B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00}"));
    CComPtr<IKEnum> transfers;
    EXPECT_EQ(S_OK, factory->GetTransfers(query, MissingArg(), &transfers));
    CComPtr<IKTransfer> transfer;
    // The first transfer found is taken. When there is none, or it lacks the interface, the result
    // stays null and the check at the end reports it.
    if (transfers && Count(transfers) > 0) {
        CComVariant element;
        EXPECT_EQ(S_OK, transfers->get_Item(CComVariant(0, VT_INT), &element));
        if (element.vt == VT_UNKNOWN && element.punkVal)
            element.punkVal->QueryInterface(IID_IKTransfer, reinterpret_cast<void**>(&transfer));
    }
    EXPECT_NE(nullptr, transfer.p);
    return transfer;
}

CComPtr<IKTransferTestControl> SyncServiceTest::Control(IKTransfer* piTransfer) {
    CComPtr<IKTransferTestControl> control;
    EXPECT_EQ(S_OK, piTransfer->QueryInterface(IID_IKTransferTestControl,
                                               reinterpret_cast<void**>(&control)));
    return control;
}

// A set drops order and duplicates, so use this to ask which items are there, not how often or in
// what order they came.
std::set<std::wstring> SyncServiceTest::DeviceGuids(IKTransfer* piTransfer) {
    CComPtr<IKEnum> items;
    EXPECT_EQ(S_OK, Control(piTransfer)->GetDeviceItems(VARIANT_FALSE, &items));
    std::set<std::wstring> guids;
    for (LONG i = 0; items && i < Count(items); ++i) guids.insert(Canon(GuidOf(At(items, i))));
    return guids;
}

std::vector<CComPtr<IKItem>> SyncServiceTest::DeviceCalls(IKTransfer* piTransfer,
                                                          const wchar_t* method) {
    CComPtr<IKEnum> calls;
    EXPECT_EQ(S_OK, Control(piTransfer)->get_CallLog(&calls));
    std::vector<CComPtr<IKItem>> result;
    for (LONG i = 0; calls && i < Count(calls); ++i) {
        CComPtr<IKItem> call = At(calls, i);
        CComVariant name = Get(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS);
        // The method name must match exactly, including case. Matches keep the order of the log.
        if (name.vt == VT_BSTR && std::wstring(name.bstrVal) == method) result.push_back(call);
    }
    return result;
}

CComPtr<IKItem> SyncServiceTest::PCItem(const wchar_t* itemType, DATE date) {
    CComPtr<IKItem> item = NewItem();
    CComBSTR schemaType(SCHEMA_TYPE_ITEM);
    EXPECT_EQ(S_OK, item->put_SchemaType(schemaType));
    Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(itemType));
    // DATE is only another name for double, so without the explicit VT_DATE the variant would hold
    // a plain number.
    Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(date, VT_DATE));
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(L"a title"));
    return item;
}

// Reads the GUID each record refers to, not the record's own, which is the difference from
// StoredGuids. Records are not told apart by transfer.
std::set<std::wstring> SyncServiceTest::SyncedGuids(IKDataStore* piDS) {
    std::set<std::wstring> guids;
    CComPtr<IKEnum> records = QueryAll(piDS, SCHEMA_TYPE_SYNCITEM);
    for (LONG i = 0; records && i < Count(records); ++i)
        guids.insert(Canon(CKServiceCalls::ToText(
            Get(At(records, i), SYNCITEM_PROPERTY_ITEMGUID, SYNC_NS))));
    return guids;
}

std::set<std::wstring> SyncServiceTest::StoredGuids(IKDataStore* piDS, const wchar_t* selector) {
    std::set<std::wstring> guids;
    CComPtr<IKEnum> records = QueryAll(piDS, selector);
    for (LONG i = 0; records && i < Count(records); ++i) guids.insert(Canon(GuidOf(At(records, i))));
    return guids;
}

}  // namespace synctest
