// The service base's re-creatable event. A waiter takes a counted reference to the
// current generation under the lock and waits on that generation's two handles outside
// it, so a concurrent Init or Close can neither close a handle under the waiter nor leave
// it on an event that nobody will set again: the retire signal is manual-reset and stays
// set, which releases any number of waiters, early or late.
#include "KSynchronizationService/KServiceEvent.h"

#include <utility>

#include "common/JException.h"

CKServiceEvent::~CKServiceEvent() {
    JTRY {
        Close();
    }
    JCATCH_LOG(L"CKServiceEvent::~CKServiceEvent")
}

void CKServiceEvent::Init(bool bManualReset, bool bInitialState, const wchar_t* name) {
    JTRY {
        auto next = std::make_shared<Generation>();
        next->event.Init(bManualReset, bInitialState, name);
        next->retired.Init(true, false, nullptr);
        Replace(std::move(next));
    }
    JCATCH(L"CKServiceEvent::Init")
}

bool CKServiceEvent::Set() {
    std::shared_ptr<Generation> current = Current();
    return current && current->event.Set();
}

bool CKServiceEvent::WaitForEvent(DWORD milliseconds) {
    JTRY {
        std::shared_ptr<Generation> current = Current();
        if (!current) {
            auto first = std::make_shared<Generation>();
            first->event.Init(false, true, nullptr);
            first->retired.Init(true, false, nullptr);
            CJLockHolder hold(m_lock);
            // Another first waiter may have created it meanwhile; that one is used.
            if (!m_current) m_current = first;
            current = m_current;
        }
        HANDLE handles[2] = {current->event.GetHandle(), current->retired.GetHandle()};
        ++m_nWaiters;
        DWORD result = WaitForMultipleObjects(2, handles, FALSE, milliseconds);
        --m_nWaiters;
        return result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1;
    }
    JCATCH(L"CKServiceEvent::WaitForEvent")
}

bool CKServiceEvent::HasHandle() const {
    return Current() != nullptr;
}

void CKServiceEvent::Close() {
    Replace(nullptr);
}

std::shared_ptr<CKServiceEvent::Generation> CKServiceEvent::Current() const {
    CJLockHolder hold(m_lock);
    return m_current;
}

void CKServiceEvent::Replace(std::shared_ptr<Generation> next) {
    std::shared_ptr<Generation> previous;
    {
        CJLockHolder hold(m_lock);
        previous = std::exchange(m_current, std::move(next));
    }
    // Set outside the lock; the handles close when the last waiter lets go of them.
    if (previous) previous->retired.Set();
}
