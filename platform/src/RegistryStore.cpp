// Connections and transactions of the registry database. Each database file has a pool
// of connections, so threads read in parallel while WAL keeps readers and the one writer
// apart; the writers of this process take turns on a mutex before they ask SQLite, so
// only writers of other processes ever meet SQLite's busy handler. A pool is found by the
// file's path and checked against the file's identity on every use, because tests
// remove a platform folder and a later one may reuse its name.
#include "RegistryStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/Host.h"

namespace platform::registry {
namespace {

// This bounds one wait inside SQLite, while kBusyDeadline bounds the whole series of retries. The
// deadline is looked at only after a failure, so the last attempt may still run past it.
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kBusyDeadline = std::chrono::seconds(60);
constexpr std::size_t kIdleConnectionsKept = 8;
constexpr std::size_t kDatabasesKept = 4;
constexpr int kSchemaVersion = 1;

// The low byte of an extended result code is its primary code. SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xFF is 5, which is SQLITE_BUSY, so a stale snapshot counts as busy too.
bool IsBusy(int code) {
    int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Extended codes are cut down to their primary code first, so every variant of an error shares one
// case; codes without a case of their own become ERROR_REGISTRY_IO_FAILED.
LSTATUS Win32ErrorOf(int code) {
    switch (code & 0xFF) {
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

// Creates the tables and the keys every registry has. Idempotent, so that processes
// racing to create a new file all end up with the same one.
void EnsureSchema(Connection& connection) {
    // WAL is a property of the file; setting it needs no transaction and is kept.
    connection.Exec("PRAGMA journal_mode=WAL");
    // Takes the write lock before the version is read. Of two processes that find a new file, the
    // second waits here, then reads version 1 and skips the creation.
    connection.Exec("BEGIN IMMEDIATE");
    try {
        sqlite3_int64 version = 0;
        {
            // The inner scope ends this query before the tables are made, so its statement is
            // reset and no longer reading when the transaction commits.
            Query query(connection, "PRAGMA user_version");
            if (query.Step()) version = query.Int(0);
        }
        // A new file reports version 0. The roots get the fixed ids 1 and 2 because UNIQUE treats
        // NULL parents as distinct, so only the id makes OR IGNORE skip an existing root.
        // AUTOINCREMENT keeps the id of a deleted key from being given to a later one. The data
        // column has no declared type, so a value keeps the storage class it was bound with, which
        // IsText relies on.
        if (version == 0) {
            connection.Exec(
                "CREATE TABLE IF NOT EXISTS keys("
                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
                " name TEXT NOT NULL,"
                " folded TEXT NOT NULL,"
                " written INTEGER NOT NULL,"
                " UNIQUE(parent, folded));"
                "CREATE TABLE IF NOT EXISTS vals("
                " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
                " name TEXT NOT NULL,"
                " folded TEXT NOT NULL,"
                " type INTEGER NOT NULL,"
                " data,"
                " PRIMARY KEY(key, folded)) WITHOUT ROWID;"
                "INSERT OR IGNORE INTO keys(id, parent, name, folded, written) VALUES"
                " (1, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine', 0),"
                " (2, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user', 0);"
                "INSERT OR IGNORE INTO keys(parent, name, folded, written) VALUES"
                " (1, 'Software', 'software', 0), (2, 'Software', 'software', 0);"
                "INSERT OR IGNORE INTO keys(parent, name, folded, written)"
                " SELECT id, 'Classes', 'classes', 0 FROM keys WHERE parent = 1 AND"
                " folded = 'software';"
                "PRAGMA user_version = 1;");
        } else if (version != kSchemaVersion) {
            // Any other version, such as 2, is refused and reaches callers of RunTransaction as
            // ERROR_REGISTRY_CORRUPT.
            throw SqliteFailure{SQLITE_NOTADB};
        }
        connection.Exec("COMMIT");
    } catch (...) {
        // The result is ignored so that the first error is the one that reaches the caller.
        sqlite3_exec(connection.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Device and inode together tell apart two files that have had the same path.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

bool IdentityOf(const std::string& path, FileIdentity& identity) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    identity = {st.st_dev, st.st_ino};
    return true;
}

// One database file as this process sees it: its idle connections, the mutex of its writers, and
// the process and file it was opened for. A leased connection belongs to the caller until it is
// handed to Return.
class Database {
public:
    explicit Database(std::string path) : m_path(std::move(path)), m_pid(::getpid()) {
        auto deadline = std::chrono::steady_clock::now() + kBusyDeadline;
        // Other processes may be creating or converting the same file, so a busy failure starts
        // over with a new connection until the deadline. Other failures leave the constructor at
        // once.
        for (;;) {
            try {
                auto connection = std::make_unique<Connection>(m_path);
                EnsureSchema(*connection);
                Return(std::move(connection));
                break;
            } catch (const SqliteFailure& failure) {
                if (!IsBusy(failure.code) || std::chrono::steady_clock::now() > deadline) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Read only after the connection is open, because opening is what creates a missing file.
        if (!IdentityOf(m_path, m_identity)) throw SqliteFailure{SQLITE_CANTOPEN};
    }

    const std::string& Path() const { return m_path; }
    // False after a fork, and also when the path is gone or now leads to another file.
    bool IsCurrent() const {
        FileIdentity now;
        return m_pid == ::getpid() && IdentityOf(m_path, now) && now == m_identity;
    }
    bool BelongsToThisProcess() const { return m_pid == ::getpid(); }

    // Never waits for a connection to come back: when none is idle it opens another, outside the
    // pool lock. With ten threads at work there are ten connections, of which Return later keeps
    // eight and closes two.
    std::unique_ptr<Connection> Lease() {
        {
            std::lock_guard lock(m_poolMutex);
            if (!m_idle.empty()) {
                auto connection = std::move(m_idle.back());
                m_idle.pop_back();
                return connection;
            }
        }
        return std::make_unique<Connection>(m_path);
    }

    void Return(std::unique_ptr<Connection> connection) {
        std::unique_ptr<Connection> surplus;  // closed outside the pool lock
        // Locals are destroyed in reverse order, so this lock must stay below surplus to be
        // released before the connection closes.
        std::lock_guard lock(m_poolMutex);
        if (m_idle.size() < kIdleConnectionsKept)
            m_idle.push_back(std::move(connection));
        else
            surplus = std::move(connection);
    }

    // Held for the whole of a write transaction of this process.
    std::mutex& WriteMutex() { return m_writeMutex; }

private:
    const std::string m_path;
    const pid_t m_pid;
    FileIdentity m_identity;
    std::mutex m_writeMutex;  // serialises this process's writers; taken before m_poolMutex
    std::mutex m_poolMutex;   // guards m_idle; a leaf lock
    std::vector<std::unique_ptr<Connection>> m_idle;
};

struct DatabaseCache {
    std::mutex mutex;  // guards databases; taken before any Database's pool lock
    std::vector<std::shared_ptr<Database>> databases;  // most recently used last
};

DatabaseCache& Cache() {
    static auto* cache = new DatabaseCache;  // never destroyed: used until the process ends
    return *cache;
}

// The cache lock is held while a Database is built, so threads that first use a file together
// share one object and one write mutex. Callers for other paths wait meanwhile.
std::shared_ptr<Database> GetDatabase(const std::string& path) {
    DatabaseCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.databases.begin(); it != cache.databases.end(); ++it) {
        if ((*it)->Path() != path) continue;
        std::shared_ptr<Database> database = *it;
        cache.databases.erase(it);
        if (database->IsCurrent()) {
            cache.databases.push_back(database);
            return database;
        }
        // A forked child must not touch its parent's connections, not even to close them.
        if (!database->BelongsToThisProcess()) new std::shared_ptr<Database>(std::move(database));
        break;
    }
    auto database = std::make_shared<Database>(path);
    cache.databases.push_back(database);
    // The fifth database pushes out the one unused for longest. Transactions still running on it
    // hold their own shared_ptr, so it is destroyed only when the last of them ends.
    if (cache.databases.size() > kDatabasesKept) cache.databases.erase(cache.databases.begin());
    return database;
}

// SQLite rolls back by itself after some errors, and a failed BEGIN opens nothing; in both cases
// the connection is in autocommit mode and there is nothing to undo.
void RollBack(Connection& connection) {
    if (!sqlite3_get_autocommit(connection.Handle()))
        sqlite3_exec(connection.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

// Opened without SQLite's own mutex, so a connection may be used by one thread at a time; leasing
// from the pool provides that.
Connection::Connection(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must be closed. The
        // destructor does not run for a constructor that throws.
        sqlite3_close(m_db);
        m_db = nullptr;
        throw SqliteFailure{rc};
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    try {
        // Foreign keys are a setting of the connection, not of the file. Without it, deleting a
        // key would leave its subkeys and values behind, as ON DELETE CASCADE would do nothing.
        Exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;");
    } catch (...) {
        sqlite3_close(m_db);
        throw;
    }
}

Connection::~Connection() {
    // Statements go first, since sqlite3_close refuses to close a connection that still has any.
    for (auto& entry : m_statements) sqlite3_finalize(entry.second);
    sqlite3_close(m_db);
}

// The connection owns the returned statement and keeps it for reuse, so callers must not finalize
// it.
sqlite3_stmt* Connection::Prepare(const char* sql) {
    auto it = m_statements.find(sql);
    if (it != m_statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) throw SqliteFailure{rc};
    m_statements.emplace(sql, stmt);
    return stmt;
}

void Connection::Exec(const char* sql) {
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqliteFailure{rc};
}

// Borrows the cached statement. Two live queries on the same statement would move and reset each
// other, so one must end before the next begins.
Query::Query(Connection& connection, const char* sql) : m_stmt(connection.Prepare(sql)) {}

Query::~Query() {
    // Leaves the cached statement ready for its next user and ends its read; old bindings would
    // otherwise carry over.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

Query& Query::Bind(int index, sqlite3_int64 value) {
    int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK) throw SqliteFailure{rc};
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before Step.
// Parameter indexes start at 1, result columns at 0.
Query& Query::Bind(int index, std::string_view text) {
    int rc =
        sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) throw SqliteFailure{rc};
    return *this;
}

Query& Query::BindBlob(int index, const void* data, std::size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    static const BYTE empty = 0;
    int rc = sqlite3_bind_blob64(m_stmt, index, size ? data : &empty, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw SqliteFailure{rc};
    return *this;
}

Query& Query::BindNull(int index) {
    int rc = sqlite3_bind_null(m_stmt, index);
    if (rc != SQLITE_OK) throw SqliteFailure{rc};
    return *this;
}

bool Query::Step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqliteFailure{rc};
}

sqlite3_int64 Query::Int(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

std::string Query::Text(int column) const {
    // The text is fetched before its size, because fetching may convert the value and change its
    // length. NULL gives an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    int size = sqlite3_column_bytes(m_stmt, column);
    return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

// Ask before calling Text or Bytes on the same column: after a conversion SQLite no longer defines
// the reported type.
bool Query::IsText(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_TEXT;
}

std::vector<BYTE> Query::Bytes(int column) const {
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, column));
    int size = sqlite3_column_bytes(m_stmt, column);
    return data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>();
}

std::string CurrentDatabasePath() {
    return PlatformDirectory() + "/registry.db";
}

// Runs body in one transaction, committing on ERROR_SUCCESS and rolling back on any other status.
// A busy failure runs body again from the start, so its effects outside the database must bear
// repetition. A write body must not start another write on the same path, since the write mutex is
// not recursive.
LSTATUS RunTransaction(const std::string& path, Mode mode,
                       const std::function<LSTATUS(Connection&)>& body) {
    try {
        // Declared before writeLock, so the mutex is unlocked before this reference to its owner
        // is dropped.
        std::shared_ptr<Database> database = GetDatabase(path);
        std::unique_lock<std::mutex> writeLock;
        if (mode == Mode::Write) writeLock = std::unique_lock(database->WriteMutex());
        // Started after the write mutex is held, so time spent queuing behind this process's
        // writers does not count.
        auto deadline = std::chrono::steady_clock::now() + kBusyDeadline;
        std::unique_ptr<Connection> connection = database->Lease();
        for (;;) {
            try {
                // A write takes SQLite's write lock at once, so it never has to upgrade a read
                // snapshot that has gone stale.
                connection->Exec(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
                LSTATUS status = body(*connection);
                connection->Exec(status == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
                database->Return(std::move(connection));
                return status;
            } catch (const SqliteFailure& failure) {
                RollBack(*connection);
                if (!IsBusy(failure.code) || std::chrono::steady_clock::now() > deadline) {
                    database->Return(std::move(connection));
                    return Win32ErrorOf(failure.code);
                }
                // The busy handler has waited already; this only keeps a retry that
                // fails at once (a stale snapshot) from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } catch (...) {
                // Exceptions of other kinds are not retried. The connection goes back to the pool
                // with no transaction open, and the outer handlers turn the kinds they know into
                // status codes.
                RollBack(*connection);
                database->Return(std::move(connection));
                throw;
            }
        }
    } catch (const SqliteFailure& failure) {
        return Win32ErrorOf(failure.code);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (const std::runtime_error&) {
        return ERROR_CANTOPEN;  // the platform folder cannot be made
    }
}

sqlite3_int64 NowFileTime() {
    using namespace std::chrono;
    constexpr sqlite3_int64 kUnixEpochAsFileTime = 116444736000000000LL;
    // FILETIME counts steps of 100 nanoseconds. One second after the Unix epoch, 1000000000 / 100
    // gives 10000000 ticks, and the result is 116444736010000000.
    auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return kUnixEpochAsFileTime + ticks;
}

}  // namespace platform::registry
