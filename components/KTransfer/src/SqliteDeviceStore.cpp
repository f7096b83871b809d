// The device store over SQLite: one database file ("device.db") in the device's folder,
// in WAL mode so that a second process (the device command, another test process) can
// read it while a transfer writes. One connection per store object, serialised by its
// own mutex; each change runs in one immediate transaction, so the counter it takes is
// never taken twice. Statements are prepared once per connection and reused.
#include <sqlite3.h>

#include <iterator>
#include <memory>
#include <mutex>

#include "DeviceStore.h"
#include "FileContent.h"
#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

namespace {

// Each change commits alone, and the pages it writes are most of its cost: the rows
// are keyed without row ids, the order of first storing has no index (only whole
// lists are read in it) and the counter has no row of its own (see LastSequenceLocked).
// NORMAL in WAL mode: a commit is written to the log before COMMIT returns, so it
// survives the process being killed; only a loss of power may take the last ones back.
// A checkpoint every 4000 pages (16 MB of log) copies a page changed many times once.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA wal_autocheckpoint=4000;"
    "CREATE TABLE IF NOT EXISTS items(key TEXT PRIMARY KEY, guid TEXT NOT NULL,"
    " schema_type TEXT NOT NULL, file_path TEXT NOT NULL, stored_date REAL NOT NULL,"
    " seq INTEGER NOT NULL, origin TEXT NOT NULL, state INTEGER NOT NULL,"
    " created INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS items_seq ON items(seq);"
    "CREATE TABLE IF NOT EXISTS properties(key TEXT NOT NULL, ns TEXT NOT NULL,"
    " name TEXT NOT NULL, vt INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(key, ns, name)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS counter(id INTEGER PRIMARY KEY CHECK(id = 1), value INTEGER);"
    "INSERT OR IGNORE INTO counter VALUES(1, 0);"
    "CREATE TABLE IF NOT EXISTS clients(client TEXT PRIMARY KEY, mark INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pending(client TEXT NOT NULL, key TEXT NOT NULL,"
    " PRIMARY KEY(client, key));";

// GUID texts differ in letter case between writers; the key folds it.
std::string KeyOf(const std::wstring& guid) {
    std::string key = platform::ToUtf8(guid);
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// Every statement of the store, each prepared once per connection on first use.
enum class Sql : int {
    Begin,
    BeginRead,
    Commit,
    Rollback,
    Find,
    SaveSequence,
    WriteItem,
    ClearProperties,
    AddProperty,
    ListEntries,
    EraseItem,
    ErasePending,
    ListKept,
    ListLive,
    ChangedSince,
    LastSequence,
    ClientMark,
    SetClientMark,
    Pending,
    AddPending,
    RemovePending,
    Count
};

// An item's columns and its property rows, one row per property (a single row with NULL
// property columns for an item without any), the properties in (ns, name) order.
#define KTRANSFER_RECORD_ROWS                                                           \
    "SELECT i.key, i.guid, i.schema_type, i.file_path, i.stored_date, i.seq, i.origin," \
    " i.state, p.ns, p.name, p.vt, p.data FROM items i"                                 \
    " LEFT JOIN properties p ON p.key = i.key"

struct SqlText {
    Sql id;
    const char* text;
};

constexpr SqlText kSql[] = {
    {Sql::Begin, "BEGIN IMMEDIATE"},
    {Sql::BeginRead, "BEGIN"},
    {Sql::Commit, "COMMIT"},
    {Sql::Rollback, "ROLLBACK"},
    {Sql::Find, KTRANSFER_RECORD_ROWS " WHERE i.key = ? ORDER BY p.ns, p.name"},
    {Sql::SaveSequence, "UPDATE counter SET value = ? WHERE id = 1"},
    {Sql::WriteItem,
     "INSERT INTO items(key, guid, schema_type, file_path, stored_date, seq, origin,"
     " state, created) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?6)"
     " ON CONFLICT(key) DO UPDATE SET guid = ?2, schema_type = ?3,"
     " file_path = ?4, stored_date = ?5, seq = ?6, origin = ?7, state = ?8"},
    {Sql::ClearProperties, "DELETE FROM properties WHERE key = ?"},
    {Sql::AddProperty, "INSERT INTO properties(key, ns, name, vt, data) VALUES(?, ?, ?, ?, ?)"},
    {Sql::ListEntries,
     "SELECT i.guid, i.stored_date, p.vt, p.data FROM items i"
     " LEFT JOIN properties p ON p.key = i.key AND p.ns = ?1 AND p.name = ?2"
     " WHERE i.state = 0 ORDER BY i.created"},
    {Sql::EraseItem, "DELETE FROM items WHERE key = ?"},
    {Sql::ErasePending, "DELETE FROM pending WHERE key = ?"},
    {Sql::ListKept, KTRANSFER_RECORD_ROWS " WHERE i.state != 2 ORDER BY i.created, p.ns, p.name"},
    {Sql::ListLive, KTRANSFER_RECORD_ROWS " WHERE i.state = 0 ORDER BY i.created, p.ns, p.name"},
    {Sql::ChangedSince, KTRANSFER_RECORD_ROWS " WHERE i.seq > ? ORDER BY i.seq, p.ns, p.name"},
    {Sql::LastSequence,
     "SELECT max(ifnull((SELECT value FROM counter WHERE id = 1), 0),"
     " ifnull((SELECT max(seq) FROM items), 0))"},
    {Sql::ClientMark, "SELECT mark FROM clients WHERE client = ?"},
    {Sql::SetClientMark,
     "INSERT INTO clients(client, mark) VALUES(?1, ?2)"
     " ON CONFLICT(client) DO UPDATE SET mark = ?2"},
    {Sql::Pending,
     "SELECT items.guid FROM pending JOIN items ON items.key = pending.key"
     " WHERE pending.client = ? ORDER BY items.seq"},
    {Sql::AddPending, "INSERT OR IGNORE INTO pending(client, key) VALUES(?, ?)"},
    {Sql::RemovePending, "DELETE FROM pending WHERE client = ? AND key = ?"},
};
static_assert(std::size(kSql) == static_cast<size_t>(Sql::Count));
static_assert(
    [] {
        for (size_t i = 0; i < std::size(kSql); ++i)
            if (static_cast<size_t>(kSql[i].id) != i) return false;
        return true;
    }(),
    "kSql lists every statement in the order of Sql");

#undef KTRANSFER_RECORD_ROWS

[[noreturn]] void RaiseFrom(sqlite3* db) {
    Fail(E_FAIL, L"The device store failed: " + platform::FromUtf8(sqlite3_errmsg(db)));
}

// The connection's statements, prepared on first use and kept until it closes.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : m_db(db) {}
    ~StatementCache() {
        for (sqlite3_stmt* stmt : m_stmts) sqlite3_finalize(stmt);
    }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3* Db() const { return m_db; }
    sqlite3_stmt* Take(Sql sql) {
        size_t i = static_cast<size_t>(sql);
        // One use at a time: a statement still stepping would be reset under its reader.
        if (m_inUse[i]) Fail(E_UNEXPECTED, L"A device store statement is already in use.");
        if (m_stmts[i] == nullptr &&
            sqlite3_prepare_v3(m_db, kSql[i].text, -1, SQLITE_PREPARE_PERSISTENT, &m_stmts[i],
                               nullptr) != SQLITE_OK)
            RaiseFrom(m_db);
        m_inUse[i] = true;
        return m_stmts[i];
    }
    void Give(Sql sql) { m_inUse[static_cast<size_t>(sql)] = false; }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmts[static_cast<size_t>(Sql::Count)] = {};
    bool m_inUse[static_cast<size_t>(Sql::Count)] = {};
};

// One use of a cached statement: reset with its bindings cleared when the use ends,
// whether it ended in a row, the last row or a failure, so that the next use starts
// clean and no reader is left holding the database.
class Statement {
public:
    Statement(StatementCache& cache, Sql sql)
        : m_cache(cache), m_sql(sql), m_db(cache.Db()), m_stmt(cache.Take(sql)) {}
    ~Statement() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        m_cache.Give(m_sql);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, const std::string& text) {
        Checked(sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()),
                                  SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int i, const std::wstring& text) { return Bind(i, platform::ToUtf8(text)); }
    Statement& BindBlob(int i, const std::string& bytes) {
        Checked(sqlite3_bind_blob(m_stmt, i, bytes.data(), static_cast<int>(bytes.size()),
                                  SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int i, int64_t n) {
        Checked(sqlite3_bind_int64(m_stmt, i, n));
        return *this;
    }
    Statement& Bind(int i, double d) {
        Checked(sqlite3_bind_double(m_stmt, i, d));
        return *this;
    }
    // True while a row is there.
    bool Step() {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        RaiseFrom(m_db);
    }
    void Run() {
        while (Step()) {
        }
    }
    std::wstring Text(int i) const {
        const unsigned char* p = sqlite3_column_text(m_stmt, i);
        return p ? platform::FromUtf8(reinterpret_cast<const char*>(p)) : std::wstring();
    }
    std::string Utf8(int i) const {
        const unsigned char* p = sqlite3_column_text(m_stmt, i);
        int n = sqlite3_column_bytes(m_stmt, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
                 : std::string();
    }
    std::string Blob(int i) const {
        const void* p = sqlite3_column_blob(m_stmt, i);
        int n = sqlite3_column_bytes(m_stmt, i);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    int64_t Integer(int i) const { return sqlite3_column_int64(m_stmt, i); }
    bool IsNull(int i) const { return sqlite3_column_type(m_stmt, i) == SQLITE_NULL; }
    double Real(int i) const { return sqlite3_column_double(m_stmt, i); }

private:
    void Checked(int rc) {
        if (rc != SQLITE_OK) RaiseFrom(m_db);
    }

    StatementCache& m_cache;
    Sql m_sql;
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};

class CKSqliteDeviceStore final : public CKDeviceStore {
public:
    explicit CKSqliteDeviceStore(const std::wstring& folder) {
        EnsureFolder(folder);
        std::string posix;
        DWORD error = platform::ToPosixPath(JoinPath(folder, L"device.db"), posix);
        if (error != ERROR_SUCCESS)
            Fail(HRESULT_FROM_WIN32(error), L"The device folder cannot be named: " + folder);
        if (sqlite3_open_v2(posix.c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            std::wstring message = platform::FromUtf8(m_db ? sqlite3_errmsg(m_db) : "no memory");
            sqlite3_close(m_db);
            Fail(E_FAIL, L"The device store could not be opened: " + message);
        }
        sqlite3_busy_timeout(m_db, 10000);
        try {
            Exec(kSchema);
        } catch (...) {
            sqlite3_close(m_db);
            throw;
        }
        m_statements = std::make_unique<StatementCache>(m_db);
    }
    ~CKSqliteDeviceStore() override {
        m_statements.reset();
        sqlite3_close(m_db);
    }

    std::optional<DeviceRecord> Find(const std::wstring& guid) override {
        std::lock_guard lock(m_mutex);
        return FindLocked(guid);
    }

    std::vector<std::optional<DeviceRecord>> FindAll(
        const std::vector<std::wstring>& guids) override {
        std::lock_guard lock(m_mutex);
        // One read transaction for all: one moment, and one lock taken instead of one per
        // item.
        Transaction transaction(*this, Sql::BeginRead);
        std::vector<std::optional<DeviceRecord>> records;
        records.reserve(guids.size());
        for (const std::wstring& guid : guids) records.push_back(FindLocked(guid));
        transaction.Commit();
        return records;
    }

    std::vector<DeviceListEntry> ListEntries(const std::wstring& name,
                                             const std::wstring& ns) override {
        std::lock_guard lock(m_mutex);
        Statement s(*m_statements, Sql::ListEntries);
        s.Bind(1, ns).Bind(2, name);
        std::vector<DeviceListEntry> entries;
        while (s.Step()) {
            DeviceListEntry entry{s.Text(0), s.Real(1), std::nullopt};
            if (!s.IsNull(2))
                entry.property =
                    PropertyRecord{ns, name, static_cast<VARTYPE>(s.Integer(2)), s.Blob(3)};
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    void Put(DeviceRecord& record) override {
        std::lock_guard lock(m_mutex);
        std::string key = KeyOf(record.guid);
        Transaction transaction(*this);
        int64_t sequence = LastSequenceLocked() + 1;
        {
            Statement write(*m_statements, Sql::WriteItem);
            write.Bind(1, key)
                .Bind(2, record.guid)
                .Bind(3, record.schemaType)
                .Bind(4, record.filePath)
                .Bind(5, record.storedDate)
                .Bind(6, sequence)
                .Bind(7, record.origin)
                .Bind(8, static_cast<int64_t>(record.state));
            write.Run();
        }
        Statement(*m_statements, Sql::ClearProperties).Bind(1, key).Run();
        for (const PropertyRecord& p : record.properties) {
            Statement add(*m_statements, Sql::AddProperty);
            add.Bind(1, key).Bind(2, p.ns).Bind(3, p.name).Bind(4, static_cast<int64_t>(p.vt));
            add.BindBlob(5, p.data).Run();
        }
        transaction.Commit();
        // Only a change that was stored has its number.
        record.sequence = sequence;
    }

    void Erase(const std::wstring& guid) override {
        std::lock_guard lock(m_mutex);
        std::string key = KeyOf(guid);
        Transaction transaction(*this);
        // The number of the last change must not be taken again once its item is gone.
        Statement(*m_statements, Sql::SaveSequence).Bind(1, LastSequenceLocked()).Run();
        Statement(*m_statements, Sql::EraseItem).Bind(1, key).Run();
        Statement(*m_statements, Sql::ClearProperties).Bind(1, key).Run();
        Statement(*m_statements, Sql::ErasePending).Bind(1, key).Run();
        transaction.Commit();
    }

    std::vector<DeviceRecord> List(bool bIncludeRemoved) override {
        std::lock_guard lock(m_mutex);
        Statement s(*m_statements, bIncludeRemoved ? Sql::ListKept : Sql::ListLive);
        return ReadJoined(s);
    }

    std::vector<DeviceRecord> ChangedSince(int64_t sequence) override {
        std::lock_guard lock(m_mutex);
        Statement s(*m_statements, Sql::ChangedSince);
        s.Bind(1, sequence);
        return ReadJoined(s);
    }

    int64_t LastSequence() override {
        std::lock_guard lock(m_mutex);
        return LastSequenceLocked();
    }

    int64_t ClientMark(const std::wstring& clientId) override {
        std::lock_guard lock(m_mutex);
        Statement s(*m_statements, Sql::ClientMark);
        s.Bind(1, clientId);
        return s.Step() ? s.Integer(0) : 0;
    }

    void SetClientMark(const std::wstring& clientId, int64_t mark) override {
        std::lock_guard lock(m_mutex);
        Statement s(*m_statements, Sql::SetClientMark);
        s.Bind(1, clientId).Bind(2, mark).Run();
    }

    std::vector<std::wstring> Pending(const std::wstring& clientId) override {
        std::lock_guard lock(m_mutex);
        Statement s(*m_statements, Sql::Pending);
        s.Bind(1, clientId);
        std::vector<std::wstring> guids;
        while (s.Step()) guids.push_back(s.Text(0));
        return guids;
    }

    void SetPending(const std::wstring& clientId, const std::wstring& guid,
                    bool bPending) override {
        std::lock_guard lock(m_mutex);
        Statement s(*m_statements, bPending ? Sql::AddPending : Sql::RemovePending);
        s.Bind(1, clientId).Bind(2, KeyOf(guid)).Run();
    }

private:
    class Transaction {
    public:
        explicit Transaction(CKSqliteDeviceStore& store, Sql begin = Sql::Begin) : m_store(store) {
            Statement(*m_store.m_statements, begin).Run();
        }
        ~Transaction() {
            if (m_committed) return;
            // A failed COMMIT may have ended the transaction already; then there is
            // nothing to roll back.
            if (sqlite3_get_autocommit(m_store.m_db)) return;
            try {
                Statement(*m_store.m_statements, Sql::Rollback).Run();
            } catch (const CKTransferError&) {
                // The first failure is the one reported.
            }
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void Commit() {
            Statement(*m_store.m_statements, Sql::Commit).Run();
            m_committed = true;
        }

    private:
        CKSqliteDeviceStore& m_store;
        bool m_committed = false;
    };

    void Exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::wstring text = platform::FromUtf8(message ? message : "unknown error");
            sqlite3_free(message);
            Fail(E_FAIL, L"The device store failed: " + text);
        }
    }

    // The item's columns of KTRANSFER_RECORD_ROWS: key, guid, schema_type, file_path,
    // stored_date, seq, origin, state.
    static DeviceRecord ReadItem(Statement& s) {
        DeviceRecord record;
        record.guid = s.Text(1);
        record.schemaType = s.Text(2);
        record.filePath = s.Text(3);
        record.storedDate = s.Real(4);
        record.sequence = s.Integer(5);
        record.origin = s.Text(6);
        record.state = static_cast<DeviceItemState>(s.Integer(7));
        return record;
    }

    // The same, each row followed by ns, name, vt and data of one property; the rows of
    // one item come together.
    static std::vector<DeviceRecord> ReadJoined(Statement& s) {
        std::vector<DeviceRecord> records;
        std::string key;
        while (s.Step()) {
            std::string rowKey = s.Utf8(0);
            if (records.empty() || rowKey != key) {
                records.push_back(ReadItem(s));
                key = std::move(rowKey);
            }
            if (!s.IsNull(8))
                records.back().properties.push_back(
                    {s.Text(8), s.Text(9), static_cast<VARTYPE>(s.Integer(10)), s.Blob(11)});
        }
        return records;
    }

    // The counter: the number of the last change, which its item keeps (items_seq), or
    // the number saved when the item of the last change was erased. Taking it from the
    // index a change writes anyway saves a page written per change.
    int64_t LastSequenceLocked() {
        Statement s(*m_statements, Sql::LastSequence);
        return s.Step() ? s.Integer(0) : 0;
    }

    std::optional<DeviceRecord> FindLocked(const std::wstring& guid) {
        Statement s(*m_statements, Sql::Find);
        s.Bind(1, KeyOf(guid));
        std::vector<DeviceRecord> records = ReadJoined(s);
        if (records.empty()) return std::nullopt;
        return std::move(records.front());
    }

    std::mutex m_mutex;  // guards m_db and m_statements; a leaf lock, never held while calling out
    sqlite3* m_db = nullptr;
    std::unique_ptr<StatementCache> m_statements;
};

}  // namespace

std::unique_ptr<CKDeviceStore> OpenSqliteDeviceStore(const std::wstring& folder) {
    return std::make_unique<CKSqliteDeviceStore>(folder);
}

}  // namespace ktransfer
