// The sync table: the transfer's record found or made (once, also by two bindings at
// once), the exact queries, and the item records read, replaced and removed, directly
// or through the batcher, which must leave the same table behind.
#include <set>
#include <thread>

#include "ServiceTestSupport.h"

namespace servicetest {
namespace {

// The tests compare these ids as text with what GuidOf returns, so they must keep its braces and
// lower-case digits. X and Y receive records. W is never written and stands for an item whose
// deletion finds nothing.
const std::wstring kItemX = L"{00000000-0000-0000-0000-00000000000a}";
const std::wstring kItemY = L"{00000000-0000-0000-0000-00000000000b}";
const std::wstring kItemW = L"{00000000-0000-0000-0000-00000000000c}";

// A transfer whose configuration holds the UID and the accepted types given.
CComPtr<IKTransfer> TransferWith(CallLog& log, const std::wstring& uid, const CComVariant& types,
                                 CFakeTransfer** raw = nullptr) {
    // NewFakeTransfer hands back the object twice: the smart pointer owns it, while the plain
    // pointer passed out through raw is borrowed and good only as long as the returned transfer
    // lives. An empty variant skips the write, which is how a case asks for a configuration
    // without accepted types.
    CFakeTransfer* t = nullptr;
    CComPtr<IKTransfer> transfer = NewFakeTransfer(&t, L"T", log, uid, L"");
    if (types.vt != VT_EMPTY)
        Put(t->configuration, TRANSFER_CONFIG_PROPERTY_ACCEPTEDTYPES, TRANSFER_CONFIG_NS, types);
    if (raw) *raw = t;
    return transfer;
}

// Returns a copy of the caught exception, so the caller can read its entries after the handler has
// ended. If nothing is thrown, the test is marked failed but goes on with a default exception. An
// exception of another type passes through to the test framework.
CJException FailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CJException& e) {
        return e;
    }
    ADD_FAILURE() << "the call did not fail";
    return CJException();
}

// Both pointers lead to one object: service holds the reference, and raw reaches the members the
// tests set by hand, such as the store, the bound transfer record and the batcher. No store is set
// here, so each test picks a fake or a real one first.
class SyncTableTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        service = NewService(&raw);
    }
    void TearDown() override {
        // The object must go while the base fixture's environment still stands, hence before the
        // base TearDown. From here on raw points to nothing usable.
        service.Release();
        ServiceTest::TearDown();
    }

    CallLog log;
    CTestService* raw = nullptr;
    CComPtr<IUnknown> service;
};

TEST_F(SyncTableTest, QueriesNameTheirRecordsVerbatim) {
    CFakeStore* store = nullptr;
    raw->m_piDS = NewFakeStore(log, &store);
    // This record stands for the bound transfer. Its GUID must turn up in the filters of the
    // second and third case.
    raw->m_piTransferItem = NewItem(L"{00000000-0000-0000-0000-0000000000f1}");
    const std::wstring uid = L"uid \"7\" \\ x";
    struct Case {
        const char* what;
        std::function<void(CTestService&)> call;
        std::wstring selector;
        std::wstring filter;
    };
    // The filters are compared character by character, so spacing counts: the first two have no
    // blanks around the equals sign, the third has them. Changing the layout of a query in the
    // service means changing it here.
    const Case cases[] = {
        {"record by UID", [&](CTestService& s) { s.GetTransferItemImplUID(uid); }, L"SyncTransfer",
         L"SyncTransfer.TransferUID=\"uid \\\"7\\\" \\\\ x\""},
        {"records of the transfer", [](CTestService& s) { s.GetSyncTableItems(); }, L"SyncItem",
         L"SyncItem.TransferGUID=\"{00000000-0000-0000-0000-0000000000f1}\""},
        {"records of an item", [](CTestService& s) { s.DeleteSyncTableItem(L"it\"em"); },
         L"SyncItem",
         L"SyncItem.TransferGUID = \"{00000000-0000-0000-0000-0000000000f1}\" AND "
         L"SyncItem.ItemGUID = \"it\\\"em\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Queries pile up in the store across the cases. The count taken before the call proves
        // that exactly one was added, and so that the last one belongs to this case.
        size_t before = store->Queries().size();
        c.call(*raw);
        std::vector<QueryCall> queries = store->Queries();
        ASSERT_EQ(before + 1, queries.size());
        EXPECT_EQ(c.selector, queries.back().selector);
        EXPECT_EQ(CComVariant(c.filter.c_str()), queries.back().filter);
        // An omitted optional argument travels as VT_ERROR in COM, so this checks that no sort
        // order was asked for.
        EXPECT_EQ(VT_ERROR, queries.back().order.vt);
    }

    // Directly, a replacement deletes what the query found (even nothing), then adds.
    log.Clear();
    raw->SetSyncTableItem(kItemX, 4.5);
    std::vector<std::wstring> calls = log.Entries();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(L"Store:Query SyncItem", calls[0]);
    EXPECT_EQ(L"Store:Delete []", calls[1]);
    // The test does not know what the log prints for the new record, so only the start of the
    // entry is compared: rfind from position 0 gives 0 exactly when the entry begins with this
    // text.
    EXPECT_EQ(0u, calls[2].rfind(L"Store:Add ", 0));
}

TEST_F(SyncTableTest, ItemRecordsNeedTheBoundTransferRecord) {
    // A store is set but m_piTransferItem is not, so the missing transfer record is the one thing
    // that can make these calls fail with a null pointer code.
    raw->m_piDS = NewFakeStore(log);
    const std::pair<const wchar_t*, std::function<void()>> calls[] = {
        {L"GetSyncTableItems", [&] { raw->GetSyncTableItems(); }},
        {L"SetSyncTableItem", [&] { raw->SetSyncTableItem(kItemX, 1.0); }},
        {L"DeleteSyncTableItem", [&] { raw->DeleteSyncTableItem(kItemX); }},
    };
    for (const auto& [member, call] : calls) {
        CJException e = FailureOf(call);
        EXPECT_EQ(E_POINTER, LastCode(e));
        // The last entry of the chain belongs to the method that was called. Its name is compared
        // as literal text, template argument included, so renaming the class or the method breaks
        // this check.
        EXPECT_EQ(std::wstring(L"CKServiceBase<class CKSynchronizationService>::") + member,
                  EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
    }
}

TEST_F(SyncTableTest, FirstBindingMakesTheRecordAndLaterOnesFindIt) {
    raw->m_piDS = RealStore();
    CFakeTransfer* t = nullptr;
    CComPtr<IKTransfer> transfer =
        TransferWith(log, L"uid-1", StringArray({L"image/jpeg", L"audio/mpeg"}), &t);

    CComPtr<IKItem> created = raw->GetTransferItemImpl(transfer);

    ASSERT_NE(nullptr, created.p);
    // The returned record carries the accepted types as an array, while the copy in the store
    // holds them as one comma-joined string. The service converts on the way in and again on the
    // way out.
    EXPECT_EQ(CComVariant(L"uid-1"), Get(created, SYNCTRANSFER_PROPERTY_TRANSFERUID, SYNC_NS));
    EXPECT_EQ((std::vector<std::wstring>{L"image/jpeg", L"audio/mpeg"}),
              Strings(Get(created, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS)));
    // This query goes past the service straight to the store and therefore sees the stored form:
    // image/jpeg and audio/mpeg have become "image/jpeg,audio/mpeg".
    CComPtr<IKEnum> stored = QueryAll(raw->m_piDS, L"SyncTransfer*");
    ASSERT_EQ(1, Count(stored));
    EXPECT_EQ(GuidOf(created), GuidOf(At(stored, 0)));
    EXPECT_EQ(CComVariant(L"image/jpeg,audio/mpeg"),
              Get(At(stored, 0), SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS));

    // Found again as it was made: the types of today's configuration are not taken.
    Put(t->configuration, TRANSFER_CONFIG_PROPERTY_ACCEPTEDTYPES, TRANSFER_CONFIG_NS,
        StringArray({L"*"}));
    CComPtr<IKItem> found = raw->GetTransferItemImpl(transfer);
    ASSERT_NE(nullptr, found.p);
    EXPECT_EQ(GuidOf(created), GuidOf(found));
    EXPECT_EQ((std::vector<std::wstring>{L"image/jpeg", L"audio/mpeg"}),
              Strings(Get(found, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS)));
    EXPECT_EQ(1, Count(QueryAll(raw->m_piDS, L"SyncTransfer*")));
    // An unknown UID answers null and makes no record; it is not an error.
    EXPECT_EQ(nullptr, raw->GetTransferItemImplUID(L"uid-2").p);
}

TEST_F(SyncTableTest, StoredAcceptedTypesReadBackAsTheirNonEmptyPieces) {
    raw->m_piDS = RealStore();
    struct Case {
        const wchar_t* uid;
        const wchar_t* stored;
        std::vector<std::wstring> expected;
    };
    // Splitting "a,,b," at the commas gives a, an empty piece, b and another empty piece, of which
    // a and b remain. An empty string gives an empty list, not a list with one empty type.
    const Case cases[] = {
        {L"u1", L"a,b", {L"a", L"b"}},
        {L"u2", L"a,,b,", {L"a", L"b"}},
        {L"u3", L"", {}},
        {L"u4", L"image/jpeg", {L"image/jpeg"}},
    };
    for (const Case& c : cases) {
        CComPtr<IKItem> record = NewItem();
        Put(record, SYNCTRANSFER_PROPERTY_TRANSFERUID, SYNC_NS, CComVariant(c.uid));
        // The string is put into the record by hand, so the cases can hold text that joining a
        // list of types would not normally produce. All four records share the store, and each is
        // found by its own UID.
        Put(record, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS, CComVariant(c.stored));
        Store(raw->m_piDS, record);
        CComPtr<IKItem> found = raw->GetTransferItemImplUID(c.uid);
        ASSERT_NE(nullptr, found.p);
        EXPECT_EQ(c.expected, Strings(Get(found, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS)));
    }
}

TEST_F(SyncTableTest, ARecordIsMadeOnlyForAUIDAndAcceptedTypes) {
    raw->m_piDS = RealStore();
    struct Case {
        const char* what;
        CComPtr<IKTransfer> transfer;
        LONG code;
    };
    // The first two cases differ in how the UID is lacking: one leaves it to the helper, the other
    // writes an empty string into the configuration afterwards. Both must end in the same code.
    // The last two have a valid UID and fail over the types, since a plain string is not accepted
    // in place of an array.
    const Case cases[] = {
        {"no UID", TransferWith(log, L"", StringArray({L"*"})), SYNC_ERR_TRANSFER_NOT_INITIALIZED},
        {"empty UID",
         [&] {
             CFakeTransfer* t = nullptr;
             CComPtr<IKTransfer> transfer = TransferWith(log, L"", StringArray({L"*"}), &t);
             Put(t->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS,
                 CComVariant(L""));
             return transfer;
         }(),
         SYNC_ERR_TRANSFER_NOT_INITIALIZED},
        {"types not an array", TransferWith(log, L"uid-1", CComVariant(L"*")),
         ERR_INVALID_VARIANT_TYPE},
        {"no types", TransferWith(log, L"uid-2", CComVariant()), ERR_INVALID_VARIANT_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CJException e = FailureOf([&] { raw->GetTransferItemImpl(c.transfer); });
        EXPECT_EQ(c.code, LastCode(e));
        // A refused transfer must leave nothing behind. The query covers all transfer records, so
        // a leftover from an earlier case would show here too.
        EXPECT_EQ(0, Count(QueryAll(raw->m_piDS, L"SyncTransfer*")));
    }
    // Entry 0 is where the failure began, and it names the missing property. The loop above looks
    // only at the code.
    CJException e =
        FailureOf([&] { raw->GetTransferItemImpl(TransferWith(log, L"", StringArray({L"*"}))); });
    EXPECT_EQ(L"Transfer object not properly initialized, properties missing.",
              EntryText(e, 0, L"description"));
    EXPECT_EQ(L"UID", EntryText(e, 0, L"Property"));
}

TEST_F(SyncTableTest, TwoFirstBindingsAtOnceMakeOneRecord) {
    CComPtr<IKDataStore> real = RealStore();
    // Each lookup waits (up to a limit) for the other one to be asked as well: two
    // lookups running at once meet there and both find nothing, one after the other
    // never meet.
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    // If the service lets both lookups run together, arrived reaches 2, both find nothing and two
    // records result, which fails the test. If it holds the second back until the first has made
    // its record, the first waits out its second alone and goes on. The counter is never reset, so
    // later lookups pass without waiting.
    auto meet = [&](const QueryCall& q) {
        if (q.selector != SCHEMA_TYPE_SYNCTRANSFER) return;
        std::unique_lock<std::mutex> hold(mutex);
        ++arrived;
        cv.notify_all();
        cv.wait_for(hold, std::chrono::milliseconds(1000), [&] { return arrived >= 2; });
    };
    CTestService* services[2] = {};
    CComPtr<IUnknown> objects[2];
    CComPtr<IKTransfer> transfers[2];
    for (int i = 0; i < 2; ++i) {
        // The two services share nothing but the real store, each reaching it through its own
        // fake, so what keeps them apart must work across service objects.
        objects[i] = NewService(&services[i]);
        CFakeStore* store = nullptr;
        services[i]->m_piDS = NewFakeStore(log, &store);
        store->inner = real;
        store->beforeQuery = meet;
        transfers[i] = TransferWith(log, L"uid-shared", StringArray({L"*"}));
    }
    std::wstring guids[2];
    std::thread second([&] {
        // COM is initialised per thread, so the new thread needs its own call before it touches
        // the service.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        guids[1] = GuidOf(services[1]->GetTransferItemImpl(transfers[1]));
        CoUninitialize();
    });
    guids[0] = GuidOf(services[0]->GetTransferItemImpl(transfers[0]));
    // The join must come before guids[1] is read, and before the locals that the thread uses by
    // reference go out of scope.
    second.join();

    EXPECT_EQ(1, Count(QueryAll(real, L"SyncTransfer*")));
    EXPECT_EQ(guids[0], guids[1]);
}

TEST_F(SyncTableTest, ItemRecordsAreReplacedReadAndRemovedDirectly) {
    raw->m_piDS = RealStore();
    raw->m_piTransferItem =
        raw->GetTransferItemImpl(TransferWith(log, L"uid-1", StringArray({L"*"})));
    EXPECT_EQ(0, Count(raw->GetSyncTableItems()));

    raw->SetSyncTableItem(kItemX, 100.25);
    // Remembered to tell replacing from updating: after the second write the first record must
    // have a different GUID, because the old one was deleted and a new one added.
    std::wstring firstRecord = GuidOf(At(QueryAll(raw->m_piDS, L"SyncItem*"), 0));
    raw->SetSyncTableItem(kItemX, 200.5);
    raw->SetSyncTableItem(kItemY, 300.0);

    CComPtr<IKEnum> records = QueryAll(raw->m_piDS, L"SyncItem*");
    ASSERT_EQ(2, Count(records));
    EXPECT_NE(firstRecord, GuidOf(At(records, 0)));
    // What comes back are not the table's records but items with the synchronized item's GUID, and
    // with the stored date as their last modified date. X shows 200.5, not the 100.25 written
    // first.
    CComPtr<IKEnum> items = raw->GetSyncTableItems();
    ASSERT_EQ(2, Count(items));
    EXPECT_EQ(kItemX, GuidOf(At(items, 0)));
    EXPECT_DOUBLE_EQ(200.5, CJVariant::ToFloat(Get(At(items, 0), METADATA_PROPERTY_LASTMODIFIEDDATE,
                                                   METADATA_NS)));
    EXPECT_EQ(kItemY, GuidOf(At(items, 1)));

    raw->DeleteSyncTableItem(kItemX);
    raw->DeleteSyncTableItem(kItemW);  // no record: nothing to remove
    items = raw->GetSyncTableItems();
    ASSERT_EQ(1, Count(items));
    EXPECT_EQ(kItemY, GuidOf(At(items, 0)));

    // Another transfer's records are its own.
    raw->m_piTransferItem =
        raw->GetTransferItemImpl(TransferWith(log, L"uid-2", StringArray({L"*"})));
    // The record of Y is still in the store, but it belongs to uid-1 and so stays out of the
    // answer for uid-2.
    EXPECT_EQ(0, Count(raw->GetSyncTableItems()));
}

// ---- Through the batcher -------------------------------------------------------------------

// One step of a sequence of sync-table writes.
struct Step {
    enum Kind { Set, Delete, Commit } kind;
    // A pointer, so that a Commit can go without an item. It is null there and must not be
    // followed for that kind.
    const std::wstring* item;
    double date;
};

// The table as (item, date) pairs, in a form two stores can be compared by.
std::multiset<std::pair<std::wstring, double>> TableOf(CTestService& s) {
    // A multiset keeps duplicates and ignores order, so a record left twice is noticed while a
    // different write order is not. The records' own GUIDs are left out because they differ
    // between two stores.
    std::multiset<std::pair<std::wstring, double>> table;
    CComPtr<IKEnum> items = s.GetSyncTableItems();
    for (LONG i = 0; i < Count(items); ++i) {
        CComPtr<IKItem> item = At(items, i);
        table.insert({GuidOf(item), CJVariant::ToFloat(Get(item, METADATA_PROPERTY_LASTMODIFIEDDATE,
                                                           METADATA_NS))});
    }
    return table;
}

TEST_F(SyncTableTest, ThroughTheBatcherTheTableEndsAsWrittenDirectly) {
    using S = Step;
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // In the fourth case X=1 is already stored when X=2 is queued, so the delete must remove both
    // the stored and the queued record; the end is X=3 alone. The fifth ends with X=2 and Y=5, and
    // the delete of W changes nothing.
    const Case cases[] = {
        {"replaced within one window", {{S::Set, &kItemX, 1}, {S::Set, &kItemX, 2}}},
        {"removed while queued", {{S::Set, &kItemX, 1}, {S::Delete, &kItemX, 0}}},
        {"removed and written again while queued",
         {{S::Set, &kItemX, 1}, {S::Delete, &kItemX, 0}, {S::Set, &kItemX, 3}}},
        {"committed, then changed",
         {{S::Set, &kItemX, 1},
          {S::Commit, nullptr, 0},
          {S::Set, &kItemX, 2},
          {S::Delete, &kItemX, 0},
          {S::Set, &kItemX, 3},
          {S::Set, &kItemY, 1},
          {S::Delete, &kItemY, 0}}},
        {"several items, one never written",
         {{S::Set, &kItemX, 1},
          {S::Set, &kItemY, 1},
          {S::Set, &kItemX, 2},
          {S::Delete, &kItemW, 0},
          {S::Commit, nullptr, 0},
          {S::Set, &kItemY, 5}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestService* direct = nullptr;
        CTestService* batched = nullptr;
        CComPtr<IUnknown> directObject = NewService(&direct);
        CComPtr<IUnknown> batchedObject = NewService(&batched);
        ++n;
        // Each case gets a fresh pair of stores under numbered names, so no record of an earlier
        // case can blur the comparison.
        direct->m_piDS = RealStore("direct" + std::to_string(n));
        batched->m_piDS = RealStore("batched" + std::to_string(n));
        // A window far longer than the case: only a flush commits.
        batched->m_DatastoreBatcher.Init(batched->m_piDS, 100, 600000, nullptr);
        batched->m_bUseDataStoreBatcher = true;
        for (CTestService* s : {direct, batched})
            s->m_piTransferItem =
                s->GetTransferItemImpl(TransferWith(log, L"uid-1", StringArray({L"*"})));

        for (const Step& step : c.steps) {
            for (CTestService* s : {direct, batched}) {
                if (step.kind == Step::Set) s->SetSyncTableItem(*step.item, step.date);
                if (step.kind == Step::Delete) s->DeleteSyncTableItem(*step.item);
            }
            // Direct writes are in the store already, so a Commit step concerns the batched
            // service alone.
            if (step.kind == Step::Commit) batched->m_DatastoreBatcher.Flush();
        }
        batched->m_DatastoreBatcher.Flush();

        EXPECT_EQ(TableOf(*direct), TableOf(*batched));
        // The table comparison sees just the bound transfer's items. This count takes in all item
        // records, so one left under another transfer would show up.
        EXPECT_EQ(Count(QueryAll(direct->m_piDS, L"SyncItem*")),
                  Count(QueryAll(batched->m_piDS, L"SyncItem*")));
        batched->m_DatastoreBatcher.Clear();
    }
}

TEST_F(SyncTableTest, ThroughTheBatcherWritesAreQueuedNotMade) {
    CFakeStore* store = nullptr;
    raw->m_piDS = NewFakeStore(log, &store);
    raw->m_piTransferItem = NewItem(L"{00000000-0000-0000-0000-0000000000f1}");
    raw->m_DatastoreBatcher.Init(raw->m_piDS, 100, 600000, nullptr);
    raw->m_bUseDataStoreBatcher = true;

    raw->DeleteSyncTableItem(kItemX);
    raw->SetSyncTableItem(kItemY, 2.0);
    // The entries are copied before the flush, which separates what ran at once from what the
    // commit wrote.
    std::vector<std::wstring> beforeCommit = log.Entries();
    raw->m_DatastoreBatcher.Flush();

    // Only the queries ran at once; the record reached the store with the commit, and an
    // item without records queued no delete at all.
    EXPECT_EQ((std::vector<std::wstring>{L"Store:Query SyncItem", L"Store:Query SyncItem"}),
              beforeCommit);
    std::vector<std::wstring> written;
    // Ten characters are enough to tell the writes apart: "Store:Add " for an add, "Store:Dele"
    // for a delete. Written directly, the same replacement would also have logged a delete of an
    // empty list.
    for (const std::wstring& e : log.Entries())
        if (e.rfind(L"Store:Add", 0) == 0 || e.rfind(L"Store:Delete", 0) == 0)
            written.push_back(e.substr(0, 10));
    EXPECT_EQ((std::vector<std::wstring>{L"Store:Add "}), written)
        << testing::PrintToString(log.Entries());
    raw->m_DatastoreBatcher.Clear();
}

}  // namespace
}  // namespace servicetest
