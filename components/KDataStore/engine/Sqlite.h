// A thin layer over SQLite for the engine: connections with a cache of prepared
// statements, statements that bind and read values, and failures turned into
// kdatastore::Error. A Connection and its statements are used by one thread at a time;
// the store decides which.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kdatastore::sql {

class Connection;

// A statement text that connections prepare once and then find by its slot, without
// looking the text up: the handles of the engine's fixed statements are constants,
// each with a slot of its own below kStatementSlots.
struct StatementText {
    std::size_t slot;
    const char* sql;
};
inline constexpr std::size_t kStatementSlots = 32;

class Statement {
public:
    // inUse: the cache's mark of a kept statement, cleared when this one is done with
    // it; null for a statement of its own, finalised then.
    Statement(Connection& connection, sqlite3_stmt* statement, bool* inUse);
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& Bind(int index, std::int64_t value);
    Statement& BindReal(int index, double value);
    Statement& BindText(int index, std::string_view utf8);
    // Without a copy: the text must stay as it is until the statement has run.
    Statement& BindTextInPlace(int index, std::string_view utf8);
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
    bool* m_inUse;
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
    void Run(const StatementText& text);
    // A prepared statement for the text, from the cache when it is not in use already.
    Statement Prepare(const std::string& sql);
    // The same for one of the fixed statements, found by its slot.
    Statement Prepare(const StatementText& text);
    std::int64_t LastInsertRowId() const;
    // Rows changed by the last statement that ran.
    int Changes() const;
    bool InTransaction() const;
    sqlite3* Handle() const { return m_db; }

    // Raises the error of a failed call with SQLite's message and the context.
    [[noreturn]] void Fail(int code, std::string_view context) const;

private:
    struct Cached {
        sqlite3_stmt* statement = nullptr;
        bool inUse = false;
    };
    sqlite3* m_db = nullptr;
    // Node-based, so that a statement's mark stays where it is while others come and go.
    std::unordered_map<std::string, Cached> m_cache;
    std::array<Cached, kStatementSlots> m_slots{};
};

inline constexpr int kBusyTimeoutMs = 30000;
// Prepared statements kept per connection; beyond it the idle ones are dropped.
inline constexpr std::size_t kStatementsKept = 128;

}  // namespace kdatastore::sql
