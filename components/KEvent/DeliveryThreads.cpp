// The module's set of delivery threads. Each thread announces the end of its body; a
// thread that has announced it only unwinds, so joining it is quick and may happen under
// the set's lock, at the next start or when the module is asked whether it may unload.
// When the module goes away at process exit, threads still at work are let go: the
// process is ending, and their sinks may never return.
#include "DeliveryThreads.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kevent {
namespace {

struct Entry {
    std::thread thread;
    std::atomic<bool> finished{false};
};

class Threads {
public:
    ~Threads() {
        std::lock_guard guard(m_lock);
        for (auto& entry : m_entries) {
            if (entry->finished.load(std::memory_order_acquire))
                entry->thread.join();
            else
                entry->thread.detach();
        }
    }

    void Start(std::function<void()> body) {
        std::lock_guard guard(m_lock);
        JoinFinishedLocked();
        auto entry = std::make_shared<Entry>();
        // Listed before it starts, so that a failure to list it cannot leave a running
        // thread that nobody joins.
        m_entries.push_back(entry);
        try {
            entry->thread = std::thread([entry, body = std::move(body)]() mutable {
                body();
                body = nullptr;  // whatever the body holds goes before the end is announced
                entry->finished.store(true, std::memory_order_release);
            });
        } catch (...) {
            m_entries.pop_back();
            throw;
        }
    }

    bool JoinFinished() {
        std::lock_guard guard(m_lock);
        JoinFinishedLocked();
        return m_entries.empty();
    }

private:
    void JoinFinishedLocked() {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if ((*it)->finished.load(std::memory_order_acquire)) {
                (*it)->thread.join();
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Guards m_entries (and each entry's thread object). Innermost lock of the module: a
    // dispatcher's queue lock may be held while taking it, never the other way round.
    std::mutex m_lock;
    std::list<std::shared_ptr<Entry>> m_entries;
};

Threads& TheThreads() {
    static Threads threads;
    return threads;
}

}  // namespace

void StartDeliveryThread(std::function<void()> body) {
    TheThreads().Start(std::move(body));
}

bool JoinFinishedDeliveryThreads() {
    return TheThreads().JoinFinished();
}

}  // namespace kevent
