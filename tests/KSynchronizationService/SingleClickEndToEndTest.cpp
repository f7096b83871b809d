// The system end to end: every module registered by regsvr into a fresh platform folder,
// the test client sync registered beside the multimedia one, simulated devices made by
// corvane-device, and single-click runs in this process and through corvane-sync: both
// client syncs run in turn with one folded progress, the engine that the transfer needs
// runs, the store, the sync table and the device end as one run leaves them, a second
// run changes nothing, a device error and an abort lose no item, and corvane-sync killed
// at any point and run again leaves exactly what one uninterrupted run leaves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "ClientSyncTestSupport.h"
#include "KTransferTestControl.h"
#include "ModuleRegistration.h"
#include "common/JRegistry.h"

namespace clientsynctest {
namespace {

using servicetest::Count;
using servicetest::Get;
using servicetest::GuidOf;
using servicetest::Put;

constexpr wchar_t kTestClientKey[] =
    L"HKEY_CURRENT_USER\\Software\\Quarrin\\Corvane\\TestClientSync";
const char* const kModules[] = {"KItems",
                                "KEvent",
                                "KDataStore",
                                "KTransfer",
                                "KItemPlugins",
                                "KTranscodeServer",
                                "KSynchronizationService",
                                "TestClientSync"};

std::wstring Canon(const std::wstring& guid) {
    return CKServiceCalls::CanonicalGUID(guid);
}

// What a run leaves: the store's items and their number, the sync table, the device.
struct State {
    std::multiset<std::wstring> storedItems;
    std::multiset<std::wstring> syncedItems;
    size_t syncTransfers = 0;
    size_t links = 0;
    std::multiset<std::wstring> deviceItems;
    bool operator==(const State&) const = default;
};

void PrintTo(const State& s, std::ostream* os) {
    *os << "{stored " << s.storedItems.size() << ", synced " << s.syncedItems.size()
        << ", transfers " << s.syncTransfers << ", links " << s.links << ", device "
        << s.deviceItems.size()
        << (s.storedItems == s.deviceItems ? ", stored = device" : ", stored != device")
        << (s.syncedItems == s.storedItems ? ", synced = stored" : ", synced != stored") << "}";
}

std::multiset<std::wstring> GuidsOf(IKEnum* records, const wchar_t* name = nullptr,
                                    const wchar_t* ns = nullptr) {
    std::multiset<std::wstring> guids;
    for (LONG i = 0; records && i < Count(records); ++i) {
        CComPtr<IKItem> record = servicetest::At(records, i);
        guids.insert(Canon(name ? CKServiceCalls::ToText(Get(record, name, ns)) : GuidOf(record)));
    }
    return guids;
}

class SingleClickEndToEndTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        // Every module this process loads stays loaded for the whole program.
        static bool loaded = [] {
            for (const char* name : kModules)
                LoadLibraryW(platform::FromUtf8(testsupport::ModulePath(name)).c_str());
            return true;
        }();
        (void)loaded;
        for (const char* name : kModules) {
            Result r = RunCommand("regsvr", "/s " + testsupport::ModulePath(name));
            ASSERT_EQ(r.exitCode, 0) << name << r.err;
        }
    }
    void TearDown() override {
        controls.clear();
        CoUninitialize();
    }

    // A simulated device made by corvane-device, with its test control.
    IKTransferTestControl* MakeDevice(const std::wstring& serial, const std::string& options = "") {
        Result r =
            RunCommand("corvane-device", "create " + platform::ToUtf8(serial) + " " + options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        CComPtr<IKTransferFactory> factory;
        EXPECT_EQ(S_OK,
                  CoCreateInstance(CLSID_KTransferFactory, nullptr, CLSCTX_ALL,
                                   IID_IKTransferFactory, reinterpret_cast<void**>(&factory)));
        CComPtr<IKItem> query = servicetest::NewItem();
        Put(query, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS,
            CComVariant(serial.c_str()));
        CComPtr<IKEnum> transfers;
        EXPECT_EQ(S_OK, factory->GetTransfers(query, CKServiceCalls::Missing(), &transfers));
        CComVariant first;
        EXPECT_EQ(S_OK, transfers->get_Item(CComVariant(0, VT_INT), &first));
        CComPtr<IKTransferTestControl> control;
        EXPECT_EQ(S_OK, first.punkVal->QueryInterface(IID_IKTransferTestControl,
                                                      reinterpret_cast<void**>(&control)));
        controls[serial] = control;
        return control;
    }
    // n items made on the device, an image with a file among every three.
    std::vector<std::wstring> PutDeviceItems(IKTransferTestControl* control, int n) {
        std::vector<std::wstring> guids;
        for (int i = 0; i < n; ++i) {
            CComPtr<IKItem> item = servicetest::NewItem();
            GUID guid;
            CoCreateGuid(&guid);
            std::wstring text = CJGUID::GUIDToString(guid);
            item->put_GUID(CComBSTR(text.c_str()));
            item->put_SchemaType(CComBSTR(SCHEMA_TYPE_ITEM));
            Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS,
                CComVariant(i % 3 == 0 ? L"image/bmp" : L"text/plain"));
            Put(item, METADATA_PROPERTY_TITLE, METADATA_NS,
                CComVariant((L"item " + std::to_wstring(i)).c_str()));
            Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS,
                CComVariant(45000.0 + i, VT_DATE));
            if (i % 3 == 0) {
                std::string path = ScratchDir() + "/image-" + std::to_string(i) + ".bmp";
                FILE* f = fopen(path.c_str(), "wb");
                fputs("BM generated pixels", f);
                fclose(f);
                Put(item, METADATA_PROPERTY_URI, METADATA_NS,
                    CComVariant(platform::FromUtf8(path).c_str()));
            }
            EXPECT_EQ(S_OK, control->PutDeviceItem(item));
            guids.push_back(Canon(text));
        }
        return guids;
    }
    CComPtr<IKDataStore> DefaultStore() {
        CComPtr<IKDataStore> store;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KDataStore, nullptr, CLSCTX_ALL, IID_IKDataStore,
                                         reinterpret_cast<void**>(&store)));
        EXPECT_EQ(S_OK, store->Open(CKServiceCalls::Missing(), CKServiceCalls::Missing(),
                                    CKServiceCalls::Missing()));
        return store;
    }
    State StateOf(IKTransferTestControl* control) {
        State state;
        CComPtr<IKDataStore> store = DefaultStore();
        state.storedItems = GuidsOf(servicetest::QueryAll(store, SCHEMA_TYPE_ITEM));
        state.syncedItems = GuidsOf(servicetest::QueryAll(store, SCHEMA_TYPE_SYNCITEM),
                                    SYNCITEM_PROPERTY_ITEMGUID, SYNC_NS);
        state.syncTransfers =
            GuidsOf(servicetest::QueryAll(store, SCHEMA_TYPE_SYNCTRANSFER)).size();
        state.links = GuidsOf(servicetest::QueryAll(store, SCHEMA_TYPE_LINK)).size();
        CComPtr<IKEnum> device;
        EXPECT_EQ(S_OK, control->GetDeviceItems(VARIANT_FALSE, &device));
        state.deviceItems = GuidsOf(device);
        return state;
    }
    // What one whole run of the multimedia client sync leaves for device items the PC did
    // not have: each stored once, the transfer's record in the sync table, and the device
    // as it was. The run gives the engine no PC items and asks it to preserve the device's
    // items, so received items outside that (empty) subset get no sync record or link.
    static State OneRunOf(const std::vector<std::wstring>& deviceGuids) {
        State state;
        for (const std::wstring& g : deviceGuids) {
            state.storedItems.insert(g);
            state.deviceItems.insert(g);
        }
        state.syncTransfers = 1;
        return state;
    }

    // One synchronous single-click run in this process, its own events and its clients'.
    struct Run {
        HRESULT hr = E_UNEXPECTED;
        CComPtr<CEventSink> own;
        std::vector<CComPtr<CEventSink>> clients;
        std::vector<CComPtr<IKClientSync>> proxies;
    };
    Run SingleClick(const std::wstring& serial, LONG flags = 0,
                    const std::function<void(IKSingleClickSync*, Run&)>& during = {}) {
        Run run;
        CComPtr<IKSingleClickSync> sc;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KSingleClickSync, nullptr, CLSCTX_ALL,
                                         IID_IKSingleClickSync, reinterpret_cast<void**>(&sc)));
        run.own = servicetest::AdviseSink(sc);
        CComPtr<IKEnum> clients;
        EXPECT_EQ(S_OK, sc->GetClients(CComBSTR(serial.c_str()), &clients));
        for (LONG i = 0; clients && i < Count(clients); ++i) {
            CComVariant element;
            clients->get_Item(CComVariant(static_cast<int>(i), VT_INT), &element);
            run.clients.push_back(servicetest::AdviseSink(element.punkVal));
            CComPtr<IKClientSync> proxy;
            element.punkVal->QueryInterface(IID_IKClientSync, reinterpret_cast<void**>(&proxy));
            run.proxies.push_back(proxy);
        }
        run.hr = sc->StartSync(clients, CComVariant(static_cast<int>(flags), VT_I4));
        if (during) during(sc, run);
        // The run's last own event, and each client's own end, are delivered.
        EXPECT_TRUE(WaitFor(run.own, [](IKItem* e) {
            LONG t = TypeIn(e, SINGLECLICKSYNC_EVENT_NS);
            return t == EKSingleClickSyncEventType_Completed ||
                   t == EKSingleClickSyncEventType_Error;
        }));
        return run;
    }
    static std::vector<LONG> OwnTypes(CEventSink* sink) {
        std::vector<LONG> types;
        for (const CComPtr<IKItem>& e : EventsIn(sink, SINGLECLICKSYNC_EVENT_NS))
            types.push_back(TypeIn(e, SINGLECLICKSYNC_EVENT_NS));
        return types;
    }
    static size_t ItemLogs(CEventSink* sink, LONG status = 0) {
        size_t n = 0;
        for (const CComPtr<IKItem>& e : EventsIn(sink, CLIENTSYNC_EVENT_NS))
            if (TypeIn(e, CLIENTSYNC_EVENT_NS) == EKClientSyncEventType_Log &&
                (status == 0 ||
                 Get(e, CLIENTSYNC_EVENT_PROPERTY_STATUS, CLIENTSYNC_EVENT_NS).intVal == status))
                ++n;
        return n;
    }

    std::map<std::wstring, CComPtr<IKTransferTestControl>> controls;
};

TEST_F(SingleClickEndToEndTest, BothClientSyncsRunInTurnAndASecondRunChangesNothing) {
    IKTransferTestControl* device = MakeDevice(L"SN-SYNC");
    std::vector<std::wstring> guids = PutDeviceItems(device, 7);

    Run first = SingleClick(L"SN-SYNC");
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_EQ(first.clients.size(), 2u);
    ASSERT_TRUE(
        WaitFor(first.clients[0], [](IKItem* e) { return TypeIn(e, CLIENTSYNC_EVENT_NS) == 1; }));
    // One progress for the whole run: client 0 within its thousand, then client 1.
    LONGLONG last = -1;
    std::vector<std::wstring> clientsSeen;
    for (const CComPtr<IKItem>& e : EventsIn(first.own, SINGLECLICKSYNC_EVENT_NS)) {
        if (TypeIn(e, SINGLECLICKSYNC_EVENT_NS) != EKSingleClickSyncEventType_Progress) continue;
        LONGLONG done = Int64(e, L"Done", SINGLECLICKSYNC_EVENT_NS);
        LONGLONG client = Int64(e, L"DoneClient", SINGLECLICKSYNC_EVENT_NS);
        EXPECT_EQ(Int64(e, L"Total", SINGLECLICKSYNC_EVENT_NS), 2000);
        EXPECT_GE(done, client * 1000);
        EXPECT_LE(done, (client + 1) * 1000);
        EXPECT_GE(done, last);
        last = done;
    }
    EXPECT_EQ(last, 2000);
    EXPECT_EQ(OwnTypes(first.own).back(), EKSingleClickSyncEventType_Completed);
    EXPECT_EQ(CJRegistry::GetDWORDValue(kTestClientKey, L"Runs", 0), 1u);
    // The multimedia client sync ran the "sync" engine: every device item came in once.
    // Its item logs come from the engine's delivery thread and may trail its Completed.
    EXPECT_TRUE(WaitFor(first.clients[0], [&](IKItem*) {
        return ItemLogs(first.clients[0], EKClientSyncStatus_Added) >= guids.size();
    }));
    EXPECT_EQ(ItemLogs(first.clients[0], EKClientSyncStatus_Added), guids.size());
    State afterFirst = StateOf(device);
    EXPECT_EQ(afterFirst, OneRunOf(guids));

    ASSERT_EQ(S_OK, device->ClearCallLog());
    Run second = SingleClick(L"SN-SYNC");
    ASSERT_EQ(second.hr, S_OK);
    ASSERT_TRUE(
        WaitFor(second.clients[0], [](IKItem* e) { return TypeIn(e, CLIENTSYNC_EVENT_NS) == 1; }));
    EXPECT_EQ(ItemLogs(second.clients[0]), 0u) << "nothing sent or fetched";
    EXPECT_EQ(StateOf(device), afterFirst);
    CComPtr<IKEnum> calls;
    ASSERT_EQ(S_OK, device->get_CallLog(&calls));
    for (LONG i = 0; i < Count(calls); ++i) {
        CComPtr<IKItem> call = servicetest::At(calls, i);
        std::wstring method = Text(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS);
        if (method == L"Send") {
            CComVariant count = Get(call, KTRANSFER_CALLLOG_COUNT, KTRANSFER_CALLLOG_NS);
            EXPECT_EQ(count.lVal, 0) << "an item was sent again";
        }
        EXPECT_NE(method, L"Receive") << "an item was fetched again";
    }
}

TEST_F(SingleClickEndToEndTest, DeviceErrorEndsTheRunWithErrorAndLosesNoItem) {
    IKTransferTestControl* device = MakeDevice(L"SN-ERR");
    std::vector<std::wstring> guids = PutDeviceItems(device, 6);
    ASSERT_EQ(S_OK, device->ScriptEnd(2, TRANSFER_EVENT_TYPE_ERROR, CComBSTR(L"")));

    Run failed = SingleClick(L"SN-ERR");
    EXPECT_EQ(failed.hr, E_EXCEPTION_XML);
    std::vector<LONG> types = OwnTypes(failed.own);
    EXPECT_NE(std::find(types.begin(), types.end(), EKSingleClickSyncEventType_Error), types.end());
    EXPECT_EQ(std::find(types.begin(), types.end(), EKSingleClickSyncEventType_Completed),
              types.end());
    // What arrived before the error is stored and recorded, each once.
    State partial = StateOf(device);
    EXPECT_EQ(partial.storedItems.size(), 2u);
    EXPECT_EQ(partial.syncTransfers, 1u);

    Run again = SingleClick(L"SN-ERR");
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_EQ(StateOf(device), OneRunOf(guids));
}

TEST_F(SingleClickEndToEndTest, AbortMidRunLeavesTheStoreWholeAndTheNextRunFinishes) {
    IKTransferTestControl* device = MakeDevice(L"SN-ABORT");
    std::vector<std::wstring> guids = PutDeviceItems(device, 5);
    // The device sends its items, then holds its end back: the run is in the middle. The
    // running client is told to abort, as corvane-sync does on Ctrl-C; the engine's abort
    // reaches the device before AbortSync returns, and its aborted end then comes out.
    ASSERT_EQ(S_OK, device->ScriptEndMode(EKTransferEndMode_HoldBack));
    Run aborted = SingleClick(
        L"SN-ABORT", EKSingleClickSyncInitFlags_Asynchronous, [&](IKSingleClickSync*, Run& run) {
            EXPECT_EQ(run.hr, S_OK);
            EXPECT_TRUE(WaitFor(run.clients[0],
                                [&](IKItem*) { return ItemLogs(run.clients[0]) == guids.size(); }));
            EXPECT_EQ(S_OK, run.proxies[0]->AbortSync());
            // The device holds its end back from the moment its exchange ends, which may come
            // a little after its last item: released until the run is over.
            auto over = [](IKItem* e) {
                return TypeIn(e, SINGLECLICKSYNC_EVENT_NS) == EKSingleClickSyncEventType_Completed;
            };
            for (int i = 0; i < 100 && !WaitFor(run.own, over, 100); ++i)
                EXPECT_EQ(S_OK, device->ReleaseEndEvent());
        });
    EXPECT_EQ(OwnTypes(aborted.own).back(), EKSingleClickSyncEventType_Completed);
    ASSERT_EQ(S_OK, device->WaitForIdle(kWaitMs));
    // Every item the abort let in is whole and once; the device is as it was.
    State whole = StateOf(device);
    EXPECT_EQ(whole.storedItems, OneRunOf(guids).storedItems);
    EXPECT_EQ(whole.deviceItems, OneRunOf(guids).deviceItems);

    Run next = SingleClick(L"SN-ABORT");
    EXPECT_EQ(next.hr, S_OK);
    EXPECT_EQ(StateOf(device), OneRunOf(guids));
}

// Given no enumeration (as the multimedia client sync runs it), the K2X engine asks the
// device for a receive-only exchange.
TEST_F(SingleClickEndToEndTest, VistraneDeviceIsSynchronizedByTheK2XEngineThroughTheCommand) {
    IKTransferTestControl* device =
        MakeDevice(L"SN-VIS", "--name vistrane --transfer-type vistrane");
    std::vector<std::wstring> guids = PutDeviceItems(device, 4);
    Result first = RunCommand("corvane-sync", "--plain SN-VIS");
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("client sync: Quarrin Multimedia Synchronization (ready)"),
              std::string::npos);
    EXPECT_NE(first.out.find("client sync: Test Client Sync (ready)"), std::string::npos);
    ASSERT_EQ(S_OK, device->WaitForIdle(kWaitMs));
    State afterFirst = StateOf(device);
    EXPECT_EQ(afterFirst.storedItems, OneRunOf(guids).storedItems);
    EXPECT_EQ(afterFirst.deviceItems, OneRunOf(guids).deviceItems);
    Result second = RunCommand("corvane-sync", "--plain SN-VIS");
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("summary: 0 added, 0 updated, 0 deleted"), std::string::npos)
        << second.out;
    EXPECT_EQ(StateOf(device), afterFirst);
}

// corvane-sync killed (SIGKILL) after k lines of its output, then run again to its end.
class SingleClickKilledRunTest : public SingleClickEndToEndTest,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(SingleClickKilledRunTest, RunAgainAfterAKillLeavesWhatOneUninterruptedRunLeaves) {
    IKTransferTestControl* device = MakeDevice(L"SN-KILL");
    std::vector<std::wstring> guids = PutDeviceItems(device, 24);
    const int killAfterLines = GetParam();

    RunningCommand command({"--plain", "SN-KILL"});
    std::string line;
    for (int i = 0; i < killAfterLines && command.ReadLine(line); ++i) {
    }
    command.Signal(SIGKILL);
    int status = command.Wait();
    // Killed, or (at the last points) already through its run.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0));

    Result rerun = RunCommand("corvane-sync", "--plain SN-KILL");
    EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
    ASSERT_EQ(S_OK, device->WaitForIdle(kWaitMs));
    EXPECT_EQ(StateOf(device), OneRunOf(guids)) << "killed after " << killAfterLines << " lines";
}

// From before the first line to after the last item: 0 to 30 lines, 21 trials.
INSTANTIATE_TEST_SUITE_P(KillPoints, SingleClickKilledRunTest,
                         ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 18, 20,
                                           22, 24, 27, 30));

}  // namespace
}  // namespace clientsynctest
