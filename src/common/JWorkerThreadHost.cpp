// The worker thread host. A stop waits for the thread itself to end, not only for its
// finished event, so that no host code still runs on the thread when the caller goes on
// (and possibly unloads the module).
#include "common/JWorkerThreadHost.h"

#include "common/JLogging.h"

namespace {
struct StartRecord {
    CJWorkerThreadHost* host;
    LONG param;
};

// Leaves the COM apartment only when the body entered one.
void LeaveApartmentIfEntered() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == S_FALSE) {
        CoUninitialize();  // our probe
        CoUninitialize();  // the body's
    } else if (hr == S_OK) {
        CoUninitialize();  // the body never entered: undo the probe only
    } else if (hr == RPC_E_CHANGED_MODE) {
        CoUninitialize();  // the body entered another apartment kind
    }
}
}  // namespace

CJWorkerThreadHost::CJWorkerThreadHost(const wchar_t* /*name*/) {}

CJWorkerThreadHost::~CJWorkerThreadHost() {
    JTRY { StopWorkerThread(); }
    JCATCH_LOG(L"CJWorkerThreadHost::~CJWorkerThreadHost")
}

void CJWorkerThreadHost::StartWorkerThread(LONG param) {
    JTRY {
        StopWorkerThread();
        std::lock_guard control(m_controlGuard);
        Clear();
        HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE finished = wake ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
        if (!wake || !finished) {
            // Without its events a stop could not tell when the thread has ended.
            DWORD error = GetLastError();
            if (wake) CloseHandle(wake);
            JTHROW_WIN32(error ? error : ERROR_NOT_ENOUGH_MEMORY, L"CJWorkerThreadHost::StartWorkerThread");
        }
        {
            std::lock_guard handles(m_handleGuard);
            m_hWakeEvent = wake;
            m_hFinishedEvent = finished;
        }
        auto* record = new StartRecord{this, param};
        m_bRunning = true;
        DWORD threadId = 0;
        HANDLE thread = CreateThread(nullptr, 0, &CJWorkerThreadHost::WorkerThreadRunner, record, 0, &threadId);
        if (!thread) {
            DWORD error = GetLastError();
            delete record;
            m_bRunning = false;
            JTHROW_WIN32(error, L"CJWorkerThreadHost::StartWorkerThread");
        }
        m_hThread = thread;
        m_dwThreadId = threadId;
        SetThreadPriority(thread, m_nThreadPriority);
    }
    JCATCH(L"CJWorkerThreadHost::StartWorkerThread")
}

void CJWorkerThreadHost::StopWorkerThread() {
    JTRY {
        std::lock_guard control(m_controlGuard);
        if (m_hThread) {
            m_bStopRequested = true;
            WakeWorkerThread();
            if (m_hFinishedEvent) WaitForSingleObject(m_hFinishedEvent, INFINITE);
            WaitForSingleObject(m_hThread, INFINITE);
        }
        {
            std::lock_guard handles(m_handleGuard);
            if (m_hWakeEvent) CloseHandle(m_hWakeEvent);
            if (m_hFinishedEvent) CloseHandle(m_hFinishedEvent);
            m_hWakeEvent = m_hFinishedEvent = nullptr;
        }
        if (m_hThread) CloseHandle(m_hThread);
        m_hThread = nullptr;
        m_bStopRequested = false;
    }
    JCATCH(L"CJWorkerThreadHost::StopWorkerThread")
}

bool CJWorkerThreadHost::ContinueWorking(DWORD milliseconds) {
    JTRY {
        if (m_bStopRequested) return false;
        HANDLE wake;
        {
            std::lock_guard handles(m_handleGuard);
            wake = m_hWakeEvent;
        }
        DWORD result = wake ? WaitForSingleObject(wake, milliseconds) : WAIT_FAILED;
        if (m_bStopRequested) return false;
        return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED || result == WAIT_TIMEOUT;
    }
    JCATCH(L"CJWorkerThreadHost::ContinueWorking")
}

void CJWorkerThreadHost::WakeWorkerThread() {
    std::lock_guard handles(m_handleGuard);
    if (m_hWakeEvent) SetEvent(m_hWakeEvent);
}

void CJWorkerThreadHost::SetWorkerError(const CJException& error) {
    JTRY {
        CJLockHolder hold(m_ErrorLock);
        m_WorkerError = error;
    }
    JCATCH(L"CJWorkerThreadHost::SetWorkerError")
}

void CJWorkerThreadHost::Clear() {
    JTRY {
        {
            CJLockHolder hold(m_ErrorLock);
            m_WorkerError.Clear();
        }
        m_bRunning = false;
    }
    JCATCH(L"CJWorkerThreadHost::Clear")
}

DWORD WINAPI CJWorkerThreadHost::WorkerThreadRunner(LPVOID startRecord) {
    auto* record = static_cast<StartRecord*>(startRecord);
    CJWorkerThreadHost* host = record->host;
    CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug), L"0x%04x\t\tCJWorkerThreadHost::WorkerThreadRunner() Entered\n",
                         GetCurrentThreadId());
    try {
        JTRY { host->WorkerProc(record->param); }
        JCATCH(L"CJWorkerThreadHost::WorkerThreadRunner")
    } catch (const CJException& e) {
        try {
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s\n", e.GetFullText());
            host->SetWorkerError(e);
        } catch (...) {
            OutputDebugStringW(L"CJWorkerThreadHost::WorkerThreadRunner: worker error lost\n");
        }
    } catch (...) {
        OutputDebugStringW(L"CJWorkerThreadHost::WorkerThreadRunner: failure lost\n");
    }
    LeaveApartmentIfEntered();
    HANDLE finished;
    {
        std::lock_guard handles(host->m_handleGuard);
        finished = host->m_hFinishedEvent;
    }
    host->SetNotRunning();
    delete record;
    if (finished) SetEvent(finished);  // from here on the host may be gone
    return 0;
}
