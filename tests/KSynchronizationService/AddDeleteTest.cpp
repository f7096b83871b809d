// Adding and deleting items and links: statuses, the one-second rule, schema types of
// albums and tags, the PC-side events in their order with and without the batcher, the
// flags handed to the store, and which failures become item errors.
#include "ServiceTestSupport.h"

namespace servicetest {
namespace {

const std::wstring kGuid = L"{00000000-0000-0000-0000-0000000000d1}";
const std::wstring kLinkGuid = L"{00000000-0000-0000-0000-0000000000d2}";
const double kBase = 45000.0;  // an OLE date
constexpr LONG kMarker = 999;  // a last event that closes each observed sequence

// An item with the properties that decide what Add does with it. A null itemType leaves that
// property out altogether instead of setting it empty.
CComPtr<IKItem> Dated(const std::wstring& guid, double date, const wchar_t* title,
                      const wchar_t* itemType = nullptr) {
    CComPtr<IKItem> item = NewItem(guid);
    // The type has to be named: a double on its own would make a VT_R8 variant, not a date.
    Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(date, VT_DATE));
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(title));
    if (itemType) Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(itemType));
    return item;
}

// The item as it arrives without any GUID (a new item has one of its own).
CComPtr<IKItem> WithoutGuid(CComPtr<IKItem> item) {
    // Changes the item passed in and returns the same object, so a caller that still holds the
    // item can ignore the result.
    CComPtr<IKProperties> properties;
    item->get_Properties(&properties);
    properties->Remove(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS));
    return item;
}

CComPtr<IKItem> Link(const std::wstring& guid, double date) {
    CComPtr<IKItem> link = NewItem(guid);
    link->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK));
    // The two ends are fixed GUIDs that no test stores as items; adding a link does not depend on
    // them.
    Put(link, METADATA_PROPERTY_FROMGUID, METADATA_NS,
        CComVariant(L"{00000000-0000-0000-0000-0000000000e1}"));
    Put(link, METADATA_PROPERTY_TOGUID, METADATA_NS,
        CComVariant(L"{00000000-0000-0000-0000-0000000000e2}"));
    Put(link, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(date, VT_DATE));
    return link;
}

std::wstring SchemaTypeOf(IKItem* piItem) {
    CComBSTR type;
    piItem->get_SchemaType(&type);
    // A null BSTR stands for an empty string in COM, but a wstring must not be built from a null
    // pointer.
    return type.m_str ? std::wstring(type.m_str) : std::wstring();
}

CJException ChainOf(IKItem* piEvent) {
    CJException chain;
    CComVariant xml = Get(piEvent, SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS);
    // An event without error text leaves the chain empty, so the checks on its entries fail
    // instead of parsing something else.
    if (xml.vt == VT_BSTR) chain.FromXML(xml.bstrVal);
    return chain;
}

// Records what the batcher reports.
class CReports : public CKDatastoreBatcherCallback {
public:
    void OnItemAdded(CComPtr<IKItem>) override { Add(L"added"); }
    void OnItemUpdated(CComPtr<IKItem>) override { Add(L"updated"); }
    void OnItemDeleted(CComPtr<IKItem>) override { Add(L"deleted"); }
    void OnItemError(CComPtr<IKItem>, const CJException&) override { Add(L"error"); }
    // Returns a copy made under the lock, so a test can walk through it even if another report
    // comes in meanwhile.
    std::vector<std::wstring> Seen() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_seen;
    }

private:
    void Add(const wchar_t* what) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_seen.push_back(what);
    }
    std::mutex m_mutex;
    std::vector<std::wstring> m_seen;
};

// A test can replace the service and store as often as it has cases by calling Fresh. The event
// count, the sink and the raw pointer belong to the current service, and are renewed or cleared
// together with it.
class AddDeleteTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        Fresh();
    }
    void TearDown() override {
        Drop();
        ServiceTest::TearDown();
    }

    // A new service over a new real store, with or without the batcher.
    void Fresh(bool batcher = false) {
        Drop();
        service = NewService(&raw);
        sink = AdviseSink(service);
        // The counter gives each store a new name, so that nothing stored for one case is found by
        // the next.
        raw->m_piDS = RealStore("store" + std::to_string(++m_stores));
        if (batcher) {
            // With these settings queued work stays queued until a test calls Flush. The delete
            // test relies on this when it expects to find the item still stored.
            raw->m_DatastoreBatcher.Init(raw->m_piDS, 100, 600000, &reports);
            // Set only after Init, so the service does not use a batcher that has no store yet.
            raw->m_bUseDataStoreBatcher = true;
        }
        // The new sink starts with an empty list, so counting starts again too.
        m_seen = 0;
    }
    void Drop() {
        // Must come before the release, since raw points into the object that service keeps alive.
        // On the first call, from SetUp, there is no service yet and raw is null.
        if (raw && raw->m_bUseDataStoreBatcher) raw->m_DatastoreBatcher.Clear();
        sink.Release();
        service.Release();
        raw = nullptr;
    }

    // The events raised since the last call, closed by a marker event.
    std::vector<CComPtr<IKItem>> NewEvents() {
        // Events arrive later than the call that raises them, so their absence cannot be seen
        // directly. The marker is raised last, and whatever has come in before it is the complete
        // sequence, even if that is empty.
        raw->DispatchEventType(kMarker);
        std::vector<CComPtr<IKItem>> fresh;
        // Numbers count from one and include the markers. With events 8 and 19 on a fresh service
        // the marker is the third, m_seen becomes 3 and the next call starts with the fourth.
        for (size_t n = m_seen + 1;; ++n) {
            if (!sink->WaitForCount(n)) {
                ADD_FAILURE() << "the marker event did not arrive";
                break;
            }
            CComPtr<IKItem> event = sink->Events()[n - 1];
            if (Get(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS) == CComVariant(kMarker)) {
                m_seen = n;
                break;
            }
            fresh.push_back(event);
        }
        return fresh;
    }
    static std::vector<LONG> TypesOf(const std::vector<CComPtr<IKItem>>& events) {
        std::vector<LONG> types;
        for (const CComPtr<IKItem>& e : events)
            types.push_back(Get(e, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS).lVal);
        return types;
    }
    static CComPtr<IKItem> ItemOf(IKItem* piEvent) {
        CComVariant item = Get(piEvent, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS);
        // Gives null if the event carries no object. The query is needed because the variant holds
        // a plain IUnknown.
        return CComQIPtr<IKItem>(item.vt == VT_UNKNOWN ? item.punkVal : nullptr);
    }
    CComVariant StoredTitle(const std::wstring& guid) {
        // Looks in the store, where queued writes do not show until they are flushed. The "(none)"
        // tells a missing item from one without a title, which would give an empty variant.
        CComPtr<IKItem> stored = raw->GetItem(guid, false);
        return stored ? Get(stored, METADATA_PROPERTY_TITLE, METADATA_NS) : CComVariant(L"(none)");
    }

    CTestService* raw = nullptr;
    CComPtr<IUnknown> service;
    CComPtr<CEventSink> sink;
    CReports reports;

private:
    size_t m_seen = 0;
    int m_stores = 0;
};

// A stored item is replaced only by one that is newer by more than the tolerance: two seconds
// newer is updated, half a second newer is ignored just like an equal or older date. Ignoring
// raises two events, 10 with the given item and then 19 with the PC copy. With the batcher the 7
// and the 8 are missing, since the write has only been queued, while 10 and 19 still come at once.
TEST_F(AddDeleteTest, StatusAndEventsFollowThePCCopyAndTheOneSecondRule) {
    // OLE dates count in days, so a second is a small fraction and has to be scaled for the cases.
    const double second = OLE_DATE_ONE_SECOND;
    struct Case {
        const char* what;
        bool batcher;
        bool pcCopy;       // an item kGuid, dated kBase, title "pc", is stored first
        double givenDate;  // of the item added, titled "given"
        LONG status;
        std::vector<LONG> events;
        const wchar_t* titleAfter;  // in the store, after any commit
    };
    const Case cases[] = {
        {"new", false, false, kBase, ITEM_STATUS_ADDED, {7}, L"given"},
        {"two seconds newer",
         false,
         true,
         kBase + 2 * second,
         ITEM_STATUS_UPDATED,
         {8, 19},
         L"given"},
        {"half a second newer",
         false,
         true,
         kBase + 0.5 * second,
         ITEM_STATUS_IGNORED,
         {10, 19},
         L"pc"},
        {"as old", false, true, kBase, ITEM_STATUS_IGNORED, {10, 19}, L"pc"},
        {"two seconds older",
         false,
         true,
         kBase - 2 * second,
         ITEM_STATUS_IGNORED,
         {10, 19},
         L"pc"},
        {"new, batched", true, false, kBase, ITEM_STATUS_ADDED, {}, L"given"},
        {"two seconds newer, batched",
         true,
         true,
         kBase + 2 * second,
         ITEM_STATUS_UPDATED,
         {19},
         L"given"},
        {"half a second newer, batched",
         true,
         true,
         kBase + 0.5 * second,
         ITEM_STATUS_IGNORED,
         {10, 19},
         L"pc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(c.batcher);
        // Written straight to the store and not through the service, so it raises no event and is
        // not queued, even in the batched cases.
        if (c.pcCopy) Store(raw->m_piDS, Dated(kGuid, kBase, L"pc"));
        CComPtr<IKItem> given = Dated(kGuid, c.givenDate, L"given");

        EXPECT_EQ(c.status, raw->Add(given, nullptr, 4));

        std::vector<CComPtr<IKItem>> events = NewEvents();
        EXPECT_EQ(c.events, TypesOf(events));
        // The size is checked as well, so that a wrong event list fails above without an access
        // past its end here.
        if (c.status == ITEM_STATUS_IGNORED && events.size() == 2) {
            EXPECT_TRUE(given.IsEqualObject(ItemOf(events[0])));   // ignored: the given item
            EXPECT_FALSE(given.IsEqualObject(ItemOf(events[1])));  // present: the PC copy
            EXPECT_EQ(kGuid, GuidOf(ItemOf(events[1])));
        }
        VARIANT_BOOL modified = VARIANT_FALSE;
        given->get_Modified(&modified);
        // Only an update marks the given item as modified; an added or ignored item stays
        // unmarked.
        EXPECT_EQ(c.status == ITEM_STATUS_UPDATED, modified != VARIANT_FALSE);
        // A batched write reaches the store only here, so the title is read after it.
        if (c.batcher) raw->m_DatastoreBatcher.Flush();
        EXPECT_EQ(CComVariant(c.titleAfter), StoredTitle(kGuid));
    }
}

TEST_F(AddDeleteTest, LinksAreUpdatedWhateverTheirDatesOrAdded) {
    struct Case {
        const char* what;
        bool batcher;
        bool stored;
        std::wstring guid;
        LONG status;
        std::vector<LONG> events;
    };
    const Case cases[] = {
        {"stored, older", false, true, kLinkGuid, ITEM_STATUS_UPDATED, {8}},
        {"new", false, false, kLinkGuid, ITEM_STATUS_ADDED, {7}},
        {"new without GUID", false, false, L"", ITEM_STATUS_ADDED, {7}},
        {"stored, older, batched", true, true, kLinkGuid, ITEM_STATUS_UPDATED, {}},
        {"new, batched", true, false, kLinkGuid, ITEM_STATUS_ADDED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(c.batcher);
        if (c.stored) Store(raw->m_piDS, Link(kLinkGuid, kBase));
        // Ten days older than the stored link. An ordinary item with such a date would be ignored
        // with events 10 and 19; a link is updated, and no 19 follows.
        CComPtr<IKItem> link = Link(c.guid, kBase - 10);
        // A link may come without a GUID and is still added, whereas the same lack makes an
        // ordinary item an error.
        if (c.guid.empty()) WithoutGuid(link);

        EXPECT_EQ(c.status, raw->Add(link, nullptr, 0));

        std::vector<CComPtr<IKItem>> events = NewEvents();
        EXPECT_EQ(c.events, TypesOf(events));
        if (c.status == ITEM_STATUS_UPDATED && !events.empty()) {
            EXPECT_TRUE(link.IsEqualObject(ItemOf(events[0])));  // the link passed in
        }
        if (c.batcher) raw->m_DatastoreBatcher.Flush();
        // A count of one shows that the update replaced the stored link and did not add a second
        // one.
        EXPECT_EQ(1, Count(QueryAll(raw->m_piDS, L"Link*")));
    }
}

// The second Add comes while the first is still queued, so the store alone would say that the item
// is new. It must be judged against the queued item instead: the same date gives ignored, two
// seconds more gives updated, and one item is stored in the end.
TEST_F(AddDeleteTest, TwoAddsOfOneNewItemInABatchWindowStoreItOnce) {
    struct Case {
        const char* what;
        double secondDate;
        std::vector<LONG> statuses;
        std::vector<LONG> events;
        const wchar_t* titleAfter;
    };
    const Case cases[] = {
        {"same date", kBase, {ITEM_STATUS_ADDED, ITEM_STATUS_IGNORED}, {10, 19}, L"first"},
        {"two seconds newer",
         kBase + 2 * OLE_DATE_ONE_SECOND,
         {ITEM_STATUS_ADDED, ITEM_STATUS_UPDATED},
         {19},
         L"second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same adds made directly, for the outcome the batcher must match.
        for (bool batcher : {false, true}) {
            Fresh(batcher);
            // The elements of a braced list are evaluated from left to right, so the first Add is
            // sure to run before the second.
            std::vector<LONG> statuses = {
                raw->Add(Dated(kGuid, kBase, L"first"), nullptr, 4),
                raw->Add(Dated(kGuid, c.secondDate, L"second"), nullptr, 4)};
            EXPECT_EQ(c.statuses, statuses);
            std::vector<LONG> events = TypesOf(NewEvents());
            // The expected events are those of the batched pass. A direct pass also raises the
            // added and updated events, so only its statuses and stored outcome are compared.
            if (batcher) {
                EXPECT_EQ(c.events, events);
                raw->m_DatastoreBatcher.Flush();
                // The reports are not cleared by Fresh, so an error from an earlier pass would
                // also fail here.
                for (const std::wstring& report : reports.Seen()) EXPECT_NE(L"error", report);
            }
            EXPECT_EQ(1, Count(QueryAll(raw->m_piDS, L"Item*")));
            EXPECT_EQ(CComVariant(c.titleAfter), StoredTitle(kGuid));
        }
    }
}

TEST_F(AddDeleteTest, AlbumsAndTagsGetTheirSchemaTypeBeforeTheLookup) {
    struct Case {
        const wchar_t* itemType;
        bool pcCopyNewer;
        const wchar_t* schemaType;
    };
    const Case cases[] = {
        {MIMETYPE_ALBUM, false, SCHEMA_TYPE_ALBUM},         {MIMETYPE_TAG, false, SCHEMA_TYPE_TAG},
        {MIMETYPE_ALBUM, true, SCHEMA_TYPE_ALBUM},  // left unchanged, still typed
        {L"application/vnd.quarrin.zel.Album", false, L""}, {L"image/jpeg", false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.itemType)));
        Fresh();
        // A day newer than the given item, so Add leaves the store alone. The given item must have
        // its schema type all the same, which shows that it is set before the dates are compared.
        if (c.pcCopyNewer) Store(raw->m_piDS, Dated(kGuid, kBase + 1, L"pc"));
        CComPtr<IKItem> item = Dated(kGuid, kBase, L"given", c.itemType);
        raw->Add(item, nullptr, 0);
        EXPECT_EQ(c.schemaType, SchemaTypeOf(item));
        // Skips the rows that expect no schema type and the one where the stored item is not the
        // given one.
        if (*c.schemaType && !c.pcCopyNewer) {
            EXPECT_TRUE(raw->IsSchemaType(raw->GetItem(kGuid, false), c.schemaType));
        }
    }
}

TEST_F(AddDeleteTest, AddFlagsGoToTheStoreAndBecomeUpdateFlags) {
    CallLog log;
    CFakeStore* store = nullptr;
    raw->m_piDS = NewFakeStore(log, &store);
    CComPtr<IKItem> pcCopy = Dated(kGuid, kBase, L"pc");
    bool present = false;
    // Answers each query from the flag: null means that there is no PC copy, so Add writes a new
    // item; afterwards any lookup finds pcCopy, so the next two calls become updates. The flag is
    // captured by reference and must be changed between the calls.
    store->answer = [&](const QueryCall&) { return present ? NewEnum({pcCopy}) : nullptr; };

    raw->Add(Dated(kGuid, kBase, L"given"), nullptr, 4);
    present = true;
    raw->Add(Dated(kGuid, kBase + 1, L"given"), nullptr, 4);
    raw->Add(Link(kLinkGuid, kBase), nullptr, 15);

    std::vector<std::wstring> writes;
    // rfind with position 0 tests for a prefix. This keeps the writes and drops the queries that
    // the lookups leave in the log.
    for (const std::wstring& e : log.Entries())
        if (e.rfind(L"Store:Add", 0) == 0 || e.rfind(L"Store:Update", 0) == 0) writes.push_back(e);
    EXPECT_EQ((std::vector<std::wstring>{L"Store:Add " + kGuid + L" flags 4",
                                         L"Store:Update " + kGuid + L" flags 9",
                                         L"Store:Update " + kLinkGuid + L" flags 31"}),
              writes);

    // The low four bits move up by one and all higher bits are dropped: 15 gives 30, 16 gives 0,
    // and 0x7FFFFFF1 keeps only its lowest bit and gives 2. Add itself sets bit 1 on top of this,
    // which is why the log above shows 9 for 4 and 31 for 15.
    const std::pair<LONG, LONG> conversions[] = {
        {15, 30}, {16, 0}, {4, 8}, {1, 2}, {0x7FFFFFF1, 2}};
    for (const auto& [add, update] : conversions)
        EXPECT_EQ(update, CTestService::ConvertAddFlagsToUpdateFlags(add));
}

TEST_F(AddDeleteTest, FailuresBecomeItemErrorsExceptTheFatalExternalOne) {
    CallLog log;
    CFakeStore* store = nullptr;
    struct Case {
        const char* what;
        // A function, so that each item is built when its case runs and not while the table is set
        // up.
        std::function<CComPtr<IKItem>()> item;
        HRESULT hrQuery;
        std::wstring errorXml;  // the store's error description
        bool withStore;
        // Zero means that the failure must be reported but its code is not checked.
        LONG code;
    };
    CJException fatal(L"device storage broke", SYNC_ERR_FATAL_EXTERNAL, L".\\Device.cpp", 9,
                      L"CDevice::Put");
    const Case cases[] = {
        {"no GUID", [] { return WithoutGuid(Dated(L"", kBase, L"x")); }, S_OK, L"", true,
         SYNC_ERR_ITEM_WITHOUT_GUID},
        {"null GUID", [] { return Dated(L"{00000000-0000-0000-0000-000000000000}", kBase, L"x"); },
         S_OK, L"", true, SYNC_ERR_ITEM_WITHOUT_GUID},
        {"no GUID text", [] { return Dated(L"not a guid", kBase, L"x"); }, S_OK, L"", true, 0},
        {"store fails", [] { return Dated(kGuid, kBase, L"x"); }, E_FAIL, L"disk full", true,
         E_FAIL},
        {"no store", [] { return Dated(kGuid, kBase, L"x"); }, S_OK, L"", false, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Released in each round, so that the case without a store really meets a null pointer and
        // not the previous fake.
        raw->m_piDS.Release();
        if (c.withStore) {
            raw->m_piDS = NewFakeStore(log, &store);
            store->hrQuery = c.hrQuery;
            store->queryErrorDescription = c.errorXml;
        }
        CComPtr<IKItem> item = c.item();

        EXPECT_EQ(ITEM_STATUS_ERROR, raw->Add(item, nullptr, 4));

        std::vector<CComPtr<IKItem>> events = NewEvents();
        ASSERT_EQ(std::vector<LONG>{EKSyncEventType_ItemErrorPC}, TypesOf(events));
        EXPECT_TRUE(item.IsEqualObject(ItemOf(events[0])));
        CJException chain = ChainOf(events[0]);
        if (c.code) {
            EXPECT_TRUE(chain.HasErrorCode(L"errorcode", c.code));
        }
        // Each level appends its entry, so the last one names the outermost method and entry 0
        // describes the origin.
        EXPECT_EQ(L"CKServiceBase<class CKSynchronizationService>::Add",
                  EntryText(chain, EntryCount(chain) - 1, L"sourcefunction"));
        if (c.code == SYNC_ERR_ITEM_WITHOUT_GUID) {
            EXPECT_EQ(L"Received item did not have a GUID property specified.",
                      EntryText(chain, 0, L"description"));
        }
    }

    // A chain with 51032, arriving as the store's COM error, is raised, not reported.
    raw->m_piDS = NewFakeStore(log, &store);
    store->hrQuery = E_EXCEPTION_XML;
    // The chain travels as the description of the failed query. Its code must be recognised after
    // it has been read back from that text.
    store->queryErrorDescription = fatal.ToXML();
    try {
        raw->Add(Dated(kGuid, kBase, L"x"), nullptr, 4);
        ADD_FAILURE() << "Add did not raise";
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", SYNC_ERR_FATAL_EXTERNAL));
        EXPECT_EQ(L"device storage broke", EntryText(e, 0, L"description"));
        size_t addEntries = 0;
        for (size_t i = 0; i < EntryCount(e); ++i)
            addEntries += EntryText(e, i, L"sourcefunction") ==
                          L"CKServiceBase<class CKSynchronizationService>::Add";
        // Add appears twice in the raised chain, so the error passes two places that add an entry
        // under this name.
        EXPECT_EQ(2u, addEntries);
    }
    // The fatal error leaves Add as an exception only; no item error is raised beside it.
    EXPECT_TRUE(NewEvents().empty());
}

TEST_F(AddDeleteTest, DeleteRemovesTheItemAtOnceOrThroughTheBatcher) {
    for (bool batcher : {false, true}) {
        SCOPED_TRACE(batcher ? "batched" : "direct");
        Fresh(batcher);
        Store(raw->m_piDS, Dated(kGuid, kBase, L"pc"));
        // Fetched first, so that the event can be compared with the very object that was handed to
        // Delete.
        CComPtr<IKItem> item = raw->GetItem(kGuid, false);

        raw->Delete(item);

        std::vector<CComPtr<IKItem>> events = NewEvents();
        if (batcher) {
            EXPECT_TRUE(events.empty());
            EXPECT_NE(nullptr, raw->GetItem(kGuid, false).p);  // still queued
            raw->m_DatastoreBatcher.Flush();
        } else {
            ASSERT_EQ(std::vector<LONG>{EKSyncEventType_ItemDeletedPC}, TypesOf(events));
            EXPECT_TRUE(item.IsEqualObject(ItemOf(events[0])));
        }
        EXPECT_EQ(nullptr, raw->GetItem(kGuid, false).p);
    }
    // An item deleted while its add is queued is added again by the next Add.
    Fresh(true);
    // The queued delete cancels the queued add in the eyes of the next lookup. The third call has
    // the same date as the first and would otherwise be ignored, but it returns added, and its
    // title is the one stored.
    EXPECT_EQ(ITEM_STATUS_ADDED, raw->Add(Dated(kGuid, kBase, L"first"), nullptr, 4));
    raw->Delete(Dated(kGuid, kBase, L"first"));
    EXPECT_EQ(ITEM_STATUS_ADDED, raw->Add(Dated(kGuid, kBase, L"again"), nullptr, 4));
    raw->m_DatastoreBatcher.Flush();
    EXPECT_EQ(CComVariant(L"again"), StoredTitle(kGuid));

    raw->m_piDS.Release();
    // Fresh(true) turned the batcher on. With it off, Delete goes directly to the null store and
    // raises E_POINTER, while Add turns the same condition into an item error.
    raw->m_bUseDataStoreBatcher = false;
    try {
        raw->Delete(NewItem(kGuid));
        ADD_FAILURE() << "Delete did not fail";
    } catch (const CJException& e) {
        EXPECT_EQ(E_POINTER, LastCode(e));
        EXPECT_EQ(L"CKServiceBase<class CKSynchronizationService>::Delete",
                  EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
    }
}

}  // namespace
}  // namespace servicetest
