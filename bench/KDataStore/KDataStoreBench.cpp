// Times the data-store engine in one run:
//  1. Adding 100,000 records of 8 properties in one transaction, against a plain SQLite
//     program that inserts the same rows into the same tables with prepared statements
//     (PlainSqlite.h), once with SQLite's checkpoint in its commit and once without; three
//     rounds of each, in turn, each into a fresh database;
//  2. lookups by GUID, by a link's FromGUID and by one property value, per lookup, in a
//     store of 1,000 and of 100,000 records (each with one link).
// Prints the figures (least and median of the rounds) and the ratios the engine is held
// to: the add at most 1.2x plain SQLite, lookups at most 2x from 1,000 to 100,000 records.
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
#include "PlainSqlite.h"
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

    constexpr int kRounds = 3;
    std::vector<double> plain, plainNoCheckpoint, engine;
    for (int round = 0; round < kRounds; ++round) {
        std::string tag = std::to_string(round);
        plain.push_back(
            kdsbench::PlainInsert(root + "/plain" + tag + ".db", records, records.size(), true));
        plainNoCheckpoint.push_back(kdsbench::PlainInsert(root + "/plain-nc" + tag + ".db", records,
                                                          records.size(), false));
        Store store(platform::FromUtf8(root + "/engine" + tag));
        engine.push_back(EngineInsert(store, records));
    }
    auto least = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto line = [&](const char* what, const std::vector<double>& v) {
        std::printf("  %-34s %6.2f us  %6.2f us\n", what, least(v) * 1e6 / count,
                    median(v) * 1e6 / count);
    };
    std::printf("Add of %d records of 8 properties in one transaction, %d rounds\n", count,
                kRounds);
    std::printf("  per record                          least   median\n");
    line("plain SQLite", plain);
    line("plain SQLite, no checkpoint", plainNoCheckpoint);
    line("engine", engine);
    std::printf("  engine / plain SQLite              %6.2f x   %6.2f x  (limit 1.2x)\n",
                least(engine) / least(plain), median(engine) / median(plain));
    std::printf("  engine / plain, no checkpoint      %6.2f x   %6.2f x\n",
                least(engine) / least(plainNoCheckpoint),
                median(engine) / median(plainNoCheckpoint));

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
