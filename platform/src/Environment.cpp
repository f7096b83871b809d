// The environment behind one lock: getenv and setenv of the C library are not safe
// against each other, so every read and change of the platform goes through here.
// Windows looks names up without regard to case; the POSIX environment is
// case-sensitive, so an exact match wins and a match in another case is the fallback.
#include "platform/Environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <vector>

#include "platform/Error.h"
#include "platform/Host.h"

namespace {

std::mutex& EnvironmentMutex() {
    static auto* mutex = new std::mutex;  // guards environ; a leaf lock
    return *mutex;
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool ValidName(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The names as spelled in the environment that match name: the exact one first. Call
// with the lock held.
std::vector<std::string> MatchingNames(std::string_view name) {
    std::vector<std::string> names;
    bool exact = false;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        std::string_view entryName = text.substr(0, text.find('='));
        if (entryName == name)
            exact = true;
        else if (SameNameNoCase(entryName, name))
            names.emplace_back(entryName);
    }
    if (exact) names.insert(names.begin(), std::string(name));
    return names;
}

}  // namespace

namespace platform {

std::optional<std::string> GetEnvironmentValue(std::string_view name) {
    if (!ValidName(name)) return std::nullopt;
    std::lock_guard lock(EnvironmentMutex());
    std::vector<std::string> names = MatchingNames(name);
    if (names.empty()) return std::nullopt;
    const char* value = ::getenv(names.front().c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

bool SetEnvironmentValue(std::string_view name, const std::optional<std::string>& value) {
    if (!ValidName(name)) return false;
    std::lock_guard lock(EnvironmentMutex());
    std::vector<std::string> names = MatchingNames(name);
    if (value) {
        std::string target = names.empty() ? std::string(name) : names.front();
        return ::setenv(target.c_str(), value->c_str(), 1) == 0;
    }
    for (const std::string& existing : names) ::unsetenv(existing.c_str());
    return true;
}

}  // namespace platform

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::optional<std::string> value = platform::GetEnvironmentValue(platform::ToUtf8(lpName));
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::wstring text = platform::FromUtf8(*value);
    DWORD length = static_cast<DWORD>(text.size());
    if (!lpBuffer || nSize <= length) return length + 1;
    std::wmemcpy(lpBuffer, text.data(), text.size());
    lpBuffer[length] = L'\0';
    SetLastError(ERROR_SUCCESS);  // tells an empty value from a failure
    return length;
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    std::string name = lpName ? platform::ToUtf8(lpName) : std::string();
    if (!ValidName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::string> value;
    if (lpValue) value = platform::ToUtf8(lpValue);
    if (!platform::SetEnvironmentValue(name, value)) {
        platform::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring_view source = lpSrc;
    std::wstring result;
    std::size_t i = 0;
    while (i < source.size()) {
        std::size_t open = source.find(L'%', i);
        if (open == std::wstring_view::npos) {
            result += source.substr(i);
            break;
        }
        result += source.substr(i, open - i);
        std::size_t close = source.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {  // a lone "%" and what follows stay
            result += source.substr(open);
            break;
        }
        std::wstring_view reference = source.substr(open, close + 1 - open);
        std::wstring_view name = reference.substr(1, reference.size() - 2);
        std::optional<std::string> value;
        if (!name.empty()) value = platform::GetEnvironmentValue(platform::ToUtf8(name));
        if (value)
            result += platform::FromUtf8(*value);
        else
            result += reference;
        i = close + 1;
    }
    DWORD needed = static_cast<DWORD>(result.size()) + 1;
    if (lpDst && nSize >= needed) {
        std::wmemcpy(lpDst, result.data(), result.size());
        lpDst[result.size()] = L'\0';
    } else if (lpDst && nSize > 0) {
        lpDst[0] = L'\0';
    }
    return needed;
}
