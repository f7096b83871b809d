// The common library's locks: CJLock, the abstract lock; CJCOMLock, a re-entrant lock
// over a critical section (the object lock of the COM classes); CJMutexLock, a lock over
// a Win32 mutex, unnamed or named and then possibly system-wide; and CJLockHolder, which
// holds a lock for the length of a scope. Every operation may be called from any thread,
// except that CJMutexLock::Init and Clear must not overlap a wait on the same object.
#pragma once

#include <mutex>

#include "atl/Base.h"
#include "platform/Win32.h"

class CJLock {
public:
    virtual bool Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~CJLock() = default;  // never deleted through a CJLock pointer
};

class CJCOMLock : public CJLock, public CComAutoCriticalSection {
public:
    bool Lock() override {
        CComAutoCriticalSection::Lock();
        return true;
    }
    void Unlock() override { CComAutoCriticalSection::Unlock(); }
};

class CJLockHolder {
public:
    // Takes the lock; a failure the lock raises passes out of the constructor.
    explicit CJLockHolder(CJLock& lock) : m_bHeld(lock.Lock()), m_pLock(&lock) {}
    virtual ~CJLockHolder() {
        if (m_bHeld) m_pLock->Unlock();
    }
    CJLockHolder(const CJLockHolder&) = delete;
    CJLockHolder& operator=(const CJLockHolder&) = delete;

private:
    bool m_bHeld;
    CJLock* m_pLock;
};

class CJMutexLock : public CJLock {
public:
    CJMutexLock() = default;
    virtual ~CJMutexLock();
    CJMutexLock(const CJMutexLock&) = delete;
    CJMutexLock& operator=(const CJMutexLock&) = delete;

    // Creates (or opens) the mutex; a name goes through CJSystem::MakeKernelObjectName.
    void Init(const wchar_t* name, bool bGlobal);
    // Waits without time limit; creates an unnamed mutex on first use. True when held
    // (an abandoned mutex counts as acquired).
    bool Lock() override;
    // Releases; a failure is logged, never raised.
    void Unlock() override;
    // Releases the mutex once when locked, then closes the handle.
    void Clear();

    DWORD m_dwTimeout = INFINITE;

private:
    void InitLocked(const wchar_t* name, bool bGlobal);
    void ClearLocked();

    // Guards the handle against two first lockers creating it at once; taken before
    // waiting on the mutex and released before the wait.
    std::mutex m_handleGuard;
    HANDLE m_hMutex = nullptr;
    bool m_bLocked = false;
};
