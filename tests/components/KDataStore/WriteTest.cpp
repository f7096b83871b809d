// Add, Update and Delete: identities, the date stamp, what is never stored, failures that
// name their cause, and stores shared by several objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "StoreTesting.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using namespace kdstest;

// Checks the store's writes from both sides: what a call returns, and what a later query finds.
// SetUp opens a new Store on the fixture's folder before each test; Stored then reads one record
// back by its GUID, and Now supplies the bounds for the date stamp. Calls expected to fail go
// through FailureOf, whose result is compared with an error code, or with S_OK where the call must
// go through. The last tests open further Store objects, on the same folder or another, to see
// what is shared.
class WriteTest : public StoreTest {
protected:
    void SetUp() override { store = std::make_unique<Store>(Folder()); }

    // Asks among the items first and then among the links; nullopt means that neither query found
    // the GUID. The text goes into the condition as it stands, so the tests pass the canonical
    // form. Tests that write Stored(...)-> rely on the record being there.
    std::optional<Record> Stored(const std::wstring& guid) {
        auto found = store->Query(L"Item*", L"Item.GUID = \"" + guid + L"\"");
        if (found.empty()) found = store->Query(L"Link*", L"Link.GUID = \"" + guid + L"\"");
        if (found.empty()) return std::nullopt;
        return found[0];
    }

    // Gives the current time as an OLE date, in days: 25569 is 1 January 1970 and 86400000 the
    // milliseconds of a day. Twelve hours after that midnight, 43200000 / 86400000 = 0.5 gives
    // 25569.5.
    static double Now() {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return 25569.0 + double(ms) / 86400000.0;
    }

    std::unique_ptr<Store> store;
};

TEST_F(WriteTest, AddKeepsTheGuidInCanonicalFormOrGivesANewOne) {
    // Capitals and missing braces are accepted; the returned record has lower case and braces.
    Record upper = store->Add(MakeRecord(L"Item", L"6AA2AFA5-26CF-4E3D-8D87-6630498107A8", {}));
    EXPECT_EQ(upper.guid, L"{6aa2afa5-26cf-4e3d-8d87-6630498107a8}");
    // With an empty guid field, the GUID property supplies the identity.
    Record fromProperty = store->Add(MakeRecord(L"Item", L"", {{L"GUID", S(G(7).c_str())}}));
    EXPECT_EQ(fromProperty.guid, G(7));
    EXPECT_FALSE(fromProperty.Find(L"GUID", MD));  // the identity is no stored property

    // A GUID in braces has 32 digits, 4 hyphens and 2 braces, so 38 characters. The set drops
    // duplicates, so a size of 20 shows that no identity was given out twice.
    std::set<std::wstring> made;
    for (int i = 0; i < 20; ++i) {
        Record added = store->Add(MakeRecord(L"Item", L"", {}));
        ASSERT_EQ(added.guid.size(), 38u);
        EXPECT_EQ(added.guid.front(), L'{');
        EXPECT_EQ(added.guid.find_first_of(L"ABCDEF"), std::wstring::npos);
        EXPECT_TRUE(Stored(added.guid));
        made.insert(added.guid);
    }
    EXPECT_EQ(made.size(), 20u);
}

TEST_F(WriteTest, AddStampsTheDateOnlyWhenTheRecordHasNone) {
    double before = Now();
    Record stamped = store->Add(MakeRecord(L"Item", G(1), {}));
    double after = Now();
    const Value* date = stamped.Find(L"LastModifiedDate", MD);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->Type(), VT_DATE);
    // Now cuts off fractions of a millisecond, so a finer stamp could lie just above the later
    // bound. One millisecond on either side, as a fraction of a day, absorbs that and the
    // rounding.
    EXPECT_GE(date->AsDouble(), before - 1.0 / 86400000.0);
    EXPECT_LE(date->AsDouble(), after + 1.0 / 86400000.0);
    EXPECT_EQ(Stored(G(1))->Find(L"LastModifiedDate", MD)->AsDouble(), date->AsDouble());

    // A date the caller gives is kept, even as a plain double, in the returned record and in the
    // store.
    Record given =
        store->Add(MakeRecord(L"Item", G(2), {{L"LastModifiedDate", Value::R8(36526.5)}}));
    EXPECT_EQ(*given.Find(L"LastModifiedDate", MD), Value::R8(36526.5));
    EXPECT_EQ(*Stored(G(2))->Find(L"LastModifiedDate", MD), Value::R8(36526.5));

    // A property that is present but has an empty value counts as no date, so the stamp is filled
    // in.
    Record empty = store->Add(MakeRecord(L"Item", G(3), {{L"LastModifiedDate", Value()}}));
    EXPECT_EQ(empty.Find(L"LastModifiedDate", MD)->Type(), VT_DATE);
    // So a date-only lookup finds every record.
    EXPECT_EQ(store->Query(L"Item.LastModifiedDate", L"").size(), 3u);
}

TEST_F(WriteTest, RefusesASecondRecordWithTheSameGuidAndLeavesTheFirst) {
    store->Add(MakeRecord(L"Item", G(1), {{L"Title", S(L"first")}}));
    std::wstring message;
    // The identity of G(1) without its braces: the clash shows only once both texts are in the
    // same form.
    std::wstring sameInCapitals = L"00000000-0000-4000-8000-000000000001";
    EXPECT_EQ(FailureOf(
                  [&] {
                      store->Add(MakeRecord(L"Item", sameInCapitals, {{L"Title", S(L"second")}}));
                  },
                  &message),
              KDS_E_DUPLICATE);
    EXPECT_NE(message.find(G(1)), std::wstring::npos);
    EXPECT_EQ(*Stored(G(1))->Find(L"Title", MD), S(L"first"));
    // Searching by title would also find the refused record under some other identity.
    EXPECT_EQ(store->Query(L"Item", L"Item.Title = \"second\"").size(), 0u);
}

TEST_F(WriteTest, RefusesTextsThatAreNoGuid) {
    // The second text lacks its closing brace and the last is one digit short. Update rejects them
    // as malformed, not as unknown records, while Delete treats them like anything that is not
    // stored and succeeds.
    for (const wchar_t* bad : {L"abc", L"{6aa2afa5-26cf-4e3d-8d87-6630498107a8", L"{}",
                               L"6aa2afa5-26cf-4e3d-8d87-6630498107a"}) {
        EXPECT_EQ(FailureOf([&] { store->Add(MakeRecord(L"Item", bad, {})); }), E_INVALIDARG);
        EXPECT_EQ(FailureOf([&] { store->Update(MakeRecord(L"Item", bad, {})); }), E_INVALIDARG);
        EXPECT_EQ(FailureOf([&] { store->Delete(bad); }), S_OK);
    }
    EXPECT_TRUE(store->Query(L"Item", L"").empty());
}

TEST_F(WriteTest, NeverStoresTheNoStoreNamespace) {
    Record added = store->Add(
        MakeRecord(L"File", G(1),
                   {{L"URI", S(L"/pics/a.jpg")}, {L"FileMissing", Value::Bool(true), NOSTORE}}));
    // The returned record has already lost the property, so a caller sees what was kept and not
    // what was passed.
    EXPECT_FALSE(added.Find(L"FileMissing", NOSTORE));
    EXPECT_FALSE(Stored(G(1))->Find(L"FileMissing", NOSTORE));
    store->Update(
        MakeRecord(L"File", G(1),
                   {{L"URI", S(L"/pics/a.jpg")}, {L"FileMissing", Value::Bool(true), NOSTORE}}));
    EXPECT_FALSE(Stored(G(1))->Find(L"FileMissing", NOSTORE));
    // Even the name leaves no trace: the query fails on it, where a known name without a value
    // would have matched by ISNULL.
    EXPECT_EQ(FailureOf([&] { store->Query(L"Item", L"Item.FileMissing ISNULL"); }),
              KDS_E_UNKNOWNNAME);
}

TEST_F(WriteTest, UpdateReplacesOrMergesTheProperties) {
    store->Add(
        MakeRecord(L"Item", G(1), {{L"Title", S(L"old")}, {L"Only", S(L"stored"), L"urn:x"}}));

    // A merge leaves alone what the update does not mention: Title changes, while Only stays in
    // its own namespace.
    Record merged =
        store->Update(MakeRecord(L"", G(1), {{L"Title", S(L"new")}}), kdatastore::kUpdateMerge);
    EXPECT_EQ(merged.schemaType, L"Item");  // an empty schema type keeps the stored one
    EXPECT_EQ(*merged.Find(L"Title", MD), S(L"new"));
    EXPECT_EQ(*merged.Find(L"Only", L"urn:x"), S(L"stored"));
    EXPECT_EQ(*Stored(G(1)), merged);

    // With this mode the given properties take the place of the stored ones, so Only is gone, and
    // so is the date that Add had stamped. The schema type changes as well.
    Record replaced = store->Update(MakeRecord(L"Album", G(1), {{L"Title", S(L"newer")}}), 8);
    EXPECT_EQ(replaced.schemaType, L"Album");
    EXPECT_FALSE(replaced.Find(L"Only", L"urn:x"));
    EXPECT_FALSE(replaced.Find(L"LastModifiedDate", MD));  // Update stamps nothing
    EXPECT_EQ(*Stored(G(1)), replaced);
    EXPECT_EQ(store->Query(L"Album", L"Item.Title = \"newer\"").size(), 1u);
}

TEST_F(WriteTest, UpdateFilesAnUntypedRecordAnew) {
    // With no schema type, the properties decide how the record is filed. FromGUID alone does not
    // make it a link; once the merge adds ToGUID it has both ends, and it answers the Link query
    // but not the Item query.
    store->Add(MakeRecord(L"", G(1), {{L"FromGUID", S(G(2).c_str())}}));
    EXPECT_EQ(store->Query(L"Link", L"").size(), 0u);
    store->Update(MakeRecord(L"", G(1), {{L"ToGUID", S(G(3).c_str())}}), kdatastore::kUpdateMerge);
    auto links = store->Query(L"Link", L"");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].schemaType, L"");  // the stored schema type stays what was given
    EXPECT_EQ(store->Query(L"Item", L"").size(), 0u);
}

TEST_F(WriteTest, UpdateOfAnUnknownGuidFails) {
    std::wstring message;
    EXPECT_EQ(FailureOf([&] { store->Update(MakeRecord(L"Item", G(5), {})); }, &message),
              KDS_E_NOTFOUND);
    EXPECT_NE(message.find(G(5)), std::wstring::npos);
    // An empty GUID is not reported as malformed. Add would make a new identity for it; Update
    // looks for a record and finds none.
    EXPECT_EQ(FailureOf([&] { store->Update(MakeRecord(L"Item", L"", {})); }), KDS_E_NOTFOUND);
    EXPECT_TRUE(store->Query(L"Item", L"").empty());
}

TEST_F(WriteTest, DeleteRemovesWhatIsStoredAndAcceptsWhatIsNot) {
    for (int i = 1; i <= 4; ++i) store->Add(MakeRecord(L"Item", G(i), {{L"Title", S(L"t")}}));
    store->Delete(L"00000000-0000-4000-8000-000000000001");
    EXPECT_FALSE(Stored(G(1)));
    EXPECT_EQ(FailureOf([&] { store->Delete(G(1)); }), S_OK);
    // G(77) was never added, which does not stop the other two from being removed, and an empty
    // list is accepted. Of the records 1 to 4 only 4 remains.
    store->Delete(std::vector<std::wstring>{G(2), G(3), G(77)});
    store->Delete(std::vector<std::wstring>{});
    auto left = store->Query(L"Item.Title", L"");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].guid, G(4));
    // A deleted GUID may be added again.
    EXPECT_EQ(FailureOf([&] { store->Add(MakeRecord(L"Item", G(2), {})); }), S_OK);
}

TEST_F(WriteTest, ObjectsOnOneFolderShareTheStore) {
    Store other(Folder());
    EXPECT_EQ(other.Path(), store->Path());
    EXPECT_EQ(other.Id(), store->Id());
    store->Add(MakeRecord(L"Item", G(1), {}));
    // No reopening is needed: a record added through one object is found through the other, and
    // the duplicate check covers both.
    EXPECT_EQ(other.Query(L"Item", L"").size(), 1u);
    EXPECT_EQ(FailureOf([&] { other.Add(MakeRecord(L"Item", G(1), {})); }), KDS_E_DUPLICATE);
}

TEST_F(WriteTest, TheDefaultStoreLivesInThePlatformFolder) {
    Store defaultStore;
    EXPECT_EQ(defaultStore.Path(), platform::FromUtf8(PlatformDir() + "/DataStore/KDataStore.db"));
    EXPECT_NE(defaultStore.Id(), store->Id());
    EXPECT_TRUE(kdatastore::Store(L"").Query(L"Item", L"").empty());
    defaultStore.Add(MakeRecord(L"Item", G(1), {}));
    // Another default object finds the record because it opens the same store; the fixture's
    // store, with its different Id, stays empty.
    EXPECT_EQ(Store().Query(L"Item", L"").size(), 1u);
    EXPECT_TRUE(store->Query(L"Item", L"").empty());
}

TEST_F(WriteTest, OpensAFolderGivenInWindowsForm) {
    std::wstring windowsForm = Folder() + L"\\nested\\deeper";
    // Turns the slashes of Folder() itself around too, so the whole path arrives with backslashes.
    // The expected path has forward slashes again, below folders that the test does not create
    // itself.
    std::replace(windowsForm.begin(), windowsForm.end(), L'/', L'\\');
    Store nested(windowsForm);
    EXPECT_EQ(nested.Path(), Folder() + L"/nested/deeper/KDataStore.db");
    EXPECT_EQ(FailureOf([] { Store(L"C:\\data"); }), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

}  // namespace
