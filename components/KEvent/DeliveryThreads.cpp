// The module's set of delivery threads. Each thread announces the end of its body; a
// thread that has announced it only unwinds, so joining it is quick and may happen under
// the set's lock, at the next start or when the module is asked whether it may unload.
//
// At process exit the platform calls EndAtExit before any module is destroyed: every
// body is asked to stop and the exit waits until each has returned, since a delivery
// releases event items and sinks of other modules, whose code and data must outlive the
// call. A body still busy after kExitWait (a sink that never returns) is let go: the
// process is ending.
#include "DeliveryThreads.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Module.h"

namespace kevent {
namespace {

constexpr std::chrono::seconds kExitWait{10};

struct Entry {
    std::thread thread;
    std::function<void()> stop;
    std::mutex lock;  // guards finished; taken after the set's lock, never before it
    std::condition_variable ended;
    bool finished = false;

    bool Finished() {
        std::lock_guard guard(lock);
        return finished;
    }
};

void EndAtExit();

class Threads {
public:
    Threads() { platform::AddProcessExitHandler(&EndAtExit); }
    ~Threads() {
        platform::RemoveProcessExitHandler(&EndAtExit);
        std::lock_guard guard(m_lock);
        for (auto& entry : m_entries) {
            if (entry->Finished())
                entry->thread.join();
            else
                entry->thread.detach();
        }
    }

    void Start(std::function<void()> body, std::function<void()> stop) {
        std::lock_guard guard(m_lock);
        JoinFinishedLocked();
        auto entry = std::make_shared<Entry>();
        entry->stop = std::move(stop);
        // Listed before it starts, so that a failure to list it cannot leave a running
        // thread that nobody joins.
        m_entries.push_back(entry);
        try {
            entry->thread = std::thread([entry, body = std::move(body)]() mutable {
                body();
                body = nullptr;  // whatever the body holds goes before the end is announced
                std::lock_guard guard(entry->lock);
                entry->finished = true;
                entry->ended.notify_all();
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

    void EndAll() {
        std::vector<std::shared_ptr<Entry>> entries;
        {
            std::lock_guard guard(m_lock);
            entries.assign(m_entries.begin(), m_entries.end());
        }
        // Unlocked: a stop takes its queue's lock, which comes before the set's.
        for (auto& entry : entries)
            if (entry->stop) entry->stop();
        const auto deadline = std::chrono::steady_clock::now() + kExitWait;
        for (auto& entry : entries) {
            std::unique_lock guard(entry->lock);
            entry->ended.wait_until(guard, deadline, [&] { return entry->finished; });
        }
        JoinFinished();
    }

private:
    void JoinFinishedLocked() {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if ((*it)->Finished()) {
                (*it)->thread.join();
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Guards m_entries (and each entry's thread object). Innermost lock of the module but
    // for the entries' own: a dispatcher's queue lock may be held while taking it, never
    // the other way round.
    std::mutex m_lock;
    std::list<std::shared_ptr<Entry>> m_entries;
};

// Made when the module loads, so that it is destroyed only after the exit handler ran.
Threads g_threads;

void EndAtExit() {
    g_threads.EndAll();
}

}  // namespace

void StartDeliveryThread(std::function<void()> body, std::function<void()> stop) {
    g_threads.Start(std::move(body), std::move(stop));
}

bool JoinFinishedDeliveryThreads() {
    return g_threads.JoinFinished();
}

}  // namespace kevent
