// Code-page conversions (UTF-8 and Windows-1252), the UTF-16 byte helpers and the Unicode
// detection of text buffers. Every conversion is done completely into a scratch string
// first and copied out only when the caller's buffer takes it all, which keeps the size
// query and the real call on one code path and never leaves a half-written buffer behind.
// UTF-8 decoding replaces each maximal invalid subsequence with one U+FFFD, the practice
// the Unicode standard recommends and Windows follows.
#include "platform/CodePage.h"

#include <cstring>
#include <optional>

#include "platform/Error.h"

namespace {

// Converts text between bytes and wchar_t strings and judges whether a buffer looks like UTF-16.
// Both Win32 conversion calls check their arguments, let Resolve turn the code page number into a
// Page, check the flags that Page allows, build the result and pass it to CopyOut. Failures go
// through Fail, which sets the last error and returns 0. A wchar_t is taken to hold a whole code
// point, so decoding yields no surrogate pairs, while encoding still accepts pairs. The detection
// and the UTF-16 byte helpers do not depend on code pages.
constexpr char32_t kReplacement = 0xFFFD;

// Utf8 and Utf8Alias convert with the same code and differ in the arguments they accept.
// MB_PRECOMPOSED fails with ERROR_INVALID_FLAGS for CP_UTF8, but for CP_ACP it is accepted and has
// no effect.
enum class Page { Utf8, Utf8Alias, Latin1252, Unsupported };

Page Resolve(UINT codePage) {
    switch (codePage) {
        case CP_UTF8:
            return Page::Utf8;
        case CP_ACP:
        case CP_OEMCP:
        case CP_THREAD_ACP:
            return Page::Utf8Alias;
        case 1252:
            return Page::Latin1252;
        default:
            return Page::Unsupported;
    }
}

// Windows-1252 bytes 0x80 to 0x9F; the five bytes the code page leaves unassigned map to
// the C1 controls of the same value, as Windows maps them.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Searches the table that decoding uses, so bytes 0x80 to 0x9F survive a round trip: U+20AC is
// found at index 0 and gives 0x80. An empty result tells the caller to substitute its default
// character.
std::optional<unsigned char> To1252(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
    for (int i = 0; i < 32; ++i)
        if (k1252High[i] == c) return static_cast<unsigned char>(0x80 + i);
    return std::nullopt;
}

// Writes the shortest form, with the length chosen by range: U+20AC becomes E2 82 AC. Surrogates
// and values above U+10FFFF are not checked here, so the caller must pass a valid scalar value.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// False when strict and an invalid sequence is met.
bool DecodeUtf8(const unsigned char* s, std::size_t n, bool strict, std::wstring& out) {
    for (std::size_t i = 0; i < n;) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        // need counts the continuation bytes the lead byte calls for, and lo and hi bound the
        // first of them. The narrowed bounds reject overlong forms such as E0 80 80. Stray
        // continuation bytes, C0, C1 and F5 upwards match no branch and leave need at 0.
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            need = 1;
        else if (b == 0xE0)
            need = 2, lo = 0xA0;
        else if (b == 0xED)
            need = 2, hi = 0x9F;  // no encoded surrogates
        else if (b >= 0xE1 && b <= 0xEF)
            need = 2;
        else if (b == 0xF0)
            need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3)
            need = 3;
        else if (b == 0xF4)
            need = 3, hi = 0x8F;  // nothing above U+10FFFF
        // Keeps the payload bits of the lead byte: five, four or three for sequences of two, three
        // or four bytes.
        char32_t c = b & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
        std::size_t j = i + 1;
        int have = 0;
        if (need > 0) {
            for (; have < need && j < n; ++have, ++j) {
                unsigned char t = s[j];
                // The byte that breaks a sequence is not consumed, so it is read again as a
                // possible start. E2 82 41 therefore gives one U+FFFD followed by A, and the A is
                // not lost.
                if (t < (have == 0 ? lo : 0x80) || t > (have == 0 ? hi : 0xBF)) break;
                c = (c << 6) | (t & 0x3F);
            }
        }
        // A sequence cut off by the end of the input also lands here, so a caller converting in
        // chunks must not split a character. With need 0, j is i + 1, so one byte is skipped and
        // the loop still advances.
        if (need == 0 || have < need) {
            if (strict) return false;
            out += static_cast<wchar_t>(kReplacement);
            i = j;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i = j;
    }
    return true;
}

// The code point at text[i], joining a surrogate pair held in two units; nullopt for a
// value that is no Unicode scalar.
std::optional<char32_t> ScalarAt(const wchar_t* text, std::size_t n, std::size_t& i) {
    // i moves on before any test, so a caller looping on it makes progress even on bad input.
    // Going through uint32_t turns a negative wchar_t into a large value, which the range check
    // below rejects.
    char32_t c = static_cast<char32_t>(static_cast<std::uint32_t>(text[i++]));
    if (IsHighSurrogate(c) && i < n) {
        char32_t d = static_cast<char32_t>(static_cast<std::uint32_t>(text[i]));
        if (IsLowSurrogate(d)) {
            ++i;
            // Each half supplies 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            return 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        }
    }
    // A surrogate without its partner arrives here with one unit consumed, so the unit after it is
    // examined on its own.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    return c;
}

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Serves both directions. An outSize of 0 is the size query and returns the needed count in
// elements, not bytes. The count includes a terminator only when the input did, and nothing is
// written when the buffer is too small.
template <class CharT>
int CopyOut(const std::basic_string<CharT>& result, CharT* out, int outSize) {
    if (result.size() > static_cast<std::size_t>(0x7FFFFFFF))
        return Fail(ERROR_ARITHMETIC_OVERFLOW);
    int count = static_cast<int>(result.size());
    if (outSize == 0) return count;
    if (count > outSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, result.data(), result.size() * sizeof(CharT));
    return count;
}

}  // namespace

// A length of -1 converts the terminator too and counts it; an explicit length adds none. The
// bytes 41 E2 82 AC 00 passed with -1 return 3.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    // A length of 0 is an error, not an empty result. Since accepted input gives at least one
    // character, a return of 0 can only mean failure.
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr) ||
        static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    Page page = Resolve(CodePage);
    constexpr DWORD kAll = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
    switch (page) {
        case Page::Unsupported:
            return Fail(ERROR_INVALID_PARAMETER);
        case Page::Utf8:
            if (dwFlags & ~DWORD(MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
            break;
        case Page::Utf8Alias:
            if (dwFlags & ~kAll) return Fail(ERROR_INVALID_FLAGS);
            break;
        case Page::Latin1252:
            // The two flags contradict each other and are refused together here, while the UTF-8
            // aliases let the combination pass.
            if ((dwFlags & ~kAll) ||
                (dwFlags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE))
                return Fail(ERROR_INVALID_FLAGS);
            break;
    }
    std::size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : std::size_t(cbMultiByte);
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    std::wstring result;
    // One byte yields at most one wide character, so this reservation is enough for the whole
    // result.
    result.reserve(n);
    // Every byte has a mapping in this code page, so the branch cannot fail and
    // MB_ERR_INVALID_CHARS changes nothing.
    if (page == Page::Latin1252) {
        for (std::size_t i = 0; i < n; ++i)
            result += static_cast<wchar_t>(
                bytes[i] >= 0x80 && bytes[i] < 0xA0 ? k1252High[bytes[i] - 0x80] : bytes[i]);
    } else if (!DecodeUtf8(bytes, n, (dwFlags & MB_ERR_INVALID_CHARS) != 0, result)) {
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    return CopyOut(result, lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) ||
        static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    Page page = Resolve(CodePage);
    // These flags pass the check for the aliases and for 1252, but nothing below reads them.
    constexpr DWORD kLegacy =
        WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
    switch (page) {
        case Page::Unsupported:
            return Fail(ERROR_INVALID_PARAMETER);
        case Page::Utf8:
            if (dwFlags & ~DWORD(WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
            // Plain CP_UTF8 refuses both default-character arguments. The aliases accept them, and
            // can report a substitution through lpUsedDefaultChar.
            if (lpDefaultChar || lpUsedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
            break;
        case Page::Utf8Alias:
            if (dwFlags & ~DWORD(kLegacy | WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
            break;
        case Page::Latin1252:
            if (dwFlags & ~kLegacy) return Fail(ERROR_INVALID_FLAGS);
            break;
    }
    std::size_t n = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : std::size_t(cchWideChar);
    bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
    // Only the first byte of lpDefaultChar is taken, and only 1252 uses it; the UTF-8 pages
    // substitute U+FFFD.
    char defaultChar = lpDefaultChar ? *lpDefaultChar : '?';
    bool usedDefault = false;
    std::string result;
    // This is a starting size, not a limit: one wide character can become four UTF-8 bytes, and
    // the string then grows.
    result.reserve(n);
    for (std::size_t i = 0; i < n;) {
        std::optional<char32_t> c = ScalarAt(lpWideCharStr, n, i);
        if (page == Page::Latin1252) {
            // Pairs are joined before the lookup, so a character held as two surrogates costs one
            // default character, not two.
            std::optional<unsigned char> b = c ? To1252(*c) : std::nullopt;
            if (b) {
                result += static_cast<char>(*b);
            } else {
                result += defaultChar;
                usedDefault = true;
            }
        } else if (c) {
            AppendUtf8(result, *c);
        } else {
            // strict matters only on the UTF-8 pages, because 1252 has already refused
            // WC_ERR_INVALID_CHARS.
            if (strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
            AppendUtf8(result, kReplacement);
            usedDefault = true;
        }
    }
    int count = CopyOut(result, lpMultiByteStr, cbMultiByte);
    // The flag is also set on a size query. On failure count is 0 and the caller's variable keeps
    // its old value.
    if (count && lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    return count;
}

// Must agree with Resolve, which treats CP_ACP and CP_OEMCP as UTF-8.
UINT GetACP() {
    return CP_UTF8;
}
UINT GetOEMCP() {
    return CP_UTF8;
}

// Accepts real code page numbers only; CP_ACP and its like are refused here although the
// conversions take them. A page added to Resolve has to be added here as well.
BOOL IsValidCodePage(UINT CodePage) {
    return CodePage == CP_UTF8 || CodePage == 1252;
}

// ---- Unicode detection --------------------------------------------------------------------

namespace {

// True for units up to 0x08FF whose low byte is not zero. 0x0041 passes, while its swapped form
// 0x4100 fails on both conditions, which is what lets the counts tell the byte orders apart.
bool WideLooking(unsigned unit) {
    return (unit >> 8) <= 0x08 && (unit & 0xFF) != 0;
}
unsigned Swap(unsigned unit) {
    return ((unit & 0xFF) << 8) | (unit >> 8);
}

}  // namespace

// On entry *lpiResult selects the tests that count; on return it holds those that passed. With a
// null pointer all tests count and only the verdict comes back.
BOOL IsTextUnicode(const VOID* lpv, int iSize, int* lpiResult) {
    const int wanted = lpiResult ? *lpiResult : 0xFFFF;
    if (!lpv || iSize <= 0) {
        if (lpiResult) *lpiResult = 0;
        return FALSE;
    }
    const auto* b = static_cast<const unsigned char*>(lpv);
    const std::size_t size = static_cast<std::size_t>(iSize);
    // An odd last byte belongs to no unit, but it still counts for the length and null-byte tests.
    const std::size_t units = size / 2;
    // Builds the unit from single bytes, low byte first, so the buffer needs no alignment and the
    // host byte order does not matter.
    auto unit = [b](std::size_t i) { return unsigned(b[2 * i]) | (unsigned(b[2 * i + 1]) << 8); };

    // Both start false when there is no complete unit; otherwise a one-byte buffer would pass as
    // ASCII.
    bool ascii16 = units > 0, reverseAscii16 = units > 0;
    bool anyNonZero = false;
    bool controls = false, reverseControls = false, illegal = false;
    std::size_t wide = 0, reverseWide = 0;
    for (std::size_t i = 0; i < units; ++i) {
        unsigned u = unit(i), s = Swap(u);
        anyNonZero |= u != 0;
        ascii16 &= u < 0x80;
        reverseAscii16 &= s < 0x80;
        controls |= u == 0x0009 || u == 0x000A || u == 0x000D || u == 0x0020;
        reverseControls |= s == 0x0009 || s == 0x000A || s == 0x000D || s == 0x0020;
        // Non-characters, a swapped byte-order mark, and CR LF of narrow text in one unit.
        illegal |= u == 0xFFFF || u == 0xFFFE || u == 0x0A0D;
        wide += WideLooking(u);
        reverseWide += WideLooking(s);
    }
    int passed = 0;
    // A buffer of zeros has every unit below 0x80, so anyNonZero is needed to keep it from passing
    // as text.
    if (ascii16 && anyNonZero) passed |= IS_TEXT_UNICODE_ASCII16;
    if (reverseAscii16 && anyNonZero) passed |= IS_TEXT_UNICODE_REVERSE_ASCII16;
    if (controls) passed |= IS_TEXT_UNICODE_CONTROLS;
    if (reverseControls) passed |= IS_TEXT_UNICODE_REVERSE_CONTROLS;
    // One byte order must cover more than half the units and beat the other, so at most one
    // statistics flag is set. Bytes 41 00 42 00 give wide 2 and reverseWide 0 and pass; narrow
    // abcd gives the units 0x6261 and 0x6463, and both counts stay 0.
    if (wide * 2 > units && wide > reverseWide) passed |= IS_TEXT_UNICODE_STATISTICS;
    if (reverseWide * 2 > units && reverseWide > wide) passed |= IS_TEXT_UNICODE_REVERSE_STATISTICS;
    if (size >= 2 && b[0] == 0xFF && b[1] == 0xFE) passed |= IS_TEXT_UNICODE_SIGNATURE;
    if (size >= 2 && b[0] == 0xFE && b[1] == 0xFF) passed |= IS_TEXT_UNICODE_REVERSE_SIGNATURE;
    if (illegal) passed |= IS_TEXT_UNICODE_ILLEGAL_CHARS;
    if (size % 2) passed |= IS_TEXT_UNICODE_ODD_LENGTH;
    if (std::memchr(b, 0, size)) passed |= IS_TEXT_UNICODE_NULL_BYTES;

    // Masking comes before the verdict, so a test the caller did not ask for can neither support
    // nor veto the result.
    passed &= wanted;
    if (lpiResult) *lpiResult = passed;
    bool unicode = passed & (IS_TEXT_UNICODE_UNICODE_MASK | IS_TEXT_UNICODE_REVERSE_MASK);
    bool vetoed = passed & IS_TEXT_UNICODE_NOT_UNICODE_MASK;
    return unicode && !vetoed ? TRUE : FALSE;
}

// ---- UTF-16 bytes -----------------------------------------------------------------------

namespace platform {

// Writes neither a byte-order mark nor a terminator; a caller that needs one must add it.
std::string WideToUtf16Bytes(std::wstring_view text, bool bigEndian) {
    std::string out;
    out.reserve(text.size() * 2);
    auto put = [&out, bigEndian](unsigned u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    for (wchar_t w : text) {
        // Only values above U+10FFFF are replaced. Surrogates already in the text are written as
        // they stand, so a pair held in two wchar_t comes out as the correct pair.
        auto c = static_cast<std::uint32_t>(w);
        if (c > 0x10FFFF) c = kReplacement;
        if (c >= 0x10000) {
            // Reverses the joining done in ScalarAt: 0x1F600 leaves 0xF600, which splits into D83D
            // and DE00.
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

// Null input gives an empty string and an odd last byte is dropped. A byte-order mark is not
// interpreted: it is decoded like any other unit, and the caller chooses the byte order.
std::wstring Utf16BytesToWide(const void* bytes, std::size_t byteCount, bool bigEndian) {
    std::wstring out;
    if (!bytes) return out;
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::size_t units = byteCount / 2;
    out.reserve(units);
    auto unit = [b, bigEndian](std::size_t i) -> char32_t {
        unsigned first = b[2 * i], second = b[2 * i + 1];
        return bigEndian ? (first << 8) | second : (second << 8) | first;
    };
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = unit(i);
        // The bound on i + 1 keeps a high surrogate at the very end from reading past the buffer;
        // it then becomes U+FFFD like any other unpaired one.
        if (IsHighSurrogate(c) && i + 1 < units && IsLowSurrogate(unit(i + 1))) {
            out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += static_cast<wchar_t>(kReplacement);
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

}  // namespace platform
