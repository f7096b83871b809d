// Times the data-store batcher against the real KDataStore and KItems modules in one run:
// 100,000 item adds (or the count given as the argument) queued through a batcher with
// the engines' settings (batch 100, wait 1000 ms) and flushed, against the same adds made
// directly on the caller's thread in transactions of 100 (Begin, the adds, Commit, as
// the batcher does). Each side writes into a fresh store; the items are made beforehand.
// Prints the best of the rounds of each side and the batcher's throughput as a share of
// the direct one (held to at least 80%).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KDataStore/KDatastoreBatcher.h"
#include "KDataStoreLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"
#include "platform/Win32.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2;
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

std::vector<CComPtr<IKItem>> MakeItems(int count) {
    std::vector<CComPtr<IKItem>> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        CComPtr<IKItem> item;
        Check(item.CoCreateInstance(CLSID_KItem), "creating KItem");
        item->put_SchemaType(CComBSTR(L"Item"));
        CComPtr<IKProperties> bag;
        item->get_Properties(&bag);
        CComBSTR ns(METADATA_NS);
        std::wstring n = std::to_wstring(i);
        bag->put_Property(CComBSTR(L"Title"), ns, CComVariant((L"Title of item " + n).c_str()));
        bag->put_Property(CComBSTR(L"ItemType"), ns, CComVariant(L"image/jpeg"));
        bag->put_Property(CComBSTR(L"URI"), ns,
                          CComVariant((L"/home/user/Pictures/picture-" + n + L".jpg").c_str()));
        bag->put_Property(CComBSTR(L"LastModifiedDate"), ns,
                          CComVariant(45000.0 + i / 86400.0, VT_DATE));
        items.push_back(item);
    }
    return items;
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

double Batched(const std::vector<CComPtr<IKItem>>& items, const std::string& folder,
               double& queued) {
    CComPtr<IKDataStore> store = OpenStore(folder);
    CountingCallback callback;
    CKDatastoreBatcher batcher;
    batcher.Init(store, kBatchSize, kWaitTimeout, &callback);
    auto start = Clock::now();
    for (const CComPtr<IKItem>& item : items) batcher.Add(item, 0);
    queued = std::chrono::duration<double>(Clock::now() - start).count();
    batcher.Flush();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (callback.added != static_cast<int>(items.size())) {
        std::fprintf(stderr, "the batcher reported %d adds and %d errors of %zu\n",
                     callback.added.load(), callback.failed.load(), items.size());
        std::exit(1);
    }
    batcher.Clear();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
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
        std::vector<CComPtr<IKItem>> items = MakeItems(count);
        double direct = 1e300, batched = 1e300, queued = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::string base = platformFolder.Path() + "/round" + std::to_string(round);
            direct = std::min(direct, Direct(items, base + "-direct"));
            double queuedThisRound = 0;
            double b = Batched(items, base + "-batched", queuedThisRound);
            if (b < batched) {
                batched = b;
                queued = queuedThisRound;
            }
        }
        std::printf("%d item adds in transactions of %u, best of %d rounds\n", count, kBatchSize,
                    kRounds);
        std::printf("  direct             %7.2f s  %6.1f us per add\n", direct,
                    direct * 1e6 / count);
        std::printf("  through the batcher %6.2f s  %6.1f us per add (queued in %.2f s)\n", batched,
                    batched * 1e6 / count, queued);
        std::printf("  batcher throughput  %5.0f %% of direct (at least 80 %%)\n",
                    100.0 * direct / batched);
    }
    CoUninitialize();
    return 0;
}
