// The transfer tests' fixture, subscriber and item helpers.
#include "TransferTestSupport.h"

#include <chrono>

#include "ModuleRegistration.h"
#include "platform/Win32.h"

namespace ktransfertest {

// As in ATL, CreateInstance returns an object with a reference count of zero. The CComPtr takes
// the first reference, so the object lives exactly as long as someone holds it.
CComPtr<TestSubscriber> TestSubscriber::Make() {
    CComObject<TestSubscriber>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<TestSubscriber>::CreateInstance(&p));
    return CComPtr<TestSubscriber>(p);
}

// Zero means no type information, in line with the E_NOTIMPL of GetTypeInfo and GetIDsOfNames; a
// source has to call Invoke with the known DISPID.
STDMETHODIMP TestSubscriber::GetTypeInfoCount(UINT* p) {
    *p = 0;
    return S_OK;
}

// Takes one event from the source: checks the call, reads the type, runs the handler, then records
// the event and wakes the waiting tests. All of it happens on the caller's thread, so a slow
// handler holds up the source.
STDMETHODIMP TestSubscriber::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                    VARIANT*, EXCEPINFO*, UINT*) {
    // Exactly one argument of type VT_UNKNOWN is accepted; an event passed as VT_DISPATCH is
    // refused too.
    if (id != DISPID_IKEventSink_OnEvent || !(flags & DISPATCH_METHOD) || params == nullptr ||
        params->cArgs != 1 || params->rgvarg[0].vt != VT_UNKNOWN)
        return DISP_E_MEMBERNOTFOUND;
    SeenEvent seen;
    // QueryInterface adds a reference, which lets the event stay in m_events after the source has
    // released its own.
    params->rgvarg[0].punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&seen.event));
    if (!seen.event) return E_INVALIDARG;
    seen.type = Has(seen.event, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS)
                    ? Get(seen.event, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS).lVal
                    : 0;
    seen.threadId = GetCurrentThreadId();
    std::function<void(const SeenEvent&)> handler;
    {
        // The handler is copied under the lock but called outside it. It may itself call
        // SetHandler, Events or CountOf, which take the same non-recursive mutex and would
        // deadlock otherwise.
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    // The handler runs before the event is recorded, so once WaitForCount(n) succeeds the handler
    // has finished for those n events. Inside the handler, Events does not yet contain the current
    // one, and waiting for it there would time out.
    if (handler) handler(seen);
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(seen);
    }
    // All waiters are woken because each may be waiting for a different condition.
    m_changed.notify_all();
    return S_OK;
}

// An event whose handler was already copied in Invoke still runs the old one. An empty function
// switches handling off.
void TestSubscriber::SetHandler(std::function<void(const SeenEvent&)> handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

// The condition is tested before sleeping, so events that came earlier count and n = 0 returns at
// once. The result is false on a timeout.
bool TestSubscriber::WaitForCount(size_t n, DWORD ms) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return m_events.size() >= n; });
}

// True for an error or abort as well as for completion, so a test that needs success must check
// the types too. Events are never removed, so with a subscriber used for a second exchange the
// first end event already satisfies this wait.
bool TestSubscriber::WaitForEnd(DWORD ms) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const SeenEvent& e : m_events)
            if (e.type == TRANSFER_EVENT_TYPE_COMPLETED || e.type == TRANSFER_EVENT_TYPE_ERROR ||
                e.type == TRANSFER_EVENT_TYPE_ABORTED)
                return true;
        return false;
    });
}

// Returns a snapshot, so callers can loop over it without the lock while more events arrive.
std::vector<SeenEvent> TestSubscriber::Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Takes no lock of its own: Events locks the mutex, and holding it here as well would deadlock.
std::vector<LONG> TestSubscriber::Types() {
    std::vector<LONG> types;
    for (const SeenEvent& e : Events()) types.push_back(e.type);
    return types;
}

size_t TestSubscriber::CountOf(LONG type) {
    size_t n = 0;
    // The comparison adds 0 or 1: with types 2, 2, 1, CountOf(2) gives 2.
    for (const SeenEvent& e : Events()) n += e.type == type;
    return n;
}

// Keeps the module loaded for the whole test program: the class library's object map
// is never freed (it must outlive the module object), so every unload of a module would
// leave it behind for the leak checker.
namespace {
void KeepLoaded(const std::string& path) {
    // Loaded on the first call only; later calls ignore their path and check the same handle, so a
    // failed load fails every later test too.
    static HMODULE module = LoadLibraryW(platform::FromUtf8(path).c_str());
    ASSERT_NE(nullptr, module);
}
}  // namespace

void TransferTest::SetUp() {
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // Set only after CoInitializeEx succeeded. TearDown also runs when SetUp stops early, and must
    // not undo an initialization that never happened.
    m_bComInitialized = true;
    m_items = std::make_unique<ItemLibrary>();
    KeepLoaded(testsupport::ModulePath("KTransfer"));
    ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KTransfer")));
}

void TransferTest::TearDown() {
    // The item library was created after COM was started, so it goes before COM is shut down.
    m_items.reset();
    if (m_bComInitialized) CoUninitialize();
}

// The key is the name, so several transfers of one device need different names. With "SN-F" and
// "sync" the uid is "uid-SN-F-sync".
ktransfer::TransferConfig TransferTest::MakeDevice(const std::wstring& serialNumber,
                                                   std::vector<LONG> capabilities,
                                                   const std::wstring& name) {
    ktransfer::TransferConfig config;
    config.serialNumber = serialNumber;
    config.key = name;
    config.name = name;
    config.uid = L"uid-" + serialNumber + L"-" + name;
    config.productCode = L"PC-" + name;
    config.acceptedTypes = {L"*"};
    config.capabilities = ktransfer::CapabilityMask(capabilities);
    config.storeFolder = ktransfer::DefaultStoreFolder(serialNumber, name);
    config.receiveFolder = ktransfer::DefaultReceiveFolder(serialNumber, name);
    // The returned configuration is the one written here; changing it afterwards has no effect on
    // the registry unless it is written again.
    ktransfer::WriteTransfer(config);
    return config;
}

// The factory is queried with an item whose properties carry the serial number and the class id of
// the enumeration; a null enumClsid selects the default below.
CComPtr<IKEnum> TransferTest::GetTransfers(const std::wstring& serialNumber,
                                           const wchar_t* enumClsid) {
    CComPtr<IKTransferFactory> factory;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KTransferFactory, nullptr, CLSCTX_ALL,
                                     IID_IKTransferFactory, reinterpret_cast<void**>(&factory)));
    // EXPECT_EQ lets the function go on after a failure, so the null factory has to be caught
    // here.
    if (!factory) return nullptr;
    CComPtr<IKItem> query = NewItem();
    Put(query, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS, serialNumber.c_str());
    Put(query, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, TRANSFER_CONFIG_NS,
        enumClsid ? enumClsid : L"{B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00}");
    CComPtr<IKEnum> transfers;
    EXPECT_EQ(S_OK, factory->GetTransfers(query, Missing(), &transfers));
    return transfers;
}

CComPtr<IKTransfer> TransferTest::GetTransfer(const std::wstring& serialNumber, size_t index) {
    CComPtr<IKEnum> transfers = GetTransfers(serialNumber);
    CComPtr<IKTransfer> transfer;
    // An index past the end gives a null pointer without failing the test: with one transfer,
    // index 1 stops here. So does the -1 that Count returns when it fails.
    if (!transfers || Count(transfers) <= static_cast<LONG>(index)) return transfer;
    CComPtr<IUnknown> element = ElementAt(transfers, static_cast<LONG>(index));
    if (element) element->QueryInterface(IID_IKTransfer, reinterpret_cast<void**>(&transfer));
    return transfer;
}

CComPtr<IKTransferTestControl> TransferTest::Control(IKTransfer* piTransfer) {
    CComPtr<IKTransferTestControl> control;
    EXPECT_EQ(S_OK, piTransfer->QueryInterface(IID_IKTransferTestControl,
                                               reinterpret_cast<void**>(&control)));
    return control;
}

// The cookie is dropped, so a test cannot unadvise this sink. Tests subscribe before they call
// Send, so that the first events are seen.
CComPtr<TestSubscriber> TransferTest::Subscribe(IKTransfer* piTransfer) {
    CComPtr<TestSubscriber> subscriber = TestSubscriber::Make();
    DWORD cookie = 0;
    EXPECT_EQ(S_OK, AtlAdvise(piTransfer, subscriber->GetUnknown(), IID_IKEventSink, &cookie));
    return subscriber;
}

void TransferTest::SetClientId(IKTransfer* piTransfer, const wchar_t* clientId) {
    CComPtr<IKTransferInfo> info;
    ASSERT_EQ(S_OK,
              piTransfer->QueryInterface(IID_IKTransferInfo, reinterpret_cast<void**>(&info)));
    CComPtr<IKItem> configuration;
    ASSERT_EQ(S_OK, info->get_Configuration(&configuration));
    // Nothing is written back afterwards, so this relies on get_Configuration handing out the
    // transfer's own item and not a copy.
    Put(configuration, TRANSFER_CONFIG_PROPERTY_CLIENTID, TRANSFER_CONFIG_NS, clientId);
}

// ---- Items ----------------------------------------------------------------------------

CComPtr<IKItem> NewItem(const std::wstring& guid) {
    CComPtr<IKItem> item;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                     reinterpret_cast<void**>(&item)));
    // The GUID is stored twice, as the item's own and as a metadata property, and the two must
    // agree. An empty guid sets neither, which suits query items.
    if (item && !guid.empty()) {
        item->put_GUID(CComBSTR(guid.c_str()));
        Put(item, METADATA_PROPERTY_GUID, METADATA_NS, guid.c_str());
    }
    return item;
}

// The pointers are only borrowed. In a call such as NewEnum({NewItem(guid)}) the temporary items
// live until the end of the full expression, and after that the list's references keep them.
CComPtr<IKEnum> NewEnum(std::initializer_list<IKItem*> items) {
    CComPtr<IKEnum> list;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                     reinterpret_cast<void**>(&list)));
    for (IKItem* item : items)
        EXPECT_EQ(S_OK, list->Add(CComVariant(static_cast<IUnknown*>(item)), Missing()));
    return list;
}

// Failures are not reported, so callers that must tell an absent property from a value ask Has
// first or check vt.
CComVariant Get(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> properties;
    piItem->get_Properties(&properties);
    CComVariant value;
    properties->get_Property(CComBSTR(name), CComBSTR(ns), &value);
    return value;
}

bool Has(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> properties;
    piItem->get_Properties(&properties);
    // Starting from false makes a call that fails without writing a result read as absent.
    VARIANT_BOOL has = VARIANT_FALSE;
    properties->HasProperty(CComBSTR(name), CComBSTR(ns), &has);
    return has != VARIANT_FALSE;
}

// Callers can pass a plain string or number, which converts to a CComVariant; a wide string
// becomes a VT_BSTR.
void Put(IKItem* piItem, const wchar_t* name, const wchar_t* ns, const CComVariant& value) {
    CComPtr<IKProperties> properties;
    piItem->get_Properties(&properties);
    EXPECT_EQ(S_OK, properties->put_Property(CComBSTR(name), CComBSTR(ns), value));
}

std::wstring GuidOf(IKItem* piItem) {
    CComBSTR guid;
    piItem->get_GUID(&guid);
    // Building a std::wstring from a null pointer is undefined, so an unset GUID is turned into an
    // empty string here.
    return guid.m_str ? std::wstring(guid.m_str) : std::wstring();
}

LONG Count(IKEnum* piEnum) {
    // -1 stays when the call fails, so loops up to Count do not run and a failure is not mistaken
    // for an empty list.
    LONG n = -1;
    EXPECT_EQ(S_OK, piEnum->get_Count(&n));
    return n;
}

CComPtr<IUnknown> ElementAt(IKEnum* piEnum, LONG index) {
    CComVariant element;
    EXPECT_EQ(S_OK, piEnum->get_Item(CComVariant(static_cast<int>(index), VT_INT), &element));
    CComPtr<IUnknown> unknown;
    // The CComPtr takes its own reference before the variant releases its one on return. Both
    // variant types can be read through punkVal, since an IDispatch is also an IUnknown.
    if ((element.vt == VT_UNKNOWN || element.vt == VT_DISPATCH) && element.punkVal)
        unknown = element.punkVal;
    return unknown;
}

// An element that is no IKItem gives a null pointer without failing the test.
CComPtr<IKItem> At(IKEnum* piEnum, LONG index) {
    CComPtr<IUnknown> element = ElementAt(piEnum, index);
    CComPtr<IKItem> item;
    if (element) element->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
    return item;
}

CComPtr<IKItem> ItemOf(const SeenEvent& event) {
    CComVariant value = Get(event.event, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS);
    CComPtr<IKItem> item;
    if (value.vt == VT_UNKNOWN && value.punkVal)
        value.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
    return item;
}

LONG StatusOf(const SeenEvent& event) {
    // An absent status and a stored 0 look the same to the caller; Has tells them apart.
    if (!Has(event.event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS)) return 0;
    return Get(event.event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS).lVal;
}

CComPtr<IKItem> DeleteMarker(const std::wstring& guid, LONG mode) {
    CComPtr<IKItem> marker = NewItem(guid);
    Put(marker, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS, CComVariant(true));
    Put(marker, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS,
        CComVariant(static_cast<int>(mode)));
    return marker;
}

// Builds a zero-based array; an empty vector gives an array with no elements.
CComVariant I4Array(std::vector<LONG> values) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
        SafeArrayPutElement(psa, &i, &values[static_cast<size_t>(i)]);
    CComVariant value;
    value.vt = VT_ARRAY | VT_I4;
    // The variant now owns the array and destroys it when cleared, so it must not be destroyed
    // here.
    value.parray = psa;
    return value;
}

// Automation's mark for a left-out optional argument, which differs from an empty variant.
CComVariant Missing() {
    CComVariant missing;
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    return missing;
}

// The type is given because CComVariant makes a VT_I4 of an int by default.
CComVariant Int(LONG value) {
    return CComVariant(static_cast<int>(value), VT_INT);
}

std::vector<CComPtr<IKItem>> Calls(IKTransferTestControl* piControl, const wchar_t* method) {
    CComPtr<IKEnum> log;
    EXPECT_EQ(S_OK, piControl->get_CallLog(&log));
    std::vector<CComPtr<IKItem>> calls;
    // Without a log the loop does not run and the result is empty. Log order is kept: for Send,
    // Receive, Send, asking for "Send" gives entries 0 and 2.
    for (LONG i = 0; log && i < Count(log); ++i) {
        CComPtr<IKItem> call = At(log, i);
        CComVariant name = Get(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS);
        if (name.vt == VT_BSTR && std::wstring(name.bstrVal) == method) calls.push_back(call);
    }
    return calls;
}

std::vector<std::wstring> Strings(const VARIANT& array) {
    std::vector<std::wstring> strings;
    // Any other type gives an empty list instead of a failure, so callers should check the size.
    if (array.vt != (VT_ARRAY | VT_BSTR)) return strings;
    // With these start values the loop runs zero times if the bounds cannot be read.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array.parray, 1, &lower);
    SafeArrayGetUBound(array.parray, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
        BSTR s = nullptr;
        SafeArrayGetElement(array.parray, &i, &s);
        strings.emplace_back(s ? s : L"");
        // SafeArrayGetElement hands out a copy of each string, which has to be freed on every
        // pass.
        SysFreeString(s);
    }
    return strings;
}

}  // namespace ktransfertest
