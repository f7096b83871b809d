// The checkpointer's thread: it sleeps until a commit has brought kCheckpointFrames pages
// into the log since the last checkpoint, then checkpoints from its own connection, opened
// on first use. A checkpoint that fails (the disk, or another one under way) is left for
// a later commit to ask again: the log holds every commit meanwhile.
#include "engine/Checkpointer.h"

#include <memory>

#include "engine/StoreError.h"

namespace kdatastore::sql {

Checkpointer::Checkpointer(std::string path) : m_path(std::move(path)) {}

Checkpointer::~Checkpointer() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void Checkpointer::Watch(Connection& writer) {
    sqlite3_wal_hook(writer.Handle(), &Checkpointer::OnCommit, this);
}

int Checkpointer::OnCommit(void* self, sqlite3* db, const char* name, int frames) {
    auto* checkpointer = static_cast<Checkpointer*>(self);
    if (frames < kCheckpointFrames) return SQLITE_OK;
    bool wake = false, copyHere = false;
    try {
        std::lock_guard<std::mutex> hold(checkpointer->m_lock);
        if (checkpointer->m_stop) return SQLITE_OK;
        if (frames < checkpointer->m_copied) checkpointer->m_copied = 0;  // the log began anew
        int uncopied = frames - checkpointer->m_copied;
        if (frames >= kLogFramesBound && !checkpointer->m_running &&
            uncopied <= 2 * kCheckpointFrames) {
            copyHere = true;
        } else if (uncopied >= kCheckpointFrames) {
            wake = !checkpointer->m_due;
            checkpointer->m_due = true;
            if (!checkpointer->m_thread.joinable())
                checkpointer->m_thread = std::thread(&Checkpointer::Run, checkpointer);
        }
    } catch (const std::exception&) {
        // No thread: the log grows until a later commit starts one, or the store closes
        // and SQLite checkpoints it then. The commit itself has succeeded.
        return SQLITE_OK;
    }
    if (copyHere) {
        // Busy when the thread has just begun another: the next commit tries again.
        int log = 0, copied = 0;
        if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) ==
            SQLITE_OK) {
            std::lock_guard<std::mutex> hold(checkpointer->m_lock);
            checkpointer->m_copied = copied;
        }
    }
    if (wake) checkpointer->m_wake.notify_one();
    return SQLITE_OK;
}

void Checkpointer::Run() {
    std::unique_ptr<Connection> helper;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_running = false;
            m_wake.wait(hold, [&] { return m_stop || m_due; });
            if (m_stop) return;
            m_due = false;
            m_running = true;
        }
        int copied = 0;
        try {
            if (!helper) helper = std::make_unique<Connection>(m_path);
            int log = 0;
            if (sqlite3_wal_checkpoint_v2(helper->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                          &log, &copied) != SQLITE_OK)
                copied = 0;
        } catch (const Error&) {
            helper.reset();  // opened again for the next one
        }
        std::lock_guard<std::mutex> hold(m_lock);
        m_copied = copied;
    }
}

}  // namespace kdatastore::sql
