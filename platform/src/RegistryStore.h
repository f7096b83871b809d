// The registry's storage, private to the platform layer: SQLite connections to one
// database file, pooled per file, and the transaction runner that every registry
// function goes through. A transaction body runs on a connection of its own and may be
// run again from the start when another process holds the database, so a body only
// reads the database and writes its results, never keeps state across runs.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Registry.h"
#include "platform/Types.h"

namespace platform::registry {

// Row ids of the stored roots; created with the database.
inline constexpr sqlite3_int64 kLocalMachineId = 1;
inline constexpr sqlite3_int64 kCurrentUserId = 2;

// An SQLite failure inside a transaction body; the runner maps it to a Win32 error.
struct SqliteFailure {
    int code;
};

class Connection {
public:
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A prepared statement kept for the connection's life, found by the address of its SQL
    // text, which must therefore be a literal.
    sqlite3_stmt* Prepare(const char* sql);
    void Exec(const char* sql);
    sqlite3* Handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;
};

// One use of a cached statement: binds, steps, reads columns, and resets on destruction.
class Query {
public:
    Query(Connection& connection, const char* sql);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& Bind(int index, sqlite3_int64 value);
    Query& Bind(int index, std::string_view text);
    Query& BindBlob(int index, const void* data, std::size_t size);
    Query& BindNull(int index);

    // True while there is a row; throws SqliteFailure on an error.
    bool Step();
    void Run() {
        while (Step()) {
        }
    }

    sqlite3_int64 Int(int column) const;
    std::string Text(int column) const;
    bool IsText(int column) const;
    std::vector<BYTE> Bytes(int column) const;

private:
    sqlite3_stmt* m_stmt;
};

// The database file the predefined keys reach now: registry.db in the platform folder.
// Throws std::runtime_error when the platform folder cannot be made.
std::string CurrentDatabasePath();

enum class Mode { Read, Write };

// Runs body inside one transaction on the database at path: a read transaction, or a
// write transaction taken with BEGIN IMMEDIATE. The transaction commits when body returns
// ERROR_SUCCESS and rolls back otherwise. A busy database is waited for (and the body
// run again) for up to a minute. SQLite failures become Win32 errors.
LSTATUS RunTransaction(const std::string& path, Mode mode,
                       const std::function<LSTATUS(Connection&)>& body);

// FILETIME ticks (100 ns since 1601) of the current time.
sqlite3_int64 NowFileTime();

}  // namespace platform::registry
