// CJWorkerThreadHost: the base of every object that runs work on one thread of its own.
// The derived class implements WorkerProc; the host starts, wakes and stops the thread
// and keeps the error with which a body failed. Start and stop come from controlling
// threads (concurrent stops are safe and all return once the thread has ended); wakes
// from any thread; ContinueWorking and IsStopRequested from the body.
#pragma once

#include <atomic>
#include <mutex>

#include "common/JException.h"
#include "common/JLock.h"

class CJWorkerThreadHost {
public:
    explicit CJWorkerThreadHost(const wchar_t* name = L"");
    virtual ~CJWorkerThreadHost();
    CJWorkerThreadHost(const CJWorkerThreadHost&) = delete;
    CJWorkerThreadHost& operator=(const CJWorkerThreadHost&) = delete;

    // Stops a previous thread, then runs WorkerProc(param) on a new one.
    void StartWorkerThread(LONG param);
    // Asks the thread to stop and returns once it has ended; nothing without a thread.
    void StopWorkerThread();
    // For the body: waits for a wake, the time-out or a stop; false means "return now".
    bool ContinueWorking(DWORD milliseconds);
    void WakeWorkerThread();
    bool IsStopRequested() const { return m_bStopRequested.load(); }
    bool IsWorkerRunning() const { return m_bRunning.load(); }
    void SetWorkerError(const CJException& error);
    void Clear();
    HANDLE GetWakeEvent() const { return m_hWakeEvent; }
    HANDLE GetFinishedEvent() const { return m_hFinishedEvent; }

protected:
    // The thread's body. Its first step joins the multithreaded COM apartment.
    virtual void WorkerProc(LONG param) = 0;
    void SetNotRunning() { m_bRunning = false; }

    CJCOMLock m_ErrorLock;  // guards m_WorkerError only
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bRunning{false};
    HANDLE m_hWakeEvent = nullptr;
    HANDLE m_hFinishedEvent = nullptr;
    HANDLE m_hThread = nullptr;
    CJException m_WorkerError;
    DWORD m_dwThreadId = 0;
    LONG m_nThreadPriority = 0;  // THREAD_PRIORITY_NORMAL

private:
    static DWORD WINAPI WorkerThreadRunner(LPVOID startRecord);

    // Serialises starts and stops, so that concurrent stops all return after the end.
    std::mutex m_controlGuard;
    // Guards the event handles against a wake racing the stop that closes them; a leaf lock.
    std::mutex m_handleGuard;
};
