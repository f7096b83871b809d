// ATL's critical sections, scoped lock and threading models. Every critical section is
// re-entrant (the owning thread may lock it again) and may be used from any thread;
// Init and Term return HRESULTs as ATL's do and cannot fail here. The threading models
// give the reference-count arithmetic (atomic in the multithreaded models) and the
// critical-section types that object roots use.
#pragma once

#include <atomic>
#include <mutex>

#include "atl/Config.h"
#include "platform/Types.h"

CORVANE_ATL_BEGIN_MODULE_LOCAL

// Initialised and terminated by hand; locking an uninitialised one is allowed (it is
// ready from construction) so that a forgotten Init cannot crash a caller.
class CComCriticalSection {
public:
    CComCriticalSection() = default;
    CComCriticalSection(const CComCriticalSection&) = delete;
    CComCriticalSection& operator=(const CComCriticalSection&) = delete;

    HRESULT Lock() {
        m_sec.lock();
        return S_OK;
    }
    HRESULT Unlock() {
        m_sec.unlock();
        return S_OK;
    }
    HRESULT Init() { return S_OK; }
    HRESULT Term() { return S_OK; }

private:
    std::recursive_mutex m_sec;
};

// Initialised by its constructor and terminated by its destructor.
class CComAutoCriticalSection : public CComCriticalSection {
public:
    CComAutoCriticalSection() { CComCriticalSection::Init(); }
    ~CComAutoCriticalSection() { CComCriticalSection::Term(); }

private:
    HRESULT Init();  // not to be called on an automatic critical section
    HRESULT Term();
};

// Remembers whether it was initialised, so that Term may be called any number of times.
class CComSafeDeleteCriticalSection : public CComCriticalSection {
public:
    ~CComSafeDeleteCriticalSection() { Term(); }
    HRESULT Init() {
        m_bInitialized = true;
        return CComCriticalSection::Init();
    }
    HRESULT Term() {
        if (!m_bInitialized) return S_OK;
        m_bInitialized = false;
        return CComCriticalSection::Term();
    }
    bool IsInitialized() const { return m_bInitialized; }

private:
    bool m_bInitialized = false;
};

// Terminated by its destructor after an explicit Init (the object roots' critical section).
class CComAutoDeleteCriticalSection : public CComSafeDeleteCriticalSection {
private:
    HRESULT Term();  // terminated by the destructor only
};

// The lock of the single-threaded model: does nothing.
class CComFakeCriticalSection {
public:
    HRESULT Lock() { return S_OK; }
    HRESULT Unlock() { return S_OK; }
    HRESULT Init() { return S_OK; }
    HRESULT Term() { return S_OK; }
};

// Holds a critical section for a scope; unlocks at the end only what it locked.
template <class TLock>
class CComCritSecLock {
public:
    explicit CComCritSecLock(TLock& cs, bool bInitialLock = true) : m_cs(cs) {
        if (bInitialLock) Lock();
    }
    ~CComCritSecLock() {
        if (m_bLocked) Unlock();
    }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;

    HRESULT Lock() {
        HRESULT hr = m_cs.Lock();
        if (SUCCEEDED(hr)) m_bLocked = true;
        return hr;
    }
    void Unlock() {
        m_bLocked = false;
        m_cs.Unlock();
    }

private:
    TLock& m_cs;
    bool m_bLocked = false;
};

namespace platform::atl {
inline ULONG AtomicIncrement(LONG* p) {
    return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1) + 1);
}
inline ULONG AtomicDecrement(LONG* p) {
    return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1) - 1);
}
}  // namespace platform::atl

class CComMultiThreadModelNoCS {
public:
    static ULONG WINAPI Increment(LONG* p) { return platform::atl::AtomicIncrement(p); }
    static ULONG WINAPI Decrement(LONG* p) { return platform::atl::AtomicDecrement(p); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection AutoDeleteCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) { return platform::atl::AtomicIncrement(p); }
    static ULONG WINAPI Decrement(LONG* p) { return platform::atl::AtomicDecrement(p); }
    typedef CComAutoCriticalSection AutoCriticalSection;
    typedef CComAutoDeleteCriticalSection AutoDeleteCriticalSection;
    typedef CComCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComSingleThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) { return static_cast<ULONG>(++(*p)); }
    static ULONG WINAPI Decrement(LONG* p) { return static_cast<ULONG>(--(*p)); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection AutoDeleteCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComSingleThreadModel ThreadModelNoCS;
};

// Every class of this platform is free-threaded.
typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;

CORVANE_ATL_END_MODULE_LOCAL
