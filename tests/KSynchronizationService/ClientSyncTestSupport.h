// What the client-sync tests share: the synchronization module registered besides the
// components, recording stand-ins for the two engines (registered in the process under
// the engines' class ids, so the module's own CoCreateInstance finds them first), for
// the transfer factory and its transfers, and for a client sync; and helpers to read
// the events a sink received.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "ServiceTestSupport.h"

namespace clientsynctest {

using servicetest::CallLog;
using servicetest::CEventSink;
using servicetest::kWaitMs;

inline constexpr CLSID CLSID_RecordingClientSync = MakeGUID("5D7A2C10-8E4B-4F61-A2D3-7B9C0E1F2A31");

// ---- Events ---------------------------------------------------------------------------

// The "Type" of an event in the namespace, or 0 when it has none there.
LONG TypeIn(IKItem* piEvent, const wchar_t* ns);
LONGLONG Int64(IKItem* piEvent, const wchar_t* name, const wchar_t* ns);
std::wstring Text(IKItem* piEvent, const wchar_t* name, const wchar_t* ns);
// Waits until the sink has an event for which pred holds; false after the time-out.
bool WaitFor(CEventSink* sink, const std::function<bool(IKItem*)>& pred, DWORD ms = kWaitMs);
// The events of the sink that carry "Type" in the namespace, in order of arrival.
std::vector<CComPtr<IKItem>> EventsIn(CEventSink* sink, const wchar_t* ns);
// An event raised by a stand-in: "Type" (VT_INT) in the namespace.
CComPtr<IKItem> NewEvent(const wchar_t* ns, LONG nType);
// An error chain of one entry with that code and description.
CJException Chain(LONG code, const std::wstring& description);

// ---- The recording engine ---------------------------------------------------------------

class CFakeEngine;
// What an engine made by the fake factory does; shared by every engine it makes.
struct EngineScript {
    CallLog* log = nullptr;
    HRESULT hrInit = S_OK;
    // Runs inside Synchronize, on the caller's thread; its result is Synchronize's.
    std::function<HRESULT(CFakeEngine&)> onSynchronize;
    // Whether the engine answers IConnectionPointContainer.
    bool isEventSource = true;
};

class ATL_NO_VTABLE CFakeEngine : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IKSynchronization,
                                  public ISupportErrorInfo,
                                  public CKEventDispatcher<CFakeEngine> {
public:
    DECLARE_CLASS_NAME(CFakeEngine)
    static const CLSID& GetObjectCLSID() { return CLSID_KSynchronizationService; }
    BEGIN_COM_MAP(CFakeEngine)
    COM_INTERFACE_ENTRY(IKSynchronization)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY_FUNC(IID_IConnectionPointContainer, 0, QueryContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CFakeEngine)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    std::wstring label;  // "sync" or "vistrane", in each log entry
    EngineScript* script = nullptr;

    // Raises an event item on the engine's connection point.
    void Raise(IKItem* piEvent) { DispatchEvent(CComPtr<IKItem>(piEvent)); }
    // A sync event: "Type" (VT_I4) in SYNC_EVENT_NS, with "Item" when given.
    void RaiseSync(LONG nType, IKItem* piItem = nullptr);
    // Fails the call it is returned from with the chain as error information.
    HRESULT Fail(const CJException& chain);
    // Blocks until Abort was called (or the time-out).
    bool WaitForAbort(DWORD ms = kWaitMs);

    STDMETHOD(GetTypeInfoCount)(UINT* p) override {
        *p = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
        return riid == IID_IKSynchronization ? S_OK : S_FALSE;
    }

    STDMETHOD(Init)(IKDataStore* piDS, VARIANT nFlags) override;
    STDMETHOD(PrepareForSynchronize)(IKTransfer*, IKEnum*, VARIANT, IKEnum**) override {
        return E_NOTIMPL;
    }
    STDMETHOD(Synchronize)(IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags) override;
    STDMETHOD(Abort)() override;
    STDMETHOD(GetTransferItem)(IKTransfer*, IKItem**) override { return E_NOTIMPL; }
    STDMETHOD(SetRemoteItemDelete)(IKItem*, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL newVal) override;
    STDMETHOD(Add)(IKItem*, VARIANT, VARIANT, LONG*) override { return E_NOTIMPL; }
    STDMETHOD(MergeItems)(IKItem*, IKItem*, LONG, IKItem**) override { return E_NOTIMPL; }
    STDMETHOD(CreateSyncSubset)(IKItem*, IKEnum*, VARIANT, IKEnum**) override { return E_NOTIMPL; }
    STDMETHOD(SetItemSyncState)(IKItem*, IKItem*, DATE, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(GetTransferItemFromUID)(BSTR, IKItem**) override { return E_NOTIMPL; }

private:
    static HRESULT WINAPI QueryContainer(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR);
    void Log(const std::wstring& call) {
        if (script && script->log) script->log->Add(label + L":" + call);
    }
    std::mutex m_mutex;
    std::condition_variable m_aborted;
    bool m_bAborted = false;
};

// The two engines' class ids, each served by fake engines for the length of a scope.
// The engine made last is kept, to be driven by the test.
class ScopedFakeEngines {
public:
    explicit ScopedFakeEngines(EngineScript& script);
    ~ScopedFakeEngines();
    CFakeEngine* Last() const;

private:
    struct Factory;
    std::unique_ptr<Factory> m_sync;
    std::unique_ptr<Factory> m_vistrane;
};

// ---- The recording transfer factory -----------------------------------------------------

// What one transfer of the fake factory's answer is.
struct TransferSpec {
    std::wstring name;
    bool answersTransfer = true;
};

// Serves CLSID_KTransferFactory for a scope: GetTransfers answers fake transfers of the
// given names, logging "factory:GetTransfers <serial>" and "<name>:Name" for each name
// asked. failGetTransfers makes the call fail.
class ScopedFakeTransferFactory {
public:
    ScopedFakeTransferFactory(CallLog& log, std::vector<TransferSpec> transfers);
    ~ScopedFakeTransferFactory();
    HRESULT hrGetTransfers = S_OK;
    // The query item of the last call.
    CComPtr<IKItem> LastQuery() const;
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// ---- The recording client sync ------------------------------------------------------------

class ATL_NO_VTABLE CRecordingClientSync : public CComObjectRootEx<CComMultiThreadModel>,
                                           public IKClientSync,
                                           public ISupportErrorInfo,
                                           public CKEventDispatcher<CRecordingClientSync> {
public:
    DECLARE_CLASS_NAME(CRecordingClientSync)
    static const CLSID& GetObjectCLSID() { return CLSID_RecordingClientSync; }
    BEGIN_COM_MAP(CRecordingClientSync)
    COM_INTERFACE_ENTRY(IKClientSync)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY_FUNC(IID_IConnectionPointContainer, 0, QueryContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CRecordingClientSync)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    std::wstring label = L"client";
    CallLog* log = nullptr;
    bool isEventSource = true;
    // Each call's result when it is a failure; with hrFailure E_EXCEPTION_XML the chain
    // goes with it as error information.
    HRESULT hrFailure = S_OK;
    CJException failureChain;
    std::wstring failingCall;  // "Init", "StartSync", ...; empty: none fails
    HRESULT hrSuccess = S_OK;  // what succeeding calls answer (S_FALSE to test it)
    VARIANT_BOOL bInitResult = VARIANT_TRUE;
    VARIANT_BOOL bCapability = VARIANT_TRUE;
    CComPtr<IKItem> configuration;
    // Runs inside StartSync, on the caller's thread.
    std::function<void(CRecordingClientSync&)> onStartSync;

    void Raise(IKItem* piEvent) { DispatchEvent(CComPtr<IKItem>(piEvent)); }
    void RaiseProgress(LONGLONG nDone, LONGLONG nTotal);
    bool WaitForAbort(DWORD ms = kWaitMs);

    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
        return riid == IID_IKClientSync ? S_OK : S_FALSE;
    }
    STDMETHOD(Init)(BSTR strSerialNumber, VARIANT_BOOL* pbRetVal) override;
    STDMETHOD(StartSync)() override;
    STDMETHOD(AbortSync)() override;
    STDMETHOD(Clear)() override { return Call(L"Clear"); }
    STDMETHOD(ShowConfig)() override { return Call(L"ShowConfig"); }
    STDMETHOD(ShowLog)() override { return Call(L"ShowLog"); }
    STDMETHOD(get_Configuration)(IKItem** pVal) override;
    STDMETHOD(QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) override;

private:
    HRESULT Call(const std::wstring& call);
    static HRESULT WINAPI QueryContainer(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR);
    std::mutex m_mutex;
    std::condition_variable m_aborted;
    bool m_bAborted = false;
};

CComPtr<IKClientSync> NewRecordingClient(CRecordingClientSync** raw, const std::wstring& label,
                                         CallLog& log);

// ---- The fixture ----------------------------------------------------------------------------

// The components and the synchronization module registered into a fresh platform folder.
class ClientSyncTest : public servicetest::ServiceTest {
protected:
    void SetUp() override;

    template <class I>
    CComPtr<I> Create(REFCLSID clsid) {
        CComPtr<I> p;
        EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IidOf<I>(),
                                         reinterpret_cast<void**>(&p)));
        return p;
    }
};

// The chain a failed call left as error information on this thread.
CJException LastErrorChain(HRESULT hr);

}  // namespace clientsynctest

namespace clientsynctest {

// A command of this build run to its end with the test's platform folder (inherited
// through the environment), its stdout and stderr apart.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};
std::string Tool(const std::string& name);  // bin/ or helpers/, where the build put it
Result RunCommand(const std::string& command, const std::string& arguments);

// corvane-sync started with these arguments, its stdout readable line by line while it
// runs; Wait reaps it and gives its waitpid status.
class RunningCommand {
public:
    explicit RunningCommand(const std::vector<std::string>& arguments);
    ~RunningCommand();
    // The next line of its output, false at the end.
    bool ReadLine(std::string& line);
    void Signal(int signal);
    int Wait();

private:
    int m_pid = -1;
    FILE* m_out = nullptr;
};

// One entry of an error chain, as far as the tests look at it.
struct ChainEntry {
    LONG code;
    std::wstring function;
    std::wstring description;
};
std::vector<ChainEntry> EntriesOf(const CJException& chain);
// The item's properties in one namespace, in the item's order (a new item also carries
// the item library's own "GUID").
std::vector<servicetest::PropertySeen> PropertiesIn(IKItem* piItem, const wchar_t* ns);

}  // namespace clientsynctest
