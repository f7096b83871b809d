// What the service-base tests share: a small engine of the tests' own built on
// CKServiceBase, recording stand-ins for a transfer and a data store that write to one
// ordered call log, a sink that records the engine's events, item helpers, and a fixture
// with the item, event, transfer and plug-in libraries registered into a fresh platform
// folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KEventLib.h"
#include "KSynchronizationService/KServiceBase.h"
#include "KTransferTestControl.h"
#include "PlatformFolder.h"

namespace servicetest {

inline constexpr DWORD kWaitMs = 10000;  // only reached when something is broken
inline constexpr CLSID CLSID_TestService = MakeGUID("0B1F6C44-2E7A-4C39-9D51-6A8E3F20C711");
inline constexpr CLSID CLSID_FakeTransfer = MakeGUID("0B1F6C44-2E7A-4C39-9D51-6A8E3F20C712");

// ---- The call log -----------------------------------------------------------------------

class CallLog {
public:
    void Add(std::wstring entry) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::wstring> Entries() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_entries;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_entries;
};

// ---- Items --------------------------------------------------------------------------------

CComPtr<IKItem> NewItem(const std::wstring& guid = {});
CComPtr<IKEnum> NewEnum(std::initializer_list<IKItem*> items = {});
CComVariant Get(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
bool Has(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
void Put(IKItem* piItem, const wchar_t* name, const wchar_t* ns, const VARIANT& value);
std::wstring GuidOf(IKItem* piItem);
LONG Count(IKEnum* piEnum);
CComPtr<IKItem> At(IKEnum* piEnum, LONG index);
CComVariant StringArray(const std::vector<std::wstring>& values);
std::vector<std::wstring> Strings(const VARIANT& array);

// One property as an item holds it, in the item's order.
struct PropertySeen {
    std::wstring name;
    std::wstring ns;
    CComVariant value;
};
std::vector<PropertySeen> PropertiesOf(IKItem* piItem);

// The error chain's last entry that is not code 1005, and the entry at index (0 first).
LONG LastCode(const CJException& e);
std::wstring EntryText(const CJException& e, size_t index, const wchar_t* element);
size_t EntryCount(const CJException& e);

// ---- A sink on the engine's connection point -----------------------------------------------

class ATL_NO_VTABLE CEventSink : public CComObjectRootEx<CComMultiThreadModel>, public IKEventSink {
public:
    BEGIN_COM_MAP(CEventSink)
    COM_INTERFACE_ENTRY(IKEventSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    STDMETHOD(GetTypeInfoCount)(UINT* p) override {
        *p = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    bool WaitForCount(size_t n, DWORD ms = kWaitMs);
    std::vector<CComPtr<IKItem>> Events();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CComPtr<IKItem>> m_events;
};

// Advises a new sink on the object's IKEventSink connection point.
CComPtr<CEventSink> AdviseSink(IUnknown* punkSource);

// ---- The engine of the tests ----------------------------------------------------------------

// Names the engine the way a real one is named in the error entries.
struct SyncEngineName {
    static const wchar_t* Get() { return L"CKSynchronizationService"; }
};
struct K2XEngineName {
    static const wchar_t* Get() { return L"CK2XService"; }
};

// An engine as the real ones are built: COM object, CKServiceBase, events made in
// FinalConstruct, the binding let go in FinalRelease. It records the transfer events its
// OnEvent receives; the fields are opened up for the tests.
template <class Name>
class ATL_NO_VTABLE CTestServiceT : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CTestServiceT<Name>, &CLSID_TestService>,
                                    public CKServiceBase<CTestServiceT<Name>> {
    using Base = CKServiceBase<CTestServiceT<Name>>;

public:
    static const wchar_t* GetClassNameW() { return Name::Get(); }

    BEGIN_COM_MAP(CTestServiceT)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CTestServiceT)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct() {
        JTRY {
            if (bCreateEvents) {
                m_SyncDoneEvent.Init(false, false, nullptr);
                m_TransferDoneEvent.Init(false, false, nullptr);
                m_RemoteDeleteFlushEvent.Init(false, false, nullptr);
            }
            return S_OK;
        }
        JCATCH_COM_CLSID(L"CTestService::FinalConstruct", CLSID_TestService, IID_IUnknown)
    }
    void FinalRelease() {
        JTRY {
            this->ClearTransfer();
        }
        JCATCH_LOG(L"CTestService::FinalRelease")
    }

    void OnEvent(IKItem* piItem) override {
        std::lock_guard<std::mutex> hold(m_eventsMutex);
        m_received.emplace_back(piItem);
        m_eventsChanged.notify_all();
    }
    bool WaitForReceived(size_t n, DWORD ms = kWaitMs) {
        std::unique_lock<std::mutex> hold(m_eventsMutex);
        return m_eventsChanged.wait_for(hold, std::chrono::milliseconds(ms),
                                        [&] { return m_received.size() >= n; });
    }
    size_t ReceivedCount() {
        std::lock_guard<std::mutex> hold(m_eventsMutex);
        return m_received.size();
    }

    // Whether FinalConstruct makes the three events (as the engines do); tests of a
    // fresh base switch it off for the objects they make next.
    static inline bool bCreateEvents = true;

    using Base::m_AcceptedTypes;
    using Base::m_bAllowReceive;
    using Base::m_bAllTypesAccepted;
    using Base::m_bAsynchronous;
    using Base::m_bPreserveRemoteItems;
    using Base::m_bTransferInitialized;
    using Base::m_bUpdateTransferItemLinks;
    using Base::m_bUseDataStoreBatcher;
    using Base::m_bUseSetRemoteItemDelete;
    using Base::m_DatastoreBatcher;
    using Base::m_DeleteList;
    using Base::m_ItemStatusEnum;
    using Base::m_piDS;
    using Base::m_piItemPluginFactory;
    using Base::m_piTransfer;
    using Base::m_piTransferItem;
    using Base::m_RemoteDeleteFlushEvent;
    using Base::m_SendList;
    using Base::m_strProductCode;
    using Base::m_strTransferUID;
    using Base::m_SyncDoneEvent;
    using Base::m_SyncError;
    using Base::m_SyncSubset;
    using Base::m_TransferCapabilities;
    using Base::m_TransferDoneEvent;
    using typename Base::CKObjectCacheScope;

private:
    std::mutex m_eventsMutex;
    std::condition_variable m_eventsChanged;
    std::vector<CComPtr<IKItem>> m_received;
};

using CTestService = CTestServiceT<SyncEngineName>;
using CTest2XService = CTestServiceT<K2XEngineName>;

// A new engine; raw gives the object (the result holds the reference).
template <class S>
CComPtr<IUnknown> NewService(S** raw) {
    CComObject<S>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<S>::CreateInstance(&p));
    *raw = p;
    return CComPtr<IUnknown>(p ? p->GetUnknown() : nullptr);
}

// ---- A recording transfer -------------------------------------------------------------------

// A transfer that logs "<name>:<call>" for each call the service base makes on it and
// raises the events a test hands it through its own event source.
class ATL_NO_VTABLE CFakeTransfer : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CFakeTransfer, &CLSID_FakeTransfer>,
                                    public IKTransfer,
                                    public IKTransferInfo,
                                    public CKEventDispatcher<CFakeTransfer> {
public:
    DECLARE_CLASS_NAME(CFakeTransfer)
    BEGIN_COM_MAP(CFakeTransfer)
    COM_INTERFACE_ENTRY(IKTransfer)
    COM_INTERFACE_ENTRY_FUNC(IID_IKTransferInfo, 0, QueryInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CFakeTransfer)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct();

    // Set up before the transfer is used.
    std::wstring name = L"T";
    CallLog* log = nullptr;
    CComVariant acceptedTypes;  // ["*"] unless changed
    DWORD capabilities = 0;     // bit n: capability n answers true
    bool answersTransferInfo = true;
    CComPtr<IKItem> configuration;

    size_t Connections();

    // IKTransfer
    STDMETHOD(Send)(IKEnum*, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(GetRemoteItems)(VARIANT, VARIANT, IKEnum**) override { return E_NOTIMPL; }
    STDMETHOD(Receive)(IKEnum*, VARIANT, IKEnum**) override { return E_NOTIMPL; }
    STDMETHOD(Delete)(IKEnum*, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(Abort)(VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHOD(QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) override;
    STDMETHOD(SetItemStatus)(IKEnum*, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(NeedsResend)(VARIANT_BOOL*) override { return E_NOTIMPL; }

    // IKTransferInfo
    STDMETHOD(get_Configuration)(IKItem** ppiConfiguration) override;
    STDMETHOD(get_Name)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_SerialNumber)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_TransferType)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_AcceptedTypes)(VARIANT* pVal) override;

    // IConnectionPoint, logged
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    STDMETHOD(Unadvise)(DWORD dwCookie) override;

private:
    static HRESULT WINAPI QueryInfo(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR);
    void Log(const std::wstring& call) {
        if (log) log->Add(name + L":" + call);
    }
};

CComPtr<IKTransfer> NewFakeTransfer(CFakeTransfer** raw, const std::wstring& name, CallLog& log,
                                    const std::wstring& uid = L"uid-1",
                                    const std::wstring& productCode = L"pc-1");

// ---- A recording data store -----------------------------------------------------------------

// A store that logs "Store:<call>" for each call, keeps every query as it was asked,
// answers queries with what a test scripts (an empty enumeration unless told), and
// counts an item as of a schema type when the item's own schema type names it. Its
// identity text is kStoreID.
inline constexpr wchar_t kStoreID[] = L"store-identity-7";

struct QueryCall {
    std::wstring selector;
    CComVariant filter;
    CComVariant order;
};

class ATL_NO_VTABLE CFakeStore : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IKDataStore,
                                 public IKDataStoreInfo,
                                 public IKDataStoreSchema,
                                 public IKDataStoreTransaction,
                                 public ISupportErrorInfo {
public:
    BEGIN_COM_MAP(CFakeStore)
    COM_INTERFACE_ENTRY(IKDataStore)
    COM_INTERFACE_ENTRY(IKDataStoreInfo)
    COM_INTERFACE_ENTRY(IKDataStoreSchema)
    COM_INTERFACE_ENTRY(IKDataStoreTransaction)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    CallLog* log = nullptr;
    // When set, every call is made on this store after it was logged (and the query's
    // hook has run); the answers are its answers.
    CComPtr<IKDataStore> inner;
    std::function<void(const QueryCall&)> beforeQuery;
    // The answer to each query when there is no inner store; null gives an empty
    // enumeration.
    std::function<CComPtr<IKEnum>(const QueryCall&)> answer;
    // When failed, every query fails with it and this error description.
    HRESULT hrQuery = S_OK;
    std::wstring queryErrorDescription;

    std::vector<QueryCall> Queries();

    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }

    // IKDataStore: writes are logged as "Store:Add <GUID>" (a Delete of an enumeration
    // as "Store:Delete [<GUID> ...]") and answered with a copy of the item.
    STDMETHOD(Open)(VARIANT, VARIANT, VARIANT) override { return S_OK; }
    STDMETHOD(Add)(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) override;
    STDMETHOD(Update)(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) override;
    STDMETHOD(Delete)(IUnknown* punkItems) override;
    STDMETHOD(Query)
    (BSTR bstrSelector, VARIANT vFilter, VARIANT vOrder, IKEnum** ppiResult) override;
    STDMETHOD(get_Info)(IKDataStoreInfo** ppiInfo) override;
    STDMETHOD(get_Schema)(IKDataStoreSchema** ppiSchema) override;
    STDMETHOD(get_Transaction)(IKDataStoreTransaction** ppiTransaction) override;

    // IKDataStoreTransaction, logged as "Store:Begin" ...
    STDMETHOD(Begin)() override;
    STDMETHOD(Commit)() override;
    STDMETHOD(End)() override;

    // IKDataStoreInfo
    STDMETHOD(get_Path)(BSTR* pVal) override { return CComBSTR(L"C:\\DATA\\FAKE.DB").CopyTo(pVal); }
    STDMETHOD(AddSchema)(BSTR) override { return S_OK; }
    STDMETHOD(get_ID)(BSTR* pVal) override;

    // IKDataStoreSchema
    STDMETHOD(IsOfType)(IKItem* piItem, BSTR bstrSchemaType, VARIANT_BOOL* pbRetVal) override;

private:
    HRESULT Write(const wchar_t* kind, IKItem* piItem, const VARIANT& vFlags, IKItem** ppiStored);

    std::mutex m_mutex;
    std::vector<QueryCall> m_queries;
};

CComPtr<IKDataStore> NewFakeStore(CallLog& log, CFakeStore** raw = nullptr);

// The real data store of the KDataStore module, opened in a folder of its own, with the
// sync-table schema registered.
CComPtr<IKDataStore> OpenRealStore(const std::wstring& folder);
// Stores a copy of the item at once; the stored record.
CComPtr<IKItem> Store(IKDataStore* piDS, IKItem* piItem);
// Every record the selector gives, without filter.
CComPtr<IKEnum> QueryAll(IKDataStore* piDS, const wchar_t* selector);

// ---- Class objects in the process -----------------------------------------------------------

// A class object registered for the length of a scope; it wins over the registry.
class CScopedClassObject {
public:
    CScopedClassObject(REFCLSID clsid, IUnknown* pFactory);
    ~CScopedClassObject();
    CScopedClassObject(const CScopedClassObject&) = delete;
    CScopedClassObject& operator=(const CScopedClassObject&) = delete;

private:
    DWORD m_dwCookie = 0;
};

// A factory that logs "new <label>" and hands the creation to the registered class
// object that was in place before it, or fails with hrFail when that is set.
class CRecordingFactory : public IClassFactory {
public:
    CRecordingFactory(REFCLSID clsid, std::wstring label, CallLog& log);
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override;
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

    HRESULT hrFail = S_OK;

private:
    CComPtr<IClassFactory> m_real;
    std::wstring m_label;
    CallLog& m_log;
};

// ---- The fixture ----------------------------------------------------------------------------

class ServiceTest : public testsupport::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A real store in the test's scratch folder.
    CComPtr<IKDataStore> RealStore(const std::string& name = "store");
};

}  // namespace servicetest
