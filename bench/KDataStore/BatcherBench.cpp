// Times the data-store batcher and the COM store's adds against the real KDataStore and
// KItems modules, in one run, for 10,000 and 100,000 adds (or the counts given as
// arguments), nine or five rounds of each side in turn, each into a fresh store:
//  - plain SQLite (PlainSqlite.h) writing the rows of the same records in transactions of
//    100, with SQLite's checkpoint in its commit and without;
//  - the same adds made directly on the caller's thread through IKDataStore in
//    transactions of 100 (Begin, the adds, Commit, as the batcher does), items of 4 and
//    of 8 properties with random GUIDs (each new item has one), made beforehand;
//  - the adds of 4 properties queued through a batcher with the engines' settings
//    (batch 100, wait 1000 ms) and flushed; and, to compare its writes with, the direct
//    adds made from a new thread, as the batcher's are.
// Then the memory the batcher holds per queued item: the heap's growth while 10,000 adds
// are queued and none is executed yet. Prints least and median per add, and the ratios
// the store is held to: direct adds at most 1.3x plain SQLite, the batcher's throughput at
// least 90% of the direct one, its cost per add at most 1.2x from the smallest count to
// the largest, and under 2 KB per queued item. The machine's speed drifts by a third
// from one moment to the next, so the batcher and the direct adds it is held to run side
// by side in every round, in alternating order, and each round gives its own ratio; each
// round of the largest count also queues the smallest count's adds, for its own growth.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KDataStore/KDatastoreBatcher.h"
#include "KDataStoreLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "ModuleRegistration.h"
#include "PlainSqlite.h"
#include "PlatformFolder.h"
#include "platform/Win32.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds per count: more of the short ones, whose figures scatter most.
int RoundsFor(int count) {
    return count <= 10000 ? 9 : 5;
}
constexpr DWORD kBatchSize = 100;
constexpr DWORD kWaitTimeout = 1000;

void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<unsigned>(hr));
        std::exit(1);
    }
}

CComPtr<IKDataStore> OpenStore(const std::string& folder) {
    CComPtr<IKDataStore> store;
    Check(store.CoCreateInstance(CLSID_KDataStore), "creating KDataStore");
    VARIANT missing;
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    CComVariant path(platform::FromUtf8(folder).c_str());
    Check(store->Open(path, missing, missing), "opening the store");
    return store;
}

const wchar_t* const EXTRA = L"http://www.quarrin.example/Ke2e/ns/bench";

std::vector<CComPtr<IKItem>> MakeItems(int count, bool eight) {
    std::vector<CComPtr<IKItem>> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        CComPtr<IKItem> item;
        Check(item.CoCreateInstance(CLSID_KItem), "creating KItem");
        item->put_SchemaType(CComBSTR(L"Item"));
        CComPtr<IKProperties> bag;
        item->get_Properties(&bag);
        CComBSTR ns(METADATA_NS), extra(EXTRA);
        std::wstring n = std::to_wstring(i);
        bag->put_Property(CComBSTR(L"Title"), ns, CComVariant((L"Title of item " + n).c_str()));
        bag->put_Property(CComBSTR(L"ItemType"), ns, CComVariant(L"image/jpeg"));
        bag->put_Property(CComBSTR(L"URI"), ns,
                          CComVariant((L"/home/user/Pictures/picture-" + n + L".jpg").c_str()));
        bag->put_Property(CComBSTR(L"LastModifiedDate"), ns,
                          CComVariant(45000.0 + i / 86400.0, VT_DATE));
        if (eight) {
            bag->put_Property(CComBSTR(L"Rating"), extra, CComVariant(i % 5, VT_I4));
            bag->put_Property(CComBSTR(L"Size"), extra, CComVariant(1000000LL + i));
            bag->put_Property(CComBSTR(L"Favourite"), extra, CComVariant(i % 7 == 0));
            bag->put_Property(CComBSTR(L"Keywords"), extra, CComVariant(L"holiday,beach,summer"));
        }
        items.push_back(item);
    }
    return items;
}

// The records the store makes of the items, for the plain SQLite program.
std::vector<kdatastore::Record> RecordsOf(const std::vector<CComPtr<IKItem>>& items) {
    std::vector<kdatastore::Record> records;
    records.reserve(items.size());
    for (const auto& item : items) {
        kdatastore::Record record;
        CComBSTR guid, type;
        item->get_GUID(&guid);
        item->get_SchemaType(&type);
        record.guid.assign(guid, guid.Length());
        record.schemaType.assign(type, type.Length());
        CComPtr<IKProperties> bag;
        item->get_Properties(&bag);
        auto text = [&](const wchar_t* name, const wchar_t* ns) {
            CComVariant v;
            bag->get_Property(CComBSTR(name), CComBSTR(ns), &v);
            return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
        };
        auto value = [&](const wchar_t* name, const wchar_t* ns) {
            CComVariant v;
            bag->get_Property(CComBSTR(name), CComBSTR(ns), &v);
            return v;
        };
        record.Set(L"Title", METADATA_NS, kdatastore::Value::String(text(L"Title", METADATA_NS)));
        record.Set(L"ItemType", METADATA_NS,
                   kdatastore::Value::String(text(L"ItemType", METADATA_NS)));
        record.Set(L"URI", METADATA_NS, kdatastore::Value::String(text(L"URI", METADATA_NS)));
        record.Set(L"LastModifiedDate", METADATA_NS,
                   kdatastore::Value::Date(value(L"LastModifiedDate", METADATA_NS).date));
        VARIANT_BOOL wide = VARIANT_FALSE;
        bag->HasProperty(CComBSTR(L"Rating"), CComBSTR(EXTRA), &wide);
        if (wide) {
            record.Set(L"Rating", EXTRA, kdatastore::Value::I4(value(L"Rating", EXTRA).lVal));
            record.Set(L"Size", EXTRA, kdatastore::Value::I8(value(L"Size", EXTRA).llVal));
            record.Set(L"Favourite", EXTRA,
                       kdatastore::Value::Bool(value(L"Favourite", EXTRA).boolVal != 0));
            record.Set(L"Keywords", EXTRA, kdatastore::Value::String(text(L"Keywords", EXTRA)));
        }
        records.push_back(std::move(record));
    }
    return records;
}

void Transaction(IKDataStore* store, HRESULT (STDMETHODCALLTYPE IKDataStoreTransaction::*step)(),
                 const char* what) {
    CComPtr<IKDataStoreTransaction> transaction;
    Check(store->get_Transaction(&transaction), "get_Transaction");
    Check((transaction->*step)(), what);
}

double Direct(const std::vector<CComPtr<IKItem>>& items, const std::string& folder) {
    CComPtr<IKDataStore> store = OpenStore(folder);
    CComVariant flags(0, VT_I4);
    auto start = Clock::now();
    for (std::size_t first = 0; first < items.size(); first += kBatchSize) {
        Transaction(store, &IKDataStoreTransaction::Begin, "Begin");
        std::size_t end = std::min(items.size(), first + kBatchSize);
        for (std::size_t i = first; i < end; ++i) {
            CComPtr<IKItem> stored;
            Check(store->Add(items[i], flags, &stored), "Add");
        }
        Transaction(store, &IKDataStoreTransaction::Commit, "Commit");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class CountingCallback : public CKDatastoreBatcherCallback {
public:
    std::atomic<int> added{0}, failed{0};
    void OnItemAdded(CComPtr<IKItem>) override { ++added; }
    void OnItemError(CComPtr<IKItem>, const CJException&) override { ++failed; }
};

// Seconds from the first add to the end of the flush; queued: from the first add to the
// last, flushed: the flush itself.
double Batched(const std::vector<CComPtr<IKItem>>& items, const std::string& folder, double& queued,
               double& flushed) {
    CComPtr<IKDataStore> store = OpenStore(folder);
    CountingCallback callback;
    CKDatastoreBatcher batcher;
    batcher.Init(store, kBatchSize, kWaitTimeout, &callback);
    auto start = Clock::now();
    for (const CComPtr<IKItem>& item : items) batcher.Add(item, 0);
    auto flush = Clock::now();
    batcher.Flush();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    queued = std::chrono::duration<double>(flush - start).count();
    flushed = std::chrono::duration<double>(Clock::now() - flush).count();
    if (callback.added != static_cast<int>(items.size())) {
        std::fprintf(stderr, "the batcher reported %d adds and %d errors of %zu\n",
                     callback.added.load(), callback.failed.load(), items.size());
        std::exit(1);
    }
    batcher.Clear();
    return seconds;
}

// Bytes of heap per queued add, with a wait no run lives to see end: the thread, started
// by the first add, waits it out, so that nothing is executed until the Flush.
double QueuedBytes(const std::vector<CComPtr<IKItem>>& items, const std::string& folder) {
    CComPtr<IKDataStore> store = OpenStore(folder);
    CountingCallback callback;
    CKDatastoreBatcher batcher;
    batcher.Init(store, kBatchSize, 600000, &callback);
    batcher.Add(items[0], 0);  // the thread and its first allocations, not counted
    // The callers' items carry their GUIDs already (a new item draws its own when first
    // looked at), so that only what the batcher holds is counted.
    for (const CComPtr<IKItem>& item : items) {
        CComBSTR guid;
        item->get_GUID(&guid);
    }
    std::size_t before = mallinfo2().uordblks;
    for (std::size_t i = 1; i < items.size(); ++i) batcher.Add(items[i], 0);
    std::size_t after = mallinfo2().uordblks;
    batcher.Flush();
    batcher.Clear();
    return static_cast<double>(after - before) / static_cast<double>(items.size() - 1);
}

struct Figures {
    std::vector<double> seconds;
    double Least() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double Median() const { return MedianOf(seconds); }
    static double MedianOf(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
};

void Line(const char* what, const Figures& f, int count) {
    std::printf("    %-34s %7.1f us %7.1f us\n", what, f.Least() * 1e6 / count,
                f.Median() * 1e6 / count);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {10000, 100000};
    testsupport::ScopedPlatformFolder platformFolder;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const char* module : {"KItems", "KDataStore"}) {
        HRESULT hr = testsupport::RegisterModule(testsupport::ModulePath(module));
        if (FAILED(hr)) {
            std::fprintf(stderr, "cannot register %s (0x%08x): build the component modules first\n",
                         module, static_cast<unsigned>(hr));
            return 2;
        }
    }
    {
        std::vector<double> batchedPerAdd, directPerAdd, plainPerAdd, growth;
        int run = 0;
        for (int count : counts) {
            const int rounds = RoundsFor(count);
            std::printf("%d adds in transactions of %u, %d rounds     least      median\n", count,
                        kBatchSize, rounds);
            for (bool eight : {false, true}) {
                std::vector<CComPtr<IKItem>> items = MakeItems(count, eight);
                std::vector<kdatastore::Record> records = RecordsOf(items);
                Figures plain, plainNoCheckpoint, direct, directOnThread, batched, queued, flushed;
                std::vector<double> throughput;  // each round's direct time over the batcher's
                // For the largest count, a round's batcher cost per add over that of the
                // smallest count's adds, queued right after it.
                const bool largest = counts.size() > 1 && count == counts.back();
                std::vector<CComPtr<IKItem>> fewer;
                if (largest && !eight)
                    fewer.assign(items.begin(), items.begin() + std::min<std::size_t>(
                                                                    items.size(), counts.front()));
                for (int round = 0; round < rounds; ++round) {
                    std::string base = platformFolder.Path() + "/run" + std::to_string(run++);
                    plain.seconds.push_back(
                        kdsbench::PlainInsert(base + "-plain.db", records, kBatchSize, true));
                    plainNoCheckpoint.seconds.push_back(
                        kdsbench::PlainInsert(base + "-plain-nc.db", records, kBatchSize, false));
                    auto directRun = [&] {
                        direct.seconds.push_back(Direct(items, base + "-direct"));
                    };
                    if (eight) {
                        directRun();
                        continue;
                    }
                    auto batchedRun = [&] {
                        double q = 0, f = 0;
                        batched.seconds.push_back(Batched(items, base + "-batched", q, f));
                        queued.seconds.push_back(q);
                        flushed.seconds.push_back(f);
                    };
                    // The same adds on a thread of its own, as the batcher's writes run.
                    auto threadRun = [&] {
                        std::thread([&] {
                            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                            directOnThread.seconds.push_back(
                                Direct(items, base + "-direct-thread"));
                            CoUninitialize();
                        }).join();
                    };
                    threadRun();
                    if (round % 2 == 0) {
                        directRun();
                        batchedRun();
                    } else {
                        batchedRun();
                        directRun();
                    }
                    throughput.push_back(direct.seconds.back() / batched.seconds.back());
                    if (largest) {
                        double q = 0, f = 0;
                        double small = Batched(fewer, base + "-batched-fewer", q, f);
                        growth.push_back((batched.seconds.back() / count) /
                                         (small / static_cast<double>(fewer.size())));
                    }
                }
                std::printf("  %d properties, per add\n", eight ? 8 : 4);
                Line("plain SQLite", plain, count);
                Line("plain SQLite, no checkpoint", plainNoCheckpoint, count);
                Line("direct through IKDataStore", direct, count);
                std::printf(
                    "    direct / plain SQLite              %7.2f x  %7.2f x  (limit 1.3x)\n",
                    direct.Least() / plain.Least(), direct.Median() / plain.Median());
                std::printf("    direct / plain, no checkpoint      %7.2f x  %7.2f x\n",
                            direct.Least() / plainNoCheckpoint.Least(),
                            direct.Median() / plainNoCheckpoint.Median());
                if (eight) continue;
                directPerAdd.push_back(direct.Median() / count);
                plainPerAdd.push_back(plain.Median() / count);
                Line("direct, from a new thread", directOnThread, count);
                Line("through the batcher", batched, count);
                Line("  of which queuing", queued, count);
                Line("  of which the flush", flushed, count);
                std::printf(
                    "    batcher throughput                 %6.0f %%  %6.0f %%   (at least 90 "
                    "%%)\n",
                    100.0 * direct.Least() / batched.Least(),
                    100.0 * direct.Median() / batched.Median());
                std::printf("    batcher throughput, median of the rounds' own %5.0f %%\n",
                            100.0 * Figures::MedianOf(throughput));
                std::printf("    the flush against direct from a thread %5.0f %%  %6.0f %%\n",
                            100.0 * directOnThread.Least() / flushed.Least(),
                            100.0 * directOnThread.Median() / flushed.Median());
                batchedPerAdd.push_back(batched.Median() / count);
            }
        }
        if (batchedPerAdd.size() > 1)
            std::printf("batcher's median cost per add, %d adds against %d: %.2f x (limit 1.2x)\n",
                        counts.back(), counts.front(),
                        batchedPerAdd.back() / batchedPerAdd.front());
        if (!growth.empty())
            std::printf(
                "  median of the rounds' own, each against %d adds queued right after: "
                "%.2f x\n",
                counts.front(), Figures::MedianOf(growth));
        if (directPerAdd.size() > 1)
            std::printf("  the same for the direct adds: %.2f x, for plain SQLite: %.2f x\n",
                        directPerAdd.back() / directPerAdd.front(),
                        plainPerAdd.back() / plainPerAdd.front());
        std::vector<CComPtr<IKItem>> items = MakeItems(10000, false);
        std::printf("heap held per queued add (4 properties): %.0f bytes (limit 2048)\n",
                    QueuedBytes(items, platformFolder.Path() + "/queued"));
    }
    CoUninitialize();
    return 0;
}
