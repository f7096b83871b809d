// Inside the kernel emulation: what threads, events and mutexes share so that one wait
// can cover several of them. All waitable state sits under one lock, StateLock(): a wait
// on several objects then sees and acquires them in one step, and a signal hands the
// object straight to the waiter it releases (the waiter is told its result, it does not
// race for it), so an automatic-reset event releases exactly one waiter and no wake-up is
// lost. Each thread blocks on a condition variable of its own.
//
// Lock order: StateLock() before the name table's lock; nothing is taken under the name
// table's lock. No kernel object may be destroyed under StateLock(): its destructor takes
// the name table's lock, and a system-wide mutex closes its file.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Handle.h"
#include "platform/Kernel.h"

namespace platform::kernel {

struct WaitBlock;
class Mutex;

// What the kernel knows of a thread, made at its first call that needs it and ended when
// the thread ends (which abandons the mutexes it still owns).
struct ThreadState {
    DWORD id = 0;
    std::condition_variable wake;               // this thread's waits block here
    std::vector<std::shared_ptr<Mutex>> owned;  // guarded by StateLock()
};

ThreadState& CurrentThread();

// Guards every waitable object's state, every waiter list and every owned list.
std::mutex& StateLock();

class Waitable : public KernelObject {
public:
    // All of these run under StateLock().
    virtual bool IsSignaledFor(const ThreadState& thread) const = 0;
    // The part of an acquisition that lies outside this process (a lock file), tried
    // once every object of the wait is signalled; Undo gives it back when another object
    // of a wait-all could not follow.
    virtual bool TryAcquireOutside(ThreadState&) { return true; }
    virtual void UndoAcquireOutside(ThreadState&) {}
    // Consumes the signal for the thread; true when that made it the owner of an
    // abandoned mutex.
    virtual bool Acquire(ThreadState& thread) = 0;
    // True when the object can be signalled from outside this process, without notice:
    // waits on it look again at short intervals.
    virtual bool NeedsPolling() const { return false; }

    std::vector<WaitBlock*> waiters;  // guarded by StateLock(), in order of arrival
};

// Under StateLock(), after the object became signalled: hands it to its waiters in
// order of arrival, as long as it stays signalled.
void WakeWaiters(Waitable& object);

// Under StateLock(): the thread gives up every mutex it owns, as abandoned. The
// references come back so that they are dropped after the lock is released.
std::vector<std::shared_ptr<Mutex>> AbandonOwnedMutexes(ThreadState& thread);

// Names of kernel objects. A name is valid when, after an optional "Local\\" or
// "Global\\" prefix, it holds no backslash; its key in the name table drops "Local\\".
struct ObjectName {
    std::wstring key;   // the name table's key
    std::wstring rest;  // the name without its prefix
    bool global = false;
};
// False with ERROR_PATH_NOT_FOUND for an invalid name.
bool ParseObjectName(LPCWSTR name, ObjectName& parsed);

// The object of that name when one lives, else null.
std::shared_ptr<Waitable> FindNamedObject(const std::wstring& key);
// The living object of that name (existed = true) or, when there is none, the one make()
// returns, entered under the name. Runs make() under the name table's lock, so make()
// takes no other lock. A null from make() enters nothing.
template <class Make>
std::shared_ptr<Waitable> FindOrCreateNamedObject(const std::wstring& key, Make&& make,
                                                  bool& existed);
// From a named object's destructor: forgets the name unless it names a newer object.
void ForgetObjectName(const std::wstring& key);

// The name table, for the template above.
std::mutex& NameTableLock();
std::shared_ptr<Waitable> LookupNameLocked(const std::wstring& key);
void EnterNameLocked(const std::wstring& key, const std::shared_ptr<Waitable>& object);

template <class Make>
std::shared_ptr<Waitable> FindOrCreateNamedObject(const std::wstring& key, Make&& make,
                                                  bool& existed) {
    std::lock_guard lock(NameTableLock());
    if (auto found = LookupNameLocked(key)) {
        existed = true;
        return found;
    }
    existed = false;
    std::shared_ptr<Waitable> made = make();
    if (made) EnterNameLocked(key, made);
    return made;
}

// Creates a named or unnamed object: make(name) builds a new one (null with the error set
// when it cannot), T is the kind the name must hold. Sets ERROR_ALREADY_EXISTS or
// ERROR_SUCCESS as CreateEventW and CreateMutexW do. existed tells which.
template <class T, class Make>
HANDLE CreateKernelObject(LPCWSTR name, Make&& make, bool& existed) {
    existed = false;
    std::shared_ptr<Waitable> object;
    if (name && *name) {
        ObjectName parsed;
        if (!ParseObjectName(name, parsed)) return nullptr;
        object = FindOrCreateNamedObject(
            parsed.key, [&] { return std::shared_ptr<Waitable>(make(&parsed)); }, existed);
    } else {
        object = make(static_cast<const ObjectName*>(nullptr));
    }
    if (!object) return nullptr;
    if (!std::dynamic_pointer_cast<T>(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE handle = InsertHandle(std::move(object));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Opens a named object of kind T for OpenEventW and OpenMutexW; fallback(parsed) may
// supply one that does not live in this process yet (null when there is none).
template <class T, class Fallback>
HANDLE OpenKernelObject(LPCWSTR name, Fallback&& fallback) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ObjectName parsed;
    if (!ParseObjectName(name, parsed)) return nullptr;
    std::shared_ptr<Waitable> object = FindNamedObject(parsed.key);
    if (!object) {
        bool existed = false;
        object = FindOrCreateNamedObject(
            parsed.key, [&] { return fallback(parsed); }, existed);
    }
    if (!object) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!std::dynamic_pointer_cast<T>(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return InsertHandle(std::move(object));
}

}  // namespace platform::kernel
