// The passive routine: the service drives a transfer that answers capability 3 only,
// through GetRemoteItems, Receive, Send and Delete, and stores what it fetched as if it
// had been received; meanwhile the transfer's own item events are left alone.
#include <future>
#include <thread>

#include "SyncServiceTestSupport.h"
#include "common/JVariant.h"

namespace synctest {
namespace {

// Each test gets an initialised service, a scripted transfer with capability 3 and that transfer's
// record from the service. Tests fill the device through OnDevice and then read back which calls
// the routine made.
class PassiveRoutineTest : public InitializedServiceTest {
protected:
    void SetUp() override {
        InitializedServiceTest::SetUp();
        transfer = NewScriptedTransfer(Caps({3}));
        transfer->bAbortRaisesEvent = false;  // no exchange of its own to end
        // The list starts empty but must exist, since OnDevice appends to it.
        transfer->remoteItems = NewEnum();
        ASSERT_EQ(S_OK, sync->GetTransferItem(transfer, &record));
    }

    // An item on the device: listed with its GUID and date, handed out in full.
    CComPtr<IKItem> OnDevice(DATE date = kBase, const std::wstring& guid = {}) {
        CComPtr<IKItem> item = PCItem(kJpeg, date);
        if (!guid.empty()) item->put_GUID(CComBSTR(guid.c_str()));
        // The listed entry is a second item that shares only the GUID and the date. The full item
        // goes into deviceItems, so the routine has to call Receive to get the content.
        CComPtr<IKItem> listed = NewItem(GuidOf(item));
        Put(listed, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(date, VT_DATE));
        CKServiceCalls::Append(transfer->remoteItems, listed, MissingArg());
        transfer->deviceItems.push_back(item);
        return item;
    }
    // The routine's calls of the four passive methods, in order.
    std::vector<std::wstring> RoutineCalls() {
        // Other calls in the transfer's log are left out, so tests can compare the whole result
        // with an exact sequence.
        std::vector<std::wstring> calls;
        for (const std::wstring& c : transfer->Calls())
            if (c == L"GetRemoteItems" || c == L"Receive" || c == L"Send" || c == L"Delete")
                calls.push_back(c);
        return calls;
    }

    CComPtr<CScriptedTransfer> transfer;
    CComPtr<IKItem> record;
};

TEST_F(PassiveRoutineTest, ReceiveIsAlwaysCalledAndSendAndDeleteOnlyWithSomethingToDo) {
    struct Case {
        const char* name;
        // Built lazily, since the last case puts an item on the current transfer, which is
        // replaced for every case.
        std::function<CComPtr<IKEnum>()> build;
        std::vector<std::wstring> calls;
    };
    const Case cases[] = {
        {"nothing anywhere", [] { return NewEnum(); },
         {L"GetRemoteItems", L"Receive"}},
        {"a PC item the device lacks",
         [this] { return NewEnum({Store(store, PCItem())}); },
         {L"GetRemoteItems", L"Receive", L"Send"}},
        {"a device item the PC synchronized and deleted since",
         [this] {
             CComPtr<IKItem> gone = OnDevice();
             // The item is marked as synchronized with this transfer but never put in the store,
             // which is how the routine recognises a deletion on the PC. It therefore asks for
             // Delete instead of fetching the item again.
             EXPECT_EQ(S_OK, sync->SetItemSyncState(record, gone, kBase, MissingArg()));
             return NewEnum();
         },
         {L"GetRemoteItems", L"Receive", L"Delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transfer = NewScriptedTransfer(Caps({3}));
        transfer->remoteItems = NewEnum();
        // Must follow the two lines above: build may call OnDevice, which fills the transfer and
        // list just created.
        CComPtr<IKEnum> items = c.build();
        ASSERT_EQ(S_OK, sync->Synchronize(transfer, items, MissingArg()));
        EXPECT_EQ(c.calls, RoutineCalls());
    }
}

TEST_F(PassiveRoutineTest, OnlyWhatThePCLacksOrHoldsOlderByMoreThanASecondIsFetched) {
    struct Case {
        const char* name;
        DATE pcDate;  // 0: not on the PC
        DATE deviceDate;
        bool bLink;
        bool bFetched;
    };
    // The device date must lead by more than one second. Two seconds ahead is fetched, half a
    // second ahead counts as the same, and two seconds behind is never fetched.
    const Case cases[] = {
        {"absent", 0, kBase, false, true},
        {"two seconds newer on the device", kBase, kBase + 2 * kSecond, false, true},
        {"a link two seconds newer on the device", kBase, kBase + 2 * kSecond, true, true},
        {"the same", kBase, kBase, false, false},
        {"half a second newer on the device", kBase, kBase + kSecond / 2, false, false},
        {"older on the device", kBase, kBase - 2 * kSecond, false, false},
    };
    std::vector<std::wstring> expected;
    for (const Case& c : cases) {
        // In the "absent" case the item is made only for its GUID and is not stored, because its
        // pcDate is 0.
        CComPtr<IKItem> pc = c.bLink ? NewItem() : PCItem(kJpeg, c.pcDate);
        if (c.bLink) {
            pc->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK));
            // Both ends of the link name the transfer's record, an item that already exists, so
            // the case needs no further items.
            Put(pc, METADATA_PROPERTY_FROMGUID, METADATA_NS, CComVariant(GuidOf(record).c_str()));
            Put(pc, METADATA_PROPERTY_TOGUID, METADATA_NS, CComVariant(GuidOf(record).c_str()));
            Put(pc, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(c.pcDate, VT_DATE));
        }
        if (c.pcDate != 0) Store(store, pc);
        // The device copy takes the PC item's GUID, which is what pairs the two for the date
        // comparison.
        OnDevice(c.deviceDate, GuidOf(pc));
        if (c.bFetched) expected.push_back(Canon(GuidOf(pc)));
    }
    // The client offers no items, and device items that are not offered can be deleted, so the
    // flag keeps deletion out of this test.
    ASSERT_EQ(S_OK, sync->Synchronize(transfer, NewEnum(), I4(EKSynchronizeFlags_PreserveRemoteItems)));
    std::vector<std::vector<std::wstring>> receives = transfer->Receives();
    // All fetches go out in one Receive call, in the order the device listed them: here the first
    // three cases.
    ASSERT_EQ(1u, receives.size());
    EXPECT_EQ(expected, receives[0]);
}

TEST_F(PassiveRoutineTest, TheTransfersItemEventsAreLeftAloneDuringTheRoutineAndHandledAfterIt) {
    CComPtr<IKItem> during = Store(store, PCItem()), after = Store(store, PCItem());
    CComPtr<IKItem> duringEvent = CScriptedTransfer::ItemEvent(TRANSFER_EVENT_TYPE_ITEMSENT, during);
    transfer->onCall = [&](const std::wstring& call) {
        // Raising the event from inside GetRemoteItems guarantees that the routine is running when
        // it arrives.
        if (call == L"GetRemoteItems") transfer->RaiseDirect(duringEvent);
    };
    ASSERT_EQ(S_OK, sync->Synchronize(transfer, NewEnum(), MissingArg()));
    EXPECT_EQ(0u, SyncedGuids(store).count(Canon(GuidOf(during))));
    // Passed on all the same.
    AwaitEarlierEvents(sync, sink);
    bool bForwarded = false;
    // IsEqualObject compares COM identity, so the sink must have been given this very event object
    // and not a copy.
    for (const CComPtr<IKItem>& e : sink->Events()) bForwarded |= e.IsEqualObject(duringEvent);
    EXPECT_TRUE(bForwarded);

    // After a failed routine as after a successful one, the events count again.
    transfer->onCall = nullptr;
    transfer->hrGetRemoteItems = E_FAIL;
    EXPECT_EQ(E_EXCEPTION_XML, sync->Synchronize(transfer, NewEnum(), MissingArg()));
    transfer->RaiseDirect(CScriptedTransfer::ItemEvent(TRANSFER_EVENT_TYPE_ITEMSENT, after));
    // Checked straight after RaiseDirect with no wait, so the event must have been handled by the
    // time the call returns.
    EXPECT_EQ(1u, SyncedGuids(store).count(Canon(GuidOf(after))));
}

TEST_F(PassiveRoutineTest, AFatalStoreErrorStopsEverySendAndDeleteAndEndsTheRunWithIt) {
    CFailingStore* failing = nullptr;
    CComPtr<IKDataStore> piFailing = NewFailingStore(store, &failing);
    // Initialises the service again, now on a store that wraps the real one and can refuse writes
    // for chosen GUIDs.
    InitService(sync, piFailing);
    CComPtr<IKItem> doomed = OnDevice(), later = OnDevice();
    failing->FailWrites(GuidOf(doomed), SYNC_ERR_FATAL_EXTERNAL);
    // This item gives Delete something to do and toSend does the same for Send, so their absence
    // from the calls below is due to the fatal error and not to a lack of work.
    CComPtr<IKItem> gone = OnDevice();  // synchronized and deleted on the PC since
    ASSERT_EQ(S_OK, sync->SetItemSyncState(record, gone, kBase, MissingArg()));
    CComPtr<IKItem> toSend = Store(store, PCItem());

    ASSERT_EQ(E_EXCEPTION_XML, sync->Synchronize(transfer, NewEnum({toSend}), MissingArg()));
    EXPECT_TRUE(HasCode(LastError(), SYNC_ERR_FATAL_EXTERNAL));
    EXPECT_EQ((std::vector<std::wstring>{L"GetRemoteItems", L"Receive"}), RoutineCalls());
    std::vector<CComVariant> reasons = transfer->AbortReasons();
    ASSERT_EQ(1u, reasons.size());
    EXPECT_EQ(0x01000000, reasons[0].intVal);
    AwaitEarlierEvents(sync, sink);
    // A fatal error ends the run with one Error event and no Completed, unlike a client abort,
    // which still ends with Completed.
    EXPECT_EQ(1u, CountOf(sink, EKSyncEventType_Error));
    EXPECT_EQ(0u, CountOf(sink, EKSyncEventType_Completed));
}

TEST_F(PassiveRoutineTest, AClientAbortStopsTheRemainingCallsAndEndsAbortedThenCompleted) {
    OnDevice();
    transfer->onCall = [&](const std::wstring& call) {
        // Aborting from inside Receive fixes the moment: the call under way finishes, and Send,
        // which has a PC item waiting, must not follow.
        if (call == L"Receive") sync->Abort();
    };
    ASSERT_EQ(S_OK, sync->Synchronize(transfer, NewEnum({Store(store, PCItem())}), MissingArg()));
    EXPECT_EQ((std::vector<std::wstring>{L"GetRemoteItems", L"Receive"}), RoutineCalls());
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    // Only the two closing event types are kept, so the comparison checks their order and number
    // whatever other events came between.
    EXPECT_EQ((std::vector<LONG>{EKSyncEventType_Aborted, EKSyncEventType_Completed}),
              [&] {
                  std::vector<LONG> ends;
                  for (LONG t : SyncTypes(sink))
                      if (t == EKSyncEventType_Aborted || t == EKSyncEventType_Completed) ends.push_back(t);
                  return ends;
              }());
}

TEST_F(PassiveRoutineTest, TheDeleteListWaitsForTheClientsFlush) {
    CComPtr<IKItem> kept = Store(store, PCItem());
    OnDevice(kBase, GuidOf(kept));  // on the device, no longer offered by the PC
    // The run has to be asynchronous: the routine waits for the client's flush, and this same
    // thread must be free to give it.
    ASSERT_EQ(S_OK, sync->Synchronize(transfer, NewEnum(),
                                      I4(EKSynchronizeFlags_Asyncronous |
                                         EKSynchronizeFlags_UseSetRemoteItemDelete)));
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_FlushRemoteItemDelete));
    // The client answers the question only when asked to flush.
    CComPtr<IKItem> asked = ItemOf(EventsOf(sink, EKSyncEventType_QueryRemoteItemDelete).at(0));
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(asked, I4(EKRemoteItemDeleteMode_HardDelete)));
    // A null item with the Flush mode answers for no single item; it tells the waiting routine
    // that the answers are complete and the delete list can be sent.
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(nullptr, I4(EKRemoteItemDeleteMode_Flush)));
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    std::vector<std::vector<std::wstring>> deletes = transfer->Deletes();
    ASSERT_EQ(1u, deletes.size());
    EXPECT_EQ(std::vector<std::wstring>{L"-" + Canon(GuidOf(kept))}, deletes[0]);
    // Sent by the routine, not by the client's flush after it.
    EXPECT_NE(std::this_thread::get_id(), transfer->DeleteThreads().at(0));
}

TEST_F(PassiveRoutineTest, ADeviceItemWhosePCCopyWasNotStoredIsNotDeletedOnTheDevice) {
    CFailingStore* failing = nullptr;
    CComPtr<IKDataStore> piFailing = NewFailingStore(store, &failing);
    // The rule has to hold both when items are written directly and when writes go through the
    // batcher. Each round uses a new transfer, so its Deletes list starts empty.
    for (LONG initFlags : {LONG{0}, LONG{EKSynchronizeFlags_UseDataStoreBatcher}}) {
        SCOPED_TRACE(initFlags);
        transfer = NewScriptedTransfer(Caps({3}));
        transfer->remoteItems = NewEnum();
        InitService(sync, piFailing, initFlags);
        CComPtr<IKItem> refused = OnDevice(), taken = OnDevice();
        // Unlike SYNC_ERR_FATAL_EXTERNAL, this code fails one item only: the run goes on and
        // Synchronize still returns S_OK.
        failing->FailWrites(GuidOf(refused), 4242);
        ASSERT_EQ(S_OK, sync->Synchronize(transfer, NewEnum(), MissingArg()));
        std::vector<std::vector<std::wstring>> deletes = transfer->Deletes();
        ASSERT_EQ(1u, deletes.size());
        // Neither item was offered by the PC, so both would be due for deletion once fetched. Only
        // the stored one is deleted; for the refused one the device still holds the only copy.
        EXPECT_EQ(std::vector<std::wstring>{L"-" + Canon(GuidOf(taken))}, deletes[0]);
    }
}

// ---- Against the simulated device -----------------------------------------------------------

struct PassiveMode {
    // bAsync adds the asynchronous flag to Synchronize, while bBatcher is passed to InitService,
    // so the two can be combined freely.
    bool bAsync;
    bool bBatcher;
};

class PassiveDeviceTest : public SyncServiceTest, public ::testing::WithParamInterface<PassiveMode> {};

TEST_P(PassiveDeviceTest, SendsThePCItemsAndFetchesTheDevicesInTheRoutinesOrder) {
    CComPtr<IKDataStore> store = RealStore();
    CComPtr<IKTransfer> device = MakeDevice(L"SN-PASSIVE", {3, 5});
    CComPtr<IKTransferTestControl> control = Control(device);
    CComPtr<IKItem> onDevice = PCItem();
    ASSERT_EQ(S_OK, control->PutDeviceItem(onDevice));
    CComPtr<IKItem> onPC = Store(store, PCItem());

    CComPtr<IKSynchronization> sync = NewSyncService();
    CComPtr<CEventSink> sink = AdviseSink(sync);
    InitService(sync, store, GetParam().bBatcher ? EKSynchronizeFlags_UseDataStoreBatcher : 0);
    LONG flags = EKSynchronizeFlags_UpdateTransferItemLinks | EKSynchronizeFlags_PreserveRemoteItems;
    if (GetParam().bAsync) flags |= EKSynchronizeFlags_Asyncronous;
    ASSERT_EQ(S_OK, sync->Synchronize(device, NewEnum({onPC}), I4(flags)));
    // In the asynchronous modes Synchronize returns before the work is done, so the store and the
    // device may be read only after Completed.
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    sync.Release();  // commits what the batcher holds

    std::vector<std::wstring> order;
    // The device's log is read one method at a time, so the overall order has to be rebuilt from
    // the sequence number of each call, put in front of the method name.
    for (const wchar_t* method : {L"GetRemoteItems", L"Receive", L"Send", L"Delete"})
        for (const CComPtr<IKItem>& call : DeviceCalls(device, method))
            order.push_back(std::to_wstring(CJVariant::ToInt(
                                Get(call, KTRANSFER_CALLLOG_SEQUENCE, KTRANSFER_CALLLOG_NS))) +
                            L" " + method);
    // Compares by number, as stol stops at the space: as plain text "10 Send" would sort before "9
    // Receive".
    std::sort(order.begin(), order.end(), [](const std::wstring& a, const std::wstring& b) {
        return std::stol(a) < std::stol(b);
    });
    std::vector<std::wstring> methods;
    for (const std::wstring& o : order) methods.push_back(o.substr(o.find(L' ') + 1));
    // Delete is missing because PreserveRemoteItems is set, although the device's item was not
    // among those offered.
    EXPECT_EQ((std::vector<std::wstring>{L"GetRemoteItems", L"Receive", L"Send"}), methods);

    std::set<std::wstring> onDeviceNow = DeviceGuids(device);
    EXPECT_EQ(1u, onDeviceNow.count(Canon(GuidOf(onPC))));
    EXPECT_EQ(1u, onDeviceNow.count(Canon(GuidOf(onDevice))));
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(onDevice))));
    // The fetched item is linked from the transfer's record and counts as synchronized.
    EXPECT_EQ(1u, SyncedGuids(store).count(Canon(GuidOf(onDevice))));
    EXPECT_EQ(1, Count(QueryAll(store, SCHEMA_TYPE_LINK)));
}

// Covers all four combinations. The names must be unique within the suite: PassiveMode{true,
// false}, for example, becomes "AsyncDirect".
INSTANTIATE_TEST_SUITE_P(Modes, PassiveDeviceTest,
                         ::testing::Values(PassiveMode{false, false}, PassiveMode{true, false},
                                           PassiveMode{false, true}, PassiveMode{true, true}),
                         [](const ::testing::TestParamInfo<PassiveMode>& info) {
                             return std::string(info.param.bAsync ? "Async" : "Sync") +
                                    (info.param.bBatcher ? "Batched" : "Direct");
                         });

}  // namespace
}  // namespace synctest
