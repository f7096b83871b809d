// The query language of the store, parsed into trees; no text of a query ever becomes
// SQL text.
//
//   selector := Type | Type "*" | Type "." Property
//   filter   := [or] [order]
//   or       := and { "OR" and }
//   and      := term { "AND" term }            (AND binds tighter than OR)
//   term     := "(" or ")" | ref ("=" | "!=" | "LIKE") literal | ref "ISNULL"
//   ref      := Type "." Property
//   order    := "ORDER" "BY" ref ["ASC" | "DESC"]
//   literal  := '"' { character | '\"' | '\\' | '\%' | '\_' } '"'   (KDataStoreFilterEscape.h)
//
// Keywords are matched without regard to ASCII case; names are case-sensitive and made
// of letters, digits, "_", "-" and any character beyond ASCII. Blanks between tokens are
// optional. Parentheses nest at most kMaxNesting deep, a filter holds at most
// kMaxComparisons comparisons and a LIKE pattern at most kMaxLikeBytes bytes. Every refusal is a kdatastore::Error KDS_E_SYNTAX whose
// message names what was expected and the zero-based position in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kdatastore {

inline constexpr int kMaxNesting = 32;
inline constexpr std::size_t kMaxComparisons = 256;
// The longest LIKE pattern, in UTF-8 bytes: SQLite's own bound
// (SQLITE_MAX_LIKE_PATTERN_LENGTH), which a connection cannot raise. A longer pattern is
// the caller's syntax error, never a failure of the database.
inline constexpr std::size_t kMaxLikeBytes = 50000;

struct PropertyRef {
    std::wstring type;
    std::wstring property;
    std::size_t position = 0;  // where the reference starts in its text
};

enum class CompareOp { Equal, NotEqual, Like, IsNull };

struct FilterNode {
    enum class Kind { And, Or, Compare };
    Kind kind = Kind::Compare;
    std::vector<FilterNode> children;  // And, Or: two or more
    PropertyRef ref;                   // Compare
    CompareOp op = CompareOp::Equal;
    std::wstring value;  // the literal, unescaped; empty for ISNULL
    // LIKE: the literal as a pattern whose escape character is KDATASTORE_FILTER_ESCAPE:
    // "%" and "_" are wildcards unless escaped, an escaped one and "\\" match themselves.
    std::wstring pattern;
};

struct Order {
    PropertyRef ref;
    bool descending = false;
};

struct Selector {
    enum class Form { Bare, All, One };
    std::wstring type;
    Form form = Form::Bare;
    std::wstring property;  // Form::One
};

struct Filter {
    std::optional<FilterNode> condition;  // none: every record of the selector's type
    std::optional<Order> order;
};

Selector ParseSelector(std::wstring_view text);
// A filter with an optional trailing order; empty or blank text is no condition.
Filter ParseFilter(std::wstring_view text);
// An order on its own ("ORDER BY Link.LastModifiedDate DESC"); empty text is none.
std::optional<Order> ParseOrder(std::wstring_view text);

// The tree written back with every AND and OR in parentheses, for messages and tests:
// '(Link.FromGUID = "x" AND (Link.Relation != "t" OR Link.Relation ISNULL))'.
std::wstring Describe(const FilterNode& node);

}  // namespace kdatastore
