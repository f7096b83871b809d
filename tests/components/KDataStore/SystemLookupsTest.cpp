// The selectors and filters exactly as the synchronization engines write them, against
// records stored the way the engines store them (sync-table records and device links
// without schema type), with values that hold quotes and backslashes.
#include <gtest/gtest.h>

#include "KDataStoreFilterEscape.h"
#include "StoreTesting.h"
#include "SyncTableSchema.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using namespace kdstest;

// Builds filter strings, stores a small fixed set of items, links and sync records, and checks
// which records come back for each filter. The filter builders pass each value through E before
// quoting it, so a title with quotes or backslashes cannot end the literal early. SetUp fills a
// new store for every test, and the GUID that the store gives the transfer record is kept in
// transferGuid because the later sync records and filters refer to it. The first test only reads,
// the second also deletes sync records, and the last asks IsOfType about stored and unstored
// records.
std::wstring E(const std::wstring& value) {
    return KDataStoreEscapeFilterValue(value);
}

// '%s.%s="%s"'
std::wstring Tight(const wchar_t* type, const wchar_t* property, const std::wstring& value) {
    return std::wstring(type) + L"." + property + L"=\"" + E(value) + L"\"";
}
// '%s.%s = "%s"'
std::wstring Spaced(const wchar_t* type, const wchar_t* property, const std::wstring& value) {
    return std::wstring(type) + L"." + property + L" = \"" + E(value) + L"\"";
}
// The ISNULL branch is what lets a link without any relation through. From item 1 there are links
// 101 (related), 102 (transcoded) and 103 (no relation), so the filter yields 101 and 103. The
// parentheses keep the OR from loosening the FromGUID condition.
std::wstring ItemLinksFilter(const std::wstring& guid) {
    return Tight(L"Link", L"FromGUID", guid) +
           L" AND (Link.Relation!= \"transcoded\" OR Link.Relation ISNULL)";
}
std::wstring LinkByEnds(const std::wstring& from, const std::wstring& to,
                        const std::wstring& relation) {
    std::wstring filter =
        Spaced(L"Link", L"FromGUID", from) + L" AND " + Spaced(L"Link", L"ToGUID", to);
    // An empty relation means that any relation will do: the condition is left out, not compared
    // with an empty text.
    if (!relation.empty()) filter += L" AND " + Spaced(L"Link", L"Relation", relation);
    return filter;
}
// With exact false the value is a LIKE pattern, and E leaves a percent sign working as a wildcard:
// "+45%" finds the number "+45 70 20 30 40". The ItemType condition is always written against
// Item, even when the property belongs to another type such as ContactContext.
std::wstring ByProperty(const wchar_t* type, const wchar_t* property, bool exact,
                        const std::wstring& value, const std::wstring& itemType) {
    return std::wstring(type) + L"." + property + (exact ? L" = " : L" LIKE ") + L"\"" + E(value) +
           L"\" AND " + Spaced(L"Item", L"ItemType", itemType);
}

const std::wstring kTagType = L"application/vnd.quarrin.zel.tag";
const std::wstring kContactType = L"application/vnd.quarrin.zel.context.contact";
const std::wstring kQuoted = L"The \"Best\" of C:\\Music\\";  // a title from the device
const std::wstring kUid = L"device \"7\" \\ serial";

// The schema type stays empty, so a link is known only by its properties. A null relation or a
// zero date leaves that property out of the record altogether, which is what the ISNULL part of
// ItemLinksFilter depends on.
Record LinkRecord(int guid, int from, int to, const wchar_t* relation, double date = 0) {
    Record link = MakeRecord(L"", G(guid),
                             {{L"FromGUID", S(G(from).c_str())}, {L"ToGUID", S(G(to).c_str())}});
    if (relation) link.Set(L"Relation", MD, S(relation));
    if (date) link.Set(L"LastModifiedDate", MD, Value::Date(date));
    return link;
}

class SystemLookupsTest : public StoreTest {
protected:
    void SetUp() override {
        store = std::make_unique<Store>(Folder());
        // Queries on SyncTransfer and SyncItem name types and properties that this schema
        // declares.
        store->AddSchema(kSyncTableSchema);
        store->Add(MakeRecord(L"Item", G(1),
                              {{L"Title", S(L"Picture")}, {L"ItemType", S(L"image/jpeg")}}));
        // The tag and the album below share one title on purpose. A title lookup must therefore
        // tell them apart by ItemType or by the selector.
        store->Add(MakeRecord(
            L"Tag", G(2),
            {{L"Title", Value::String(kQuoted)}, {L"ItemType", Value::String(kTagType)}}));
        store->Add(MakeRecord(L"Album", G(3),
                              {{L"Title", Value::String(kQuoted)},
                               {L"ItemType", S(L"application/vnd.quarrin.zel.album")}}));
        store->Add(MakeRecord(
            L"ContactContext", G(4),
            {{L"Number", S(L"+45 70 20 30 40")}, {L"ItemType", Value::String(kContactType)}}));
        store->Add(MakeRecord(L"Item", G(5), {{L"Title", S(L"Transcoded copy")}}));
        store->Add(MakeRecord(L"Item", G(6), {{L"Title", S(L"Newer copy")}}));
        store->Add(LinkRecord(101, 1, 2, L"related"));
        store->Add(LinkRecord(102, 1, 5, L"transcoded"));
        store->Add(LinkRecord(103, 1, 4, nullptr));
        store->Add(LinkRecord(104, 3, 1, L"related"));
        // The older of the two "original" links is stored first, so a result sorted by descending
        // date (106, 105) cannot be mistaken for the order of insertion.
        store->Add(LinkRecord(105, 5, 1, L"original", 45000.0));
        store->Add(LinkRecord(106, 6, 1, L"original", 45001.0));
        // The sync table as the service writes it: no schema type, no GUID.
        Record transfer =
            store->Add(MakeRecord(L"", L"",
                                  {{L"TransferUID", Value::String(kUid), SYNC},
                                   {L"AcceptedTypes", S(L"image/jpeg,audio/mpeg"), SYNC}}));
        // The record was added with an empty GUID, so the one to refer to is found only in the
        // record that Add returns.
        transferGuid = transfer.guid;
        // The dates are 45100.125, 45100.25 and 45100.375. Eighths have an exact binary form, so
        // the test can later compare them for equality.
        for (int item : {1, 2, 3}) {
            store->Add(MakeRecord(L"", L"",
                                  {{L"TransferGUID", Value::String(transferGuid), SYNC},
                                   {L"ItemGUID", S(G(item).c_str()), SYNC},
                                   {L"SyncDate", Value::R8(45100.0 + item / 8.0), SYNC}}));
        }
        // A record for item 1 under a different transfer. It shows whether a filter on the
        // transfer really narrows the result, since a filter on the item alone finds two records.
        store->Add(MakeRecord(L"", L"",
                              {{L"TransferGUID", S(G(999).c_str()), SYNC},
                               {L"ItemGUID", S(G(1).c_str()), SYNC},
                               {L"SyncDate", Value::R8(1.0), SYNC}}));
    }

    // Keeps the order in which Query returns the records, so comparing the result with an expected
    // list also checks the order.
    std::vector<std::wstring> Guids(const std::wstring& selector, const std::wstring& filter,
                                    const std::wstring& order = {}) {
        std::vector<std::wstring> guids;
        for (const auto& record : store->Query(selector, filter, order))
            guids.push_back(record.guid);
        return guids;
    }

    std::unique_ptr<Store> store;
    std::wstring transferGuid;
};

struct Lookup {
    // Only labels the row in a failure message; it has no part in the query.
    const char* member;
    std::wstring selector;
    std::wstring filter;
    std::vector<std::wstring> found;
    // The default lets a row without sorting leave this last member out.
    std::wstring order = {};
};

TEST_F(SystemLookupsTest, EveryLookupOfTheEnginesFindsWhatItAsksFor) {
    const std::wstring upperBraced = L"{00000000-0000-4000-8000-000000000001}";
    // Written without braces, yet it must find the record stored under the braced G(3).
    const std::wstring upperBare = L"00000000-0000-4000-8000-000000000003";
    // Rows with an empty list matter as much as the others: they show that a missing GUID, a
    // link's GUID asked for as an Item, or a mere prefix of the transfer UID finds nothing. The
    // GetAlbum row filters on Item.Title but selects Album*, so the tag with the same title has to
    // stay out.
    const Lookup lookups[] = {
        {"GetItemLinks", L"Link", ItemLinksFilter(G(1)), {G(101), G(103)}},
        {"GetItemLinks, no links", L"Link", ItemLinksFilter(G(2)), {}},
        {"GetLinkedItem", L"Item*", Tight(L"Item", L"GUID", G(4)), {G(4)}},
        {"GetLinkedItem, target missing", L"Item*", Tight(L"Item", L"GUID", G(77)), {}},
        {"GetItem by GUID, date only",
         L"Item.LastModifiedDate",
         Spaced(L"Item", L"GUID", upperBraced),
         {G(1)}},
        {"GetItem by GUID", L"Item*", Spaced(L"Item", L"GUID", upperBare), {G(3)}},
        {"GetItem by GUID of a link", L"Item*", Spaced(L"Item", L"GUID", G(101)), {}},
        {"GetLink by GUID", L"Link*", Spaced(L"Link", L"GUID", G(104)), {G(104)}},
        {"GetLink by GUID, date only",
         L"Link.LastModifiedDate",
         Spaced(L"Link", L"GUID", G(105)),
         {G(105)}},
        {"GetLink by ends", L"Link*", LinkByEnds(G(1), G(2), L""), {G(101)}},
        {"GetLink by ends and relation",
         L"Link.LastModifiedDate",
         LinkByEnds(G(3), G(1), L"related"),
         {G(104)}},
        {"GetLink by ends, other relation", L"Link*", LinkByEnds(G(3), G(1), L"original"), {}},
        {"GetItem by property, tag",
         L"Item",
         ByProperty(L"Item", L"Title", false, kQuoted, kTagType),
         {G(2)}},
        {"GetItem by property, exact",
         L"Item",
         ByProperty(L"Item", L"Title", true, kQuoted, kTagType),
         {G(2)}},
        {"GetItem by property, contact",
         L"ContactContext",
         ByProperty(L"ContactContext", L"Number", false, L"+45 70 20 30 40", kContactType),
         {G(4)}},
        {"GetItem by property, pattern",
         L"ContactContext",
         ByProperty(L"ContactContext", L"Number", false, L"+45%", kContactType),
         {G(4)}},
        {"GetAlbum", L"Album*", Tight(L"Item", L"Title", kQuoted), {G(3)}},
        {"GetTransferItemImplUID",
         L"SyncTransfer",
         Tight(L"SyncTransfer", L"TransferUID", kUid),
         {transferGuid}},
        {"GetTransferItemImplUID, other",
         L"SyncTransfer",
         Tight(L"SyncTransfer", L"TransferUID", L"device"),
         {}},
        {"PrepareForSendImpl, links",
         L"Link",
         Spaced(L"Link", L"ToGUID", G(1)) + L" AND Link.Relation = \"original\"",
         {G(106), G(105)},
         L"ORDER BY Link.LastModifiedDate DESC"},
        {"PrepareForSendImpl, copy", L"Item*", Spaced(L"Item", L"GUID", G(6)), {G(6)}},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows after
    // it.
    for (const auto& lookup : lookups)
        EXPECT_EQ(Guids(lookup.selector, lookup.filter, lookup.order), lookup.found)
            << lookup.member << ": " << platform::ToUtf8(lookup.filter);
}

TEST_F(SystemLookupsTest, TheSyncTableReadsBackAsWritten) {
    auto transfers = store->Query(L"SyncTransfer", Tight(L"SyncTransfer", L"TransferUID", kUid));
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(*transfers[0].Find(L"AcceptedTypes", SYNC), S(L"image/jpeg,audio/mpeg"));
    EXPECT_EQ(*transfers[0].Find(L"TransferUID", SYNC), Value::String(kUid));

    auto items = store->Query(L"SyncItem", Tight(L"SyncItem", L"TransferGUID", transferGuid));
    ASSERT_EQ(items.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*items[i].Find(L"ItemGUID", SYNC), S(G(i + 1).c_str()));
        // SyncDate was written as an R8 and must come back as one, although the schema gives the
        // property the type date. Value equality includes the type, so a conversion to Date would
        // fail here.
        EXPECT_EQ(*items[i].Find(L"SyncDate", SYNC), Value::R8(45100.0 + (i + 1) / 8.0));
    }

    // DeleteSyncTableItem: the records of (transfer, item), deleted as one enumeration.
    std::wstring filter = Spaced(L"SyncItem", L"TransferGUID", transferGuid) + L" AND " +
                          Spaced(L"SyncItem", L"ItemGUID", G(2));
    // The GUIDs are collected from the finished query result first and then handed to Delete in
    // one call. Three items belong to the transfer and one is deleted, which leaves two.
    auto doomed = store->Query(L"SyncItem", filter);
    ASSERT_EQ(doomed.size(), 1u);
    std::vector<std::wstring> guids;
    for (const auto& record : doomed) guids.push_back(record.guid);
    store->Delete(guids);
    EXPECT_TRUE(store->Query(L"SyncItem", filter).empty());
    EXPECT_EQ(store->Query(L"SyncItem", Tight(L"SyncItem", L"TransferGUID", transferGuid)).size(),
              2u);
    // The other transfer's record of the same item stays.
    EXPECT_EQ(store->Query(L"SyncItem", Tight(L"SyncItem", L"ItemGUID", G(1))).size(), 2u);
    // Sync records are no items.
    EXPECT_EQ(store->Query(L"Item", L"").size(), 6u);
}

// IsOfType takes a record, not a GUID, and so also answers for records that were never stored. A
// record without schema type is judged by its properties: a URI alone makes a File, while the
// album, which has none, is an Item but not a File.
TEST_F(SystemLookupsTest, TypeTestsOfTheEngines) {
    auto link = store->Query(L"Link*", Spaced(L"Link", L"GUID", G(103)));
    ASSERT_EQ(link.size(), 1u);
    EXPECT_TRUE(store->IsOfType(link[0], L"Link"));
    EXPECT_FALSE(store->IsOfType(link[0], L"Item"));
    // A link received without a GUID is a link all the same.
    EXPECT_TRUE(store->IsOfType(LinkRecord(0, 1, 2, L"related"), L"Link"));
    Record received = LinkRecord(0, 1, 2, L"related");
    // LinkRecord puts in a GUID even for number 0, so it has to be cleared to get a link without
    // one.
    received.guid.clear();
    EXPECT_TRUE(store->IsOfType(received, L"Link"));
    auto album = store->Query(L"Album*", Tight(L"Item", L"Title", kQuoted));
    ASSERT_EQ(album.size(), 1u);
    EXPECT_TRUE(store->IsOfType(album[0], L"Item"));
    EXPECT_FALSE(store->IsOfType(album[0], L"File"));
    EXPECT_TRUE(store->IsOfType(MakeRecord(L"", L"", {{L"URI", S(L"C:\\pics\\a.jpg")}}), L"File"));
}

}  // namespace
