// The bound transfer's events as the service handles them, and the batcher's reports:
// what is stored and recorded, what the transfer is told, which events the client gets,
// and that every handled event is passed on as the same object.
#include <future>
#include <thread>

#include "SyncServiceTestSupport.h"
#include "common/JVariant.h"

namespace synctest {
namespace {

// The tests drive a synchronization service over a real store through a scripted transfer and
// compare three views afterwards: the store, the reports made to the transfer, and the events in
// the sink. Bind performs a complete run first, so that the service has subscribed to the
// transfer; Handle and Received then raise events and return once the sink has them. Bind must
// come before these helpers, as they use the sink and transfer it sets. Without the batcher, an
// item's report is expected right after it is handled; with it, reports for queued writes wait for
// a commit.
class TransferEventsTest : public SyncServiceTest {
protected:
    void SetUp() override {
        SyncServiceTest::SetUp();
        // The store is made once per test, while Bind replaces the service, sink and transfer. A
        // second Bind in one test therefore starts with fresh reports and events but sees the
        // items, links and records the first run left behind.
        store = RealStore();
    }

    // A service bound to a transfer of these capabilities by a finished run over the
    // subset; the transfer stays bound and subscribed afterwards.
    void Bind(DWORD capabilities, LONG initFlags, LONG runFlags, std::vector<IKItem*> subset = {},
              IKDataStore* piDS = nullptr) {
        sync = NewSyncService();
        // The sink is advised before Init and Synchronize, so that it is already listening when
        // the run raises Completed, which Bind waits for below.
        sink = AdviseSink(sync);
        InitService(sync, piDS ? piDS : store.p, initFlags);
        transfer = NewScriptedTransfer(capabilities);
        // The transfer completes from within Send, which lets the run end without help from the
        // test. The handler stays installed after Bind.
        transfer->onSend = [](CScriptedTransfer& self, const SendCall&) {
            self.RaiseType(TRANSFER_EVENT_TYPE_COMPLETED);
        };
        CComPtr<IKEnum> items = NewEnum();
        for (IKItem* item : subset) CKServiceCalls::Append(items, item, MissingArg());
        ASSERT_EQ(S_OK, sync->Synchronize(transfer, items, I4(runFlags)));
        // The run must be over before a test raises anything, or its events would mix with the
        // ones the test counts.
        ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
        // Taking the address of a CComPtr that still holds an object would overwrite the pointer
        // without releasing it. This matters when a test calls Bind twice.
        record.Release();
        ASSERT_EQ(S_OK, sync->GetTransferItem(transfer, &record));
    }
    // Raises the event and waits until the service has passed it on.
    void Handle(IKItem* piEvent) {
        // The count is taken before raising, so the search below covers only newer events and an
        // event that arrives at once is not missed.
        size_t before = sink->Events().size();
        transfer->Raise(piEvent);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // The service may raise events of its own before it passes this one on, so a new arrival
        // is not proof enough. Each round searches everything since the start again for the very
        // same COM object; an equal copy would not do.
        for (;;) {
            std::vector<CComPtr<IKItem>> events = sink->Events();
            for (size_t i = before; i < events.size(); ++i)
                if (events[i].IsEqualObject(piEvent)) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the event was not passed on";
            // Waits for one event more than this round has seen: with 5 in the snapshot it waits
            // for 6. If one came between the snapshot and this call, the count is already reached.
            sink->WaitForCount(events.size() + 1, kWaitMs);
        }
    }
    CComPtr<IKItem> Received(IKItem* piItem) {
        // The event is returned because the service writes the item's status into it, and tests
        // read that back from the same object.
        CComPtr<IKItem> e = CScriptedTransfer::ItemEvent(TRANSFER_EVENT_TYPE_ITEMRECEIVED, piItem);
        Handle(e);
        return e;
    }
    // The delete list as a flush hands it to the transfer.
    std::vector<std::wstring> FlushedDeletions() {
        // Comparing the number of delete calls tells a flush that sent nothing from one that sent
        // an empty list. With 1 call before and still 1 after, the result is the marker "(none)",
        // which no comparison with a real list can match.
        size_t before = transfer->Deletes().size();
        EXPECT_EQ(S_OK, sync->SetRemoteItemDelete(nullptr, I4(EKRemoteItemDeleteMode_Flush)));
        std::vector<std::vector<std::wstring>> deletes = transfer->Deletes();
        return deletes.size() > before ? deletes.back() : std::vector<std::wstring>{L"(none)"};
    }

    CComPtr<IKDataStore> store;
    CComPtr<IKSynchronization> sync;
    CComPtr<CEventSink> sink;
    CComPtr<CScriptedTransfer> transfer;
    CComPtr<IKItem> record;
};

TEST_F(TransferEventsTest, EventsOfNoOrAnUnknownTypeArePassedOnAndChangeNothing) {
    Bind(Caps({2, 5}), 0, 0);
    // Bind's run has already raised events, Completed among them, so the test compares with this
    // count and not with zero.
    size_t own = SyncTypes(sink).size();
    CComPtr<IKItem> untyped = NewItem();
    // The only property has a different name and namespace from the event type, so the service
    // finds no type on this item.
    Put(untyped, L"Anything", L"urn:t", CComVariant(1L));
    CComPtr<IKItem> unknown = NewItem();
    Put(unknown, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS, CComVariant(42L));
    Handle(untyped);
    Handle(unknown);
    EXPECT_EQ(own, SyncTypes(sink).size());
    EXPECT_TRUE(transfer->Reports().empty());
}

TEST_F(TransferEventsTest, ProgressIsPassedOnAndTheStartOfSendingIsAcknowledgedOnce) {
    Bind(Caps({2, 5}), 0, 0);
    CComPtr<IKItem> progress = NewItem();
    Put(progress, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS, CComVariant(2L));
    Put(progress, TRANSFER_EVENT_PROPERTY_DONE, TRANSFER_EVENT_NS, CComVariant(3L));
    Put(progress, TRANSFER_EVENT_PROPERTY_TOTAL, TRANSFER_EVENT_NS, CComVariant(7L));
    Handle(progress);
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Progress));
    CComPtr<IKItem> own = EventsOf(sink, EKSyncEventType_Progress).back();
    // The counts go in as 32-bit values and must come out as VT_I8 in the service's own event, so
    // the type is checked as well as the number.
    EXPECT_EQ(VT_I8, Get(own, SYNC_EVENT_PROPERTY_DONE, SYNC_EVENT_NS).vt);
    EXPECT_EQ(3, CJVariant::ToInt(Get(own, SYNC_EVENT_PROPERTY_DONE, SYNC_EVENT_NS)));
    EXPECT_EQ(7, CJVariant::ToInt(Get(own, SYNC_EVENT_PROPERTY_TOTAL, SYNC_EVENT_NS)));
    EXPECT_TRUE(transfer->Reports().empty());

    Handle(CScriptedTransfer::StartSendEvent());
    std::vector<StatusReport> reports = transfer->Reports();
    // Exactly one report follows, and it belongs to the start of sending: the progress event
    // before it was not acknowledged. The text "StartSend" stands where an item's report has its
    // GUID.
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(1, reports[0].count);
    EXPECT_EQ(L"StartSend", reports[0].guid);
    EXPECT_EQ(ITEM_STATUS_ADDED, reports[0].status);
    EXPECT_TRUE(WaitForSyncCount(sink, EKSyncEventType_Progress, 2));
    // This run was started without UseSetRemoteItemDelete, so the client is not asked for its
    // delete decisions and the acknowledgement does not wait.
    EXPECT_EQ(0u, CountOf(sink, EKSyncEventType_FlushRemoteItemDelete));
}

TEST_F(TransferEventsTest, TheStartOfSendingWaitsForTheClientsRemoteDeleteDecisions) {
    CComPtr<IKItem> kept = Store(store, PCItem());
    Bind(Caps({2, 5}), 0, EKSynchronizeFlags_UseSetRemoteItemDelete);
    // A flush made earlier, when nobody waited, does not count.
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(nullptr, I4(EKRemoteItemDeleteMode_Flush)));
    // Counted after the early flush, so it makes no difference to the check below whether that
    // flush sent a list.
    size_t deletes = transfer->Deletes().size();
    // Handle is not used here. The acknowledgement depends on a flush that this same thread makes
    // further down, so waiting now for the event to be passed on could last until the deadline.
    transfer->RaiseStartSend();
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_FlushRemoteItemDelete));
    // The client decides now; the acknowledgement waits for its flush.
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(kept, I4(EKRemoteItemDeleteMode_HardDelete)));
    // A decision about a single item does not release the acknowledgement; only the flush after it
    // does.
    EXPECT_TRUE(transfer->Reports().empty());
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(nullptr, I4(EKRemoteItemDeleteMode_Flush)));
    // The acknowledgement is awaited, not read at once, because the flush may return before the
    // waiting handler has gone on.
    ASSERT_TRUE(transfer->WaitForCall(L"SetItemStatus"));
    std::vector<std::vector<std::wstring>> sent = transfer->Deletes();
    ASSERT_EQ(deletes + 1, sent.size());
    EXPECT_EQ(std::vector<std::wstring>{L"-" + Canon(GuidOf(kept))}, sent.back());
}

TEST_F(TransferEventsTest, SentItemsAreRecordedAndReportedByTheirStatus) {
    struct Case {
        LONG status;  // -1: no "ItemStatus"
        bool bErrorXml;
        LONG eventType;
        bool bRecorded;
    };
    // A missing status counts as added, just like 1. Only added, updated and ignored items enter
    // the sync table: 3 gives an updated event and a record, while 2 gives an error event and no
    // record. A 5 matches no outcome, so the event is merely passed on.
    const Case cases[] = {
        {-1, false, EKSyncEventType_ItemAddedTransfer, true},
        {1, false, EKSyncEventType_ItemAddedTransfer, true},
        {3, false, EKSyncEventType_ItemUpdatedTransfer, true},
        {4, false, EKSyncEventType_ItemIgnoredTransfer, true},
        {2, true, EKSyncEventType_ItemErrorTransfer, false},
        {2, false, EKSyncEventType_ItemErrorTransfer, false},
        {5, false, 0, false},
    };
    Bind(Caps({2}), 0, 0);
    CJException deviceError(L"no room", 777, L".\\Device.cpp", 3, L"Device::Take");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A new item per case keeps the cases apart: the sync table cannot hold it yet, and events
        // are matched to the case by their item.
        CComPtr<IKItem> item = Store(store, PCItem());
        CComPtr<IKItem> e = CScriptedTransfer::ItemEvent(TRANSFER_EVENT_TYPE_ITEMSENT, item, c.status);
        if (c.bErrorXml)
            Put(e, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS,
                CComVariant(deviceError.ToXML().c_str()));
        std::vector<LONG> before = SyncTypes(sink);
        Handle(e);
        EXPECT_EQ(c.bRecorded ? 1u : 0u, SyncedGuids(store).count(Canon(GuidOf(item))));
        // The sink is read without another wait, so the test also relies on the service raising
        // its own event before it passes the transfer's event on.
        std::vector<CComPtr<IKItem>> events = sink->Events();
        std::vector<CComPtr<IKItem>> raised;
        // SyncType leaves out the transfer's event, which carries the same item, and keeps the
        // service's own.
        for (const CComPtr<IKItem>& ev : events)
            if (SyncType(ev) && ItemOf(ev) && ItemOf(ev).IsEqualObject(item)) raised.push_back(ev);
        if (c.eventType == 0) {
            EXPECT_TRUE(raised.empty());
            continue;
        }
        ASSERT_EQ(1u, raised.size());
        EXPECT_EQ(c.eventType, SyncType(raised[0]));
        if (c.eventType == EKSyncEventType_ItemErrorTransfer) {
            // The transfer's error text becomes one entry in the error of the event. Without that
            // text the error event still comes, but with no entries.
            EXPECT_EQ(c.bErrorXml ? 1u : 0u, EntryCount(ErrorOf(raised[0])));
        }
    }
}

TEST_F(TransferEventsTest, AReceivedItemIsStoredItsStatusWrittenIntoTheEventAndReported) {
    CComPtr<IKItem> inSubset = Store(store, PCItem(kJpeg, kBase));
    Bind(Caps({2, 5}), 0, 0, {inSubset});

    struct Case {
        CComPtr<IKItem> item;
        LONG status;
    };
    // Both items carry the stored item's GUID. The first is two seconds newer than the stored copy
    // and updates it; the second has that same later date and is ignored. The order matters:
    // received first, either one would be the update.
    CComPtr<IKItem> newer = PCItem(kJpeg, kBase + 2 * kSecond);
    newer->put_GUID(CComBSTR(GuidOf(inSubset).c_str()));
    CComPtr<IKItem> same = PCItem(kJpeg, kBase + 2 * kSecond);
    same->put_GUID(CComBSTR(GuidOf(inSubset).c_str()));
    for (const Case& c : {Case{newer, ITEM_STATUS_UPDATED}, Case{same, ITEM_STATUS_IGNORED}}) {
        size_t reports = transfer->Reports().size();
        CComPtr<IKItem> e = Received(c.item);
        EXPECT_EQ(VT_I4, Get(e, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS).vt);
        EXPECT_EQ(c.status, Get(e, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS).lVal);
        std::vector<StatusReport> sent = transfer->Reports();
        ASSERT_EQ(reports + 1, sent.size());
        EXPECT_EQ(Canon(GuidOf(c.item)), sent.back().guid);
        EXPECT_EQ(c.status, sent.back().status);
    }
    // Both were in the subset: the item counts as synchronized.
    EXPECT_EQ(1u, SyncedGuids(store).count(Canon(GuidOf(inSubset))));
}

TEST_F(TransferEventsTest, AReceivedItemOutsideTheSubsetIsLinkedOnceOrMarkedForDeletionOnTheDevice) {
    Bind(Caps({2}), 0, EKSynchronizeFlags_UpdateTransferItemLinks);
    CComPtr<IKItem> linked = PCItem();
    Received(linked);
    CComPtr<IKItem> again = PCItem(kJpeg, kBase + 5 * kSecond);
    again->put_GUID(CComBSTR(GuidOf(linked).c_str()));
    Received(again);
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(linked))));
    EXPECT_EQ(1u, SyncedGuids(store).count(Canon(GuidOf(linked))));
    CComPtr<IKEnum> links = QueryAll(store, SCHEMA_TYPE_LINK);
    // The second reception is five seconds newer, so there is something to update, yet it must
    // leave one link, running from the transfer's record to the item.
    ASSERT_EQ(1, Count(links));
    EXPECT_EQ(Canon(GuidOf(record)),
              Canon(CKServiceCalls::ToText(Get(At(links, 0), METADATA_PROPERTY_FROMGUID, METADATA_NS))));
    EXPECT_EQ(Canon(GuidOf(linked)),
              Canon(CKServiceCalls::ToText(Get(At(links, 0), METADATA_PROPERTY_TOGUID, METADATA_NS))));

    // The new run leaves out UpdateTransferItemLinks. A received item is then stored without a
    // sync record and put on the list of deletions for the device.
    Bind(Caps({2}), 0, 0);
    CComPtr<IKItem> stranger = PCItem();
    Received(stranger);
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(stranger))));
    EXPECT_EQ(0u, SyncedGuids(store).count(Canon(GuidOf(stranger))));
    // Along with the item linked before, which this run did not offer.
    std::vector<std::wstring> deletions = FlushedDeletions();
    EXPECT_NE(deletions.end(),
              std::find(deletions.begin(), deletions.end(), L"-" + Canon(GuidOf(stranger))));
}

TEST_F(TransferEventsTest, AFatalStoreErrorAbortsTheTransferAndFailsTheSynchronousRunWithItsChain) {
    // A plain pointer into the object that piFailing owns, used to set up failures; it is valid as
    // long as piFailing holds the store.
    CFailingStore* failing = nullptr;
    CComPtr<IKDataStore> piFailing = NewFailingStore(store, &failing);
    CComPtr<IKItem> doomed = PCItem();
    failing->FailWrites(GuidOf(doomed), SYNC_ERR_FATAL_EXTERNAL);

    // Bind cannot be used because it asserts that the run succeeds, and this one must fail while
    // Send is still being carried out.
    sync = NewSyncService();
    sink = AdviseSink(sync);
    InitService(sync, piFailing);
    transfer = NewScriptedTransfer(Caps({2, 5}));
    // The transfer asks for another Send, which gives the abort something to prevent; the count of
    // sends is checked below.
    transfer->bNeedsResend = true;
    // The item arrives while the transfer still takes the first Send.
    transfer->onSend = [&](CScriptedTransfer& self, const SendCall&) {
        self.RaiseDirect(CScriptedTransfer::ItemEvent(TRANSFER_EVENT_TYPE_ITEMRECEIVED, doomed));
    };
    ASSERT_EQ(E_EXCEPTION_XML, sync->Synchronize(transfer, NewEnum(), MissingArg()));
    EXPECT_TRUE(HasCode(LastError(), SYNC_ERR_FATAL_EXTERNAL));

    std::vector<CComVariant> reasons = transfer->AbortReasons();
    ASSERT_EQ(1u, reasons.size());
    // The variant's type is part of what is checked: VT_INT and VT_I4 are different tags even
    // where the values have the same size.
    EXPECT_EQ(VT_INT, reasons[0].vt);
    EXPECT_EQ(0x01000000, reasons[0].intVal);
    std::vector<StatusReport> reports = transfer->Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(Canon(GuidOf(doomed)), reports[0].guid);
    EXPECT_EQ(ITEM_STATUS_ERROR, reports[0].status);
    // The resend the transfer asked for never went out.
    EXPECT_EQ(1u, transfer->Sends().size());
    // The run ends with the fatal error; the transfer's abort is still passed on.
    AwaitEarlierEvents(sync, sink);
    EXPECT_EQ(1u, CountOf(sink, EKSyncEventType_Error));
    EXPECT_TRUE(HasCode(ErrorOf(EventsOf(sink, EKSyncEventType_Error)[0]), SYNC_ERR_FATAL_EXTERNAL));
    EXPECT_EQ(1u, CountOf(sink, EKSyncEventType_Aborted));
    EXPECT_EQ(0u, CountOf(sink, EKSyncEventType_Completed));
}

TEST_F(TransferEventsTest, ADeviceDeletionKeepsAnOrdinaryPCItemAndDeletesAPCLink) {
    CComPtr<IKItem> item = Store(store, PCItem());
    Bind(Caps({2}), 0, EKSynchronizeFlags_UpdateTransferItemLinks);
    Received(item);  // recorded and linked from the transfer's record
    ASSERT_EQ(1, Count(QueryAll(store, SCHEMA_TYPE_LINK)));
    ASSERT_EQ(1u, SyncedGuids(store).count(Canon(GuidOf(item))));

    Handle(CScriptedTransfer::ItemEvent(TRANSFER_EVENT_TYPE_ITEMDELETED, item));
    // Deleting on the device undoes the pairing, not the item: the link and the sync record go,
    // the stored item stays.
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(item))));
    EXPECT_EQ(0, Count(QueryAll(store, SCHEMA_TYPE_LINK)));
    EXPECT_EQ(0u, SyncedGuids(store).count(Canon(GuidOf(item))));
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_ItemDeletedTransfer));

    // The second half deletes an item that is itself a link. The store held no links just before,
    // so a final count of zero shows that this one was removed.
    CComPtr<IKItem> other = Store(store, PCItem());
    CComPtr<IKItem> link = NewItem();
    link->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK));
    Put(link, METADATA_PROPERTY_FROMGUID, METADATA_NS, CComVariant(GuidOf(item).c_str()));
    Put(link, METADATA_PROPERTY_TOGUID, METADATA_NS, CComVariant(GuidOf(other).c_str()));
    link = Store(store, link);
    Handle(CScriptedTransfer::ItemEvent(TRANSFER_EVENT_TYPE_ITEMDELETED, link));
    EXPECT_EQ(0, Count(QueryAll(store, SCHEMA_TYPE_LINK)));
}

// ---- With the batcher ---------------------------------------------------------------------

TEST_F(TransferEventsTest, WithTheBatcherOnlyTheReceivedItemsAreReportedAndRaisedOnceCommitted) {
    Bind(Caps({2, 5}), EKSynchronizeFlags_UseDataStoreBatcher,
         EKSynchronizeFlags_UpdateTransferItemLinks);
    CComPtr<IKItem> item = PCItem();
    Received(item);  // the item, its link and its sync-table record are queued
    // The write is still queued, so the transfer must not yet hear that the item was taken.
    EXPECT_TRUE(transfer->Reports().empty());
    // The start of sending commits the queue, with its reports, before the acknowledgement.
    Handle(CScriptedTransfer::StartSendEvent());
    std::vector<StatusReport> reports = transfer->Reports();
    // The order is part of the check: the committed item is reported first and the start of
    // sending is acknowledged last.
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(Canon(GuidOf(item)), reports[0].guid);
    EXPECT_EQ(ITEM_STATUS_ADDED, reports[0].status);
    EXPECT_EQ(L"StartSend", reports[1].guid);
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Progress));
    std::vector<CComPtr<IKItem>> added = EventsOf(sink, EKSyncEventType_ItemAddedPC);
    ASSERT_EQ(1u, added.size());
    EXPECT_EQ(Canon(GuidOf(item)), Canon(GuidOf(ItemOf(added[0]))));
    EXPECT_EQ(1u, SyncedGuids(store).count(Canon(GuidOf(item))));
    EXPECT_EQ(1, Count(QueryAll(store, SCHEMA_TYPE_LINK)));
}

TEST_F(TransferEventsTest, WithTheBatcherAnItemReceivedTwiceBeforeItsLinkIsCommittedIsLinkedOnce) {
    Bind(Caps({2}), EKSynchronizeFlags_UseDataStoreBatcher,
         EKSynchronizeFlags_UpdateTransferItemLinks);
    CComPtr<IKItem> item = PCItem();
    Received(item);
    // At this point the first link is only queued, so a search of the store alone would not find
    // it and a second one would be queued.
    CComPtr<IKItem> again = PCItem(kJpeg, kBase + 5 * kSecond);
    again->put_GUID(CComBSTR(GuidOf(item).c_str()));
    Received(again);
    Handle(CScriptedTransfer::StartSendEvent());  // commits the queue
    EXPECT_EQ(1, Count(QueryAll(store, SCHEMA_TYPE_LINK)));
    // Once committed, the link is found in the store: a third reception adds none either.
    CComPtr<IKItem> third = PCItem(kJpeg, kBase + 10 * kSecond);
    third->put_GUID(CComBSTR(GuidOf(item).c_str()));
    Received(third);
    Handle(CScriptedTransfer::StartSendEvent());
    EXPECT_EQ(1, Count(QueryAll(store, SCHEMA_TYPE_LINK)));
}

TEST_F(TransferEventsTest, WithTheBatcherAnItemThatQueuesNoWriteIsReportedAtOnce) {
    CComPtr<IKItem> stored = Store(store, PCItem(kJpeg, kBase));
    Bind(Caps({2, 5}), EKSynchronizeFlags_UseDataStoreBatcher, 0, {stored});
    // Same GUID and same date as the stored item, so there is nothing to write. With no commit to
    // wait for, the report has to come without a start of sending, and none is raised here.
    CComPtr<IKItem> same = PCItem(kJpeg, kBase);
    same->put_GUID(CComBSTR(GuidOf(stored).c_str()));
    Received(same);
    std::vector<StatusReport> reports = transfer->Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(ITEM_STATUS_IGNORED, reports[0].status);
}

TEST_F(TransferEventsTest, ADeletionGoesToTheDeviceOnlyOnceThePCsCopyIsCommitted) {
    CFailingStore* failing = nullptr;
    CComPtr<IKDataStore> piFailing = NewFailingStore(store, &failing);
    Bind(Caps({2}), EKSynchronizeFlags_UseDataStoreBatcher, 0, {}, piFailing);
    CComPtr<IKItem> refused = PCItem(), queued = PCItem();
    // The failure is tied to one GUID, so the other item in the same queue can still be committed.
    failing->FailWrites(GuidOf(refused), 4242);
    // Both are taken, and marked for deletion on the device, while their writes wait.
    Received(refused);
    Received(queued);
    // The flush commits the queue before it sends the list. The refused item drops out, since
    // deleting it on the device would lose the only copy.
    EXPECT_EQ(std::vector<std::wstring>{L"-" + Canon(GuidOf(queued))}, FlushedDeletions());
    EXPECT_EQ(0u, StoredGuids(store).count(Canon(GuidOf(refused))));
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_ItemErrorPC));
}

TEST_F(TransferEventsTest, ReportsFromManyThreadsEachCarryTheirOwnItem) {
    for (LONG initFlags : {LONG{0}, LONG{EKSynchronizeFlags_UseDataStoreBatcher}}) {
        SCOPED_TRACE(initFlags);
        Bind(Caps({2, 5}), initFlags, EKSynchronizeFlags_UpdateTransferItemLinks);
        constexpr int kThreads = 4, kItems = 25, kStarts = 10;
        // The items are created before the threads start, so the threads do nothing but raise
        // events and overlap as much as possible.
        std::vector<std::vector<CComPtr<IKItem>>> items(kThreads);
        for (auto& list : items)
            for (int i = 0; i < kItems; ++i) list.push_back(PCItem());
        std::vector<std::thread> threads;
        for (int n = 0; n < kThreads; ++n)
            threads.emplace_back([&, n] {
                // COM is initialized per thread, so each worker enters the multithreaded apartment
                // itself and leaves it before it ends.
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                for (IKItem* item : items[n])
                    transfer->RaiseDirect(
                        CScriptedTransfer::ItemEvent(TRANSFER_EVENT_TYPE_ITEMRECEIVED, item));
                CoUninitialize();
            });
        // Starts run alongside the receptions, so with the batcher, commits and their reports
        // overlap with items still being queued.
        threads.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < kStarts; ++i) transfer->RaiseDirect(CScriptedTransfer::StartSendEvent());
            CoUninitialize();
        });
        for (std::thread& t : threads) t.join();
        // The last start commits what is still queued.
        transfer->RaiseDirect(CScriptedTransfer::StartSendEvent());

        std::map<std::wstring, int> seen;
        for (const StatusReport& r : transfer->Reports()) {
            // Each report must name one item and stay unchanged during the call, which a buffer
            // shared between threads would break.
            EXPECT_EQ(1, r.count);
            EXPECT_FALSE(r.bChangedDuringCall);
            ++seen[r.guid];
        }
        EXPECT_EQ(kStarts + 1, seen[L"StartSend"]);
        // Every item was reported exactly once, whatever became of it.
        for (auto& list : items)
            for (IKItem* item : list) EXPECT_EQ(1, seen[Canon(GuidOf(item))]);
        // The total rules out stray reports under other names: 4 × 25 items + 10 starts + the last
        // one = 111.
        EXPECT_EQ(static_cast<size_t>(kThreads * kItems + kStarts + 1), transfer->Reports().size());
    }
}

}  // namespace
}  // namespace synctest
