// MultiByteToWideChar and WideCharToMultiByte for UTF-8, its ANSI aliases and 1252,
// compared with plain reference conversions written here. Input: one byte that picks
// the direction, code page and flags, then the text (bytes, or 32-bit wchar_t units
// taken as they come, so that surrogates and values beyond Unicode arrive too). Sizes
// asked for are the sizes written, a buffer one too small fails with
// ERROR_INSUFFICIENT_BUFFER and is left untouched, and nothing is written past a
// buffer of exactly the size asked for (AddressSanitizer watches the heap).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/CodePage.h"
#include "platform/Error.h"

namespace {

// Windows-1252 0x80..0x9F; the unassigned five are the C1 controls of the same value.
constexpr char32_t k1252[32] = {0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021,
                                0x2C6,  0x2030, 0x160,  0x2039, 0x152,  0x8D,   0x17D,  0x8F,
                                0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};

// UTF-8 by the book: a sequence is well formed when its lead byte and its trail bytes
// fall in the ranges of the Unicode standard's table of well-formed byte sequences;
// each maximal ill-formed prefix becomes one U+FFFD. nullopt in strict mode for
// ill-formed input.
std::optional<std::u32string> ReferenceUtf8(std::string_view s, bool strict) {
    struct Form {
        unsigned char leadLow, leadHigh, secondLow, secondHigh;
        int length;
    };
    static constexpr Form kForms[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const Form* form = nullptr;
        for (const Form& f : kForms)
            if (byte(i) >= f.leadLow && byte(i) <= f.leadHigh) form = &f;
        std::size_t good = 1;  // bytes that still fit the form
        if (form) {
            for (int k = 1; k < form->length && i + k < s.size(); ++k) {
                unsigned char lo = k == 1 ? form->secondLow : 0x80, hi = k == 1 ? form->secondHigh : 0xBF;
                if (byte(i + k) < lo || byte(i + k) > hi) break;
                ++good;
            }
        }
        if (!form || good < std::size_t(form->length)) {
            if (strict) return std::nullopt;
            out += U'\uFFFD';
            i += good;
            continue;
        }
        char32_t c = form->length == 1 ? byte(i) : byte(i) & (0x7F >> form->length);
        for (int k = 1; k < form->length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
        out += c;
        i += form->length;
    }
    return out;
}

std::string ReferenceToUtf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

// Code points of wide units: a surrogate pair joined, anything else that is no scalar
// value is nullopt.
std::vector<std::optional<char32_t>> Scalars(const std::wstring& w) {
    std::vector<std::optional<char32_t>> out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        auto c = static_cast<std::uint32_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size()) {
            auto d = static_cast<std::uint32_t>(w[i + 1]);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                out.push_back(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            out.push_back(std::nullopt);
        else
            out.push_back(char32_t(c));
    }
    return out;
}

std::optional<char> Reference1252(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return char(c);
    for (int i = 0; i < 32; ++i)
        if (k1252[i] == c) return char(0x80 + i);
    return std::nullopt;
}

// Calls convert(buffer, size) the Win32 way: the size query, the exact buffer, a buffer
// one too small. The result, or nullopt with the last error when the query fails.
template <class CharT, class Convert>
std::optional<std::basic_string<CharT>> Convert3(Convert convert, DWORD& error) {
    SetLastError(0);
    int needed = convert(nullptr, 0);
    if (needed == 0) {
        error = GetLastError();
        return std::nullopt;
    }
    FUZZ_CHECK(needed > 0, "size %d", needed);
    std::vector<CharT> exact(static_cast<std::size_t>(needed));
    int written = convert(exact.data(), needed);
    FUZZ_CHECK(written == needed, "asked for %d, wrote %d", needed, written);
    std::vector<CharT> small(static_cast<std::size_t>(needed - 1 > 0 ? needed - 1 : 1), CharT(0x5A));
    if (needed > 1) {
        SetLastError(0);
        FUZZ_CHECK(convert(small.data(), needed - 1) == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER,
                   "a buffer one too small");
        for (CharT c : small) FUZZ_CHECK(c == CharT(0x5A), "a buffer too small was written to");
    }
    return std::basic_string<CharT>(exact.begin(), exact.end());
}

void MultiByteToWide(UINT codePage, DWORD flags, std::string_view bytes) {
    if (bytes.empty()) return;
    std::vector<char> input(bytes.begin(), bytes.end());  // exactly the bytes, for the sanitizer
    DWORD error = 0;
    auto wide = Convert3<wchar_t>(
        [&](wchar_t* out, int size) {
            return MultiByteToWideChar(codePage, flags, input.data(), int(input.size()), out, size);
        },
        error);
    if (codePage == 1252) {
        FUZZ_CHECK(wide && wide->size() == bytes.size(), "1252 is one character a byte");
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            auto b = static_cast<unsigned char>(bytes[i]);
            char32_t expected = b >= 0x80 && b < 0xA0 ? k1252[b - 0x80] : b;
            FUZZ_CHECK(char32_t((*wide)[i]) == expected, "1252 byte 0x%02X", b);
        }
        // Every byte has its character, so the way back gives the bytes.
        std::vector<char> back(bytes.size());
        BOOL usedDefault = TRUE;
        int n = WideCharToMultiByte(1252, 0, wide->data(), int(wide->size()), back.data(),
                                    int(back.size()), nullptr, &usedDefault);
        FUZZ_CHECK(n == int(bytes.size()) && !usedDefault &&
                       std::memcmp(back.data(), bytes.data(), bytes.size()) == 0,
                   "1252 does not go back to its bytes");
        return;
    }
    bool strict = flags & MB_ERR_INVALID_CHARS;
    auto expected = ReferenceUtf8(bytes, strict);
    if (!expected) {
        FUZZ_CHECK(!wide && error == ERROR_NO_UNICODE_TRANSLATION, "ill-formed UTF-8 accepted");
        return;
    }
    FUZZ_CHECK(wide, "well-formed UTF-8 refused (error %u)", unsigned(error));
    FUZZ_CHECK(std::u32string(wide->begin(), wide->end()) == *expected,
               "UTF-8 decodes otherwise than the reference");
}

void WideToMultiByte(UINT codePage, DWORD flags, bool withDefault, const std::wstring& text) {
    if (text.empty()) return;
    std::vector<wchar_t> input(text.begin(), text.end());
    const char defaultChar = '#';
    bool utf8 = codePage != 1252;
    // CP_UTF8 itself takes neither a default character nor its flag.
    bool report = codePage != CP_UTF8;
    BOOL usedDefault = FALSE;
    DWORD error = 0;
    auto bytes = Convert3<char>(
        [&](char* out, int size) {
            return WideCharToMultiByte(codePage, flags, input.data(), int(input.size()), out, size,
                                       report && withDefault ? &defaultChar : nullptr,
                                       report ? &usedDefault : nullptr);
        },
        error);
    auto scalars = Scalars(text);
    bool anyInvalid = false;
    std::string expected;
    for (const auto& c : scalars) {
        if (utf8) {
            anyInvalid |= !c;
            expected += ReferenceToUtf8(c ? *c : U'\uFFFD');
        } else {
            auto b = c ? Reference1252(*c) : std::nullopt;
            anyInvalid |= !b;
            expected += b ? *b : withDefault ? defaultChar : '?';
        }
    }
    if (utf8 && (flags & WC_ERR_INVALID_CHARS) && anyInvalid) {
        FUZZ_CHECK(!bytes && error == ERROR_NO_UNICODE_TRANSLATION, "no scalar value, yet converted");
        return;
    }
    FUZZ_CHECK(bytes, "conversion refused (error %u)", unsigned(error));
    FUZZ_CHECK(*bytes == expected, "code page %u encodes otherwise than the reference", codePage);
    if (report) FUZZ_CHECK(bool(usedDefault) == anyInvalid, "lpUsedDefaultChar is wrong");
    if (utf8) {
        // What is written is well-formed UTF-8.
        FUZZ_CHECK(ReferenceUtf8(*bytes, true).has_value(), "ill-formed UTF-8 written");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Choices in(data, size);
    std::uint8_t choice = in.Byte();
    static constexpr UINT kPages[] = {CP_UTF8, CP_ACP, 1252, CP_THREAD_ACP};
    UINT codePage = kPages[choice & 3];
    bool strict = choice & 4;
    if (choice & 8) {
        MultiByteToWide(codePage, strict ? MB_ERR_INVALID_CHARS : 0, in.Rest());
        return 0;
    }
    std::wstring text;
    while (in.Size() >= 4) {
        std::uint32_t unit = in.U32();
        // Mostly small values, so that real text and surrogates turn up often.
        if (choice & 16) unit &= 0x1FFFFF;
        if (choice & 32) unit &= 0xFFFF;
        text += static_cast<wchar_t>(unit);
    }
    DWORD flags = strict && codePage != 1252 ? WC_ERR_INVALID_CHARS : 0;
    WideToMultiByte(codePage, flags, choice & 64, text);
    return 0;
}
