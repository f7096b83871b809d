// CKServiceEvent: one of the service base's hand-over events (end of a run, end of the
// transfer's exchange, remote-delete flush), with the surface of CJEvent. Unlike a bare
// CJEvent it may be re-created (Init) or closed while other threads wait on it or are
// about to: each Init or Close retires the event it replaces, and retiring releases every
// thread that waits on that event at that moment or starts to wait on it later, as if
// it had been set for each of them. A thread that begins its wait after Init has
// returned waits on the new event, which starts in the state Init gives it.
//
// Every member may be called from any thread, several at once; Init raises the Win32
// failure of creating an event, the others never raise.
#pragma once

#include <atomic>
#include <memory>

#include "common/JEvent.h"
#include "common/JLock.h"

class CKServiceEvent {
public:
    CKServiceEvent() = default;
    virtual ~CKServiceEvent();
    CKServiceEvent(const CKServiceEvent&) = delete;
    CKServiceEvent& operator=(const CKServiceEvent&) = delete;

    // Retires the current event, if any, and creates a new one.
    void Init(bool bManualReset, bool bInitialState, const wchar_t* name);
    // False when there is no event.
    bool Set();
    // True when the event was set or retired during the wait, false on time-out. As with
    // CJEvent, waiting before any Init first creates the event signalled, automatic reset.
    bool WaitForEvent(DWORD milliseconds);
    bool HasHandle() const;
    // The threads inside WaitForEvent at this moment, each counted once it holds the
    // event it waits on (from then on a retire is sure to release it).
    LONG GetWaiterCount() const { return m_nWaiters.load(); }
    // Retires the current event; afterwards there is none.
    void Close();

private:
    // One event and the manual-reset signal that retires it. Shared by the waiters that
    // took it, so its handles stay open until the last of them has returned.
    struct Generation {
        CJEvent event;
        CJEvent retired;
    };

    std::shared_ptr<Generation> Current() const;
    void Replace(std::shared_ptr<Generation> next);

    // Guards m_current only; never held during a wait or while an event is created. A
    // leaf lock.
    mutable CJCOMLock m_lock;
    std::shared_ptr<Generation> m_current;
    std::atomic<LONG> m_nWaiters{0};
};
