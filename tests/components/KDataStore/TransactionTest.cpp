// One transaction per store object, owned by the thread that began it: what End without
// Commit discards, what other threads see and when their writes happen.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "StoreTesting.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using namespace kdstest;
using namespace std::chrono_literals;

// Drives Begin, Commit and End on a store from one or more threads and checks which records remain
// and which calls had to wait. The order is Begin, writes, an optional Commit, then End, which
// discards what was not committed. Has runs its query on the calling thread, so its answer is what
// that thread may see: the owner finds its uncommitted records, others do not. Tests of waiting
// use a Flag with a short time-out to show that a call is held back, and a long one to show that
// it goes on after End.
class TransactionTest : public StoreTest {
protected:
    void SetUp() override { store = std::make_unique<Store>(Folder()); }

    bool Has(Store& s, const std::wstring& guid) {
        return !s.Query(L"Item.GUID", L"Item.GUID = \"" + guid + L"\"").empty();
    }
    bool Has(const std::wstring& guid) { return Has(*store, guid); }

    std::unique_ptr<Store> store;
};

// One add, one update and one delete are made inside the transaction, because each has to be
// undone in its own way: record 3 disappears, record 1 gets its old title back and record 2
// returns.
TEST_F(TransactionTest, EndWithoutCommitDiscardsEveryWriteSinceBegin) {
    store->Add(MakeRecord(L"Item", G(1), {{L"Title", S(L"before")}}));
    store->Add(MakeRecord(L"Item", G(2), {}));
    store->Begin();
    store->Add(MakeRecord(L"Item", G(3), {}));
    store->Update(MakeRecord(L"Item", G(1), {{L"Title", S(L"during")}}));
    store->Delete(G(2));
    EXPECT_TRUE(Has(G(3)));  // the owner sees its own writes
    store->End();
    EXPECT_FALSE(Has(G(3)));
    EXPECT_TRUE(Has(G(2)));
    EXPECT_EQ(store->Query(L"Item", L"Item.Title = \"before\"").size(), 1u);
    // Everything is as before: the same GUID may be added again.
    EXPECT_EQ(FailureOf([&] { store->Add(MakeRecord(L"Item", G(3), {})); }), S_OK);
}

TEST_F(TransactionTest, CommitKeepsTheWritesAndEndAfterItChangesNothing) {
    store->Begin();
    store->Add(MakeRecord(L"Item", G(1), {}));
    store->Commit();
    // A repeated Commit is allowed while the transaction is still open. The second End finds none
    // open and does nothing.
    store->Commit();
    store->End();
    store->End();
    EXPECT_TRUE(Has(G(1)));
    // A second store object on the same folder has to read the record from the database, so this
    // shows that the commit went beyond the first object's own state.
    EXPECT_TRUE(Has(*std::make_unique<Store>(Folder()), G(1)));
}

TEST_F(TransactionTest, CommitWithoutATransactionFailsAndEndIsHarmless) {
    EXPECT_EQ(FailureOf([&] { store->Commit(); }), KDS_E_TRANSACTION);
    EXPECT_EQ(FailureOf([&] { store->End(); }), S_OK);
    store->Add(MakeRecord(L"Item", G(1), {}));
    EXPECT_TRUE(Has(G(1)));
}

TEST_F(TransactionTest, OtherThreadsNeitherSeeNorEndTheOpenTransaction) {
    store->Begin();
    store->Add(MakeRecord(L"Item", G(1), {}));
    // The get at the end waits for the other thread, so its checks run while the transaction is
    // still open. None of the three calls may block, or the test would hang: the owner cannot
    // reach its own End before they return.
    std::async(std::launch::async, [&] {
        EXPECT_FALSE(Has(G(1)));  // reads do not wait and see only committed records
        EXPECT_EQ(FailureOf([&] { store->Commit(); }), KDS_E_TRANSACTION);
        // Without any open transaction End does nothing, but while another thread owns one it is
        // an error.
        EXPECT_EQ(FailureOf([&] { store->End(); }), KDS_E_TRANSACTION);
    }).get();
    EXPECT_TRUE(Has(G(1)));
    store->Commit();
    store->End();
    EXPECT_TRUE(std::async(std::launch::async, [&] { return Has(G(1)); }).get());
}

TEST_F(TransactionTest, AnotherThreadsWriteWaitsForTheEndAndSurvivesTheRollback) {
    store->Begin();
    store->Add(MakeRecord(L"Item", G(1), {}));
    // The first flag shows that the writer thread is running. Without it, a slow thread start
    // could pass for a write that is waiting.
    Flag started, written;
    std::thread writer([&] {
        started.Set();
        store->Add(MakeRecord(L"Item", G(2), {}));
        written.Set();
    });
    ASSERT_TRUE(started.WaitFor(10s));
    EXPECT_FALSE(written.WaitFor(300ms)) << "the write joined the open transaction";
    store->End();
    EXPECT_TRUE(written.WaitFor(30s));
    writer.join();
    // The waiting add was never part of the discarded transaction, so only record 1 is gone.
    EXPECT_FALSE(Has(G(1)));
    EXPECT_TRUE(Has(G(2)));
}

TEST_F(TransactionTest, AnotherThreadsBeginWaitsForTheEnd) {
    store->Begin();
    Flag begun;
    std::thread other([&] {
        store->Begin();
        begun.Set();
        store->Add(MakeRecord(L"Item", G(2), {}));
        store->Commit();
        store->End();
    });
    EXPECT_FALSE(begun.WaitFor(300ms));
    // The owner can still write while another thread waits in Begin, and the waiting thread's
    // later Commit must not keep this record.
    store->Add(MakeRecord(L"Item", G(1), {}));
    store->End();
    EXPECT_TRUE(begun.WaitFor(30s));
    other.join();
    EXPECT_FALSE(Has(G(1)));
    EXPECT_TRUE(Has(G(2)));
}

// End closes the innermost open Begin. Record 1 belongs to the outer level, record 2 to an inner
// level without Commit, and record 3 to an inner level with Commit, so 1 and 3 remain both before
// and after the outer commit.
TEST_F(TransactionTest, NestedBeginDiscardsOnlyItsOwnWritesAtItsEnd) {
    store->Begin();
    store->Add(MakeRecord(L"Item", G(1), {}));
    store->Begin();
    store->Add(MakeRecord(L"Item", G(2), {}));
    store->End();
    store->Begin();
    store->Add(MakeRecord(L"Item", G(3), {}));
    store->Commit();
    store->End();
    EXPECT_TRUE(Has(G(1)));
    EXPECT_FALSE(Has(G(2)));
    EXPECT_TRUE(Has(G(3)));
    store->Commit();
    store->End();
    EXPECT_TRUE(Has(G(1)));
    EXPECT_FALSE(Has(G(2)));
    EXPECT_TRUE(Has(G(3)));

    // The outer End without Commit takes the committed inner writes with it.
    store->Begin();
    store->Begin();
    store->Add(MakeRecord(L"Item", G(4), {}));
    store->Commit();
    store->End();
    store->End();
    EXPECT_FALSE(Has(G(4)));
}

// A duplicate add and an update of a missing record each fail without ending the transaction. The
// adds before and after them are still committed, and record 1 keeps the title "one".
TEST_F(TransactionTest, AFailedWriteInsideATransactionLeavesNothingOfItself) {
    store->Begin();
    store->Add(MakeRecord(L"Item", G(1), {{L"Title", S(L"one")}}));
    EXPECT_EQ(FailureOf([&] {
                  store->Add(MakeRecord(L"Item", G(1), {{L"Title", S(L"two")}}));
              }),
              KDS_E_DUPLICATE);
    EXPECT_EQ(FailureOf([&] { store->Update(MakeRecord(L"Item", G(9), {})); }), KDS_E_NOTFOUND);
    store->Add(MakeRecord(L"Item", G(2), {}));
    store->Commit();
    store->End();
    auto found = store->Query(L"Item*", L"");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(*found[0].Find(L"Title", MD), S(L"one"));
}

TEST_F(TransactionTest, AnAddFailingAfterItsFirstRowsTakesThemAndItsNewKeysBack) {
    // A trigger of the test's own fails the row of the value "boom", after the add has
    // written its record row and the row of a property under a key never used before.
    auto raw = [&](const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(platform::ToUtf8(store->Path()).c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        std::int64_t result = -1;
        if (sqlite3_step(statement) == SQLITE_ROW) result = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return result;
    };
    // ABORT undoes only the statement that failed and leaves the transaction open with its earlier
    // rows. Taking back the record row and the new key is therefore left to the store.
    raw("CREATE TRIGGER boom BEFORE INSERT ON props WHEN NEW.cmp = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    store->Begin();
    store->Add(MakeRecord(L"Item", G(1), {{L"Title", S(L"one")}}));
    EXPECT_EQ(
        FailureOf([&] {
            store->Add(MakeRecord(L"Item", G(2),
                                  {{L"Fresh", S(L"new key"), L"urn:t"}, {L"Title", S(L"boom")}}));
        }),
        KDS_E_STORAGE);
    // Uses the key "Fresh" again, which goes wrong if the store still remembers an id for it from
    // the failed add.
    store->Add(MakeRecord(L"Item", G(3), {{L"Fresh", S(L"three"), L"urn:t"}}));
    store->Commit();
    store->End();

    auto found = store->Query(L"Item*", L"");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].guid, G(1));
    EXPECT_EQ(found[1].guid, G(3));
    EXPECT_EQ(*found[1].Find(L"Fresh", L"urn:t"), S(L"three"));
    // As a rollback would leave them: no orphan rows, the next record and key take the
    // ids the failed add had used.
    EXPECT_EQ(raw("SELECT count(*) FROM props WHERE record_id NOT IN (SELECT id FROM records)"), 0);
    // Record 1 took id 1 and the failed add had used id 2, so the next record gets 2 and not 3.
    EXPECT_EQ(raw("SELECT id FROM records WHERE guid = '" + platform::ToUtf8(G(3)) + "'"), 2);
    EXPECT_EQ(raw("SELECT count(*) FROM keys WHERE name = 'Fresh'"), 1);
    // The count equals the highest id only when the key ids run from 1 without a gap.
    EXPECT_EQ(raw("SELECT count(*) FROM keys"), raw("SELECT max(id) FROM keys"));
    // The GUID was never stored.
    raw("DROP TRIGGER boom");
    store->Add(MakeRecord(L"Item", G(2), {}));
}

TEST_F(TransactionTest, CommitsThatFillTheLogAgainAndAgainStayWholeForReaders) {
    // Enough pages for the log to be checkpointed (by the store's own thread) several
    // times while another object reads: every count it sees is of whole transactions.
    constexpr int kTransactions = 150, kPerTransaction = 4;
    const std::wstring bulk(8000, L'b');
    Store reader(Folder());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread watcher([&] {
        while (!done) {
            // Each transaction adds four records, so a count such as 6 leaves a remainder of 2 and
            // shows half a transaction.
            if (reader.Query(L"Item.GUID", L"").size() % kPerTransaction != 0) ++torn;
            ++reads;
        }
    });
    for (int t = 0; t < kTransactions; ++t) {
        store->Begin();
        // Numbers run from 0 to 599 without repeats: transaction 149 adds 596 to 599.
        for (int i = 0; i < kPerTransaction; ++i)
            store->Add(
                MakeRecord(L"Item", G(t * kPerTransaction + i), {{L"Title", S(bulk.c_str())}}));
        store->Commit();
        store->End();
    }
    done = true;
    watcher.join();
    EXPECT_EQ(torn, 0);
    // Without a single read, zero torn counts would prove nothing.
    EXPECT_GT(reads, 0);
    auto all = reader.Query(L"Item*", L"");
    ASSERT_EQ(all.size(), std::size_t(kTransactions * kPerTransaction));
    for (const Record& record : all) EXPECT_EQ(*record.Find(L"Title", MD), S(bulk.c_str()));
}

// The rollback must also reach what the store object knows about types. Inside the transaction a
// record with T counts as a Temp; after End it does not, and a filter that names Temp.T fails as
// an unknown name.
TEST_F(TransactionTest, ASchemaRegisteredInADiscardedTransactionIsGone) {
    store->Begin();
    store->AddSchema(
        L"<schema><schematype name='Temp' root='true'>"
        L"<property name='T' namespace='urn:t' canbenull='false'/></schematype></schema>");
    EXPECT_TRUE(store->IsOfType(MakeRecord(L"", L"", {{L"T", S(L"x"), L"urn:t"}}), L"Temp"));
    store->End();
    EXPECT_FALSE(store->IsOfType(MakeRecord(L"", L"", {{L"T", S(L"x"), L"urn:t"}}), L"Temp"));
    EXPECT_EQ(FailureOf([&] { store->Query(L"Item", L"Temp.T ISNULL"); }), KDS_E_UNKNOWNNAME);
}

// The two objects share nothing but the folder, so here the writer is held back by the database
// and not by a lock inside one object.
TEST_F(TransactionTest, AnotherObjectsWritesWaitForTheDatabase) {
    Store other(Folder());
    store->Begin();
    store->Add(MakeRecord(L"Item", G(1), {}));
    Flag written;
    std::thread writer([&] {
        other.Add(MakeRecord(L"Item", G(2), {}));
        written.Set();
    });
    EXPECT_FALSE(written.WaitFor(300ms));
    store->Commit();
    store->End();
    EXPECT_TRUE(written.WaitFor(30s));
    writer.join();
    EXPECT_TRUE(Has(G(1)));
    EXPECT_TRUE(Has(G(2)));
}

TEST_F(TransactionTest, ThreadsSharingOneStoreLoseNoWrite) {
    constexpr int kThreads = 4, kBatches = 5, kPerBatch = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            // An exception that leaves a thread function ends the whole process, so store errors
            // are turned into test failures here.
            try {
                for (int b = 0; b < kBatches; ++b) {
                    bool keep = b % 2 == 0;
                    store->Begin();
                    for (int i = 0; i < kPerBatch; ++i) {
                        // Gives each record its own number: thread 2, batch 3, item 7 is 2307. The
                        // single adds start at 900 within a thread, above the highest batch
                        // number, 409.
                        int n = 1000 * t + 100 * b + i;
                        store->Add(MakeRecord(L"Item", G(n), {{L"Title", Value::I4(n)}}));
                        if (store->Query(L"Item", L"Item.GUID = \"" + G(n) + L"\"").size() != 1)
                            ++failures;
                    }
                    if (keep) store->Commit();
                    // For batches 1 and 3 this discards ten records each; the single add that
                    // follows comes after it and stays.
                    store->End();
                    store->Add(MakeRecord(L"Item", G(1000 * t + 900 + b), {}));  // on its own
                    store->Query(L"Item.Title", L"Item.Title LIKE \"%1\"");
                }
            } catch (const kdatastore::Error& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Batches 0, 2 and 4 are kept, so each thread leaves 3 * 10 + 5 = 35 records and four threads
    // leave 140.
    EXPECT_EQ(store->Query(L"Item", L"").size(),
              std::size_t(kThreads * (3 * kPerBatch + kBatches)));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(Has(G(1000 * t + 100 * 0 + 3)));
        EXPECT_FALSE(Has(G(1000 * t + 100 * 1 + 3)));
    }
}

}  // namespace
