// A transfer's own event thread: runs the jobs posted to it one at a time, in the order
// posted, in the multithreaded apartment. Jobs call the transfer's subscribers, and a
// subscriber may drop the last reference to the transfer from inside such a call; the
// transfer's final release then runs on this very thread and can only leave the thread
// behind (Shutdown marks it orphaned and hands it to a reaper that joins it before the
// module goes). Every job must therefore ask Orphaned() after each
// call out and touch nothing of the transfer once it answers true.
//
// Post, Shutdown and Orphaned may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ktransfer {

class CKEventThread : public std::enable_shared_from_this<CKEventThread> {
public:
    static std::shared_ptr<CKEventThread> Create();
    ~CKEventThread();
    CKEventThread(const CKEventThread&) = delete;
    CKEventThread& operator=(const CKEventThread&) = delete;

    // False once the thread is shut down (the job is then dropped at once).
    bool Post(std::function<void()> job);
    // Drops the jobs not yet started and ends the thread: waits for it to finish the
    // job it runs, or, called on the thread itself, marks it orphaned and lets it go.
    void Shutdown();
    bool Orphaned() const;
    bool IsCurrent() const;

private:
    CKEventThread() = default;
    void Run();

    mutable std::mutex m_mutex;  // guards the members below; taken after a transfer's own lock
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_bStopping = false;
    bool m_bOrphaned = false;
    std::thread m_thread;
    std::thread::id m_id;
    // Set by the thread as its very last step.
    const std::shared_ptr<std::atomic<bool>> m_finished =
        std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ktransfer
