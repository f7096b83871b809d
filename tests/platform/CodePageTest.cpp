/*
 * Checks conversion between byte strings and wide strings, and the guess whether a buffer holds
 * UTF-16. The first tests drive the two Win32 conversion calls through helpers that ask for the
 * size, convert, and return count, error and text together. Tables of cases then fix how UTF-8 and
 * code page 1252 treat malformed input, unmappable characters and bad arguments. The last groups
 * cover the UTF-16 byte helpers and IsTextUnicode, whose test mask is both input and output. A
 * wchar_t holds a whole code point here, so surrogates in wide text are a special case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Error.h"

namespace {

// The whole conversion through the size query, as callers use it; nullopt-like empty
// result with the error when either call fails.
struct Decoded {
    int count;
    DWORD error;
    std::wstring text;
};

Decoded ToWide(UINT cp, DWORD flags, const std::string& bytes) {
    // Clearing the thread's last error keeps a value from an earlier call from being taken for
    // this one's.
    SetLastError(0);
    int n =
        MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    // Zero means failure, so the error is read before another call can replace it. Empty input
    // also ends here, because a length of zero is refused.
    if (n == 0) return {0, GetLastError(), L""};
    std::wstring out(n, L'\0');
    int m =
        MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
    // EXPECT is used because the fatal ASSERT form cannot stand in a function that returns a
    // value.
    EXPECT_EQ(m, n) << "the real call must give the count the query promised";
    return {m, GetLastError(), out};
}

struct Encoded {
    int count;
    DWORD error;
    std::string bytes;
    BOOL usedDefault;
};

// The counterpart of ToWide. The default character and the used-default pointer go to both the
// size query and the real call, so the two see the same arguments.
Encoded ToBytes(UINT cp, DWORD flags, const std::wstring& text, const char* defaultChar = nullptr,
                bool askUsedDefault = false) {
    SetLastError(0);
    // Starting at -1, which is neither TRUE nor FALSE, lets a caller tell an answer from a
    // variable that was left untouched.
    BOOL used = -1;
    // The pointer stays null unless asked for, because UTF-8 conversion refuses a non-null one as
    // an invalid parameter.
    BOOL* usedPtr = askUsedDefault ? &used : nullptr;
    int n = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                defaultChar, usedPtr);
    if (n == 0) return {0, GetLastError(), "", used};
    std::string out(n, '\0');
    int m = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), out.data(),
                                n, defaultChar, usedPtr);
    EXPECT_EQ(m, n);
    return {m, GetLastError(), out, used};
}

TEST(MultiByteToWideChar, Utf8RoundTripsAndCountsTheTerminator) {
    // The four characters take 1, 2, 3 and 4 bytes. With the terminator that makes 11 bytes,
    // against 5 wide characters, since the last one fits a single wchar_t.
    const char* utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0), 5);  // 4 characters and NUL
    wchar_t wide[5];
    // The length -1 makes the call read up to the terminator and convert it too, so the buffer
    // needs room for 5 and the result can be used as a C string.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, 5), 5);
    EXPECT_EQ(std::wstring(wide), L"a\u00e9\u20ac\U0001F600");

    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 11);
    char back[11];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 11, nullptr, nullptr), 11);
    EXPECT_STREQ(back, utf8);
}

TEST(MultiByteToWideChar, KeepsZeroBytesOfAnExplicitLength) {
    // The explicit 3 is needed: built from the bare literal, the string would stop at the zero
    // byte and hold only "A".
    Decoded d = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, std::string("A\0B", 3));
    EXPECT_EQ(d.text, std::wstring(L"A\0B", 3));
    EXPECT_EQ(ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3\xA9").text, L"\u00e9");
}

TEST(MultiByteToWideChar, ABufferTooSmallFailsWithInsufficientBuffer) {
    wchar_t out[2];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    char narrow[3];
    SetLastError(0);
    // Each character needs 2 bytes, 4 in all, so the 3-byte buffer has room for the first and only
    // half of the second. The call must report failure and not a partial count.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e9\u00e9", 2, narrow, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

// Replacement follows the longest valid beginning of a sequence. E2 82 could still become a
// character, so when cut short it gives one U+FFFD. After E0 the byte 80 is not allowed, so E0 80
// AF gives three, one for each byte. A byte that breaks a sequence is read again by itself, which
// is why "(" survives in the C3 28 case.
TEST(MultiByteToWideChar, InvalidUtf8IsRefusedStrictlyOrReplacedPerSequence) {
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring replaced;
    } cases[] = {
        {"overlong two bytes", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead byte beyond F4", "\xF5\x80", L"\uFFFD\uFFFD"},
        {"truncated at the end", "a\xE2\x82", L"a\uFFFD"},
        {"truncated before ASCII", "\xE2\x82(", L"\uFFFD("},
        {"C3 28", "\xC3\x28", L"\uFFFD("},
        {"lone continuation", "a\x80z", L"a\uFFFDz"},
        {"never valid", "\xFF", L"\uFFFD"},
    };
    // Every input is tried twice: the strict flag must refuse the whole string, whatever valid
    // text surrounds the error, while flags of 0 must convert it with replacements.
    for (const Case& c : cases) {
        Decoded strict = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes);
        EXPECT_EQ(strict.count, 0) << c.what;
        EXPECT_EQ(strict.error, DWORD(ERROR_NO_UNICODE_TRANSLATION)) << c.what;
        EXPECT_EQ(ToWide(CP_UTF8, 0, c.bytes).text, c.replaced) << c.what;
    }
    // The largest scalar and the last ones before the surrogates are fine.
    EXPECT_EQ(ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, "\xF4\x8F\xBF\xBF\xED\x9F\xBF").text,
              L"\U0010FFFF\uD7FF");
}

TEST(MultiByteToWideChar, TheAnsiCodePagesAreUtf8) {
    EXPECT_EQ(GetACP(), 65001u);
    EXPECT_EQ(GetOEMCP(), 65001u);
    for (UINT cp : {UINT(CP_ACP), UINT(CP_THREAD_ACP), UINT(CP_OEMCP)}) {
        EXPECT_EQ(ToWide(cp, MB_PRECOMPOSED, "\xC3\xA9").text, L"\u00e9") << cp;
        EXPECT_EQ(ToBytes(cp, 0, L"\u20ac").bytes, "\xE2\x82\xAC") << cp;
        // A lone E9 is a letter in code page 1252 but an unfinished lead byte in UTF-8, so this
        // error shows that the alias does not fall back to a single-byte page.
        EXPECT_EQ(ToWide(cp, MB_ERR_INVALID_CHARS, "\xE9").error,
                  DWORD(ERROR_NO_UNICODE_TRANSLATION))
            << cp;
    }
}

TEST(CodePage1252, MapsEveryByteBothWays) {
    std::string all;
    // Byte 0 is left out, so byte b ends up at index b - 1 of the decoded text; the sample lookup
    // below relies on that shift.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    Decoded d = ToWide(1252, MB_ERR_INVALID_CHARS, all);
    ASSERT_EQ(d.text.size(), 255u);
    // 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no printable character in 1252. They decode to the
    // control code point of the same value, even under the strict flag, which is what lets all 255
    // bytes survive the round trip.
    struct Byte {
        unsigned char b;
        wchar_t c;
    } samples[] = {{0x41, L'A'},      {0x80, L'\u20AC'}, {0x81, L'\u0081'}, {0x8A, L'\u0160'},
                   {0x8D, L'\u008D'}, {0x8F, L'\u008F'}, {0x90, L'\u0090'}, {0x92, L'\u2019'},
                   {0x9D, L'\u009D'}, {0x9F, L'\u0178'}, {0xA0, L'\u00A0'}, {0xE9, L'\u00E9'},
                   {0xFF, L'\u00FF'}};
    for (const Byte& s : samples) EXPECT_EQ(d.text[s.b - 1], s.c) << int(s.b);

    // FALSE for the used-default flag shows that each byte came back from its own mapping and not
    // by substitution.
    Encoded e = ToBytes(1252, 0, d.text, nullptr, true);
    EXPECT_EQ(e.bytes, all);
    EXPECT_EQ(e.usedDefault, FALSE);
}

TEST(CodePage1252, UnmappableCharactersBecomeTheDefaultCharacter) {
    struct Case {
        const char* what;
        std::wstring text;
        const char* defaultChar;
        std::string bytes;
    } cases[] = {
        {"CJK", L"a\u4E2Db", nullptr, "a?b"},
        {"own default", L"a\u4E2Db", "#", "a#b"},
        {"C1 control that 1252 gives to the euro", L"\u0080", nullptr, "?"},
        {"code point above U+FFFF", L"x\U0001F600", nullptr, "x?"},
        {"surrogate pair in two units", std::wstring(L"x") + wchar_t(0xD83D) + wchar_t(0xDE00),
         nullptr, "x?"},
    };
    for (const Case& c : cases) {
        Encoded e = ToBytes(1252, 0, c.text, c.defaultChar, true);
        EXPECT_EQ(e.bytes, c.bytes) << c.what;
        EXPECT_EQ(e.usedDefault, TRUE) << c.what;
    }
}

TEST(WideCharToMultiByte, InvalidWideCharactersBecomeReplacementOrAnError) {
    std::wstring lone = std::wstring(L"a") + wchar_t(0xD800) + L"b";
    // The expected literal is split before "b", since b is a hex digit and would otherwise be read
    // as part of the escape \xBD.
    EXPECT_EQ(ToBytes(CP_UTF8, 0, lone).bytes,
              "a\xEF\xBF\xBD"
              "b");
    Encoded strict = ToBytes(CP_UTF8, WC_ERR_INVALID_CHARS, lone);
    EXPECT_EQ(strict.count, 0);
    EXPECT_EQ(strict.error, DWORD(ERROR_NO_UNICODE_TRANSLATION));
    // 0x110000 is one past the last code point. A 32-bit wchar_t can hold it, but UTF-8 has no
    // valid form for it.
    EXPECT_EQ(ToBytes(CP_UTF8, 0, std::wstring(1, wchar_t(0x110000))).bytes, "\xEF\xBF\xBD");
    // The two units combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, so the result is one
    // 4-byte sequence. Even the strict flag accepts a proper pair.
    std::wstring pair{wchar_t(0xD83D), wchar_t(0xDE00)};
    EXPECT_EQ(ToBytes(CP_UTF8, WC_ERR_INVALID_CHARS, pair).bytes, "\xF0\x9F\x98\x80");
}

TEST(CodePageConversion, RefusesBadParametersAndFlags) {
    char out[8];
    wchar_t wout[8];
    BOOL used;
    struct Case {
        const char* what;
        int result;
        DWORD error;
    };
    // The lambda runs one call and captures its result and error at once. The calls happen while
    // the table below is being built, so each must clear the error first or it could inherit its
    // predecessor's. The empty label stays unused, as Named carries the text.
    auto mb = [&](UINT cp, DWORD flags, const char* in, int n, wchar_t* o, int size) {
        SetLastError(0);
        int r = MultiByteToWideChar(cp, flags, in, n, o, size);
        return Case{"", r, GetLastError()};
    };
    auto wc = [&](UINT cp, DWORD flags, const wchar_t* in, int n, char* o, int size, const char* d,
                  BOOL* u) {
        SetLastError(0);
        int r = WideCharToMultiByte(cp, flags, in, n, o, size, d, u);
        return Case{"", r, GetLastError()};
    };
    // Pairs the observed outcome with the expected error. Bad arguments give
    // ERROR_INVALID_PARAMETER, while flags that the code page does not take give
    // ERROR_INVALID_FLAGS.
    struct Named {
        const char* what;
        Case c;
        DWORD error;
    } cases[] = {
        {"null input", mb(CP_UTF8, 0, nullptr, 3, wout, 8), ERROR_INVALID_PARAMETER},
        {"zero length", mb(CP_UTF8, 0, "a", 0, wout, 8), ERROR_INVALID_PARAMETER},
        {"length below -1", mb(CP_UTF8, 0, "a", -2, wout, 8), ERROR_INVALID_PARAMETER},
        {"null output with a size", mb(CP_UTF8, 0, "a", 1, nullptr, 8), ERROR_INVALID_PARAMETER},
        {"unknown code page", mb(437, 0, "a", 1, wout, 8), ERROR_INVALID_PARAMETER},
        {"UTF-8 with composition flag", mb(CP_UTF8, MB_PRECOMPOSED, "a", 1, wout, 8),
         ERROR_INVALID_FLAGS},
        {"1252 precomposed and composite", mb(1252, MB_PRECOMPOSED | MB_COMPOSITE, "a", 1, wout, 8),
         ERROR_INVALID_FLAGS},
        {"unknown flag", mb(1252, 0x100, "a", 1, wout, 8), ERROR_INVALID_FLAGS},
        {"UTF-8 with a default character", wc(CP_UTF8, 0, L"a", 1, out, 8, "?", nullptr),
         ERROR_INVALID_PARAMETER},
        {"UTF-8 asking for the default flag", wc(CP_UTF8, 0, L"a", 1, out, 8, nullptr, &used),
         ERROR_INVALID_PARAMETER},
        {"UTF-8 with a legacy flag",
         wc(CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", 1, out, 8, nullptr, nullptr), ERROR_INVALID_FLAGS},
        {"1252 with WC_ERR_INVALID_CHARS",
         wc(1252, WC_ERR_INVALID_CHARS, L"a", 1, out, 8, nullptr, nullptr), ERROR_INVALID_FLAGS},
        {"null wide input", wc(CP_UTF8, 0, nullptr, 1, out, 8, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"negative output size", wc(CP_UTF8, 0, L"a", 1, out, -1, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
    };
    // A failure is reported by result 0 together with the error, so both halves are checked for
    // each row.
    for (const Named& n : cases) {
        EXPECT_EQ(n.c.result, 0) << n.what;
        EXPECT_EQ(n.c.error, n.error) << n.what;
    }
    EXPECT_TRUE(IsValidCodePage(CP_UTF8));
    EXPECT_TRUE(IsValidCodePage(1252));
    // The answer agrees with the conversion table above, where code page 437 is refused as well.
    EXPECT_FALSE(IsValidCodePage(437));
}

// ---- UTF-16 bytes -------------------------------------------------------------------------

TEST(Utf16Bytes, WritesSurrogatePairsInBothByteOrders) {
    // The text becomes the units 0041, 00E9, D83D and DE00, which is 8 bytes. The expected strings
    // need that explicit length because they contain zero bytes.
    std::wstring text = L"A\u00e9\U0001F600";
    EXPECT_EQ(platform::WideToUtf16Bytes(text, false), std::string("A\0\xE9\0\x3D\xD8\x00\xDE", 8));
    EXPECT_EQ(platform::WideToUtf16Bytes(text, true), std::string("\0A\0\xE9\xD8\x3D\xDE\x00", 8));
    for (bool big : {false, true}) {
        std::string bytes = platform::WideToUtf16Bytes(text, big);
        EXPECT_EQ(platform::Utf16BytesToWide(bytes.data(), bytes.size(), big), text) << big;
    }
}

TEST(Utf16Bytes, UnpairedSurrogatesAndAnOddByteAreHandled) {
    // Decoding replaces an unpaired unit with U+FFFD and then goes on with the next unit, so a
    // letter after a lone high surrogate is kept. Three bytes hold one whole unit, 41 00, and the
    // leftover 42 is ignored. The byte-order mark is ordinary text at this level and is not
    // removed.
    struct Case {
        const char* what;
        std::string bytes;  // little-endian
        std::wstring text;
    } cases[] = {
        {"high surrogate before a letter",
         std::string("\x00\xD8"
                     "A\0",
                     4),
         L"\uFFFDA"},
        {"low surrogate alone", std::string("\x00\xDC", 2), L"\uFFFD"},
        {"high surrogate at the end", std::string("A\0\x00\xD8", 4), L"A\uFFFD"},
        {"odd last byte is dropped", std::string("A\0B", 3), L"A"},
        {"byte-order mark and zero units stay", std::string("\xFF\xFE\0\0", 4),
         std::wstring(L"\uFEFF\0", 2)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::Utf16BytesToWide(c.bytes.data(), c.bytes.size(), false), c.text)
            << c.what;
    // A surrogate held in a wchar_t is written as the unit it is.
    EXPECT_EQ(platform::WideToUtf16Bytes(std::wstring(1, wchar_t(0xDC00)), false),
              std::string("\x00\xDC", 2));
}

// ---- IsTextUnicode ------------------------------------------------------------------------

// The detection of the text-file reader: UTF-16LE, else byte-swapped UTF-16, else narrow.
int DetectEncoding(const std::string& bytes) {
    // The mask says which tests to run, and the call overwrites it with those that passed. It must
    // therefore be set afresh before the second question.
    int tests = IS_TEXT_UNICODE_UNICODE_MASK;
    // The little-endian test comes first, so bytes that satisfied both masks would be reported as
    // 2.
    if (IsTextUnicode(bytes.data(), static_cast<int>(bytes.size()), &tests)) return 2;
    tests = IS_TEXT_UNICODE_REVERSE_MASK;
    if (IsTextUnicode(bytes.data(), static_cast<int>(bytes.size()), &tests)) return 3;
    return 1;
}

// The mark goes through the same conversion as the text, so it comes out as FF FE or FE FF to
// match the byte order.
std::string Utf16(const std::wstring& text, bool big, bool bom) {
    return (bom ? platform::WideToUtf16Bytes(L"\uFEFF", big) : std::string()) +
           platform::WideToUtf16Bytes(text, big);
}

TEST(IsTextUnicode, TellsNarrowTextFromUtf16InEitherByteOrder) {
    std::string xml =
        "<?xml version=\"1.0\"?>\r\n<schema>\r\n\t<type name=\"Item\"/>\r\n</schema>\r\n";
    std::string longAscii;
    while (longAscii.size() < 997) longAscii += xml;
    // The loop overshoots by up to one copy of the XML, and the cut brings the sample to exactly
    // 997 bytes, an odd length that may end inside a tag.
    longAscii.resize(997);
    // The hard rows are narrow texts of even length whose byte pairs look like real characters:
    // "Bu" read as one little-endian unit is 0x7542, a CJK ideograph, yet the answer must be 1. At
    // the other end, the two bytes of a single UTF-16 letter must be enough for 2.
    struct Case {
        const char* what;
        std::string bytes;
        int encoding;
    } cases[] = {
        {"ASCII of even length", "Hello world!", 1},
        {"ASCII of odd length", "Hello world", 1},
        {"ASCII that reads as CJK units", "Bush hid the facts", 1},
        {"two letters", "ab", 1},
        {"ASCII with CR LF", "line\r\nline\r\n", 1},
        {"ANSI letters", "caf\xE9 cr\xE8me br\xFBl\xE9", 1},
        {"UTF-8", "caf\xC3\xA9 cr\xC3\xA8me", 1},
        {"997 bytes of XML", longAscii, 1},
        {"narrow text ending in its terminator", std::string("ABC\0", 4), 1},
        {"UTF-16LE", Utf16(L"Hello world\r\n", false, false), 2},
        {"UTF-16LE with mark", Utf16(L"Hello", false, true), 2},
        {"UTF-16LE of one letter", Utf16(L"A", false, false), 2},
        {"UTF-16LE Cyrillic", Utf16(L"\u041F\u0440\u0438\u0432\u0435\u0442", false, false), 2},
        {"UTF-16LE mixed with CJK", Utf16(L"\u4E2D\u6587 text", false, false), 2},
        {"UTF-16BE", Utf16(L"Hello world\r\n", true, false), 3},
        {"UTF-16BE with mark", Utf16(L"Hello", true, true), 3},
        {"UTF-16BE Greek", Utf16(L"\u03B1\u03B2\u03B3", true, false), 3},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectEncoding(c.bytes), c.encoding) << c.what;
}

TEST(IsTextUnicode, ReportsWhichTestsPassed) {
    // Holds the tests asked for, the ones expected to remain set, and the overall answer. A set
    // bit does not imply TRUE: five bytes of "Hi" plus "x" pass the ASCII and statistics tests,
    // but the odd-length bit turns the answer to FALSE. In "ab\r\n" the bytes 0D 0A form the unit
    // 0x0A0D, which counts as illegal.
    struct Case {
        const char* what;
        std::string bytes;
        int asked;
        int passed;
        BOOL result;
    } cases[] = {
        {"UTF-16LE text", Utf16(L"Hi there", false, false), IS_TEXT_UNICODE_UNICODE_MASK,
         IS_TEXT_UNICODE_ASCII16 | IS_TEXT_UNICODE_STATISTICS | IS_TEXT_UNICODE_CONTROLS, TRUE},
        {"UTF-16LE mark", Utf16(L"\u4E2D", false, true), IS_TEXT_UNICODE_SIGNATURE,
         IS_TEXT_UNICODE_SIGNATURE, TRUE},
        {"UTF-16BE text", Utf16(L"Hi there", true, false), IS_TEXT_UNICODE_REVERSE_MASK,
         IS_TEXT_UNICODE_REVERSE_ASCII16 | IS_TEXT_UNICODE_REVERSE_STATISTICS |
             IS_TEXT_UNICODE_REVERSE_CONTROLS,
         TRUE},
        {"UTF-16BE mark", Utf16(L"\u4E2D", true, true), IS_TEXT_UNICODE_REVERSE_SIGNATURE,
         IS_TEXT_UNICODE_REVERSE_SIGNATURE, TRUE},
        {"only the tests asked for", Utf16(L"Hi there", false, false), IS_TEXT_UNICODE_CONTROLS,
         IS_TEXT_UNICODE_CONTROLS, TRUE},
        {"odd length vetoes", Utf16(L"Hi", false, false) + "x", 0xFFFF,
         IS_TEXT_UNICODE_ASCII16 | IS_TEXT_UNICODE_STATISTICS | IS_TEXT_UNICODE_ODD_LENGTH |
             IS_TEXT_UNICODE_NULL_BYTES,
         FALSE},
        {"narrow CR LF is an illegal unit", "ab\r\n", IS_TEXT_UNICODE_NOT_UNICODE_MASK,
         IS_TEXT_UNICODE_ILLEGAL_CHARS, FALSE},
        {"narrow text passes nothing", "Hello world!",
         IS_TEXT_UNICODE_UNICODE_MASK | IS_TEXT_UNICODE_REVERSE_MASK, 0, FALSE},
        {"nothing asked", Utf16(L"Hi", false, false), 0, 0, FALSE},
    };
    for (const Case& c : cases) {
        // The call writes into the mask, so it works on a copy and the table row keeps what was
        // asked.
        int tests = c.asked;
        EXPECT_EQ(IsTextUnicode(c.bytes.data(), static_cast<int>(c.bytes.size()), &tests), c.result)
            << c.what;
        EXPECT_EQ(tests, c.passed) << c.what;
    }
}

// A null mask pointer asks for all tests but leaves only the overall answer.
TEST(IsTextUnicode, RunsEveryTestWithoutAResultAndRefusesTinyInput) {
    std::string le = Utf16(L"Hello", false, false);
    EXPECT_TRUE(IsTextUnicode(le.data(), static_cast<int>(le.size()), nullptr));
    EXPECT_FALSE(IsTextUnicode("Hello world!", 12, nullptr));
    int tests = IS_TEXT_UNICODE_UNICODE_MASK;
    // One byte cannot form a 16-bit unit, so the answer is FALSE and the mask is cleared and not
    // left as it was asked.
    EXPECT_FALSE(IsTextUnicode("A", 1, &tests));
    EXPECT_EQ(tests, 0);
    tests = IS_TEXT_UNICODE_UNICODE_MASK;
    EXPECT_FALSE(IsTextUnicode(le.data(), 0, &tests));
    EXPECT_FALSE(IsTextUnicode(nullptr, 4, nullptr));
}

}  // namespace
