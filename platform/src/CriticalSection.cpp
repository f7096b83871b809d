// Critical sections: a plain mutex made re-entrant by an owner id and a recursion count.
// Only the owner changes the count, and a thread can only ever find its own id in the
// owner field when it put it there, so the field may be read without the mutex.
#include <atomic>
#include <mutex>
#include <new>

#include "platform/Kernel.h"

namespace platform {

class CriticalSectionLock {
public:
    void Enter() {
        DWORD self = GetCurrentThreadId();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_recursion;
            return;
        }
        m_mutex.lock();
        m_owner.store(self, std::memory_order_relaxed);
        m_recursion = 1;
    }
    bool TryEnter() {
        DWORD self = GetCurrentThreadId();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_recursion;
            return true;
        }
        if (!m_mutex.try_lock()) return false;
        m_owner.store(self, std::memory_order_relaxed);
        m_recursion = 1;
        return true;
    }
    void Leave() {
        if (m_owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
        if (--m_recursion > 0) return;
        m_owner.store(0, std::memory_order_relaxed);
        m_mutex.unlock();
    }

private:
    std::mutex m_mutex;
    std::atomic<DWORD> m_owner{0};  // the owning thread's id, 0 when free
    LONG m_recursion = 0;           // touched by the owner only
};

}  // namespace platform

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    lpCriticalSection->LockImplementation = new platform::CriticalSectionLock;
    lpCriticalSection->SpinCount = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                           DWORD dwSpinCount) {
    return InitializeCriticalSectionEx(lpCriticalSection, dwSpinCount, 0);
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD) {
    auto* lock = new (std::nothrow) platform::CriticalSectionLock;
    if (!lock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    lpCriticalSection->LockImplementation = lock;
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    DWORD previous = static_cast<DWORD>(lpCriticalSection->SpinCount);
    lpCriticalSection->SpinCount = dwSpinCount;
    return previous;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    lpCriticalSection->LockImplementation->Enter();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return lpCriticalSection->LockImplementation->TryEnter() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    lpCriticalSection->LockImplementation->Leave();
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    delete lpCriticalSection->LockImplementation;
    lpCriticalSection->LockImplementation = nullptr;
}
