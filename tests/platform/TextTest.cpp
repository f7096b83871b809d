/*
 * Checks that character classes, case mapping and case-blind comparison of wide strings give the
 * same answers whatever the C locale is. UnderEveryLocale switches the process-wide locale and
 * runs a test's whole set of checks once for each locale it could set. The expected results are
 * fixed tables, so an answer drawn from the locale would fail under one name and pass under
 * another.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/Text.h"

namespace {

// Runs the checks under each locale the process might set; the answers must not change.
template <class F>
void UnderEveryLocale(F checks) {
    // Copied into a string because a later setlocale call may overwrite the buffer this query
    // returns.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"C", "POSIX", "C.UTF-8", ""}) {
        // A host without this locale gives null and keeps the current one, so the name is skipped
        // instead of failing the test.
        if (!std::setlocale(LC_ALL, name)) continue;
        SCOPED_TRACE(std::string("locale \"") + name + "\"");
        checks();
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(Text, NonAsciiLettersAreLetters) {
    UnderEveryLocale([] {
        // The last character is an ideograph, which has no case: a letter test built from "upper
        // or lower" would miss it.
        for (wchar_t c : std::wstring(L"a\u00e9\u00c9\u00df\u03a9\u0416\u4E2D"))
            EXPECT_TRUE(platform::IsAlphaChar(c)) << int(c);
        for (wchar_t c : std::wstring(L"1 -_.\u00a7\u20ac"))
            EXPECT_FALSE(platform::IsAlphaChar(c)) << int(c);
        EXPECT_TRUE(platform::IsDigitChar(L'7'));
        EXPECT_FALSE(platform::IsDigitChar(L'\u0663'));  // ARABIC-INDIC DIGIT THREE: ASCII only
        EXPECT_TRUE(platform::IsAlnumChar(L'\u00e9'));
        EXPECT_TRUE(platform::IsAlnumChar(L'0'));
        EXPECT_TRUE(platform::IsSpaceChar(L'\t'));
        EXPECT_TRUE(platform::IsSpaceChar(L'\u3000'));
        EXPECT_FALSE(platform::IsSpaceChar(L'x'));
        EXPECT_TRUE(platform::IsUpperChar(L'\u00c9'));
        EXPECT_TRUE(platform::IsLowerChar(L'\u00e9'));
        EXPECT_FALSE(platform::IsUpperChar(L'\u00e9'));
    });
}

TEST(Text, CaseMappingFollowsUnicodeInEveryLocale) {
    struct Case {
        const wchar_t* text;
        const wchar_t* upper;
        const wchar_t* lower;
    } cases[] = {
        {L"Caf\u00e9", L"CAF\u00c9", L"caf\u00e9"},
        {L"\u00c0\u00d6\u00de", L"\u00c0\u00d6\u00de", L"\u00e0\u00f6\u00fe"},
        {L"\u03a3\u03c3", L"\u03a3\u03a3", L"\u03c3\u03c3"},  // Greek sigma
        {L"\u0416\u0436", L"\u0416\u0416", L"\u0436\u0436"},  // Cyrillic zhe
        {L"\u00df", L"\u00df", L"\u00df"},                    // no simple upper case
        {L"1-2_\u4E2D", L"1-2_\u4E2D", L"1-2_\u4E2D"},
    };
    UnderEveryLocale([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(platform::ToUpper(c.text), c.upper);
            EXPECT_EQ(platform::ToLower(c.text), c.lower);
            // The folded form itself is left open; the upper and lower spellings only have to meet
            // in the same string.
            EXPECT_EQ(platform::FoldCase(c.upper), platform::FoldCase(c.lower));
        }
    });
}

TEST(Text, CompareNoCaseOrdersByFoldedCharacters) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    } cases[] = {
        {L"\u00c9lan", L"\u00e9LAN", 0},
        {L"HKEY_LOCAL_MACHINE\\Software", L"hkey_local_machine\\SOFTWARE", 0},
        {L"abc", L"ABD", -1},
        {L"abc", L"AB", 1},
        {L"", L"", 0},
        {L"", L"a", -1},
        {L"_", L"A", -1},  // compared in lower case: '_' (0x5F) before 'a' (0x61)
        {L"\u00e9", L"f", 1},
    };
    UnderEveryLocale([&] {
        for (const Case& c : cases) {
            int r = platform::CompareNoCase(c.a, c.b);
            // Only the sign is promised, so any result is reduced to -1, 0 or 1: r = 5 gives 1 - 0
            // = 1.
            EXPECT_EQ((r > 0) - (r < 0), c.sign);
            int reverse = platform::CompareNoCase(c.b, c.a);
            EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
        }
    });
}

}  // namespace
