// Two processes using one store at once. The workers are this test program started again
// with KDATASTORE_WORKER set ("<folder>|<tag>"): a static object sees the variable before
// main and runs the worker instead of the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "StoreTesting.h"
#include "SyncTableSchema.h"
#include "WorkerProcess.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using namespace kdstest;

constexpr const char* kWorkerVariable = "KDATASTORE_WORKER";
constexpr int kBatches = 10, kPerBatch = 15;

int Number(int tag, int batch, int i) {
    return 100000 * tag + 100 * batch + i;
}

// Adds kBatches transactions of kPerBatch records, every third one discarded, and one
// record on its own after each; registers the sync-table schema on the way and checks
// that it reads back what it wrote.
bool RunWorker(const std::string& folder, int tag) {
    char go;
    if (::read(STDIN_FILENO, &go, 1) < 0) return false;  // returns when the parent lets go
    try {
        Store store(platform::FromUtf8(folder));
        for (int b = 0; b < kBatches; ++b) {
            if (b == kBatches / 2) store.AddSchema(kSyncTableSchema);
            store.Begin();
            for (int i = 0; i < kPerBatch; ++i)
                store.Add(MakeRecord(L"Item", G(Number(tag, b, i)), {{L"Title", Value::I4(tag)}}));
            if (b % 3 != 2) store.Commit();
            store.End();
            store.Add(
                MakeRecord(L"", G(Number(tag, b, 99)), {{L"TransferUID", Value::I4(tag), SYNC}}));
            auto mine =
                store.Query(L"Item.Title", L"Item.Title = \"" + std::to_wstring(tag) + L"\"");
            std::size_t expected = std::size_t(kPerBatch) * std::size_t(b + 1 - (b + 1) / 3);
            if (mine.size() != expected) {
                std::fprintf(stderr, "worker %d: %zu records after batch %d, not %zu\n", tag,
                             mine.size(), b, expected);
                return false;
            }
        }
    } catch (const kdatastore::Error& e) {
        std::fprintf(stderr, "worker %d: %s\n", tag, e.what());
        return false;
    }
    return true;
}

struct WorkerHook {
    WorkerHook() {
        if (const char* worker = std::getenv(kWorkerVariable)) {
            std::string text = worker;
            auto bar = text.rfind('|');
            _exit(RunWorker(text.substr(0, bar), std::atoi(text.c_str() + bar + 1)) ? 0 : 3);
        }
    }
} g_workerHook;

int WaitForExit(pid_t pid, int timeoutMs) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready = ::poll(&entry, 1, timeoutMs);
        ::close(pidfd);
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartWorker(const std::string& folder, int tag, int gate) {
    return StartWorkerProcess(kWorkerVariable, folder + "|" + std::to_string(tag), gate,
                              STDIN_FILENO);
}

class ProcessTest : public StoreTest {};

TEST_F(ProcessTest, TwoProcessesWritingInTransactionsAtOnceLoseNothing) {
    std::string folder = platform::ToUtf8(Folder());
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    pid_t first = StartWorker(folder, 1, gate[0]);
    pid_t second = StartWorker(folder, 2, gate[0]);
    ::close(gate[0]);
    ::close(gate[1]);  // end of file on the gate: both workers go
    // The store does not exist yet: all three race to create it. This object is opened
    // before the workers register their schema, most likely; it sees it either way.
    Store early(Folder());
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitForExit(first, 120000), 0);
    EXPECT_EQ(WaitForExit(second, 120000), 0);

    for (int tag : {1, 2}) {
        for (int b = 0; b < kBatches; ++b) {
            bool kept = b % 3 != 2;
            for (int i : {0, kPerBatch - 1}) {
                auto found = early.Query(L"Item", L"Item.GUID = \"" + G(Number(tag, b, i)) + L"\"");
                EXPECT_EQ(found.size(), kept ? 1u : 0u) << tag << "/" << b << "/" << i;
            }
        }
        auto items = early.Query(L"Item.Title", L"Item.Title = \"" + std::to_wstring(tag) + L"\"");
        EXPECT_EQ(items.size(), std::size_t(kPerBatch * (kBatches - kBatches / 3)));
    }
    // Both workers' untyped records are filed under the type the other one may have
    // registered, whichever came first.
    EXPECT_EQ(early.Query(L"SyncTransfer", L"").size(), std::size_t(2 * kBatches));
    EXPECT_TRUE(
        early.IsOfType(MakeRecord(L"", L"", {{L"TransferUID", S(L"x"), SYNC}}), L"SyncTransfer"));
}

}  // namespace
