// The escaping rule for values inside the double quotes of a data-store filter
// ('Item.Title = "..."'). Whoever writes a value into a filter escapes it with this helper;
// the store's filter parser reads a literal by exactly the inverse rule, so that no value
// can end its literal or add a condition, whatever characters it holds.
//
// The rule: a double quote becomes backslash and double quote, a backslash becomes two
// backslashes; every other character stands as it is. For the value of a LIKE comparison
// that is to match only itself (bLikeValue), "%" and "_" also become backslash and the
// character: the store then reads them as those characters, not as wildcards. Inside a
// literal the parser accepts no other use of the backslash; in a "=" or "!=" literal an
// escaped "%" or "_" is the character itself. Safe to call from any thread; never fails.
#pragma once

#include <string>
#include <string_view>

inline constexpr wchar_t KDATASTORE_FILTER_ESCAPE = L'\\';

inline std::wstring KDataStoreEscapeFilterValue(std::wstring_view value, bool bLikeValue = false) {
    std::wstring escaped;
    escaped.reserve(value.size() + 2);
    for (wchar_t c : value) {
        if (c == L'"' || c == KDATASTORE_FILTER_ESCAPE || (bLikeValue && (c == L'%' || c == L'_')))
            escaped.push_back(KDATASTORE_FILTER_ESCAPE);
        escaped.push_back(c);
    }
    return escaped;
}
