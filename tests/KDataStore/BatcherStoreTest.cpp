// The batcher against the real KDataStore and KItems modules: what its callback reports
// is exactly what the store then holds, including the transactions it begins after a
// commit without ending them first.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KDataStore/KDatastoreBatcher.h"
#include "KDataStoreLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"
#include "platform/Host.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kForever = 600000;  // only a Flush ends the first wait

// A variant of type VT_ERROR holding DISP_E_PARAMNOTFOUND is how COM callers mark an optional
// argument as omitted. It owns no memory, so the copies passed to Open, Add and Query need no
// clearing.
VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

std::wstring GuidOf(IKItem* item) {
    CComBSTR guid;
    EXPECT_EQ(S_OK, item->get_GUID(&guid));
    return guid.m_str ? std::wstring(guid.m_str) : std::wstring();
}

// A title that is missing or not a BSTR comes back as empty text. The length is taken from the
// BSTR itself, so a title with an embedded NUL is compared whole.
std::wstring TitleOf(IKItem* item) {
    CComPtr<IKProperties> bag;
    CComVariant title;
    EXPECT_EQ(S_OK, item->get_Properties(&bag));
    bag->get_Property(CComBSTR(L"Title"), CComBSTR(METADATA_NS), &title);
    return title.vt == VT_BSTR ? std::wstring(title.bstrVal, SysStringLen(title.bstrVal))
                               : std::wstring();
}

// With no guid given, the GUID is left as the new item has it, and the tests read it back through
// GuidOf to key their expectations. Passing a guid makes a separate object with the identity of an
// existing item, which is how updates, deletes and the duplicate add are built. Returns null, with
// a failure recorded, if the item cannot be created.
CComPtr<IKItem> NewItem(const std::wstring& title, const std::wstring& guid = {}) {
    CComPtr<IKItem> item;
    EXPECT_EQ(S_OK, item.CoCreateInstance(CLSID_KItem));
    if (!item) return item;
    item->put_SchemaType(CComBSTR(L"Item"));
    if (!guid.empty()) item->put_GUID(CComBSTR(guid.c_str()));
    CComPtr<IKProperties> bag;
    item->get_Properties(&bag);
    bag->put_Property(CComBSTR(L"Title"), CComBSTR(METADATA_NS), CComVariant(title.c_str()));
    return item;
}

// Every report, by GUID, as "Added", "Updated", "Deleted" or "Error:<code>".
class RecordingReports : public CKDatastoreBatcherCallback {
public:
    struct Report {
        std::wstring kind;
        std::wstring title;
    };
    void OnItemAdded(CComPtr<IKItem> item) override { Record(item, L"Added"); }
    void OnItemUpdated(CComPtr<IKItem> item) override { Record(item, L"Updated"); }
    void OnItemDeleted(CComPtr<IKItem> item) override { Record(item, L"Deleted"); }
    void OnItemError(CComPtr<IKItem> item, const CJException& error) override {
        // The code is written as an unsigned decimal number. The expected texts go through the
        // same cast, so failure codes, which are negative as HRESULT, match as strings.
        Record(item, L"Error:" + std::to_wstring(static_cast<unsigned>(
                                     CJException::GetErrorCode(error.GetLastEntry(true)))));
    }
    // Returns a copy made under the lock, so a test can walk it while reports may still arrive on
    // another thread.
    std::map<std::wstring, std::vector<Report>> ByGuid() const {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    void Record(IKItem* item, std::wstring kind) {
        // The item is queried before the lock is taken, so the mutex is held only for the map
        // change and never during a call into the item.
        std::wstring guid = GuidOf(item), title = TitleOf(item);
        std::lock_guard lock(m_mutex);
        m_reports[guid].push_back({std::move(kind), std::move(title)});
    }

    mutable std::mutex m_mutex;
    std::map<std::wstring, std::vector<Report>> m_reports;
};

class BatcherStoreTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KItems")));
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KDataStore")));
        // Creating the store, and later the items, by class id depends on both modules having been
        // registered first.
        ASSERT_EQ(S_OK, store.CoCreateInstance(CLSID_KDataStore));
        CComVariant path(platform::FromUtf8(ScratchDir() + "/store").c_str());
        ASSERT_EQ(S_OK, store->Open(path, Missing(), Missing()));
    }
    // The store reference has to go before CoUninitialize. As a member it would otherwise be
    // released only when the fixture is destroyed, after COM has been shut down on this thread.
    void TearDown() override {
        batcher.Clear();
        store.Release();
        CoUninitialize();
    }

    // Title by GUID of every stored item.
    std::map<std::wstring, std::wstring> Stored() {
        std::map<std::wstring, std::wstring> titles;
        CComPtr<IKEnum> result;
        EXPECT_EQ(S_OK, store->Query(CComBSTR(L"Item"), Missing(), Missing(), &result));
        if (!result) return titles;
        LONG count = 0;
        EXPECT_EQ(S_OK, result->get_Count(&count));
        for (LONG i = 0; i < count; ++i) {
            CComVariant index(i, VT_I4), element;
            EXPECT_EQ(S_OK, result->get_Item(index, &element));
            CComPtr<IKItem> item;
            // Both variant types keep their pointer in the same union slot, and IDispatch derives
            // from IUnknown, so punkVal serves for either. An element of another type, or one
            // without IKItem, is left out of the result.
            if (element.vt == VT_UNKNOWN || element.vt == VT_DISPATCH)
                element.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
            if (item) titles[GuidOf(item)] = TitleOf(item);
        }
        return titles;
    }

    CComPtr<IKDataStore> store;
    // Declared before the batcher, which is given its address in Init: members are destroyed in
    // reverse order, so the callback outlives the batcher.
    RecordingReports reports;
    CKDatastoreBatcher batcher;
};

TEST_F(BatcherStoreTest, EveryWriteIsReportedOnceAndTheStoreHoldsWhatWasReported) {
    // Twenty items stored beforehand: ten to update, ten to delete.
    std::vector<std::wstring> seeded;
    for (int i = 0; i < 20; ++i) {
        CComPtr<IKItem> item = NewItem(L"seed " + std::to_wstring(i)), stored;
        ASSERT_EQ(S_OK, store->Add(item, Missing(), &stored));
        seeded.push_back(GuidOf(item));
    }

    // Slices of 7 make several transactions, each begun right after the last commit;
    // the two failing writes sit in the middle of slices and make them redone.
    batcher.Init(store, 7, kForever, &reports);
    std::map<std::wstring, std::wstring> expected;  // title by GUID after the flush
    // Holds one entry per expected report. A GUID that gets two reports needs a second key, made
    // by appending " again" to it.
    std::map<std::wstring, std::wstring> expectedReport;
    for (int i = 0; i < 25; ++i) {
        CComPtr<IKItem> item = NewItem(L"added " + std::to_wstring(i));
        expected[GuidOf(item)] = L"added " + std::to_wstring(i);
        expectedReport[GuidOf(item)] = L"Added";
        batcher.Add(item, 0);
        // Passes 0 to 9 use up all the seeds: pass 3 updates seed 3 and deletes seed 13. Deleted
        // seeds get no entry in expected, so one left in the store fails the final comparison.
        if (i < 10) {
            batcher.Update(NewItem(L"updated " + std::to_wstring(i), seeded[i]), 0);
            expected[seeded[i]] = L"updated " + std::to_wstring(i);
            expectedReport[seeded[i]] = L"Updated";
            batcher.Delete(NewItem(L"", seeded[10 + i]));
            expectedReport[seeded[10 + i]] = L"Deleted";
        }
        if (i == 4) {
            CComPtr<IKItem> unknown = NewItem(L"never stored");
            expectedReport[GuidOf(unknown)] =
                L"Error:" + std::to_wstring(static_cast<unsigned>(KDS_E_NOTFOUND));
            batcher.Update(unknown, 0);
        }
        if (i == 12) {
            // A second add of an item the batcher has just added.
            CComPtr<IKItem> twin = NewItem(L"twin");
            std::wstring guid = GuidOf(twin);
            expected[guid] = L"twin";
            expectedReport[guid] = L"Added";
            batcher.Add(twin, 0);
            batcher.Add(NewItem(L"second twin", guid), 0);
            expectedReport[guid + L" again"] =
                L"Error:" + std::to_wstring(static_cast<unsigned>(KDS_E_DUPLICATE));
        }
    }
    batcher.Flush();

    auto byGuid = reports.ByGuid();
    std::size_t reportCount = 0;
    for (const auto& [guid, list] : byGuid) reportCount += list.size();
    // Both sides come to 48: 25 adds, 10 updates, 10 deletes, 1 unknown update and 2 for the twin.
    // The total also catches reports under a GUID that the loop below never looks up.
    EXPECT_EQ(reportCount, expectedReport.size());
    for (const auto& [key, kind] : expectedReport) {
        if (key.size() > 6 && key.compare(key.size() - 6, 6, L" again") == 0) continue;
        SCOPED_TRACE(platform::ToUtf8(key));
        auto found = byGuid.find(key);
        ASSERT_NE(found, byGuid.end());
        // The failing second add is reported before the redone first one commits.
        std::multiset<std::wstring> kinds, wanted{kind};
        // Multisets ignore the order of reports but keep repeats, so an add reported twice when
        // its slice is redone gives two "Added" against one and fails.
        for (const auto& report : found->second) kinds.insert(report.kind);
        auto again = expectedReport.find(key + L" again");
        if (again != expectedReport.end()) wanted.insert(again->second);
        EXPECT_EQ(kinds, wanted);
        // An add or update reports the item as stored.
        for (const auto& report : found->second) {
            // Error reports are skipped because they carry the title of the rejected item, such as
            // "second twin", which is not what the store holds.
            if (report.kind == L"Added" || report.kind == L"Updated") {
                EXPECT_EQ(report.title, expected[key]);
            }
        }
    }

    // The store holds the untouched seeds, the updates and the adds, and nothing else.
    EXPECT_EQ(Stored(), expected);
}

TEST_F(BatcherStoreTest, AfterAFlushAnotherThreadWritesAndBeginsOnTheSameStore) {
    // The writer is started before the batcher's thread, so that it cannot be given the
    // identity of that thread once it is gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool go = false, finished = false;
        // Starting from E_FAIL means a step that was never reached cannot pass for a success.
        HRESULT add = E_FAIL, begin = E_FAIL, end = E_FAIL;
    };
    // Shared ownership keeps the mutex and results alive for a writer that is detached and
    // outlives the test body.
    auto shared = std::make_shared<Shared>();
    CComPtr<IKDataStore> same = store;
    std::thread writer([shared, same] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->go; });
        }
        CComPtr<IKItem> stored;
        // The results stay in locals until the store calls are over. If the writer held the mutex
        // while blocked in the store, the timed wait below could not take it back and would never
        // return.
        HRESULT add = same->Add(NewItem(L"direct"), Missing(), &stored);
        CComPtr<IKDataStoreTransaction> transaction;
        HRESULT begin = same->get_Transaction(&transaction);
        if (SUCCEEDED(begin)) begin = transaction->Begin();
        HRESULT end = SUCCEEDED(begin) ? transaction->End() : E_FAIL;
        CoUninitialize();
        std::lock_guard lock(shared->mutex);
        shared->add = add;
        shared->begin = begin;
        shared->end = end;
        shared->finished = true;
        shared->changed.notify_all();
    });

    // Five adds in slices of 2 need more than one transaction, so the batcher begins again after a
    // commit before the flush ends.
    batcher.Init(store, 2, kForever, &reports);
    for (int i = 0; i < 5; ++i) batcher.Add(NewItem(L"batched " + std::to_wstring(i)), 0);
    batcher.Flush();
    // The writer is still waiting for go, so the count is exactly the batched items. The check
    // must not be a fatal one: returning here would destroy a joinable thread, which terminates
    // the process.
    EXPECT_EQ(Stored().size(), 5u);

    std::unique_lock lock(shared->mutex);
    shared->go = true;
    shared->changed.notify_all();
    bool finished = shared->changed.wait_for(lock, 10s, [&] { return shared->finished; });
    lock.unlock();
    if (!finished) {
        // Left blocked on the store, which its own reference keeps alive.
        writer.detach();
        FAIL() << "another thread's write still waits for the batcher's transactions";
    }
    writer.join();
    EXPECT_EQ(shared->add, S_OK);
    EXPECT_EQ(shared->begin, S_OK);
    EXPECT_EQ(shared->end, S_OK);
    // Five batched items and the direct one; the writer's own transaction was empty and adds
    // nothing.
    EXPECT_EQ(Stored().size(), 6u);
}

}  // namespace
