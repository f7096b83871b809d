// The mutex lock. Its handle is created under a guard of its own so that two threads
// taking a lock that was never initialised share one mutex.
#include "common/JLock.h"

#include "common/JException.h"
#include "common/JLogging.h"
#include "common/JSystem.h"

// Errors are logged here, because an exception must not leave a destructor.
CJMutexLock::~CJMutexLock() {
    JTRY { Clear(); }
    JCATCH_LOG(L"CJMutexLock::~CJMutexLock")
}

void CJMutexLock::Init(const wchar_t* name, bool bGlobal) {
    JTRY {
        std::lock_guard guard(m_handleGuard);
        InitLocked(name, bGlobal);
    }
    JCATCH(L"CJMutexLock::Init")
}

// The caller must hold m_handleGuard. An earlier mutex is released and closed first, so after a
// failure the object has no handle.
void CJMutexLock::InitLocked(const wchar_t* name, bool bGlobal) {
    ClearLocked();
    CJKernelObjectName kernelName(name, bGlobal);
    // FALSE creates it unowned; ownership is taken only in Lock.
    HANDLE h = CreateMutexW(kernelName.Attributes(), FALSE, kernelName.Name());
    if (h == INVALID_HANDLE_VALUE) h = nullptr;
    if (!h) {
        CJException e = CJException::FromWin32(GetLastError(), JSOURCEFILE, __LINE__, L"CJMutexLock::Init");
        e.AddInfo(L"MutexName", kernelName.Text());
        throw e;
    }
    m_hMutex = h;
}

// The guard covers just the fetching of the handle. Held during the wait, it would block the
// owner's Unlock, which needs it too. False means that the mutex was not obtained, for instance on
// a timeout.
bool CJMutexLock::Lock() {
    JTRY {
        HANDLE h;
        {
            std::lock_guard guard(m_handleGuard);
            if (!m_hMutex) InitLocked(nullptr, true);
            h = m_hMutex;
        }
        DWORD result = WaitForSingleObject(h, m_dwTimeout);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            // An abandoned mutex also belongs to this thread now: its former owner ended without
            // releasing it.
            m_bLocked = true;
            return true;
        }
        return false;
    }
    JCATCH(L"CJMutexLock::Lock")
}

// Does nothing when no mutex was ever created.
void CJMutexLock::Unlock() {
    JTRY {
        HANDLE h;
        {
            std::lock_guard guard(m_handleGuard);
            h = m_hMutex;
        }
        if (!h) return;
        // The flag goes before the release: once released, another thread may own it.
        m_bLocked = false;
        if (!ReleaseMutex(h)) {
            // A failed release, as by a thread that isn't the owner, is logged and not raised.
            CJException e = CJException::FromWin32(GetLastError(), JSOURCEFILE, __LINE__, L"CJMutexLock::Unlock");
            e.AddInfo(L"ThreadID", static_cast<LONG>(GetCurrentThreadId()));
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s\n", e.GetFullText());
        }
    }
    JCATCH(L"CJMutexLock::Unlock")
}

void CJMutexLock::Clear() {
    JTRY {
        std::lock_guard guard(m_handleGuard);
        ClearLocked();
    }
    JCATCH(L"CJMutexLock::Clear")
}

// Needs m_handleGuard held. The release comes before the close, as it needs a valid handle.
void CJMutexLock::ClearLocked() {
    if (!m_hMutex) return;
    if (m_bLocked) {
        m_bLocked = false;
        ReleaseMutex(m_hMutex);
    }
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
}
