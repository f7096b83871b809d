// The send set K2XService builds from a client's items, as PrepareForSynchronize hands it
// back (the transcoding server's preparing mode changes nothing): each item before its
// links, each link before what it reaches, "transcoded" links never followed, file
// checks reported per item while the set is still built.
#include <functional>

#include "K2XTestSupport.h"
#include "platform/Host.h"

namespace k2xtest {
namespace {

// Most tests fill a real store with items and links, prepare a set and compare its GUIDs in order.
// G(n) gives the GUID text for a small number; items use low numbers and links start at 11, which
// keeps the expected lists readable.
class K2XSendSetTest : public K2XTest {
protected:
    void SetUp() override {
        K2XTest::SetUp();
        store = RealStore();
        device = MakeDevice(L"SN-SET");
        k2x = NewK2X(store);
        sink = AdviseSink(k2x);
    }

    // Looks among the items first and then among the links, because a test may hand in either:
    // G(13) is found only in the second pass. Returns null when neither has the GUID.
    CComPtr<IKItem> Stored(int n) {
        for (const wchar_t* type : {L"Item", L"Link"}) {
            CComPtr<IKEnum> found =
                CKServiceCalls::Query(store, std::wstring(type) + L"*",
                                      CKServiceCalls::Comparison(type, L"GUID", L" = ", G(n)));
            if (Count(found) > 0) return At(found, 0);
        }
        return nullptr;
    }
    // Returns the output even when the call was expected to fail, so a test can check that it
    // stayed null. The list holds raw pointers; temporaries such as Stored(1) live until the end
    // of the calling expression, which covers the call.
    CComPtr<IKEnum> Prepare(std::initializer_list<IKItem*> items, HRESULT expected = S_OK) {
        CComPtr<IKEnum> prepared;
        EXPECT_EQ(expected, k2x->PrepareForSynchronize(device.transfer, NewEnum(items),
                                                       CKServiceCalls::Missing(), &prepared));
        return prepared;
    }
    // The 16 events, each with its error's code and context.
    struct ItemError {
        std::wstring guid;
        LONG code;
        std::wstring context;
    };
    // Waits for the given number of events, then reads each item error from the sink without
    // removing it, so it can be called again with another context name. The order is that in which
    // the events were raised.
    std::vector<ItemError> ItemErrors(size_t expected, const wchar_t* contextName) {
        EXPECT_TRUE(sink->WaitForCount(expected));
        std::vector<ItemError> errors;
        for (const CComPtr<IKItem>& e : EventsOfType(sink, EKSyncEventType_ItemErrorTransfer)) {
            CComPtr<IKItem> item;
            CJVariant::ToCOMObject(Get(e, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS))
                .QueryInterface(&item);
            CJException chain;
            chain.FromXML(CJVariant::ToString(Get(e, SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS)));
            XmlNode* entry = chain.GetLastEntry(true);
            // Tells a child that is absent from one that is present but empty; the check of the
            // sync item at the end of the file test depends on this.
            std::wstring context = L"<none>";
            for (XmlNode* child : entry ? entry->Children() : std::vector<XmlNode*>{})
                if (child->name == contextName) context = child->value;
            errors.push_back({GuidOf(item), LastCode(chain), context});
        }
        return errors;
    }

    CComPtr<IKDataStore> store;
    Device device;
    CComPtr<IKSynchronization> k2x;
    CComPtr<CEventSink> sink;
};

TEST_F(K2XSendSetTest, EachItemComesBeforeItsLinksAndEachLinkBeforeWhatItReaches) {
    // A -> C (L11), A -> X (L12, "transcoded"), C -> T (L13), album G -> A (L14), B alone.
    StoreImage(store, G(1), WriteJpeg("a.jpg"));
    StoreImage(store, G(2), WritePng("b.png"), kPngType);
    StoreImage(store, G(3), WriteJpeg("c.jpg"));
    StorePlain(store, G(4), MIMETYPE_TAG);
    StorePlain(store, G(5), MIMETYPE_ALBUM);
    CComPtr<IKItem> copy = NewItem(G(6));
    Put(copy, METADATA_PROPERTY_URI, METADATA_NS, CComVariant(WriteJpeg("x.jpg").c_str()));
    // This mark on the item and the relation of link 12 are two separate reasons to leave G(6)
    // out: the first matters when it is given directly, the second when it is reached from G(1).
    Put(copy, TRANSCODE_PROPERTY_TRANSCODED, TRANSCODE_NS, CComVariant(true));
    Store(store, copy);
    StoreLink(store, G(11), G(1), G(3), LINK_RELATION_RELATED);
    StoreLink(store, G(12), G(1), G(6), LINK_RELATION_TRANSCODED);
    StoreLink(store, G(13), G(3), G(4));
    StoreLink(store, G(14), G(5), G(1), LINK_RELATION_RELATED);

    struct Case {
        const char* what;
        std::vector<int> given;
        std::vector<int> sent;
    };
    // The expansion goes depth first. For {3, 1}, item 3 brings 13 and 4; then 1 brings 11, which
    // reaches 3 again, so 3, 13, 4 appear a second time. Only an item that was itself given before
    // is dropped, as in {1, 1}. Link 12 shows up in no row.
    const Case cases[] = {
        {"an item with a link, then one without", {1, 2}, {1, 11, 3, 13, 4, 2}},
        {"an item reached again as a link's target is sent again",
         {3, 1},
         {3, 13, 4, 1, 11, 3, 13, 4}},
        {"the same item twice is sent once", {1, 1}, {1, 11, 3, 13, 4}},
        {"an album pulls in what it links to", {5}, {5, 14, 1, 11, 3, 13, 4}},
        {"a transcoded copy is skipped", {6}, {}},
        {"a link given alone stands before its target", {13}, {13, 4}},
    };
    for (const Case& c : cases) {
        std::vector<CComPtr<IKItem>> items;
        CComPtr<IKEnum> given = NewEnum();
        for (int n : c.given)
            ASSERT_EQ(S_OK, given->Add(CComVariant(static_cast<IUnknown*>(Stored(n).p)),
                                       CKServiceCalls::Missing()));
        CComPtr<IKEnum> prepared;
        ASSERT_EQ(S_OK, k2x->PrepareForSynchronize(device.transfer, given,
                                                   CKServiceCalls::Missing(), &prepared))
            << c.what;
        std::vector<std::wstring> expected;
        for (int n : c.sent) expected.push_back(G(n));
        // Compares the order as well as the contents, since the position of links before their
        // targets is what is being tested.
        EXPECT_EQ(expected, Guids(prepared)) << c.what;
    }
    // Nothing was refused, and nothing went to the device.
    EXPECT_TRUE(EventsOfType(sink, EKSyncEventType_ItemErrorTransfer).empty());
    EXPECT_EQ(0u, LoggedCalls(device.control, L"Send"));
}

TEST_F(K2XSendSetTest, LinksThatLeadBackEndTheExpansion) {
    StorePlain(store, G(1), L"text/plain");
    StorePlain(store, G(2), L"text/plain");
    StoreLink(store, G(11), G(1), G(2));
    StoreLink(store, G(12), G(2), G(1));
    // A link from an item to itself, the shortest possible loop.
    StoreLink(store, G(13), G(2), G(2));
    // From 1 through 11 to 2, then 12 leads back to 1 and 13 to 2. Both links stay in the set, but
    // their targets are already there and are not expanded again, so the walk ends after five
    // entries.
    EXPECT_EQ((std::vector<std::wstring>{G(1), G(11), G(2), G(12), G(13)}),
              Guids(Prepare({Stored(1)})));
}

TEST_F(K2XSendSetTest, TheTransfersRecordStandsForTheItemsItLinksTo) {
    CComPtr<IKItem> record;
    ASSERT_EQ(S_OK, k2x->GetTransferItem(device.transfer, &record));
    StorePlain(store, G(1), L"text/plain");
    StorePlain(store, G(2), L"text/plain");
    StoreLink(store, G(11), G(2), G(1));
    StoreLink(store, G(21), GuidOf(record), G(2));
    // G(7) is never stored. Such a link is passed over without failing the call.
    StoreLink(store, G(22), GuidOf(record), G(7));  // to nothing
    // Neither the record nor its links 21 and 22 are in the set; it starts with the linked item 2
    // and goes on with that item's own link.
    EXPECT_EQ((std::vector<std::wstring>{G(2), G(11), G(1)}), Guids(Prepare({record})));

    // A record of another transfer, even one differing only in case, fails the call.
    CComPtr<IKItem> other = NewItem();
    // Differs from this transfer's UID, uid-SN-SET, only in the case of its first letters, so the
    // comparison must be exact.
    Put(other, SYNCTRANSFER_PROPERTY_TRANSFERUID, SYNC_NS, CComVariant(L"UID-SN-SET"));
    ASSERT_EQ(S_OK, other->put_SchemaType(CComBSTR(SCHEMA_TYPE_SYNCTRANSFER)));
    // A valid item stands first, yet no partial set comes back: one foreign record fails the whole
    // call, unlike an unreadable file, which costs only its own item.
    EXPECT_EQ(nullptr, Prepare({Stored(1), other}, E_EXCEPTION_XML).p);
    EXPECT_EQ(57007, LastCode(ErrorChain()));
}

TEST_F(K2XSendSetTest, ItemsWhoseFileCannotBeReadAreReportedOneByOneAndLeftOut) {
    std::wstring good = WriteJpeg("good.jpg");
    // Built from an existing path so that only the last part is wrong and the folder is real.
    std::wstring missing = good + L".gone";
    std::wstring corrupt = WriteBytes("bad.jpg", "this is no image");
    std::wstring folder = platform::FromUtf8(ScratchDir());
    StoreImage(store, G(1), good);
    StoreImage(store, G(2), missing);
    StoreImage(store, G(3), corrupt);
    StoreImage(store, G(4), L"http://www.example.com/remote.jpg");
    StoreImage(store, G(5), folder);
    StoreImage(store, G(6), L"\\\\server\\share\\far.jpg");
    StorePlain(store, G(7), L"text/plain");
    StorePlain(store, G(8), L"text/plain");
    StoreLink(store, G(11), G(8), G(2));  // its target fails: dropped without an event
    // The flag below is put on this object, which is then handed in directly, so item 1 is refused
    // although good.jpg can be read.
    CComPtr<IKItem> known = Stored(1);
    // Known to be missing: no plug-in is asked (the file itself is fine).
    Put(known, DATASTORE_NOSTORE_PROPERTY_FILEMISSING, DATASTORE_NOSTORE_NS, CComVariant(true));
    CComPtr<IKItem> syncItem = NewItem(G(9));
    ASSERT_EQ(S_OK, syncItem->put_SchemaType(CComBSTR(SCHEMA_TYPE_SYNCITEM)));

    CComPtr<IKEnum> prepared = Prepare({known, Stored(2), Stored(3), Stored(4), Stored(5),
                                        Stored(6), Stored(7), Stored(8), syncItem});
    // Item 8 stays although its link's target 2 was refused; link 11 goes together with the
    // target, so no link is sent that leads to nothing.
    EXPECT_EQ((std::vector<std::wstring>{G(7), G(8)}), Guids(prepared));

    // Eight events: one for each of items 1 to 6, a second for item 2 when it is reached through
    // link 11 of item 8, and one for the sync item.
    std::vector<ItemError> files = ItemErrors(8, L"File");
    ASSERT_EQ(8u, files.size());
    // Follows the order in which the items were given. Only the file that exists but holds no
    // image gets 57011; the missing file, the folder, the web address and the network path all get
    // 57010, as does item 1 through its flag.
    const ItemError expected[] = {
        {G(1), 57010, good},    {G(2), 57010, missing},
        {G(3), 57011, corrupt}, {G(4), 57010, L"http://www.example.com/remote.jpg"},
        {G(5), 57010, folder},  {G(6), 57010, L"\\\\server\\share\\far.jpg"},
        {G(2), 57010, missing}};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(expected[i].guid, files[i].guid) << i;
        EXPECT_EQ(expected[i].code, files[i].code) << i;
        EXPECT_EQ(expected[i].context, files[i].context) << i;
    }
    // The eighth event is checked apart from the loop because it concerns the item's type, not a
    // file, and has its context under another name.
    EXPECT_EQ(G(9), files[7].guid);
    EXPECT_EQ(57005, files[7].code);
    EXPECT_EQ(L"", ItemErrors(8, L"ItemType")[7].context);
}

TEST_F(K2XSendSetTest, ANullEnumerationLeavesNoSetAndAnEmptyOneAnEmptySet) {
    CComPtr<IKEnum> prepared;
    // A null list is accepted: the call succeeds and leaves the output null. An empty list, below,
    // gives a real set with no items, so callers have to tell the two apart.
    ASSERT_EQ(S_OK, k2x->PrepareForSynchronize(device.transfer, nullptr, CKServiceCalls::Missing(),
                                               &prepared));
    EXPECT_EQ(nullptr, prepared.p);
    prepared = Prepare({});
    ASSERT_NE(nullptr, prepared.p);
    EXPECT_EQ(0, Count(prepared));
}

TEST_F(K2XSendSetTest, SynchronizeSendsTheSetThatPrepareForSynchronizeReturned) {
    StorePlain(store, G(1), L"text/plain");
    StorePlain(store, G(2), L"text/plain");
    StoreLink(store, G(11), G(1), G(2));
    std::vector<std::wstring> prepared = Guids(Prepare({Stored(1)}));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({Stored(1)}), CComVariant(0)));
    // The outer list has one element, so exactly one Send was logged, and its items equal the
    // prepared set in the same order.
    EXPECT_EQ((std::vector<std::vector<std::wstring>>{prepared}),
              LoggedGuids(device.control, L"Send"));
}

}  // namespace
}  // namespace k2xtest
