// The process-wide handle table. Every kernel object (thread, event, mutex, file...) is
// reference-counted: a HANDLE names a table entry holding one reference, and a function
// working on the object takes a reference of its own, so closing a handle while another
// thread waits on it or reads through it never frees the object under that thread.
// Handle values are never reused within a process.
#pragma once

#include <memory>

#include "platform/Error.h"
#include "platform/Types.h"

namespace platform {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// Adds an entry for the object and returns its new handle.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null (with ERROR_INVALID_HANDLE set) when the handle
// is not open or names an object of another kind.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object) ::SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// Removes an entry; false when the handle was not open.
bool RemoveHandle(HANDLE handle);

}  // namespace platform

BOOL CloseHandle(HANDLE hObject);
