// Module resources: the tables that the generated code of each module registers when
// the module loads, keyed by module handle, and the Win32 lookups over them. An HRSRC
// is the address of one resource's record in its table, so it is checked against the
// registered tables before use and dies with its module's unload.
#include <algorithm>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ModuleLoader.h"
#include "platform/Error.h"
#include "platform/Host.h"
#include "platform/Module.h"
#include "platform/Text.h"

namespace platform {
namespace {

struct Resource {
    ResourceEntry entry;
    // The text of a string resource, converted on first use and kept while the module
    // is loaded, since LoadStringW may hand out a pointer into it.
    std::once_flag textOnce;
    std::wstring text;
};

struct Table {
    const ResourceEntry* source;
    std::unique_ptr<Resource[]> resources;
    std::size_t count;

    bool Holds(const void* record) const {
        auto* first = resources.get();
        return record >= first && record < first + count;
    }
};

struct Registry {
    std::mutex mutex;  // guards tables; a leaf lock
    std::multimap<HMODULE, std::unique_ptr<Table>> tables;
};

Registry& Resources() {
    static auto* registry = new Registry;  // never destroyed: modules unload after statics
    return *registry;
}

// A type or name as the caller gives it: an integer id or a string.
struct Key {
    WORD id = 0;
    std::wstring_view text;  // empty for an integer id
};

std::optional<Key> ParseKey(LPCWSTR value) {
    if (IS_INTRESOURCE(value)) {
        WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(value));
        if (id == 0) return std::nullopt;
        return Key{id, {}};
    }
    std::wstring_view text(value);
    if (text.size() > 1 && text[0] == L'#') {
        unsigned long id = 0;
        for (wchar_t c : text.substr(1)) {
            if (c < L'0' || c > L'9' || id > 0xFFFF) return std::nullopt;
            id = id * 10 + static_cast<unsigned long>(c - L'0');
        }
        if (id == 0 || id > 0xFFFF) return std::nullopt;
        return Key{static_cast<WORD>(id), {}};
    }
    if (text.empty()) return std::nullopt;
    return Key{0, text};
}

bool Matches(const Key& key, const wchar_t* name, WORD id) {
    if (key.text.empty()) return !name && id == key.id;
    return name && CompareNoCase(key.text, name) == 0;
}

const Resource* Find(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    if (!module) module = detail::ProgramModule();
    std::optional<Key> typeKey = ParseKey(type);
    std::optional<Key> nameKey = ParseKey(name);
    Registry& registry = Resources();
    std::lock_guard lock(registry.mutex);
    auto [first, last] = registry.tables.equal_range(module);
    if (first == last) {
        ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool typeFound = false;
    const Resource* exact = nullptr;
    const Resource* neutral = nullptr;
    const Resource* any = nullptr;
    for (auto it = first; it != last && !exact; ++it) {
        const Table& table = *it->second;
        for (std::size_t i = 0; i < table.count && !exact; ++i) {
            const Resource& r = table.resources[i];
            if (!typeKey || !Matches(*typeKey, r.entry.typeName, r.entry.typeId)) continue;
            typeFound = true;
            if (!nameKey || !Matches(*nameKey, r.entry.name, r.entry.nameId)) continue;
            if (r.entry.language == language) exact = &r;
            if (r.entry.language == LANG_NEUTRAL && !neutral) neutral = &r;
            if (!any) any = &r;
        }
    }
    if (const Resource* found = exact ? exact : neutral ? neutral : any) return found;
    ::SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// The record behind an HRSRC, when it belongs to a module that is still loaded.
const Resource* Validate(HRSRC handle) {
    Registry& registry = Resources();
    std::lock_guard lock(registry.mutex);
    for (const auto& [module, table] : registry.tables)
        if (table->Holds(handle)) return static_cast<const Resource*>(handle);
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace

void RegisterModuleResources(const ResourceEntry* entries, std::size_t count) {
    HMODULE module = ModuleOfAddress(entries);
    auto table = std::make_unique<Table>();
    table->source = entries;
    table->resources = std::make_unique<Resource[]>(count);
    table->count = count;
    for (std::size_t i = 0; i < count; ++i) table->resources[i].entry = entries[i];
    Registry& registry = Resources();
    std::lock_guard lock(registry.mutex);
    registry.tables.emplace(module, std::move(table));
}

void UnregisterModuleResources(const ResourceEntry* entries) {
    std::unique_ptr<Table> removed;
    Registry& registry = Resources();
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.tables.begin(); it != registry.tables.end(); ++it) {
        if (it->second->source == entries) {
            removed = std::move(it->second);
            registry.tables.erase(it);
            break;
        }
    }
}

}  // namespace platform

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    return FindResourceExW(hModule, lpType, lpName, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    return const_cast<platform::Resource*>(platform::Find(hModule, lpType, lpName, wLanguage));
}

HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
    const platform::Resource* resource = platform::Validate(hResInfo);
    return resource ? const_cast<BYTE*>(resource->entry.data) : nullptr;
}

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
    const platform::Resource* resource = platform::Validate(hResInfo);
    return resource ? resource->entry.size : 0;
}

LPVOID LockResource(HGLOBAL hResData) {
    return hResData;
}

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax < 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    platform::Resource* resource = nullptr;
    if (uID > 0 && uID <= 0xFFFF)
        resource = const_cast<platform::Resource*>(
            platform::Find(hInstance, RT_STRING, MAKEINTRESOURCEW(uID),
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)));
    else
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    if (!resource) {
        if (cchBufferMax > 0) lpBuffer[0] = L'\0';
        return 0;
    }
    std::call_once(resource->textOnce, [resource] {
        std::string_view bytes(reinterpret_cast<const char*>(resource->entry.data),
                               resource->entry.size);
        if (bytes.ends_with("\r\n"))
            bytes.remove_suffix(2);
        else if (bytes.ends_with('\n'))
            bytes.remove_suffix(1);
        resource->text = platform::FromUtf8(bytes);
    });
    const std::wstring& text = resource->text;
    if (cchBufferMax == 0) {
        // The caller asked for a read-only pointer to the text itself.
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = text.c_str();
        return static_cast<int>(text.size());
    }
    std::size_t n = std::min(text.size(), static_cast<std::size_t>(cchBufferMax - 1));
    std::wmemcpy(lpBuffer, text.data(), n);
    lpBuffer[n] = L'\0';
    return static_cast<int>(n);
}
