// The device store over SQLite: one database file ("device.db") in the device's folder,
// in WAL mode so that a second process (the device command, another test process) can
// read it while a transfer writes. One connection per store object, serialised by its
// own mutex; each change runs in one immediate transaction, so the counter it takes is
// never taken twice.
#include <sqlite3.h>

#include <mutex>

#include "DeviceStore.h"
#include "FileContent.h"
#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS items(key TEXT PRIMARY KEY, guid TEXT NOT NULL,"
    " schema_type TEXT NOT NULL, file_path TEXT NOT NULL, stored_date REAL NOT NULL,"
    " seq INTEGER NOT NULL, origin TEXT NOT NULL, state INTEGER NOT NULL,"
    " created INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS items_seq ON items(seq);"
    "CREATE INDEX IF NOT EXISTS items_created ON items(created);"
    "CREATE TABLE IF NOT EXISTS properties(key TEXT NOT NULL, ns TEXT NOT NULL,"
    " name TEXT NOT NULL, vt INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(key, ns, name));"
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

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) Raise();
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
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
        Raise();
    }
    void Run() {
        while (Step()) {
        }
    }
    std::wstring Text(int i) const {
        const unsigned char* p = sqlite3_column_text(m_stmt, i);
        return p ? platform::FromUtf8(reinterpret_cast<const char*>(p)) : std::wstring();
    }
    std::string Blob(int i) const {
        const void* p = sqlite3_column_blob(m_stmt, i);
        int n = sqlite3_column_bytes(m_stmt, i);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    int64_t Integer(int i) const { return sqlite3_column_int64(m_stmt, i); }
    double Real(int i) const { return sqlite3_column_double(m_stmt, i); }

private:
    void Checked(int rc) {
        if (rc != SQLITE_OK) Raise();
    }
    [[noreturn]] void Raise() {
        Fail(E_FAIL, L"The device store failed: " + platform::FromUtf8(sqlite3_errmsg(m_db)));
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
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
        Exec(kSchema);
    }
    ~CKSqliteDeviceStore() override { sqlite3_close(m_db); }

    std::optional<DeviceRecord> Find(const std::wstring& guid) override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db,
                    "SELECT key, guid, schema_type, file_path, stored_date, seq, origin, state"
                    " FROM items WHERE key = ?");
        s.Bind(1, KeyOf(guid));
        if (!s.Step()) return std::nullopt;
        return ReadRecord(s);
    }

    void Put(DeviceRecord& record) override {
        std::lock_guard lock(m_mutex);
        std::string key = KeyOf(record.guid);
        Transaction transaction(*this);
        Statement next(m_db, "UPDATE counter SET value = value + 1 WHERE id = 1 RETURNING value");
        if (!next.Step()) Fail(E_FAIL, L"The device store's counter is missing.");
        record.sequence = next.Integer(0);
        next.Run();
        Statement write(
            m_db,
            "INSERT INTO items(key, guid, schema_type, file_path, stored_date, seq, origin,"
            " state, created) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?6)"
            " ON CONFLICT(key) DO UPDATE SET guid = ?2, schema_type = ?3,"
            " file_path = ?4, stored_date = ?5, seq = ?6, origin = ?7, state = ?8");
        write.Bind(1, key)
            .Bind(2, record.guid)
            .Bind(3, record.schemaType)
            .Bind(4, record.filePath)
            .Bind(5, record.storedDate)
            .Bind(6, record.sequence)
            .Bind(7, record.origin)
            .Bind(8, static_cast<int64_t>(record.state));
        write.Run();
        Statement clear(m_db, "DELETE FROM properties WHERE key = ?");
        clear.Bind(1, key).Run();
        for (const PropertyRecord& p : record.properties) {
            Statement add(m_db,
                          "INSERT INTO properties(key, ns, name, vt, data) VALUES(?, ?, ?, ?, ?)");
            add.Bind(1, key).Bind(2, p.ns).Bind(3, p.name).Bind(4, static_cast<int64_t>(p.vt));
            add.BindBlob(5, p.data).Run();
        }
        transaction.Commit();
    }

    void Erase(const std::wstring& guid) override {
        std::lock_guard lock(m_mutex);
        std::string key = KeyOf(guid);
        Transaction transaction(*this);
        Statement(m_db, "DELETE FROM items WHERE key = ?").Bind(1, key).Run();
        Statement(m_db, "DELETE FROM properties WHERE key = ?").Bind(1, key).Run();
        Statement(m_db, "DELETE FROM pending WHERE key = ?").Bind(1, key).Run();
        transaction.Commit();
    }

    std::vector<DeviceRecord> List(bool bIncludeRemoved) override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db,
                    bIncludeRemoved
                        ? "SELECT key, guid, schema_type, file_path, stored_date, seq, origin,"
                          " state FROM items WHERE state != 2 ORDER BY created"
                        : "SELECT key, guid, schema_type, file_path, stored_date, seq, origin,"
                          " state FROM items WHERE state = 0 ORDER BY created");
        return ReadAll(s);
    }

    std::vector<DeviceRecord> ChangedSince(int64_t sequence) override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db,
                    "SELECT key, guid, schema_type, file_path, stored_date, seq, origin, state"
                    " FROM items WHERE seq > ? ORDER BY seq");
        s.Bind(1, sequence);
        return ReadAll(s);
    }

    int64_t LastSequence() override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db, "SELECT value FROM counter WHERE id = 1");
        return s.Step() ? s.Integer(0) : 0;
    }

    int64_t ClientMark(const std::wstring& clientId) override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db, "SELECT mark FROM clients WHERE client = ?");
        s.Bind(1, clientId);
        return s.Step() ? s.Integer(0) : 0;
    }

    void SetClientMark(const std::wstring& clientId, int64_t mark) override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db,
                    "INSERT INTO clients(client, mark) VALUES(?1, ?2)"
                    " ON CONFLICT(client) DO UPDATE SET mark = ?2");
        s.Bind(1, clientId).Bind(2, mark).Run();
    }

    std::vector<std::wstring> Pending(const std::wstring& clientId) override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db,
                    "SELECT items.guid FROM pending JOIN items ON items.key = pending.key"
                    " WHERE pending.client = ? ORDER BY items.seq");
        s.Bind(1, clientId);
        std::vector<std::wstring> guids;
        while (s.Step()) guids.push_back(s.Text(0));
        return guids;
    }

    void SetPending(const std::wstring& clientId, const std::wstring& guid,
                    bool bPending) override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db, bPending ? "INSERT OR IGNORE INTO pending(client, key) VALUES(?, ?)"
                                   : "DELETE FROM pending WHERE client = ? AND key = ?");
        s.Bind(1, clientId).Bind(2, KeyOf(guid)).Run();
    }

private:
    class Transaction {
    public:
        explicit Transaction(CKSqliteDeviceStore& store) : m_store(store) {
            m_store.Exec("BEGIN IMMEDIATE");
        }
        ~Transaction() {
            if (!m_committed) sqlite3_exec(m_store.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void Commit() {
            m_store.Exec("COMMIT");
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

    // Columns: key, guid, schema_type, file_path, stored_date, seq, origin, state.
    DeviceRecord ReadRecord(Statement& s) {
        DeviceRecord record;
        std::string key = platform::ToUtf8(s.Text(0));
        record.guid = s.Text(1);
        record.schemaType = s.Text(2);
        record.filePath = s.Text(3);
        record.storedDate = s.Real(4);
        record.sequence = s.Integer(5);
        record.origin = s.Text(6);
        record.state = static_cast<DeviceItemState>(s.Integer(7));
        Statement p(m_db,
                    "SELECT ns, name, vt, data FROM properties WHERE key = ? ORDER BY ns, name");
        p.Bind(1, key);
        while (p.Step())
            record.properties.push_back(
                {p.Text(0), p.Text(1), static_cast<VARTYPE>(p.Integer(2)), p.Blob(3)});
        return record;
    }

    std::vector<DeviceRecord> ReadAll(Statement& s) {
        std::vector<DeviceRecord> records;
        while (s.Step()) records.push_back(ReadRecord(s));
        return records;
    }

    std::mutex m_mutex;  // guards m_db; a leaf lock, never held while calling out
    sqlite3* m_db = nullptr;
};

}  // namespace

std::unique_ptr<CKDeviceStore> OpenSqliteDeviceStore(const std::wstring& folder) {
    return std::make_unique<CKSqliteDeviceStore>(folder);
}

}  // namespace ktransfer
