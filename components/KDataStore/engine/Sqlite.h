// A thin layer over SQLite for the engine: connections with a cache of prepared
// statements, statements that bind and read values, and failures turned into
// kdatastore::Error. A Connection and its statements are used by one thread at a time;
// the store decides which.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kdatastore::sql {

class Connection;

class Statement {
public:
    Statement(Connection& connection, sqlite3_stmt* statement, bool cached);
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& Bind(int index, std::int64_t value);
    Statement& BindReal(int index, double value);
    Statement& BindText(int index, std::string_view utf8);
    Statement& BindBlob(int index, std::string_view bytes);
    Statement& BindNull(int index);

    // True while there is a row to read.
    bool Step();
    // Steps to the end; for statements without rows.
    void Run();
    // One step that does not raise: SQLITE_ROW, SQLITE_DONE or the failure's code.
    int TryStep();

    int ColumnType(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, ... SQLITE_NULL
    std::int64_t Int(int column) const;
    double Real(int column) const;
    std::string Text(int column) const;
    std::string Blob(int column) const;
    std::optional<std::string> OptionalText(int column) const;

private:
    Connection* m_connection;
    sqlite3_stmt* m_statement;
    bool m_cached;
};

class Connection {
public:
    // Opens (and creates) the database file with the engine's settings: WAL; the busy
    // time-out; NORMAL synchronisation (a commit is atomic and survives a crash of the
    // process, a power loss may lose the last commits but never consistency); savepoint
    // journals in memory, since every write inside a transaction has its own savepoint;
    // and the file mapped for reading, so that lookups in a large store cost no system
    // calls.
    explicit Connection(const std::string& path);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    void Exec(const char* sql);
    void SetJournalModeWal();
    // One statement without rows, prepared once and kept (BEGIN, COMMIT and the like).
    void Run(const std::string& sql);
    // A prepared statement for the text, from the cache when it is not in use already.
    Statement Prepare(const std::string& sql);
    std::int64_t LastInsertRowId() const;
    // Rows changed by the last statement that ran.
    int Changes() const;
    bool InTransaction() const;

    // Raises the error of a failed call with SQLite's message and the context.
    [[noreturn]] void Fail(int code, std::string_view context) const;

private:
    friend class Statement;
    void Release(sqlite3_stmt* statement);

    struct Cached {
        sqlite3_stmt* statement;
        bool inUse;
    };
    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, Cached> m_cache;
    std::unordered_map<sqlite3_stmt*, std::string> m_sqlOf;
};

inline constexpr int kBusyTimeoutMs = 30000;
// Prepared statements kept per connection; beyond it the idle ones are dropped.
inline constexpr std::size_t kStatementsKept = 128;

}  // namespace kdatastore::sql
