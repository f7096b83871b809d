/*
 * Checks the wide and narrow string calls of the Windows CRT: comparison, case change, bounded
 * copying, number conversion, tokenising and error texts. Most tests run a table of cases through
 * one loop and compare both the returned code and the text left in the buffer, because the bounded
 * calls must empty the buffer when they refuse. Where a call reports through errno, the test
 * clears it first, as success need not reset it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/CrtString.h"
#include "platform/CrtFile.h"

namespace {

// The comparisons promise only a sign, not a size, so 5 becomes 1 and -3 becomes -1 before
// checking.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(CrtString, CaseInsensitiveComparisonFoldsUnicode) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        std::size_t n;  // for _wcsnicmp
        int sign;
        // Differs from sign when the difference lies past n: "abcX" and "ABCy" agree in three
        // characters, but as a whole x sorts before y.
        int signOfFirstN;
    } cases[] = {
        {L"abc", L"ABC", 3, 0, 0},
        {L"\u00c9lan", L"\u00e9LAN", 4, 0, 0},
        {L"a", L"B", 1, -1, -1},
        {L"_", L"A", 1, -1, -1},  // folded to lower case, as Windows does
        {L"abcX", L"ABCy", 3, -1, 0},
        {L"ab", L"abc", 2, -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.sign) << testing::PrintToString(std::wstring(c.a));
        EXPECT_EQ(Sign(_wcsnicmp(c.a, c.b, c.n)), c.signOfFirstN)
            << testing::PrintToString(std::wstring(c.a));
    }
    // A null argument gives a special error value, not an ordering. With a count of 0 nothing is
    // compared, so even two nulls are equal.
    EXPECT_EQ(_wcsicmp(nullptr, L"a"), _NLSCMPERROR);
    EXPECT_EQ(_wcsnicmp(nullptr, nullptr, 0), 0);
    EXPECT_EQ(_stricmp("Hello", "hELLO"), 0);
    // By raw bytes 'B' (0x42) would come before 'a' (0x61); folding puts apple first.
    EXPECT_LT(_stricmp("apple", "Banana"), 0);
    EXPECT_EQ(_strnicmp("ABCdef", "abcXYZ", 3), 0);
}

TEST(CrtString, ChangesCaseInPlace) {
    wchar_t text[] = L"Caf\u00e9 Cr\u00e8me";
    EXPECT_EQ(_wcsupr_s(text, sizeof text / sizeof text[0]), 0);
    EXPECT_STREQ(text, L"CAF\u00c9 CR\u00c8ME");
    EXPECT_EQ(std::wstring(_wcslwr(text)), L"caf\u00e9 cr\u00e8me");
    wchar_t unterminated[3] = {L'a', L'b', L'c'};
    // No terminator within the given size means the text has no known end; the call refuses and
    // empties the buffer.
    EXPECT_EQ(_wcslwr_s(unterminated, 3), EINVAL);
    EXPECT_EQ(unterminated[0], L'\0');
}

TEST(CrtString, BoundedCopiesRefuseOrTruncateWhatDoesNotFit) {
    struct Case {
        const char* what;
        std::size_t size;
        std::wstring before;
        // A plain function pointer is enough because none of the lambdas captures anything; buffer
        // and size arrive as arguments.
        int (*op)(wchar_t*, std::size_t);
        errno_t result;
        std::wstring after;
    };
    // The size includes the terminator: "abc" fits in 4 and fails in 3 with ERANGE. With _TRUNCATE
    // the call keeps what fits and returns STRUNCATE, so "ab" plus "cdef" in 5 becomes "abcd".
    std::vector<Case> cases = {
        {"copy fits", 8, L"", [](wchar_t* d, std::size_t s) { return wcscpy_s(d, s, L"abc"); }, 0,
         L"abc"},
        {"copy exactly fits", 4, L"",
         [](wchar_t* d, std::size_t s) { return wcscpy_s(d, s, L"abc"); }, 0, L"abc"},
        {"copy one too long", 3, L"x",
         [](wchar_t* d, std::size_t s) { return wcscpy_s(d, s, L"abc"); }, ERANGE, L""},
        {"copy null source", 3, L"x",
         [](wchar_t* d, std::size_t s) { return wcscpy_s(d, s, nullptr); }, EINVAL, L""},
        {"counted copy", 8, L"",
         [](wchar_t* d, std::size_t s) { return wcsncpy_s(d, s, L"abcdef", 2); }, 0, L"ab"},
        {"truncating copy", 4, L"",
         [](wchar_t* d, std::size_t s) { return wcsncpy_s(d, s, L"abcdef", _TRUNCATE); }, STRUNCATE,
         L"abc"},
        {"append", 8, L"ab", [](wchar_t* d, std::size_t s) { return wcscat_s(d, s, L"cd"); }, 0,
         L"abcd"},
        {"append too long", 5, L"ab",
         [](wchar_t* d, std::size_t s) { return wcscat_s(d, s, L"cde"); }, ERANGE, L""},
        {"counted append", 8, L"ab",
         [](wchar_t* d, std::size_t s) { return wcsncat_s(d, s, L"cdef", 1); }, 0, L"abc"},
        {"truncating append", 5, L"ab",
         [](wchar_t* d, std::size_t s) { return wcsncat_s(d, s, L"cdef", _TRUNCATE); }, STRUNCATE,
         L"abcd"},
    };
    for (const Case& c : cases) {
        std::vector<wchar_t> buffer(c.size + 1, L'#');  // one guard character past the size
        std::copy(c.before.begin(), c.before.end(), buffer.begin());
        // The appending calls look for this terminator to find where to continue.
        buffer[c.before.size()] = L'\0';
        EXPECT_EQ(c.op(buffer.data(), c.size), c.result) << c.what;
        EXPECT_EQ(std::wstring(buffer.data()), c.after) << c.what;
        EXPECT_EQ(buffer[c.size], L'#') << c.what << ": wrote past the buffer";
    }
    wchar_t fixed[4];
    EXPECT_EQ(wcscpy_s(fixed, L"abc"), 0);  // the array form knows its size
    // "abc" fills the array together with its terminator, so one more character would need a fifth
    // element.
    EXPECT_EQ(wcscat_s(fixed, L"d"), ERANGE);
}

TEST(CrtString, ParsesNumbersWithWindowsRanges) {
    struct Case {
        const wchar_t* text;
        int asInt;
        LONG asLong;
        LONGLONG as64;
        // Refers to _wtoi only: 3000000000 is clamped to INT_MAX with ERANGE, yet it fits the
        // 64-bit result unchanged.
        bool intOverflows;
    } cases[] = {
        {L"42", 42, 42, 42, false},
        {L"  -17xyz", -17, -17, -17, false},
        {L"+5", 5, 5, 5, false},
        {L"abc", 0, 0, 0, false},
        {L"", 0, 0, 0, false},
        {L"3000000000", INT_MAX, INT32_MAX, 3000000000LL, true},
        {L"-3000000000", INT_MIN, INT32_MIN, -3000000000LL, true},
        {L"9223372036854775807", INT_MAX, INT32_MAX, LLONG_MAX, true},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(_wtoi(c.text), c.asInt) << testing::PrintToString(std::wstring(c.text));
        // Must come before _wtol, which may set errno for the same text.
        EXPECT_EQ(errno == ERANGE, c.intOverflows) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(_wtol(c.text), c.asLong);
        EXPECT_EQ(_wtoi64(c.text), c.as64);
    }
    wchar_t* end = nullptr;
    // LLONG_MAX itself is still in range. Base 16 accepts the 0x prefix, and parsing stops at Z,
    // the first character that is no hex digit.
    EXPECT_EQ(_wcstoi64(L"0x7fffffffffffffffZ", &end, 16), LLONG_MAX);
    EXPECT_EQ(*end, L'Z');
    EXPECT_EQ(_wcstoui64(L"18446744073709551615", nullptr, 10), ~0ull);

    // Copied into a string because a later setlocale call may overwrite the text it returned, and
    // it is needed to restore the locale.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_DOUBLE_EQ(_wtof(L"1.5e2"), 150.0);
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(CrtString, WritesNumbersInAnyRadix) {
    // The longest result is a 64-bit value in binary: 64 digits and the terminator.
    wchar_t buffer[65];
    struct Case {
        const char* what;
        // A std::function, since the lambdas capture the buffer. A minus sign appears only in
        // radix 10, so -1 in radix 16 comes out as its 32-bit pattern ffffffff.
        std::function<errno_t()> write;
        errno_t result;
        std::wstring text;
    } cases[] = {
        {"negative decimal", [&] { return _itow_s(-42, buffer, 65, 10); }, 0, L"-42"},
        {"negative hex is unsigned", [&] { return _itow_s(-1, buffer, 65, 16); }, 0, L"ffffffff"},
        {"binary", [&] { return _itow_s(255, buffer, 65, 2); }, 0, L"11111111"},
        {"LONG is 32 bits", [&] { return _ltow_s(-1, buffer, 65, 16); }, 0, L"ffffffff"},
        {"unsigned", [&] { return _ultow_s(4000000000u, buffer, 65, 10); }, 0, L"4000000000"},
        {"64-bit minimum", [&] { return _i64tow_s(INT64_MIN, buffer, 65, 10); }, 0,
         L"-9223372036854775808"},
        {"radix 36", [&] { return _ui64tow_s(~0ull, buffer, 65, 36); }, 0, L"3w5e11264sgsf"},
        {"buffer too small", [&] { return _itow_s(12345, buffer, 5, 10); }, ERANGE, L""},
        {"bad radix", [&] { return _itow_s(1, buffer, 65, 1); }, EINVAL, L""},
    };
    for (const Case& c : cases) {
        // The marker proves that an empty text after an error was written by the call and is no
        // leftover. For instance, 12345 needs six elements, so a size of 5 is refused.
        buffer[0] = L'#';
        EXPECT_EQ(c.write(), c.result) << c.what;
        EXPECT_EQ(std::wstring(buffer), c.text) << c.what;
    }
    EXPECT_EQ(std::wstring(_itow(-7, buffer, 10)), L"-7");
    EXPECT_EQ(std::wstring(_ui64tow(0x123456789abcdefull, buffer, 16)), L"123456789abcdef");
}

TEST(CrtString, TokenizesDuplicatesAndGivesErrorTexts) {
    // Has to be a writable array, because the tokeniser puts terminators into it.
    wchar_t text[] = L",a;;b,";
    wchar_t* context = nullptr;
    std::vector<std::wstring> tokens;
    // Only the first call gets the text; later ones pass null and go on from context. Leading,
    // doubled and trailing separators yield no empty tokens, so ",a;;b," gives just a and b.
    for (wchar_t* t = wcstok_s(text, L",;", &context); t; t = wcstok_s(nullptr, L",;", &context))
        tokens.emplace_back(t);
    EXPECT_EQ(tokens, (std::vector<std::wstring>{L"a", L"b"}));

    wchar_t* copy = _wcsdup(L"dup\u00e9");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, L"dup\u00e9");
    // The duplicate belongs to the caller and is released with free.
    std::free(copy);
    EXPECT_EQ(_wcsdup(nullptr), nullptr);

    wchar_t message[64];
    EXPECT_EQ(_wcserror_s(message, 64, ENOENT), 0);
    EXPECT_STREQ(message, L"No such file or directory");
    // Three elements leave room for two letters and the terminator; the cut text is still reported
    // as success.
    EXPECT_EQ(_wcserror_s(message, 3, EACCES), 0);
    EXPECT_STREQ(message, L"Pe");
    EXPECT_STREQ(_wcserror(EACCES), L"Permission denied");
    EXPECT_EQ(_wcserror_s(nullptr, 3, EACCES), EINVAL);
}

}  // namespace
