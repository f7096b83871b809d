/*
 * Checks the printf-style formatter behind platform::FormatW, FormatA and FormatArgs by comparing
 * its output with exact expected texts. Most tests build a table of rows, each holding a label, an
 * actual and an expected string, and hand it to ExpectAll, so the formatter has already run for
 * the whole table when the first comparison is made. The recurring rule is that the argument's own
 * type decides how it is read, while the letter in the format decides only how it is shown. A
 * mismatch yields the marker <?> instead of undefined behaviour.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/Format.h"
#include "platform/Types.h"

namespace {

struct Case {
    const char* what;
    // Owned strings, so a row keeps its result after the FormatW temporary that produced it is
    // gone.
    std::wstring actual;
    std::wstring expected;
};

void ExpectAll(const std::vector<Case>& cases) {
    // EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a failure. Every row fails
    // on this same source line, so the label is what tells them apart.
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// A string class that hands out its buffer, as a BSTR wrapper does.
struct BufferString {
    const wchar_t* text;
    // The conversion is implicit because the "buffer class" row passes the object itself to
    // FormatW, without a cast or a c_str() call.
    operator const wchar_t*() const { return text; }
};

// Builds an expected text for values known only at run time, such as addresses. The format must
// name an unsigned long long, as in "%llx", to match the cast below; the result is ASCII, so
// widening char by char is enough.
std::wstring Hex(std::uint64_t v, const char* format) {
    char buf[40];
    std::snprintf(buf, sizeof buf, format, static_cast<unsigned long long>(v));
    return std::wstring(buf, buf + std::char_traits<char>::length(buf));
}

// A wide string stays wide under %S and a narrow one is read as UTF-8 under %s, so the letter's
// case does not matter here. A null string becomes the ordinary text "(null)", which precision
// then cuts like any other: "%.3s" leaves "(nu". For "%.*s" the precision 1 is taken from the
// arguments before the text.
TEST(FormatW, StringsTakeWideAndNarrowArgumentsByTheirType) {
    // Typed null pointers still tell the formatter whether the text would have been wide or
    // narrow; a bare nullptr has no such type and gets its own row.
    const wchar_t* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    // Larger than its text on purpose: the result must be the 3 characters before the terminator,
    // not all 16 elements.
    wchar_t buffer[16] = L"buf";
    std::wstring wide = L"wide";
    std::string utf8 = "h\xC3\xA9llo";
    ExpectAll({
        {"wide literal", platform::FormatW(L"%s", L"abc"), L"abc"},
        {"std::wstring", platform::FormatW(L"[%s]", wide), L"[wide]"},
        {"wstring_view", platform::FormatW(L"%s", std::wstring_view(L"view")), L"view"},
        {"array buffer stops at its terminator", platform::FormatW(L"%s", buffer), L"buf"},
        {"non-const pointer", platform::FormatW(L"%s", static_cast<wchar_t*>(buffer)), L"buf"},
        {"narrow under %S", platform::FormatW(L"%S", "abc"), L"abc"},
        {"narrow under %hs", platform::FormatW(L"%hs", "abc"), L"abc"},
        {"wide under %ls", platform::FormatW(L"%ls", L"abc"), L"abc"},
        {"wide under %ws", platform::FormatW(L"%ws", L"abc"), L"abc"},
        {"narrow under %s is converted from UTF-8", platform::FormatW(L"%s", utf8), L"h\u00e9llo"},
        {"wide under %S still wide", platform::FormatW(L"%S", L"\u00e9"), L"\u00e9"},
        {"buffer class", platform::FormatW(L"%s", BufferString{L"bstr"}), L"bstr"},
        {"null wide", platform::FormatW(L"%s", nullWide), L"(null)"},
        {"null narrow", platform::FormatW(L"%S", nullNarrow), L"(null)"},
        {"nullptr", platform::FormatW(L"%s", nullptr), L"(null)"},
        {"left-justified", platform::FormatW(L"[%-10s]", L"INFO"), L"[INFO      ]"},
        {"right-justified", platform::FormatW(L"[%10s]", L"INFO"), L"[      INFO]"},
        {"precision cuts", platform::FormatW(L"%.2s", L"abc"), L"ab"},
        {"precision cuts (null) too", platform::FormatW(L"%.3s", nullWide), L"(nu"},
        {"star precision", platform::FormatW(L"%.*s", 1, L"abc"), L"a"},
    });
}

// The value is taken at the width of its argument type, so a 64-bit number survives a plain %d or
// %x. Signedness follows the conversion: a DWORD of 0xFFFFFFFF under %d gives -1, and an int of -1
// under %u gives 4294967295. Only h and hh cut the value down: 70000 - 65536 = 4464, and 300 - 256
// = 44.
TEST(FormatW, IntegersKeepTheirFullValue) {
    // Needs 33 bits. Cut to 32 bits it would be 0x23456789, or 591751049, so a lost top digit
    // shows up in the rows that use it.
    std::int64_t big = 0x123456789LL;
    std::uint64_t all = ~0ull;
    DWORD dword = 0xFFFFFFFFu;
    HRESULT hr = E_FAIL;
    // Under %lX this must give eight F digits. Where the native long has 64 bits, passing the
    // value straight to printf's %lX could print sixteen.
    LONG minusOne = -1;
    ExpectAll({
        {"int", platform::FormatW(L"%d", 42), L"42"},
        {"negative", platform::FormatW(L"%d", -5), L"-5"},
        {"64-bit under %d", platform::FormatW(L"%d", big), L"4886718345"},
        {"64-bit under %x", platform::FormatW(L"%x", big), L"123456789"},
        {"64-bit under %I64d", platform::FormatW(L"%I64d", INT64_MIN), L"-9223372036854775808"},
        {"64-bit under %lld", platform::FormatW(L"%lld", big), L"4886718345"},
        {"unsigned 64-bit under %I64u", platform::FormatW(L"%I64u", all), L"18446744073709551615"},
        {"unsigned 64-bit under %llX", platform::FormatW(L"%llX", all), L"FFFFFFFFFFFFFFFF"},
        {"DWORD under %d reads as 32-bit signed", platform::FormatW(L"%d", dword), L"-1"},
        {"HRESULT under %d", platform::FormatW(L"%d", hr), L"-2147467259"},
        {"HRESULT under %08X", platform::FormatW(L"%08X", hr), L"80004005"},
        {"LONG under %lX is 32 bits", platform::FormatW(L"%lX", minusOne), L"FFFFFFFF"},
        {"int under %u", platform::FormatW(L"%u", -1), L"4294967295"},
        {"int64 under %x", platform::FormatW(L"%x", std::int64_t(-1)), L"ffffffffffffffff"},
        {"zero padded", platform::FormatW(L"%08X", 0xBEEF), L"0000BEEF"},
        {"four hex digits", platform::FormatW(L"0x%04x", 0x1f), L"0x001f"},
        {"zero flag without width", platform::FormatW(L"0x%0lX", hr), L"0x80004005"},
        {"star width", platform::FormatW(L"[%*d]", 5, 42), L"[   42]"},
        {"negative star width left-justifies", platform::FormatW(L"[%*d]", -5, 42), L"[42   ]"},
        {"plus", platform::FormatW(L"%+d", 5), L"+5"},
        {"space", platform::FormatW(L"% d", 5), L" 5"},
        {"alternate hex", platform::FormatW(L"%#x", 255), L"0xff"},
        {"alternate octal", platform::FormatW(L"%#o", 8), L"010"},
        {"precision pads digits", platform::FormatW(L"[%5.3d]", 7), L"[  007]"},
        {"zero with precision 0 prints nothing", platform::FormatW(L"[%.0d]", 0), L"[]"},
        {"zero flag after the sign", platform::FormatW(L"%05d", -42), L"-0042"},
        {"h narrows as printf", platform::FormatW(L"%hd", 70000), L"4464"},
        {"hh narrows as printf", platform::FormatW(L"%hhu", 300), L"44"},
        {"bool", platform::FormatW(L"%d", true), L"1"},
        {"unsigned short is promoted", platform::FormatW(L"%d", static_cast<WORD>(65535)),
         L"65535"},
        {"short -1 under %x promotes to int", platform::FormatW(L"%x", static_cast<SHORT>(-1)),
         L"ffffffff"},
        {"size_t under %zu", platform::FormatW(L"%zu", std::size_t(1) << 40), L"1099511627776"},
    });
}

// %x gives the address in lower case without leading zeros, whereas %p pads it to 16 upper-case
// digits and adds no 0x prefix. Addresses change from run to run, so the expected texts are
// computed from the same pointers.
TEST(FormatW, PointersPrintTheirWholeAddress) {
    int object = 0;
    void* p = &object;
    auto address = reinterpret_cast<std::uintptr_t>(p);
    // One variable serves both the call and the expected text, so the row does not depend on two
    // equal literals sharing an address. Under %p a string pointer must print as an address, not
    // as its characters.
    const wchar_t* text = L"x";
    ExpectAll({
        {"%x", platform::FormatW(L"IDispatch object at 0x%x", p),
         L"IDispatch object at 0x" + Hex(address, "%llx")},
        {"%p", platform::FormatW(L"%p", p), Hex(address, "%016llX")},
        {"null %p", platform::FormatW(L"%p", nullptr), L"0000000000000000"},
        {"string pointer under %p", platform::FormatW(L"%p", text),
         Hex(reinterpret_cast<std::uintptr_t>(text), "%016llX")},
    });
    // The 16-digit width in "%016llX" and the 16 zeros expected for a null pointer hold only for
    // 8-byte pointers.
    static_assert(sizeof(void*) == 8, "the expected texts assume 64-bit pointers");
}

// An integer under %f is converted to a floating-point value, so 3 under "%.1f" gives 3.0. For %c
// the argument type matters again: an int is taken as a code point, so 0x263A yields that one
// character.
TEST(FormatW, FloatingPointAndCharacters) {
    ExpectAll({
        {"%.3f", platform::FormatW(L"%.3f", 3.14159), L"3.142"},
        {"%.10f", platform::FormatW(L"%.10f", 1.5), L"1.5000000000"},
        {"%0.16f", platform::FormatW(L"%0.16f", 0.5), L"0.5000000000000000"},
        {"%f of float", platform::FormatW(L"%f", 2.5f), L"2.500000"},
        {"%e", platform::FormatW(L"%e", 12345.678), L"1.234568e+04"},
        {"%g", platform::FormatW(L"%g", 0.0001), L"0.0001"},
        {"%G", platform::FormatW(L"%G", 1e20), L"1E+20"},
        {"width on %f", platform::FormatW(L"[%8.2f]", -1.5), L"[   -1.50]"},
        {"integer under %f", platform::FormatW(L"%.1f", 3), L"3.0"},
        {"%c wide", platform::FormatW(L"%c", L'\u00e9'), L"\u00e9"},
        {"%c narrow char", platform::FormatW(L"%c", 'A'), L"A"},
        {"%c of int is a code point", platform::FormatW(L"%c", 0x263A), L"\u263A"},
        {"%C narrow", platform::FormatW(L"%C", 'x'), L"x"},
        {"%hc narrow", platform::FormatW(L"%hc", 'y'), L"y"},
        {"%c with width", platform::FormatW(L"[%-3c]", L'z'), L"[z  ]"},
        {"%%", platform::FormatW(L"100%%"), L"100%"},
    });
}

// A failed conversion prints <?> and formatting carries on behind it. A mismatched argument is
// still consumed, which keeps the later ones aligned: in "%d|%d" the text is used up by the first
// conversion and 7 reaches the second. In the star row "w" is taken as the width and 1 as the
// value, so 2 is left for the last %d.
TEST(FormatW, WrongCallsPrintAMarkerAndGoOn) {
    ExpectAll({
        {"missing argument", platform::FormatW(L"%d and %s", 1), L"1 and <?>"},
        {"no arguments at all", platform::FormatW(L"%s|%d"), L"<?>|<?>"},
        {"text under %d", platform::FormatW(L"%d|%d", L"text", 7), L"<?>|7"},
        {"number under %s", platform::FormatW(L"%s|%s", 42, L"next"), L"<?>|next"},
        {"double under %d", platform::FormatW(L"%d", 1.5), L"<?>"},
        {"text under %f", platform::FormatW(L"%f", "x"), L"<?>"},
        {"%n is refused", platform::FormatW(L"a%nb", 0), L"a<?>b"},
        {"unknown conversion", platform::FormatW(L"a%kb", 1), L"a<?>b"},
        {"lone percent at the end", platform::FormatW(L"50%"), L"50<?>"},
        {"text as star width", platform::FormatW(L"[%*d]|%d", L"w", 1, 2), L"[<?>]|2"},
        {"unsupported type", platform::FormatW(L"%d", std::vector<int>{}), L"<?>"},
        {"extra arguments are ignored", platform::FormatW(L"%d", 1, 2, 3), L"1"},
        {"null format", platform::FormatW(nullptr, 1), L""},
    });
}

// Covers whole messages with several conversions at once. 4711 is 0x1267, hence the worker trace,
// and "WARNING" has 7 characters, so "%-10s" adds 3 spaces. In the filter template "%%s" must come
// out as "%s", since the result is itself a format for a later call.
TEST(FormatW, WritesTheSystemsOwnFormats) {
    DWORD threadId = 4711;
    ExpectAll({
        {"log entry",
         platform::FormatW(L"%s [%-10s] TID:%d : %s\n", L"2024-01-02 10:11:12", L"WARNING",
                           threadId, L"message"),
         L"2024-01-02 10:11:12 [WARNING   ] TID:4711 : message\n"},
        {"worker trace", platform::FormatW(L"0x%04x\t\tEntered\n", threadId),
         L"0x1267\t\tEntered\n"},
        {"caught", platform::FormatW(L"Exception caught in %s (%s : %d)\n", L"C::F", L"File", 12),
         L"Exception caught in C::F (File : 12)\n"},
        {"filter template", platform::FormatW(L"%s.%s=\"%%s\"", L"Item", L"Title"),
         L"Item.Title=\"%s\""},
    });
}

TEST(FormatA, UsesTheNarrowMeaningAndUtf8) {
    // Here %s means narrow and %S wide, and wide text is written as UTF-8, so U+00E9 becomes the
    // two bytes C3 A9.
    EXPECT_EQ(platform::FormatA("%s|%S|%ls|%hs", "n", L"\u00e9", L"w", "h"), "n|\xC3\xA9|w|h");
    EXPECT_EQ(platform::FormatA("%c%C", 'a', L'\u20ac'), "a\xE2\x82\xAC");
    EXPECT_EQ(platform::FormatA("%-4d|%08X|%I64d", 7, 0xABu, INT64_MAX),
              "7   |000000AB|9223372036854775807");
    // Narrow text is copied byte for byte; a lone E9 is not valid UTF-8 and still has to come
    // through unchanged.
    EXPECT_EQ(platform::FormatA("%s", std::string("raw \xE9 byte")), "raw \xE9 byte");
    // Precision counts output bytes here: the two characters take 4 bytes, and a limit of 2 leaves
    // exactly the first one.
    EXPECT_EQ(platform::FormatA("%.2S", L"\u00e9\u00e9"), "\xC3\xA9");  // never half a character
    EXPECT_EQ(platform::FormatA("%d %s", 1), "1 <?>");
}

// A front end that forwards its pack, as the logger does.
template <class... Args>
std::wstring Forward(const wchar_t* format, const Args&... args) {
    // Kept in a named variable so that the packed list is still alive while FormatArgs reads it.
    // The caller's temporaries behind args last until the end of the full expression that calls
    // Forward.
    auto packed = platform::MakeFormatArgs(args...);
    return platform::FormatArgs(format, packed);
}

TEST(FormatArgs, TakesAPackedListFromAFrontEnd) {
    EXPECT_EQ(Forward(L"%s=%d", std::wstring(L"x"), 5), L"x=5");
    // An empty pack must work too, since a front end may be called with a format alone.
    EXPECT_EQ(Forward(L"plain"), L"plain");
}

TEST(FormatW, FloatingPointIgnoresTheProcessLocaleAndThreads) {
    // Whatever locale the process sets, the decimal point stays a point; the C.UTF-8
    // locale is the one non-"C" locale every test host has.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    // Runs before any thread is started, because a failed ASSERT returns from the test at once and
    // destroying a joinable std::thread would end the process.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    std::vector<std::thread> threads;
    // Sized up front: each thread writes only its own element and the vector never reallocates, so
    // no lock is needed.
    std::vector<std::wstring> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&results, i] {
            // Only the last round's text stays in the slot, which is why the check below expects k
            // = 199.
            for (int k = 0; k < 200; ++k) results[i] = platform::FormatW(L"%.2f|%d", 1.25 + i, k);
        });
    // The results may be read, and the locale changed back, only after every writer has finished.
    for (auto& t : threads) t.join();
    std::setlocale(LC_ALL, previous.c_str());
    // The value is 1.25 + i, so slot 2 must hold "3.25|199".
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], std::to_wstring(1 + i) + L".25|199") << i;
}

}  // namespace
