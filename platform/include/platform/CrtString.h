// The wide-string functions of the Windows C runtime that glibc lacks, with their Windows
// meaning: case-insensitive comparison, case change in place, the bounds-checked copies,
// number parsing and number-to-text conversion, and error texts.
//
// Case-insensitive functions fold with the platform's locale-independent Unicode case
// mapping (Text.h), so é and É are equal in every process, where the Windows "C" locale
// folds A-Z only. The narrow _stricmp/_strnicmp fold ASCII only. "long" in the Windows names
// is 32 bits (_wtol, _ltow: LONG). glibc's own wcstol/wcstoul keep their 64-bit long; use
// _wcstoi64 or _wtol for Windows ranges. Number parsing and _wtof never depend on the
// process locale. Where the Windows runtime would call its invalid-parameter handler, these
// return EINVAL (or _NLSCMPERROR for a comparison) and empty the destination when there is
// one. Safe from any thread.
#pragma once

#include <cstddef>

#include "platform/Types.h"


#define _TRUNCATE (static_cast<std::size_t>(-1))
#define STRUNCATE 80
#define _NLSCMPERROR 2147483647

int _wcsicmp(const wchar_t* string1, const wchar_t* string2);
int _wcsnicmp(const wchar_t* string1, const wchar_t* string2, std::size_t count);
int _stricmp(const char* string1, const char* string2);
int _strnicmp(const char* string1, const char* string2, std::size_t count);

wchar_t* _wcslwr(wchar_t* str);
wchar_t* _wcsupr(wchar_t* str);
errno_t _wcslwr_s(wchar_t* str, std::size_t numberOfElements);
errno_t _wcsupr_s(wchar_t* str, std::size_t numberOfElements);

// Copies allocated with malloc: release them with free.
wchar_t* _wcsdup(const wchar_t* strSource);
char* _strdup(const char* strSource);

// The bounds-checked copies: ERANGE (destination emptied) when the result does not fit,
// except that count _TRUNCATE copies what fits and returns STRUNCATE.
errno_t wcscpy_s(wchar_t* dest, std::size_t destSize, const wchar_t* src);
errno_t wcsncpy_s(wchar_t* dest, std::size_t destSize, const wchar_t* src, std::size_t count);
errno_t wcscat_s(wchar_t* dest, std::size_t destSize, const wchar_t* src);
errno_t wcsncat_s(wchar_t* dest, std::size_t destSize, const wchar_t* src, std::size_t count);

template <std::size_t N>
errno_t wcscpy_s(wchar_t (&dest)[N], const wchar_t* src) {
    return wcscpy_s(dest, N, src);
}
template <std::size_t N>
errno_t wcsncpy_s(wchar_t (&dest)[N], const wchar_t* src, std::size_t count) {
    return wcsncpy_s(dest, N, src, count);
}
template <std::size_t N>
errno_t wcscat_s(wchar_t (&dest)[N], const wchar_t* src) {
    return wcscat_s(dest, N, src);
}

// Same as the three-argument wcstok of the C standard.
wchar_t* wcstok_s(wchar_t* str, const wchar_t* delimiters, wchar_t** context);

// Parsing: leading white space, an optional sign, digits. Out of range: the nearest limit
// and errno ERANGE. No digits: 0.
int _wtoi(const wchar_t* str);
LONG _wtol(const wchar_t* str);
LONGLONG _wtoi64(const wchar_t* str);
double _wtof(const wchar_t* str);
LONGLONG _wcstoi64(const wchar_t* str, wchar_t** endptr, int base);
ULONGLONG _wcstoui64(const wchar_t* str, wchar_t** endptr, int base);

// Number to text in radix 2 to 36 (lower-case digits). A negative value has a sign in
// radix 10 only; in other radices its bits are written as unsigned, as Windows does.
errno_t _itow_s(int value, wchar_t* buffer, std::size_t size, int radix);
errno_t _ltow_s(LONG value, wchar_t* buffer, std::size_t size, int radix);
errno_t _ultow_s(ULONG value, wchar_t* buffer, std::size_t size, int radix);
errno_t _i64tow_s(LONGLONG value, wchar_t* buffer, std::size_t size, int radix);
errno_t _ui64tow_s(ULONGLONG value, wchar_t* buffer, std::size_t size, int radix);
// Unbounded forms: the buffer must hold 33 (65 for 64 bits) characters.
wchar_t* _itow(int value, wchar_t* buffer, int radix);
wchar_t* _ltow(LONG value, wchar_t* buffer, int radix);
wchar_t* _ultow(ULONG value, wchar_t* buffer, int radix);
wchar_t* _i64tow(LONGLONG value, wchar_t* buffer, int radix);
wchar_t* _ui64tow(ULONGLONG value, wchar_t* buffer, int radix);

// The C library's English text for an errno value (never translated); a text longer than
// the buffer is cut to fit.
