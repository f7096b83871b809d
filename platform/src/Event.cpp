// Win32 events: a signalled flag that a set raises and a reset (or, for an
// automatic-reset event, the one waiter it releases) lowers.
#include "KernelObjects.h"

namespace platform::kernel {
namespace {

// Waiters see the event through IsSignaledFor and consume it through Acquire; m_signaled is the
// one thing that changes after construction, and SetEvent and ResetEvent reach it through
// ChangeEvent, which holds StateLock().
class Event final : public Waitable {
public:
    Event(bool manualReset, bool signaled, const ObjectName* name)
        : m_manualReset(manualReset), m_signaled(signaled) {
        if (name) m_name = name->key;
    }
    ~Event() override {
        if (!m_name.empty()) ForgetObjectName(m_name);
    }

    bool IsSignaledFor(const ThreadState&) const override { return m_signaled; }
    bool Acquire(ThreadState&) override {
        // A manual-reset event stays signalled for later waiters until Reset; an automatic one is
        // lowered here by the waiter that takes it.
        if (!m_manualReset) m_signaled = false;
        return false;
    }

    // Runs with StateLock() held. The flag goes up before the wake, because waiters are judged by
    // IsSignaledFor.
    void Set() {
        m_signaled = true;
        WakeWaiters(*this);
    }
    void Reset() { m_signaled = false; }

private:
    const bool m_manualReset;
    bool m_signaled;      // guarded by StateLock()
    std::wstring m_name;  // the name table's key; empty when unnamed
};

template <class Change>
BOOL ChangeEvent(HANDLE handle, Change&& change) {
    // The reference taken here keeps the event alive during the change. It outlives the inner
    // block, so if it is the last one, the destructor runs after the lock is released.
    auto event = LookupHandleAs<Event>(handle);
    if (!event) return FALSE;
    {
        std::lock_guard lock(StateLock());
        change(*event);
    }
    return TRUE;
}

}  // namespace
}  // namespace platform::kernel

using platform::kernel::Event;
using platform::kernel::ObjectName;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    bool existed = false;
    return platform::kernel::CreateKernelObject<Event>(
        lpName,
        [&](const ObjectName* name) {
            return std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE, name);
        },
        existed);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                      DWORD) {
    // Unknown bits are refused before anything is created; the desired-access argument is ignored.
    if (dwFlags & ~DWORD(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateEventW(lpEventAttributes, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0,
                        (dwFlags & CREATE_EVENT_INITIAL_SET) != 0, lpName);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
    // The callback returns an empty pointer because a name alone does not say which reset mode or
    // initial state a new event should have.
    return platform::kernel::OpenKernelObject<Event>(
        lpName, [](const ObjectName&) { return std::shared_ptr<Event>(); });
}

BOOL SetEvent(HANDLE hEvent) {
    return platform::kernel::ChangeEvent(hEvent, [](Event& event) { event.Set(); });
}

BOOL ResetEvent(HANDLE hEvent) {
    return platform::kernel::ChangeEvent(hEvent, [](Event& event) { event.Reset(); });
}
