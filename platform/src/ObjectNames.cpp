// The process's table of named kernel objects. It holds weak references: a name lives as
// long as its object, and a name whose object has gone may be taken by a new object of
// any kind. Names are case-sensitive; "Local\\" is this system's only session, so it names
// the same object as no prefix, while "Global\\" names form a name space of their own.
#include <map>

#include "KernelObjects.h"

namespace platform::kernel {
namespace {

constexpr std::wstring_view kLocalPrefix = L"Local\\";
constexpr std::wstring_view kGlobalPrefix = L"Global\\";

std::map<std::wstring, std::weak_ptr<Waitable>>& NameTable() {
    static auto* table = new std::map<std::wstring, std::weak_ptr<Waitable>>;
    return *table;
}

}  // namespace

bool ParseObjectName(LPCWSTR name, ObjectName& parsed) {
    std::wstring_view text(name);
    parsed.global = false;
    if (text.starts_with(kGlobalPrefix)) {
        parsed.global = true;
        text.remove_prefix(kGlobalPrefix.size());
    } else if (text.starts_with(kLocalPrefix)) {
        text.remove_prefix(kLocalPrefix.size());
    }
    // A further backslash would name a folder of the object name space, and there is none.
    if (text.find(L'\\') != std::wstring_view::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    parsed.rest.assign(text);
    parsed.key = parsed.global ? std::wstring(kGlobalPrefix) + parsed.rest : parsed.rest;
    return true;
}

std::mutex& NameTableLock() {
    static auto* lock = new std::mutex;  // a leaf lock; never destroyed
    return *lock;
}

std::shared_ptr<Waitable> LookupNameLocked(const std::wstring& key) {
    auto& table = NameTable();
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second.lock();
}

void EnterNameLocked(const std::wstring& key, const std::shared_ptr<Waitable>& object) {
    NameTable()[key] = object;
}

std::shared_ptr<Waitable> FindNamedObject(const std::wstring& key) {
    std::lock_guard lock(NameTableLock());
    return LookupNameLocked(key);
}

void ForgetObjectName(const std::wstring& key) {
    std::lock_guard lock(NameTableLock());
    auto& table = NameTable();
    auto it = table.find(key);
    if (it != table.end() && it->second.expired()) table.erase(it);
}

}  // namespace platform::kernel
