// What queries find: every operator, precedence, absent properties, kinds, canonical
// GUIDs, escaped and hostile values, orders, the three selector forms, and that lookups
// by GUID and by one property value are index lookups.
#include <gtest/gtest.h>

#include <vector>

#include "KDataStoreFilterEscape.h"
#include "StoreTesting.h"
#include "engine/Filter.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using namespace kdstest;

// Runs queries against a small store and compares the returned GUIDs with an expected list, order
// included. SetUp adds items and their kinds as numbers 1 to 7 and links as 101 to 104; G turns a
// number into a GUID, Guids runs a query and Of builds the expected list, so a table row needs
// only numbers. Without ORDER BY the expected order is the order of adding, so moving or inserting
// an Add in SetUp changes many expectations. Tests that need more records add them under further
// numbers, and the last ones look at larger data and at query plans.
const wchar_t* const kJpeg = L"image/jpeg";
const wchar_t* const kTag = L"application/vnd.quarrin.zel.tag";
// Pasted between quotes without escaping, it would end the text after x and turn the filter into
// Item.Title = "x" OR Item.GUID!= "". Escaped, it is just the title of G(6).
const std::wstring kHostile = L"x\" OR Item.GUID!= \"";

class QueryTest : public StoreTest {
protected:
    // The titles differ in one respect each: letter case in 1 and 2, no title in 4, quotes and a
    // backslash in 5, filter syntax in 6, an empty value in 7. The link dates rise in the order
    // 101, 103, 102, which is neither the order of adding nor that of the GUIDs, so a sort that
    // does nothing is noticed.
    void SetUp() override {
        store = std::make_unique<Store>(Folder());
        store->Add(MakeRecord(L"Item", G(1), {{L"Title", S(L"Beach")}, {L"ItemType", S(kJpeg)}}));
        store->Add(
            MakeRecord(L"Item", G(2), {{L"Title", S(L"beach party")}, {L"ItemType", S(kTag)}}));
        store->Add(MakeRecord(L"Album", G(3), {{L"Title", S(L"Holiday")}}));
        store->Add(MakeRecord(L"Item", G(4), {{L"ItemType", S(kJpeg)}}));
        store->Add(MakeRecord(L"Item", G(5), {{L"Title", S(L"say \"hi\" \\ bye")}}));
        store->Add(MakeRecord(L"Item", G(6), {{L"Title", Value::String(kHostile)}}));
        store->Add(MakeRecord(L"Item", G(7), {{L"Title", Value()}}));  // present, but empty
        store->Add(MakeRecord(L"Link", G(101),
                              {{L"FromGUID", S(G(1).c_str())},
                               {L"ToGUID", S(G(2).c_str())},
                               {L"Relation", S(L"related")},
                               {L"LastModifiedDate", Value::Date(40000.25)}}));
        store->Add(MakeRecord(L"Link", G(102),
                              {{L"FromGUID", S(G(1).c_str())},
                               {L"ToGUID", S(G(3).c_str())},
                               {L"Relation", S(L"transcoded")},
                               {L"LastModifiedDate", Value::Date(40002.5)}}));
        // No schema type: filed as a link by the properties it carries.
        store->Add(MakeRecord(L"", G(103),
                              {{L"FromGUID", S(G(1).c_str())},
                               {L"ToGUID", S(G(4).c_str())},
                               {L"LastModifiedDate", Value::Date(40001.75)}}));
        // Points the opposite way to 101, so a lookup that mixed up FromGUID and ToGUID would
        // return the wrong links. It carries no date, which leaves the stamping to Add.
        store->Add(MakeRecord(L"Link", G(104),
                              {{L"FromGUID", S(G(2).c_str())},
                               {L"ToGUID", S(G(1).c_str())},
                               {L"Relation", S(L"related")}}));
    }

    // The GUIDs are not sorted here, so each comparison with Of also checks the order in which the
    // store returned the records.
    std::vector<std::wstring> Guids(const std::wstring& selector, const std::wstring& filter,
                                    const std::wstring& order = {}) {
        std::vector<std::wstring> guids;
        for (const auto& record : store->Query(selector, filter, order))
            guids.push_back(record.guid);
        return guids;
    }

    static std::vector<std::wstring> Of(std::initializer_list<int> numbers) {
        std::vector<std::wstring> guids;
        for (int n : numbers) guids.push_back(G(n));
        return guids;
    }

    std::unique_ptr<Store> store;
};

// The numbers in found are arguments for G, in the expected order. An initializer_list does not
// own its numbers: they live as long as the table initialised with them, so a row must not be
// copied out to outlive it.
struct FindCase {
    const wchar_t* selector;
    std::wstring filter;
    std::initializer_list<int> found;
};

TEST_F(QueryTest, FindsWhatEachFilterDescribes) {
    // AND binds tighter than OR. In the first precedence row, jpeg AND ISNULL leaves 4 and Holiday
    // adds 3; with parentheses, {1, 3, 4} meets {4, 7} and only 4 is left. A prefix also limits
    // the kind: Album.Title ISNULL is not true of an item that is no album. In the last row G(1)
    // has the links 101, 102 and 103; 102 is transcoded, and 103 has no Relation, so "!=" misses
    // it and ISNULL brings it back.
    const FindCase cases[] = {
        // every operator
        {L"Item", L"Item.Title = \"Beach\"", {1}},
        {L"Item", L"Item.Title=\"beach\"", {}},            // "=" is exact
        {L"Item", L"Item.Title LIKE \"beach%\"", {1, 2}},  // LIKE ignores ASCII case
        {L"Item", L"Item.Title LIKE \"b_ach\"", {1}},
        {L"Item", L"Item.Title LIKE \"%party\"", {2}},
        {L"Item", L"Item.Title != \"Beach\"", {2, 3, 5, 6}},  // absent and empty: not "!="
        {L"Item", L"Item.Title ISNULL", {4, 7}},              // absent or empty
        {L"Item", L"Item.Title != \"Beach\" OR Item.Title ISNULL", {2, 3, 4, 5, 6, 7}},
        {L"Item", L"Item.Title = \"\"", {}},  // an empty value is not the empty text
        // precedence and parentheses
        {L"Item",
         L"Item.Title = \"Holiday\" OR Item.ItemType = \"image/jpeg\" AND Item.Title ISNULL",
         {3, 4}},
        {L"Item",
         L"(Item.Title = \"Holiday\" OR Item.ItemType = \"image/jpeg\") AND Item.Title ISNULL",
         {4}},
        {L"Item",
         L"Item.ItemType = \"image/jpeg\" AND (Item.Title ISNULL OR Item.Title = \"Beach\")",
         {1, 4}},
        {L"Item", L"((Item.Title = \"Beach\"))", {1}},
        // kinds in selectors and in property prefixes
        {L"Item", L"", {1, 2, 3, 4, 5, 6, 7}},
        {L"Album", L"", {3}},
        {L"Album*", L"Item.Title = \"Holiday\"", {3}},
        {L"Item", L"Album.Title LIKE \"%\"", {3}},
        {L"Item", L"Album.Title ISNULL", {}},
        {L"Item", L"Album.Title ISNULL OR Item.Title = \"Beach\"", {1}},
        {L"Link", L"", {101, 102, 103, 104}},
        {L"Link", L"Item.Title ISNULL", {}},  // no link is an item
        // GUIDs compare canonically, in the record's GUID and in GUID texts of properties
        {L"Item", L"Item.GUID = \"00000000-0000-4000-8000-000000000001\"", {1}},
        {L"Item", L"Item.GUID = \"{00000000-0000-4000-8000-00000000000A}\"", {}},
        {L"Link", L"Link.ToGUID = \"{00000000-0000-4000-8000-000000000003}\"", {102}},
        {L"Link", L"Link.FromGUID = \"00000000-0000-4000-8000-000000000002\"", {104}},
        {L"Item", L"Item.GUID != \"" + G(1) + L"\" AND Item.Title LIKE \"%each%\"", {2}},
        {L"Item", L"Item.GUID ISNULL", {}},
        // a property no record holds
        {L"Item", L"Item.URI = \"x\"", {}},
        {L"Album", L"Item.URI ISNULL", {3}},
        // escaped and hostile values are compared as the text they are
        {L"Item", L"Item.Title = \"say \\\"hi\\\" \\\\ bye\"", {5}},
        {L"Item", L"Item.Title = \"" + KDataStoreEscapeFilterValue(kHostile) + L"\"", {6}},
        {L"Item", L"Item.GUID = \"" + KDataStoreEscapeFilterValue(kHostile) + L"\"", {}},
        {L"Item", L"Item.Title LIKE \"" + KDataStoreEscapeFilterValue(L"%\" OR %") + L"\"", {6}},
        // the link lookup of the system
        {L"Link",
         L"Link.FromGUID=\"" + G(1) +
             L"\" AND (Link.Relation!= \"transcoded\" OR Link.Relation ISNULL)",
         {101, 103}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Guids(c.selector, c.filter), Of(c.found))
            << platform::ToUtf8(c.selector) << " / " << platform::ToUtf8(c.filter);
}

TEST_F(QueryTest, AnEscapedLikeValueMatchesOnlyItselfIgnoringAsciiCase) {
    // The titles come in pairs that betray a live wildcard: "50% off" as a pattern would also
    // match "500 off", and "a_b" would also match "axb". The last title ends in a backslash, which
    // must not swallow the closing quote once the value is in a filter.
    store->Add(MakeRecord(L"Item", G(11), {{L"Title", S(L"50% off")}}));
    store->Add(MakeRecord(L"Item", G(12), {{L"Title", S(L"500 off")}}));
    store->Add(MakeRecord(L"Item", G(13), {{L"Title", S(L"a_b")}}));
    store->Add(MakeRecord(L"Item", G(14), {{L"Title", S(L"axb")}}));
    store->Add(MakeRecord(L"Item", G(15), {{L"Title", S(L"C:\\Music\\")}}));
    struct Case {
        std::wstring value;
        std::initializer_list<int> found;
    };
    const Case cases[] = {
        {L"50% off", {11}}, {L"A_B", {13}}, {L"c:\\music\\", {15}},      {L"%", {}},
        {L"_", {}},         {L"%off", {}},  {L"SAY \"hi\" \\ BYE", {5}}, {kHostile, {6}},
        {L"%\" OR %", {}},
    };
    // The second argument makes the escape cover % and _ too. Without it they stay wildcards,
    // which is why the value %" OR % finds G(6) in the test above and nothing here.
    for (const auto& c : cases)
        EXPECT_EQ(Guids(L"Item",
                        L"Item.Title LIKE \"" + KDataStoreEscapeFilterValue(c.value, true) + L"\""),
                  Of(c.found))
            << platform::ToUtf8(c.value);
    // Unescaped, they are wildcards as before; in "=" an escaped one is the character.
    EXPECT_EQ(Guids(L"Item", L"Item.Title LIKE \"50_ off\""), Of({11, 12}));
    // The backslash before % is dropped in an "=" comparison as well, so a value escaped for LIKE
    // still equals "50% off".
    EXPECT_EQ(Guids(L"Item", L"Item.Title = \"50\\% off\""), Of({11}));
}

TEST_F(QueryTest, ALikeValueTooLongForSqliteIsTheCallersSyntaxError) {
    // One byte short of the limit, as each b is one byte in UTF-8. Adding a single % reaches the
    // limit exactly and is accepted; adding two goes one byte over and is refused.
    std::wstring longest(kdatastore::kMaxLikeBytes - 1, L'b');
    // The extra x leaves something for the trailing % to match, so finding G(21) shows that the
    // longest pattern really ran.
    store->Add(MakeRecord(L"Item", G(21), {{L"Title", Value::String(longest + L"x")}}));
    EXPECT_EQ(Guids(L"Item", L"Item.Title LIKE \"" + longest + L"%\""), Of({21}));
    EXPECT_EQ(Guids(L"Item", L"Item.GUID LIKE \"" + longest + L"%\""), Of({}));
    // A record's GUID and an ordinary property are both tried, so the limit has to hold for either
    // kind of comparison.
    for (const wchar_t* property : {L"Title", L"GUID"}) {
        std::wstring message;
        EXPECT_EQ(FailureOf(
                      [&] {
                          store->Query(L"Item", std::wstring(L"Item.") + property + L" LIKE \"" +
                                                    longest + L"%%\"");
                      },
                      &message),
                  KDS_E_SYNTAX)
            << platform::ToUtf8(property);
        EXPECT_NE(message.find(L"a LIKE value longer than 50000 bytes"), std::wstring::npos);
    }
}

TEST_F(QueryTest, OrdersByOnePropertyWithAbsentValuesLast) {
    // 104 was stamped with the current date when it was added.
    EXPECT_EQ(Guids(L"Link", L"", L"ORDER BY Link.LastModifiedDate DESC"),
              Of({104, 102, 103, 101}));
    // Descending text order gives transcoded, then the two related links in the order they were
    // added. 103 has no Relation and comes last although the direction is reversed.
    EXPECT_EQ(Guids(L"Link", L"", L"ORDER BY Link.Relation DESC"), Of({102, 101, 104, 103}));
    // The order may also stand at the end of the filter text. The links from G(1) have the dates
    // 40000.25, 40001.75 and 40002.5 for 101, 103 and 102.
    EXPECT_EQ(Guids(L"Link", L"Link.FromGUID = \"" + G(1) + L"\" ORDER BY Link.LastModifiedDate"),
              Of({101, 103, 102}));
    // Lower-case letters have higher byte values than capitals, so "beach party" precedes
    // "Holiday" and "Beach" when descending. Items 4 and 7 have no title text for LIKE to match
    // and drop out.
    EXPECT_EQ(Guids(L"Item", L"Item.Title LIKE \"%\"", L"ORDER BY Item.Title DESC"),
              Of({6, 5, 2, 3, 1}));  // byte order of the text
    // An order in the filter and another as argument is a syntax error, even when both name the
    // same property; neither silently wins.
    EXPECT_EQ(FailureOf([&] {
                  store->Query(L"Link", L"Link.GUID ISNULL ORDER BY Link.GUID",
                               L"ORDER BY Link.GUID");
              }),
              KDS_E_SYNTAX);
}

TEST_F(QueryTest, SelectorFormsReturnTheirProperties) {
    // Extra lies in a namespace the schema does not declare for links, so it tells "Link*", which
    // returns whatever the record holds, from plain "Link".
    store->Add(MakeRecord(L"Link", G(105),
                          {{L"FromGUID", S(G(5).c_str())},
                           {L"ToGUID", S(G(6).c_str())},
                           {L"Extra", S(L"kept"), L"urn:other"}}));
    std::wstring filter = L"Link.GUID = \"" + G(105) + L"\"";

    auto all = store->Query(L"Link*", filter);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].schemaType, L"Link");
    ASSERT_TRUE(all[0].Find(L"Extra", L"urn:other"));
    EXPECT_TRUE(all[0].Find(L"LastModifiedDate", MD));

    auto bare = store->Query(L"Link", filter);  // what the schema declares for links
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].guid, G(105));
    EXPECT_TRUE(bare[0].Find(L"FromGUID", MD));
    EXPECT_TRUE(bare[0].Find(L"ToGUID", MD));
    EXPECT_TRUE(bare[0].Find(L"LastModifiedDate", MD));
    EXPECT_FALSE(bare[0].Find(L"Extra", L"urn:other"));

    // Only the named property comes back in the list, while the GUID is still filled in, because
    // it travels in the record's own field.
    auto one = store->Query(L"Link.LastModifiedDate", filter);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].guid, G(105));
    ASSERT_EQ(one[0].Properties().size(), 1u);
    EXPECT_EQ(one[0].Properties()[0].name, L"LastModifiedDate");

    // "T.P" gives only the records that hold P.
    EXPECT_EQ(Guids(L"Link.Relation", L""), Of({101, 102, 104}));
    // 4 has no title and 7 has an empty one. Both are left out, so an empty value does not count
    // as holding the property.
    EXPECT_EQ(Guids(L"Item.Title", L"Item.GUID != \"" + G(1) + L"\""), Of({2, 3, 5, 6}));
    EXPECT_EQ(Guids(L"Item.GUID", L""), Of({1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(QueryTest, AnEmptyAnswerIsAnEmptyList) {
    EXPECT_TRUE(store->Query(L"Item", L"Item.Title = \"nothing like it\"").empty());
    // A selector with an unregistered type is no error, since records may be stored under such a
    // type. An unknown type as a property prefix is refused, as the next test shows.
    EXPECT_TRUE(store->Query(L"SomeTypeNobodyRegistered", L"").empty());
}

TEST_F(QueryTest, RefusesNamesTheSchemaDoesNotKnow) {
    // The misspelt names stand in a filter property, a type prefix, a selector and an ORDER BY, so
    // each of these places has to be checked against the schema. The field says holds a part of
    // the message, not the whole.
    struct Case {
        const wchar_t* selector;
        const wchar_t* filter;
        const wchar_t* says;
    } cases[] = {
        {L"Item", L"Item.Colour = \"red\"", L"no property \"Colour\""},
        {L"Item", L"Itme.Title = \"x\"", L"no type \"Itme\""},
        {L"Item.Colour", L"", L"no property \"Colour\""},
        {L"Item", L"Item.Title ISNULL ORDER BY Item.Colour", L"no property \"Colour\""},
    };
    for (const auto& c : cases) {
        std::wstring message;
        EXPECT_EQ(FailureOf([&] { store->Query(c.selector, c.filter); }, &message),
                  KDS_E_UNKNOWNNAME);
        EXPECT_NE(message.find(c.says), std::wstring::npos) << platform::ToUtf8(message);
    }
}

TEST_F(QueryTest, ResolvesANameDeclaredOnlyByAKind) {
    store->Add(MakeRecord(L"ContactContext", G(8), {{L"Number", S(L"+45 1234")}}));
    // The property is asked for through Item although the record is a ContactContext, so the name
    // must be looked up among the kinds of Item as well.
    EXPECT_EQ(Guids(L"Item", L"Item.Number LIKE \"+45%\""), Of({8}));
    EXPECT_EQ(Guids(L"ContactContext",
                    L"ContactContext.Number LIKE \"+45 1234\" AND Item.ItemType ISNULL"),
              Of({8}));
}

// Plans contain "SCAN" for a full pass over a table; "SEARCH" for an index lookup.
bool Scans(const std::vector<std::wstring>& plan) {
    // SQLite adds USING to a SCAN step that reads through an index, so only a SCAN without it
    // counts as a pass over the table itself.
    for (const auto& step : plan)
        if (step.starts_with(L"SCAN") && step.find(L"USING") == std::wstring::npos) return true;
    return false;
}

// Joins the steps, one per line, for the failure message.
std::string Text(const std::vector<std::wstring>& plan) {
    std::string text;
    for (const auto& step : plan) text += platform::ToUtf8(step) + "\n";
    return text;
}

TEST_F(QueryTest, EqualitiesFindTheSameWhicheverOfThemIsTheRarest) {
    // 300 links from one transfer record, one of them to G(7); the shared end is given
    // first, last, alone, and with an end that nothing has.
    store->Begin();
    // Link G(1150) alone ends at G(7); the others end at G(5000 + i), each different. FromGUID
    // therefore matches 300 records and ToGUID at most one, which makes the choice of the leading
    // equality matter for speed but never for the result.
    for (int i = 0; i < 300; ++i)
        store->Add(MakeRecord(L"Link", G(1000 + i),
                              {{L"FromGUID", S(G(999).c_str())},
                               {L"ToGUID", S(G(i == 150 ? 7 : 5000 + i).c_str())}}));
    // Without Commit, End would discard all 300 links.
    store->Commit();
    store->End();
    const std::wstring shared = L"Link.FromGUID = \"" + G(999) + L"\"";
    const std::wstring own = L"Link.ToGUID = \"" + G(7) + L"\"";
    // G(8) is the end of no link, so combining it with the shared end must give nothing in either
    // order.
    const std::wstring none = L"Link.ToGUID = \"" + G(8) + L"\"";
    const struct {
        std::wstring filter;
        std::size_t found;
    } cases[] = {
        {shared + L" AND " + own, 1},
        {own + L" AND " + shared, 1},
        {shared + L" AND Link.Relation ISNULL AND " + own, 1},
        {shared, 300},
        {shared + L" AND " + shared, 300},
        {shared + L" AND " + none, 0},
        {none + L" AND " + shared, 0},
    };
    for (const auto& c : cases) {
        auto found = Guids(L"Link", c.filter);
        ASSERT_EQ(found.size(), c.found) << platform::ToUtf8(c.filter);
        // The count alone could hide a wrong record, so the single hit must be the link made at i
        // = 150, which is 1000 + 150.
        if (c.found == 1) {
            EXPECT_EQ(found[0], G(1150));
        } else if (c.found == 300) {
            EXPECT_EQ(found.back(), G(1299));  // still in the order added
        }
    }
}

TEST_F(QueryTest, LooksUpByGuidByLinkEndsAndByOneValueThroughIndexes) {
    // Only the plans are examined, so a lookup may name a value no record holds, such as the
    // relation "original". The rows cover a GUID, either link end, both ends together, and
    // ordinary properties alone or combined with further conditions.
    const std::pair<const wchar_t*, std::wstring> lookups[] = {
        {L"Item*", L"Item.GUID=\"" + G(1) + L"\""},
        {L"Item.LastModifiedDate", L"Item.GUID = \"" + G(1) + L"\""},
        {L"Link", L"Link.FromGUID=\"" + G(1) +
                      L"\" AND (Link.Relation!= \"transcoded\" OR Link.Relation ISNULL)"},
        {L"Link*", L"Link.FromGUID = \"" + G(1) + L"\" AND Link.ToGUID = \"" + G(2) + L"\""},
        {L"Link", L"Link.ToGUID = \"" + G(2) + L"\" AND Link.Relation = \"original\""},
        {L"Item", L"Item.Title = \"Beach\" AND Item.ItemType = \"image/jpeg\""},
        {L"Album*", L"Item.Title=\"Holiday\""},
    };
    for (const auto& [selector, filter] : lookups) {
        // The plan goes into the failure message, since it shows which step fell back to reading
        // the whole table.
        auto plan = store->ExplainQuery(selector, filter);
        EXPECT_FALSE(Scans(plan)) << platform::ToUtf8(filter) << "\n" << Text(plan);
    }
}

}  // namespace
