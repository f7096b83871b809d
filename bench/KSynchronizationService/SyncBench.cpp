// Times whole synchronous runs of the synchronization service, made by class id after its
// module was registered into a fresh platform folder, against the simulated device of
// the KTransfer module, for 10,000 and 100,000 items of 8 properties (or the counts given
// as arguments):
//  - passive: a device holding every item, an empty PC store (the run fetches and stores
//    every item, links it from the transfer's record and records it in the sync table);
//  - active: a PC store holding every item, an empty device (the run sends every item
//    and records each sent item in the sync table);
// each without and with the batcher. The time of a run is Synchronize and the release of
// the service (which commits what the batcher still holds). In the same run it times a
// plain SQLite program writing the same items' rows on both sides (the PC store's
// records and property rows, PlainSqlite.h; the device store's item and property rows)
// with prepared statements in transactions of 100, and the parts a run is made of, each
// alone: the device side (the transfer's calls and events, no service), the store's item
// writes and sync-table writes through IKDataStore in transactions of 100, and the lookup
// of each item by GUID; and after the passive run with the batcher, the lookups it made
// for each item, made again on the store it left. Prints items per second, the ratio to
// plain, the heap held per item when the run returns, and the per-item cost from the
// smallest count to the largest.
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "DeviceConfig.h"
#include "KDataStoreLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "KTransferLib.h"
#include "KTransferTestControl.h"
#include "ModuleRegistration.h"
#include "PlainSqlite.h"
#include "PlatformFolder.h"
#include "atl/Atl.h"
#include "platform/Win32.h"

namespace {

using Clock = std::chrono::steady_clock;
const wchar_t* const EXTRA = L"http://www.quarrin.example/Ke2e/ns/bench";

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<unsigned>(hr));
        std::exit(1);
    }
}

CComVariant Missing() {
    CComVariant v;
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::wstring Guid(int n) {
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08x-0000-4000-8000-%012d}", unsigned(n) * 2654435761u, n);
    return text;
}

CComPtr<IKItem> MakeItem(int n) {
    CComPtr<IKItem> item;
    Check(item.CoCreateInstance(CLSID_KItem), "creating KItem");
    item->put_GUID(CComBSTR(Guid(n).c_str()));
    item->put_SchemaType(CComBSTR(L"Item"));
    CComPtr<IKProperties> bag;
    item->get_Properties(&bag);
    CComBSTR ns(METADATA_NS), extra(EXTRA);
    std::wstring s = std::to_wstring(n);
    bag->put_Property(CComBSTR(L"Title"), ns, CComVariant((L"Title of item " + s).c_str()));
    bag->put_Property(CComBSTR(L"ItemType"), ns, CComVariant(L"image/jpeg"));
    bag->put_Property(CComBSTR(L"LastModifiedDate"), ns,
                      CComVariant(45000.0 + n / 86400.0, VT_DATE));
    bag->put_Property(CComBSTR(L"Rating"), extra, CComVariant(static_cast<LONG>(n % 5)));
    bag->put_Property(CComBSTR(L"Size"), extra, CComVariant(static_cast<LONGLONG>(1000000 + n)));
    bag->put_Property(CComBSTR(L"Favourite"), extra, CComVariant(n % 7 == 0));
    bag->put_Property(CComBSTR(L"Keywords"), extra, CComVariant(L"holiday,beach,summer"));
    return item;  // with the GUID: 8 properties
}

CComPtr<IKDataStore> OpenStore(const std::string& folder) {
    CComPtr<IKDataStore> store;
    Check(store.CoCreateInstance(CLSID_KDataStore), "creating KDataStore");
    Check(store->Open(CComVariant(platform::FromUtf8(folder).c_str()), Missing(), Missing()),
          "opening the store");
    return store;
}

// Adds the items in transactions of 100.
void AddAll(IKDataStore* store, const std::vector<CComPtr<IKItem>>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        CComPtr<IKDataStoreTransaction> t;
        if (i % 100 == 0) {
            store->get_Transaction(&t);
            t->Begin();
        }
        Check(store->Add(items[i], CComVariant(4L), nullptr), "adding");
        if (i % 100 == 99 || i + 1 == items.size()) {
            t.Release();
            store->get_Transaction(&t);
            t->Commit();
            t->End();
        }
    }
}

CComPtr<IKTransfer> Device(const std::wstring& serial, std::vector<LONG> capabilities) {
    ktransfer::TransferConfig config;
    config.serialNumber = serial;
    config.key = config.name = L"sync";
    config.uid = L"uid-" + serial;
    config.productCode = L"PC-sync";
    config.acceptedTypes = {L"*"};
    config.capabilities = ktransfer::CapabilityMask(capabilities);
    config.storeFolder = ktransfer::DefaultStoreFolder(serial, config.key);
    config.receiveFolder = ktransfer::DefaultReceiveFolder(serial, config.key);
    ktransfer::WriteTransfer(config);
    CComPtr<IKTransferFactory> factory;
    Check(factory.CoCreateInstance(CLSID_KTransferFactory), "creating the factory");
    CComPtr<IKItem> query;
    query.CoCreateInstance(CLSID_KItem);
    CComPtr<IKProperties> bag;
    query->get_Properties(&bag);
    bag->put_Property(CComBSTR(TRANSFER_CONFIG_PROPERTY_SERIALNUMBER), CComBSTR(TRANSFER_CONFIG_NS),
                      CComVariant(serial.c_str()));
    bag->put_Property(CComBSTR(TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID),
                      CComBSTR(TRANSFER_CONFIG_NS),
                      CComVariant(L"{B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00}"));
    CComPtr<IKEnum> transfers;
    Check(factory->GetTransfers(query, Missing(), &transfers), "finding the transfer");
    CComVariant element;
    Check(transfers->get_Item(CComVariant(0, VT_INT), &element), "taking the transfer");
    CComPtr<IKTransfer> transfer;
    element.punkVal->QueryInterface(IID_IKTransfer, reinterpret_cast<void**>(&transfer));
    return transfer;
}

CComPtr<IKTransferTestControl> ControlOf(IKTransfer* transfer) {
    CComPtr<IKTransferTestControl> control;
    transfer->QueryInterface(IID_IKTransferTestControl, reinterpret_cast<void**>(&control));
    return control;
}

CComPtr<IKEnum> EnumOf(const std::vector<CComPtr<IKItem>>& items) {
    CComPtr<IKEnum> e;
    e.CoCreateInstance(CLSID_KEnum);
    for (const CComPtr<IKItem>& item : items)
        e->Add(CComVariant(static_cast<IUnknown*>(item.p)), Missing());
    return e;
}

// The device store's rows for the items, as a plain program writes them.
double PlainDevice(const std::string& path, const std::vector<CComPtr<IKItem>>& items) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(
        db,
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE items(key TEXT PRIMARY KEY, guid TEXT NOT NULL, schema_type TEXT NOT NULL,"
        " file_path TEXT NOT NULL, stored_date REAL NOT NULL, seq INTEGER NOT NULL,"
        " origin TEXT NOT NULL, state INTEGER NOT NULL, created INTEGER NOT NULL);"
        "CREATE INDEX items_seq ON items(seq); CREATE INDEX items_created ON items(created);"
        "CREATE TABLE properties(key TEXT NOT NULL, ns TEXT NOT NULL, name TEXT NOT NULL,"
        " vt INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, ns, name));",
        nullptr, nullptr, nullptr);
    // The values as text, made beforehand: only the writing is timed.
    struct Row {
        std::string key;
        std::vector<std::pair<std::string, std::string>> props;
    };
    std::vector<Row> rows;
    for (size_t i = 0; i < items.size(); ++i) {
        Row row;
        CComBSTR guid;
        items[i]->get_GUID(&guid);
        row.key = platform::ToUtf8(guid.m_str);
        for (const char* name : {"GUID", "Title", "ItemType", "LastModifiedDate", "Rating", "Size",
                                 "Favourite", "Keywords"})
            row.props.emplace_back(name, row.key + name);
        rows.push_back(std::move(row));
    }
    auto start = Clock::now();
    sqlite3_stmt *item = nullptr, *prop = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?1, ?1, 'Item', '', 45000.0, ?2, 'pc', 0, ?2)",
                       -1, &item, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO properties VALUES(?, 'ns', ?, 8, ?)", -1, &prop, nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i % 100 == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_text(item, 1, rows[i].key.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(item, 2, static_cast<sqlite3_int64>(i));
        sqlite3_step(item);
        sqlite3_reset(item);
        for (const auto& p : rows[i].props) {
            sqlite3_bind_text(prop, 1, rows[i].key.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(prop, 2, p.first.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_blob(prop, 3, p.second.data(), int(p.second.size()), SQLITE_STATIC);
            sqlite3_step(prop);
            sqlite3_reset(prop);
        }
        if (i % 100 == 99 || i + 1 == rows.size())
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    double seconds = Since(start);
    sqlite3_finalize(item);
    sqlite3_finalize(prop);
    sqlite3_close(db);
    return seconds;
}

std::vector<kdatastore::Record> RecordsOf(const std::vector<CComPtr<IKItem>>& items) {
    std::vector<kdatastore::Record> records;
    for (const CComPtr<IKItem>& item : items) {
        kdatastore::Record r;
        r.schemaType = L"Item";
        CComBSTR guid;
        item->get_GUID(&guid);
        r.guid = guid.m_str;
        r.Set(L"GUID", METADATA_NS, kdatastore::Value::String(r.guid));
        r.Set(L"Title", METADATA_NS, kdatastore::Value::String(L"Title of item " + r.guid));
        r.Set(L"ItemType", METADATA_NS, kdatastore::Value::String(L"image/jpeg"));
        r.Set(L"LastModifiedDate", METADATA_NS, kdatastore::Value::Date(45000.0));
        r.Set(L"Rating", EXTRA, kdatastore::Value::I4(3));
        r.Set(L"Size", EXTRA, kdatastore::Value::I8(1000000));
        r.Set(L"Favourite", EXTRA, kdatastore::Value::Bool(false));
        r.Set(L"Keywords", EXTRA, kdatastore::Value::String(L"holiday,beach,summer"));
        records.push_back(std::move(r));
    }
    return records;
}

// The lookups a passive run makes for each item it stores, made again on the store the
// run left (every item, its link from the transfer's record and its sync record there):
// the item and the link by GUID (date only), the transfer's link to it by both ends and
// its sync record by transfer and item. Seconds for all items.
double RunLookups(IKDataStore* store, size_t count) {
    CComPtr<IKEnum> transfers;
    Check(store->Query(CComBSTR(SCHEMA_TYPE_SYNCTRANSFER), Missing(), Missing(), &transfers),
          "finding the transfer's record");
    CComVariant element;
    Check(transfers->get_Item(CComVariant(0, VT_INT), &element), "taking the transfer's record");
    CComPtr<IKItem> record;
    element.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&record));
    CComBSTR transferGUID;
    record->get_GUID(&transferGUID);
    std::wstring transfer = KDataStoreEscapeFilterValue(transferGUID.m_str);
    auto query = [&](const wchar_t* selector, const std::wstring& filter) {
        CComPtr<IKEnum> found;
        Check(store->Query(CComBSTR(selector), CComVariant(filter.c_str()), Missing(), &found),
              "looking up");
    };
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        std::wstring guid = KDataStoreEscapeFilterValue(Guid(int(i)));
        query(L"Item.LastModifiedDate", L"Item.GUID = \"" + guid + L"\"");
        query(L"Link.LastModifiedDate", L"Link.GUID = \"" + guid + L"\"");
        query(L"Link*",
              L"Link.FromGUID = \"" + transfer + L"\" AND Link.ToGUID = \"" + guid + L"\"");
        query(L"SyncItem", L"SyncItem.TransferGUID = \"" + transfer +
                               L"\" AND SyncItem.ItemGUID = \"" + guid + L"\"");
    }
    return Since(start);
}

struct RunFigures {
    double seconds = 0;
    double heapPerItem = 0;
};

// One whole synchronous run; the store and the device are made ready by the caller.
RunFigures WholeRun(IKDataStore* store, IKTransfer* transfer, IKEnum* items, LONG flags,
                    bool bBatcher, size_t count) {
    RunFigures figures;
    size_t heapBefore = HeapInUse();
    auto start = Clock::now();
    CComPtr<IKSynchronization> sync;
    Check(sync.CoCreateInstance(CLSID_KSynchronizationService), "creating the service");
    Check(sync->Init(store,
                     CComVariant(bBatcher ? LONG(EKSynchronizeFlags_UseDataStoreBatcher) : 0L)),
          "Init");
    Check(sync->Synchronize(transfer, items, CComVariant(flags)), "Synchronize");
    figures.heapPerItem = (double(HeapInUse()) - double(heapBefore)) / double(count);
    sync.Release();
    figures.seconds = Since(start);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    // Options narrow a run down (for a profiler): --passive or --active, --direct or
    // --batched, --no-parts.
    std::vector<int> counts;
    bool bPassive = true, bActive = true, bDirect = true, bBatched = true, bParts = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--passive")
            bActive = false;
        else if (arg == "--active")
            bPassive = false;
        else if (arg == "--direct")
            bBatched = false;
        else if (arg == "--batched")
            bDirect = false;
        else if (arg == "--no-parts")
            bParts = false;
        else
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) counts = {10000, 100000};
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    testsupport::ScopedPlatformFolder platformFolder;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const char* module : {"KItems", "KDataStore", "KEvent", "KTransfer", "KItemPlugins",
                               "KSynchronizationService"}) {
        HRESULT hr = testsupport::RegisterModule(testsupport::ModulePath(module));
        if (FAILED(hr)) {
            std::fprintf(stderr, "cannot register %s (0x%08x): build the modules first\n", module,
                         static_cast<unsigned>(hr));
            return 2;
        }
    }
    struct Line {
        const char* what;
        int count;
        double seconds;
    };
    std::vector<Line> perItem;
    int run = 0;
    for (int count : counts) {
        std::vector<CComPtr<IKItem>> items;
        for (int i = 0; i < count; ++i) items.push_back(MakeItem(i));
        std::string base = platformFolder.Path() + "/n" + std::to_string(count);
        std::filesystem::create_directories(base);

        double plainPC = kdsbench::PlainInsert(base + "/plain-pc.db", RecordsOf(items), 100, true);
        double plainDevice = PlainDevice(base + "/plain-device.db", items);
        double plain = plainPC + plainDevice;
        std::printf("%d items of 8 properties\n", count);
        std::printf("  plain SQLite, both sides      %8.2f s  (PC %.2f s, device %.2f s)\n", plain,
                    plainPC, plainDevice);

        auto time = [](auto&& f) {
            auto start = Clock::now();
            f();
            return Since(start);
        };
        // The parts, each alone.
        if (bParts) {
            CComPtr<IKDataStore> partStore = OpenStore(base + "/parts");
            double storeWrites = time([&] { AddAll(partStore, items); });
            double lookups = time([&] {
                for (int i = 0; i < count; ++i) {
                    CComPtr<IKEnum> found;
                    std::wstring filter =
                        L"Item.GUID = \"" + KDataStoreEscapeFilterValue(Guid(i)) + L"\"";
                    Check(partStore->Query(CComBSTR(L"Item.LastModifiedDate"),
                                           CComVariant(filter.c_str()), Missing(), &found),
                          "looking up");
                }
            });
            std::vector<CComPtr<IKItem>> records;
            for (int i = 0; i < count; ++i) {
                CComPtr<IKItem> r;
                r.CoCreateInstance(CLSID_KItem);
                r->put_SchemaType(CComBSTR(L"Link"));
                CComPtr<IKProperties> bag;
                r->get_Properties(&bag);
                bag->put_Property(CComBSTR(L"FromGUID"), CComBSTR(METADATA_NS),
                                  CComVariant(Guid(-1).c_str()));
                bag->put_Property(CComBSTR(L"ToGUID"), CComBSTR(METADATA_NS),
                                  CComVariant(Guid(i).c_str()));
                records.push_back(r);
            }
            CComPtr<IKDataStore> tableStore = OpenStore(base + "/table");
            double tableWrites = time([&] { AddAll(tableStore, records); });
            // The service's lookups of one link, or one sync record, among those of the
            // transfer: two conditions, the first shared by every record, in both orders.
            int samples = std::min(count, 1000);
            auto linkLookups = [&](bool bFromFirst) {
                return time([&] {
                           for (int i = 0; i < samples; ++i) {
                               std::wstring from = L"Link.FromGUID = \"" + Guid(-1) + L"\"";
                               std::wstring to =
                                   L"Link.ToGUID = \"" + Guid(i * (count / samples)) + L"\"";
                               std::wstring filter =
                                   bFromFirst ? from + L" AND " + to : to + L" AND " + from;
                               CComPtr<IKEnum> found;
                               Check(
                                   tableStore->Query(CComBSTR(L"Link"), CComVariant(filter.c_str()),
                                                     Missing(), &found),
                                   "looking up a link");
                           }
                       }) /
                       samples * 1e6;
            };
            std::printf(
                "  link lookups by both ends, per lookup: shared end first %.0f us, own end first "
                "%.0f us\n",
                linkLookups(true), linkLookups(false));
            std::printf(
                "  parts: item writes %.2f s, link/sync-record writes %.2f s, lookups by GUID %.2f "
                "s\n",
                storeWrites, tableWrites, lookups);

            // The device side alone: the passive listing and fetch, and an active exchange.
            {
                CComPtr<IKTransfer> passive = Device(L"SN-PD" + std::to_wstring(count), {3});
                for (const CComPtr<IKItem>& item : items) ControlOf(passive)->PutDeviceItem(item);
                double device = time([&] {
                    CComPtr<IKEnum> remote, fetched;
                    Check(passive->GetRemoteItems(CComVariant(0, VT_INT), Missing(), &remote),
                          "listing");
                    Check(passive->Receive(remote, CComVariant(0, VT_INT), &fetched), "fetching");
                });
                CComPtr<IKTransfer> active = Device(L"SN-AD" + std::to_wstring(count), {2});
                double exchange = time([&] {
                    Check(active->Send(EnumOf(items), CComVariant(0L)), "sending");
                    ControlOf(active)->WaitForIdle(INFINITE);
                });
                std::printf(
                    "  device side alone: passive list and fetch %.2f s, active exchange %.2f s\n",
                    device, exchange);
            }
        }

        for (bool bBatcher : {false, true}) {
            if (!(bBatcher ? bBatched : bDirect)) continue;
            const char* mode = bBatcher ? "with the batcher" : "direct";
            // Passive: every device item into an empty PC store.
            if (bPassive) {
                CComPtr<IKTransfer> passive = Device(L"SN-P" + std::to_wstring(++run), {3});
                for (const CComPtr<IKItem>& item : items) ControlOf(passive)->PutDeviceItem(item);
                CComPtr<IKDataStore> pcEmpty = OpenStore(base + "/passive-" + std::to_string(run));
                RunFigures p = WholeRun(pcEmpty, passive, EnumOf({}),
                                        EKSynchronizeFlags_UpdateTransferItemLinks |
                                            EKSynchronizeFlags_PreserveRemoteItems,
                                        bBatcher, count);
                std::printf(
                    "  passive, %-17s %8.2f s  %8.0f items/s  %5.2fx plain  %6.0f B/item held\n",
                    mode, p.seconds, count / p.seconds, p.seconds / plain, p.heapPerItem);
                perItem.push_back(
                    {bBatcher ? "passive, batcher" : "passive, direct", count, p.seconds / count});
                if (bParts && bBatcher) {
                    double lookups = RunLookups(pcEmpty, size_t(count));
                    std::printf(
                        "    its lookups made again on the store it left: %.2f s (%.0f us per "
                        "item, 4 queries)\n",
                        lookups, lookups / count * 1e6);
                }
            }
            if (!bActive) continue;

            // Active: every PC item to an empty device.
            CComPtr<IKTransfer> active = Device(L"SN-A" + std::to_wstring(run), {2});
            CComPtr<IKDataStore> pcFull = OpenStore(base + "/active-" + std::to_string(run));
            AddAll(pcFull, items);
            CComPtr<IKEnum> stored;
            Check(pcFull->Query(CComBSTR(L"Item*"), Missing(), Missing(), &stored),
                  "reading the PC items");
            RunFigures a = WholeRun(pcFull, active, stored, 0, bBatcher, count);
            std::printf(
                "  active,  %-17s %8.2f s  %8.0f items/s  %5.2fx plain  %6.0f B/item held\n", mode,
                a.seconds, count / a.seconds, a.seconds / plain, a.heapPerItem);
            perItem.push_back(
                {bBatcher ? "active, batcher" : "active, direct", count, a.seconds / count});
        }
    }
    if (counts.size() > 1) {
        std::printf("per-item cost, %d to %d items (bar 1.3x)\n", counts.front(), counts.back());
        for (const Line& first : perItem) {
            if (first.count != counts.front()) continue;
            for (const Line& last : perItem)
                if (last.count == counts.back() && std::string(last.what) == first.what)
                    std::printf("  %-18s %5.2fx\n", first.what, last.seconds / first.seconds);
        }
    }
    CoUninitialize();
    return 0;
}
