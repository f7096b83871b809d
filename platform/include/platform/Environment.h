// The process environment through the Win32 names, and UTF-8 access to it for the
// platform layer.
//
// Every read and change goes through one lock of the platform's, so these functions may
// be called from any number of threads at once. Code that calls getenv/setenv directly
// bypasses that lock and must not run while other threads change the environment.
//
// Names are looked up as Windows does, without regard to ASCII case, an exact match
// first; a change keeps the spelling of a variable that exists in another case.
// Values are stored as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace platform {

// The value of a variable (UTF-8), or nothing when it is not set.
std::optional<std::string> GetEnvironmentValue(std::string_view name);

// Sets a variable, or removes it when value is empty (nullopt). False for an empty name
// or one containing "=".
bool SetEnvironmentValue(std::string_view name, const std::optional<std::string>& value);

}  // namespace platform

// Too small a buffer returns the size needed including the terminator; success returns
// the length without it (0 for an empty value, with ERROR_SUCCESS set). A missing
// variable returns 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

// A null lpValue removes the variable (also one that is not set). An empty name or one
// containing "=" fails with ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);

// Replaces every "%NAME%" of a set variable by its value; a reference to a variable that
// is not set, "%%" and a lone "%" stay as written. Returns the size of the result in
// characters including the terminator, also when the buffer is too small; then the
// buffer holds an empty text (when it has room for one).
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
