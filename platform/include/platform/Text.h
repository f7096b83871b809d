// Character classes and case mapping that do not depend on the process locale: a letter
// such as é is a letter everywhere, and case-insensitive comparisons fold the same way
// in every process (simple Unicode case mapping).
#pragma once

#include <string>
#include <string_view>

#include "platform/Types.h"

namespace platform {

bool IsAlphaChar(wchar_t c);
bool IsDigitChar(wchar_t c);  // ASCII 0-9 only
bool IsAlnumChar(wchar_t c);
bool IsSpaceChar(wchar_t c);
bool IsUpperChar(wchar_t c);
bool IsLowerChar(wchar_t c);
wchar_t ToUpperChar(wchar_t c);
wchar_t ToLowerChar(wchar_t c);

std::wstring ToUpper(std::wstring_view text);
std::wstring ToLower(std::wstring_view text);

// The text folded for case-insensitive comparison and keys (lower case of each character).
std::wstring FoldCase(std::wstring_view text);

// <0, 0, >0 as the folded texts compare, character by character.
int CompareNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
