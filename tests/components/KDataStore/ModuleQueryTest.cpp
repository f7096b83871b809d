// Queries and type tests through the store's COM interface: every selector form, the
// filter language with its escaping (so that an injection attempt is one plain value),
// the store's order, the order argument, and IsOfType with and without a schema type.
#include <gtest/gtest.h>

#include "ModuleTesting.h"

namespace {

using namespace kdstest;

// Opens a store in the test's scratch folder, fills it with six records and checks what queries
// and type checks say about them. SetUp adds the records in a fixed order and keeps each GUID as
// text, and the tests build their filters and expected lists from those texts. Result lists are
// compared as ordered vectors, so adding, removing or moving a record in SetUp changes the
// expectations of several tests. The last test also extends the schema and adds a record of its
// own.
class ModuleQueryTest : public ModuleTest {
protected:
    // The base SetUp goes first because it initialises COM and registers the modules that
    // OpenStore needs to create a store by class id.
    void SetUp() override {
        ModuleTest::SetUp();
        m_store = OpenStore(Folder());
        ASSERT_TRUE(m_store);
        // Items in the order added: a, b (an album), c (a file, no schema type); two
        // links from a; one item whose title is the injection text itself.
        m_a = Keep(NewItem(L"Item", {{L"Title", Text(L"alpha")}, {L"ItemType", Text(L"x/a")}}));
        m_b = Keep(NewItem(L"Album", {{L"Title", Text(L"beta")}, {L"ItemType", Text(L"x/b")}}));
        // No schema type is set here, so the store has to judge the record by its properties. The
        // cases below expect it under both the Item and the File selector.
        m_c = Keep(NewItem({}, {{L"Title", Text(L"gamma")}, {L"URI", Text(L"/f/c.jpg")}}));
        // The links name their ends by the GUID texts kept above, so the items they join must be
        // added before them.
        m_related = Keep(NewItem(L"Link", {{L"FromGUID", Text(m_a)},
                                           {L"ToGUID", Text(m_b)},
                                           {L"Relation", Text(LINK_RELATION_RELATED)}}));
        m_transcoded = Keep(NewItem(L"Link", {{L"FromGUID", Text(m_a)},
                                              {L"ToGUID", Text(m_c)},
                                              {L"Relation", Text(LINK_RELATION_TRANSCODED)}}));
        m_injected = Keep(NewItem(L"Item", {{L"Title", Text(kInjection)}}));
    }

    // Returns the GUID of the caller's item, not of the copy that Add hands back, so the expected
    // lists also rely on the store keeping an item's GUID.
    std::wstring Keep(CComPtr<IKItem> item) {
        Add(m_store, item);
        return GuidOf(item);
    }
    // The value is escaped before the quotes go round it; the other way round, the delimiters
    // themselves would be escaped.
    std::wstring Quoted(const std::wstring& value) {
        return L"\"" + KDataStoreEscapeFilterValue(value) + L"\"";
    }

    // Pasted unescaped between quotes after Item.Title =, this reads Item.Title = "x" OR
    // Item.GUID!= "", and the second condition holds for each of the four items. Escaped, it stays
    // one value that equals the title of m_injected alone.
    static constexpr const wchar_t* kInjection = L"x\" OR Item.GUID!= \"";
    CComPtr<IKDataStore> m_store;
    std::wstring m_a, m_b, m_c, m_related, m_transcoded, m_injected;
};

// Runs each selector and filter pair against the records from SetUp. The cases also pin down how a
// missing property behaves: ItemType != "x/a" finds only b, not c or the injected item, so a
// filter that wants records without the property has to add ISNULL, as the Link case does.
TEST_F(ModuleQueryTest, SelectorsAndFiltersFindTheRecordsInTheStoresOrder) {
    struct Case {
        std::wstring selector, filter;
        // Compared element by element, so a case fails on a wrong order as well as on a wrong set.
        std::vector<std::wstring> expected;
    };
    // The pattern "%A" finds alpha, beta and gamma, which end in a small a, so LIKE is expected to
    // ignore case. The injected title ends in a quote and stays out.
    const Case cases[] = {
        {L"Item", L"", {m_a, m_b, m_c, m_injected}},
        {L"Album", L"", {m_b}},
        {L"File", L"", {m_c}},
        {L"Link", L"", {m_related, m_transcoded}},
        {L"Item.ItemType", L"", {m_a, m_b}},
        {L"Item*", L"Item.Title LIKE \"%A\"", {m_a, m_b, m_c}},
        {L"Item", L"Item.Title = \"beta\" OR Item.Title = \"gamma\"", {m_b, m_c}},
        {L"Item", L"Item.ItemType ISNULL", {m_c, m_injected}},
        {L"Item", L"Item.ItemType != \"x/a\"", {m_b}},
        {L"Link",
         L"Link.FromGUID=" + Quoted(m_a) +
             L" AND (Link.Relation!= \"transcoded\" OR Link.Relation ISNULL)",
         {m_related}},
        {L"Item*", L"Item.GUID=" + Quoted(m_b), {m_b}},
        {L"Link", L"Link.ToGUID = " + Quoted(m_c), {m_transcoded}},
        // The injection text is one value: it finds the record that holds it, and
        // nothing when it is compared where it does not stand.
        {L"Item", L"Item.Title = " + Quoted(kInjection), {m_injected}},
        {L"Item", L"Item.GUID = " + Quoted(kInjection), {}},
        // What the escaping prevents: unescaped, the text adds a condition.
        {L"Item",
         L"Item.Title = \"" + std::wstring(kInjection) + L"\"",
         {m_a, m_b, m_c, m_injected}},
        {L"Album", L"Album.Title = \"alpha\"", {}},
    };
    for (const auto& c : cases) {
        auto found = Query(m_store, c.selector, c.filter);
        // Guids turns a null enumeration into an empty list, which the cases that expect no
        // records would accept, so a null result has to stop the test here.
        ASSERT_TRUE(found) << platform::ToUtf8(c.selector + L" " + c.filter);
        EXPECT_EQ(Guids(found), c.expected) << platform::ToUtf8(c.selector + L" " + c.filter);
    }
}

// Fetches the same record three times, narrowed by its GUID, so that only the form of the selector
// can change which properties come back.
TEST_F(ModuleQueryTest, SelectorsGiveDeclaredAllOrOneProperty) {
    auto declared = Items(Query(m_store, L"Item", L"Item.GUID = " + Quoted(m_a)));
    auto all = Items(Query(m_store, L"Item*", L"Item.GUID = " + Quoted(m_a)));
    auto one = Items(Query(m_store, L"Item.Title", L"Item.GUID = " + Quoted(m_a)));
    // The size checks are fatal because the lines below index element 0 of each vector.
    ASSERT_EQ(declared.size(), 1u);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(Has(declared[0], L"Title"));
    EXPECT_TRUE(Has(all[0], L"ItemType"));
    EXPECT_TRUE(Has(one[0], L"Title"));
    // SetUp gave this record an ItemType, so its absence shows that the selector left it out.
    EXPECT_FALSE(Has(one[0], L"ItemType"));
    // The raw pointers are borrowed; the three vectors hold the references until the loop is done.
    // GUID and schema type are expected even when only one property was selected.
    for (auto* item : {declared[0].p, all[0].p, one[0].p}) {
        EXPECT_EQ(GuidOf(item), m_a);
        EXPECT_EQ(SchemaTypeOf(item), L"Item");
    }
}

// Calls the store directly because the Query helper leaves the order argument out. The filter
// accepts a missing title as well as a non-empty one, so the four items all stay in the result.
TEST_F(ModuleQueryTest, TheOrderArgumentSortsDescending) {
    CComPtr<IKEnum> sorted;
    ASSERT_EQ(S_OK,
              m_store->Query(CComBSTR(L"Item"), Text(L"Item.Title ISNULL OR Item.Title != \"\""),
                             Text(L"ORDER BY Item.Title DESC"), &sorted))
        << platform::ToUtf8(LastErrorDescription());
    // By title, descending: the injected text beginning with x, then gamma, beta, alpha.
    EXPECT_EQ(Guids(sorted), (std::vector<std::wstring>{m_injected, m_c, m_b, m_a}));
}

// Separates a failing query, which gives an error code and a description, from a valid one without
// matches, which succeeds with a count of zero.
TEST_F(ModuleQueryTest, ABadQueryFailsNamingThePositionAndNoMatchIsAnEmptyEnumeration) {
    Query(m_store, L"Item", L"Item.Title = \"unterminated", KDS_E_SYNTAX);
    // The error text is still there to read because the Query helper fetches it only when its own
    // check fails, and GetErrorInfo clears the thread's error once it is fetched.
    EXPECT_NE(LastErrorDescription().find(L"position"), std::wstring::npos);
    Query(m_store, L"Item", L"Item.Nothing = \"x\"", KDS_E_UNKNOWNNAME);
    Query(m_store, L"Item", L"Item.Title = \"a\\b\"", KDS_E_SYNTAX);  // a lone backslash

    CComPtr<IKEnum> none = Query(m_store, L"Item", L"Item.Title = \"nobody\"");
    ASSERT_TRUE(none);
    // Starts at -1 so that the zero must have been written by get_Count.
    LONG count = -1;
    EXPECT_EQ(S_OK, none->get_Count(&count));
    EXPECT_EQ(count, 0);

    CComPtr<IKEnum> result;
    // The filter is a number instead of text. The helper can pass only text or a missing argument,
    // so this call is made directly, and it must leave the result null.
    EXPECT_EQ(DISP_E_TYPEMISMATCH,
              m_store->Query(CComBSTR(L"Item"), CComVariant(4), Missing(), &result));
    EXPECT_FALSE(result);
}

// Items with a schema type are judged by that type and its kind, so an album is also an item.
// Untyped ones are judged by the properties they carry: both link ends make a link and no item, a
// URI makes a file and an item.
TEST_F(ModuleQueryTest, IsOfTypeHonoursKindsAndJudgesItemsWithoutTypeByTheirProperties) {
    CComPtr<IKDataStoreSchema> schema;
    ASSERT_EQ(S_OK, m_store->get_Schema(&schema));
    // Serves only as an object to put into a property; the case that uses it checks that a value
    // which is not text still counts as present.
    auto other = NewItem();
    struct Case {
        const char* label;
        CComPtr<IKItem> item;
        const wchar_t* type;
        bool expected;
    };
    const Case cases[] = {
        {"album is an item", NewItem(L"Album"), SCHEMA_TYPE_ITEM, true},
        {"album is an album", NewItem(L"Album"), SCHEMA_TYPE_ALBUM, true},
        {"item is no album", NewItem(L"Item"), SCHEMA_TYPE_ALBUM, false},
        {"album is no link", NewItem(L"Album"), SCHEMA_TYPE_LINK, false},
        {"untyped with link ends is a link",
         NewItem({}, {{L"FromGUID", Text(m_a)}, {L"ToGUID", Text(m_b)}}), SCHEMA_TYPE_LINK, true},
        {"untyped with link ends is no item",
         NewItem({}, {{L"FromGUID", Text(m_a)}, {L"ToGUID", Text(m_b)}}), SCHEMA_TYPE_ITEM, false},
        {"untyped with a URI is a file", NewItem({}, {{L"URI", Text(L"/f")}}), SCHEMA_TYPE_FILE,
         true},
        {"untyped with a URI is an item", NewItem({}, {{L"URI", Text(L"/f")}}), SCHEMA_TYPE_ITEM,
         true},
        {"an object value counts as carried",
         NewItem({}, {{L"FromGUID", CComVariant(static_cast<IUnknown*>(other.p))},
                      {L"ToGUID", Text(m_b)}}),
         SCHEMA_TYPE_LINK, true},
        {"unknown type", NewItem(L"Item"), L"Nothing", false},
    };
    for (const auto& c : cases) {
        // Preset to the opposite of the expected answer, so a call that succeeds without writing
        // its result fails the check.
        VARIANT_BOOL is = c.expected ? VARIANT_FALSE : VARIANT_TRUE;
        // An unknown type name is no error either: the call must return S_OK and answer false.
        ASSERT_EQ(S_OK, schema->IsOfType(c.item, CComBSTR(c.type), &is)) << c.label;
        EXPECT_EQ(is != VARIANT_FALSE, c.expected) << c.label;
    }
}

// Extends the schema at run time, then shows that the new type works as a selector, as a prefix in
// filters and in IsOfType.
TEST_F(ModuleQueryTest, AddedSchemaTypesAreQueriedAndJudgedLikeTheBuiltInOnes) {
    CComPtr<IKDataStoreInfo> info;
    ASSERT_EQ(S_OK, m_store->get_Info(&info));
    CComBSTR xml(
        L"<schema><schematype name=\"SyncTransfer\" root=\"true\">"
        L"<property name=\"TransferUID\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
        L"type=\"string\" canbenull=\"false\"/></schematype></schema>");
    ASSERT_EQ(S_OK, info->AddSchema(xml)) << platform::ToUtf8(LastErrorDescription());
    // Adding the same schema a second time must succeed, so callers may repeat the call.
    EXPECT_EQ(S_OK, info->AddSchema(xml));
    EXPECT_EQ(KDS_E_SYNTAX, info->AddSchema(CComBSTR(L"<schema>")));

    // The record gets no schema type, so it can be found only through its property, whose name and
    // namespace must match the declaration in the XML.
    auto record = NewItem({}, {{SYNCTRANSFER_PROPERTY_TRANSFERUID, Text(L"uid-1"), SYNC_NS}});
    Add(m_store, record);
    EXPECT_EQ(
        Guids(Query(m_store, SCHEMA_TYPE_SYNCTRANSFER, L"SyncTransfer.TransferUID=\"uid-1\"")),
        std::vector<std::wstring>{GuidOf(record)});
    CComPtr<IKDataStoreSchema> schema;
    ASSERT_EQ(S_OK, m_store->get_Schema(&schema));
    VARIANT_BOOL is = VARIANT_FALSE;
    ASSERT_EQ(S_OK, schema->IsOfType(record, CComBSTR(SCHEMA_TYPE_SYNCTRANSFER), &is));
    EXPECT_NE(is, VARIANT_FALSE);
}

}  // namespace
