// The client-sync tests' stand-ins, helpers and fixture.
#include "ClientSyncTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ModuleRegistration.h"

namespace clientsynctest {

namespace {

// Values made here carry VT_INT, while RaiseSync stores its type as VT_I4, so readers convert, as
// TypeIn does, instead of expecting one variant type.
CComVariant IntValue(LONG n) {
    return CComVariant(static_cast<int>(n), VT_INT);
}

// COM error information belongs to the calling thread, so this has to run on the thread that then
// returns the failure. The HRESULT is fixed; the code and text travel in the chain.
HRESULT FailWith(const CJException& chain, REFCLSID clsid, REFIID iid) {
    jerror::SetErrorInfoFromChain(chain, clsid, iid);
    return E_EXCEPTION_XML;
}

// Answers IConnectionPointContainer only when the object is told to be an event source.
template <class T>
HRESULT QueryContainerOf(T* self, bool isSource, LPVOID* ppv) {
    if (!isSource) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    *ppv = static_cast<IConnectionPointContainer*>(self);
    // An interface map function entry hands out its pointer itself, so the reference the caller
    // will release must be counted here.
    self->AddRef();
    return S_OK;
}

}  // namespace

// ---- Events ---------------------------------------------------------------------------

LONG TypeIn(IKItem* piEvent, const wchar_t* ns) {
    // A null event, a missing "Type" and a value that cannot become a VT_I4 all give 0. An event
    // whose "Type" really is 0 therefore looks like one without any, and EventsIn leaves it out.
    if (!piEvent || !servicetest::Has(piEvent, L"Type", ns)) return 0;
    CComVariant v = servicetest::Get(piEvent, L"Type", ns);
    CComVariant converted;
    if (FAILED(VariantChangeType(&converted, &v, 0, VT_I4))) return 0;
    return converted.lVal;
}

// A value of another type is not converted: it records a non-fatal test failure and the test goes
// on with -424242.
LONGLONG Int64(IKItem* piEvent, const wchar_t* name, const wchar_t* ns) {
    CComVariant v = servicetest::Get(piEvent, name, ns);
    EXPECT_EQ(v.vt, VT_I8) << platform::ToUtf8(name);
    return v.vt == VT_I8 ? v.llVal : -424242;
}

// A missing, non-string or null value reads as empty text, so the result cannot tell these apart.
// Taking the length from SysStringLen keeps characters behind an embedded null.
std::wstring Text(IKItem* piEvent, const wchar_t* name, const wchar_t* ns) {
    CComVariant v = servicetest::Get(piEvent, name, ns);
    if (v.vt != VT_BSTR || !v.bstrVal) return L"";
    return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
}

// Each round tests a snapshot of all events so far, so pred may see the same event repeatedly and
// must not count its calls. The deadline is fixed once, which keeps later rounds from extending
// the time-out. The snapshot is tested before the clock, so even with ms 0 the events already
// there are looked at.
bool WaitFor(CEventSink* sink, const std::function<bool(IKItem*)>& pred, DWORD ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::vector<CComPtr<IKItem>> events = sink->Events();
        for (const CComPtr<IKItem>& e : events)
            if (pred(e)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Asking for a total, not for "the next event", covers one that arrives after the
        // snapshot: with 3 events tested, the wait is for 4, and a fourth that is already there
        // counts.
        if (!sink->WaitForCount(events.size() + 1, static_cast<DWORD>(left.count()))) return false;
    }
}

std::vector<CComPtr<IKItem>> EventsIn(CEventSink* sink, const wchar_t* ns) {
    std::vector<CComPtr<IKItem>> result;
    for (const CComPtr<IKItem>& e : sink->Events())
        if (TypeIn(e, ns) != 0) result.push_back(e);
    return result;
}

CComPtr<IKItem> NewEvent(const wchar_t* ns, LONG nType) {
    CComPtr<IKItem> e = servicetest::NewItem();
    servicetest::Put(e, L"Type", ns, IntValue(nType));
    return e;
}

CJException Chain(LONG code, const std::wstring& description) {
    return CJException(description, code, L".\\Stand-in.cpp", 7, L"CStandIn::Call");
}

// GetErrorInfo takes the error object off the thread, so call this once, on the thread of the
// failed call and before other COM calls can replace it. A second call finds no object.
CJException LastErrorChain(HRESULT hr) {
    CComPtr<IErrorInfo> info;
    GetErrorInfo(0, &info);
    return CJException(hr, info);
}

// ---- The recording engine ---------------------------------------------------------------

HRESULT WINAPI CFakeEngine::QueryContainer(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CFakeEngine*>(pv);
    // An engine without a script counts as an event source.
    return QueryContainerOf(self, !self->script || self->script->isEventSource, ppv);
}

void CFakeEngine::RaiseSync(LONG nType, IKItem* piItem) {
    CComPtr<IKItem> e = servicetest::NewItem();
    servicetest::Put(e, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS,
                     CComVariant(static_cast<int>(nType), VT_I4));
    // Without an item the property is left out altogether, not stored as null.
    if (piItem)
        servicetest::Put(e, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS,
                         CComVariant(static_cast<IUnknown*>(piItem)));
    Raise(e);
}

HRESULT CFakeEngine::Fail(const CJException& chain) {
    return FailWith(chain, CLSID_KSynchronizationService, IID_IKSynchronization);
}

// The predicate makes an abort that came before the wait count and ignores spurious wake-ups. The
// flag is not set back, so after one Abort every later wait on this engine returns true at once.
bool CFakeEngine::WaitForAbort(DWORD ms) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_aborted.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_bAborted; });
}

STDMETHODIMP CFakeEngine::Init(IKDataStore* piDS, VARIANT nFlags) {
    // An optional argument that the caller omitted arrives as VT_ERROR with DISP_E_PARAMNOTFOUND.
    // A typical entry is "sync:Init store=set flags=missing".
    Log(std::wstring(L"Init store=") + (piDS ? L"set" : L"null") +
        (nFlags.vt == VT_ERROR && nFlags.scode == DISP_E_PARAMNOTFOUND ? L" flags=missing"
                                                                       : L" flags=given"));
    // hrInit only decides whether Init fails. The caller gets E_EXCEPTION_XML with the 4711 chain,
    // whichever failure code the script holds.
    if (script && FAILED(script->hrInit)) return Fail(Chain(4711, L"The engine cannot start."));
    return S_OK;
}

STDMETHODIMP CFakeEngine::Synchronize(IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags) {
    CComVariant flags;
    VariantChangeType(&flags, &nFlags, 0, VT_I4);
    // The flags are logged converted and with their original variant type, since the conversion
    // hides the latter. A VT_INT of 2 gives "flags=2 vt=22".
    Log(std::wstring(L"Synchronize transfer=") + (piTransfer ? L"set" : L"null") + L" enum=" +
        (piEnum ? L"set" : L"null") + L" flags=" + std::to_wstring(flags.lVal) + L" vt=" +
        std::to_wstring(nFlags.vt));
    // No lock is held here, so the script may block in WaitForAbort while another thread calls
    // Abort.
    if (script && script->onSynchronize) return script->onSynchronize(*this);
    return S_OK;
}

STDMETHODIMP CFakeEngine::Abort() {
    Log(L"Abort");
    {
        // Setting the flag under the mutex keeps a waiter from missing it between testing the
        // predicate and going to sleep.
        std::lock_guard<std::mutex> hold(m_mutex);
        m_bAborted = true;
    }
    m_aborted.notify_all();
    return S_OK;
}

STDMETHODIMP CFakeEngine::put_AllowReceive(VARIANT_BOOL newVal) {
    // The raw VARIANT_BOOL is logged, so true reads "AllowReceive -1" and false "AllowReceive 0".
    Log(L"AllowReceive " + std::to_wstring(newVal));
    return S_OK;
}

// The owning unique_ptr decides this object's lifetime, not COM: AddRef and Release return
// constants and delete nothing. The registration lasts exactly as long as the object.
struct ScopedFakeEngines::Factory : IClassFactory {
    Factory(std::wstring l, EngineScript& s, REFCLSID clsid) : label(std::move(l)), script(s) {
        EXPECT_EQ(S_OK, CoRegisterClassObject(clsid, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                              &cookie));
    }
    // The class table must drop its pointer before the object is gone, because holding a reference
    // does not keep this factory alive.
    ~Factory() { CoRevokeClassObject(cookie); }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        CComObject<CFakeEngine>* p = nullptr;
        HRESULT hr = CComObject<CFakeEngine>::CreateInstance(&p);
        if (FAILED(hr)) return hr;
        // Label and script have to be set before the QueryInterface below, since the engine
        // consults its script when asked for IConnectionPointContainer.
        p->label = label;
        p->script = &script;
        // CComObject::CreateInstance returns an object with a count of zero. This first reference
        // keeps the temporary ones taken during QueryInterface from destroying it.
        CComPtr<IUnknown> keep(p->GetUnknown());
        if (script.log) script.log->Add(L"new " + label);
        {
            std::lock_guard<std::mutex> hold(mutex);
            // Replacing the reference lets go of the previous engine, which then lives on only if
            // a client still holds it.
            last = keep;
            lastRaw = p;
        }
        return keep->QueryInterface(riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

    std::wstring label;
    EngineScript& script;
    DWORD cookie = 0;
    std::mutex mutex;
    CComPtr<IUnknown> last;
    // Not counted; it stays valid because last holds the same object, so the two are changed
    // together under the mutex.
    CFakeEngine* lastRaw = nullptr;
};

ScopedFakeEngines::ScopedFakeEngines(EngineScript& script)
    : m_sync(std::make_unique<Factory>(L"sync", script, CLSID_KSynchronizationService)),
      m_vistrane(std::make_unique<Factory>(L"vistrane", script, CLSID_K2XService)) {}

// Defined here because destroying the unique_ptr members needs the complete Factory type, which
// the header only declares.
ScopedFakeEngines::~ScopedFakeEngines() = default;

// The result is null before any engine is made. When both factories have made one, the "vistrane"
// engine is returned, regardless of which is newer. The pointer is not counted and holds only
// until that factory makes its next engine or the scope ends, unless a client keeps the engine.
CFakeEngine* ScopedFakeEngines::Last() const {
    CFakeEngine* result = nullptr;
    for (Factory* f : {m_sync.get(), m_vistrane.get()}) {
        std::lock_guard<std::mutex> hold(f->mutex);
        if (f->lastRaw) result = f->lastRaw;
    }
    return result;
}

// ---- The recording transfer factory -----------------------------------------------------

namespace {

// Of the transfer's methods only get_Name does anything; the others answer E_NOTIMPL, so code
// under test that starts to use one sees a failure. GetTransfers fills spec and log after
// creation.
class ATL_NO_VTABLE CDeviceTransfer : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IKTransferInfo,
                                      public IKTransfer {
public:
    BEGIN_COM_MAP(CDeviceTransfer)
    COM_INTERFACE_ENTRY(IKTransferInfo)
    COM_INTERFACE_ENTRY_FUNC(IID_IKTransfer, 0, QueryTransfer)
    END_COM_MAP()

    TransferSpec spec;
    CallLog* log = nullptr;

    STDMETHOD(get_Configuration)(IKItem**) override { return E_NOTIMPL; }
    STDMETHOD(get_Name)(BSTR* pVal) override {
        if (log) log->Add(spec.name + L":Name");
        *pVal = SysAllocString(spec.name.c_str());
        return S_OK;
    }
    STDMETHOD(get_SerialNumber)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_TransferType)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_AcceptedTypes)(VARIANT*) override { return E_NOTIMPL; }

    STDMETHOD(Send)(IKEnum*, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(GetRemoteItems)(VARIANT, VARIANT, IKEnum**) override { return E_NOTIMPL; }
    STDMETHOD(Receive)(IKEnum*, VARIANT, IKEnum**) override { return E_NOTIMPL; }
    STDMETHOD(Delete)(IKEnum*, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(Abort)(VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHOD(QueryCapability)(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHOD(SetItemStatus)(IKEnum*, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(NeedsResend)(VARIANT_BOOL*) override { return E_NOTIMPL; }

private:
    static HRESULT WINAPI QueryTransfer(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
        auto* self = static_cast<CDeviceTransfer*>(pv);
        // With answersTransfer false the object still offers IKTransferInfo, which gives tests an
        // entry in the list that cannot be used as a transfer.
        if (!self->spec.answersTransfer) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IKTransfer*>(self);
        self->AddRef();
        return S_OK;
    }
};

}  // namespace

// One object plays both the class factory and the transfer factory it "creates", so all clients
// share its log, transfers and last query. ScopedFakeTransferFactory owns it; the reference counts
// are constants.
struct ScopedFakeTransferFactory::Impl : IClassFactory, IKTransferFactory {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        // IUnknown is answered with the same pointer through either interface, as COM's identity
        // rule demands.
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        if (riid == IID_IKTransferFactory) {
            *ppv = static_cast<IKTransferFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** ppv) override {
        return QueryInterface(riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
    STDMETHOD(GetTransfers)(IKItem* piQuery, VARIANT, IKEnum** ppiTransfers) override {
        std::lock_guard<std::mutex> hold(mutex);
        // Stored before the failure check, so LastQuery also shows the query of a call that was
        // made to fail.
        lastQuery = piQuery;
        log->Add(L"factory:GetTransfers " +
                 Text(piQuery, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS));
        // Read through the pointer on each call, so a test can change hrGetTransfers between
        // calls.
        if (FAILED(*hrGetTransfers)) return *hrGetTransfers;
        CComPtr<IKEnum> list = servicetest::NewEnum();
        for (const TransferSpec& spec : transfers) {
            CComObject<CDeviceTransfer>* p = nullptr;
            CComObject<CDeviceTransfer>::CreateInstance(&p);
            // The new object starts with a count of zero; this reference holds it until the list
            // has its own.
            CComPtr<IUnknown> keep(p->GetUnknown());
            p->spec = spec;
            p->log = log;
            list->Add(CComVariant(keep.p), CKServiceCalls::Missing());
        }
        *ppiTransfers = list.Detach();
        return S_OK;
    }

    CallLog* log = nullptr;
    std::vector<TransferSpec> transfers;
    HRESULT* hrGetTransfers = nullptr;
    DWORD cookie = 0;
    mutable std::mutex mutex;
    CComPtr<IKItem> lastQuery;
};

ScopedFakeTransferFactory::ScopedFakeTransferFactory(CallLog& log,
                                                     std::vector<TransferSpec> transfers)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->log = &log;
    m_impl->transfers = std::move(transfers);
    // Points into the owning object, which can be neither copied nor moved, so the address stays
    // good for the whole scope.
    m_impl->hrGetTransfers = &hrGetTransfers;
    // Registered last, because GetTransfers uses log and hrGetTransfers without a null check. The
    // cast picks one of the two IUnknown bases, which would otherwise be ambiguous.
    EXPECT_EQ(S_OK, CoRegisterClassObject(
                        CLSID_KTransferFactory, static_cast<IClassFactory*>(m_impl.get()),
                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_impl->cookie));
}

ScopedFakeTransferFactory::~ScopedFakeTransferFactory() {
    CoRevokeClassObject(m_impl->cookie);
}

CComPtr<IKItem> ScopedFakeTransferFactory::LastQuery() const {
    std::lock_guard<std::mutex> hold(m_impl->mutex);
    return m_impl->lastQuery;
}

// ---- The recording client sync ------------------------------------------------------------

HRESULT WINAPI CRecordingClientSync::QueryContainer(void* pv, REFIID, LPVOID* ppv, DWORD_PTR) {
    auto* self = static_cast<CRecordingClientSync*>(pv);
    return QueryContainerOf(self, self->isEventSource, ppv);
}

// Logs first, so failed calls are recorded too. failingCall is compared with the whole text after
// the label, arguments included: to fail Init for serial "A1" it must be "Init A1", while
// "StartSync" stands alone. Nothing fails unless hrFailure is also a failure code.
HRESULT CRecordingClientSync::Call(const std::wstring& call) {
    if (log) log->Add(label + L":" + call);
    if (call == failingCall && FAILED(hrFailure)) {
        if (hrFailure == E_EXCEPTION_XML)
            return FailWith(failureChain, CLSID_RecordingClientSync, IID_IKClientSync);
        // Clears what an earlier call left on this thread, so a plain failure code arrives without
        // a stale chain.
        SetErrorInfo(0, nullptr);
        return hrFailure;
    }
    return hrSuccess;
}

void CRecordingClientSync::RaiseProgress(LONGLONG nDone, LONGLONG nTotal) {
    CComPtr<IKItem> e = NewEvent(CLIENTSYNC_EVENT_NS, EKClientSyncEventType_Progress);
    // A LONGLONG makes a VT_I8 variant, the one type that Int64 accepts.
    servicetest::Put(e, CLIENTSYNC_EVENT_PROPERTY_DONE, CLIENTSYNC_EVENT_NS, CComVariant(nDone));
    servicetest::Put(e, CLIENTSYNC_EVENT_PROPERTY_TOTAL, CLIENTSYNC_EVENT_NS, CComVariant(nTotal));
    Raise(e);
}

// Once AbortSync has run, every later wait on this client returns true immediately, as the flag is
// not set back.
bool CRecordingClientSync::WaitForAbort(DWORD ms) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_aborted.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_bAborted; });
}

STDMETHODIMP CRecordingClientSync::Init(BSTR strSerialNumber, VARIANT_BOOL* pbRetVal) {
    HRESULT hr = Call(L"Init " + std::wstring(strSerialNumber ? strSerialNumber : L""));
    // On failure the out value stays untouched. An hrSuccess of S_FALSE still passes this test and
    // fills it.
    if (SUCCEEDED(hr)) *pbRetVal = bInitResult;
    return hr;
}

STDMETHODIMP CRecordingClientSync::StartSync() {
    HRESULT hr = Call(L"StartSync");
    // Runs after the call is logged and before StartSync returns, so a callback that waits for the
    // abort keeps the caller inside StartSync.
    if (SUCCEEDED(hr) && onStartSync) onStartSync(*this);
    return hr;
}

STDMETHODIMP CRecordingClientSync::AbortSync() {
    HRESULT hr = Call(L"AbortSync");
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Set even when AbortSync is told to fail, so a callback blocked in WaitForAbort is
        // released either way.
        m_bAborted = true;
    }
    m_aborted.notify_all();
    return hr;
}

STDMETHODIMP CRecordingClientSync::get_Configuration(IKItem** pVal) {
    HRESULT hr = Call(L"Configuration");
    // The temporary copy adds a reference and Detach passes it to the caller, while configuration
    // keeps its own. An unset configuration gives null with a success code.
    if (SUCCEEDED(hr)) *pVal = CComPtr<IKItem>(configuration).Detach();
    return hr;
}

STDMETHODIMP CRecordingClientSync::QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) {
    HRESULT hr = Call(L"QueryCapability " + std::to_wstring(nCapability));
    if (SUCCEEDED(hr)) *pbRetVal = bCapability;
    return hr;
}

// The raw pointer lets the test set up and drive the object but is not counted: it is valid only
// while the returned client, or another reference, lives.
CComPtr<IKClientSync> NewRecordingClient(CRecordingClientSync** raw, const std::wstring& label,
                                         CallLog& log) {
    CComObject<CRecordingClientSync>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CRecordingClientSync>::CreateInstance(&p));
    p->label = label;
    p->log = &log;
    *raw = p;
    CComPtr<IKClientSync> client;
    // Takes the first counted reference; until here the object's count is zero.
    p->QueryInterface(IID_IKClientSync, reinterpret_cast<void**>(&client));
    return client;
}

// ---- The fixture ----------------------------------------------------------------------------

void ClientSyncTest::SetUp() {
    servicetest::ServiceTest::SetUp();
    // Kept loaded for the whole program, as the other modules: its object map must
    // outlive every object it made.
    static HMODULE module = LoadLibraryW(
        platform::FromUtf8(testsupport::ModulePath("KSynchronizationService")).c_str());
    // The static is initialised once per process, so a failed load stays null and fails every
    // later test of this fixture. The registration below is repeated for each test.
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(S_OK,
              testsupport::RegisterModule(testsupport::ModulePath("KSynchronizationService")));
}

}  // namespace clientsynctest

namespace clientsynctest {

std::vector<ChainEntry> EntriesOf(const CJException& chain) {
    std::vector<ChainEntry> entries;
    const auto& children = chain.Root().Children();
    for (size_t i = 0; i < children.size(); ++i)
        entries.push_back(ChainEntry{CJException::GetErrorCode(children[i]),
                                     servicetest::EntryText(chain, i, L"sourcefunction"),
                                     servicetest::EntryText(chain, i, L"description")});
    return entries;
}

std::vector<servicetest::PropertySeen> PropertiesIn(IKItem* piItem, const wchar_t* ns) {
    std::vector<servicetest::PropertySeen> result;
    for (servicetest::PropertySeen& p : servicetest::PropertiesOf(piItem))
        if (p.ns == ns) result.push_back(std::move(p));
    return result;
}

// Only the bin path is checked. Any other name gets the helpers path even if nothing is there, and
// the failure shows when the command is run.
std::string Tool(const std::string& name) {
    std::string bin = std::string(CORVANE_BUILD_BIN_DIR) + "/" + name;
    if (access(bin.c_str(), X_OK) == 0) return bin;
    return std::string(CORVANE_BUILD_BIN_DIR) + "/../helpers/" + name;
}

// The line goes through the shell, so the caller quotes arguments that need it.
// CORVANE_PLATFORM_DIR must be set. Sending stderr to a file leaves a single pipe to drain, so the
// command cannot block on a second, unread one.
Result RunCommand(const std::string& command, const std::string& arguments) {
    std::string errFile = std::string(std::getenv("CORVANE_PLATFORM_DIR")) + "/stderr.txt";
    Result result;
    FILE* pipe = popen((Tool(command) + " " + arguments + " 2>" + errFile).c_str(), "r");
    if (!pipe) return result;
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, pipe)) result.out += buffer;
    int status = pclose(pipe);
    // A command ended by a signal has no exit code and gives -1, the same as one that popen could
    // not start.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after pclose has waited for the command, so the file is complete.
    if (FILE* err = fopen(errFile.c_str(), "r")) {
        while (fgets(buffer, sizeof buffer, err)) result.err += buffer;
        fclose(err);
    }
    return result;
}

RunningCommand::RunningCommand(const std::vector<std::string>& arguments) {
    int out[2];
    // On failure the object stays inert: ReadLine returns false, Signal does nothing and Wait
    // returns 0.
    if (pipe(out) != 0) return;
    std::string path = Tool("corvane-sync");
    // Built before the fork, so the child has nothing to allocate before execv. The pointers refer
    // to path and arguments, which outlive their use here.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(path.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers copied
        // from the test program; 127 is the shell's code for a command not found.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or ReadLine would never see the end of the
    // output.
    close(out[1]);
    m_out = fdopen(out[0], "r");
}

// Blocks until the command ends, and sends no signal itself; a command that runs on until told to
// stop needs Signal first.
RunningCommand::~RunningCommand() {
    if (m_pid > 0) Wait();
}

// Blocks until there is a line or the output ends. The newline stays in the text, and a line
// longer than 1023 characters comes in pieces.
bool RunningCommand::ReadLine(std::string& line) {
    char buffer[1024];
    if (!m_out || !fgets(buffer, sizeof buffer, m_out)) return false;
    line = buffer;
    return true;
}

void RunningCommand::Signal(int signal) {
    // The guard matters because kill with a pid of -1 would signal every process the user may
    // signal.
    if (m_pid > 0) kill(m_pid, signal);
}

// The pipe is closed before waiting, so read the wanted output first; a command still writing then
// gets SIGPIPE. The result is the raw status: an exit code of 3 comes back as 768 and needs
// WEXITSTATUS.
int RunningCommand::Wait() {
    if (m_out) {
        fclose(m_out);
        m_out = nullptr;
    }
    int status = 0;
    if (m_pid > 0) waitpid(m_pid, &status, 0);
    // Forgetting the reaped pid keeps Signal from hitting a process that reuses it and makes a
    // second Wait return 0.
    m_pid = -1;
    return status;
}

}  // namespace clientsynctest
