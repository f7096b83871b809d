// The passive routine, for a transfer that answers capability 3 alone: the service made
// by class id from the registered module reads the device's list, fetches what the PC
// lacks or holds older, stores it, and sends and deletes through synchronous calls;
// against the simulated device and against a scripted transfer, synchronously and not,
// with and without the batcher.
#include <algorithm>
#include <atomic>
#include <thread>

#include "SyncServiceTestSupport.h"
#include "common/JVariant.h"

namespace synctest {
namespace {

// A DATE counts days, so a second is 1/86400 of one; offsets given in seconds are multiplied by
// this before they are added to a date.
constexpr double kSecond = 1.0 / 24 / 60 / 60;
constexpr DATE kDate = 45000.0;

// A scripted transfer with a device list of the test's own, whose GetRemoteItems may
// fail and whose Receive may act before it returns (the routine is still running then).
class ATL_NO_VTABLE CPassiveTransfer : public CScriptedTransfer {
public:
    // Entries added to the device list after whatever the base class put there, in this order.
    // They must be in place before the run asks for the list.
    std::vector<CComPtr<IKItem>> remote;
    // A failure code here becomes the result of GetRemoteItems, which then hands out no list.
    HRESULT hrRemote = S_OK;
    // Runs on the thread that called Receive, before that call returns to the service. An empty
    // function is skipped.
    std::function<void()> onReceive;

    // The base call comes first even when a failure is scripted, because this override records
    // nothing itself and the tests look for the call in the base class's log.
    STDMETHOD(GetRemoteItems)(VARIANT vFlags, VARIANT vOptions, IKEnum** ppiItems) override {
        HRESULT hr = CScriptedTransfer::GetRemoteItems(vFlags, vOptions, ppiItems);
        // The base has already handed out an enumerator. It is released and the output cleared, so
        // that the failed call neither leaks it nor leaves the caller a pointer to release.
        if (FAILED(hrRemote)) {
            (*ppiItems)->Release();
            *ppiItems = nullptr;
            return hrRemote;
        }
        // The cast selects the IUnknown constructor of CComVariant, which takes a reference of its
        // own for the length of the call.
        for (const CComPtr<IKItem>& item : remote)
            (*ppiItems)->Add(CComVariant(static_cast<IUnknown*>(item.p)), MissingArg());
        return hr;
    }
    STDMETHOD(Receive)(IKEnum* piWanted, VARIANT vFlags, IKEnum** ppiItems) override {
        // The base answers first, so the call is logged and the output list filled in by the time
        // the hook acts.
        HRESULT hr = CScriptedTransfer::Receive(piWanted, vFlags, ppiItems);
        if (onReceive) onReceive();
        return hr;
    }
};

// CreateInstance returns an object with a reference count of zero. The smart pointer takes the
// first reference before the object is set up, and the raw pointer is good only as long as that
// reference is held.
CComPtr<CPassiveTransfer> NewPassiveTransfer() {
    CComObject<CPassiveTransfer>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CPassiveTransfer>::CreateInstance(&p));
    CComPtr<CPassiveTransfer> transfer(p);
    p->capabilities = Caps({3});
    p->configuration = NewItem();
    Put(p->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS, CComVariant(L"uid-p"));
    Put(p->configuration, TRANSFER_CONFIG_PROPERTY_ACCEPTEDTYPES, TRANSFER_CONFIG_NS,
        StringArray({L"*"}));
    return transfer;
}

// A device list entry: the GUID and the date only.
CComPtr<IKItem> Entry(const std::wstring& guid, DATE date) {
    CComPtr<IKItem> entry = NewItem(guid);
    // DATE is a plain double, so without the explicit VT_DATE the variant would be typed as a
    // number (VT_R8).
    Put(entry, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(date, VT_DATE));
    return entry;
}

// How one run is made. The batcher is chosen when the service is initialized, not per run, so
// bBatcher has to match what the test passed to NewService; Run uses it only to decide on its
// closing wait.
struct RunMode {
    bool bAsync;
    bool bBatcher;
};

class PassiveRunTest : public SyncServiceTest {
protected:
    // The store exists before any service does, so a test can fill it first and then call
    // NewService.
    void SetUp() override {
        SyncServiceTest::SetUp();
        store = RealStore();
    }
    // The service is let go before the base fixture is torn down. The release does nothing if the
    // test has already let go of the service itself.
    void TearDown() override {
        sync.Release();
        SyncServiceTest::TearDown();
    }

    // A new service over piDS (the test's store when null), its sink advised.
    void NewService(bool bBatcher, IKDataStore* piDS = nullptr) {
        // May be called again within a test: the service and the sink are both replaced, so events
        // of the earlier service are not counted with the new one's. A failed ASSERT leaves only
        // this helper, not the test that called it.
        sync = NewSyncService();
        sink = AdviseSink(sync);
        ASSERT_EQ(S_OK, sync->Init(piDS ? piDS : store.p,
                                   I4(bBatcher ? EKSynchronizeFlags_UseDataStoreBatcher : 0)));
    }
    // One run; an asynchronous one is waited for until its last event (Completed, or
    // what ends an aborted run). Then every event of the run has arrived: a later event
    // of the service's own is waited for.
    HRESULT Run(IKTransfer* piTransfer, IKEnum* piItems, LONG flags, const RunMode& mode,
                LONG lastEvent = EKSyncEventType_Completed) {
        // Only the local copy of the flags changes; the caller passes the run's other flags and
        // leaves the asynchronous one to the mode.
        if (mode.bAsync) flags |= EKSynchronizeFlags_Asyncronous;
        HRESULT hr = sync->Synchronize(piTransfer, piItems, I4(flags));
        // A run that failed to start need not raise its last event, and waiting for it would only
        // use up the timeout.
        if (SUCCEEDED(hr) && mode.bAsync) {
            EXPECT_TRUE(WaitForSyncType(sink, lastEvent));
        }
        // A sync-table write raises no event; an added item raises one after every
        // event of the run.
        if (!mode.bBatcher) {
            // The extra item stays in the store. Tests that use this helper therefore ask the
            // store about particular GUIDs and do not compare its whole content.
            LONG status = 0;
            EXPECT_EQ(S_OK, sync->Add(PCItem(), MissingArg(), MissingArg(), &status));
            EXPECT_TRUE(WaitForSyncType(sink, EKSyncEventType_ItemAddedPC));
        }
        return hr;
    }
    // The passive calls the device saw, in order, with the GUIDs each carried.
    std::vector<std::pair<std::wstring, std::set<std::wstring>>> PassiveCalls(
        IKTransfer* piTransfer) {
        // The null check in the loop below turns a missing log into an empty result, which then
        // fails the caller's comparison instead of crashing.
        CComPtr<IKEnum> calls;
        EXPECT_EQ(S_OK, Control(piTransfer)->get_CallLog(&calls));
        std::vector<std::pair<std::wstring, std::set<std::wstring>>> result;
        for (LONG i = 0; calls && i < Count(calls); ++i) {
            CComPtr<IKItem> call = At(calls, i);
            std::wstring method =
                CKServiceCalls::ToText(Get(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS));
            // Other logged calls, such as SetItemStatus and Abort, are dropped here, so a test can
            // compare the whole sequence of the four; it reads the others through DeviceCalls.
            if (method != L"GetRemoteItems" && method != L"Receive" && method != L"Send" &&
                method != L"Delete")
                continue;
            // A set, so the order of the GUIDs within one call does not matter, while the order of
            // the calls does. A call logged without GUIDs gives an empty set, which is why
            // GetRemoteItems is expected with {}.
            std::set<std::wstring> guids;
            if (Has(call, KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS))
                for (const std::wstring& g :
                     Strings(Get(call, KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS)))
                    guids.insert(Canon(g));
            result.emplace_back(method, guids);
        }
        return result;
    }
    // Puts the item on the device only. The PC store is not touched, so the item counts as one the
    // PC lacks.
    CComPtr<IKItem> DeviceItem(IKTransfer* piTransfer, DATE date) {
        CComPtr<IKItem> item = PCItem(kJpeg, date);
        EXPECT_EQ(S_OK, Control(piTransfer)->PutDeviceItem(item));
        return item;
    }
    // Keeps the call order and repeated calls: a second Receive would appear twice and break an
    // exact comparison.
    std::vector<std::wstring> CallsOf(CScriptedTransfer* t,
                                      std::initializer_list<const wchar_t*> names) {
        std::vector<std::wstring> result;
        for (const std::wstring& call : t->Calls())
            for (const wchar_t* name : names)
                if (call == name) result.push_back(call);
        return result;
    }

    // Held by the fixture as well as by the service, so its content can still be read after the
    // service has been released.
    CComPtr<IKDataStore> store;
    CComPtr<IKSynchronization> sync;
    CComPtr<CEventSink> sink;
};

using Calls = std::vector<std::pair<std::wstring, std::set<std::wstring>>>;

class PassiveDeviceRunTest : public PassiveRunTest,
                             public ::testing::WithParamInterface<RunMode> {};

TEST_P(PassiveDeviceRunTest,
       FetchesWhatThePCLacksSendsWhatTheDeviceLacksAndDeletesWhatThePCLeftOut) {
    CComPtr<IKTransfer> transfer = MakeDevice(L"SN-PASSIVE", {3, 5});
    // The one object goes into both the store and the device, so GUID and date agree on both sides
    // and the item should appear in no Receive, Send or Delete.
    CComPtr<IKItem> same = Store(store, PCItem(kJpeg, kDate));
    ASSERT_EQ(S_OK, Control(transfer)->PutDeviceItem(same));
    CComPtr<IKItem> pcOnly = Store(store, PCItem(kJpeg, kDate));
    CComPtr<IKItem> deviceOnly = DeviceItem(transfer, kDate);
    NewService(GetParam().bBatcher);

    // The device's own item is not among the offered ones. It is therefore first fetched to the PC
    // and then deleted on the device as left out, and its GUID is expected in both Receive and
    // Delete.
    ASSERT_EQ(S_OK, Run(transfer, NewEnum({same, pcOnly}), 0, GetParam()));

    std::wstring s = Canon(GuidOf(same)), p = Canon(GuidOf(pcOnly)), d = Canon(GuidOf(deviceOnly));
    EXPECT_EQ((Calls{{L"GetRemoteItems", {}}, {L"Receive", {d}}, {L"Send", {p}}, {L"Delete", {d}}}),
              PassiveCalls(transfer));
    // The device's item was stored first: its copy on the PC is the one left.
    sync.Release();
    EXPECT_EQ(1u, StoredGuids(store).count(d));
    // The common item is untouched, the PC's item has arrived and the fetched one is gone.
    EXPECT_EQ((std::set<std::wstring>{s, p}), DeviceGuids(transfer));
    // The transfer heard of the received item (capability 5), once.
    std::vector<CComPtr<IKItem>> reports = DeviceCalls(transfer, L"SetItemStatus");
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(std::vector<std::wstring>{GuidOf(deviceOnly)},
              Strings(Get(reports[0], KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS)));
}

TEST_P(PassiveDeviceRunTest, ReceiveIsAlwaysCalledAndSendAndDeleteOnlyWithSomethingToDo) {
    CComPtr<IKTransfer> transfer = MakeDevice(L"SN-PASSIVE", {3});
    NewService(GetParam().bBatcher);
    // Store, device and offered list are all empty. The exact comparison below proves the absence
    // of Send and Delete as well as the presence of Receive.
    ASSERT_EQ(S_OK, Run(transfer, NewEnum(), 0, GetParam()));
    EXPECT_EQ((Calls{{L"GetRemoteItems", {}}, {L"Receive", {}}}), PassiveCalls(transfer));
}

INSTANTIATE_TEST_SUITE_P(Modes, PassiveDeviceRunTest,
                         ::testing::Values(RunMode{false, false}, RunMode{true, false},
                                           RunMode{false, true}, RunMode{true, true}),
                         [](const ::testing::TestParamInfo<RunMode>& info) {
                             // Gives suffixes such as AsyncBatched. GoogleTest requires them to be
                             // unique and made of letters, digits or underscores.
                             return std::string(info.param.bAsync ? "Async" : "Sync") +
                                    (info.param.bBatcher ? "Batched" : "Direct");
                         });

// All the cases share one device and one run, so the single Receive must carry exactly the GUIDs
// of the cases marked as fetched.
TEST_F(PassiveRunTest, FetchesOnlyWhatThePCLacksOrHoldsOlderByMoreThanASecond) {
    CComPtr<IKTransfer> transfer = MakeDevice(L"SN-PASSIVE", {3});
    struct Case {
        const char* what;
        // Otherwise the schema type of the PC's copy, since links are compared by date just as
        // items are.
        const wchar_t* pcKind;  // null: the PC lacks it
        // Added to the device's date; the PC's copy stays at kDate. A negative value makes the
        // device's copy the older one.
        double deviceLater;     // seconds
        bool bFetched;
    };
    const Case cases[] = {
        {"absent on the PC", nullptr, 0, true},
        {"two seconds newer on the device", SCHEMA_TYPE_ITEM, 2, true},
        {"1.5 seconds newer on the device", SCHEMA_TYPE_ITEM, 1.5, true},
        {"the same", SCHEMA_TYPE_ITEM, 0, false},
        {"half a second newer on the device", SCHEMA_TYPE_ITEM, 0.5, false},
        {"older on the device", SCHEMA_TYPE_ITEM, -5, false},
        {"a link two seconds newer on the device", SCHEMA_TYPE_LINK, 2, true},
        {"a link, the same", SCHEMA_TYPE_LINK, 0, false},
    };
    std::set<std::wstring> expected;
    for (const Case& c : cases) {
        // For 1.5 seconds the device's date is 45000 plus 1.5/86400 of a day, past the one-second
        // tolerance; for 0.5 it stays within it.
        CComPtr<IKItem> onDevice = PCItem(kJpeg, kDate + c.deviceLater * kSecond);
        if (c.pcKind) {
            // Built with the device item's GUID, because the two copies are matched by it; a fresh
            // GUID would make every case look absent on the PC.
            CComPtr<IKItem> onPC = NewItem(GuidOf(onDevice));
            onPC->put_SchemaType(CComBSTR(c.pcKind));
            Put(onPC, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(kDate, VT_DATE));
            // A link needs two ends. New GUIDs that belong to no stored item are enough, as only
            // the link's own date matters here.
            if (std::wstring(c.pcKind) == SCHEMA_TYPE_LINK) {
                Put(onPC, METADATA_PROPERTY_FROMGUID, METADATA_NS,
                    CComVariant(GuidOf(NewItem()).c_str()));
                Put(onPC, METADATA_PROPERTY_TOGUID, METADATA_NS,
                    CComVariant(GuidOf(NewItem()).c_str()));
            }
            Store(store, onPC);
        }
        ASSERT_EQ(S_OK, Control(transfer)->PutDeviceItem(onDevice)) << c.what;
        if (c.bFetched) expected.insert(Canon(GuidOf(onDevice)));
    }
    // Nothing is offered and nothing deleted: only the fetch is looked at.
    NewService(false);
    // The offered list is empty, so without the preserve flag every item on the device would count
    // as left out and be due for deletion.
    ASSERT_EQ(S_OK, Run(transfer, NewEnum(), EKSynchronizeFlags_PreserveRemoteItems,
                        RunMode{false, false}));

    Calls calls = PassiveCalls(transfer);
    // Stops the test before calls[1] is read from a list that may be too short.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(L"Receive", calls[1].first);
    // Four GUIDs: the absent item, the two newer by 2 and 1.5 seconds, and the newer link.
    EXPECT_EQ(expected, calls[1].second);
}

TEST_F(PassiveRunTest, TheTransfersItemEventsAreLeftAloneWhileTheRoutineRunsAndStillPassedOn) {
    CComPtr<CPassiveTransfer> transfer = NewPassiveTransfer();
    // Only the third is in the store. Acting on the events would thus show either way: the first
    // would appear there, or the third would vanish.
    CComPtr<IKItem> received = PCItem(), sent = PCItem(), deleted = Store(store, PCItem());
    const LONG types[] = {TRANSFER_EVENT_TYPE_ITEMRECEIVED, TRANSFER_EVENT_TYPE_ITEMSENT,
                          TRANSFER_EVENT_TYPE_ITEMDELETED, TRANSFER_EVENT_TYPE_ERROR};
    NewService(false);
    // Raw pointers, because the transfer owns the hook: a counted pointer to the transfer inside
    // it would keep the transfer alive forever.
    CScriptedTransfer* t = transfer;
    CEventSink* s = sink;
    // The other locals are captured by reference. That holds because the run is synchronous, so
    // the hook is called and finished while this test's frame still exists.
    transfer->onReceive = [&, t, s] {
        for (LONG type : types) {
            // The error event concerns no item, so it is raised by type alone.
            if (type == TRANSFER_EVENT_TYPE_ERROR)
                t->RaiseType(type);
            else
                t->RaiseItem(type, type == TRANSFER_EVENT_TYPE_ITEMRECEIVED ? received
                                   : type == TRANSFER_EVENT_TYPE_ITEMSENT   ? sent
                                                                            : deleted);
        }
        // The routine goes on only once the service has passed every one of them on.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // Counts only events that carry a transfer type, as the service raises events of its own
        // into the same sink. The deadline keeps a lost event from hanging the run; the comparison
        // after it then fails.
        for (;;) {
            size_t seen = 0;
            for (const CComPtr<IKItem>& e : s->Events())
                if (TransferType(e)) ++seen;
            if (seen >= std::size(types) || std::chrono::steady_clock::now() > deadline) break;
            // Waits for one event more than there are now, at most 100 ms, and then counts again,
            // because the event that ends the wait may be of another kind.
            s->WaitForCount(s->Events().size() + 1, 100);
        }
    };
    ASSERT_EQ(S_OK, Run(transfer, NewEnum(), 0, RunMode{false, false}));

    std::vector<LONG> forwarded;
    // TransferType gives zero for an event that is not the transfer's, and the condition skips it.
    for (const CComPtr<IKItem>& e : sink->Events())
        if (LONG type = TransferType(e)) forwarded.push_back(type);
    // Equality of the whole list shows that each event was passed on once and in the order raised.
    EXPECT_EQ(std::vector<LONG>(std::begin(types), std::end(types)), forwarded);
    // Nothing was stored, recorded or deleted for them, and the error ended nothing.
    EXPECT_EQ(0u, StoredGuids(store).count(Canon(GuidOf(received))));
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(deleted))));
    EXPECT_TRUE(SyncedGuids(store).empty());
    // ItemAddedPC is left out of this list because Run itself adds an item after the run, which
    // raises that event.
    for (LONG type : {EKSyncEventType_ItemAddedTransfer, EKSyncEventType_ItemDeletedTransfer,
                      EKSyncEventType_Error})
        EXPECT_EQ(0u, CountOf(sink, type)) << type;
    EXPECT_EQ(1u, CountOf(sink, EKSyncEventType_Completed));
}

TEST_F(PassiveRunTest, TheIgnoreFlagIsRestoredAfterSuccessAndAfterFailure) {
    // In the second pass GetRemoteItems fails, which ends the run early; the flag must be restored
    // on that path too.
    for (HRESULT hrRemote : {S_OK, E_FAIL}) {
        CComPtr<CPassiveTransfer> transfer = NewPassiveTransfer();
        transfer->hrRemote = hrRemote;
        // A new service for each pass, so neither its events nor a flag left set can carry over
        // from the first pass to the second.
        NewService(false);
        HRESULT hr = sync->Synchronize(transfer, NewEnum(), I4(0));
        EXPECT_EQ(SUCCEEDED(hrRemote), SUCCEEDED(hr)) << hrRemote;
        // After the run the transfer's received item is the service's to store again.
        CComPtr<IKItem> item = PCItem();
        // The same event that had no effect on the store during a run in the test above; raised
        // after the run, it must lead to a stored item.
        transfer->RaiseItem(TRANSFER_EVENT_TYPE_ITEMRECEIVED, item);
        auto forwarded = [&] {
            for (const CComPtr<IKItem>& e : sink->Events())
                if (TransferType(e) == TRANSFER_EVENT_TYPE_ITEMRECEIVED) return true;
            return false;
        };
        // At most 100 waits of 100 ms, about ten seconds, ending as soon as the event has arrived.
        for (int i = 0; i < 100 && !forwarded(); ++i)
            sink->WaitForCount(sink->Events().size() + 1, 100);
        ASSERT_TRUE(forwarded()) << hrRemote;
        EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(item)))) << hrRemote;
    }
}

// A run with something to send (a PC item the device lacks) and something to delete (a
// device item the PC holds but left out of the run).
struct AbortCase {
    // Becomes the suffix of the test's name, so it must stay unique and free of spaces.
    const char* what;
    bool bAsync;
};

class PassiveAbortTest : public PassiveRunTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(PassiveAbortTest, AFatalStoreErrorStopsTheRunBeforeSendAndDeleteAndEndsItWithTheError) {
    CComPtr<IKTransfer> transfer = MakeDevice(L"SN-PASSIVE", {3});
    // Offered to the run but absent from the device, so a run that went on would have to call
    // Send.
    CComPtr<IKItem> toSend = Store(store, PCItem());
    // On both sides but not offered, so a run that went on would have to call Delete.
    CComPtr<IKItem> toDelete = Store(store, PCItem());
    ASSERT_EQ(S_OK, Control(transfer)->PutDeviceItem(toDelete));
    CComPtr<IKItem> fatal = DeviceItem(transfer, kDate);
    // Points into the wrapper without a reference of its own, so it is usable only while the
    // wrapped store is held.
    CFailingStore* failing = nullptr;
    CComPtr<IKDataStore> wrapped = NewFailingStore(store, &failing);
    // Only writes of this GUID are set to fail. The device alone holds the item, so the run is
    // bound to fetch it and try to store it.
    failing->FailWrites(GuidOf(fatal), SYNC_ERR_FATAL_EXTERNAL);
    NewService(false, wrapped);

    HRESULT hr = Run(transfer, NewEnum({toSend}), 0, RunMode{GetParam().bAsync, false},
                     EKSyncEventType_Aborted);
    // A synchronous caller gets the error as the result of Synchronize. An asynchronous one has
    // had its S_OK by then and learns of the error from the events alone.
    if (!GetParam().bAsync) {
        EXPECT_EQ(E_EXCEPTION_XML, hr);
        EXPECT_TRUE(HasCode(LastError(), SYNC_ERR_FATAL_EXTERNAL));
    } else {
        EXPECT_EQ(S_OK, hr);
    }
    std::wstring f = Canon(GuidOf(fatal));
    // The fatal item was still fetched, since the error arises only when it is stored; nothing
    // follows on the device although both a send and a delete were due.
    EXPECT_EQ((Calls{{L"GetRemoteItems", {}}, {L"Receive", {f}}}), PassiveCalls(transfer));
    std::vector<CComPtr<IKItem>> aborts = DeviceCalls(transfer, L"Abort");
    ASSERT_EQ(1u, aborts.size());
    CComVariant reason = Get(aborts[0], KTRANSFER_CALLLOG_REASON, KTRANSFER_CALLLOG_NS);
    EXPECT_EQ(VT_INT, reason.vt);
    EXPECT_EQ(0x01000000, reason.intVal);
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Aborted));
    std::vector<CComPtr<IKItem>> errors = EventsOf(sink, EKSyncEventType_Error);
    ASSERT_EQ(1u, errors.size());
    EXPECT_TRUE(HasCode(ErrorOf(errors[0]), SYNC_ERR_FATAL_EXTERNAL));
    EXPECT_EQ(0u, CountOf(sink, EKSyncEventType_Completed));
    // The item due for deletion must still be on the device after the abort.
    EXPECT_EQ(1u, DeviceGuids(transfer).count(Canon(GuidOf(toDelete))));
}

TEST_P(PassiveAbortTest, AClientsAbortStopsTheRunBeforeSendAndDeleteAndEndsItAbortedThenCompleted) {
    CComPtr<CPassiveTransfer> transfer = NewPassiveTransfer();
    CComPtr<IKItem> toSend = Store(store, PCItem());
    CComPtr<IKItem> toDelete = Store(store, PCItem());
    // The device lists only the item the run leaves out, which makes it due for deletion and
    // leaves the other due for sending.
    transfer->remote = {Entry(GuidOf(toDelete), kDate)};
    NewService(false);
    // Not counted: the transfer is held by the service it would then hold.
    IKSynchronization* service = sync;
    // Abort is called from inside Receive, so the run is certain to be in progress, in the
    // synchronous mode as well.
    transfer->onReceive = [service] { EXPECT_EQ(S_OK, service->Abort()); };

    // A client's abort is no failure: the result is S_OK in both modes, and the asynchronous run
    // is waited for until Completed, not Aborted as after the fatal error.
    EXPECT_EQ(S_OK, Run(transfer, NewEnum({toSend}), 0, RunMode{GetParam().bAsync, false}));
    EXPECT_EQ((std::vector<std::wstring>{L"GetRemoteItems", L"Receive", L"Abort"}),
              CallsOf(transfer, {L"GetRemoteItems", L"Receive", L"Send", L"Delete", L"Abort"}));
    // Aborted once, then Completed, as an aborted active run ends.
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    std::vector<CComPtr<IKItem>> aborted = EventsOf(sink, EKSyncEventType_Aborted);
    std::vector<CComPtr<IKItem>> completed = EventsOf(sink, EKSyncEventType_Completed);
    ASSERT_EQ(1u, aborted.size());
    ASSERT_EQ(1u, completed.size());
    std::vector<CComPtr<IKItem>> all = sink->Events();
    // The position of an event in the order the sink received it, found by object identity.
    auto at = [&](IKItem* e) { return std::find(all.begin(), all.end(), e) - all.begin(); };
    EXPECT_LT(at(aborted[0]), at(completed[0]));
    EXPECT_EQ(0u, CountOf(sink, EKSyncEventType_Error));
}

INSTANTIATE_TEST_SUITE_P(Modes, PassiveAbortTest,
                         ::testing::Values(AbortCase{"Sync", false}, AbortCase{"Async", true}),
                         [](const ::testing::TestParamInfo<AbortCase>& info) {
                             return std::string(info.param.what);
                         });

// The parameter says whether the service uses the batcher.
class PassiveDeleteTest : public PassiveRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PassiveDeleteTest, TheDeleteListWaitsForTheClientsFlush) {
    CComPtr<IKTransfer> transfer = MakeDevice(L"SN-PASSIVE", {3});
    CComPtr<IKItem> deviceOnly = DeviceItem(transfer, kDate);
    NewService(GetParam());
    // The client decides once asked to flush, on a thread of its own.
    std::atomic<DWORD> clientThread{0};
    std::thread client([&] {
        // COM is initialized per thread, and this new one calls the service directly.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        clientThread = GetCurrentThreadId();
        // If the event never comes, the wait times out and the thread still ends, so the join
        // below cannot hang on it.
        if (WaitForSyncType(sink, EKSyncEventType_FlushRemoteItemDelete)) {
            // The client first names the item to delete, then flushes with a null item to say that
            // its list is complete.
            EXPECT_EQ(S_OK, sync->SetRemoteItemDelete(NewItem(GuidOf(deviceOnly)),
                                                      I4(EKRemoteItemDeleteMode_HardDelete)));
            EXPECT_EQ(S_OK, sync->SetRemoteItemDelete(nullptr, I4(EKRemoteItemDeleteMode_Flush)));
        }
        CoUninitialize();
    });
    HRESULT hr = Run(transfer, NewEnum(), EKSynchronizeFlags_UseSetRemoteItemDelete,
                     RunMode{true, GetParam()});
    // Joined before the result is asserted: a failing ASSERT returns at once, and destroying a
    // thread that is still joinable terminates the process.
    client.join();
    ASSERT_EQ(S_OK, hr);
    EXPECT_LE(1u, CountOf(sink, EKSyncEventType_QueryRemoteItemDelete));
    std::wstring d = Canon(GuidOf(deviceOnly));
    // The item is fetched before it is deleted. No Send appears because the run was offered
    // nothing.
    EXPECT_EQ((Calls{{L"GetRemoteItems", {}}, {L"Receive", {d}}, {L"Delete", {d}}}),
              PassiveCalls(transfer));
    // The routine sent the list, not the client's flush after the run.
    std::vector<CComPtr<IKItem>> deletes = DeviceCalls(transfer, L"Delete");
    ASSERT_EQ(1u, deletes.size());
    // The thread that made the Delete call is compared with the client's; they would be equal if
    // the flush itself had sent the list.
    EXPECT_NE(static_cast<ULONG>(clientThread),
              Get(deletes[0], KTRANSFER_CALLLOG_THREADID, KTRANSFER_CALLLOG_NS).ulVal);
}

TEST_P(PassiveDeleteTest, NoItemIsDeletedOnTheDeviceWhoseCopyThePCFailedToCommit) {
    CComPtr<IKTransfer> transfer = MakeDevice(L"SN-PASSIVE", {3});
    // Neither can be stored; only the second was synchronized with this transfer before
    // (and deleted on the PC since).
    CComPtr<IKItem> failed = DeviceItem(transfer, kDate);
    CComPtr<IKItem> synchronized = DeviceItem(transfer, kDate);
    CFailingStore* failing = nullptr;
    CComPtr<IKDataStore> wrapped = NewFailingStore(store, &failing);
    // Unlike the fatal code in the abort test, this error costs only the item it belongs to: the
    // run is expected to go on and return S_OK.
    failing->FailWrites(GuidOf(failed), 1234);
    failing->FailWrites(GuidOf(synchronized), 1234);
    NewService(GetParam(), wrapped);
    CComPtr<IKItem> record;
    ASSERT_EQ(S_OK, sync->GetTransferItem(transfer, &record));
    // Writes only the synchronization record for this item and transfer, not the item. The service
    // thus knows the item as one the PC once had, although the store lacks it.
    ASSERT_EQ(S_OK, sync->SetItemSyncState(record, synchronized, kDate, MissingArg()));

    ASSERT_EQ(S_OK, Run(transfer, NewEnum(), 0, RunMode{false, GetParam()}));
    std::wstring f = Canon(GuidOf(failed)), s = Canon(GuidOf(synchronized));
    // Both are fetched and neither is stored. The first stays on the device, which holds the only
    // copy; the second is deleted because its record shows it was synchronized before.
    EXPECT_EQ((Calls{{L"GetRemoteItems", {}}, {L"Receive", {f, s}}, {L"Delete", {s}}}),
              PassiveCalls(transfer));
    EXPECT_EQ(std::set<std::wstring>{f}, DeviceGuids(transfer));
}

INSTANTIATE_TEST_SUITE_P(Modes, PassiveDeleteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Batched" : "Direct");
                         });

}  // namespace
}  // namespace synctest
