// The Win32 kernel's threads and synchronisation objects: threads, events, mutexes,
// waits, critical sections, interlocked operations, sleeps and tick counts, with the
// standard names, values and documented behaviour. Every function may be called from any
// thread. Threads, events and mutexes are handles of the process-wide handle table
// (Handle.h): closing a handle while another thread waits on the object is safe, the
// waiter still returns when the object is signalled or its time-out passes.
//
// Named events and mutexes share one name space per process; names are case-sensitive,
// "Local\\" names the same object as no prefix, "Global\\" a separate one. A mutex whose
// name starts with "Global\\" is system-wide: processes using the same platform folder
// exclude each other through a lock file under <platform folder>/locks/. Everything else
// lives in this process only.
//
// Failures return the documented failure value (null, FALSE, WAIT_FAILED, (DWORD)-1) and
// set GetLastError.
#pragma once

#include <atomic>
#include <type_traits>

#include "platform/Handle.h"
#include "platform/Types.h"

// ---- Constants ----------------------------------------------------------------------------

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define STILL_ACTIVE 259
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define THREAD_MODE_BACKGROUND_BEGIN 0x00010000
#define THREAD_MODE_BACKGROUND_END 0x00020000

#define SYNCHRONIZE 0x00100000L
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x001F0003
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS 0x001F0001

#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001

#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// ---- Threads ------------------------------------------------------------------------------

// Starts a thread running lpStartAddress(lpParameter); with CREATE_SUSPENDED it waits for
// ResumeThread. The handle is signalled when the routine has returned; the thread holds
// its own reference, so the handle may be closed at once. A routine that lets an
// exception escape ends the process. Fails with ERROR_NOT_ENOUGH_MEMORY when no thread
// can be started, ERROR_INVALID_PARAMETER for a null routine or an unknown flag.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
// The previous suspend count; (DWORD)-1 for a handle that is no thread.
DWORD ResumeThread(HANDLE hThread);
// STILL_ACTIVE while the routine runs, then its result.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// The kernel's thread id: a small positive number, unique among the live threads.
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE Thread);
DWORD GetCurrentProcessId();
// Priorities are kept and reported but change nothing in scheduling.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
BOOL SwitchToThread();

// ---- Events and mutexes -------------------------------------------------------------------

// Security attributes and desired access are accepted and ignored. Creating an object
// under an existing name opens it (ERROR_ALREADY_EXISTS, the other arguments unused); a
// name held by an object of another kind fails with ERROR_INVALID_HANDLE, a name with a
// backslash after the optional prefix with ERROR_PATH_NOT_FOUND. Opening a name that
// does not exist fails with ERROR_FILE_NOT_FOUND.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                      DWORD dwDesiredAccess);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// An automatic-reset event releases exactly one waiter per set; a manual-reset event
// releases every waiter until it is reset.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Re-entrant: the owner may acquire again and must release as often. A mutex whose owning
// thread (or, for a system-wide mutex, process) ends while holding it is abandoned: the
// next acquirer gets WAIT_ABANDONED(_0 + i) and owns it.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                      DWORD dwDesiredAccess);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// ---- Waits --------------------------------------------------------------------------------

// Waits on threads, events and mutexes: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i,
// WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE (a handle that is not open or
// not waitable) or ERROR_INVALID_PARAMETER (a count outside 1..MAXIMUM_WAIT_OBJECTS, one
// handle twice with bWaitAll). A time-out of 0 only tests; INFINITE never ends. With
// bWaitAll the objects are acquired together or not at all. There are no APCs here, so
// bAlertable changes nothing.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds, BOOL bAlertable);

// ---- Sleeps and clocks --------------------------------------------------------------------

void Sleep(DWORD dwMilliseconds);
// Always 0: no APC can end the sleep early.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
// Milliseconds since the system started (including suspended time); GetTickCount wraps
// after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// ---- Critical sections --------------------------------------------------------------------

namespace platform {
class CriticalSectionLock;
}

// A re-entrant lock of this process, cheaper than a mutex and not waitable. Leaving a
// section the caller does not own is ignored. The fields are the platform's own.
struct CRITICAL_SECTION {
    platform::CriticalSectionLock* LockImplementation;
    ULONG_PTR SpinCount;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
typedef CRITICAL_SECTION* PCRITICAL_SECTION;

// Throws std::bad_alloc when out of memory; the two BOOL forms return FALSE with
// ERROR_NOT_ENOUGH_MEMORY instead. The spin count is kept and changes nothing.
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount,
                                 DWORD Flags);
DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Interlocked operations ---------------------------------------------------------------
// Sequentially consistent, as full barriers. The target must be naturally aligned.

namespace platform {
template <class T>
std::atomic_ref<T> AtomicAt(T volatile* target) {
    return std::atomic_ref<T>(*const_cast<T*>(target));
}
// The new value after an atomic add: wraps like the machine word (atomic arithmetic
// wraps, but redoing the add in signed arithmetic would overflow).
template <class T>
T AddWrapping(T value, T addend) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(value) + static_cast<U>(addend));
}
}  // namespace platform

inline LONG InterlockedIncrement(LONG volatile* Addend) {
    return platform::AddWrapping(platform::AtomicAt(Addend).fetch_add(1), LONG(1));
}
inline LONG InterlockedDecrement(LONG volatile* Addend) {
    return platform::AddWrapping(platform::AtomicAt(Addend).fetch_sub(1), LONG(-1));
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return platform::AtomicAt(Target).exchange(Value);
}
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return platform::AtomicAt(Addend).fetch_add(Value);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    platform::AtomicAt(Destination).compare_exchange_strong(Comperand, Exchange);
    return Comperand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    return platform::AddWrapping(platform::AtomicAt(Addend).fetch_add(1), LONG64(1));
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    return platform::AddWrapping(platform::AtomicAt(Addend).fetch_sub(1), LONG64(-1));
}
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    return platform::AtomicAt(Target).exchange(Value);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return platform::AtomicAt(Addend).fetch_add(Value);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange,
                                           LONG64 Comperand) {
    platform::AtomicAt(Destination).compare_exchange_strong(Comperand, Exchange);
    return Comperand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return platform::AtomicAt(Target).exchange(Value);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comperand) {
    platform::AtomicAt(Destination).compare_exchange_strong(Comperand, Exchange);
    return Comperand;
}

// ---- For tests ----------------------------------------------------------------------------

namespace platform {

// The number of threads blocked in a wait on the object behind a handle; 0 for a handle
// that is not waitable.
DWORD WaitersOn(HANDLE handle);
// Blocks until at least count threads wait on the object, or the time-out passes; false
// on time-out or for a handle that is not waitable. Lets a test know that another thread
// has really started waiting before it acts.
bool WaitForWaiters(HANDLE handle, DWORD count, DWORD milliseconds);
// Makes the next count calls of CreateThread fail with the given error, as if the system
// had no thread left to give.
void InjectThreadCreationFailures(DWORD count, DWORD error);

}  // namespace platform
