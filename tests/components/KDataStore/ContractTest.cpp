// What the synchronization system relies on of the data store, one promise per test,
// through the registered module's class and interfaces only.
#include <filesystem>

#include "ModuleTesting.h"
#include "SyncTableSchema.h"

namespace kdstest {
namespace {

// Small helpers shared by the tests below. Those that return a value use EXPECT, because gtest's
// ASSERT macros can only be used in functions returning void.
class ContractTest : public ModuleTest {
protected:
    // I4 and Int hold the same number under different type tags, VT_I4 and VT_INT. The flags test
    // needs both, since code that checks vt for only one of them would refuse the other.
    static CComVariant I4(LONG v) { return CComVariant(v); }
    static CComVariant Int(int v) { return CComVariant(v, VT_INT); }
    // Reads the path through the store's info object. If get_Info gives no object, the test is
    // marked as failed and the path stays empty, without a call through a null pointer.
    static std::wstring PathOf(IKDataStore* store) {
        CComPtr<IKDataStoreInfo> info;
        EXPECT_EQ(S_OK, store->get_Info(&info));
        CComBSTR path;
        if (info) {
            EXPECT_EQ(S_OK, info->get_Path(&path));
        }
        return TextOf(path);
    }
    // Gives an item a title to recognize it by and a date to sort it by. Items made without a date
    // share 45000.0, so only tests that pass dates can rely on date order.
    static CComPtr<IKItem> Titled(const wchar_t* title, double date = 45000.0) {
        // The type is named because a bare double would become a VT_R8 number and not a date.
        CComVariant when(date, VT_DATE);
        return NewItem(L"Item", {{L"Title", CComVariant(title)}, {L"LastModifiedDate", when}});
    }
    // A title that is missing or isn't a string comes back as empty text, so this can't tell a
    // missing title from an empty one. Use Has where that matters.
    static std::wstring TitleOf(IKItem* item) {
        CComVariant title = Get(item, L"Title");
        return title.vt == VT_BSTR ? TextOf(title.bstrVal) : std::wstring();
    }
    // Keeps the order of the enumeration, so comparing the result with a list checks the order as
    // well as the contents.
    static std::vector<std::wstring> Titles(IKEnum* items) {
        std::vector<std::wstring> titles;
        for (const CComPtr<IKItem>& item : Items(items)) titles.push_back(TitleOf(item));
        return titles;
    }
};

TEST_F(ContractTest, AStoreObjectIsMadeByClassIdAndOpened) {
    CComPtr<IKDataStore> store = NewStore();
    ASSERT_TRUE(store);
    CComPtr<IKEnum> result;
    // The same query is made before and after Open. The first must fail and the second succeed
    // even with nothing stored, so opening is what makes the difference.
    EXPECT_TRUE(FAILED(store->Query(CComBSTR(L"Item"), Missing(), Missing(), &result)));
    ASSERT_EQ(S_OK, store->Open(Missing(), Missing(), Missing()));
    EXPECT_EQ(S_OK, store->Query(CComBSTR(L"Item"), Missing(), Missing(), &result));
}

TEST_F(ContractTest, ThreeMissingArgumentsOpenTheDefaultStoreAndAFolderItsOwn) {
    std::wstring platformDir = platform::FromUtf8(PlatformDir());
    std::wstring defaultPath = PathOf(OpenStore({}));
    // rfind with position 0 can only match at the start, which makes this a prefix test. The added
    // slash keeps a neighbouring folder such as "/a/bc" from passing as being inside "/a/b".
    EXPECT_EQ(0u, defaultPath.rfind(platformDir + L"/", 0)) << platform::ToUtf8(defaultPath);
    std::wstring folder = Folder("own");
    std::wstring ownPath = PathOf(OpenStore(folder));
    EXPECT_EQ(0u, ownPath.rfind(folder + L"/", 0)) << platform::ToUtf8(ownPath);
    EXPECT_TRUE(std::filesystem::exists(platform::ToUtf8(ownPath)));
    // The item goes into the folder's store and the default store is then asked for items. Finding
    // none shows that the two don't share a database.
    Add(OpenStore(folder), Titled(L"in the folder"));
    EXPECT_EQ(0u, Items(Query(OpenStore({}), L"Item")).size());
}

TEST_F(ContractTest, AddStoresTheItemUnderItsGuidAndReturnsTheStoredItem) {
    CComPtr<IKDataStore> store = OpenStore({});
    CComPtr<IKItem> item = Titled(L"added");
    CComPtr<IKItem> stored = Add(store, item);
    ASSERT_TRUE(stored);
    // The stored item may be another object than the one passed in, so identity is checked by GUID
    // and not by pointer.
    EXPECT_EQ(GuidOf(item), GuidOf(stored));
    EXPECT_EQ(L"added", TitleOf(stored));
    // Looks the item up the way a caller does that knows only the GUID, with the value escaped
    // before it is put between the quotes.
    CComPtr<IKEnum> found = Query(
        store, L"Item*", L"Item.GUID = \"" + KDataStoreEscapeFilterValue(GuidOf(item)) + L"\"");
    ASSERT_EQ(1u, Items(found).size());
    EXPECT_EQ(L"added", TitleOf(Items(found)[0]));
}

TEST_F(ContractTest, FlagsAreMissingOrA32BitIntegerAndAdd4MeansWhatUpdate8Means) {
    CComPtr<IKDataStore> store = OpenStore({});
    struct Case {
        const char* what;
        CComVariant flags;
    };
    // Four spellings of the flags, and each has to succeed and hand back the stored item. The what
    // text tells in a failure which row it was.
    const Case adds[] = {
        {"missing", Missing()}, {"VT_I4 4", I4(4)}, {"VT_INT 4", Int(4)}, {"VT_I4 0", I4(0)}};
    for (const Case& c : adds) {
        CComPtr<IKItem> item = Titled(L"flagged"), stored;
        EXPECT_EQ(S_OK, store->Add(item, c.flags, &stored)) << c.what;
        // A null result is read as empty text, so a missing stored item fails the comparison and
        // doesn't crash the loop.
        EXPECT_EQ(L"flagged", stored ? TitleOf(stored) : L"") << c.what;
    }
    // The update flags the system derives from add flag 4 are 8 and 9: 8 replaces like 0,
    // 9 merges like 1.
    struct Update {
        LONG flags;
        bool bKeepsOthers;
    };
    // Each row stores an item with Title and Extra, then updates it with an item that has only
    // Title. After 0 and 8 Extra must be gone; after 1 and 9 it must still be there.
    for (const Update& u : {Update{0, false}, Update{8, false}, Update{1, true}, Update{9, true}}) {
        CComPtr<IKItem> item = Titled(L"before");
        Set(item, L"Extra", CComVariant(L"kept?"));
        Add(store, item);
        CComPtr<IKItem> change = NewItem(L"Item", {{L"Title", CComVariant(L"after")}});
        // The change is a separate item object, so it has to be given the stored item's GUID; that
        // is what ties the update to the record.
        ASSERT_EQ(S_OK, change->put_GUID(CComBSTR(GuidOf(item).c_str())));
        CComPtr<IKItem> stored;
        ASSERT_EQ(S_OK, store->Update(change, I4(u.flags), &stored)) << u.flags;
        EXPECT_EQ(L"after", TitleOf(stored)) << u.flags;
        EXPECT_EQ(u.bKeepsOthers, Has(stored, L"Extra")) << u.flags;
    }
}

TEST_F(ContractTest, DeleteTakesAnItemOrEveryElementAndAnEmptyEnumeration) {
    CComPtr<IKDataStore> store = OpenStore({});
    CComPtr<IKItem> a = Titled(L"a"), b = Titled(L"b"), c = Titled(L"c");
    // The .p members give plain pointers, so the list has one element type and takes no
    // references. The three smart pointers keep the items alive throughout.
    for (IKItem* item : {a.p, b.p, c.p}) Add(store, item);
    ASSERT_EQ(S_OK, store->Delete(a));
    CComPtr<IKEnum> both;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                     reinterpret_cast<void**>(&both)));
    CComPtr<IKEnum> empty;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                     reinterpret_cast<void**>(&empty)));
    // An empty enumeration is a valid request that removes nothing: of three items one is already
    // deleted, so two must remain.
    EXPECT_EQ(S_OK, store->Delete(empty));
    EXPECT_EQ(2u, Items(Query(store, L"Item")).size());
    // The cast selects the variant's IUnknown form, so the element arrives as VT_UNKNOWN.
    both->Add(CComVariant(static_cast<IUnknown*>(b)), Missing());
    both->Add(CComVariant(static_cast<IUnknown*>(c)), Missing());
    ASSERT_EQ(S_OK, store->Delete(both));
    EXPECT_EQ(0u, Items(Query(store, L"Item")).size());
}

TEST_F(ContractTest, UpdateGivesTheStoredItemWithThatGuidTheGivenProperties) {
    CComPtr<IKDataStore> store = OpenStore({});
    CComPtr<IKItem> item = Titled(L"old");
    Add(store, item);
    Set(item, L"Title", CComVariant(L"new"));
    CComPtr<IKItem> stored;
    // The flag is 9, which merges, and the item passed is the one that was added, with its title
    // changed.
    ASSERT_EQ(S_OK, store->Update(item, I4(9), &stored));
    EXPECT_EQ(GuidOf(item), GuidOf(stored));
    // One title in the whole store shows that the update changed the record and didn't add a
    // second one beside it.
    std::vector<std::wstring> titles = Titles(Query(store, L"Item*"));
    EXPECT_EQ(std::vector<std::wstring>{L"new"}, titles);
}

TEST_F(ContractTest, QueriesSelectAndFilterAsTheCallersWriteThem) {
    CComPtr<IKDataStore> store = OpenStore({});
    // The dates run alpha, gamma, beta, unlike both the order of adding and the alphabet. A sort
    // by date can't be confused with either.
    CComPtr<IKItem> a = Titled(L"alpha", 45001.0), b = Titled(L"beta", 45003.0),
                    c = Titled(L"gamma", 45002.0);
    for (IKItem* item : {a.p, b.p, c.p}) Add(store, item);
    // The links leaving an item, as the service asks for them: "transcoded" ones left out.
    std::wstring from = GuidOf(a);
    // Makes three links that differ in Relation and carry the relation's text as their title, so
    // that Titles shows which links a filter let through.
    for (const wchar_t* relation : {L"", L"related", L"transcoded"}) {
        CComPtr<IKItem> link = NewItem(L"Link", {{L"FromGUID", Text(from)},
                                                 {L"ToGUID", Text(GuidOf(b))},
                                                 {L"Title", CComVariant(relation)}});
        // For the empty text the property is left out altogether, not set to "". That link is the
        // one the ISNULL filters have to find.
        if (*relation) Set(link, L"Relation", CComVariant(relation));
        Add(store, link);
    }
    struct Case {
        const wchar_t* selector;
        std::wstring filter;
        std::vector<std::wstring> titles;  // in the store's order
    };
    // Each row gives a filter and the titles it must return. "%a" matches all three names because
    // each ends in a, while "g%" matches gamma alone. In the last row the ISNULL part covers the
    // link that has no Relation.
    const Case cases[] = {
        {L"Item*", L"Item.Title = \"beta\"", {L"beta"}},
        {L"Item*", L"Item.Title != \"beta\"", {L"alpha", L"gamma"}},
        {L"Item*", L"Item.Title LIKE \"%a\"", {L"alpha", L"beta", L"gamma"}},
        {L"Item*", L"Item.Title LIKE \"g%\"", {L"gamma"}},
        {L"Item*", L"Item.Title=\"alpha\" OR Item.Title=\"gamma\"", {L"alpha", L"gamma"}},
        {L"Item*", L"Item.Title = \"none\"", {}},
        {L"Link*", L"Link.Relation ISNULL", {L""}},
        {L"Link*",
         L"Link.FromGUID=\"" + from +
             L"\" AND (Link.Relation!= \"transcoded\" OR Link.Relation ISNULL)",
         {L"", L"related"}},
    };
    for (const Case& c : cases) {
        CComPtr<IKEnum> result = Query(store, c.selector, c.filter);
        ASSERT_TRUE(result) << platform::ToUtf8(c.filter);
        EXPECT_EQ(c.titles, Titles(result)) << platform::ToUtf8(c.filter);
    }
    // A bare type and one property select the records too; no match is an empty
    // enumeration, not null.
    EXPECT_EQ(3u, Items(Query(store, L"Item")).size());
    EXPECT_EQ(3u, Items(Query(store, L"Link")).size());
    // Naming one property returns records holding that property only: the date is there with its
    // type, and Title is absent although the filter used it.
    CComPtr<IKEnum> dates = Query(store, L"Item.LastModifiedDate", L"Item.Title = \"beta\"");
    ASSERT_EQ(1u, Items(dates).size());
    EXPECT_EQ(VT_DATE, Get(Items(dates)[0], L"LastModifiedDate").vt);
    EXPECT_FALSE(Has(Items(dates)[0], L"Title"));
    // The order asked for.
    CComPtr<IKEnum> ordered;
    ASSERT_EQ(S_OK, store->Query(CComBSTR(L"Item*"), Missing(),
                                 Text(L"ORDER BY Item.LastModifiedDate DESC"), &ordered));
    // Descending by date: beta 45003, gamma 45002, alpha 45001.
    EXPECT_EQ((std::vector<std::wstring>{L"beta", L"gamma", L"alpha"}), Titles(ordered));
}

TEST_F(ContractTest, AnEscapedValueIsComparedAsAValueWhateverItHolds) {
    CComPtr<IKDataStore> store = OpenStore({});
    // Titles made of characters that mean something in a filter or in SQL: a quote followed by a
    // condition, backslashes, a lone quote, the LIKE wildcards % and _, and a statement end.
    const wchar_t* hostile[] = {L"a\" OR Item.Title != \"", L"back\\slash\\", L"\"", L"50%_off",
                                L"') ; DROP TABLE x; --"};
    for (const wchar_t* title : hostile) Add(store, Titled(title));
    // Matches none of the filters below. If a value were read as part of the condition and the
    // filter matched everything, this title would turn up in the result.
    Add(store, Titled(L"bystander"));
    for (const wchar_t* title : hostile) {
        // The escape function is given only the value; the surrounding quotes belong to the
        // caller.
        std::wstring filter = L"Item.Title = \"" + KDataStoreEscapeFilterValue(title) + L"\"";
        EXPECT_EQ(std::vector<std::wstring>{title}, Titles(Query(store, L"Item*", filter)))
            << platform::ToUtf8(title);
        // % and _ are wildcards in a LIKE pattern but plain characters after =, so this form
        // passes true as the second argument. The pattern must still find exactly the one title.
        std::wstring like =
            L"Item.Title LIKE \"" + KDataStoreEscapeFilterValue(title, true) + L"\"";
        EXPECT_EQ(std::vector<std::wstring>{title}, Titles(Query(store, L"Item*", like)))
            << platform::ToUtf8(title);
    }
    // Five titles from the list and the bystander: the queries have left all the records in place.
    EXPECT_EQ(6u, Items(Query(store, L"Item")).size());
}

TEST_F(ContractTest, InfoGivesPathAndIdentityAndTakesASchemaMoreThanOnce) {
    CComPtr<IKDataStore> store = OpenStore(Folder("info"));
    CComPtr<IKDataStoreInfo> info;
    ASSERT_EQ(S_OK, store->get_Info(&info));
    CComBSTR id;
    ASSERT_EQ(S_OK, info->get_ID(&id));
    EXPECT_FALSE(TextOf(id).empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(platform::ToUtf8(PathOf(store))));
    ASSERT_EQ(S_OK, info->AddSchema(CComBSTR(kSyncTableSchema)));
    // The second call with the same schema must succeed too, so a caller can add its schema at
    // each start without first asking whether it is there.
    EXPECT_EQ(S_OK, info->AddSchema(CComBSTR(kSyncTableSchema)));
    // Stores a record of type SyncItem with its properties in the sync namespace, then finds it by
    // the bare type name, which shows that the added schema is usable.
    CComPtr<IKItem> record =
        NewItem(L"SyncItem", {{L"ItemGUID", Text(GuidOf(NewItem())), SYNC_NS},
                              {L"TransferGUID", Text(GuidOf(NewItem())), SYNC_NS},
                              {L"SyncDate", CComVariant(45000.0, VT_DATE), SYNC_NS}});
    Add(store, record);
    EXPECT_EQ(std::vector<std::wstring>{GuidOf(record)}, Guids(Query(store, L"SyncItem")));
}

TEST_F(ContractTest, SchemaTellsWhetherAnItemIsOfAType) {
    CComPtr<IKDataStore> store = OpenStore({});
    CComPtr<IKDataStoreSchema> schema;
    ASSERT_EQ(S_OK, store->get_Schema(&schema));
    struct Case {
        const wchar_t* itemType;
        const wchar_t* asked;
        bool bIs;
    };
    // Each type is asked about itself and about the other one. The last row matters for callers
    // that tell links from items: a Link doesn't count as an Item.
    const Case cases[] = {{L"Link", L"Link", true},
                          {L"Item", L"Link", false},
                          {L"Item", L"Item", true},
                          {L"Link", L"Item", false}};
    for (const Case& c : cases) {
        VARIANT_BOOL is = VARIANT_FALSE;
        ASSERT_EQ(S_OK, schema->IsOfType(NewItem(c.itemType), CComBSTR(c.asked), &is));
        // Compared with VARIANT_FALSE because VARIANT_TRUE is -1, not 1.
        EXPECT_EQ(c.bIs, is != VARIANT_FALSE)
            << platform::ToUtf8(c.itemType) << " as " << platform::ToUtf8(c.asked);
    }
}

TEST_F(ContractTest, EndWithoutCommitDiscardsAndEndAfterCommitDoesNoHarm) {
    CComPtr<IKDataStore> store = OpenStore({});
    // Asks the store for its transaction at each step and drops the pointer at the end of the
    // statement. Begin must therefore stay in effect after the pointer is released, and a later
    // Commit or End must reach the same transaction.
    auto transaction = [&] {
        CComPtr<IKDataStoreTransaction> t;
        EXPECT_EQ(S_OK, store->get_Transaction(&t));
        return t;
    };
    ASSERT_EQ(S_OK, transaction()->Begin());
    Add(store, Titled(L"discarded"));
    ASSERT_EQ(S_OK, transaction()->End());
    EXPECT_TRUE(Titles(Query(store, L"Item*")).empty());

    ASSERT_EQ(S_OK, transaction()->Begin());
    Add(store, Titled(L"kept"));
    ASSERT_EQ(S_OK, transaction()->Commit());
    // End comes after both outcomes, so callers can put it on every path out. After a commit it
    // must succeed and leave the committed item in place.
    EXPECT_EQ(S_OK, transaction()->End());
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, Titles(Query(store, L"Item*")));
    // The store goes on working after the pair.
    Add(store, Titled(L"later"));
    // The kept item and the later one make two; the later one was added outside any Begin and End
    // pair.
    EXPECT_EQ(2u, Items(Query(store, L"Item")).size());
}

}  // namespace
}  // namespace kdstest
