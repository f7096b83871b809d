/*
 * Drives a batcher that queues writes and executes them in transactions on a worker thread,
 * reporting each write to a callback. A recording store and a recording callback share one ordered
 * log, so a test can compare the whole interleaving of transactions, writes and reports. The first
 * tests call the list executor directly on the test's thread. The later ones go through the queue
 * and steer the worker with the wait time, a wake, Flush, Clear or a report that is held until
 * released. The last one races writers against flushes and clears and then balances accepted
 * writes, reports and commits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeItems.h"
#include "KDataStore/KDatastoreBatcher.h"
#include "PlatformFolder.h"
#include "RecordingStore.h"
#include "common/JRegistry.h"
#include "platform/EventLog.h"

namespace {

using namespace std::chrono_literals;
using fakes::CallLog;
using fakes::RecordingCallback;
using fakes::RecordingStore;

constexpr DWORD kForever = 600000;  // a wait no test lives to see end

// Gives the tests the thread's list executor, to run a list on the calling thread.
class TestableBatcher : public CKDatastoreBatcher {
public:
    using CKDatastoreBatcher::DoTransactions;
};

std::wstring Label(int i) {
    return L"w" + std::to_wstring(i);
}

CComPtr<IKItem> Item(const std::wstring& label) {
    return fakes::MakeItem(label, L"Item");
}

LONG LastCode(const CJException& e) {
    return CJException::GetErrorCode(e.GetLastEntry(true));
}

// Each test calls Init itself, since batch size, wait time and callback differ from test to test.
class BatcherTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        m_store.Attach(new RecordingStore(log));
    }
    void TearDown() override {
        // Done first, while the store, the callback and COM are still there for any write that is
        // left in the queue.
        batcher.Clear();
        m_store.Release();
        CoUninitialize();
    }
    RecordingStore& Store() { return *static_cast<RecordingStore*>(m_store.p); }
    IKDataStore* DS() { return m_store; }
    // The range is half open: QueueAdds(1, 251) queues the 250 writes w1 to w250.
    void QueueAdds(int from, int to) {
        for (int i = from; i < to; ++i) batcher.Add(Item(Label(i)), 0);
    }
    std::list<SKDatastoreOp> Adds(int count) {
        std::list<SKDatastoreOp> ops;
        for (int i = 0; i < count; ++i) ops.push_back({SKDatastoreOp::Add, Item(Label(i)), 0});
        return ops;
    }

    // Members are destroyed in reverse order, so the batcher goes before the callback it reports
    // to, and the callback before the log it refers to.
    CallLog log;
    RecordingCallback callback{log};
    TestableBatcher batcher;

private:
    CComPtr<IKDataStore> m_store;
};

// ---- Executing a list ---------------------------------------------------------------------

TEST_F(BatcherTest, ExecutesSlicesAndRecoversFromFailuresAsDocumented) {
    // The failure sets hold ordinals of calls over the whole run, and a redone write counts again.
    // With {3, 4}, write 3 is w2; the slice is then redone from w0, which is write 4 and fails
    // too. The redo was cut to the two writes w0 and w1, and that length of two stays for the next
    // slice, w1 and w3.
    struct Case {
        const char* name;
        DWORD batchSize;
        int writes;
        std::set<int> failWrites, failCommits, failBegins;
        const wchar_t* expected;
        bool raises;
    } cases[] = {
        {"ten writes in slices of four",
         4,
         10,
         {},
         {},
         {},
         L"Begin Add:w0 Add:w1 Add:w2 Add:w3 Commit Added:w0 Added:w1 Added:w2 Added:w3 "
         L"Begin Add:w4 Add:w5 Add:w6 Add:w7 Commit Added:w4 Added:w5 Added:w6 Added:w7 "
         L"Begin Add:w8 Add:w9 Commit Added:w8 Added:w9",
         false},
        // The writes before the failing one are redone on their own, then full slices go on.
        {"a failing write in the middle of a slice",
         4,
         10,
         {3},
         {},
         {},
         L"Begin Add:w0 Add:w1 Add:w2! End Error:w2 Begin Add:w0 Add:w1 Commit Added:w0 Added:w1 "
         L"Begin Add:w3 Add:w4 Add:w5 Add:w6 Commit Added:w3 Added:w4 Added:w5 Added:w6 "
         L"Begin Add:w7 Add:w8 Add:w9 Commit Added:w7 Added:w8 Added:w9",
         false},
        {"a failing first write of a slice",
         4,
         10,
         {5},
         {},
         {},
         L"Begin Add:w0 Add:w1 Add:w2 Add:w3 Commit Added:w0 Added:w1 Added:w2 Added:w3 "
         L"Begin Add:w4! End Error:w4 Begin Add:w5 Add:w6 Add:w7 Add:w8 Commit Added:w5 Added:w6 "
         L"Added:w7 "
         L"Added:w8 Begin Add:w9 Commit Added:w9",
         false},
        {"a failing very first write",
         4,
         6,
         {1},
         {},
         {},
         L"Begin Add:w0! End Error:w0 Begin Add:w1 Add:w2 Add:w3 Add:w4 Commit Added:w1 Added:w2 "
         L"Added:w3 "
         L"Added:w4 Begin Add:w5 Commit Added:w5",
         false},
        // A redone write that fails first keeps the shortened slice for what follows it.
        {"a failing write while redoing",
         4,
         8,
         {3, 4},
         {},
         {},
         L"Begin Add:w0 Add:w1 Add:w2! End Error:w2 Begin Add:w0! End Error:w0 "
         L"Begin Add:w1 Add:w3 Commit Added:w1 Added:w3 "
         L"Begin Add:w4 Add:w5 Add:w6 Add:w7 Commit Added:w4 Added:w5 Added:w6 Added:w7",
         false},
        // No write of a slice whose commit fails is known good: all fail, the next slice is
        // untouched.
        {"a failing commit",
         4,
         10,
         {},
         {2},
         {},
         L"Begin Add:w0 Add:w1 Add:w2 Add:w3 Commit Added:w0 Added:w1 Added:w2 Added:w3 "
         L"Begin Add:w4 Add:w5 Add:w6 Add:w7 Commit! End Error:w4 Error:w5 Error:w6 Error:w7 "
         L"Begin Add:w8 Add:w9 Commit Added:w8 Added:w9",
         false},
        {"a failing commit of a redone slice",
         4,
         6,
         {2},
         {1},
         {},
         L"Begin Add:w0 Add:w1! End Error:w1 Begin Add:w0 Commit! End Error:w0 "
         L"Begin Add:w2 Add:w3 Add:w4 Add:w5 Commit Added:w2 Added:w3 Added:w4 Added:w5",
         false},
        // A failure outside the recovery ends the run, and still reports what it left undone.
        {"a failing begin",
         4,
         10,
         {},
         {},
         {2},
         L"Begin Add:w0 Add:w1 Add:w2 Add:w3 Commit Added:w0 Added:w1 Added:w2 Added:w3 "
         L"Begin! Error:w4 Error:w5 Error:w6 Error:w7 Error:w8 Error:w9",
         true},
        {"a batch size of 0 counts as 1",
         0,
         3,
         {},
         {},
         {},
         L"Begin Add:w0 Commit Added:w0 Begin Add:w1 Commit Added:w1 Begin Add:w2 Commit Added:w2",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own log, store and batcher, because the ordinals in the failure sets
        // start from the store's first call.
        CallLog caseLog;
        CComPtr<IKDataStore> store;
        // The plain pointer is kept only to set the switches; the smart pointer owns the store.
        auto* recording = new RecordingStore(caseLog);
        store.Attach(recording);
        recording->failWrites = c.failWrites;
        recording->failCommits = c.failCommits;
        recording->failBegins = c.failBegins;
        RecordingCallback caseCallback(caseLog);
        TestableBatcher executor;
        executor.Init(store, c.batchSize, kForever, &caseCallback);
        bool raised = false;
        try {
            // Runs on this thread, so the log is complete when the call returns or raises.
            executor.DoTransactions(Adds(c.writes));
        } catch (const CJException&) {
            raised = true;
        }
        EXPECT_EQ(caseLog.Joined(), c.expected);
        EXPECT_EQ(raised, c.raises);
        // A write that ran twice, or was left undone by a failing Begin, still has exactly one
        // report.
        for (const auto& [label, count] : caseCallback.Counts()) EXPECT_EQ(count, 1) << label;
        executor.Clear();
    }
}

TEST_F(BatcherTest, RedoneWritesCarryTheItemsTheStoreReturned) {
    // Writes 1 and 2 are w0 and w1, and write 3 is w2. After its failure w0 is redone as write 4.
    // The fake raises a label's "Stored" number on each successful write, even if the transaction
    // is discarded later, so w0 ends at 2.
    Store().failWrites = {3};
    batcher.Init(DS(), 4, kForever, &callback);
    batcher.DoTransactions(Adds(4));
    // w0 ran twice, so its report holds the item of its second store.
    CComVariant stored;
    CComPtr<IKProperties> bag;
    callback.Last(L"w0")->get_Properties(&bag);
    bag->get_Property(CComBSTR(L"Stored"), CComBSTR(fakes::kTestNs.c_str()), &stored);
    EXPECT_EQ(stored.vt, VT_I4);
    EXPECT_EQ(stored.lVal, 2);
    // The failing write is reported with the store's error.
    EXPECT_EQ(LastCode(callback.Error(L"w2")), E_FAIL);
}

TEST_F(BatcherTest, AddAndUpdateReportTheStoredItemAndDeleteTheQueuedCopy) {
    // Three writes are far below the batch size and the wait is long, so they stay queued until
    // Flush puts them into one transaction.
    batcher.Init(DS(), 100, kForever, &callback);
    CComPtr<IKItem> added = Item(L"a"), updated = Item(L"u"), deleted = Item(L"d");
    batcher.Add(added, 0);
    batcher.Update(updated, 0);
    batcher.Delete(deleted);
    batcher.Flush();
    EXPECT_EQ(log.Joined(), L"Begin Add:a Update:u Delete:d Commit Added:a Updated:u Deleted:d");
    // The fake adds "Stored" to the item it returns, which tells that item from the copy the
    // batcher queued.
    auto hasStoredMark = [](IKItem* item) {
        CComPtr<IKProperties> bag;
        item->get_Properties(&bag);
        VARIANT_BOOL has = VARIANT_FALSE;
        bag->HasProperty(CComBSTR(L"Stored"), CComBSTR(fakes::kTestNs.c_str()), &has);
        return has == VARIANT_TRUE;
    };
    EXPECT_TRUE(hasStoredMark(callback.Last(L"a")));
    EXPECT_TRUE(hasStoredMark(callback.Last(L"u")));
    // A delete returns no item from the store, so the queued copy is all there is to report.
    EXPECT_FALSE(hasStoredMark(callback.Last(L"d")));
    // The batcher works on copies of its own, never on the callers' items.
    EXPECT_NE(callback.Last(L"d").p, deleted.p);
}

TEST_F(BatcherTest, ChangingTheCallersItemAfterQueuingChangesNothing) {
    batcher.Init(DS(), 100, kForever, &callback);
    CComPtr<IKItem> item =
        fakes::MakeItem(L"x", L"Item", {{L"Title", fakes::kTestNs, CComVariant(L"before")}});
    batcher.Add(item, 0);
    CComPtr<IKProperties> bag;
    item->get_Properties(&bag);
    // The write is still waiting at this point, so a batcher that had kept the caller's item would
    // store "after".
    bag->put_Property(CComBSTR(L"Title"), CComBSTR(fakes::kTestNs.c_str()), CComVariant(L"after"));
    batcher.Flush();
    ASSERT_TRUE(callback.Last(L"x"));
    auto properties = fakes::ReadProperties(callback.Last(L"x"));
    ASSERT_FALSE(properties.empty());
    EXPECT_EQ(fakes::Text(properties[0].value.bstrVal), L"before");
}

// Behind a full batch, a waiting write's copy has its properties held outside it; the
// store and every report still see the whole copy, whatever the number of properties,
// their order, kinds and namespaces.
TEST_F(BatcherTest, TheStoreAndEveryReportSeeTheWholeCopy) {
    CComPtr<IKItem> inner = Item(L"inner");
    std::vector<fakes::PropertyValue> written;
    for (int i = 0; i < 20; ++i) {
        std::wstring n = std::to_wstring(i);
        // The steps of 2 and 3 mix namespaces and kinds: 0 is text in the other namespace, 1 a
        // number in the test namespace, 2 a number in the other one and 3 text in the test
        // namespace.
        written.push_back({L"P" + n, i % 2 ? fakes::kTestNs : L"urn:other",
                           i % 3 ? CComVariant(i, VT_I4) : CComVariant((L"text " + n).c_str())});
    }
    // An object property is the third kind, and its pointer must come back unchanged.
    written.push_back({L"Object", fakes::kTestNs, CComVariant(static_cast<IUnknown*>(inner))});
    auto item = [&](const wchar_t* label) { return fakes::MakeItem(label, L"Item", written); };
    // The last argument is the number of properties expected beyond those written.
    auto expectWhole = [&](RecordingCallback& reports, const wchar_t* label, std::size_t added) {
        CComPtr<IKItem> reported = reports.Last(label);
        ASSERT_TRUE(reported) << label;
        auto got = fakes::ReadProperties(reported);
        // Checked before the loop, which indexes the reported properties by the position of the
        // written ones.
        ASSERT_EQ(got.size(), written.size() + added) << label;
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(got[i].name, written[i].name) << label;
            EXPECT_EQ(got[i].ns, written[i].ns) << label;
            ASSERT_EQ(got[i].value.vt, written[i].value.vt) << label;
            if (got[i].value.vt == VT_BSTR)
                EXPECT_EQ(fakes::Text(got[i].value.bstrVal), fakes::Text(written[i].value.bstrVal));
            else if (got[i].value.vt == VT_I4)
                EXPECT_EQ(got[i].value.lVal, written[i].value.lVal);
            else
                EXPECT_EQ(got[i].value.punkVal, written[i].value.punkVal);  // shared, not copied
        }
        CComBSTR type;
        reported->get_SchemaType(&type);
        EXPECT_EQ(fakes::Text(type), L"Item");
    };

    // A batch of one, held in its report while the others queue behind a waiting write.
    Store().failLabels = {L"failed"};
    batcher.Init(DS(), 1, kForever, &callback);
    // With a batch size of one, this single add is already a full batch and runs without waiting.
    // The hold then keeps the thread inside its report.
    callback.holdOn = L"first";
    batcher.Add(Item(L"first"), 0);
    ASSERT_TRUE(callback.WaitUntilHeld());
    // This write alone fills the next batch, so the three that follow are queued behind a full
    // one.
    batcher.Add(Item(L"second"), 0);
    batcher.Add(item(L"added"), 0);
    batcher.Delete(item(L"deleted"));
    batcher.Add(item(L"failed"), 0);
    callback.Release();
    batcher.Flush();
    expectWhole(callback, L"added", 1);  // the store's "Stored" mark follows
    expectWhole(callback, L"deleted", 0);
    // The store returned nothing for the failed add, so its report carries the queued copy without
    // the mark.
    expectWhole(callback, L"failed", 0);

    // Never executed: every transaction after the held one fails to begin.
    RecordingCallback later(log);
    // A new callback is needed, because the first one stays released once Release was called and
    // would not hold again.
    later.holdOn = L"first again";
    batcher.Init(DS(), 1, kForever, &later);
    batcher.Add(Item(L"first again"), 0);
    ASSERT_TRUE(later.WaitUntilHeld());
    batcher.Add(Item(L"second again"), 0);
    batcher.Add(item(L"unexecuted"), 0);
    // Every ordinal is divisible by 1, so each Begin from here on fails. It is set while the
    // thread is held in a report, after the transaction of "first again" has begun and committed.
    Store().failEveryNthBegin = 1;
    later.Release();
    batcher.Clear();
    EXPECT_EQ(LastCode(later.Error(L"unexecuted")), E_FAIL);
    expectWhole(later, L"unexecuted", 0);
}

TEST_F(BatcherTest, ACopyThatFailsQueuesNothingAndPassesTheError) {
    batcher.Init(DS(), 100, kForever, &callback);
    CComPtr<IKItem> item = Item(L"x");
    // Makes the copy fail that the batcher takes when a write is queued.
    fakes::AsFake(item)->failClone = true;
    try {
        batcher.Add(item, 0);
        ADD_FAILURE() << "no error";
    } catch (const CJException& e) {
        EXPECT_EQ(LastCode(e), E_OUTOFMEMORY);
    }
    // Anything queued in spite of the error would show up in the log now, at least as a Begin.
    batcher.Flush();
    EXPECT_EQ(log.Joined(), L"");
}

// ---- The thread ---------------------------------------------------------------------------

TEST_F(BatcherTest, ASingleWriteWaitsForTheWaitTimeAndWritesQueuedMeanwhileJoinIt) {
    constexpr DWORD kWait = 400;
    batcher.Init(DS(), 100, kWait, &callback);
    auto queued = fakes::Clock::now();
    batcher.Add(Item(L"w0"), 0);
    batcher.Add(Item(L"w1"), 0);  // neither shortens the wait nor waits for one of its own
    ASSERT_TRUE(log.WaitForReports(2));
    EXPECT_EQ(log.Joined(), L"Begin Add:w0 Add:w1 Commit Added:w0 Added:w1");
    auto entries = log.Entries();
    // Entry 1 is the write of w0. The clock was read before the add, so a slow machine can only
    // lengthen the measured time and never fails the test.
    EXPECT_GE(entries[1].time - queued, std::chrono::milliseconds(kWait));
}

TEST_F(BatcherTest, FullBatchesRunBackToBackAndTheRestWaitsForTheWaitTime) {
    // w0 alone ends the first wait (woken), and its report holds the thread until 250
    // more are queued: the thread then finds 250 waiting.
    batcher.Init(DS(), 100, kForever, &callback);
    // The hold must be set before the add, or the thread could finish the report before the other
    // writes are queued.
    callback.holdOn = L"w0";
    batcher.Add(Item(L"w0"), 0);
    batcher.WakeWorkerThread();
    ASSERT_TRUE(callback.WaitUntilHeld());
    QueueAdds(1, 251);
    callback.Release();
    // Two full batches come without a wait; the last 50 wait for the wait time.
    ASSERT_TRUE(log.WaitForReports(201));
    // 201 reports are w0 and two batches of 100. The other 50 writes must leave no trace yet, not
    // even a Begin.
    EXPECT_EQ(
        log.Runs(),
        L"Begin Add Commit Added Begin Add*100 Commit Added*100 Begin Add*100 Commit Added*100");
    batcher.Flush();
    EXPECT_EQ(log.Runs(),
              L"Begin Add Commit Added Begin Add*100 Commit Added*100 Begin Add*100 Commit "
              L"Added*100 Begin Add*50 Commit Added*50");
    std::vector<std::wstring> adds;
    // "Added:" has six characters; what follows is the label.
    for (const std::wstring& e : log.Texts())
        if (e.rfind(L"Added:", 0) == 0) adds.push_back(e.substr(6));
    ASSERT_EQ(adds.size(), 251u);
    // The order of queuing holds across the transactions, including the last one that the flush
    // brought on.
    for (int i = 0; i < 251; ++i) EXPECT_EQ(adds[i], Label(i));
}

TEST_F(BatcherTest, FlushExecutesEverythingInFullTransactionsWithoutWaiting) {
    batcher.Init(DS(), 100, kForever, &callback);
    QueueAdds(0, 250);
    auto started = fakes::Clock::now();
    batcher.Flush();
    // The limit lies well below the ten minutes of kForever and well above the time the writes
    // need, so it tells a wait from mere slowness.
    EXPECT_LT(fakes::Clock::now() - started, 60s);
    EXPECT_EQ(log.Runs(),
              L"Begin Add*100 Commit Added*100 Begin Add*100 Commit Added*100 Begin Add*50 Commit "
              L"Added*50");
    // Afterwards the batcher takes writes again, on a new thread.
    batcher.Add(Item(L"later"), 0);
    EXPECT_TRUE(batcher.IsWorkerRunning());
    batcher.Flush();
    EXPECT_EQ(callback.Counts()[L"later"], 1);
    // The thread has ended by the time Flush returns.
    EXPECT_FALSE(batcher.IsWorkerRunning());
}

TEST_F(BatcherTest, WritesAreRefusedWithUndefinedErrorWithoutADataStore) {
    // The cases share one batcher and run in this order; "never initialised" is true only for the
    // first.
    struct Case {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"never initialised", [] {}},
        {"after Clear",
         [&] {
             batcher.Init(DS(), 100, kForever, &callback);
             batcher.Clear();
         }},
        {"initialised without a store", [&] { batcher.Init(nullptr, 100, kForever, &callback); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Add, Update and Delete in turn, as each must refuse by itself.
        for (int kind = 0; kind < 3; ++kind) {
            try {
                CComPtr<IKItem> item = Item(L"refused");
                if (kind == 0) batcher.Add(item, 0);
                if (kind == 1) batcher.Update(item, 0);
                if (kind == 2) batcher.Delete(item);
                ADD_FAILURE() << "write " << kind << " accepted";
            } catch (const CJException& e) {
                EXPECT_EQ(LastCode(e), ERR_UNDEFINED);
                EXPECT_NE(e.ToXML().find(L"Undefined error."), std::wstring::npos);
            }
        }
        // A refused write must not start the thread either.
        EXPECT_FALSE(batcher.IsWorkerRunning());
    }
    EXPECT_EQ(log.Joined(), L"");
}

TEST_F(BatcherTest, AReportMayQueueDuringACycleButNotDuringTheFinalDrain) {
    batcher.Init(DS(), 100, kForever, &callback);
    callback.follower = &batcher;
    callback.queueOn = L"w0";
    callback.followLabel = L"follow";
    batcher.Add(Item(L"w0"), 0);
    // Ends the long wait for w0, so that its report comes from an ordinary cycle and not from a
    // flush.
    batcher.WakeWorkerThread();
    // The callback logs a report only after it has tried to queue the follower, so the result is
    // set once the report is seen.
    ASSERT_TRUE(log.WaitForReports(1));
    EXPECT_EQ(callback.FollowResult(), 0);  // queued from an ordinary cycle

    // These strings can change here: the callback has read them for w0 before logging it, and
    // "follow" is still waiting, so no other report reads them meanwhile.
    callback.queueOn = L"follow";  // reported in the final drain of the flush
    callback.followLabel = L"late";
    batcher.Flush();
    EXPECT_EQ(callback.FollowResult(), ERR_UNDEFINED);
    // "late" was refused, so it appears neither as a write nor as a report.
    EXPECT_EQ(log.Joined(), L"Begin Add:w0 Commit Added:w0 Begin Add:follow Commit Added:follow");
}

TEST_F(BatcherTest, AReportThatRaisesCostsOnlyItsOwnReport) {
    // The callback raises after it has logged the report, so Added:w1 still appears in the log.
    callback.throwOn = {L"w1"};
    // Slices of three put w1 in the middle: the report of w2 and the whole next transaction must
    // follow the one that raised.
    batcher.Init(DS(), 3, kForever, &callback);
    QueueAdds(0, 5);
    batcher.Flush();
    EXPECT_EQ(log.Joined(),
              L"Begin Add:w0 Add:w1 Add:w2 Commit Added:w0 Added:w1 Added:w2 Begin Add:w3 Add:w4 "
              L"Commit Added:w3 "
              L"Added:w4");
    int logged = 0;
    for (const auto& record : platform::ReadEventLog())
        for (const std::wstring& s : record.strings)
            logged +=
                s.find(L"Exception caught in CKDatastoreBatcher::Report") != std::wstring::npos;
    EXPECT_EQ(logged, 1);
}

TEST_F(BatcherTest, WritesLeftByAThreadThatFailedAreExecutedByTheNextFlush) {
    Store().failBegins = {1};
    batcher.Init(DS(), 2, kForever, &callback);
    QueueAdds(0, 5);
    batcher.WakeWorkerThread();
    // The first cycle (w0, w1) fails to begin, reports both and ends the thread.
    ASSERT_TRUE(log.WaitForReports(2));
    // w2 to w4 are still queued. The flush executes them in slices of two and one, while w0 and w1
    // are not tried again, as they were already reported.
    batcher.Flush();
    EXPECT_EQ(log.Joined(),
              L"Begin! Error:w0 Error:w1 Begin Add:w2 Add:w3 Commit Added:w2 Added:w3 Begin Add:w4 "
              L"Commit Added:w4");
}

TEST_F(BatcherTest, ClearReportsWritesItCannotExecute) {
    // Every transaction fails to begin: each write still gets its one report.
    for (int i = 1; i <= 10; ++i) Store().failBegins.insert(i);
    batcher.Init(DS(), 2, kForever, &callback);
    QueueAdds(0, 7);
    batcher.WakeWorkerThread();
    batcher.Clear();
    auto counts = callback.Counts();
    // Seven labels with a count of one each: no write is lost, and none is reported both by the
    // thread and by Clear.
    ASSERT_EQ(counts.size(), 7u);
    for (const auto& [label, count] : counts) EXPECT_EQ(count, 1) << label;
    EXPECT_EQ(log.Runs().find(L"Added"), std::wstring::npos);
}

TEST_F(BatcherTest, TheDelayAfterEachTransactionComesFromTheStoresRegistryKey) {
    // The last part of the key comes from the store's path in lower case, with slashes of both
    // kinds turned into underscores and the colon and dot kept: C:\DATA\STORE.DB gives
    // c:_data_store.db.
    const std::wstring root = L"HKEY_CURRENT_USER\\Software\\Quarrin\\Corvane\\DataStores\\";
    struct Case {
        const char* name;
        const wchar_t* path;
        const wchar_t* subkey;
        bool asText;
        // In milliseconds. Where no delay is expected the value is two minutes, so a delay applied
        // by mistake would break the limit of 60 seconds below.
        DWORD value;
        bool delays;
    } cases[] = {
        {"a Windows path", L"C:\\DATA\\STORE.DB", L"c:_data_store.db", false, 300, true},
        {"a path with slashes", L"/srv/Corvane/Store.DB", L"_srv_corvane_store.db", false, 300,
         true},
        // A value of another type, or under another store's key, means no delay.
        {"a text value", L"C:\\DATA\\STORE.DB", L"c:_data_store.db", true, 120000, false},
        {"another store's key", L"C:\\DATA\\STORE.DB", L"c:_data_other.db", false, 120000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedPlatformFolder folder;  // a registry of its own
        if (c.asText) {
            CJRegistry::SetValue(root + c.subkey, L"WFTransectionDelay",
                                 std::to_wstring(c.value).c_str());
        } else {
            CJRegistry::SetValue(root + c.subkey, L"WFTransectionDelay", c.value);
        }
        CallLog caseLog;
        CComPtr<IKDataStore> store;
        store.Attach(new RecordingStore(caseLog, c.path));
        TestableBatcher executor;
        // A batch size of one makes two transactions of the two adds, and without a callback no
        // reports come between them in the log.
        executor.Init(store, 1, kForever, nullptr);
        executor.DoTransactions(Adds(2));
        auto entries = caseLog.Entries();
        ASSERT_EQ(entries.size(), 6u);  // Begin Add Commit, twice
        // Entry 2 is the first Commit and entry 3 the second Begin, so the delay lies between
        // them.
        auto pause = entries[3].time - entries[2].time;
        if (c.delays) {
            EXPECT_GE(pause, std::chrono::milliseconds(c.value));
        } else {
            EXPECT_LT(pause, 60s);
        }
        executor.Clear();
    }
}

// ---- Racing threads ---------------------------------------------------------------------

TEST_F(BatcherTest, EveryAcceptedWriteIsReportedExactlyOnceWhileFlushesAndClearsRace) {
    Store().failEveryNthWrite = 23;
    Store().failEveryNthCommit = 13;
    Store().failEveryNthBegin = 29;  // ends the thread in a cycle or a drain
    // Small batches and a wait of 2 ms make the thread run many short cycles, which gives flushes
    // and clears more moments to meet it.
    batcher.Init(DS(), 8, 2, &callback);

    constexpr int kWriters = 4, kWrites = 400;
    // Each writer fills only its own two lists, and they are read after the join, so they need no
    // lock.
    std::vector<std::vector<std::wstring>> accepted(kWriters), refused(kWriters);
    std::atomic<int> writersDone{0};
    // The race starts once a write is accepted. The first transaction the store sees
    // then holds it, and its Begin, Commit and first 22 writes never fail: so at least
    // one write succeeds, however the threads are scheduled.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool oneAccepted = false;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value, since the loop variable goes on changing while
        // the thread runs.
        writers.emplace_back([&, w] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < kWrites; ++i) {
                // Labels such as t2-17 are unique over all writers, so a count of 1 per label
                // means one report per write.
                std::wstring label = L"t" + std::to_wstring(w) + L"-" + std::to_wstring(i);
                try {
                    if (i % 3 == 0) {
                        batcher.Update(Item(label), i);
                    } else {
                        batcher.Add(Item(label), i);
                    }
                    // Reached only if the add or update did not raise; a raise files the label
                    // under refused instead.
                    accepted[w].push_back(label);
                    if (accepted[w].size() == 1) {
                        std::lock_guard lock(gateLock);
                        oneAccepted = true;
                        gateChanged.notify_all();
                    }
                } catch (const CJException& e) {
                    // A write may meet a flush, a clear or the gap before the next Init, and this
                    // refusal is the only error it may get.
                    EXPECT_EQ(LastCode(e), ERR_UNDEFINED);
                    refused[w].push_back(label);
                }
            }
            ++writersDone;
            CoUninitialize();
        });
    }
    std::thread owner([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            std::unique_lock lock(gateLock);
            // The time limit and the EXPECT let this thread go on to its loop even if no write was
            // accepted, so the test fails instead of hanging.
            EXPECT_TRUE(gateChanged.wait_for(lock, 20s, [&] { return oneAccepted; }));
        }
        // Two rounds flush and every third clears: rounds 0 and 1 flush, round 2 clears.
        for (int round = 0; writersDone < kWriters; ++round) {
            if (round % 3 == 2) {
                batcher.Clear();
                // Gives the writers a chance to meet the batcher while it has no store.
                std::this_thread::yield();
                // Set up again in the same round, so the batcher has a store whenever this loop
                // ends, and the last flush below can execute what is left.
                batcher.Init(DS(), 8, 2, &callback);
            } else {
                batcher.Flush();
            }
        }
        CoUninitialize();
    });
    for (std::thread& t : writers) t.join();
    owner.join();
    // Writes accepted after the owner's last round may still be queued. The totals are final only
    // after this flush.
    batcher.Flush();

    auto counts = callback.Counts();
    auto committed = Store().Committed();
    std::size_t acceptedTotal = 0;
    for (int w = 0; w < kWriters; ++w) {
        acceptedTotal += accepted[w].size();
        // Looking up a label that is missing from the map gives 0, so a lost write fails here just
        // as one reported twice does.
        for (const std::wstring& label : accepted[w]) EXPECT_EQ(counts[label], 1) << "t" << w;
        for (const std::wstring& label : refused[w]) EXPECT_EQ(counts.count(label), 0u) << "t" << w;
    }
    // Compares the totals too, which would show a report for a label that no writer recorded.
    EXPECT_EQ(log.Reports(), acceptedTotal);
    // What the store kept is exactly what was reported as written.
    std::size_t succeeded = 0;
    for (const std::wstring& e : log.Texts()) {
        if (!CallLog::IsReport(e) || e.rfind(L"Error:", 0) == 0) continue;
        ++succeeded;
        // A write that was rolled back and redone counts once, because the fake counts a label
        // only on Commit.
        EXPECT_EQ(committed[e.substr(e.find(L':') + 1)], 1);
    }
    // The loop above proves that every reported success was committed. Equal sizes prove the
    // reverse: nothing was committed that was reported as an error or not at all.
    EXPECT_EQ(committed.size(), succeeded);
    EXPECT_GT(succeeded, 0u);
}

}  // namespace
