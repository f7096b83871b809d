// What the synchronization service's tests share: the service made by class id from the
// registry after the synchronization module was registered into the test's platform
// folder (as a client makes it), simulated devices of the KTransfer module, a scripted
// transfer that records every call the service makes on it and raises the events a test
// gives it, a store that fails chosen writes, and readers for the service's events.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "ServiceTestSupport.h"

namespace synctest {

using namespace servicetest;

inline constexpr CLSID CLSID_ScriptedTransfer = MakeGUID("6D3A1F0E-58B2-4C7A-9E41-2B7C0D9A3E51");
inline constexpr wchar_t kJpeg[] = L"image/jpeg";
// An item date of the tests' own, and one second as a difference of dates.
inline constexpr DATE kBase = 45000.0;
inline constexpr DATE kSecond = 1.0 / 24 / 60 / 60;
inline constexpr wchar_t kPng[] = L"image/png";

// ---- Events ---------------------------------------------------------------------------

// The "Type" of an event the service raised itself; 0 for one it passed on.
LONG SyncType(IKItem* piEvent);
// The "EventType" of a transfer event the service passed on; 0 for its own.
LONG TransferType(IKItem* piEvent);
// The service's own event types, in arrival order.
std::vector<LONG> SyncTypes(CEventSink* sink);
size_t CountOf(CEventSink* sink, LONG syncType);
// Waits until an event of the service's own of that type has arrived.
bool WaitForSyncType(CEventSink* sink, LONG syncType, DWORD ms = kWaitMs);
// Waits until n events of the service's own of that type have arrived.
bool WaitForSyncCount(CEventSink* sink, LONG syncType, size_t n, DWORD ms = kWaitMs);
// Waits until n transfer events of that type have been passed on.
bool WaitForTransferCount(CEventSink* sink, LONG transferType, size_t n, DWORD ms = kWaitMs);
size_t CountOfTransfer(CEventSink* sink, LONG transferType);
// Returns once every event the service raised before the call has reached the sink: the
// service's events reach its sinks in the order they were raised, so an item added now
// (without the batcher) is announced after all of them.
void AwaitEarlierEvents(IKSynchronization* piSync, CEventSink* sink);
// The "ErrorXML" of an event as a chain.
CJException ErrorOf(IKItem* piEvent);
// The events of that type (the service's own).
std::vector<CComPtr<IKItem>> EventsOf(CEventSink* sink, LONG syncType);
// The "Item" of an event.
CComPtr<IKItem> ItemOf(IKItem* piEvent);
// The error chain of the thread's error information after a failed call.
CJException LastError();
// Whether some entry of the chain has that code.
bool HasCode(const CJException& e, LONG code);

// ---- A scripted transfer ----------------------------------------------------------------

struct StatusReport {
    LONG count = 0;               // elements of the enumeration at the moment of the call
    std::wstring guid;            // the one element's GUID, or "StartSend"
    LONG status = 0;
    bool bChangedDuringCall = false;  // the enumeration changed while the call looked at it
};

struct SendCall {
    LONG flags = 0;
    std::vector<std::wstring> guids;  // deletions marked "-<GUID>"
};

// A transfer of the test's own: capabilities, accepted types and UID as set; every call
// logged by name; Send, Delete and SetItemStatus recorded with their arguments. Events
// go to the subscribers through the event dispatcher, in order. What a Send triggers is
// up to onSend (nothing unless set).
class ATL_NO_VTABLE CScriptedTransfer : public CComObjectRootEx<CComMultiThreadModel>,
                                        public CComCoClass<CScriptedTransfer, &CLSID_ScriptedTransfer>,
                                        public IKTransfer,
                                        public IKTransferInfo,
                                        public CKEventDispatcher<CScriptedTransfer> {
public:
    DECLARE_CLASS_NAME(CScriptedTransfer)
    BEGIN_COM_MAP(CScriptedTransfer)
    COM_INTERFACE_ENTRY(IKTransfer)
    COM_INTERFACE_ENTRY(IKTransferInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CScriptedTransfer)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    // Set up before use.
    DWORD capabilities = 0;  // bit n: capability n
    std::vector<std::wstring> acceptedTypes{L"*"};
    bool bNeedsResend = false;
    bool bAbortRaisesEvent = true;
    bool bFailUnadvise = false;
    std::function<void(CScriptedTransfer&, const SendCall&)> onSend;
    // Runs inside every call the service makes, with the call's logged name.
    std::function<void(const std::wstring&)> onCall;
    CComPtr<IKItem> configuration;

    // Raises a transfer event; the helpers make the common ones.
    void Raise(IKItem* piEvent);
    void RaiseType(LONG eventType);
    void RaiseItem(LONG eventType, IKItem* piItem, LONG status = -1);
    void RaiseStartSend();
    // Hands the event to the subscribers on this very thread, as a transfer of several
    // event threads would.
    void RaiseDirect(IKItem* piEvent);
    static CComPtr<IKItem> ItemEvent(LONG eventType, IKItem* piItem, LONG status = -1);
    static CComPtr<IKItem> StartSendEvent();

    std::vector<std::wstring> Calls();
    std::vector<SendCall> Sends();
    std::vector<StatusReport> Reports();
    std::vector<std::vector<std::wstring>> Deletes();
    std::vector<CComVariant> AbortReasons();
    bool WaitForCall(const std::wstring& name, size_t n = 1, DWORD ms = kWaitMs);

    STDMETHOD(Send)(IKEnum* piItems, VARIANT vFlags) override;
    STDMETHOD(GetRemoteItems)(VARIANT, VARIANT, IKEnum** ppiItems) override;
    STDMETHOD(Receive)(IKEnum* piWanted, VARIANT, IKEnum** ppiItems) override;
    STDMETHOD(Delete)(IKEnum* piItems, VARIANT) override;
    STDMETHOD(Abort)(VARIANT vReason) override;
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL newVal) override;
    STDMETHOD(QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) override;
    STDMETHOD(SetItemStatus)(IKEnum* piItems, VARIANT vStatuses) override;
    STDMETHOD(NeedsResend)(VARIANT_BOOL* pbRetVal) override;

    STDMETHOD(get_Configuration)(IKItem** ppiConfiguration) override;
    STDMETHOD(get_Name)(BSTR* pVal) override { return CComBSTR(L"sync").CopyTo(pVal); }
    STDMETHOD(get_SerialNumber)(BSTR* pVal) override { return CComBSTR(L"SN-1").CopyTo(pVal); }
    STDMETHOD(get_TransferType)(BSTR* pVal) override { return CComBSTR(L"").CopyTo(pVal); }
    STDMETHOD(get_AcceptedTypes)(VARIANT* pVal) override;

    STDMETHOD(Unadvise)(DWORD dwCookie) override;

private:
    void Log(const std::wstring& call);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::wstring> m_calls;
    std::vector<SendCall> m_sends;
    std::vector<StatusReport> m_reports;
    std::vector<std::vector<std::wstring>> m_deletes;
    std::vector<CComVariant> m_abortReasons;
};

CComPtr<CScriptedTransfer> NewScriptedTransfer(DWORD capabilities, const std::wstring& uid = L"uid-1");
inline DWORD Caps(std::initializer_list<int> numbers) {
    DWORD mask = 0;
    for (int n : numbers) mask |= 1u << n;
    return mask;
}
// The GUIDs of an enumeration's elements, deletions marked "-<GUID>".
std::vector<std::wstring> GuidsOf(IKEnum* piEnum);

// ---- A store that fails chosen writes --------------------------------------------------

// Passes every call to a real store, but fails the Add and Update of the GUIDs in failWith
// with E_EXCEPTION_XML and an error chain of that code.
class ATL_NO_VTABLE CFailingStore : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IKDataStore,
                                    public ISupportErrorInfo {
public:
    BEGIN_COM_MAP(CFailingStore)
    COM_INTERFACE_ENTRY(IKDataStore)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    CComPtr<IKDataStore> inner;
    void FailWrites(const std::wstring& guid, LONG code);

    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_OK; }
    STDMETHOD(Open)(VARIANT a, VARIANT b, VARIANT c) override { return inner->Open(a, b, c); }
    STDMETHOD(Add)(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) override;
    STDMETHOD(Update)(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) override;
    STDMETHOD(Delete)(IUnknown* punkItems) override { return inner->Delete(punkItems); }
    STDMETHOD(Query)(BSTR s, VARIANT f, VARIANT o, IKEnum** pp) override {
        return inner->Query(s, f, o, pp);
    }
    STDMETHOD(get_Info)(IKDataStoreInfo** pp) override { return inner->get_Info(pp); }
    STDMETHOD(get_Schema)(IKDataStoreSchema** pp) override { return inner->get_Schema(pp); }
    STDMETHOD(get_Transaction)(IKDataStoreTransaction** pp) override {
        return inner->get_Transaction(pp);
    }

private:
    HRESULT Fail(IKItem* piItem);
    std::mutex m_mutex;
    std::map<std::wstring, LONG> m_failing;  // canonical GUID -> code
};

CComPtr<IKDataStore> NewFailingStore(IKDataStore* inner, CFailingStore** raw);

// ---- The fixture ------------------------------------------------------------------------

class SyncServiceTest : public ServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new service, made by class id through the registry.
    CComPtr<IKSynchronization> NewSyncService();
    // Init with the store and flags (missing when nFlags < 0).
    void InitService(IKSynchronization* piSync, IKDataStore* piDS, LONG nFlags = -1);

    // A simulated device with one transfer "sync" of these capabilities.
    CComPtr<IKTransfer> MakeDevice(const std::wstring& serial, std::vector<LONG> capabilities,
                                   std::vector<std::wstring> acceptedTypes = {L"*"});
    CComPtr<IKTransferTestControl> Control(IKTransfer* piTransfer);
    // The device's items (not removed ones), by GUID.
    std::set<std::wstring> DeviceGuids(IKTransfer* piTransfer);
    // The control's logged calls of that method.
    std::vector<CComPtr<IKItem>> DeviceCalls(IKTransfer* piTransfer, const wchar_t* method);

    // An item of type "Item" with a fresh GUID (ItemType, LastModifiedDate as given).
    CComPtr<IKItem> PCItem(const wchar_t* itemType = kJpeg, DATE date = 45000.0);
    // The "SyncItem" records' "ItemGUID"s in the store.
    std::set<std::wstring> SyncedGuids(IKDataStore* piDS);
    std::set<std::wstring> StoredGuids(IKDataStore* piDS, const wchar_t* selector = L"Item");
};

// A service over a real store, initialised without flags, with a sink on its events.
class InitializedServiceTest : public SyncServiceTest {
protected:
    void SetUp() override;

    CComPtr<IKDataStore> store;
    CComPtr<IKSynchronization> sync;
    CComPtr<CEventSink> sink;
};

inline CComVariant MissingArg() { return CKServiceCalls::Missing(); }
inline CComVariant I4(LONG v) { return CComVariant(v); }
std::wstring Canon(const std::wstring& guid);

}  // namespace synctest
