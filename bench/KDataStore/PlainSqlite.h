// The yardstick of the data-store benchmarks: a plain SQLite program writing the rows the
// engine writes for the same records (one records row, one props row per property, the
// comparison text of a string being the string itself) into the same tables, with
// prepared statements and the engine's database settings. Every record is expected to
// carry the same properties in the same order, as the benchmarks' records do.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/StoreTables.h"
#include "engine/Value.h"
#include "platform/Host.h"

namespace kdsbench {

inline void CheckSqlite(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Seconds to write the records in transactions of perTransaction records. With
// checkpointInCommit SQLite checkpoints as it does by default, in the commit that fills
// the log; without, never (the engine checkpoints from a thread of its own).
inline double PlainInsert(const std::string& path, const std::vector<kdatastore::Record>& records,
                          std::size_t perTransaction, bool checkpointInCommit) {
    using Clock = std::chrono::steady_clock;
    sqlite3* db = nullptr;
    CheckSqlite(sqlite3_open(path.c_str(), &db), db, "open");
    CheckSqlite(sqlite3_exec(db,
                             "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA "
                             "temp_store=MEMORY; PRAGMA cache_size=-8192; PRAGMA "
                             "mmap_size=268435456",
                             nullptr, nullptr, nullptr),
                db, "pragma");
    if (!checkpointInCommit) sqlite3_wal_autocheckpoint(db, 0);
    CheckSqlite(sqlite3_exec(db, kdatastore::kStoreTablesSql, nullptr, nullptr, nullptr), db,
                "tables");
    auto start = Clock::now();
    sqlite3_stmt* key = nullptr;
    sqlite3_stmt* record = nullptr;
    sqlite3_stmt* prop = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO keys(name, ns) VALUES(?, ?)", -1, &key, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO records(guid, schema_type, kind) VALUES(?, ?, ?)", -1,
                       &record, nullptr);
    sqlite3_prepare_v2(
        db, "INSERT INTO props(record_id, key_id, seq, vt, value, cmp) VALUES(?, ?, ?, ?, ?, ?)",
        -1, &prop, nullptr);
    CheckSqlite(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    for (const auto& p : records.front().Properties()) {
        std::string name = platform::ToUtf8(p.name), ns = platform::ToUtf8(p.ns);
        sqlite3_bind_text(key, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(key, 2, ns.c_str(), -1, SQLITE_TRANSIENT);
        CheckSqlite(sqlite3_step(key), db, "key");
        sqlite3_reset(key);
    }
    std::size_t inTransaction = 0;
    for (const auto& r : records) {
        if (inTransaction == perTransaction) {
            CheckSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
            CheckSqlite(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db,
                        "begin");
            inTransaction = 0;
        }
        ++inTransaction;
        std::string guid = platform::ToUtf8(r.guid), type = platform::ToUtf8(r.schemaType);
        sqlite3_bind_text(record, 1, guid.c_str(), int(guid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(record, 2, type.c_str(), int(type.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(record, 3, type.c_str(), int(type.size()), SQLITE_TRANSIENT);
        CheckSqlite(sqlite3_step(record), db, "record");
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
            CheckSqlite(sqlite3_step(prop), db, "prop");
            sqlite3_reset(prop);
            ++seq;
        }
    }
    CheckSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(key);
    sqlite3_finalize(record);
    sqlite3_finalize(prop);
    sqlite3_close(db);
    return seconds;
}

}  // namespace kdsbench
