// Checkpoints of a store's write-ahead log, taken off the writer's commits. SQLite's own
// checkpoint runs inside the commit that fills the log and waits there for the disk;
// here the writer's connection only says after each commit how large the log has grown,
// and a thread of the checkpointer copies the log into the database from a connection of
// its own. A commit is durable once it is in the log (WAL, synchronous NORMAL), so where
// the checkpoint runs changes nothing that a crash keeps.
//
// While writes follow each other without pause the log cannot start again from its
// beginning, since a checkpoint from elsewhere never catches up with the writer: the log
// starts again only after a checkpoint that copied it whole between two transactions.
// So once it holds kLogFramesBound pages, the writer's commit copies the rest itself, as
// SQLite would, when the thread has left it little to copy (at most 2 kCheckpointFrames
// pages); that bounds the log at about kLogFramesBound pages plus one transaction. The
// thread is woken each time kCheckpointFrames pages have come since its last copy.
//
// Watch and the destructor belong to the owner of the writer connection; the destructor
// waits for a checkpoint under way and must run after the watched connection is closed.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/Sqlite.h"

namespace kdatastore::sql {

// Log pages after which a checkpoint is taken (SQLite's own default threshold), and
// again after as many more.
inline constexpr int kCheckpointFrames = 1000;
// Log pages after which the checkpoint makes the log start again (64 MB of 4 KB pages).
inline constexpr int kLogFramesBound = 16 * kCheckpointFrames;

class Checkpointer {
public:
    explicit Checkpointer(std::string path);
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // From now on the connection's commits no longer checkpoint; this object does.
    void Watch(Connection& writer);

private:
    static int OnCommit(void* self, sqlite3* db, const char* name, int frames);
    void Run();

    const std::string m_path;
    // Guards m_due, m_running, m_copied, m_stop and the start of m_thread. Taken
    // alone, also inside SQLite's commit of the watched connection (its hook), so nothing
    // is called under it.
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_due = false;      // a commit has asked for a checkpoint
    bool m_running = false;  // the thread is checkpointing
    int m_copied = 0;        // pages of the log the last checkpoint had copied
    bool m_stop = false;
    std::thread m_thread;  // started at the first checkpoint due
};

}  // namespace kdatastore::sql
