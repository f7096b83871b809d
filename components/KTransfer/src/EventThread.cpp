// The event thread of a transfer. It keeps a reference to its own state for as long as
// it runs, so that an orphaned thread can finish its loop after the transfer is gone,
// and it holds a lock on the module, so that the code it runs stays loaded. An orphaned
// thread is handed to the reaper, which joins it before the module's own data goes (at
// unload or process exit), since a thread still returning through the module's code
// cannot see the module go.
#include "EventThread.h"

#include <atomic>
#include <vector>

#include "atl/Atl.h"
#include "platform/Win32.h"

namespace ktransfer {

namespace {

class CKThreadReaper {
public:
    ~CKThreadReaper() {
        std::vector<Orphan> orphans;
        {
            std::lock_guard lock(m_mutex);
            orphans.swap(m_orphans);
        }
        for (Orphan& orphan : orphans) orphan.thread.join();
    }
    void Adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
        std::vector<Orphan> done;
        {
            std::lock_guard lock(m_mutex);
            // Those that said they are finished only have their last instructions left.
            std::erase_if(m_orphans, [&](Orphan& orphan) {
                if (!orphan.finished->load()) return false;
                done.push_back(std::move(orphan));
                return true;
            });
            m_orphans.push_back({std::move(thread), std::move(finished)});
        }
        for (Orphan& orphan : done) orphan.thread.join();
    }

private:
    struct Orphan {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex m_mutex;  // guards m_orphans; a leaf
    std::vector<Orphan> m_orphans;
};

// Made on first use, after the module object, and therefore destroyed before it.
CKThreadReaper& Reaper() {
    static CKThreadReaper reaper;
    return reaper;
}

}  // namespace

std::shared_ptr<CKEventThread> CKEventThread::Create() {
    std::shared_ptr<CKEventThread> thread(new CKEventThread());
    platform::atl::ModuleLock();
    std::lock_guard lock(thread->m_mutex);
    thread->m_thread = std::thread([self = thread, finished = thread->m_finished] {
        self->Run();
        platform::atl::ModuleUnlock();
        finished->store(true);
    });
    thread->m_id = thread->m_thread.get_id();
    return thread;
}

CKEventThread::~CKEventThread() {
    // Reached only once the thread let go of its own reference, i.e. from its last line;
    // joining there would wait for itself.
    if (m_thread.joinable()) m_thread.detach();
}

bool CKEventThread::Post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_bStopping) return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void CKEventThread::Shutdown() {
    std::deque<std::function<void()>> dropped;
    bool bOwnThread;
    {
        std::lock_guard lock(m_mutex);
        m_bStopping = true;
        dropped.swap(m_jobs);
        bOwnThread = std::this_thread::get_id() == m_id;
        if (bOwnThread) m_bOrphaned = true;
    }
    m_wake.notify_one();
    // The dropped jobs release what they hold outside the lock.
    dropped.clear();
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        thread.swap(m_thread);
    }
    if (!thread.joinable()) return;
    if (bOwnThread)
        Reaper().Adopt(std::move(thread), m_finished);
    else
        thread.join();
}

bool CKEventThread::Orphaned() const {
    std::lock_guard lock(m_mutex);
    return m_bOrphaned;
}

bool CKEventThread::IsCurrent() const {
    std::lock_guard lock(m_mutex);
    return std::this_thread::get_id() == m_id;
}

void CKEventThread::Run() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_bStopping || !m_jobs.empty(); });
            if (m_bStopping) break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // A job that fails has nothing left to report to; the thread goes on.
        try {
            job();
        } catch (...) {
        }
        job = nullptr;
    }
    CoUninitialize();
}

}  // namespace ktransfer
