// A writing process killed at random moments: every transaction whose commit returned is
// there whole, no transaction that was discarded or cut off is there at all, and the
// database is sound. The writer is this test program started again with
// KDATASTORE_CRASH_WORKER set ("<folder>|<round>"); it reports each commit on its
// standard output once Commit has returned, and writes until it is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StoreTesting.h"
#include "WorkerProcess.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using namespace kdstest;

constexpr const char* kWorkerVariable = "KDATASTORE_CRASH_WORKER";
constexpr const wchar_t* kCrashNs = L"urn:crash";
constexpr int kRounds = 5;

// The transaction number of a record: round and serial; discarded ones are negative.
int TransactionNumber(int round, int serial) {
    return round * 100000 + serial;
}

// Records large enough that the log fills and is checkpointed every few dozen commits,
// so that kills also come while a checkpoint runs.
Record CrashRecord(int transaction, int index, int count) {
    int serial = transaction < 0 ? -transaction : transaction;
    return MakeRecord(L"Item", G((transaction < 0 ? 500000000 : 0) + serial * 100 + index),
                      {{L"Title", S((L"t" + std::to_wstring(transaction) + L"." +
                                     std::to_wstring(index) + std::wstring(1500, L'x'))
                                        .c_str())},
                       {L"Transaction", Value::I4(transaction), kCrashNs},
                       {L"Count", Value::I4(count), kCrashNs}});
}

[[noreturn]] void RunWorker(const std::string& folder, int round) {
    try {
        Store store(platform::FromUtf8(folder));
        std::mt19937 random(static_cast<unsigned>(round) * 7919u + 1u);
        for (int serial = 1;; ++serial) {
            bool discard = serial % 5 == 0;
            int transaction = TransactionNumber(round, serial) * (discard ? -1 : 1);
            int count = std::uniform_int_distribution<int>(1, 12)(random);
            store.Begin();
            for (int i = 0; i < count; ++i) store.Add(CrashRecord(transaction, i, count));
            if (!discard) store.Commit();
            store.End();
            if (!discard) {
                std::string line = std::to_string(transaction) + "\n";
                if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(4);
            }
        }
    } catch (const kdatastore::Error& e) {
        std::fprintf(stderr, "crash worker: %s\n", e.what());
    }
    _exit(3);
}

struct WorkerHook {
    WorkerHook() {
        if (const char* worker = std::getenv(kWorkerVariable)) {
            std::string text = worker;
            auto bar = text.rfind('|');
            RunWorker(text.substr(0, bar), std::atoi(text.c_str() + bar + 1));
        }
    }
} g_workerHook;

pid_t StartWorker(const std::string& folder, int round, int output) {
    return StartWorkerProcess(kWorkerVariable, folder + "|" + std::to_string(round), output,
                              STDOUT_FILENO);
}

// Reads the worker's reports until it has made `wanted` of them (or ended); with
// wanted 0, all that are left once it is dead.
void ReadReports(int fd, std::string& pending, std::set<int>& reported, std::size_t wanted) {
    std::size_t before = reported.size();
    while (wanted == 0 || reported.size() - before < wanted) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 60000) <= 0) {
            ADD_FAILURE() << "the worker reported nothing for a minute";
            return;
        }
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            reported.insert(std::atoi(pending.substr(0, end).c_str()));
            pending.erase(0, end + 1);
        }
    }
}

class CrashTest : public StoreTest {};

TEST_F(CrashTest, AKilledWriterLeavesEveryCommittedTransactionWholeAndNothingElse) {
    std::string folder = platform::ToUtf8(Folder());
    std::mt19937 random(std::random_device{}());
    std::set<int> reported;
    for (int round = 1; round <= kRounds; ++round) {
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        pid_t worker = StartWorker(folder, round, output[1]);
        ::close(output[1]);
        ASSERT_GT(worker, 0);
        std::string pending;
        ReadReports(output[0], pending, reported,
                    std::uniform_int_distribution<std::size_t>(1, 150)(random));
        // The moment of the kill, somewhere inside the transactions that follow; nothing
        // is waited for.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        ::kill(worker, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(worker, &status, 0), worker);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended by itself: " << status;
        ReadReports(output[0], pending, reported, 0);
        ::close(output[0]);

        Store store(Folder());
        std::map<int, std::set<int>> found;  // transaction: indexes of its records
        std::map<int, int> counts;
        for (const Record& record : store.Query(L"Item*", L"")) {
            const Value* transaction = record.Find(L"Transaction", kCrashNs);
            const Value* count = record.Find(L"Count", kCrashNs);
            ASSERT_TRUE(transaction && count) << "a record without its marks";
            int t = static_cast<int>(transaction->AsInteger());
            ASSERT_GT(t, 0) << "a discarded transaction is visible";
            std::wstring title = record.Find(L"Title", MD)->AsString();
            auto dot = title.find(L'.');
            int index = std::stoi(title.substr(dot + 1));
            Record written = CrashRecord(t, index, static_cast<int>(count->AsInteger()));
            EXPECT_EQ(record.guid, written.guid);
            for (const auto& property : written.Properties()) {
                const Value* stored = record.Find(property.name, property.ns);
                EXPECT_TRUE(stored && *stored == property.value) << "a record not as written";
            }
            found[t].insert(index);
            counts[t] = static_cast<int>(count->AsInteger());
        }
        for (int t : reported)
            EXPECT_TRUE(found.count(t)) << "committed transaction " << t << " lost";
        for (const auto& [t, indexes] : found)
            EXPECT_EQ(indexes.size(), std::size_t(counts[t])) << "transaction " << t << " is cut";
    }

    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((folder + "/KDataStore.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

}  // namespace
