// Registry access by full path over the platform's registry functions.
#include "common/JRegistry.h"

#include "common/JException.h"
#include "platform/Text.h"

namespace {

// A path is cut at its backslashes, its first part is looked up in a table of root keys, and the
// rest is opened or created level by level. Reading, writing and listing go through that walk and
// hold the resulting key in a scope guard, which closes it on return or exception but leaves
// predefined roots alone. No handle is kept between calls. A registry error is either raised with
// the path added or answered with a default, null or a shorter list, depending on the method and
// its arguments.
struct Root {
    const wchar_t* name;
    HKEY key;
};
// Names are compared exactly, so the full upper-case form is needed and HKCU finds nothing. The
// same table tells CloseKey which handles must stay open.
const Root kRoots[] = {
    {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}, {L"HKEY_USERS", HKEY_USERS},
    {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

bool IsRoot(HKEY key) {
    for (const Root& r : kRoots)
        if (r.key == key) return true;
    return false;
}

// Closes a key unless it is a predefined root.
void CloseKey(HKEY key) {
    // A path of only a root name yields the predefined handle itself, which this code did not
    // open. Null comes from an open that was allowed to fail.
    if (key && !IsRoot(key)) RegCloseKey(key);
}

// An open key closed at the end of the scope.
class KeyHolder {
public:
    explicit KeyHolder(HKEY key) : m_key(key) {}
    ~KeyHolder() { CloseKey(m_key); }
    // A copy would close the same handle twice.
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    // Null when the key could not be opened and the caller asked for no exception, so such callers
    // test it before use.
    HKEY get() const { return m_key; }

private:
    HKEY m_key;
};

std::vector<std::wstring> SplitPath(std::wstring_view path) {
    std::vector<std::wstring> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find(L'\\', pos);
        if (end == std::wstring_view::npos) end = path.size();
        if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

std::wstring ValuePath(std::wstring_view path, std::wstring_view name) {
    return std::wstring(path) + L"\\" + std::wstring(name);
}

}  // namespace

HKEY CJRegistry::RegOpenRegKey(std::wstring_view path, bool bThrow, bool bWrite, bool bCreate, bool bUse64bitHive) {
    JTRY {
        std::vector<std::wstring> parts = SplitPath(path);
        HKEY root = nullptr;
        if (!parts.empty())
            for (const Root& r : kRoots)
                if (parts[0] == r.name) root = r.key;
        if (!root) {
            // Raised even without bThrow: an empty path or an unknown root is a caller's mistake,
            // not a missing key. Methods that take a default therefore still raise here.
            CJException e = CJException::FromCode(ERR_INVALID_PARAMETER, JSOURCEFILE, __LINE__,
                                                  L"CJRegistry::RegOpenRegKey");
            e.AddInfo(L"Registry key", path);
            throw e;
        }
        HKEY current = root;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            // With bWrite and bCreate, HKEY_CURRENT_USER\Software\Quarrin asks for read and
            // create-subkey rights on Software, and for read and write on Quarrin. The rights are
            // requested on existing levels too, so an account without them fails although the
            // whole path exists. The 64-bit view has to be asked for at each level.
            REGSAM access = KEY_READ | (bUse64bitHive ? KEY_WOW64_64KEY : 0);
            // Creating the next level needs the right to create under this one.
            if (bCreate && i + 1 < parts.size()) access |= KEY_CREATE_SUB_KEY;
            if (bWrite && i + 1 == parts.size()) access |= KEY_WRITE;
            HKEY next = nullptr;
            LSTATUS status =
                bCreate ? RegCreateKeyExW(current, parts[i].c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                          nullptr, &next, nullptr)
                        : RegOpenKeyExW(current, parts[i].c_str(), 0, access, &next);
            // The parent is closed before the status is looked at, so neither the error exits nor
            // the next round leaks it. CloseKey skips the root in the first round.
            CloseKey(current);
            if (status != ERROR_SUCCESS) {
                // Any failure to open gives null here, a denied access as well as a missing key.
                // With bCreate a failure is raised whatever bThrow says.
                if (!bThrow && !bCreate) return nullptr;
                CJException e = CJException::FromWin32(static_cast<DWORD>(status), JSOURCEFILE, __LINE__,
                                                       L"CJRegistry::RegOpenRegKey");
                e.AddEntry(JErrorText(ERR_OPEN_REGISTRY_KEY), ERR_OPEN_REGISTRY_KEY);
                e.AddInfo(L"Registry key", path);
                throw e;
            }
            current = next;
        }
        return current;
    }
    JCATCH(L"CJRegistry::RegOpenRegKey")
}

std::wstring CJRegistry::GetStringValue(std::wstring_view path, std::wstring_view name,
                                        std::optional<std::wstring_view> defaultValue, bool bUse64bitHive) {
    JTRY {
        try {
            KeyHolder key(RegOpenRegKey(path, !defaultValue, false, false, bUse64bitHive));
            // Null is possible only with a default, because without one the call above raises; the
            // dereference relies on that.
            if (!key.get()) return std::wstring(*defaultValue);
            std::wstring valueName(name);
            DWORD type = 0, size = 0;
            LSTATUS status = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size);
            // Text with environment variables is accepted but returned unexpanded; ReadConfig
            // expands it itself.
            if (status == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) status = ERROR_INVALID_DATA;
            std::wstring text;
            if (status == ERROR_SUCCESS) {
                // The stored data may lack a terminator, so one zero character is added. A
                // four-character text with its terminator reports 10 bytes and gets 10 / 2 + 1 = 6
                // characters; without it, 8 bytes give 5 and the last stays zero.
                text.assign(size / sizeof(wchar_t) + 1, L'\0');
                DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
                status = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type,
                                          reinterpret_cast<BYTE*>(text.data()), &bytes);
                // Cuts the spare characters off, and with them anything after an embedded zero.
                text.resize(std::wcslen(text.c_str()));
            }
            if (status != ERROR_SUCCESS) {
                // Also covers a value that grew between the two queries and no longer fits.
                if (defaultValue) return std::wstring(*defaultValue);
                JTHROW_WIN32(static_cast<DWORD>(status), L"CJRegistry::GetStringValue");
            }
            return text;
        } catch (CJException& e) {
            // Every failure inside, also of opening the key, carries the value's context.
            e.AddEntry(JErrorText(ERR_READ_REGISTRY_VALUE), ERR_READ_REGISTRY_VALUE);
            e.AddInfo(L"Registry key", ValuePath(path, name));
            e.AddInfo(L"bUse64bitHive", bUse64bitHive ? 1 : 0);
            // Rethrows the same object, caught by reference, so the entries added above travel
            // with it.
            throw;
        }
    }
    JCATCH(L"CJRegistry::GetStringValue")
}

DWORD CJRegistry::GetDWORDValue(std::wstring_view path, std::wstring_view name, DWORD defaultValue, bool bThrow,
                                bool bCreate) {
    // The buffer is exactly 4 bytes, so longer data comes back as ERROR_MORE_DATA; it is turned
    // into the same error as a wrong type, since both mean that the value is no DWORD. With
    // bCreate a failure to create the key raises even if bThrow is false.
    JTRY {
        KeyHolder key(RegOpenRegKey(path, bThrow, false, bCreate));
        if (!key.get()) return defaultValue;
        std::wstring valueName(name);
        DWORD type = 0, value = 0, size = sizeof value;
        LSTATUS status =
            RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        if (status == ERROR_SUCCESS && type != REG_DWORD) status = ERROR_INVALID_DATA;
        if (status == ERROR_MORE_DATA) status = ERROR_INVALID_DATA;
        if (status != ERROR_SUCCESS) {
            if (!bThrow) return defaultValue;
            CJException e = CJException::FromWin32(static_cast<DWORD>(status), JSOURCEFILE, __LINE__,
                                                   L"CJRegistry::GetDWORDValue");
            e.AddEntry(JErrorText(ERR_READ_REGISTRY_VALUE), ERR_READ_REGISTRY_VALUE);
            e.AddInfo(L"Registry key", ValuePath(path, name));
            throw e;
        }
        return value;
    }
    JCATCH(L"CJRegistry::GetDWORDValue")
}

namespace {
void WriteValue(std::wstring_view path, std::wstring_view name, DWORD type, const BYTE* data, DWORD size) {
    // Opened with bThrow, so the key is never null here. The size passed on is in bytes, not
    // characters.
    KeyHolder key(CJRegistry::RegOpenRegKey(path, true, true, true));
    std::wstring valueName(name);
    LSTATUS status = RegSetValueExW(key.get(), valueName.c_str(), 0, type, data, size);
    if (status != ERROR_SUCCESS) {
        CJException e =
            CJException::FromWin32(static_cast<DWORD>(status), JSOURCEFILE, __LINE__, L"CJRegistry::SetValue");
        e.AddEntry(JErrorText(ERR_WRITE_REGISTRY_VALUE), ERR_WRITE_REGISTRY_VALUE);
        e.AddInfo(L"Registry key", ValuePath(path, name));
        throw e;
    }
}
}  // namespace

void CJRegistry::SetValue(std::wstring_view path, std::wstring_view name, const wchar_t* text) {
    // The size includes the terminator, which a REG_SZ value should carry: abc is written as (3 +
    // 1) * 2 = 8 bytes.
    JTRY {
        if (!text) JTHROW_HR(E_FAIL, L"CJRegistry::SetValue");
        DWORD size = static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t));
        WriteValue(path, name, REG_SZ, reinterpret_cast<const BYTE*>(text), size);
    }
    JCATCH(L"CJRegistry::SetValue")
}

void CJRegistry::SetValue(std::wstring_view path, std::wstring_view name, DWORD value) {
    JTRY { WriteValue(path, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value); }
    JCATCH(L"CJRegistry::SetValue")
}

std::vector<std::wstring> CJRegistry::GetSubKeyNames(std::wstring_view path) {
    JTRY {
        std::vector<std::wstring> names;
        KeyHolder key(RegOpenRegKey(path, false, false, false));
        if (!key.get()) return names;
        for (DWORD index = 0;; ++index) {
            // A key name has at most 255 characters, which leaves room for the terminator.
            wchar_t name[256];
            // Set anew in each round, because the call replaces the capacity with the length of
            // the name found.
            DWORD length = 256;
            // Any error ends the list, not only the end of the keys, so the caller gets the names
            // collected so far.
            if (RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            names.emplace_back(name, length);
        }
        return names;
    }
    JCATCH(L"CJRegistry::GetSubKeyNames")
}

std::vector<std::pair<std::wstring, DWORD>> CJRegistry::GetValueNames(std::wstring_view path, LONG type) {
    JTRY {
        std::vector<std::pair<std::wstring, DWORD>> values;
        KeyHolder key(RegOpenRegKey(path, false, false, false));
        if (!key.get()) return values;
        std::wstring name(16384, L'\0');
        for (DWORD index = 0;; ++index) {
            // The limit for a value name is 16,383 characters plus the terminator. The large
            // buffer is shared by all rounds, but the length must be reset each time.
            DWORD length = 16384, valueType = 0;
            if (RegEnumValueW(key.get(), index, name.data(), &length, nullptr, &valueType, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            // Only the first length characters belong to this name; the rest of the buffer may
            // hold remains of a longer one.
            if (type == -1 || static_cast<DWORD>(type) == valueType) values.emplace_back(name.substr(0, length), valueType);
        }
        return values;
    }
    JCATCH(L"CJRegistry::GetValueNames")
}

bool CJRegistry::Exists(std::wstring_view path, std::wstring_view name, bool bCreate) {
    // An empty name asks about the key alone. Otherwise the names are listed through a second
    // handle and compared without regard to case, as the registry does. With bCreate the question
    // itself creates a missing key and its parents, so an empty name then gives true or an
    // exception.
    JTRY {
        KeyHolder key(RegOpenRegKey(path, false, false, bCreate));
        if (!key.get()) return false;
        if (name.empty()) return true;
        for (const auto& value : GetValueNames(path))
            if (platform::CompareNoCase(value.first, name) == 0) return true;
        return false;
    }
    JCATCH(L"CJRegistry::Exists")
}
