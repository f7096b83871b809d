// Registry access by a full path that begins with the root key's name
// ("HKEY_CURRENT_USER\Software\Quarrin\Logging"). Static functions, callable from any
// thread; failures are raised as error chains unless a default is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Win32.h"

class CJRegistry {
public:
    // An open key the caller closes, or null (only without bThrow and bCreate). A path
    // of only a root name returns the predefined root key.
    static HKEY RegOpenRegKey(std::wstring_view path, bool bThrow, bool bWrite, bool bCreate,
                              bool bUse64bitHive = false);

    // Without a default every failure raises; with one, a missing key or value or a value
    // that is no string gives the default.
    static std::wstring GetStringValue(std::wstring_view path, std::wstring_view name,
                                       std::optional<std::wstring_view> defaultValue = std::nullopt,
                                       bool bUse64bitHive = false);
    static DWORD GetDWORDValue(std::wstring_view path, std::wstring_view name, DWORD defaultValue,
                               bool bThrow = false, bool bCreate = false);
    // Both create the key and its parents. A null text raises E_FAIL.
    static void SetValue(std::wstring_view path, std::wstring_view name, const wchar_t* text);
    static void SetValue(std::wstring_view path, std::wstring_view name, DWORD value);

    static std::vector<std::wstring> GetSubKeyNames(std::wstring_view path);
    // (name, type) pairs of the values of that type, or of all with type -1.
    static std::vector<std::pair<std::wstring, DWORD>> GetValueNames(std::wstring_view path, LONG type = -1);
    static bool Exists(std::wstring_view path, std::wstring_view name = {}, bool bCreate = false);
};
