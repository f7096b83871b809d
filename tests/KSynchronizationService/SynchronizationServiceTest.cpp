// The synchronization service object as a client meets it: made by class id from the
// registry, its COM identity, Init, Synchronize, Abort, its lock policy and its teardown,
// and the further operations of IKSynchronization.
#include <future>
#include <thread>

#include "SyncServiceTestSupport.h"
#include "common/JVariant.h"

namespace synctest {
namespace {

// Each test starts with a real store, a service made through COM and a sink already listening to
// it, but the service is not yet initialised. A test calls InitService itself, which leaves room
// for checks of what happens before Init. Because the sink is attached first, no event of a later
// run is missed.
class SynchronizationServiceTest : public SyncServiceTest {
protected:
    void SetUp() override {
        SyncServiceTest::SetUp();
        store = RealStore();
        sync = NewSyncService();
        // A fatal failure in SetUp keeps the test body from running, so the sink is not attached
        // to a null service.
        ASSERT_NE(nullptr, sync.p);
        sink = AdviseSink(sync);
    }

    // A transfer that takes the items and reports completion at once.
    CComPtr<CScriptedTransfer> CompletingTransfer(DWORD capabilities = Caps({2})) {
        // Completion is raised from inside Send, so a synchronous Synchronize can return without
        // help from another thread. The handler uses the reference it is given rather than
        // capturing t, which would make the transfer keep itself alive.
        CComPtr<CScriptedTransfer> t = NewScriptedTransfer(capabilities);
        t->onSend = [](CScriptedTransfer& self, const SendCall&) {
            self.RaiseType(TRANSFER_EVENT_TYPE_COMPLETED);
        };
        return t;
    }

    CComPtr<IKDataStore> store;
    CComPtr<IKSynchronization> sync;
    CComPtr<CEventSink> sink;
};

TEST_F(SynchronizationServiceTest, AnswersItsFourInterfacesAndErrorInfoForIKSynchronizationOnly) {
    for (const IID* iid : {&IID_IUnknown, &IID_IKSynchronization, &IID_IDispatch,
                           &IID_ISupportErrorInfo, &IID_IConnectionPointContainer}) {
        CComPtr<IUnknown> p;
        EXPECT_EQ(S_OK, sync->QueryInterface(*iid, reinterpret_cast<void**>(&p)));
    }
    CComPtr<IUnknown> none;
    // IKItem is an interface of the same library that the service does not implement. The refusal
    // must leave the output pointer null.
    EXPECT_EQ(E_NOINTERFACE, sync->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&none)));
    EXPECT_EQ(nullptr, none.p);

    CComQIPtr<ISupportErrorInfo> info(sync);
    ASSERT_NE(nullptr, info.p);
    EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(IID_IKSynchronization));
    // IDispatch is answered by QueryInterface, yet error information is not promised for it.
    EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IDispatch));
}

TEST_F(SynchronizationServiceTest, AFailureReachesTheCallerAsAChainNamingTheMethodAndItsFile) {
    // The HRESULT says only that a chain of errors was left behind; the true cause, a null pointer
    // here, is the code inside that chain. It is fetched right after the call, before another call
    // can replace it.
    ASSERT_EQ(E_EXCEPTION_XML, sync->Init(nullptr, MissingArg()));
    CJException e = LastError();
    EXPECT_EQ(E_POINTER, LastCode(e));
    size_t last = EntryCount(e) - 1;
    // The chain grows outwards, so its last entry names the method the client called. The file is
    // compared as literal text, with its leading dot and backslash.
    EXPECT_EQ(L"CKSynchronizationService::Init", EntryText(e, last, L"sourcefunction"));
    EXPECT_EQ(L".\\KSynchronizationServiceObj.cpp", EntryText(e, last, L"sourcefile"));
}

TEST_F(SynchronizationServiceTest, InitRegistersTheSyncTableSchemaWithTheStore) {
    // A store that knows nothing of the sync table yet.
    CComPtr<IKDataStore> bare;
    // The store is made by class id instead of through RealStore, so that nothing but the
    // service's Init can have added the schema.
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KDataStore, nullptr, CLSCTX_ALL, IID_IKDataStore,
                                     reinterpret_cast<void**>(&bare)));
    ASSERT_EQ(S_OK, bare->Open(CComVariant(platform::FromUtf8(ScratchDir() + "/bare").c_str()),
                               MissingArg(), MissingArg()));
    InitService(sync, bare);
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(0);
    CComPtr<IKItem> record;
    // Asking for the transfer's record makes one, which gives the schema a real record to judge.
    ASSERT_EQ(S_OK, sync->GetTransferItem(t, &record));
    CComPtr<IKDataStoreSchema> schema;
    ASSERT_EQ(S_OK, bare->get_Schema(&schema));
    VARIANT_BOOL bIs = VARIANT_FALSE;
    ASSERT_EQ(S_OK, schema->IsOfType(record, CComBSTR(SCHEMA_TYPE_SYNCTRANSFER), &bIs));
    // VARIANT_TRUE is -1, not 1, so the answer is compared with VARIANT_FALSE.
    EXPECT_NE(VARIANT_FALSE, bIs);
    // A second Init registers it again without complaint.
    InitService(sync, bare);
}

TEST_F(SynchronizationServiceTest, TheBatcherIsUsedOnceAnInitAskedForItWhateverLaterInitsPass) {
    struct Case {
        std::vector<CComVariant> inits;
        bool bBatched;
    };
    // The string case shows that the flags are not converted from text. The last two show that the
    // choice sticks to the object: an Init with 0 or without flags does not switch the batcher off
    // again.
    const Case cases[] = {
        {{MissingArg()}, false},
        {{I4(0)}, false},
        {{CComVariant(L"32")}, false},  // not an integer
        {{I4(EKSynchronizeFlags_UseDataStoreBatcher)}, true},
        {{I4(EKSynchronizeFlags_UseDataStoreBatcher), I4(0)}, true},
        {{I4(EKSynchronizeFlags_UseDataStoreBatcher), MissingArg()}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // Since the choice sticks, each case needs its own service, and its own store for the
        // count of items.
        CComPtr<IKDataStore> ds = RealStore("batch" + std::to_string(n++));
        CComPtr<IKSynchronization> s = NewSyncService();
        CComPtr<CEventSink> events = AdviseSink(s);
        for (const CComVariant& flags : c.inits) ASSERT_EQ(S_OK, s->Init(ds, flags));
        CComPtr<IKItem> item = PCItem();
        LONG status = 0;
        ASSERT_EQ(S_OK, s->Add(item, MissingArg(), MissingArg(), &status));
        // The answer is the same in both modes: an item that is merely queued is already reported
        // as added.
        EXPECT_EQ(ITEM_STATUS_ADDED, status);
        // A batched write waits for its batch; a direct one is in the store at once.
        EXPECT_EQ(c.bBatched ? 0u : 1u, StoredGuids(ds).count(Canon(GuidOf(item))));
        // The event does not wait for the commit either; it arrives while a batched item is still
        // missing from the store.
        EXPECT_TRUE(WaitForSyncType(events, EKSyncEventType_ItemAddedPC));
        s.Release();  // commits what is queued
        EXPECT_EQ(1u, StoredGuids(ds).count(Canon(GuidOf(item))));
    }
}

TEST_F(SynchronizationServiceTest, SynchronizeHandsTheAllowReceiveSettingToTheTransferBeforeTheRun) {
    InitService(sync, store);
    // Both values are tried in turn on the same service, so a setting passed on once and then kept
    // would be noticed.
    for (VARIANT_BOOL allow : {VARIANT_FALSE, VARIANT_TRUE}) {
        CComPtr<CScriptedTransfer> t = CompletingTransfer();
        ASSERT_EQ(S_OK, sync->put_AllowReceive(allow));
        ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum(), MissingArg()));
        std::vector<std::wstring> calls = t->Calls();
        std::wstring expected = allow ? L"AllowReceive 1" : L"AllowReceive 0";
        auto allowAt = std::find(calls.begin(), calls.end(), expected);
        // The worker's question, asked after the binding's own.
        auto askAt = std::find(calls.rbegin(), calls.rend(), L"QueryCapability 2").base() - 1;
        ASSERT_NE(calls.end(), allowAt);
        ASSERT_NE(calls.end(), askAt);
        // The capability is asked more than once, so askAt was searched from the back; base() lies
        // one past the hit, hence the step back. With the calls QueryCapability 2, AllowReceive 1,
        // QueryCapability 2, the positions are 1 and 2 and the check holds.
        EXPECT_LT(allowAt, askAt);
    }
}

TEST_F(SynchronizationServiceTest, AFailedSynchronousRunFailsTheCallAfterItsErrorEventWithTheWorkersChain) {
    InitService(sync, store);
    // This set lacks capability 2, which the transfers that do synchronize in the other tests
    // report.
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({1, 5}));
    ASSERT_EQ(E_EXCEPTION_XML, sync->Synchronize(t, NewEnum(), MissingArg()));
    CJException e = LastError();
    EXPECT_EQ(SYNC_ERR_TRANSFER_NOT_SYNCHRONIZABLE, LastCode(e));
    EXPECT_EQ(L"The transfer object does not support synchronization.", EntryText(e, 0, L"description"));
    // Entry 0 describes the original failure, and the last entry is the client's own call. The
    // error raised on the worker's side has thus crossed into the result of Synchronize.
    EXPECT_EQ(L"CKSynchronizationService::Synchronize",
              EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
    // Events are waited for before they are counted. The counts then show that the failure was
    // announced once and that no completion followed it.
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Error));
    EXPECT_TRUE(HasCode(ErrorOf(EventsOf(sink, EKSyncEventType_Error)[0]),
                        SYNC_ERR_TRANSFER_NOT_SYNCHRONIZABLE));
    EXPECT_EQ(0u, CountOf(sink, EKSyncEventType_Completed));
    EXPECT_EQ(1u, CountOf(sink, EKSyncEventType_Error));
}

TEST_F(SynchronizationServiceTest, SynchronizeBeforeInitFailsWithoutStartingARun) {
    // InitService is left out on purpose. A completing transfer is used so that a run started by
    // mistake would end instead of waiting for ever.
    CComPtr<CScriptedTransfer> t = CompletingTransfer();
    EXPECT_EQ(E_EXCEPTION_XML, sync->Synchronize(t, NewEnum(), MissingArg()));
    std::vector<std::wstring> calls = t->Calls();
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), L"Send"));
}

TEST_F(SynchronizationServiceTest, AbortWithoutATransferSucceedsAndAnAsynchronousRunEndsAbortedThenCompleted) {
    // With no transfer bound there is nothing to stop, and that counts as success, even before
    // Init.
    EXPECT_EQ(S_OK, sync->Abort());
    InitService(sync, store);
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2}));  // never ends by itself
    ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum(), I4(EKSynchronizeFlags_Asyncronous)));
    // Synchronize returns at once here, so the test waits for Send to be sure that Abort meets a
    // run in progress.
    ASSERT_TRUE(t->WaitForCall(L"Send"));
    ASSERT_EQ(S_OK, sync->Abort());
    // Completed is the last event expected, so once it has arrived the list must already hold
    // Aborted.
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    std::vector<LONG> types = SyncTypes(sink);
    auto aborted = std::find(types.begin(), types.end(), EKSyncEventType_Aborted);
    auto completed = std::find(types.begin(), types.end(), EKSyncEventType_Completed);
    ASSERT_NE(types.end(), aborted);
    EXPECT_LT(aborted, completed);
    std::vector<CComVariant> reasons = t->AbortReasons();
    // The transfer is told to abort exactly once, with the reason passed as a VT_INT of 0.
    ASSERT_EQ(1u, reasons.size());
    EXPECT_EQ(VT_INT, reasons[0].vt);
    EXPECT_EQ(0, reasons[0].intVal);
}

TEST_F(SynchronizationServiceTest, AbortAndRemoteDeleteAnswersAreNotBlockedByASynchronousRun) {
    InitService(sync, store);
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2}));
    // The synchronous call blocks until the run ends, and this transfer does not end by itself, so
    // the call needs a thread of its own, with its own COM initialisation.
    auto run = std::async(std::launch::async, [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = sync->Synchronize(t, NewEnum(), MissingArg());
        CoUninitialize();
        return hr;
    });
    ASSERT_TRUE(t->WaitForCall(L"Send"));
    // Both come while the run holds the object lock.
    EXPECT_EQ(S_OK, sync->SetRemoteItemDelete(NewItem(), I4(0)));
    EXPECT_EQ(S_OK, sync->Abort());
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::milliseconds(kWaitMs)));
    // An aborted run is not a failed one: the blocked call returns S_OK, and the sink learns of
    // the abort through the event.
    EXPECT_EQ(S_OK, run.get());
    EXPECT_TRUE(WaitForSyncType(sink, EKSyncEventType_Aborted));
}

TEST_F(SynchronizationServiceTest, TheLastReleaseDuringAnAsynchronousRunEndsTheRunAndLetsTheTransferGo) {
    InitService(sync, store);
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2}));
    ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum(), I4(EKSynchronizeFlags_Asyncronous)));
    ASSERT_TRUE(t->WaitForCall(L"Send"));
    // The last reference is dropped on another thread, so the wait for its end can be given a time
    // limit. If teardown waited for a run that nobody stops, the limit would pass and the check
    // would fail.
    auto release = std::async(std::launch::async, [&] { sync.Release(); });
    ASSERT_EQ(std::future_status::ready, release.wait_for(std::chrono::milliseconds(kWaitMs)));
    // The worker went on and ended its run before the object went.
    EXPECT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    // The service had subscribed to the transfer's events. Without this call the transfer would
    // keep its link to an object that is gone.
    EXPECT_TRUE(t->WaitForCall(L"Unadvise"));
}

TEST_F(SynchronizationServiceTest, ReleaseCommitsTheBatchedWritesEvenWhenUnbindingTheTransferFails) {
    InitService(sync, store, EKSynchronizeFlags_UseDataStoreBatcher);
    CComPtr<CScriptedTransfer> t = CompletingTransfer();
    t->bFailUnadvise = true;
    // The run is over when this returns, but the transfer stays bound, so the unbinding that fails
    // is the one done at the final release.
    ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum(), MissingArg()));
    CComPtr<IKItem> item = PCItem();
    LONG status = 0;
    ASSERT_EQ(S_OK, sync->Add(item, MissingArg(), MissingArg(), &status));
    ASSERT_EQ(ITEM_STATUS_ADDED, status);
    // Teardown has two duties here, unbinding the transfer and committing the queue. The failure
    // of the first must not keep the second from happening.
    sync.Release();
    EXPECT_TRUE(t->WaitForCall(L"Unadvise"));
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(item))));
}

TEST_F(SynchronizationServiceTest, InitDuringAnAsynchronousRunWaitsForItAndCommitsWhatWasQueuedForTheOldStore) {
    InitService(sync, store, EKSynchronizeFlags_UseDataStoreBatcher);
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(Caps({2}));
    ASSERT_EQ(S_OK, sync->Synchronize(t, NewEnum(), I4(EKSynchronizeFlags_Asyncronous)));
    ASSERT_TRUE(t->WaitForCall(L"Send"));
    CComPtr<IKItem> item = PCItem();
    LONG status = 0;
    // Add is accepted while the asynchronous run is going on, and its write goes into the queue
    // that belongs to the first store.
    ASSERT_EQ(S_OK, sync->Add(item, MissingArg(), MissingArg(), &status));
    CComPtr<IKDataStore> other = RealStore("other");
    // Init has to wait for the run, so it gets its own thread and leaves this one free to end the
    // run below. Called here directly, it would block before completion could be raised.
    auto init = std::async(std::launch::async, [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = sync->Init(other, MissingArg());
        CoUninitialize();
        return hr;
    });
    t->RaiseType(TRANSFER_EVENT_TYPE_COMPLETED);
    ASSERT_EQ(std::future_status::ready, init.wait_for(std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(S_OK, init.get());
    EXPECT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    // Changing stores must empty the queue into the store it was filled for. The item therefore
    // appears in the old store and not in the new one.
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(item))));
    EXPECT_EQ(0u, StoredGuids(other).count(Canon(GuidOf(item))));
}

TEST_F(SynchronizationServiceTest, AWriteBatchedForTheOldStoreDoesNotCountAsPresentInTheNewOne) {
    InitService(sync, store, EKSynchronizeFlags_UseDataStoreBatcher);
    CComPtr<IKItem> item = PCItem();
    LONG status = 0;
    ASSERT_EQ(S_OK, sync->Add(item, MissingArg(), MissingArg(), &status));
    ASSERT_EQ(ITEM_STATUS_ADDED, status);
    CComPtr<IKDataStore> other = RealStore("other");
    // This second Init commits the queued item to the old store and points the batcher at the new
    // one.
    InitService(sync, other, EKSynchronizeFlags_UseDataStoreBatcher);
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(item))));
    // The same item is added again. What the batcher knew about queued items must not carry over,
    // or the answer would be that the item is already present and it would never reach the new
    // store.
    ASSERT_EQ(S_OK, sync->Add(item, MissingArg(), MissingArg(), &status));
    EXPECT_EQ(ITEM_STATUS_ADDED, status);
    // The second write is queued as well, so the release is what commits it.
    sync.Release();
    EXPECT_EQ(1u, StoredGuids(other).count(Canon(GuidOf(item))));
}

// ---- Further operations ---------------------------------------------------------------------

TEST_F(SynchronizationServiceTest, AddAnswersAddedIgnoredUpdatedOrErrorByTheOneSecondRule) {
    InitService(sync, store);
    const DATE base = 45000.0;
    // A DATE counts in days, so one second is a day divided by 24, 60 and 60.
    const DATE second = 1.0 / 24 / 60 / 60;
    CComPtr<IKItem> stored = PCItem(kJpeg, base);
    std::wstring guid = GuidOf(stored);
    LONG status = 0;
    ASSERT_EQ(S_OK, sync->Add(stored, MissingArg(), MissingArg(), &status));
    EXPECT_EQ(ITEM_STATUS_ADDED, status);

    struct Case {
        DATE date;
        LONG expected;
    };
    // Half a second later still counts as the same version, and two seconds earlier is older, so
    // both are ignored. Two seconds later is an update. That case comes last because it changes
    // the stored date the others are measured against.
    for (const Case& c : {Case{base, ITEM_STATUS_IGNORED}, Case{base + second / 2, ITEM_STATUS_IGNORED},
                          Case{base - 2 * second, ITEM_STATUS_IGNORED},
                          Case{base + 2 * second, ITEM_STATUS_UPDATED}}) {
        CComPtr<IKItem> again = PCItem(kJpeg, c.date);
        // Giving the new object the stored item's GUID is what makes it the same item to the
        // service.
        again->put_GUID(CComBSTR(guid.c_str()));
        ASSERT_EQ(S_OK, sync->Add(again, MissingArg(), MissingArg(), &status));
        EXPECT_EQ(c.expected, status) << c.date - base;
    }

    CComPtr<IKItem> noGuid = PCItem();
    // An item without a GUID cannot be stored. The call itself still succeeds and reports the
    // trouble through the status and an event, so a caller must look at both results.
    noGuid->put_GUID(CComBSTR(L""));
    ASSERT_EQ(S_OK, sync->Add(noGuid, MissingArg(), MissingArg(), &status));
    EXPECT_EQ(ITEM_STATUS_ERROR, status);
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_ItemErrorPC));
}

TEST_F(SynchronizationServiceTest, SetItemSyncStateDeletesOnlyForVariantTrueAndWritesOtherwise) {
    InitService(sync, store);
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(0);
    CComPtr<IKItem> record;
    ASSERT_EQ(S_OK, sync->GetTransferItem(t, &record));
    struct Case {
        CComVariant bDelete;
        bool bRecorded;
    };
    // A boolean variant holding 1 is not VARIANT_TRUE, which is -1. The value is set by hand
    // because building the variant from a C++ true would give -1.
    CComVariant boolOne;
    boolOne.vt = VT_BOOL;
    boolOne.boolVal = 1;
    // Of the six values just one deletes, the proper VARIANT_TRUE. The integer 1, the odd boolean
    // and the text "true" all lead to a write.
    const Case cases[] = {{MissingArg(), true},       {CComVariant(false), true},
                          {I4(1), true},              {boolOne, true},
                          {CComVariant(true), false}, {CComVariant(L"true"), true}};
    for (const Case& c : cases) {
        CComPtr<IKItem> item = PCItem();
        // The first call makes sure a record exists. The second then either replaces it, leaving
        // one, or deletes it, leaving none.
        ASSERT_EQ(S_OK, sync->SetItemSyncState(record, item, 45001.5, MissingArg()));
        ASSERT_EQ(S_OK, sync->SetItemSyncState(record, item, 45002.5, c.bDelete));
        EXPECT_EQ(c.bRecorded ? 1u : 0u, SyncedGuids(store).count(Canon(GuidOf(item))))
            << c.bDelete.vt;
    }
    // The written record carries the given date.
    CComPtr<IKItem> dated = PCItem();
    ASSERT_EQ(S_OK, sync->SetItemSyncState(record, dated, 45003.25, I4(1)));
    CComPtr<IKEnum> records = QueryAll(store, SCHEMA_TYPE_SYNCITEM);
    bool bFound = false;
    for (LONG i = 0; i < Count(records); ++i) {
        CComPtr<IKItem> r = At(records, i);
        // Both GUIDs go through Canon before the comparison, so a difference in how they are
        // written does not hide the record.
        if (Canon(CKServiceCalls::ToText(Get(r, SYNCITEM_PROPERTY_ITEMGUID, SYNC_NS))) != Canon(GuidOf(dated)))
            continue;
        bFound = true;
        EXPECT_DOUBLE_EQ(45003.25, CKServiceCalls::ToDouble(Get(r, SYNCITEM_PROPERTY_SYNCDATE, SYNC_NS)));
        EXPECT_EQ(Canon(GuidOf(record)),
                  Canon(CKServiceCalls::ToText(Get(r, SYNCITEM_PROPERTY_TRANSFERGUID, SYNC_NS))));
    }
    EXPECT_TRUE(bFound);
    size_t before = SyncedGuids(store).size();
    // A null item is accepted and changes nothing, which the unchanged number of records confirms.
    EXPECT_EQ(S_OK, sync->SetItemSyncState(record, nullptr, 45004.0, MissingArg()));
    EXPECT_EQ(before, SyncedGuids(store).size());
}

TEST_F(SynchronizationServiceTest, TransferRecordsAreFoundOrMadeOnceAndLookedUpByTheirUIDAsAValue) {
    InitService(sync, store);
    CComPtr<CScriptedTransfer> t = NewScriptedTransfer(0, L"uid-7");
    CComPtr<IKItem> first, second, byUID, none, quoted;
    ASSERT_EQ(S_OK, sync->GetTransferItem(t, &first));
    ASSERT_EQ(S_OK, sync->GetTransferItem(t, &second));
    // Equal GUIDs show that the second call found the first record instead of making another.
    EXPECT_EQ(Canon(GuidOf(first)), Canon(GuidOf(second)));
    // Not bound: the transfer was never subscribed to or asked anything.
    std::vector<std::wstring> calls = t->Calls();
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), L"QueryCapability 1"));

    ASSERT_EQ(S_OK, sync->GetTransferItemFromUID(CComBSTR(L"uid-7"), &byUID));
    ASSERT_NE(nullptr, byUID.p);
    EXPECT_EQ(Canon(GuidOf(first)), Canon(GuidOf(byUID)));
    // The lookup by UID also gives the types back as an array of strings, not as the joined text
    // kept in the table.
    EXPECT_EQ(VT_ARRAY | VT_BSTR, Get(byUID, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS).vt);
    ASSERT_EQ(S_OK, sync->GetTransferItemFromUID(CComBSTR(L"uid-8"), &none));
    EXPECT_EQ(nullptr, none.p);
    // Put into the filter unescaped, this text would close the quotes and add a condition that is
    // true for every record, so the record of uid-7 would come back. Taken as one value it matches
    // nothing.
    ASSERT_EQ(S_OK, sync->GetTransferItemFromUID(CComBSTR(L"x\" OR \"1\"=\"1"), &quoted));
    EXPECT_EQ(nullptr, quoted.p);
}

TEST_F(SynchronizationServiceTest, MergeItemsLetsTheRightItemWinAndPrepareDoesNothing) {
    CComPtr<IKItem> left = NewItem(), right = NewItem(), merged;
    Put(left, L"Title", L"urn:t", CComVariant(L"left"));
    Put(left, L"OnlyLeft", L"urn:t", CComVariant(1L));
    Put(right, L"Title", L"urn:t", CComVariant(L"right"));
    // No Init has been called: merging works on the two items alone and needs no store.
    ASSERT_EQ(S_OK, sync->MergeItems(left, right, 1, &merged));
    EXPECT_EQ(std::wstring(L"right"), Get(merged, L"Title", L"urn:t").bstrVal);
    EXPECT_TRUE(Has(merged, L"OnlyLeft", L"urn:t"));
    // The result takes the right item's identity along with its values, while a property that just
    // the left one has is kept.
    EXPECT_EQ(Canon(GuidOf(right)), Canon(GuidOf(merged)));
    CComPtr<IKItem> nothing;
    // Two null items give a null result and success. One null item beside a real one is an invalid
    // parameter.
    EXPECT_EQ(S_OK, sync->MergeItems(nullptr, nullptr, 0, &nothing));
    EXPECT_EQ(nullptr, nothing.p);
    EXPECT_EQ(E_EXCEPTION_XML, sync->MergeItems(left, nullptr, 0, &nothing));
    EXPECT_EQ(ERR_INVALID_PARAMETER, LastCode(LastError()));

    CComPtr<IKEnum> given = NewEnum();
    // The pointer starts out non-null so that the null found afterwards proves the method wrote
    // it. It is borrowed from given and holds no reference of its own.
    IKEnum* scanned = given;
    EXPECT_EQ(S_OK, sync->PrepareForSynchronize(nullptr, given, MissingArg(), &scanned));
    EXPECT_EQ(nullptr, scanned);
}

// ---- Remote deletions -------------------------------------------------------------------------

class RemoteItemDeleteTest : public SynchronizationServiceTest {
protected:
    // A finished run, so that a delete list exists and the transfer stays bound.
    void Run() {
        // The order matters: Init supplies the store, the completed run leaves the delete list and
        // the bound transfer, and the record is then looked up for that same transfer.
        InitService(sync, store);
        transfer = CompletingTransfer();
        ASSERT_EQ(S_OK, sync->Synchronize(transfer, NewEnum(), MissingArg()));
        ASSERT_EQ(S_OK, sync->GetTransferItem(transfer, &record));
    }
    // An item the PC keeps, so that its deletion may go to the device.
    CComPtr<IKItem> Kept() { return Store(store, PCItem()); }
    // Sends the pending deletions and returns the batch just handed to the transfer. One call to
    // the transfer is expected per flush even when the list is empty, so an empty result means an
    // empty batch, not a missing one.
    std::vector<std::wstring> Flush() {
        size_t before = transfer->Deletes().size();
        // Flushing concerns the whole list, so no item is needed.
        EXPECT_EQ(S_OK, sync->SetRemoteItemDelete(nullptr, I4(EKRemoteItemDeleteMode_Flush)));
        std::vector<std::vector<std::wstring>> deletes = transfer->Deletes();
        EXPECT_EQ(before + 1, deletes.size());
        // The count above is checked without stopping the helper, so an empty list must be caught
        // before back() is called on it.
        return deletes.empty() ? std::vector<std::wstring>() : deletes.back();
    }
    static LONG ModeOf(IKItem* item) {
        return static_cast<LONG>(
            CJVariant::ToInt(Get(item, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS)));
    }

    CComPtr<CScriptedTransfer> transfer;
    CComPtr<IKItem> record;
};

TEST_F(RemoteItemDeleteTest, ModesOneToThreeNeedADeleteListAndFlushNeedsATransfer) {
    // Init alone is not enough: Run is not called, so there is neither a delete list nor a bound
    // transfer, and all four modes fail with a null pointer code.
    InitService(sync, store);
    CComPtr<IKItem> item = PCItem();
    for (LONG mode : {EKRemoteItemDeleteMode_HardDelete, EKRemoteItemDeleteMode_SoftDelete,
                      EKRemoteItemDeleteMode_NoDelete, EKRemoteItemDeleteMode_Flush}) {
        EXPECT_EQ(E_EXCEPTION_XML, sync->SetRemoteItemDelete(item, I4(mode))) << mode;
        EXPECT_EQ(E_POINTER, LastCode(LastError())) << mode;
    }
    // Modes 2 and 3 had marked the item before they failed.
    EXPECT_TRUE(Has(item, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS));
}

TEST_F(RemoteItemDeleteTest, HardAndSoftDecisionsLeaveOneEntryPerItemWithTheLastMode) {
    Run();
    CComPtr<IKItem> a = Kept(), b = Kept();
    // Leaving the mode out means a hard delete, as the next check shows.
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(a, MissingArg()));
    EXPECT_EQ(EKRemoteItemDeleteMode_HardDelete, ModeOf(a));
    EXPECT_EQ(VT_INT, Get(a, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS).vt);
    // Deciding the same thing again must not enter the item twice.
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(a, I4(EKRemoteItemDeleteMode_HardDelete)));
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(b, I4(EKRemoteItemDeleteMode_HardDelete)));
    // The later decision replaces the mode of b but keeps its single entry.
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(b, I4(EKRemoteItemDeleteMode_SoftDelete)));
    EXPECT_EQ(EKRemoteItemDeleteMode_SoftDelete, ModeOf(b));
    // Other modes change nothing.
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(a, I4(0)));
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(a, I4(5)));
    std::vector<std::wstring> sent = Flush();
    // Five decisions and two calls with unused modes end as two entries, in the order in which the
    // items were first entered.
    EXPECT_EQ((std::vector<std::wstring>{L"-" + Canon(GuidOf(a)), L"-" + Canon(GuidOf(b))}), sent);
}

TEST_F(RemoteItemDeleteTest, NoDeleteTakesTheItemOffTheListAndForgetsItsSynchronization) {
    Run();
    CComPtr<IKItem> a = Kept(), b = Kept();
    // Both items get a synchronization record first, so its removal can be seen at the end.
    ASSERT_EQ(S_OK, sync->SetItemSyncState(record, a, 45000.0, MissingArg()));
    ASSERT_EQ(S_OK, sync->SetItemSyncState(record, b, 45000.0, MissingArg()));
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(a, I4(EKRemoteItemDeleteMode_HardDelete)));
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(a, I4(EKRemoteItemDeleteMode_NoDelete)));
    // Also for an item that is not on the list.
    ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(b, I4(EKRemoteItemDeleteMode_NoDelete)));
    // Nothing is left to delete on the device, since a was taken off the list and b was never on
    // it.
    EXPECT_TRUE(Flush().empty());
    EXPECT_TRUE(SyncedGuids(store).empty());
    // The mark on the item itself stays, although its deletion was withdrawn.
    EXPECT_TRUE(Has(a, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS));
}

TEST_F(RemoteItemDeleteTest, FlushNeverSendsTheDeletionOfAnItemThePCHoldsNoCopyOf) {
    Run();
    CComPtr<IKItem> kept = Kept();
    CComPtr<IKItem> synced = PCItem();  // deleted on the PC since it was synchronized
    ASSERT_EQ(S_OK, sync->SetItemSyncState(record, synced, 45000.0, MissingArg()));
    CComPtr<IKItem> stranger = PCItem();  // neither stored nor synchronized
    // All three are accepted onto the list; the sorting out happens at the flush.
    for (IKItem* item : {kept.p, synced.p, stranger.p})
        ASSERT_EQ(S_OK, sync->SetRemoteItemDelete(item, I4(EKRemoteItemDeleteMode_HardDelete)));
    // The first item is sent because the store holds it, the second because its synchronization
    // record shows the PC once had it. The third has neither and is left out.
    EXPECT_EQ((std::vector<std::wstring>{L"-" + Canon(GuidOf(kept)), L"-" + Canon(GuidOf(synced))}),
              Flush());
}

}  // namespace
}  // namespace synctest
