// The store's one transaction through IKDataStoreTransaction, fetched anew for every
// call as the system does: End without Commit discards, End after Commit keeps, and a
// write of another thread during the transaction is not taken with its rollback.
#include <gtest/gtest.h>

#include <thread>

#include "ModuleTesting.h"

namespace {

using namespace kdstest;

// Drives the store's transaction from one thread and then from several, and checks which records
// remain. Call fetches a new transaction object for each step, so the open transaction has to live
// in the store and not in that object. The order is Begin, the writes, Commit if they are to stay,
// then End, which closes the transaction in either case. The tests with threads collect results in
// local variables and check them on the main thread.
class ModuleTransactionTest : public ModuleTest {
protected:
    // One call on a transaction object fetched for it.
    static HRESULT Call(IKDataStore* store, HRESULT (IKDataStoreTransaction::*method)()) {
        CComPtr<IKDataStoreTransaction> transaction;
        HRESULT hr = store->get_Transaction(&transaction);
        if (FAILED(hr)) return hr;
        return (transaction->*method)();
    }
};

// Goes through a discarded and a kept transaction on one store, then checks the calls made when
// none is open.
TEST_F(ModuleTransactionTest, EndWithoutCommitDiscardsAndEndAfterCommitKeeps) {
    auto store = OpenStore(Folder());
    // Added before Begin, so the rollback must leave it in place and also undo its deletion.
    auto before = NewItem(L"Item");
    Add(store, before);

    ASSERT_EQ(S_OK, Call(store, &IKDataStoreTransaction::Begin));
    auto discarded = NewItem(L"Item");
    Add(store, discarded);
    EXPECT_EQ(S_OK, store->Delete(before));
    // The owner sees its own writes.
    EXPECT_EQ(Guids(Query(store, L"Item")), std::vector<std::wstring>{GuidOf(discarded)});
    // No Commit came before, so End takes back both the add and the delete: the list changes from
    // the discarded item to the earlier one.
    ASSERT_EQ(S_OK, Call(store, &IKDataStoreTransaction::End));
    EXPECT_EQ(Guids(Query(store, L"Item")), std::vector<std::wstring>{GuidOf(before)});

    ASSERT_EQ(S_OK, Call(store, &IKDataStoreTransaction::Begin));
    auto kept = NewItem(L"Item");
    Add(store, kept);
    ASSERT_EQ(S_OK, Call(store, &IKDataStoreTransaction::Commit));
    ASSERT_EQ(S_OK, Call(store, &IKDataStoreTransaction::End));
    // Reads through a second store object on the same folder, so the committed record has to be
    // visible outside the object that wrote it.
    EXPECT_EQ(Guids(Query(OpenStore(Folder()), L"Item")),
              (std::vector<std::wstring>{GuidOf(before), GuidOf(kept)}));

    // Commit needs an open transaction and fails without one, whereas End is accepted.
    EXPECT_EQ(KDS_E_TRANSACTION, Call(store, &IKDataStoreTransaction::Commit));
    CComPtr<ISupportErrorInfo> support;
    CComPtr<IKDataStoreTransaction> transaction;
    ASSERT_EQ(S_OK, store->get_Transaction(&transaction));
    ASSERT_EQ(S_OK, transaction->QueryInterface(IID_ISupportErrorInfo,
                                                reinterpret_cast<void**>(&support)));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IKDataStoreTransaction));
    EXPECT_EQ(S_OK, Call(store, &IKDataStoreTransaction::End));  // nothing open: harmless
}

// Holds a transaction open while one thread writes and another reads. The writer must wait until
// End, and the reader must get through at once without seeing the open write.
TEST_F(ModuleTransactionTest, AnotherThreadsWriteSurvivesTheRollback) {
    auto store = OpenStore(Folder());
    ASSERT_EQ(S_OK, Call(store, &IKDataStoreTransaction::Begin));
    Add(store, NewItem(L"Item"));

    auto theirs = NewItem(L"Item");
    // Starts as a failure, so the success checked at the end must come from the writer's Add.
    HRESULT theirResult = E_FAIL;
    Flag started, written;
    std::thread writer([&] {
        // COM is initialised per thread, so the fixture's call does not cover this one.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        started.Set();
        CComPtr<IKItem> stored;
        theirResult = store->Add(theirs, Missing(), &stored);
        // The pointer is released by hand because it would otherwise outlive the CoUninitialize
        // call below.
        stored.Release();
        written.Set();
        CoUninitialize();
    });
    // Waits until the writer is running, so that the 300 milliseconds below measure the blocked
    // Add and not the start of the thread.
    ASSERT_TRUE(started.WaitFor(std::chrono::seconds(10)));
    EXPECT_FALSE(written.WaitFor(std::chrono::milliseconds(300)))
        << "the write joined the open transaction";
    // Another thread never sees the open transaction's writes.
    std::vector<std::wstring> seen;
    std::thread reader([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        seen = Guids(Query(store, L"Item"));
        CoUninitialize();
    });
    // The transaction is still open here, so a query that waited for it would never let this join
    // return.
    reader.join();
    EXPECT_EQ(seen, std::vector<std::wstring>{});
    ASSERT_EQ(S_OK, Call(store, &IKDataStoreTransaction::End));
    EXPECT_TRUE(written.WaitFor(std::chrono::seconds(30)));
    // The join comes before theirResult is read, so the writer's assignment is complete and
    // visible.
    writer.join();
    EXPECT_EQ(theirResult, S_OK);
    // The item added inside the transaction is gone with the rollback, and only the writer's
    // remains.
    EXPECT_EQ(Guids(Query(store, L"Item")), std::vector<std::wstring>{GuidOf(theirs)});
}

// Several threads add and query through one store object at the same time, and the final count
// shows whether a record was lost.
TEST_F(ModuleTransactionTest, ThreadsAddingAndQueryingThroughOneObjectLoseNothing) {
    auto store = OpenStore(Folder());
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    // One slot per thread, so the threads write without a lock and the main thread reads after the
    // joins.
    std::vector<HRESULT> failures(kThreads, S_OK);
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Stops at the thread's first failure, which keeps that error in its slot.
            for (int i = 0; i < kEach && SUCCEEDED(failures[t]); ++i) {
                CComPtr<IKItem> item;
                HRESULT hr = CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                              reinterpret_cast<void**>(&item));
                if (SUCCEEDED(hr)) hr = item->put_SchemaType(CComBSTR(L"Item"));
                CComPtr<IKItem> stored;
                if (SUCCEEDED(hr)) hr = store->Add(item, CComVariant(4, VT_INT), &stored);
                CComPtr<IKEnum> found;
                if (SUCCEEDED(hr))
                    hr = store->Query(CComBSTR(L"Item.LastModifiedDate"), Missing(), Missing(),
                                      &found);
                failures[t] = hr;
            }
            CoUninitialize();
        });
    }
    for (auto& thread : threads) thread.join();
    for (HRESULT hr : failures) EXPECT_EQ(hr, S_OK);
    // Four threads with 25 items each give 100 records.
    EXPECT_EQ(Guids(Query(store, L"Item")).size(), std::size_t(kThreads * kEach));
}

}  // namespace
