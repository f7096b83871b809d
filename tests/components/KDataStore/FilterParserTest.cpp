// The query language as text: what each filter parses into, what is refused and where,
// and that the escaping helper and the parser are exact inverses.
#include <gtest/gtest.h>

#include "KDataStoreFilterEscape.h"
#include "StoreTesting.h"
#include "engine/Filter.h"

namespace {

using kdatastore::Describe;
using kdatastore::ParseFilter;
using kdatastore::ParseOrder;
using kdatastore::ParseSelector;
using kdatastore::Selector;
using kdstest::FailureOf;

// Runs text through the parser's three entry points and checks what comes out: a condition tree,
// an order, a selector or a thrown failure. Most tests walk a table of cases and stream the case
// text into the assertion, so a failure names its row. Accepted filters are compared through
// Describe's text or through the node's kind, value and pattern, while refused ones go through
// FailureOf, which turns the exception into an HRESULT and a message. The limit tests build their
// input from the parser's own constants and probe both the last accepted size and the first
// refused one.
struct ParseCase {
    const wchar_t* filter;
    // The tree as Describe renders it: single spaces, keywords in capitals and one pair of
    // parentheses around each AND or OR group. A chain of the same operator stays one flat group,
    // and redundant parentheses vanish, so "((A.a ISNULL))" gives "A.a ISNULL". After "=" an
    // escaped wildcard is rendered as the plain character, after LIKE it keeps its backslash.
    const wchar_t* tree;
};

TEST(FilterParser, ParsesEveryOperatorWithAndBindingTighterThanOr) {
    const ParseCase cases[] = {
        {L"Item.GUID=\"x\"", L"Item.GUID = \"x\""},
        {L"Item.GUID = \"x\"", L"Item.GUID = \"x\""},
        {L"Link.Relation!= \"transcoded\"", L"Link.Relation != \"transcoded\""},
        {L"Item.Title LIKE \"a%_\"", L"Item.Title LIKE \"a%_\""},
        {L"Item.Title like \"a\"", L"Item.Title LIKE \"a\""},
        {L"Item.Title LIKE \"5\\%\\_\\\\%\\\"\"", L"Item.Title LIKE \"5\\%\\_\\\\%\\\"\""},
        {L"Item.Title = \"5\\%\\_\"", L"Item.Title = \"5%_\""},
        {L"Link.Relation ISNULL", L"Link.Relation ISNULL"},
        {L"A.a = \"1\" AND A.b = \"2\" OR A.c = \"3\"",
         L"((A.a = \"1\" AND A.b = \"2\") OR A.c = \"3\")"},
        {L"A.a = \"1\" OR A.b = \"2\" AND A.c = \"3\"",
         L"(A.a = \"1\" OR (A.b = \"2\" AND A.c = \"3\"))"},
        {L"(A.a = \"1\" OR A.b = \"2\") AND A.c = \"3\"",
         L"((A.a = \"1\" OR A.b = \"2\") AND A.c = \"3\")"},
        {L"A.a = \"1\" and A.b = \"2\" AND A.c ISNULL",
         L"(A.a = \"1\" AND A.b = \"2\" AND A.c ISNULL)"},
        {L"((A.a ISNULL))", L"A.a ISNULL"},
        {L"Link.FromGUID=\"{g}\" AND (Link.Relation!= \"transcoded\" OR Link.Relation ISNULL)",
         L"(Link.FromGUID = \"{g}\" AND (Link.Relation != \"transcoded\" OR Link.Relation "
         L"ISNULL))"},
        {L"  Item.Title\t=\n\"two words\"  ", L"Item.Title = \"two words\""},
        {L"Item.Title = \"a \\\"quoted\\\" \\\\ value\"",
         L"Item.Title = \"a \\\"quoted\\\" \\\\ value\""},
        {L"Item.Title = \"\"", L"Item.Title = \"\""},
        {L"Item.Titel\u00e4 = \"\u00fc\"", L"Item.Titel\u00e4 = \"\u00fc\""},
    };
    for (const auto& c : cases) {
        auto parsed = ParseFilter(c.filter);
        // Must be an ASSERT: the next line dereferences the condition, which is empty when a
        // filter holds none.
        ASSERT_TRUE(parsed.condition) << platform::ToUtf8(c.filter);
        EXPECT_EQ(Describe(*parsed.condition), c.tree) << platform::ToUtf8(c.filter);
        EXPECT_FALSE(parsed.order);
    }
}

TEST(FilterParser, KeepsAnInjectionAttemptInsideItsValue) {
    // The value closes the quotes itself and brings a second comparison. Pasted in raw, the filter
    // reads Item.GUID = "x" OR Item.GUID!= "", which is valid syntax, so only the shape of the
    // tree tells the two cases apart.
    std::wstring hostile = L"x\" OR Item.GUID!= \"";
    auto parsed = ParseFilter(L"Item.GUID = \"" + KDataStoreEscapeFilterValue(hostile) + L"\"");
    ASSERT_TRUE(parsed.condition);
    EXPECT_EQ(parsed.condition->kind, kdatastore::FilterNode::Kind::Compare);
    EXPECT_EQ(parsed.condition->value, hostile);
    // Unescaped, the same text would have added a condition.
    auto unescaped = ParseFilter(L"Item.GUID = \"" + hostile + L"\"");
    ASSERT_TRUE(unescaped.condition);
    EXPECT_EQ(unescaped.condition->kind, kdatastore::FilterNode::Kind::Or);
}

TEST(FilterParser, EscapedValuesComeBackExactly) {
    // The awkward values are those where quote and backslash meet. In "end\" an unescaped final
    // backslash would swallow the closing quote of the filter. The last value is built with an
    // explicit length of 10 because construction from the bare pointer would stop at the embedded
    // NUL after three characters.
    const std::wstring values[] = {L"",
                                   L"\"",
                                   L"\\",
                                   L"\\\"",
                                   L"\"\\",
                                   L"end\\",
                                   L"a\"b\\c",
                                   L"\" AND Item.GUID ISNULL OR \"",
                                   L"\\\\\"\"",
                                   L"%_*()=!",
                                   std::wstring(L"nul\0inside", 10)};
    for (const auto& value : values) {
        auto parsed = ParseFilter(L"Item.Title = \"" + KDataStoreEscapeFilterValue(value) + L"\"");
        ASSERT_TRUE(parsed.condition);
        EXPECT_EQ(parsed.condition->value, value) << platform::ToUtf8(value);
    }
}

TEST(FilterParser, EscapedLikeValuesKeepTheirWildcardsOutOfThePattern) {
    // A LIKE node carries both readings of its text: value with every escape resolved, and pattern
    // with the backslashes that matter to matching still in place.
    struct Case {
        std::wstring value;
        std::wstring pattern;  // escape character: backslash
    };
    const Case cases[] = {
        {L"plain", L"plain"},
        {L"50% off", L"50\\% off"},
        {L"a_b", L"a\\_b"},
        {L"C:\\x\\", L"C:\\\\x\\\\"},
        {L"\"%\" OR \"_", L"\"\\%\" OR \"\\_"},
        {L"\\%", L"\\\\\\%"},
    };
    for (const auto& c : cases) {
        // Passing true makes the helper escape "%" and "_" too. For the value \% the filter then
        // holds \\\%, which the parser must read back as the value \% while leaving the pattern as
        // \\\%.
        auto parsed =
            ParseFilter(L"Item.Title LIKE \"" + KDataStoreEscapeFilterValue(c.value, true) + L"\"");
        ASSERT_TRUE(parsed.condition);
        EXPECT_EQ(parsed.condition->kind, kdatastore::FilterNode::Kind::Compare);
        EXPECT_EQ(parsed.condition->value, c.value) << platform::ToUtf8(c.value);
        // The pattern keeps the backslash before "%", "_" and another backslash but drops the one
        // before a quote, since that one only serves the filter's own quoting.
        EXPECT_EQ(parsed.condition->pattern, c.pattern) << platform::ToUtf8(c.value);
    }
    // Unescaped, the wildcards stay wildcards.
    EXPECT_EQ(ParseFilter(L"Item.Title LIKE \"5%_\"").condition->pattern, L"5%_");
}

TEST(FilterParser, EmptyFilterHasNoCondition) {
    // Empty or blank text is no syntax error: the parser returns normally and the caller has to
    // test the condition before using it.
    EXPECT_FALSE(ParseFilter(L"").condition);
    EXPECT_FALSE(ParseFilter(L"  \t ").condition);
}

TEST(FilterParser, ReadsAnOrderAfterTheFilterOrOnItsOwn) {
    auto parsed = ParseFilter(
        L"Link.ToGUID = \"g\" AND Link.Relation = \"original\" "
        L"ORDER BY Link.LastModifiedDate DESC");
    // The order travels beside the condition in the same result, so it is checked for presence
    // before its fields are read.
    ASSERT_TRUE(parsed.order);
    EXPECT_EQ(parsed.order->ref.type, L"Link");
    EXPECT_EQ(parsed.order->ref.property, L"LastModifiedDate");
    EXPECT_TRUE(parsed.order->descending);
    auto alone = ParseOrder(L"ORDER BY Item.Title");
    ASSERT_TRUE(alone);
    // Without ASC or DESC the order is ascending.
    EXPECT_FALSE(alone->descending);
    // ParseFilter also takes an order with no condition in front of it, and the keywords match in
    // lower case.
    EXPECT_TRUE(ParseFilter(L"order by Item.Title asc").order);
    // An empty order text gives an empty result instead of a failure.
    EXPECT_FALSE(ParseOrder(L""));
}

struct RefusalCase {
    const wchar_t* filter;
    // Zero-based character offset of the offending text. When the text ends too early it equals
    // the length, as 9 for "Item.GUID"; for a value that is never closed it is the opening quote,
    // and for a bad escape the backslash.
    std::size_t position;
    // A fragment of the message, so that its remaining wording can change without touching the
    // table.
    const wchar_t* says;
};

TEST(FilterParser, RefusesMalformedFiltersNamingThePosition) {
    const RefusalCase cases[] = {
        {L"Item.GUID = x", 12, L"expected a value in double quotes"},
        {L"Item.GUID = \"open", 12, L"not closed"},
        {L"Item.GUID", 9, L"expected \"=\", \"!=\", \"LIKE\" or \"ISNULL\""},
        {L"Item = \"x\"", 5, L"expected \".\""},
        {L"Item. = \"x\"", 6, L"expected a property name"},
        {L".GUID = \"x\"", 0, L"expected a property"},
        {L"Item.GUID == \"x\"", 11, L"expected a value"},
        {L"Item.GUID <> \"x\"", 10, L"unexpected character"},
        {L"Item.GUID ! \"x\"", 10, L"unexpected character"},
        {L"Item.GUID = \"x\" AND", 19, L"expected a property"},
        {L"Item.GUID = \"x\" OR OR Item.GUID = \"y\"", 19, L"expected a property"},
        {L"Item.GUID = \"x\" Item.Title = \"y\"", 16, L"unexpected text"},
        {L"(Item.GUID = \"x\"", 16, L"expected \")\""},
        {L"Item.GUID = \"x\")", 15, L"unexpected text"},
        {L"()", 1, L"expected a property"},
        {L"Item.GUID = \"a\\b\"", 14, L"backslash"},
        {L"Item.GUID = \"a\\\"", 12, L"not closed"},
        {L"Item.GUID ISNULL \"x\"", 17, L"unexpected text"},
        {L"Item.GUID = \"x\" ORDER Item.Title", 22, L"expected \"BY\""},
        {L"Item.GUID = \"x\" ORDER BY Item.Title DESC DESC", 41, L"unexpected text"},
    };
    for (const auto& c : cases) {
        std::wstring message;
        // The code is the same for each row, so the position and the fragment below are what tell
        // one kind of refusal from another.
        EXPECT_EQ(FailureOf([&] { ParseFilter(c.filter); }, &message), KDS_E_SYNTAX)
            << platform::ToUtf8(c.filter);
        EXPECT_NE(message.find(L"at position " + std::to_wstring(c.position)), std::wstring::npos)
            << platform::ToUtf8(c.filter) << " -> " << platform::ToUtf8(message);
        EXPECT_NE(message.find(c.says), std::wstring::npos)
            << platform::ToUtf8(c.filter) << " -> " << platform::ToUtf8(message);
    }
}

TEST(FilterParser, RefusesNestingBeyondTheLimitAndAcceptsItUpToTheLimit) {
    // Wraps one comparison in the given number of parentheses: nested(2) is "((A.b ISNULL))". The
    // limit itself is still accepted, and one level more is refused.
    auto nested = [](int depth) {
        return std::wstring(std::size_t(depth), L'(') + L"A.b ISNULL" +
               std::wstring(std::size_t(depth), L')');
    };
    EXPECT_NO_THROW(ParseFilter(nested(kdatastore::kMaxNesting)));
    std::wstring message;
    EXPECT_EQ(FailureOf([&] { ParseFilter(nested(kdatastore::kMaxNesting + 1)); }, &message),
              KDS_E_SYNTAX);
    EXPECT_NE(message.find(L"nested too deeply"), std::wstring::npos);
    // A hostile depth fails as cleanly as a small one, without exhausting the stack.
    EXPECT_EQ(FailureOf([&] { ParseFilter(nested(100000)); }), KDS_E_SYNTAX);
}

TEST(FilterParser, RefusesMoreComparisonsThanTheLimit) {
    std::wstring filter = L"A.b ISNULL";
    // Starts at 1 because the filter already holds one comparison, so the loop ends with exactly
    // kMaxComparisons of them. ISNULL counts as a comparison although it has no value.
    for (std::size_t i = 1; i < kdatastore::kMaxComparisons; ++i) filter += L" OR A.b ISNULL";
    EXPECT_NO_THROW(ParseFilter(filter));
    EXPECT_EQ(FailureOf([&] { ParseFilter(filter + L" OR A.b ISNULL"); }), KDS_E_SYNTAX);
}

TEST(FilterParser, RefusesALikePatternLongerThanSqliteTakesCountingUtf8Bytes) {
    // The leading comparison moves the LIKE value away from the start: its opening quote sits at
    // offset 23, the position the message has to name.
    auto like = [](const std::wstring& value) { return L"A.b = \"x\" AND A.b LIKE \"" + value + L"\""; };
    const std::size_t limit = kdatastore::kMaxLikeBytes;
    struct Case {
        std::wstring value;
        bool accepted;
    };
    // With the limit of 50000, 25000 two-byte letters just fit and one more "a" makes 50001. In
    // the last row 49999 letters plus \% make 50001 bytes of pattern, though the resolved value
    // has only 50000 characters, which shows that the pattern is what gets measured.
    const Case cases[] = {
        {std::wstring(limit, L'a'), true},
        {std::wstring(limit + 1, L'a'), false},
        {std::wstring(limit / 2, L'\u00E9'), true},  // two bytes each
        {std::wstring(limit / 2, L'\u00E9') + L"a", false},
        // The pattern keeps the escape of "%": two bytes for the one character.
        {std::wstring(limit - 2, L'a') + L"\\%", true},
        {std::wstring(limit - 1, L'a') + L"\\%", false},
    };
    for (const auto& c : cases) {
        std::wstring message;
        HRESULT hr = FailureOf([&] { ParseFilter(like(c.value)); }, &message);
        // FailureOf gives S_OK when nothing is thrown, so accepted and refused rows share one
        // check. The size is printed instead of the value, which would flood the log.
        EXPECT_EQ(hr, c.accepted ? S_OK : KDS_E_SYNTAX) << c.value.size() << " characters";
        if (!c.accepted) {
            EXPECT_NE(message.find(L"a LIKE value longer than 50000 bytes in UTF-8 at position 23"),
                      std::wstring::npos);
        }
    }
    // "=" has no such bound.
    EXPECT_NO_THROW(ParseFilter(L"A.b = \"" + std::wstring(limit + 1, L'a') + L"\""));
}

TEST(FilterParser, ParsesTheThreeSelectorForms) {
    auto bare = ParseSelector(L"Link");
    EXPECT_EQ(bare.type, L"Link");
    EXPECT_EQ(bare.form, Selector::Form::Bare);
    // The star selects the form and is not part of the type name.
    auto all = ParseSelector(L"Item*");
    EXPECT_EQ(all.type, L"Item");
    EXPECT_EQ(all.form, Selector::Form::All);
    auto one = ParseSelector(L"Item.LastModifiedDate");
    EXPECT_EQ(one.form, Selector::Form::One);
    EXPECT_EQ(one.property, L"LastModifiedDate");
    // Each of these breaks the form at another point: no type, a star or dot with its partner
    // absent, a second star, a second property, a second type, and a quoted name.
    for (const wchar_t* bad :
         {L"", L"*", L"Item.", L"Item**", L"Item.A.B", L"Item Link", L"\"Item\""})
        EXPECT_EQ(FailureOf([&] { ParseSelector(bad); }), KDS_E_SYNTAX) << platform::ToUtf8(bad);
}

}  // namespace
