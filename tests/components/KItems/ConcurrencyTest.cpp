// Items and enumerations shared between threads: each worker adds, finds, renames and
// removes its own items in one shared enumeration while others do the same and a reader
// walks, dumps and copies it. Every worker's view of its own items must stay exact.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using ConcurrencyTest = KItemsTest;

// Counts finished workers; the test waits for all of them with a time-out.
class Finish {
public:
    void Done() {
        std::lock_guard guard(m_lock);
        ++m_done;
        m_changed.notify_all();
    }
    bool WaitFor(int count, std::chrono::seconds limit) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_done >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_done = 0;
};

std::wstring GuidText(int worker, int round) {
    wchar_t text[64];
    swprintf(text, 64, L"{%08x-0000-4000-8000-%012x}", worker, round);
    return text;
}

TEST_F(ConcurrencyTest, WorkersSharingOneEnumerationEachSeeTheirOwnItemsExactly) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 150;
    CComPtr<IKEnum> shared = NewEnum();
    std::latch go(1);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    Finish finish;

    auto check = [&](bool ok) {
        if (!ok) ++failures;
    };
    auto worker = [&](int id) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        go.wait();
        for (int round = 0; round < kRounds; ++round) {
            CComPtr<IKItem> item;
            check(CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                   reinterpret_cast<void**>(&item)) == S_OK);
            if (!item) break;
            std::wstring key = L"w" + std::to_wstring(id) + L"r" + std::to_wstring(round);
            check(shared->Add(Object(item), CComVariant(key.c_str())) == S_OK);
            check(Identity(FindGuid(shared, GuidOf(item))) == Identity(item));
            // A rename is seen at once under the new GUID, in any spelling, and not the old.
            std::wstring old = GuidOf(item);
            std::wstring renamed = GuidText(id, round);
            check(item->put_GUID(CComBSTR(renamed.c_str())) == S_OK);
            check(!FindGuid(shared, old));
            check(Identity(FindGuid(shared, renamed.substr(1, 36))) == Identity(item));
            check(IdentityAt(shared, CComVariant(key.c_str())) == Identity(item));
            // Every other round leaves its item behind; the rest are removed again.
            if (round % 2) {
                check(shared->Remove(CComVariant(key.c_str())) == S_OK);
                check(!FindGuid(shared, renamed));
            }
        }
        CoUninitialize();
        finish.Done();
    };
    auto reader = [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        go.wait();
        while (!stop) {
            LONG count = CountOf(shared);
            for (LONG i = 0; i < count; ++i) {
                CComVariant element;
                HRESULT hr = shared->get_Item(Int(i), &element);
                check(hr == S_OK || hr == DISP_E_BADINDEX);  // shrinking meanwhile
            }
            CComBSTR text;
            check(shared->Dump(Missing(), &text) == S_OK);
            CComPtr<IKEnum> copy;
            check(CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                   reinterpret_cast<void**>(&copy)) == S_OK);
            if (copy) check(copy->Append(shared) == S_OK);
            CComPtr<IKEnum> found;
            check(shared->FindAll(CComBSTR(L"Title"), CComBSTR(METADATA_NS), CComVariant(L"x"),
                                  &found) == S_OK);
        }
        CoUninitialize();
        finish.Done();
    };

    std::vector<std::thread> threads;
    for (int id = 0; id < kWorkers; ++id) threads.emplace_back(worker, id);
    threads.emplace_back(reader);
    go.count_down();
    bool workersDone = finish.WaitFor(kWorkers, std::chrono::seconds(90));
    stop = true;
    bool allDone = finish.WaitFor(kWorkers + 1, std::chrono::seconds(30));
    for (auto& t : threads) t.join();
    ASSERT_TRUE(workersDone && allDone);
    EXPECT_EQ(failures, 0);
    // What stayed behind: the even rounds of every worker, each under its renamed GUID.
    EXPECT_EQ(CountOf(shared), kWorkers * kRounds / 2);
    for (int id = 0; id < kWorkers; ++id)
        for (int round = 0; round < kRounds; round += 2)
            EXPECT_TRUE(FindGuid(shared, GuidText(id, round)));
}

TEST_F(ConcurrencyTest, OneItemChangedFromSeveralThreadsStaysConsistent) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    CComPtr<IKItem> item = NewItem();
    CComPtr<IKEnum> holder = NewEnum();
    ASSERT_EQ(holder->Add(Object(item), Missing()), S_OK);
    std::latch go(1);
    std::atomic<int> failures{0};
    Finish finish;
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            go.wait();
            std::wstring name = L"P" + std::to_wstring(id);
            for (int round = 0; round < kRounds; ++round) {
                Put(item, name.c_str(), CComVariant(round));
                if (Get(item, name.c_str()).lVal != round) ++failures;
                if (round % 50 == 0) item->put_GUID(CComBSTR(GuidText(id, round).c_str()));
                CComPtr<IKItem> clone;
                if (item->Clone(Missing(), &clone) != S_OK) ++failures;
                PropertiesOf(item)->Remove(CComBSTR(name.c_str()), CComBSTR(METADATA_NS));
            }
            finish.Done();
        });
    }
    go.count_down();
    bool done = finish.WaitFor(kThreads, std::chrono::seconds(90));
    for (auto& t : threads) t.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(failures, 0);
    // Whatever GUID won, the enumeration finds the item under it.
    EXPECT_EQ(Identity(FindGuid(holder, GuidOf(item))), Identity(item));
}

}  // namespace
}  // namespace kitemstest
