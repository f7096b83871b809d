// What a K2X synchronization sends after the transcoding server has prepared the set
// (the newest copy in place of its source, links re-pointed to it, types the transfer
// refuses left out), and what the reports of sent items clean up: only a delivered
// item loses its pending link and its transcoded copy.
#include "K2XTestSupport.h"
#include "platform/Host.h"

namespace k2xtest {
namespace {

class K2XPrepareTest : public K2XTest {
protected:
    void SetUp() override {
        K2XTest::SetUp();
        store = RealStore();
    }
    // Opens a second data store object on the folder where the transcoded copies are kept, so a
    // test can look at them apart from the main store. A failure is recorded but does not stop the
    // test.
    CComPtr<IKDataStore> ResultsStore() {
        CComPtr<IKDataStore> results;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KDataStore, nullptr, CLSCTX_ALL, IID_IKDataStore,
                                         reinterpret_cast<void**>(&results)));
        std::wstring folder = platform::FromUtf8(PlatformDir() + "/QuarrinTranscodingResults");
        EXPECT_EQ(S_OK, results->Open(CComVariant(folder.c_str()), CKServiceCalls::Missing(),
                                      CKServiceCalls::Missing()));
        return results;
    }
    static CComPtr<IKEnum> LinksOfRelation(IKDataStore* piDS, const wchar_t* relation) {
        return CKServiceCalls::Query(
            piDS, L"Link*", CKServiceCalls::Comparison(L"Link", L"Relation", L" = ", relation));
    }
    static CComPtr<IKEnum> LinksFrom(IKDataStore* piDS, const std::wstring& from) {
        return CKServiceCalls::Query(
            piDS, L"Link*", CKServiceCalls::Comparison(L"Link", L"FromGUID", L" = ", from));
    }
    // Gives the list of the latest Send call, so after a second run it shows that run alone. It is
    // empty when nothing was ever sent.
    std::vector<std::wstring> Sent(Device& device) {
        std::vector<std::vector<std::wstring>> sends = LoggedGuids(device.control, L"Send");
        return sends.empty() ? std::vector<std::wstring>{} : sends.back();
    }

    CComPtr<IKDataStore> store;
};

TEST_F(K2XPrepareTest, ACopyTakesItsSourcesPlaceAndTheSourcesLinksLeaveFromTheCopy) {
    // The picture is linked to the tag in both directions: 11 leaves from it and must be
    // re-pointed, 12 arrives at it and must not be.
    StoreImage(store, G(1), WriteJpeg("a.jpg"));
    StorePlain(store, G(2), MIMETYPE_TAG);
    StoreLink(store, G(11), G(1), G(2));
    StoreLink(store, G(12), G(2), G(1));  // to the source: travels unchanged
    Device device = MakeDevice(L"SN-COPY");
    CComPtr<IKSynchronization> k2x = NewK2X(store);
    // Takes the first item of the query as the picture, which was stored before the tag. Only the
    // picture is handed over, so the tag and both links have to be found by following links.
    CComPtr<IKItem> source = At(QueryAll(store, L"Item*"), 0);
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({source}), CComVariant(0)));

    std::vector<std::wstring> sent = Sent(device);
    // The expected order is the copy, the clone of link 11, the tag, then link 12. The copy and
    // the clone have new GUIDs, so they are told by their place and by not being G(1) and G(11).
    ASSERT_EQ(4u, sent.size());
    std::wstring copy = sent[0];
    EXPECT_NE(G(1), copy);
    EXPECT_NE(G(11), sent[1]);
    EXPECT_EQ(G(2), sent[2]);
    EXPECT_EQ(G(12), sent[3]);
    // The clone is a new link in lower-case braces; the stored link is untouched.
    EXPECT_EQ(CKServiceCalls::CanonicalGUID(sent[1]), sent[1]);
    EXPECT_EQ(sent[1][0], L'{');
    CComPtr<IKEnum> deviceItems;
    ASSERT_EQ(S_OK, device.control->GetDeviceItems(VARIANT_FALSE, &deviceItems));
    CComPtr<IKItem> clone;
    // The log holds only GUIDs, so the clone is fetched from the device to see where it starts.
    ASSERT_EQ(S_OK, deviceItems->Find(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS),
                                      CComVariant(sent[1].c_str()), &clone));
    ASSERT_TRUE(clone);
    EXPECT_EQ(copy, CKServiceCalls::CanonicalGUID(
                        CJVariant::ToString(Get(clone, METADATA_PROPERTY_FROMGUID, METADATA_NS))));
    // Searching the main store by the source's GUID still finds link 11, which shows that the
    // re-pointing was done on the clone alone.
    EXPECT_EQ(G(1), CJVariant::ToString(Get(At(LinksFrom(store, G(1)), 0),
                                            METADATA_PROPERTY_FROMGUID, METADATA_NS)));
    // Delivered: the copy, its links and the main store's "transcoded" link are gone.
    CComPtr<IKDataStore> results = ResultsStore();
    EXPECT_EQ(0, Count(QueryAll(results, L"Item*")));
    EXPECT_EQ(0, Count(QueryAll(results, L"Link*")));
    EXPECT_EQ(0, Count(LinksOfRelation(store, LINK_RELATION_TRANSCODED)));
}

TEST_F(K2XPrepareTest, ItemsOfTypesTheTransferRefusesAreReportedButCopiesAndLinksGo) {
    StoreImage(store, G(1), WriteJpeg("a.jpg"));
    StorePlain(store, G(2), L"text/plain");
    StorePlain(store, G(3), kPngType);
    StoreLink(store, G(11), G(2), G(3));
    // The transfer takes PNG only. The JPEG can go because its copy is of an accepted type, while
    // the plain text has no such way out.
    Device device = MakeDevice(L"SN-TYPES", L"vistrane", {kPngType});
    CComPtr<IKSynchronization> k2x = NewK2X(store);
    CComPtr<CEventSink> sink = AdviseSink(k2x);
    CComPtr<IKEnum> items = NewEnum();
    // Items 1 and 2 are passed. Link 11 and item 3 are left out on purpose, since they should
    // follow from item 2 even though item 2 itself is refused.
    for (int n : {1, 2})
        ASSERT_EQ(S_OK,
                  items->Add(CComVariant(static_cast<IUnknown*>(
                                 At(CKServiceCalls::Query(
                                        store, L"Item*",
                                        CKServiceCalls::Comparison(L"Item", L"GUID", L" = ", G(n))),
                                    0)
                                     .p)),
                             CKServiceCalls::Missing()));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, items, CComVariant(0)));
    std::vector<std::wstring> sent = Sent(device);
    // The JPEG's copy (its type refused, the copy sent), the text item refused, its link
    // and the PNG it reaches sent.
    ASSERT_EQ(3u, sent.size());
    EXPECT_NE(G(1), sent[0]);
    EXPECT_EQ(G(11), sent[1]);
    EXPECT_EQ(G(3), sent[2]);
    ASSERT_TRUE(sink->WaitForCount(1));
    std::vector<CComPtr<IKItem>> refused;
    // Events may arrive after Synchronize has returned, and another kind may come first. Each
    // round therefore looks for the refusal and, without one, waits for one event more than there
    // is now.
    for (int tries = 0; refused.empty() && tries < 2; ++tries) {
        refused = EventsOfType(sink, EKSyncEventType_ItemErrorTransfer);
        if (refused.empty()) sink->WaitForCount(sink->Events().size() + 1);
    }
    ASSERT_EQ(1u, refused.size());
    CJException chain;
    chain.FromXML(
        CJVariant::ToString(Get(refused[0], SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS)));
    // The error travels as XML inside the event. Its last code tells the kind of failure, and its
    // text must name the refused type so that a user can see why the item stayed behind.
    EXPECT_EQ(57005, LastCode(chain));
    EXPECT_NE(std::wstring::npos, chain.ToXML().find(L"text/plain"));
}

TEST_F(K2XPrepareTest, PreparingLeavesTheServersAnswerAsItIsAndMakesNoCopy) {
    StoreImage(store, G(1), WriteJpeg("a.jpg"));
    Device device = MakeDevice(L"SN-PREPARE", L"vistrane", {kPngType});
    CComPtr<IKSynchronization> k2x = NewK2X(store);
    CComPtr<CEventSink> sink = AdviseSink(k2x);
    CComPtr<IKEnum> prepared;
    ASSERT_EQ(S_OK, k2x->PrepareForSynchronize(device.transfer, QueryAll(store, L"Item*"),
                                               CKServiceCalls::Missing(), &prepared));
    // The JPEG is not refused here although the transfer takes PNG only.
    EXPECT_EQ((std::vector<std::wstring>{G(1)}), Guids(prepared));
    // No "transcoded" link in the main store means that no copy was made, and no Send call means
    // that preparing did not start the exchange.
    EXPECT_EQ(0, Count(LinksOfRelation(store, LINK_RELATION_TRANSCODED)));
    EXPECT_EQ(0u, LoggedCalls(device.control, L"Send"));
    // Waits out its whole time limit when the test passes, so the limit is kept short.
    EXPECT_FALSE(sink->WaitForCount(1, 300)) << "an event was raised";
}

TEST_F(K2XPrepareTest, OnlyDeliveredItemsLoseTheirPendingLink) {
    Device device = MakeDevice(L"SN-PENDING");
    CComPtr<IKSynchronization> k2x = NewK2X(store);
    CComPtr<CEventSink> sink = AdviseSink(k2x);
    CComPtr<IKItem> record;
    ASSERT_EQ(S_OK, k2x->GetTransferItem(device.transfer, &record));
    // One row for each status the device can be told to report, with what should become of the
    // item's pending link and the event it should raise.
    struct Case {
        LONG status;
        bool keepsPendingLink;
        LONG event;  // 0: none
    };
    // Row i belongs to item G(i + 1) and link G(101 + i). Omitted counts as delivered and raises
    // the same event as added. The last row is a status without a meaning here: the link is kept
    // and no event goes out.
    const Case cases[] = {{ITEM_STATUS_ERROR, true, EKSyncEventType_ItemErrorTransfer},
                          {ITEM_STATUS_ADDED, false, EKSyncEventType_ItemAddedTransfer},
                          {ITEM_STATUS_UPDATED, false, EKSyncEventType_ItemUpdatedTransfer},
                          {ITEM_STATUS_IGNORED, false, EKSyncEventType_ItemIgnoredTransfer},
                          {KTRANSFER_STATUS_OMIT, false, EKSyncEventType_ItemAddedTransfer},
                          {7, true, 0}};
    std::vector<LONG> statuses;
    int n = 1;
    for (const Case& c : cases) {
        StorePlain(store, G(n), L"text/plain");
        StoreLink(store, G(100 + n), GuidOf(record), G(n));
        statuses.push_back(c.status);
        ++n;
    }
    CComVariant scripted;
    CJVariant::IntVectorToVariant(scripted, statuses);
    // The statuses are matched to the items by order, so they have to be scripted before the run
    // and in the order in which the items were stored.
    ASSERT_EQ(S_OK, device.control->ScriptItemStatuses(scripted));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({record}), CComVariant(0)));

    std::vector<std::wstring> pending;
    CComPtr<IKEnum> left = LinksFrom(store, GuidOf(record));
    for (LONG i = 0; i < Count(left); ++i)
        pending.push_back(
            CJVariant::ToString(Get(At(left, i), METADATA_PROPERTY_TOGUID, METADATA_NS)));
    std::vector<std::wstring> expected;
    // Rows 0 and 5 keep their link, so G(1) and G(6) are expected. The comparison below includes
    // the order in which the store returns the links.
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].keepsPendingLink) expected.push_back(G(static_cast<int>(i) + 1));
    EXPECT_EQ(expected, pending);

    // One event per item, of the status's type, the failed one with the device's chain.
    size_t nItemEvents = 0;
    for (const Case& c : cases) nItemEvents += c.event != 0;
    std::vector<LONG> itemEvents;
    // Gathers the events anew in each round until five are there. The number of rounds is bounded,
    // and a wait that times out ends the loop, so a missing event fails the comparison below and
    // does not hang the test.
    for (int tries = 0; itemEvents.size() < nItemEvents && tries < 50; ++tries) {
        itemEvents.clear();
        // Takes the item events by the range of their values and leaves out others, such as
        // Completed, which may lie between them.
        for (LONG type : EventTypes(sink))
            if (type >= EKSyncEventType_ItemAddedTransfer &&
                type <= EKSyncEventType_ItemErrorTransfer)
                itemEvents.push_back(type);
        if (itemEvents.size() < nItemEvents && !sink->WaitForCount(sink->Events().size() + 1))
            break;
    }
    std::vector<LONG> expectedEvents;
    for (const Case& c : cases)
        if (c.event) expectedEvents.push_back(c.event);
    // Also checks the order: events come in the order of the rows, with nothing for the unknown
    // status.
    EXPECT_EQ(expectedEvents, itemEvents);
    CJException chain;
    chain.FromXML(CJVariant::ToString(Get(EventsOfType(sink, EKSyncEventType_ItemErrorTransfer)[0],
                                          SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS)));
    EXPECT_FALSE(chain.IsEmpty());
}

TEST_F(K2XPrepareTest, AFailedCopyStaysForTheNextRunWhichSendsTheNewestCopy) {
    StoreImage(store, G(1), WriteJpeg("a.jpg"));
    Device device = MakeDevice(L"SN-RETRY");
    CComPtr<IKSynchronization> k2x = NewK2X(store);
    CComPtr<IKItem> record;
    ASSERT_EQ(S_OK, k2x->GetTransferItem(device.transfer, &record));
    StoreLink(store, G(101), GuidOf(record), G(1));
    CComVariant failOnce;
    // A single status for a single item: the first run fails, and the second, for which nothing is
    // scripted, delivers.
    CJVariant::IntVectorToVariant(failOnce, {ITEM_STATUS_ERROR});
    ASSERT_EQ(S_OK, device.control->ScriptItemStatuses(failOnce));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({record}), CComVariant(0)));
    // Uses at so that an empty list throws and fails the test, where an index would read past the
    // end.
    std::wstring firstCopy = Sent(device).at(0);
    // Nothing the run prepared is lost: the copy, its links and the pending link stay.
    CComPtr<IKDataStore> results = ResultsStore();
    EXPECT_EQ(1, Count(QueryAll(results, L"Item*")));
    EXPECT_EQ(1, Count(LinksOfRelation(store, LINK_RELATION_TRANSCODED)));
    EXPECT_EQ(1, Count(LinksFrom(store, GuidOf(record))));

    // The pending link is still there, so passing the record again is enough to have the picture
    // sent a second time.
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({record}), CComVariant(0)));
    std::wstring secondCopy = Sent(device).at(0);
    // The second run makes a fresh copy and sends that one, not the copy left from the first run
    // nor the source.
    EXPECT_NE(firstCopy, secondCopy);
    EXPECT_NE(G(1), secondCopy);
    EXPECT_EQ(0, Count(LinksFrom(store, GuidOf(record))));
    // The delivered copy went; the one that failed remains until it is sent itself.
    EXPECT_EQ(1, Count(QueryAll(results, L"Item*")));
    EXPECT_EQ(firstCopy, CKServiceCalls::CanonicalGUID(GuidOf(At(QueryAll(results, L"Item*"), 0))));
}

TEST_F(K2XPrepareTest, AnotherStoreGetsAHandlerOfItsOwn) {
    CComPtr<IKDataStore> second = RealStore("second");
    StoreImage(store, G(1), WriteJpeg("a.jpg"));
    StoreImage(second, G(2), WriteJpeg("b.jpg"));
    Device device = MakeDevice(L"SN-STORES");
    CComPtr<IKSynchronization> k2x = NewK2X(store);
    CComVariant fail;
    // One failure for each of the two runs. A delivered copy would lose its "transcoded" link, and
    // that link is what this test looks at.
    CJVariant::IntVectorToVariant(fail, {ITEM_STATUS_ERROR, ITEM_STATUS_ERROR});
    ASSERT_EQ(S_OK, device.control->ScriptItemStatuses(fail));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, QueryAll(store, L"Item*"), CComVariant(0)));
    // The same K2X object is given the other store between the runs. Anything it still held for
    // the first store would put the second link in the wrong place.
    ASSERT_EQ(S_OK, k2x->Init(second, CKServiceCalls::Missing()));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, QueryAll(second, L"Item*"), CComVariant(0)));
    // Each copy's "transcoded" link is in the store its source lives in.
    CComPtr<IKEnum> firstLinks = LinksOfRelation(store, LINK_RELATION_TRANSCODED);
    CComPtr<IKEnum> secondLinks = LinksOfRelation(second, LINK_RELATION_TRANSCODED);
    // Exactly one link in each store: a link written to the wrong store would give two in one and
    // none in the other.
    ASSERT_EQ(1, Count(firstLinks));
    ASSERT_EQ(1, Count(secondLinks));
    EXPECT_EQ(G(1),
              CJVariant::ToString(Get(At(firstLinks, 0), METADATA_PROPERTY_FROMGUID, METADATA_NS)));
    EXPECT_EQ(G(2), CJVariant::ToString(
                        Get(At(secondLinks, 0), METADATA_PROPERTY_FROMGUID, METADATA_NS)));
}

}  // namespace
}  // namespace k2xtest
