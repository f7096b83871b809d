// The Windows C runtime's wide-string functions over glibc. Case folding comes from the
// platform's own character tables and number parsing runs under the "C" locale of the
// calling thread, so neither changes with a setlocale somewhere else in the process.
#include "platform/CrtString.h"

#include <locale.h>
#include <string.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/Host.h"
#include "platform/Text.h"

namespace {

// Entry points here check their pointers and hand the work to one shared helper per job:
// CompareFolded and CompareAscii for comparing, ChangeCase for case, CopyBounded for copying and
// appending, ToText for formatting, and InClassicLocale, directly or through Clamped, for parsing.
// The copying, formatting and _s case functions report failure in the returned errno_t, whereas
// the parsers and wcstok_s set errno. Helpers trust what the entry points have checked, so a new
// caller of CompareFolded or CopyBounded must do the null checks itself.
locale_t ClassicLocale() {
    static locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Runs f with the thread's locale set to "C".
template <class F>
auto InClassicLocale(F f) {
    // uselocale switches the calling thread only and returns what was in force. f's result is held
    // in a local so that the old locale is back before anything returns to the caller.
    locale_t previous = ::uselocale(ClassicLocale());
    auto result = f();
    ::uselocale(previous);
    return result;
}

// Stops at the first difference or at a terminator both strings share, so a count of size_t(-1)
// means no limit. For "AB" and "abc" the third pair is 0 against 'c', which gives -1.
int CompareFolded(const wchar_t* a, const wchar_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        wchar_t x = platform::ToLowerChar(a[i]), y = platform::ToLowerChar(b[i]);
        // Compares instead of subtracting, because the difference of two extreme wchar_t values
        // might not fit an int.
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

int AsciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Bytes are read as unsigned, so those above 0x7F sort after ASCII even where char is signed. The
// result is a difference and not just a sign: "a" against "C" gives 97 - 99 = -2.
int CompareAscii(const char* a, const char* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        int x = AsciiLower(static_cast<unsigned char>(a[i]));
        int y = AsciiLower(static_cast<unsigned char>(b[i]));
        if (x != y) return x - y;
        if (x == 0) return 0;
    }
    return 0;
}

// Looks for the terminator before mapping anything, so an unterminated buffer is emptied and never
// half converted.
errno_t ChangeCase(wchar_t* str, std::size_t size, wchar_t (*map)(wchar_t)) {
    if (!str) return EINVAL;
    std::size_t n = 0;
    while (n < size && str[n]) ++n;
    if (n == size) {  // not terminated within the buffer
        // With a size of 0 there is no element to write, yet the result is still EINVAL.
        if (size) str[0] = 0;
        return EINVAL;
    }
    for (std::size_t i = 0; i < n; ++i) str[i] = map(str[i]);
    return 0;
}

// Copies at most count characters of src after the first offset characters of dest.
errno_t CopyBounded(wchar_t* dest, std::size_t destSize, std::size_t offset, const wchar_t* src,
                    std::size_t count) {
    // Reading ends at count, so src needs no terminator when it holds at least count characters.
    // Callers guarantee offset < destSize.
    std::size_t n = 0;
    while (n < count && src[n]) ++n;
    // Strictly less, to leave room for the terminator: offset 2 and n 3 need a destSize of at
    // least 6.
    if (offset + n < destSize) {
        std::wmemcpy(dest + offset, src, n);
        dest[offset + n] = 0;
        return 0;
    }
    if (count == _TRUNCATE) {
        // Cannot wrap, as offset < destSize. With destSize 5 and offset 2, "abc" is cut to 5 - 2 -
        // 1 = 2 characters and the terminator lands at index 4.
        std::size_t fit = destSize - offset - 1;
        std::wmemcpy(dest + offset, src, fit);
        dest[offset + fit] = 0;
        return STRUNCATE;
    }
    // Empties the whole destination, so a failed append also loses the text that was there before.
    dest[0] = 0;
    return ERANGE;
}

// Produces digits from the lowest up in a local array, then writes them reversed. The buffer is
// emptied first, so a bad radix or a short buffer leaves an empty string.
errno_t ToText(ULONGLONG magnitude, bool negative, wchar_t* buffer, std::size_t size, int radix) {
    if (!buffer || size == 0) return EINVAL;
    buffer[0] = 0;
    if (radix < 2 || radix > 36) return EINVAL;
    // The longest output is 64 binary digits; a sign fits as well.
    wchar_t digits[66];
    std::size_t n = 0;
    // The body runs at least once, so zero becomes "0" and not an empty string.
    do {
        unsigned d = static_cast<unsigned>(magnitude % radix);
        digits[n++] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'a' + d - 10);
        magnitude /= radix;
    } while (magnitude);
    if (negative) digits[n++] = L'-';
    // The extra one is the terminator: -12 in radix 10 has n = 3 and needs a size of 4.
    if (n + 1 > size) return ERANGE;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
    buffer[n] = 0;
    return 0;
}

// Only radix 10 shows a minus sign; other radixes print the bit pattern in asUnsigned. Callers
// convert at the value's own width first, so an int of -1 in radix 16 gives eight f's and not
// sixteen.
errno_t SignedToText(LONGLONG value, ULONGLONG asUnsigned, wchar_t* buffer, std::size_t size,
                     int radix) {
    // The negation is done in unsigned arithmetic, since negating the lowest LONGLONG as a signed
    // value would overflow.
    if (radix == 10 && value < 0)
        return ToText(0 - static_cast<ULONGLONG>(value), true, buffer, size, radix);
    return ToText(asUnsigned, false, buffer, size, radix);
}

// Room for the longest text, radix 2, plus its terminator: 32 + 1 and 64 + 1. The functions
// without a size argument pass these, so the caller's buffer must really hold the result.
constexpr std::size_t kUnbounded32 = 33, kUnbounded64 = 65;

// Parses at 64 bits and then saturates to the target's range: "3000000000" read as an int gives
// INT_MAX and ERANGE.
template <class T>
T Clamped(const wchar_t* str, long long low, long long high) {
    if (!str) {
        errno = EINVAL;
        return 0;
    }
    long long v = InClassicLocale([str] {
        // Cleared so that an old ERANGE is not taken for this parse. For _wtoi64 the limits below
        // can never be crossed, so wcstoll's own ERANGE is the only sign of overflow.
        errno = 0;
        return std::wcstoll(str, nullptr, 10);
    });
    if (v < low) {
        errno = ERANGE;
        return static_cast<T>(low);
    }
    if (v > high) {
        errno = ERANGE;
        return static_cast<T>(high);
    }
    return static_cast<T>(v);
}

}  // namespace

int _wcsicmp(const wchar_t* string1, const wchar_t* string2) {
    if (!string1 || !string2) return _NLSCMPERROR;
    return CompareFolded(string1, string2, static_cast<std::size_t>(-1));
}

int _wcsnicmp(const wchar_t* string1, const wchar_t* string2, std::size_t count) {
    // Tested before the pointers, so null strings compare equal when count is 0.
    if (count == 0) return 0;
    if (!string1 || !string2) return _NLSCMPERROR;
    return CompareFolded(string1, string2, count);
}

int _stricmp(const char* string1, const char* string2) {
    if (!string1 || !string2) return _NLSCMPERROR;
    return CompareAscii(string1, string2, static_cast<std::size_t>(-1));
}

int _strnicmp(const char* string1, const char* string2, std::size_t count) {
    if (count == 0) return 0;
    if (!string1 || !string2) return _NLSCMPERROR;
    return CompareAscii(string1, string2, count);
}

wchar_t* _wcslwr(wchar_t* str) {
    // The size includes the terminator, so ChangeCase always finds it.
    if (str) ChangeCase(str, std::wcslen(str) + 1, platform::ToLowerChar);
    return str;
}

wchar_t* _wcsupr(wchar_t* str) {
    if (str) ChangeCase(str, std::wcslen(str) + 1, platform::ToUpperChar);
    return str;
}

errno_t _wcslwr_s(wchar_t* str, std::size_t numberOfElements) {
    return ChangeCase(str, numberOfElements, platform::ToLowerChar);
}

errno_t _wcsupr_s(wchar_t* str, std::size_t numberOfElements) {
    return ChangeCase(str, numberOfElements, platform::ToUpperChar);
}

wchar_t* _wcsdup(const wchar_t* strSource) {
    return strSource ? ::wcsdup(strSource) : nullptr;
}
char* _strdup(const char* strSource) {
    return strSource ? ::strdup(strSource) : nullptr;
}

errno_t wcscpy_s(wchar_t* dest, std::size_t destSize, const wchar_t* src) {
    if (!dest || destSize == 0) return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    // The count of -2 is in effect no limit but differs from _TRUNCATE, so a source that is too
    // long gives ERANGE and not a shortened copy.
    return CopyBounded(dest, destSize, 0, src, static_cast<std::size_t>(-2));
}

errno_t wcsncpy_s(wchar_t* dest, std::size_t destSize, const wchar_t* src, std::size_t count) {
    if (!dest && destSize == 0 && count == 0) return 0;
    if (!dest || destSize == 0) return EINVAL;
    if (!src) {
        dest[0] = 0;
        // Copying nothing from null succeeds and leaves an empty string.
        return count == 0 ? 0 : EINVAL;
    }
    return CopyBounded(dest, destSize, 0, src, count);
}

errno_t wcscat_s(wchar_t* dest, std::size_t destSize, const wchar_t* src) {
    return wcsncat_s(dest, destSize, src, static_cast<std::size_t>(-2));
}

errno_t wcsncat_s(wchar_t* dest, std::size_t destSize, const wchar_t* src, std::size_t count) {
    if (!dest || destSize == 0) return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    // The scan is bounded by destSize; passing the check after it establishes the offset <
    // destSize that CopyBounded needs.
    std::size_t offset = 0;
    while (offset < destSize && dest[offset]) ++offset;
    if (offset == destSize) {  // the destination is not even terminated
        dest[0] = 0;
        return EINVAL;
    }
    return CopyBounded(dest, destSize, offset, src, count);
}

wchar_t* wcstok_s(wchar_t* str, const wchar_t* delimiters, wchar_t** context) {
    // A null str means "continue", which needs a position saved in *context by an earlier call.
    if (!delimiters || !context || (!str && !*context)) {
        errno = EINVAL;
        return nullptr;
    }
    return std::wcstok(str, delimiters, context);
}

int _wtoi(const wchar_t* str) {
    return Clamped<int>(str, INT_MIN, INT_MAX);
}
LONG _wtol(const wchar_t* str) {
    return Clamped<LONG>(str, INT32_MIN, INT32_MAX);
}
LONGLONG _wtoi64(const wchar_t* str) {
    return Clamped<LONGLONG>(str, LLONG_MIN, LLONG_MAX);
}

double _wtof(const wchar_t* str) {
    if (!str) {
        errno = EINVAL;
        return 0;
    }
    return InClassicLocale([str] { return std::wcstod(str, nullptr); });
}

LONGLONG _wcstoi64(const wchar_t* str, wchar_t** endptr, int base) {
    if (!str) {
        errno = EINVAL;
        return 0;
    }
    // errno is not cleared here, so a caller that wants to tell overflow from a genuine limit
    // value must clear it beforehand.
    return InClassicLocale([=] { return static_cast<LONGLONG>(std::wcstoll(str, endptr, base)); });
}

ULONGLONG _wcstoui64(const wchar_t* str, wchar_t** endptr, int base) {
    if (!str) {
        errno = EINVAL;
        return 0;
    }
    return InClassicLocale(
        [=] { return static_cast<ULONGLONG>(std::wcstoull(str, endptr, base)); });
}

errno_t _itow_s(int value, wchar_t* buffer, std::size_t size, int radix) {
    return SignedToText(value, static_cast<unsigned>(value), buffer, size, radix);
}
errno_t _ltow_s(LONG value, wchar_t* buffer, std::size_t size, int radix) {
    return SignedToText(value, static_cast<ULONG>(value), buffer, size, radix);
}
errno_t _ultow_s(ULONG value, wchar_t* buffer, std::size_t size, int radix) {
    return ToText(value, false, buffer, size, radix);
}
errno_t _i64tow_s(LONGLONG value, wchar_t* buffer, std::size_t size, int radix) {
    return SignedToText(value, static_cast<ULONGLONG>(value), buffer, size, radix);
}
errno_t _ui64tow_s(ULONGLONG value, wchar_t* buffer, std::size_t size, int radix) {
    return ToText(value, false, buffer, size, radix);
}

wchar_t* _itow(int value, wchar_t* buffer, int radix) {
    // The status is dropped; a radix outside 2 to 36 shows only as an empty string.
    _itow_s(value, buffer, kUnbounded32, radix);
    return buffer;
}
wchar_t* _ltow(LONG value, wchar_t* buffer, int radix) {
    _ltow_s(value, buffer, kUnbounded32, radix);
    return buffer;
}
wchar_t* _ultow(ULONG value, wchar_t* buffer, int radix) {
    _ultow_s(value, buffer, kUnbounded32, radix);
    return buffer;
}
wchar_t* _i64tow(LONGLONG value, wchar_t* buffer, int radix) {
    _i64tow_s(value, buffer, kUnbounded64, radix);
    return buffer;
}
wchar_t* _ui64tow(ULONGLONG value, wchar_t* buffer, int radix) {
    _ui64tow_s(value, buffer, kUnbounded64, radix);
    return buffer;
}

