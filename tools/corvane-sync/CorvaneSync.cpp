// corvane-sync: a small host for the in-process synchronization server. It creates the
// registered single-click sync, lists the client syncs it finds for a device's serial
// number, runs the ready ones synchronously and reports as the run goes: a progress bar
// on a terminal (plain progress lines otherwise), one line per item result and a
// summary. Ctrl-C (or SIGTERM) asks the running client to abort, so that the run ends
// cleanly. The exit code tells how the run ended.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KEventLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "atl/Atl.h"
#include "common/JException.h"
#include "platform/Host.h"
#include "platform/Win32.h"

namespace {

// These values are the process's exit codes and must agree with the list in kHelp.
enum ExitCode {
    kCompleted = 0,
    kRunError = 1,
    kAborted = 2,
    kUsage = 3,
    kNoDevice = 4,
    kNotAvailable = 5,
};

constexpr char kHelp[] =
    "Usage: corvane-sync [--plain] SERIAL\n"
    "\n"
    "Synchronizes the device with that serial number with every client sync registered\n"
    "for the platform (through the registered KSynchronizationService module), one after\n"
    "the other. The registry lives in the platform folder ($CORVANE_PLATFORM_DIR, else\n"
    "$XDG_DATA_HOME/corvane, else ~/.local/share/corvane).\n"
    "\n"
    "  --plain          progress as plain lines, also on a terminal\n"
    "  -h, --help       show this text\n"
    "\n"
    "Ctrl-C aborts the run: the running client is asked to stop and the run ends cleanly.\n"
    "\n"
    "Exit codes:\n"
    "  0  the run completed\n"
    "  1  the run ended with an error\n"
    "  2  the run was aborted\n"
    "  3  wrong arguments\n"
    "  4  no client sync can synchronize a device of that serial number\n"
    "  5  the synchronization module is not registered or cannot be used\n";

// Indexed by the support state, so the order must follow the state numbers. Entry 0 is a filler,
// and Run checks for 1 to 8 before it indexes. A text may have at most 31 characters, since a row
// also holds the null.
constexpr wchar_t kClientSyncSupportText[][32] = {L"",
                                                  L"ready",
                                                  L"device software too old",
                                                  L"no transfer for the device",
                                                  L"PC software too old",
                                                  L"PC software missing",
                                                  L"a part failed to start",
                                                  L"needs configuration",
                                                  L"not initialised"};

std::string Utf8(const std::wstring& text) {
    return platform::ToUtf8(text);
}

// A BSTR is taken by its stored length, so embedded nulls survive; other types are converted.
// Empty and unconvertible values both give an empty text, so callers test for that instead of an
// HRESULT.
std::wstring TextOf(const VARIANT& v) {
    if (v.vt == VT_BSTR && v.bstrVal) return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
    CComVariant text;
    if (v.vt == VT_EMPTY || FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)) || !text.bstrVal)
        return L"";
    return std::wstring(text.bstrVal, SysStringLen(text.bstrVal));
}

// A null item, or one that gives no properties, yields VT_EMPTY, so callers can pass on what they
// got without a check.
CComVariant Property(IKItem* item, const wchar_t* name, const wchar_t* ns) {
    CComVariant value;
    CComPtr<IKProperties> properties;
    if (item && SUCCEEDED(item->get_Properties(&properties)) && properties)
        properties->get_Property(CComBSTR(name), CComBSTR(ns), &value);
    return value;
}

bool HasProperty(IKItem* item, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> properties;
    VARIANT_BOOL has = VARIANT_FALSE;
    if (item && SUCCEEDED(item->get_Properties(&properties)) && properties)
        properties->HasProperty(CComBSTR(name), CComBSTR(ns), &has);
    return has != VARIANT_FALSE;
}

// A 64-bit integer property, or the fallback when it is absent or no number.
LONGLONG Number(IKItem* item, const wchar_t* name, const wchar_t* ns, LONGLONG fallback = 0) {
    // Asked first because an empty VARIANT converts to 0 without an error, which would hide the
    // fallback.
    if (!HasProperty(item, name, ns)) return fallback;
    CComVariant value = Property(item, name, ns), converted;
    if (FAILED(VariantChangeType(&converted, &value, 0, VT_I8))) return fallback;
    return converted.llVal;
}

// The readable text of an error chain: the description where the failure arose.
std::wstring Readable(const std::wstring& errorXml) {
    if (errorXml.empty()) return L"";
    // The text falls back in steps: the entry's non-empty description, then the whole chain as
    // text, then the raw input if it cannot be read as a chain. Exceptions from that reading stop
    // here, as this also runs inside event callbacks.
    try {
        CJException chain;
        chain.FromXML(errorXml);
        XmlNode* entry = chain.GetLastEntry(true);
        if (entry)
            for (XmlNode* child : entry->Children())
                if (child->name == L"description" && !child->value.empty()) return child->value;
        return chain.ToString(0);
    } catch (...) {
        return errorXml;
    }
}

// For E_EXCEPTION_XML the details lie in the thread's error information, so call this on the
// thread that got the HRESULT and before another call replaces them. Reading clears them: asking
// twice for one failure gives only the system text the second time.
std::wstring HResultText(HRESULT hr) {
    if (hr == E_EXCEPTION_XML) {
        CComPtr<IErrorInfo> info;
        CComBSTR description;
        if (GetErrorInfo(0, &info) == S_OK && info &&
            SUCCEEDED(info->GetDescription(&description)) && description.m_str)
            return Readable(std::wstring(description.m_str, description.Length()));
    }
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(hr), 0, text, 512, nullptr);
    std::wstring meaning = n ? std::wstring(text, n) : L"";
    // System messages end in a line break, which would split the one-line report.
    while (!meaning.empty() && (meaning.back() == L'\n' || meaning.back() == L'\r'))
        meaning.pop_back();
    wchar_t code[16];
    swprintf(code, 16, L"0x%08X", static_cast<unsigned>(hr));
    return meaning.empty() ? code : meaning + L" (" + code + L")";
}

// ---- What the user sees ---------------------------------------------------------------

// Everything printed goes through here, from whichever thread delivers an event.
class Report {
public:
    explicit Report(bool bar) : m_bar(bar) {}

    // Takes the bar away, prints, and draws the bar again below, all under one lock, so that lines
    // from several threads do not mix with it.
    void Line(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_mutex);
        ClearBar();
        std::fprintf(stdout, "%s\n", text.c_str());
        DrawBar();
        std::fflush(stdout);
    }
    // client counts from 0 and is shown one higher. Without a bar, a line appears only when the
    // whole percentage changes, so a change of client alone prints nothing; m_percent starts at -1
    // so that 0% is printed too.
    void Progress(LONGLONG done, LONGLONG total, LONGLONG client, LONGLONG clients) {
        std::lock_guard<std::mutex> hold(m_mutex);
        // In floating point: the folded values may be anywhere in the 64-bit range.
        long double share = total > 0 ? static_cast<long double>(done) * 100 / total : 0;
        // Clamped before the cast, because converting a value outside the range of int is
        // undefined. 5 of 8 gives 62.5 and so 62; a done beyond total gives 100.
        int percent = static_cast<int>(std::min<long double>(100, std::max<long double>(0, share)));
        m_client = client;
        m_clients = clients;
        if (m_bar) {
            ClearBar();
            m_percent = percent;
            m_shown = true;
            DrawBar();
        } else if (percent != m_percent) {
            m_percent = percent;
            std::fprintf(stdout, "progress %d%% (client %lld of %lld)\n", percent,
                         static_cast<long long>(client + 1), static_cast<long long>(clients));
        }
        std::fflush(stdout);
    }
    void Finish() {
        std::lock_guard<std::mutex> hold(m_mutex);
        ClearBar();
        // With this cleared, later lines are printed without a bar below them.
        m_shown = false;
        std::fflush(stdout);
    }
    void Count(const std::string& what) {
        std::lock_guard<std::mutex> hold(m_mutex);
        ++m_counts[what];
    }
    int CountOf(const std::string& what) {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Looking up an unknown name adds it with 0, so the summary can ask for a result that
        // never occurred.
        return m_counts[what];
    }

private:
    // ClearBar and DrawBar expect the caller to hold m_mutex; they must not lock it themselves, as
    // it is not recursive.
    void ClearBar() {
        if (m_bar && m_shown) std::fputs("\r\033[K", stdout);
    }
    void DrawBar() {
        if (!m_bar || !m_shown) return;
        constexpr int kWidth = 30;
        // Rounded down, so that the bar is full at 100% only: 50% fills 15 of 30 places and 99%
        // fills 2970 / 100 = 29.
        int filled = m_percent * kWidth / 100;
        std::string bar(filled, '#');
        bar.append(kWidth - filled, '-');
        std::fprintf(stdout, "[%s] %3d%%  client %lld of %lld", bar.c_str(), m_percent,
                     static_cast<long long>(m_client + 1), static_cast<long long>(m_clients));
    }

    std::mutex m_mutex;
    const bool m_bar;
    bool m_shown = false;
    int m_percent = -1;
    LONGLONG m_client = 0, m_clients = 0;
    std::map<std::string, int> m_counts;
};

// ---- Event sinks ----------------------------------------------------------------------

class ATL_NO_VTABLE CSink : public CComObjectRootEx<CComMultiThreadModel>, public IKEventSink {
public:
    BEGIN_COM_MAP(CSink)
    COM_INTERFACE_ENTRY(IKEventSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::function<void(IKItem*)> onEvent;

    STDMETHOD(GetTypeInfoCount)(UINT* p) override {
        *p = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        // Exactly one argument of type VT_UNKNOWN is accepted. An object that turns out not to be
        // an IKItem is passed over, still with S_OK.
        if (id != DISPID_IKEventSink_OnEvent || !params || params->cArgs != 1 ||
            params->rgvarg[0].vt != VT_UNKNOWN)
            return DISP_E_MEMBERNOTFOUND;
        CComQIPtr<IKItem> item(params->rgvarg[0].punkVal);
        if (item && onEvent) onEvent(item);
        return S_OK;
    }
};

// A sink advised on a source for the length of a scope.
class Subscription {
public:
    // Failures are silent: m_cookie stays 0, no events come and the destructor has nothing to
    // undo.
    Subscription(IUnknown* source, std::function<void(IKItem*)> onEvent) : m_source(source) {
        CComObject<CSink>* sink = nullptr;
        if (FAILED(CComObject<CSink>::CreateInstance(&sink))) return;
        // CreateInstance returns an object without a reference; m_sink takes the first one and so
        // keeps the sink alive.
        m_sink = sink->GetUnknown();
        // Set before the advise, because the source may deliver events from then on.
        sink->onEvent = std::move(onEvent);
        if (FAILED(AtlAdvise(source, m_sink, IID_IKEventSink, &m_cookie))) m_cookie = 0;
    }
    // Events can come until this point, so whatever the callback captured has to outlive the
    // Subscription.
    ~Subscription() {
        if (m_cookie) AtlUnadvise(m_source, IID_IKEventSink, m_cookie);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    CComPtr<IUnknown> m_source;
    CComPtr<IUnknown> m_sink;
    DWORD m_cookie = 0;
};

// What one client sync reports: its item results, and when its run has ended.
class ClientWatch {
public:
    ClientWatch(Report& report) : m_report(report) {}

    // Serves both the client's events and the engine's: the type is read in each namespace, and a
    // type that is absent reads as 0. The lock is held throughout, so events from several threads
    // are handled one at a time.
    void OnEvent(IKItem* e) {
        std::lock_guard<std::mutex> hold(m_mutex);
        const LONG clientType =
            static_cast<LONG>(Number(e, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS));
        const LONG engineType =
            static_cast<LONG>(Number(e, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS));
        // A failed item's line is held back by one event. If that event is the engine's error for
        // the same item GUID, its text is appended; otherwise the line goes out as it is. The new
        // event is then handled in its own right, so another failure can be held back at once.
        if (m_pending) {
            // A client's failed item comes first, the engine's event with the error text next.
            std::wstring text;
            if ((engineType == EKSyncEventType_ItemErrorPC ||
                 engineType == EKSyncEventType_ItemErrorTransfer) &&
                ItemGuid(e) == m_pendingGuid)
                text = Readable(TextOf(Property(e, SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS)));
            m_report.Line(*m_pending + (text.empty() ? "" : ": " + Utf8(text)));
            m_pending.reset();
        }
        if (clientType == EKClientSyncEventType_Log) OnItem(e);
        if (clientType == EKClientSyncEventType_Completed ||
            clientType == EKClientSyncEventType_Error) {
            // Never set back to false, so WaitForEnd returns at once when the end came before the
            // wait.
            m_ended = true;
            m_changed.notify_all();
        }
    }
    // Until the client's own end event has come (its earlier events came before it).
    bool WaitForEnd(DWORD ms) {
        std::unique_lock<std::mutex> hold(m_mutex);
        bool ended =
            m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_ended; });
        // A failed item that was the last event has no successor to release its line, so it is
        // printed here without an error text.
        if (m_pending) {
            m_report.Line(*m_pending);
            m_pending.reset();
        }
        return ended;
    }

private:
    static std::wstring ItemGuid(IKItem* e) {
        CComVariant v = Property(e, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS);
        CComPtr<IKItem> item;
        // The VARIANT may hold the item as IUnknown or IDispatch, so the wanted interface is asked
        // for instead of cast.
        if ((v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) && v.punkVal)
            v.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
        CComBSTR guid;
        if (item) item->get_GUID(&guid);
        return guid.m_str ? std::wstring(guid.m_str, guid.Length()) : L"";
    }
    // Called with m_mutex held, since it sets m_pending and m_pendingGuid.
    void OnItem(IKItem* e) {
        static const char* const kStatus[] = {"?",         "added",   "updated",
                                              "unchanged", "deleted", "failed"};
        const LONG status =
            static_cast<LONG>(Number(e, CLIENTSYNC_EVENT_PROPERTY_STATUS, CLIENTSYNC_EVENT_NS));
        const LONG direction =
            static_cast<LONG>(Number(e, CLIENTSYNC_EVENT_PROPERTY_DIRECTION, CLIENTSYNC_EVENT_NS));
        // The status number is the index, and anything outside 1 to 5 shows as "?". The words are
        // also the keys that the summary passes to CountOf, so both places must change together.
        const char* word = status >= 1 && status <= 5 ? kStatus[status] : kStatus[0];
        // Pads the word to 10 columns: "added" gets five blanks and "unchanged" one. The
        // subtraction is unsigned, so no status word may be longer than 10 characters.
        std::string line =
            std::string(word) + std::string(10 - std::string(word).size(), ' ') +
            (direction == EKClientSyncDirection_PCToKC ? "to device    " : "from device  ");
        std::wstring type =
            TextOf(Property(e, CLIENTSYNC_EVENT_PROPERTY_MIMETYPE, CLIENTSYNC_EVENT_NS));
        std::wstring title =
            TextOf(Property(e, CLIENTSYNC_EVENT_PROPERTY_TITLE, CLIENTSYNC_EVENT_NS));
        std::wstring guid =
            TextOf(Property(e, CLIENTSYNC_EVENT_PROPERTY_DATASTOREGUID, CLIENTSYNC_EVENT_NS));
        line += type.empty() ? "-" : Utf8(type);
        line += "  ";
        if (title.empty()) {
            line += "(untitled)";
        } else {
            line += '"';
            line += Utf8(title);
            line += '"';
        }
        if (!guid.empty()) line += "  " + Utf8(guid);
        // Counted here and not when printed, because a failed item's line waits for the next event
        // or for WaitForEnd.
        m_report.Count(word);
        if (status == EKClientSyncStatus_Error) {
            m_pending = line;
            m_pendingGuid = guid;
            return;
        }
        m_report.Line(line);
    }

    Report& m_report;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    std::optional<std::string> m_pending;
    std::wstring m_pendingGuid;
};

// ---- Ctrl-C -----------------------------------------------------------------------------

// Waits for SIGINT or SIGTERM on a thread of its own (blocked everywhere else), and asks
// the running client to abort. SIGUSR1 ends the watcher.
class InterruptWatch {
public:
    // A new thread inherits the mask of the thread that makes it. If a signal were left unblocked
    // in some thread, it could take its default action there and end the process instead of
    // reaching sigwait.
    static void BlockInAllThreads() {
        sigset_t set = Signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    explicit InterruptWatch(std::function<void()> onInterrupt)
        : m_onInterrupt(std::move(onInterrupt)) {
        // Started in the body, when all members exist, because Run uses the callback and the flag.
        m_thread = std::thread([this] { Run(); });
    }
    // The signal goes to the watcher alone and stays pending while that thread is busy, so it is
    // not lost. After the join no callback can be running, and what it captured may be destroyed.
    ~InterruptWatch() {
        pthread_kill(m_thread.native_handle(), SIGUSR1);
        m_thread.join();
    }
    bool Interrupted() const { return m_interrupted; }

private:
    static sigset_t Signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        return set;
    }
    void Run() {
        // The callback calls a COM object, so this thread has to initialise COM for itself.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        sigset_t set = Signals();
        for (;;) {
            int signal = 0;
            // Waiting with sigwait instead of using a handler lets the callback lock, print and
            // call COM, which a signal handler must not do.
            if (sigwait(&set, &signal) != 0 || signal == SIGUSR1) break;
            if (m_interrupted.exchange(true)) {
                // A second Ctrl-C does not wait for the clean end.
                std::fputs("\ncorvane-sync: interrupted again, stopping at once\n", stderr);
                // Ends the process without destructors or exit handlers, so nothing can hold it
                // up.
                std::_Exit(kAborted);
            }
            // Runs on the waiting thread, so a second Ctrl-C is seen only after it returns; the
            // callback must not wait for the run to end.
            m_onInterrupt();
        }
        CoUninitialize();
    }
    std::function<void()> m_onInterrupt;
    std::atomic<bool> m_interrupted{false};
    std::thread m_thread;
};

struct Client {
    CComPtr<IKClientSync> sync;
    std::wstring name;
    LONG support = 0;
};

// Goes through four stages: create the single-click sync, pick the ready clients, subscribe and
// run them, then wait for late events and sum up. Locals that a callback uses are declared before
// the subscription holding it, because destruction runs in reverse order.
int Run(const std::wstring& serial, bool bar) {
    CComPtr<IKSingleClickSync> singleClick;
    HRESULT hr = CoCreateInstance(CLSID_KSingleClickSync, nullptr, CLSCTX_ALL,
                                  IID_IKSingleClickSync, reinterpret_cast<void**>(&singleClick));
    if (hr == REGDB_E_CLASSNOTREG) {
        std::fputs(
            "corvane-sync: the synchronization module is not registered "
            "(register KSynchronizationService.so with regsvr)\n",
            stderr);
        return kNotAvailable;
    }
    if (FAILED(hr) || !singleClick) {
        std::fprintf(stderr, "corvane-sync: cannot create the single-click sync: %s\n",
                     Utf8(HResultText(hr)).c_str());
        return kNotAvailable;
    }

    CComPtr<IKEnum> found;
    hr = singleClick->GetClients(CComBSTR(serial.c_str()), &found);
    if (FAILED(hr) || !found) {
        std::fprintf(stderr, "corvane-sync: cannot find the client syncs: %s\n",
                     Utf8(HResultText(hr)).c_str());
        return kNotAvailable;
    }
    LONG count = 0;
    found->get_Count(&count);
    std::vector<Client> ready;
    bool anyDevice = false;
    for (LONG i = 0; i < count; ++i) {
        CComVariant element;
        Client client;
        // An element that is not a client sync is skipped, so it does not stop the others.
        if (FAILED(found->get_Item(CComVariant(static_cast<int>(i), VT_INT), &element)) ||
            element.vt != VT_UNKNOWN || !element.punkVal ||
            FAILED(element.punkVal->QueryInterface(IID_IKClientSync,
                                                   reinterpret_cast<void**>(&client.sync))))
            continue;
        CComPtr<IKItem> configuration;
        // Without a configuration the pointer stays null, which the property helpers accept; the
        // client then gets a numbered name and counts as supported.
        client.sync->get_Configuration(&configuration);
        client.name =
            TextOf(Property(configuration, CLIENTSYNC_CONFIG_PROPERTY_NAME, CLIENTSYNC_CONFIG_NS));
        if (client.name.empty()) client.name = L"client sync " + std::to_wstring(i + 1);
        // An absent property means supported. One that is there but is no number reads as 0, which
        // shows as "unknown state" and keeps the client out of the run.
        client.support =
            HasProperty(configuration, CLIENTSYNC_CONFIG_PROPERTY_SUPPORT, CLIENTSYNC_CONFIG_NS)
                ? static_cast<LONG>(Number(configuration, CLIENTSYNC_CONFIG_PROPERTY_SUPPORT,
                                           CLIENTSYNC_CONFIG_NS))
                : EKClientSyncSupportState_Supported;
        const wchar_t* state = client.support >= 1 && client.support <= 8
                                   ? kClientSyncSupportText[client.support]
                                   : L"unknown state";
        std::printf("client sync: %s (%s)\n", Utf8(client.name).c_str(), Utf8(state).c_str());
        // Chooses between the two messages below: if every client reports DeviceSWMissing, the
        // device itself is called unknown; another state means that it is known but cannot be
        // synchronized.
        if (client.support != EKClientSyncSupportState_DeviceSWMissing) anyDevice = true;
        if (client.support == EKClientSyncSupportState_Supported) ready.push_back(client);
    }
    if (count == 0) {
        std::fputs("corvane-sync: no client sync is registered\n", stderr);
        return kNoDevice;
    }
    if (ready.empty()) {
        if (!anyDevice)
            std::fprintf(stderr, "corvane-sync: no device with serial number \"%s\" is known\n",
                         Utf8(serial).c_str());
        else
            std::fprintf(stderr, "corvane-sync: no client sync can synchronize the device \"%s\"\n",
                         Utf8(serial).c_str());
        return kNoDevice;
    }

    Report report(bar);
    std::vector<std::unique_ptr<ClientWatch>> watches;
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    CComPtr<IKEnum> run;
    CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum, reinterpret_cast<void**>(&run));
    if (!run) {
        std::fputs(
            "corvane-sync: the item library is not registered (register KItems.so with regsvr)\n",
            stderr);
        return kNotAvailable;
    }
    // ready, watches and run are filled in the same order, so the client index of a progress event
    // serves for ready and watches alike.
    for (const Client& client : ready) {
        watches.push_back(std::make_unique<ClientWatch>(report));
        // The watch lives on the heap, so this pointer stays valid while the vector grows.
        ClientWatch* watch = watches.back().get();
        subscriptions.push_back(
            std::make_unique<Subscription>(client.sync, [watch](IKItem* e) { watch->OnEvent(e); }));
        CComVariant missing;
        // VT_ERROR with DISP_E_PARAMNOTFOUND is how COM passes an optional argument that is left
        // out.
        missing.vt = VT_ERROR;
        missing.scode = DISP_E_PARAMNOTFOUND;
        run->Add(CComVariant(static_cast<IUnknown*>(client.sync.p)), missing);
    }

    // The run's own events: progress, and how it ended.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    bool completed = false, aborted = false;
    std::vector<std::wstring> errors;
    std::atomic<LONGLONG> currentClient{0};
    std::atomic<bool> abortRequested{false};
    auto abortClient = [&](LONGLONG index) {
        // The index comes from an event, so it is checked. ready no longer changes from here on
        // and needs no lock.
        if (index >= 0 && index < static_cast<LONGLONG>(ready.size()))
            ready[index].sync->AbortSync();
    };
    Subscription own(singleClick, [&](IKItem* e) {
        switch (Number(e, SINGLECLICKSYNC_EVENT_PROPERTY_TYPE, SINGLECLICKSYNC_EVENT_NS)) {
            case EKSingleClickSyncEventType_Progress: {
                // The exchange below stores the new index and returns the old one, so the abort
                // goes out once when the client changes and not with each progress event.
                LONGLONG client =
                    Number(e, SINGLECLICKSYNC_EVENT_PROPERTY_DONECLIENT, SINGLECLICKSYNC_EVENT_NS);
                // A client that starts after Ctrl-C is told to stop at once.
                if (client != currentClient.exchange(client) && abortRequested) abortClient(client);
                report.Progress(
                    Number(e, SINGLECLICKSYNC_EVENT_PROPERTY_DONE, SINGLECLICKSYNC_EVENT_NS),
                    Number(e, SINGLECLICKSYNC_EVENT_PROPERTY_TOTAL, SINGLECLICKSYNC_EVENT_NS),
                    client,
                    Number(e, SINGLECLICKSYNC_EVENT_PROPERTY_TOTALCLIENT,
                           SINGLECLICKSYNC_EVENT_NS));
                break;
            }
            case EKSingleClickSyncEventType_Completed: {
                std::lock_guard<std::mutex> hold(stateMutex);
                completed = true;
                stateChanged.notify_all();
                break;
            }
            case EKSingleClickSyncEventType_Error: {
                std::lock_guard<std::mutex> hold(stateMutex);
                errors.push_back(Readable(TextOf(Property(
                    e, SINGLECLICKSYNC_EVENT_PROPERTY_ERRORXML, SINGLECLICKSYNC_EVENT_NS))));
                stateChanged.notify_all();
                break;
            }
            case EKSingleClickSyncEventType_Aborted: {
                std::lock_guard<std::mutex> hold(stateMutex);
                aborted = true;
                stateChanged.notify_all();
                break;
            }
            default:
                break;
        }
    });

    CComVariant synchronous;
    synchronous.vt = VT_ERROR;
    synchronous.scode = DISP_E_PARAMNOTFOUND;
    HRESULT hrRun;
    {
        // Lives for this block only: its destructor joins the thread, so the callback cannot run
        // once the block is left.
        InterruptWatch interrupt([&] {
            // Set before the abort, so that a client starting in between is caught by the progress
            // handler.
            abortRequested = true;
            report.Line("aborting: asking the running client sync to stop...");
            abortClient(currentClient);
        });
        hrRun = singleClick->StartSync(run, synchronous);
    }
    // Read at once and on the thread that called StartSync, because the error information belongs
    // to that thread.
    std::wstring runError = FAILED(hrRun) ? HResultText(hrRun) : L"";

    // StartSync has returned, so the run's last events are on their way: wait for them,
    // and for each client's own end, before the summary.
    constexpr DWORD kDrainMs = 10000;
    {
        std::unique_lock<std::mutex> hold(stateMutex);
        // After a success the run's end event is awaited, after a failure the error event with its
        // text. When the time runs out, the summary is made from what has come.
        stateChanged.wait_for(hold, std::chrono::milliseconds(kDrainMs), [&] {
            return SUCCEEDED(hrRun) ? completed || aborted : !errors.empty();
        });
    }
    // Clients beyond the current one have shown no progress, and waiting for them could cost the
    // full time each. If a run of three stops in the second, currentClient is 1 and watches 0 and
    // 1 are waited for.
    for (LONGLONG i = 0; i <= currentClient && i < static_cast<LONGLONG>(watches.size()); ++i)
        watches[i]->WaitForEnd(kDrainMs);
    report.Finish();
    // Ends the clients' events before the counts are read for the summary.
    subscriptions.clear();

    bool wasAborted, hadError;
    std::vector<std::wstring> errorTexts;
    {
        // The run's own subscription is still active here, so the results are copied under the
        // lock.
        std::lock_guard<std::mutex> hold(stateMutex);
        wasAborted = aborted || abortRequested;
        hadError = FAILED(hrRun) || !errors.empty();
        errorTexts = errors;
    }
    // Used only when no error event brought a text, so that one failure is not listed twice in
    // different words.
    if (!runError.empty() && errorTexts.empty()) errorTexts.push_back(runError);
    // A failing client is reported twice, by its own event and by the run's end.
    errorTexts.erase(std::unique(errorTexts.begin(), errorTexts.end()), errorTexts.end());
    for (const std::wstring& text : errorTexts) std::printf("error: %s\n", Utf8(text).c_str());
    std::printf("summary: %d added, %d updated, %d deleted, %d unchanged, %d failed\n",
                report.CountOf("added"), report.CountOf("updated"), report.CountOf("deleted"),
                report.CountOf("unchanged"), report.CountOf("failed"));
    // An error outranks an abort, so a run with both ends with exit code 1.
    const char* outcome = hadError ? "error" : wasAborted ? "aborted" : "completed";
    std::printf("result: %s\n", outcome);
    std::fflush(stdout);
    return hadError ? kRunError : wasAborted ? kAborted : kCompleted;
}

}  // namespace

// The arguments are read in full before COM is touched, so help and usage errors need no
// registered module. The loop returns at the first argument that settles the matter: --help after
// an unknown option is not reached.
int main(int argc, char** argv) {
    bool plain = false;
    const char* serial = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return kCompleted;
        }
        if (arg == "--plain") {
            plain = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "corvane-sync: unknown option %s (see corvane-sync --help)\n",
                         arg.c_str());
            return kUsage;
        } else if (serial) {
            std::fprintf(
                stderr,
                "corvane-sync: one serial number only, not also %s (see corvane-sync --help)\n",
                arg.c_str());
            return kUsage;
        } else {
            serial = argv[i];
        }
    }
    // An empty argument has no leading dash, so the loop takes it as the serial number and it is
    // refused here.
    if (!serial || !*serial) {
        std::fputs("corvane-sync: no serial number given (see corvane-sync --help)\n", stderr);
        return kUsage;
    }

    // Before any thread exists, so that only the watcher ever takes these signals.
    InterruptWatch::BlockInAllThreads();
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        std::fprintf(stderr, "corvane-sync: COM could not be initialised: %s\n",
                     Utf8(HResultText(hr)).c_str());
        return kNotAvailable;
    }
    // Run holds its COM pointers in its own scope, so they are released before CoUninitialize. The
    // bar needs a terminal on standard output; a pipe gets plain lines even without --plain.
    int code = Run(platform::FromUtf8(serial), !plain && isatty(STDOUT_FILENO));
    CoUninitialize();
    return code;
}
