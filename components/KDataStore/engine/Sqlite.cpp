// Connections, the statement cache and error translation. Filters make statement texts
// of their own shape, so the cache is bounded: when it is full, the statements not in
// use are finalised and it starts again.
#include "engine/Sqlite.h"

#include "engine/StoreError.h"
#include "platform/Host.h"

namespace kdatastore::sql {

Statement::Statement(Connection& connection, sqlite3_stmt* statement, bool* inUse)
    : m_connection(&connection), m_statement(statement), m_inUse(inUse) {}

Statement::Statement(Statement&& other) noexcept
    : m_connection(other.m_connection), m_statement(other.m_statement), m_inUse(other.m_inUse) {
    other.m_statement = nullptr;
}

Statement::~Statement() {
    if (!m_statement) return;
    if (m_inUse) {
        // Bindings are cleared too: a text bound in place must not outlive its owner.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        *m_inUse = false;
    } else {
        sqlite3_finalize(m_statement);
    }
}

Statement& Statement::Bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(m_statement, index, value);
    if (rc != SQLITE_OK) m_connection->Fail(rc, "bind");
    return *this;
}

Statement& Statement::BindReal(int index, double value) {
    int rc = sqlite3_bind_double(m_statement, index, value);
    if (rc != SQLITE_OK) m_connection->Fail(rc, "bind");
    return *this;
}

Statement& Statement::BindText(int index, std::string_view utf8) {
    int rc = sqlite3_bind_text64(m_statement, index, utf8.data(), utf8.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK) m_connection->Fail(rc, "bind");
    return *this;
}

Statement& Statement::BindTextInPlace(int index, std::string_view utf8) {
    int rc = sqlite3_bind_text64(m_statement, index, utf8.data(), utf8.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK) m_connection->Fail(rc, "bind");
    return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
    int rc = sqlite3_bind_blob64(m_statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) m_connection->Fail(rc, "bind");
    return *this;
}

Statement& Statement::BindNull(int index) {
    int rc = sqlite3_bind_null(m_statement, index);
    if (rc != SQLITE_OK) m_connection->Fail(rc, "bind");
    return *this;
}

bool Statement::Step() {
    int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    m_connection->Fail(rc, sqlite3_sql(m_statement));
}

int Statement::TryStep() {
    return sqlite3_step(m_statement);
}

void Statement::Run() {
    while (Step()) {
    }
}

int Statement::ColumnType(int column) const {
    return sqlite3_column_type(m_statement, column);
}

std::int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

double Statement::Real(int column) const {
    return sqlite3_column_double(m_statement, column);
}

std::string Statement::Text(int column) const {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    int size = sqlite3_column_bytes(m_statement, column);
    return text ? std::string(text, std::size_t(size)) : std::string();
}

std::string Statement::Blob(int column) const {
    auto* data = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
    int size = sqlite3_column_bytes(m_statement, column);
    return data ? std::string(data, std::size_t(size)) : std::string();
}

std::optional<std::string> Statement::OptionalText(int column) const {
    if (ColumnType(column) == SQLITE_NULL) return std::nullopt;
    return Text(column);
}

Connection::Connection(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw Error(KDS_E_STORAGE,
                    platform::FromUtf8("cannot open the store " + path + ": " + message));
    }
    try {
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        SetJournalModeWal();
        Exec("PRAGMA synchronous=NORMAL");
        Exec("PRAGMA temp_store=MEMORY");
        Exec("PRAGMA cache_size=-8192");
        Exec("PRAGMA mmap_size=268435456");
    } catch (...) {
        sqlite3_close(m_db);
        throw;
    }
}

Connection::~Connection() {
    for (auto& [text, cached] : m_cache) sqlite3_finalize(cached.statement);
    for (auto& cached : m_slots) sqlite3_finalize(cached.statement);
    sqlite3_close(m_db);
}

// Switching a new database to WAL needs a moment of exclusive access; while another
// process creates or opens the same store at that moment SQLite answers "locked" at once,
// without its busy handler, so the switch is retried within the busy time-out.
void Connection::SetJournalModeWal() {
    const char* sql = "PRAGMA journal_mode=WAL";
    for (int waited = 0;; waited += 10) {
        int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return;
        int primary = rc & 0xFF;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || waited >= kBusyTimeoutMs)
            Fail(rc, sql);
        sqlite3_sleep(10);
    }
}

void Connection::Exec(const char* sql) {
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(rc, sql);
}

void Connection::Run(const std::string& sql) {
    Prepare(sql).Run();
}

void Connection::Run(const StatementText& text) {
    Prepare(text).Run();
}

Statement Connection::Prepare(const std::string& sql) {
    auto found = m_cache.find(sql);
    if (found != m_cache.end() && !found->second.inUse) {
        found->second.inUse = true;
        return Statement(*this, found->second.statement, &found->second.inUse);
    }
    bool cache = found == m_cache.end();
    if (cache && m_cache.size() >= kStatementsKept) {
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            if (it->second.inUse) {
                ++it;
                continue;
            }
            sqlite3_finalize(it->second.statement);
            it = m_cache.erase(it);
        }
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                                cache ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
    if (rc != SQLITE_OK) Fail(rc, sql);
    if (!cache) return Statement(*this, statement, nullptr);
    Cached& kept = m_cache[sql];
    kept = Cached{statement, true};
    return Statement(*this, statement, &kept.inUse);
}

Statement Connection::Prepare(const StatementText& text) {
    Cached& kept = m_slots.at(text.slot);
    if (kept.statement && !kept.inUse) {
        kept.inUse = true;
        return Statement(*this, kept.statement, &kept.inUse);
    }
    // A slot whose statement is running already (a nested use) lends a fresh one.
    bool keep = !kept.statement;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(m_db, text.sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0,
                                &statement, nullptr);
    if (rc != SQLITE_OK) Fail(rc, text.sql);
    if (!keep) return Statement(*this, statement, nullptr);
    kept = Cached{statement, true};
    return Statement(*this, statement, &kept.inUse);
}

std::int64_t Connection::LastInsertRowId() const {
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::Changes() const {
    return sqlite3_changes(m_db);
}

bool Connection::InTransaction() const {
    return !sqlite3_get_autocommit(m_db);
}

void Connection::Fail(int code, std::string_view context) const {
    int primary = code & 0xFF;
    HRESULT hr = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? KDS_E_BUSY : KDS_E_STORAGE;
    std::string message = std::string(sqlite3_errstr(code));
    if (m_db && sqlite3_errcode(m_db) == code) message = sqlite3_errmsg(m_db);
    throw Error(hr, platform::FromUtf8(message + " (" + std::string(context) + ")"));
}

}  // namespace kdatastore::sql
