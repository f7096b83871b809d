// Times the data-store engine in one run:
//  1. Adding 100,000 records of 8 properties in one transaction, against a plain SQLite
//     program that inserts the same rows into the same tables with prepared statements;
//  2. lookups by GUID, by a link's FromGUID and by one property value, per lookup, in a
//     store of 1,000 and of 100,000 records (each with one link).
// Prints the figures and the ratios the engine is held to (at most 3x and 2x).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "KDataStoreFilterEscape.h"
#include "engine/Store.h"
#include "engine/StoreTables.h"
#include "platform/Host.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using Clock = std::chrono::steady_clock;

const wchar_t* const MD = L"http://software.quarrin.example/Zel";
const wchar_t* const EXTRA = L"http://www.quarrin.example/Ke2e/ns/bench";

std::wstring Guid(int n) {
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08x-0000-4000-8000-%012d}", unsigned(n) * 2654435761u, n);
    return text;
}

std::wstring Title(int n) {
    return L"Title of record " + std::to_wstring(n);
}

Record MakeItem(int n) {
    Record record;
    record.schemaType = L"Item";
    record.guid = Guid(n);
    record.Set(L"Title", MD, Value::String(Title(n)));
    record.Set(L"ItemType", MD, Value::String(L"image/jpeg"));
    record.Set(L"URI", MD,
               Value::String(L"/home/user/Pictures/2024/picture-" + std::to_wstring(n) + L".jpg"));
    record.Set(L"LastModifiedDate", MD, Value::Date(45000.0 + n / 86400.0));
    record.Set(L"Rating", EXTRA, Value::I4(n % 5));
    record.Set(L"Size", EXTRA, Value::I8(1000000LL + n));
    record.Set(L"Favourite", EXTRA, Value::Bool(n % 7 == 0));
    record.Set(L"Keywords", EXTRA, Value::String(L"holiday,beach,summer"));
    return record;
}

Record MakeLink(int n, int from, int to) {
    Record record;
    record.schemaType = L"Link";
    record.guid = Guid(n);
    record.Set(L"FromGUID", MD, Value::String(Guid(from)));
    record.Set(L"ToGUID", MD, Value::String(Guid(to)));
    record.Set(L"Relation", MD, Value::String(L"related"));
    record.Set(L"LastModifiedDate", MD, Value::Date(45000.0));
    return record;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The same rows as the engine writes, by hand: one records row and eight props rows per
// record, the comparison text of a string being the string itself.
double PlainInsert(const std::string& path, const std::vector<Record>& records) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.c_str(), &db), db, "open");
    Check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA "
                       "temp_store=MEMORY; PRAGMA cache_size=-8192; PRAGMA mmap_size=268435456",
                       nullptr, nullptr, nullptr),
          db, "pragma");
    Check(sqlite3_exec(db, kdatastore::kStoreTablesSql, nullptr, nullptr, nullptr), db, "tables");
    auto start = Clock::now();
    Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* key = nullptr;
    sqlite3_stmt* record = nullptr;
    sqlite3_stmt* prop = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO keys(name, ns) VALUES(?, ?)", -1, &key, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO records(guid, schema_type, kind) VALUES(?, 'Item', 'Item')",
                       -1, &record, nullptr);
    sqlite3_prepare_v2(
        db, "INSERT INTO props(record_id, key_id, seq, vt, value, cmp) VALUES(?, ?, ?, ?, ?, ?)",
        -1, &prop, nullptr);
    const auto& first = records.front().Properties();
    for (const auto& p : first) {
        std::string name = platform::ToUtf8(p.name), ns = platform::ToUtf8(p.ns);
        sqlite3_bind_text(key, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(key, 2, ns.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(key), db, "key");
        sqlite3_reset(key);
    }
    for (const auto& r : records) {
        std::string guid = platform::ToUtf8(r.guid);
        sqlite3_bind_text(record, 1, guid.c_str(), int(guid.size()), SQLITE_TRANSIENT);
        Check(sqlite3_step(record), db, "record");
        sqlite3_reset(record);
        sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        int seq = 0;
        for (const auto& p : r.Properties()) {
            sqlite3_bind_int64(prop, 1, id);
            sqlite3_bind_int64(prop, 2, seq + 1);
            sqlite3_bind_int64(prop, 3, seq);
            sqlite3_bind_int(prop, 4, p.value.Type());
            std::string cmp;
            switch (p.value.Type()) {
                case VT_BSTR:
                    sqlite3_bind_null(prop, 5);
                    cmp = platform::ToUtf8(p.value.AsString());
                    break;
                case VT_DATE:
                    sqlite3_bind_double(prop, 5, p.value.AsDouble());
                    cmp = std::to_string(p.value.AsDouble());
                    break;
                case VT_BOOL:
                    sqlite3_bind_int(prop, 5, p.value.AsBool());
                    cmp = p.value.AsBool() ? "true" : "false";
                    break;
                default:
                    sqlite3_bind_int64(prop, 5, p.value.AsInteger());
                    cmp = std::to_string(p.value.AsInteger());
                    break;
            }
            sqlite3_bind_text(prop, 6, cmp.c_str(), int(cmp.size()), SQLITE_TRANSIENT);
            Check(sqlite3_step(prop), db, "prop");
            sqlite3_reset(prop);
            ++seq;
        }
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    double seconds = Seconds(Clock::now() - start);
    sqlite3_finalize(key);
    sqlite3_finalize(record);
    sqlite3_finalize(prop);
    sqlite3_close(db);
    return seconds;
}

double EngineInsert(Store& store, const std::vector<Record>& records) {
    auto start = Clock::now();
    store.Begin();
    for (const auto& record : records) store.Add(record);
    store.Commit();
    store.End();
    return Seconds(Clock::now() - start);
}

struct LookupTimes {
    double byGuid, byFromGuid, byProperty;  // microseconds per lookup
};

// A store of n items, each with one link to the next, and the time of lookups in it.
LookupTimes TimeLookups(const std::wstring& folder, int n, int lookups) {
    Store store(folder);
    store.Begin();
    for (int i = 0; i < n; ++i) store.Add(MakeItem(i));
    for (int i = 0; i < n; ++i) store.Add(MakeLink(1000000 + i, i, (i + 1) % n));
    store.Commit();
    store.End();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, n - 1);
    // The best of several rounds after an untimed one, so that the figure is the cost of
    // the lookup itself and not of a busy machine or of pages not yet read.
    auto time = [&](auto&& query) {
        for (int i = 0; i < lookups; ++i) query(pick(random));
        double best = 1e300;
        for (int round = 0; round < 5; ++round) {
            auto start = Clock::now();
            for (int i = 0; i < lookups; ++i) query(pick(random));
            best = std::min(best, Seconds(Clock::now() - start) * 1e6 / lookups);
        }
        return best;
    };
    auto expectOne = [](std::size_t size) {
        if (size != 1) {
            std::fprintf(stderr, "a lookup found %zu records\n", size);
            std::exit(1);
        }
    };
    LookupTimes times{};
    times.byGuid = time([&](int i) {
        expectOne(
            store.Query(L"Item*", L"Item.GUID = \"" + KDataStoreEscapeFilterValue(Guid(i)) + L"\"")
                .size());
    });
    times.byFromGuid = time([&](int i) {
        expectOne(store
                      .Query(L"Link",
                             L"Link.FromGUID=\"" + KDataStoreEscapeFilterValue(Guid(i)) +
                                 L"\" AND (Link.Relation!= \"transcoded\" OR Link.Relation ISNULL)")
                      .size());
    });
    times.byProperty = time([&](int i) {
        expectOne(store
                      .Query(L"Item", L"Item.Title = \"" + KDataStoreEscapeFilterValue(Title(i)) +
                                          L"\" AND Item.ItemType = \"image/jpeg\"")
                      .size());
    });
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    char pattern[] = "/tmp/kdatastore-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    std::string root = pattern;

    std::vector<Record> records;
    records.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) records.push_back(MakeItem(i));

    double plain = PlainInsert(root + "/plain.db", records);
    double engine = 0;
    {
        Store store(platform::FromUtf8(root + "/engine"));
        engine = EngineInsert(store, records);
    }
    std::printf("Add of %d records of 8 properties in one transaction\n", count);
    std::printf("  plain SQLite   %8.3f s  (%6.2f us per record)\n", plain, plain * 1e6 / count);
    std::printf("  engine         %8.3f s  (%6.2f us per record)\n", engine, engine * 1e6 / count);
    std::printf("  ratio          %8.2f x  (limit 3x)\n", engine / plain);

    const int lookups = 2000;
    LookupTimes small = TimeLookups(platform::FromUtf8(root + "/small"), 1000, lookups);
    LookupTimes large = TimeLookups(platform::FromUtf8(root + "/large"), count, lookups);
    std::printf("Lookups, us per lookup      1,000 records  %d records  ratio (limit 2x)\n", count);
    std::printf("  by GUID                   %8.2f        %8.2f       %5.2f\n", small.byGuid,
                large.byGuid, large.byGuid / small.byGuid);
    std::printf("  by FromGUID of links      %8.2f        %8.2f       %5.2f\n", small.byFromGuid,
                large.byFromGuid, large.byFromGuid / small.byFromGuid);
    std::printf("  by one property value     %8.2f        %8.2f       %5.2f\n", small.byProperty,
                large.byProperty, large.byProperty / small.byProperty);

    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
