// The service-base tests' fixture, stand-ins and helpers.
#include "ServiceTestSupport.h"

#include "ModuleRegistration.h"
#include "common/XmlNode.h"
#include "platform/Win32.h"

namespace servicetest {

namespace {
// A null BSTR becomes an empty string. The length is the BSTR's own, so embedded zeros survive.
std::wstring Text(const CComBSTR& text) {
    return std::wstring(text.m_str ? text.m_str : L"", text.Length());
}
}  // namespace

// ---- Items --------------------------------------------------------------------------------

CComPtr<IKItem> NewItem(const std::wstring& guid) {
    CComPtr<IKItem> item;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                     reinterpret_cast<void**>(&item)));
    // With an empty guid the item keeps whatever GUID it was created with.
    if (item && !guid.empty()) {
        EXPECT_EQ(S_OK, item->put_GUID(CComBSTR(guid.c_str())));
    }
    return item;
}

CComPtr<IKEnum> NewEnum(std::initializer_list<IKItem*> items) {
    CComPtr<IKEnum> list;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                     reinterpret_cast<void**>(&list)));
    // The items are added without a key, so they can be reached by position only.
    for (IKItem* item : items)
        EXPECT_EQ(S_OK,
                  list->Add(CComVariant(static_cast<IUnknown*>(item)), CKServiceCalls::Missing()));
    return list;
}

CComVariant Get(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> properties;
    EXPECT_EQ(S_OK, piItem->get_Properties(&properties));
    CComVariant value;
    EXPECT_EQ(S_OK, properties->get_Property(CComBSTR(name), CComBSTR(ns), &value));
    return value;
}

bool Has(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> properties;
    EXPECT_EQ(S_OK, piItem->get_Properties(&properties));
    VARIANT_BOOL has = VARIANT_FALSE;
    EXPECT_EQ(S_OK, properties->HasProperty(CComBSTR(name), CComBSTR(ns), &has));
    // Compared with VARIANT_FALSE, so any non-zero answer counts as true.
    return has != VARIANT_FALSE;
}

void Put(IKItem* piItem, const wchar_t* name, const wchar_t* ns, const VARIANT& value) {
    CComPtr<IKProperties> properties;
    EXPECT_EQ(S_OK, piItem->get_Properties(&properties));
    EXPECT_EQ(S_OK, properties->put_Property(CComBSTR(name), CComBSTR(ns), value));
}

std::wstring GuidOf(IKItem* piItem) {
    CComBSTR guid;
    EXPECT_EQ(S_OK, piItem->get_GUID(&guid));
    return Text(guid);
}

LONG Count(IKEnum* piEnum) {
    // Starting at -1 keeps a failed get_Count from passing for an empty list.
    LONG n = -1;
    EXPECT_EQ(S_OK, piEnum->get_Count(&n));
    return n;
}

CComPtr<IKItem> At(IKEnum* piEnum, LONG index) {
    CComVariant element;
    // The list also answers to string keys; the integer variant asks by position, counted from 0.
    EXPECT_EQ(S_OK, piEnum->get_Item(CComVariant(static_cast<int>(index), VT_INT), &element));
    CComPtr<IKItem> item;
    // An element that is not an object, or not an item, gives a null pointer for the caller's
    // comparison to catch.
    if (element.vt == VT_UNKNOWN && element.punkVal)
        element.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
    return item;
}

CComVariant StringArray(const std::vector<std::wstring>& values) {
    CComVariant v;
    CJVariant::StringVectorToVariant(v, values);
    return v;
}

std::vector<std::wstring> Strings(const VARIANT& array) {
    return CJVariant::VariantToStringVector(array);
}

// Lists the properties in the order of the enumerator, which lets tests check order as well as
// content.
std::vector<PropertySeen> PropertiesOf(IKItem* piItem) {
    std::vector<PropertySeen> seen;
    CComPtr<IKProperties> properties;
    EXPECT_EQ(S_OK, piItem->get_Properties(&properties));
    CComPtr<IUnknown> punkEnum;
    EXPECT_EQ(S_OK, properties->get__NewEnum(&punkEnum));
    CComQIPtr<IEnumVARIANT> piEnum(punkEnum);
    if (!piEnum) return seen;
    CComVariant element;
    while (piEnum->Next(1, &element, nullptr) == S_OK) {
        CComQIPtr<IKProperty> property(element.punkVal);
        CComBSTR name, ns;
        PropertySeen p;
        property->get_Name(&name);
        property->get_Namespace(&ns);
        property->get_Value(&p.value);
        p.name = Text(name);
        p.ns = Text(ns);
        seen.push_back(std::move(p));
        // Next overwrites the variant without releasing what it holds, so the reference to this
        // property has to be dropped first.
        element.Clear();
    }
    return seen;
}

LONG LastCode(const CJException& e) {
    return CJException::GetErrorCode(e.GetLastEntry(true));
}

size_t EntryCount(const CJException& e) {
    return e.Root().Children().size();
}

std::wstring EntryText(const CJException& e, size_t index, const wchar_t* element) {
    const auto& entries = e.Root().Children();
    // The placeholder texts turn a missing entry or element into a readable mismatch in the
    // caller's expectation.
    if (index >= entries.size()) return L"<no entry>";
    for (XmlNode* child : entries[index]->Children())
        if (child->name == element) return child->value;
    return L"<no element>";
}

// ---- The sink -----------------------------------------------------------------------------

STDMETHODIMP CEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                EXCEPINFO*, UINT*) {
    // Accepts only the event method with exactly one object argument; a call of any other shape is
    // refused and not recorded.
    if (id != DISPID_IKEventSink_OnEvent || !params || params->cArgs != 1 ||
        params->rgvarg[0].vt != VT_UNKNOWN)
        return DISP_E_MEMBERNOTFOUND;
    // An object without IKItem is recorded as a null pointer, so the event still counts in
    // WaitForCount.
    CComQIPtr<IKItem> item(params->rgvarg[0].punkVal);
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_events.push_back(item);
    }
    // Notified after the lock is released, so a woken WaitForCount can take the mutex at once.
    m_changed.notify_all();
    return S_OK;
}

// Returns true as soon as at least n events have arrived in total, including those that came
// before the call, and false after ms milliseconds. The predicate also absorbs spurious wake-ups.
bool CEventSink::WaitForCount(size_t n, DWORD ms) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::milliseconds(ms),
                              [&] { return m_events.size() >= n; });
}

// Returns a copy taken under the lock, so the caller can index it while further events arrive.
std::vector<CComPtr<IKItem>> CEventSink::Events() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_events;
}

CComPtr<CEventSink> AdviseSink(IUnknown* punkSource) {
    CComObject<CEventSink>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CEventSink>::CreateInstance(&p));
    // CreateInstance leaves the reference count at zero. This pointer must take the first
    // reference before AtlAdvise, whose temporary references could otherwise destroy the sink.
    CComPtr<CEventSink> sink(p);
    DWORD cookie = 0;
    EXPECT_EQ(S_OK, AtlAdvise(punkSource, p->GetUnknown(), IID_IKEventSink, &cookie));
    return sink;
}

// ---- The recording transfer ---------------------------------------------------------------

HRESULT CFakeTransfer::FinalConstruct() {
    // The default until a test assigns other types to the member.
    acceptedTypes = StringArray({L"*"});
    return S_OK;
}

// Has the signature of an ATL interface-map function, with pv as the object asked. This lets a
// test switch IKTransferInfo on or off for each transfer through answersTransferInfo.
HRESULT WINAPI CFakeTransfer::QueryInfo(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CFakeTransfer*>(pv);
    *ppv = nullptr;
    if (!self->answersTransferInfo) return E_NOINTERFACE;
    *ppv = static_cast<IKTransferInfo*>(self);
    // QueryInterface must hand out a counted pointer, and the cast above adds no reference.
    self->GetUnknown()->AddRef();
    return S_OK;
}

// Counts the connected sinks by walking the connection enumerator, so a test can tell whether
// every Advise was matched by an Unadvise.
size_t CFakeTransfer::Connections() {
    size_t n = 0;
    CComPtr<IEnumConnections> piEnum;
    EXPECT_EQ(S_OK, EnumConnections(&piEnum));
    CONNECTDATA data;
    while (piEnum && piEnum->Next(1, &data, nullptr) == S_OK) {
        ++n;
        // The enumerator adds a reference to each sink it returns; without this release the sinks
        // would never be freed.
        data.pUnk->Release();
    }
    return n;
}

// The answer is bit nCapability of capabilities: with 5 (binary 101), capabilities 0 and 2 are
// true and 1 is false. The number must lie within the width of that mask.
STDMETHODIMP CFakeTransfer::QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) {
    Log(L"QueryCapability " + std::to_wstring(nCapability));
    *pbRetVal = (capabilities >> nCapability) & 1u ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CFakeTransfer::get_Configuration(IKItem** ppiConfiguration) {
    Log(L"Configuration");
    return configuration.CopyTo(ppiConfiguration);
}

STDMETHODIMP CFakeTransfer::get_AcceptedTypes(VARIANT* pVal) {
    Log(L"AcceptedTypes");
    // The caller's variant may be uninitialized, and VariantCopy clears its destination before
    // copying, so it has to be made empty first.
    VariantInit(pVal);
    return VariantCopy(pVal, &acceptedTypes);
}

STDMETHODIMP CFakeTransfer::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    Log(L"Advise");
    // Logged first, then passed on to the real dispatcher, so the connection works and events
    // reach the sink.
    return CKEventDispatcher<CFakeTransfer>::Advise(pUnkSink, pdwCookie);
}

STDMETHODIMP CFakeTransfer::Unadvise(DWORD dwCookie) {
    Log(L"Unadvise");
    return CKEventDispatcher<CFakeTransfer>::Unadvise(dwCookie);
}

CComPtr<IKTransfer> NewFakeTransfer(CFakeTransfer** raw, const std::wstring& name, CallLog& log,
                                    const std::wstring& uid, const std::wstring& productCode) {
    CComObject<CFakeTransfer>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CFakeTransfer>::CreateInstance(&p));
    *raw = p;
    // Takes the first reference on the new object. The pointer in raw is not counted and is valid
    // only while a reference such as this one is held.
    CComPtr<IKTransfer> transfer(p);
    p->name = name;
    // Only the address is stored, so the log must outlive the transfer.
    p->log = &log;
    p->configuration = NewItem();
    // An empty uid or productCode leaves the property absent, which differs from a property with
    // an empty value.
    if (!uid.empty())
        Put(p->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS,
            CComVariant(uid.c_str()));
    if (!productCode.empty())
        Put(p->configuration, TRANSFER_CONFIG_PROPERTY_PRODUCTCODE, TRANSFER_CONFIG_NS,
            CComVariant(productCode.c_str()));
    return transfer;
}

// ---- The recording store ------------------------------------------------------------------

std::vector<QueryCall> CFakeStore::Queries() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_queries;
}

// Shared by Add and Update. It logs the call, then hands it to the inner store if one is set;
// without one, it returns a clone, so the stored item is a different object from the one passed
// in.
HRESULT CFakeStore::Write(const wchar_t* kind, IKItem* piItem, const VARIANT& vFlags,
                          IKItem** ppiStored) {
    std::wstring entry = std::wstring(L"Store:") + kind + L" " + GuidOf(piItem);
    // Flags appear in the log only when given as VT_I4, for example "Store:Add <guid> flags 2";
    // otherwise the entry ends after the GUID.
    if (vFlags.vt == VT_I4) entry += L" flags " + std::to_wstring(vFlags.lVal);
    if (log) log->Add(entry);
    if (inner) {
        return std::wstring(kind) == L"Add" ? inner->Add(piItem, vFlags, ppiStored)
                                            : inner->Update(piItem, vFlags, ppiStored);
    }
    return piItem->Clone(CKServiceCalls::Missing(), ppiStored);
}

STDMETHODIMP CFakeStore::Add(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) {
    return Write(L"Add", piItem, vFlags, ppiStored);
}

STDMETHODIMP CFakeStore::Update(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) {
    return Write(L"Update", piItem, vFlags, ppiStored);
}

STDMETHODIMP CFakeStore::Delete(IUnknown* punkItems) {
    std::wstring entry = L"Store:Delete";
    // The argument may be a list or a single item. A list is logged as "Store:Delete [<guid>
    // <guid>]", an item as "Store:Delete <guid>", and anything else as the bare "Store:Delete".
    if (CComQIPtr<IKEnum> list{punkItems}) {
        entry += L" [";
        for (LONG i = 0; i < Count(list); ++i) entry += (i ? L" " : L"") + GuidOf(At(list, i));
        entry += L"]";
    } else if (CComQIPtr<IKItem> item{punkItems}) {
        entry += L" " + GuidOf(item);
    }
    if (log) log->Add(entry);
    return inner ? inner->Delete(punkItems) : S_OK;
}

// Answers in a fixed order of precedence: a failure set in hrQuery, then the inner store, then the
// test's answer function, and last an empty list.
STDMETHODIMP CFakeStore::Query(BSTR bstrSelector, VARIANT vFilter, VARIANT vOrder,
                               IKEnum** ppiResult) {
    QueryCall call{bstrSelector ? std::wstring(bstrSelector) : std::wstring(), vFilter, vOrder};
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Recorded before the hook and the failure, so refused queries are found in Queries() as
        // well.
        m_queries.push_back(call);
    }
    if (log) log->Add(L"Store:Query " + call.selector);
    // Runs outside the lock, so the hook may itself call Queries() or query this store again.
    if (beforeQuery) beforeQuery(call);
    *ppiResult = nullptr;
    if (FAILED(hrQuery)) {
        // Sets the thread's error information along with the failing code, so a caller that reads
        // IErrorInfo finds the description the test chose.
        CComPtr<ICreateErrorInfo> create;
        CreateErrorInfo(&create);
        create->SetDescription(CComBSTR(queryErrorDescription.c_str()));
        CComQIPtr<IErrorInfo> info(create);
        SetErrorInfo(0, info);
        return hrQuery;
    }
    if (inner) return inner->Query(bstrSelector, vFilter, vOrder, ppiResult);
    CComPtr<IKEnum> result = answer ? answer(call) : nullptr;
    if (!result) result = NewEnum();
    *ppiResult = result.Detach();
    return S_OK;
}

STDMETHODIMP CFakeStore::get_Info(IKDataStoreInfo** ppiInfo) {
    // The same object plays store, info, schema and transaction, so each getter returns this
    // object under another interface with a reference added. This getter answers for itself even
    // when an inner store is set.
    if (log) log->Add(L"Store:Info");
    *ppiInfo = static_cast<IKDataStoreInfo*>(this);
    GetUnknown()->AddRef();
    return S_OK;
}

STDMETHODIMP CFakeStore::get_Schema(IKDataStoreSchema** ppiSchema) {
    if (inner) return inner->get_Schema(ppiSchema);
    *ppiSchema = static_cast<IKDataStoreSchema*>(this);
    GetUnknown()->AddRef();
    return S_OK;
}

STDMETHODIMP CFakeStore::get_Transaction(IKDataStoreTransaction** ppiTransaction) {
    // With an inner store the transaction is that store's own, so Begin, Commit and End do not
    // show up in this log.
    if (inner) return inner->get_Transaction(ppiTransaction);
    *ppiTransaction = static_cast<IKDataStoreTransaction*>(this);
    GetUnknown()->AddRef();
    return S_OK;
}

STDMETHODIMP CFakeStore::Begin() {
    if (log) log->Add(L"Store:Begin");
    return S_OK;
}

STDMETHODIMP CFakeStore::Commit() {
    if (log) log->Add(L"Store:Commit");
    return S_OK;
}

STDMETHODIMP CFakeStore::End() {
    if (log) log->Add(L"Store:End");
    return S_OK;
}

STDMETHODIMP CFakeStore::get_ID(BSTR* pVal) {
    if (log) log->Add(L"Store:ID");
    return CComBSTR(kStoreID).CopyTo(pVal);
}

STDMETHODIMP CFakeStore::IsOfType(IKItem* piItem, BSTR bstrSchemaType, VARIANT_BOOL* pbRetVal) {
    CComBSTR schemaType;
    // A null item or a failed get_SchemaType returns the error and leaves *pbRetVal unwritten. The
    // type names are compared exactly, case included, and a null type name counts as empty.
    HRESULT hr = piItem ? piItem->get_SchemaType(&schemaType) : E_POINTER;
    if (FAILED(hr)) return hr;
    *pbRetVal =
        Text(schemaType) == (bstrSchemaType ? bstrSchemaType : L"") ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

CComPtr<IKDataStore> NewFakeStore(CallLog& log, CFakeStore** raw) {
    CComObject<CFakeStore>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CFakeStore>::CreateInstance(&p));
    // The log is kept by address and must outlive the store.
    p->log = &log;
    if (raw) *raw = p;
    return CComPtr<IKDataStore>(p);
}

// ---- The real store -----------------------------------------------------------------------

namespace {

// The sync-table schema as the synchronization services register it.
const wchar_t kSyncTableSchema[] =
    L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<schema>\r\n"
    L"\t<schematype name=\"SyncTransfer\" root=\"true\">\r\n"
    L"\t\t<property name=\"GUID\" namespace=\"http://software.quarrin.example/Zel\" type=\"guid\" "
    L"canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"TransferUID\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"string\" canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"SyncDate\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"date\"/>\r\n"
    L"\t\t<property name=\"AcceptedTypes\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"string\"/>\r\n"
    L"\t</schematype>\r\n"
    L"\t<schematype name=\"SyncItem\" root=\"true\">\r\n"
    L"\t\t<property name=\"GUID\" namespace=\"http://software.quarrin.example/Zel\" type=\"guid\" "
    L"canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"ItemGUID\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"guid\" canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"TransferGUID\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"guid\" canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"SyncDate\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"date\" canbenull=\"false\"/>\r\n"
    L"\t</schematype>\r\n</schema>";

}  // namespace

CComPtr<IKDataStore> OpenRealStore(const std::wstring& folder) {
    CComPtr<IKDataStore> store;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KDataStore, nullptr, CLSCTX_ALL, IID_IKDataStore,
                                     reinterpret_cast<void**>(&store)));
    // A failed creation is already reported above; returning here avoids a call through the null
    // pointer.
    if (!store) return store;
    EXPECT_EQ(S_OK, store->Open(CComVariant(folder.c_str()), CKServiceCalls::Missing(),
                                CKServiceCalls::Missing()));
    CComPtr<IKDataStoreInfo> info;
    EXPECT_EQ(S_OK, store->get_Info(&info));
    // Without this schema the store would lack the definitions of the SyncTransfer and SyncItem
    // types.
    EXPECT_EQ(S_OK, info->AddSchema(CComBSTR(kSyncTableSchema)));
    return store;
}

// Returns the item as the store hands it back, which is not necessarily the object passed in.
CComPtr<IKItem> Store(IKDataStore* piDS, IKItem* piItem) {
    CComPtr<IKItem> stored;
    EXPECT_EQ(S_OK, piDS->Add(piItem, CKServiceCalls::Missing(), &stored));
    return stored;
}

CComPtr<IKEnum> QueryAll(IKDataStore* piDS, const wchar_t* selector) {
    CComPtr<IKEnum> result;
    EXPECT_EQ(S_OK, piDS->Query(CComBSTR(selector), CComVariant(L""), CKServiceCalls::Missing(),
                                &result));
    return result;
}

// ---- Class objects ------------------------------------------------------------------------

CScopedClassObject::CScopedClassObject(REFCLSID clsid, IUnknown* pFactory) {
    // From here until the destructor revokes the cookie, COM in this process uses pFactory when it
    // creates clsid. REGCLS_MULTIPLEUSE lets it serve any number of creations.
    EXPECT_EQ(S_OK, CoRegisterClassObject(clsid, pFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                          &m_dwCookie));
}

CScopedClassObject::~CScopedClassObject() {
    CoRevokeClassObject(m_dwCookie);
}

CRecordingFactory::CRecordingFactory(REFCLSID clsid, std::wstring label, CallLog& log)
    : m_label(std::move(label)), m_log(log) {
    // The real factory must be fetched before this one is registered for the same class. Otherwise
    // COM could return the recording factory itself, and CreateInstance would call itself without
    // end.
    EXPECT_EQ(S_OK, CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void**>(&m_real)));
}

STDMETHODIMP CRecordingFactory::QueryInterface(REFIID riid, void** ppv) {
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
}

STDMETHODIMP CRecordingFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    // Logged before the failure check, so a creation refused through hrFail is in the log too.
    m_log.Add(L"new " + m_label);
    if (FAILED(hrFail)) return *ppv = nullptr, hrFail;
    // The object comes from the real class, so only the creation is observed and its behaviour
    // stays unchanged.
    return m_real ? m_real->CreateInstance(outer, riid, ppv) : E_UNEXPECTED;
}

// ---- The fixture --------------------------------------------------------------------------

namespace {

// The class library's object map of a module must outlive it, so every module a test
// loads stays loaded for the whole test program (as in the components' own tests).
void KeepLoaded(const std::string& name) {
    HMODULE module = LoadLibraryW(platform::FromUtf8(testsupport::ModulePath(name)).c_str());
    ASSERT_NE(nullptr, module) << name;
}

}  // namespace

void ServiceTest::SetUp() {
    // S_OK is required: S_FALSE would mean that COM was already initialized on this thread, for
    // instance by a fixture that did not reach its TearDown. The tests run in the multithreaded
    // apartment.
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // The static's initializer runs once per test program, on the first SetUp.
    static bool loaded = [] {
        for (const char* name : {"KItems", "KEvent", "KTransfer", "KItemPlugins", "KDataStore"})
            KeepLoaded(name);
        return true;
    }();
    (void)loaded;
    // Unlike loading, registration is repeated for every test, and it comes after the modules are
    // loaded.
    for (const char* name : {"KItems", "KEvent", "KTransfer", "KItemPlugins", "KDataStore"})
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath(name))) << name;
}

void ServiceTest::TearDown() {
    // Balances the CoInitializeEx of SetUp. Derived fixtures must release their COM pointers
    // before calling this.
    CoUninitialize();
}

CComPtr<IKDataStore> ServiceTest::RealStore(const std::string& name) {
    // Each name is a folder of its own below the scratch directory, so a test can use several
    // stores side by side.
    return OpenRealStore(platform::FromUtf8(ScratchDir() + "/" + name));
}

}  // namespace servicetest
