// Code-page conversion and text detection with the Win32 names and contracts.
//
// Code pages: CP_UTF8; CP_ACP, CP_THREAD_ACP and CP_OEMCP, which are UTF-8 on this
// platform; 1252 (Windows Latin 1). Anything else fails with ERROR_INVALID_PARAMETER.
// wchar_t holds one code point (32 bits), so text beyond U+FFFF is one wchar_t, not a
// surrogate pair; a surrogate pair that arrives in wchar_t units is joined when encoding.
// Size queries follow Win32: an output size of 0 returns the count needed, a length of -1
// means terminated input, counted with its terminator. Failures return 0 and set the
// last error (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
// ERROR_NO_UNICODE_TRANSLATION). All functions are safe from any thread.
//
// Differences from Windows: 1252 has no best-fit mapping (a character outside the code
// page always becomes the default character); for the UTF-8 aliases (CP_ACP and friends)
// the flags meant for other code pages are ignored and lpDefaultChar is not refused, so
// that old code written for an ANSI code page keeps working; lpUsedDefaultChar then tells
// whether a character had to be replaced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_SYMBOL 42
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

UINT GetACP();    // 65001
UINT GetOEMCP();  // 65001
BOOL IsValidCodePage(UINT CodePage);

// ---- Unicode detection --------------------------------------------------------------------

#define IS_TEXT_UNICODE_ASCII16 0x0001
#define IS_TEXT_UNICODE_REVERSE_ASCII16 0x0010
#define IS_TEXT_UNICODE_STATISTICS 0x0002
#define IS_TEXT_UNICODE_REVERSE_STATISTICS 0x0020
#define IS_TEXT_UNICODE_CONTROLS 0x0004
#define IS_TEXT_UNICODE_REVERSE_CONTROLS 0x0040
#define IS_TEXT_UNICODE_SIGNATURE 0x0008
#define IS_TEXT_UNICODE_REVERSE_SIGNATURE 0x0080
#define IS_TEXT_UNICODE_ILLEGAL_CHARS 0x0100
#define IS_TEXT_UNICODE_ODD_LENGTH 0x0200
#define IS_TEXT_UNICODE_DBCS_LEADBYTE 0x0400
#define IS_TEXT_UNICODE_NULL_BYTES 0x1000
#define IS_TEXT_UNICODE_UNICODE_MASK 0x000F
#define IS_TEXT_UNICODE_REVERSE_MASK 0x00F0
#define IS_TEXT_UNICODE_NOT_UNICODE_MASK 0x0F00
#define IS_TEXT_UNICODE_NOT_ASCII_MASK 0xF000

// Whether iSize bytes look like UTF-16, read as little-endian 16-bit units. On input
// *lpiResult selects the tests (null: all); on output it holds the selected tests that
// passed. TRUE when a UTF-16 test (UNICODE_MASK) or a byte-swapped one (REVERSE_MASK)
// passed and no selected NOT_UNICODE test did.
//
// The statistics rule: a unit is "wide-looking" when its high byte is 0x00 to 0x08 and its
// low byte is not zero: zero-extended ASCII and the scripts from U+0100 to U+08FF (Latin
// extensions, Greek, Cyrillic, Hebrew, Arabic...). STATISTICS passes when more than half
// of the whole units are wide-looking and more of them are wide-looking than are
// wide-looking with their bytes swapped; REVERSE_STATISTICS is the same on swapped units.
// Narrow text has no bytes below 0x09 and so never passes, whatever its length, and
// neither do ASCII16 or CONTROLS, which also need zero bytes. The price: UTF-16 made only of
// characters from U+0900 up (CJK, say) without a byte-order mark is not recognised.
BOOL IsTextUnicode(const VOID* lpv, int iSize, int* lpiResult);

namespace platform {

// UTF-16 bytes of a text, with no byte-order mark. Code points above U+FFFF become
// surrogate pairs; a wchar_t that already is a surrogate is written as it is (so UTF-16
// units held one per wchar_t survive); values above U+10FFFF become U+FFFD.
std::string WideToUtf16Bytes(std::wstring_view text, bool bigEndian);

// Text of UTF-16 bytes: surrogate pairs are joined, an unpaired surrogate becomes U+FFFD,
// an odd last byte is dropped, a byte-order mark is kept as U+FEFF. Zero units stay.
std::wstring Utf16BytesToWide(const void* bytes, std::size_t byteCount, bool bigEndian);

}  // namespace platform
