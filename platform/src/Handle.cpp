// The handle table: handle values count up from 4 in steps of 4 and are never reused,
// so a stale handle can only ever fail, never reach another object.
#include "platform/Handle.h"

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct HandleTable {
    std::mutex mutex;  // guards entries and next; a leaf lock
    std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> entries;
    ULONG_PTR next = 4;
};

HandleTable& Table() {
    static auto* table = new HandleTable;  // never destroyed: handles may outlive statics
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    ULONG_PTR value = table.next;
    table.next += 4;
    table.entries.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    {
        std::lock_guard lock(table.mutex);
        auto it = table.entries.find(reinterpret_cast<ULONG_PTR>(handle));
        if (it != table.entries.end()) return it->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> last;  // released outside the table lock
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == table.entries.end()) return false;
    last = std::move(it->second);
    table.entries.erase(it);
    return true;
}

}  // namespace platform

BOOL CloseHandle(HANDLE hObject) {
    if (!platform::RemoveHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
