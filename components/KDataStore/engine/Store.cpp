// The store: connections, the ownership of the one write transaction, the schema as the
// database holds it, and the compilation of queries into parameterised SQL.
//
// Each Store object has one writer connection, used only by the thread that owns the
// object's transaction (a single write outside a transaction owns it for its duration),
// and a pool of reader connections for every other thread, so that readers never see an
// open transaction and never wait for it. Ownership is handed over under m_ownerLock;
// whoever owns it is the only user of the writer and of the state marked "owner only".
//
// Query SQL is made only of fixed fragments and "?" placeholders: schema types, property
// keys and values are always bound, never written into the text.
#include "engine/Store.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "KNamespaces.h"
#include "engine/Checkpointer.h"
#include "engine/Filter.h"
#include "engine/Guid.h"
#include "engine/Schema.h"
#include "engine/Sqlite.h"
#include "engine/StoreError.h"
#include "engine/StoreTables.h"
#include "engine/ValueCodec.h"
#include "platform/Files.h"
#include "platform/Host.h"

namespace kdatastore {
namespace {

constexpr const char* kDatabaseName = "KDataStore.db";
constexpr const char* kDefaultFolder = "DataStore";
constexpr std::size_t kIdleReadersKept = 8;
constexpr double kUnixEpochAsOleDate = 25569.0;
// Rows of a property equality counted when choosing the one that drives a query.
constexpr std::int64_t kDriverProbe = 64;
constexpr std::int64_t kDriverNarrow = 2;

struct KeyPair {
    std::wstring name;
    std::wstring ns;
    bool operator==(const KeyPair&) const = default;
};

struct KeyPairHash {
    std::size_t operator()(const KeyPair& key) const noexcept {
        std::size_t a = std::hash<std::wstring>{}(key.name);
        return a ^
               (std::hash<std::wstring>{}(key.ns) + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
    }
};

// Pair ids both ways. The store keeps one for committed pairs and, while it writes, one
// for pairs its open transaction has seen, which must not outlive a rollback.
struct KeyCache {
    std::unordered_map<KeyPair, std::int64_t, KeyPairHash> ids;
    std::unordered_map<std::int64_t, KeyPair> pairs;
    void Put(const KeyPair& pair, std::int64_t id) {
        ids.emplace(pair, id);
        pairs.emplace(id, pair);
    }
    void Clear() {
        ids.clear();
        pairs.clear();
    }
};

using Bound = std::variant<std::int64_t, std::string>;

// The engine's fixed statements, each prepared once per connection and found by its slot.
namespace text {
using sql::StatementText;
constexpr StatementText kBegin{0, "BEGIN"};
constexpr StatementText kBeginImmediate{1, "BEGIN IMMEDIATE"};
constexpr StatementText kCommit{2, "COMMIT"};
constexpr StatementText kSavepoint{3, "SAVEPOINT kds_write"};
constexpr StatementText kRelease{4, "RELEASE kds_write"};
constexpr StatementText kSchemaVersion{5, "SELECT coalesce(max(seq), 0) FROM schema_docs"};
constexpr StatementText kInsertRecord{
    6, "INSERT INTO records(guid, schema_type, kind) VALUES(?, ?, ?)"};
constexpr StatementText kInsertProperty{
    7, "INSERT INTO props(record_id, key_id, seq, vt, value, cmp) VALUES(?, ?, ?, ?, ?, ?)"};
constexpr StatementText kInsertKey{8, "INSERT OR IGNORE INTO keys(name, ns) VALUES(?, ?)"};
constexpr StatementText kFindKey{9, "SELECT id FROM keys WHERE name = ? AND ns = ?"};
constexpr StatementText kPairOfKey{10, "SELECT name, ns FROM keys WHERE id = ?"};
constexpr StatementText kDeleteKey{11, "DELETE FROM keys WHERE id = ?"};
constexpr StatementText kDeleteProperties{12, "DELETE FROM props WHERE record_id = ?"};
constexpr StatementText kDeleteRecord{13, "DELETE FROM records WHERE id = ?"};
constexpr StatementText kReadProperties{
    14, "SELECT key_id, vt, value, cmp FROM props WHERE record_id = ? ORDER BY seq"};
constexpr StatementText kFindRecord{15, "SELECT id, schema_type FROM records WHERE guid = ?"};
constexpr StatementText kUpdateRecord{16,
                                      "UPDATE records SET schema_type = ?, kind = ? WHERE id = ?"};
constexpr StatementText kDeletePropertiesOfGuid{
    17, "DELETE FROM props WHERE record_id = (SELECT id FROM records WHERE guid = ?)"};
constexpr StatementText kDeleteRecordOfGuid{18, "DELETE FROM records WHERE guid = ?"};
constexpr StatementText kCountEqual{
    19, "SELECT count(*) FROM (SELECT 1 FROM props WHERE key_id = ? AND cmp = ? LIMIT ?)"};
}  // namespace text

std::vector<EncodedValue> EncodeAll(const std::vector<Property>& properties) {
    std::vector<EncodedValue> encoded;
    encoded.reserve(properties.size());
    for (const auto& property : properties) encoded.push_back(EncodeValue(property.value));
    return encoded;
}

// Binds the value columns (5 and 6) of a props row; the texts stay with the caller.
void BindEncoded(sql::Statement& insert, const EncodedValue& encoded) {
    switch (encoded.stored.kind) {
        case StoredValue::Kind::Null:
            insert.BindNull(5);
            break;
        case StoredValue::Kind::Integer:
            insert.Bind(5, encoded.stored.integer);
            break;
        case StoredValue::Kind::Real:
            insert.BindReal(5, encoded.stored.real);
            break;
        case StoredValue::Kind::Text:
            insert.BindTextInPlace(5, encoded.stored.bytes);
            break;
        case StoredValue::Kind::Blob:
            insert.BindBlob(5, encoded.stored.bytes);
            break;
    }
    if (encoded.comparison)
        insert.BindTextInPlace(6, *encoded.comparison);
    else
        insert.BindNull(6);
}

void BindAll(sql::Statement& statement, const std::vector<Bound>& binds) {
    for (std::size_t i = 0; i < binds.size(); ++i) {
        int index = static_cast<int>(i + 1);
        if (auto* n = std::get_if<std::int64_t>(&binds[i]))
            statement.Bind(index, *n);
        else
            statement.BindText(index, std::get<std::string>(binds[i]));
    }
}

double NowAsOleDate() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return kUnixEpochAsOleDate + static_cast<double>(ms) / 86400000.0;
}

std::string Utf8(std::wstring_view text) {
    return platform::ToUtf8(text);
}

bool IsIdentity(std::wstring_view name, std::wstring_view ns) {
    return name == METADATA_PROPERTY_GUID && ns == METADATA_NS;
}

// The canonical GUID of a record as given: its GUID field, else its GUID property.
std::wstring GivenGuid(const Record& record) {
    std::wstring text = record.guid;
    if (text.empty()) {
        const Value* property = record.Find(METADATA_PROPERTY_GUID, METADATA_NS);
        if (property && property->Type() == VT_BSTR) text = property->AsString();
    }
    if (text.empty()) return text;
    auto canonical = CanonicalGuid(text);
    if (!canonical) throw Error(E_INVALIDARG, L"\"" + text + L"\" is not a GUID");
    return *canonical;
}

bool IsStored(const Property& property) {
    return property.ns != DATASTORE_NOSTORE_NS && !IsIdentity(property.name, property.ns);
}

// The properties a record stores: no identity, nothing of the no-store namespace.
std::vector<Property> StoredProperties(const std::vector<Property>& properties) {
    std::vector<Property> stored;
    stored.reserve(properties.size());
    for (const auto& property : properties)
        if (IsStored(property)) stored.push_back(property);
    return stored;
}

// The properties come from the database, one per key.
Record MakeRecord(std::wstring schemaType, std::wstring guid, std::vector<Property> properties) {
    Record record;
    record.schemaType = std::move(schemaType);
    record.guid = std::move(guid);
    for (auto& property : properties) record.AppendNew(std::move(property));
    return record;
}

const std::vector<TypeDef>& CoreTypes() {
    static const std::vector<TypeDef> types = ParseSchemaXml(CoreSchemaXml());
    return types;
}

}  // namespace

class Store::Impl {
public:
    explicit Impl(std::wstring_view folder);
    ~Impl();

    const std::wstring& Path() const { return m_path; }
    const std::wstring& Id() const { return m_id; }

    Record Add(const Record& record);
    Record Update(const Record& record, LONG flags);
    void Delete(const std::vector<std::wstring>& guids);
    std::vector<Record> Query(std::wstring_view selector, std::wstring_view filter,
                              std::wstring_view order);
    std::vector<std::wstring> Explain(std::wstring_view selector, std::wstring_view filter,
                                      std::wstring_view order);
    void AddSchema(std::wstring_view xml);
    bool IsOfType(const Record& record, std::wstring_view type);
    void Begin();
    void Commit();
    void End();

private:
    struct Level {
        bool outer;  // holds the SQL transaction itself, else a savepoint inside it
        bool committed;
    };

    // A query made into SQL, with what to fetch for each record it finds.
    struct Compiled {
        std::string sql;
        std::vector<Bound> binds;
        bool none = false;  // the query cannot match anything
        Selector::Form form = Selector::Form::Bare;
        std::set<std::int64_t> keys;  // Bare: declared keys; One: the key
    };

    // ---- ownership and connections
    bool Acquire();
    void ReleaseOwner();
    bool OwnedByMe();
    // One write, atomic on its own: work(connection, schema). Inside the caller's own
    // transaction a savepoint keeps it whole, unless it brings undo(connection), which
    // takes back what a failed work left there (cheaper than a savepoint per write).
    template <class Work>
    void Write(Work&& work);
    template <class Work, class Undo>
    void Write(Work&& work, Undo&& undo);
    void Read(const std::function<void(sql::Connection&, const Schema&, bool own)>& work);
    // The schema for the writer's open SQL transaction, read from the database once in it:
    // while it is open, no other connection can change it.
    std::shared_ptr<const Schema> WriterSchema();
    std::unique_ptr<sql::Connection> TakeReader();
    void GiveBackReader(std::unique_ptr<sql::Connection> reader);
    void RollbackQuietly(const char* sql);
    void AfterCommit();
    void AfterRollback();

    // ---- schema and keys
    std::shared_ptr<const Schema> SchemaFor(sql::Connection& connection);
    void Reclassify(sql::Connection& connection, const Schema& schema);
    // newKeys: receives the id of a pair this call adds to the database.
    std::int64_t KeyForWrite(sql::Connection& connection, const std::wstring& name,
                             const std::wstring& ns, std::vector<std::int64_t>* newKeys);
    std::optional<std::int64_t> KeyForRead(sql::Connection& connection, bool own,
                                           const std::wstring& name, const std::wstring& ns);
    KeyPair PairOf(sql::Connection& connection, bool own, std::int64_t id);

    // ---- records
    void InsertProperties(sql::Connection& connection, std::int64_t id,
                          const std::vector<Property>& properties,
                          const std::vector<EncodedValue>& encoded,
                          std::vector<std::int64_t>* newKeys);
    std::vector<Property> ReadProperties(sql::Connection& connection, bool own, std::int64_t id,
                                         const Compiled* only);
    Compiled Compile(sql::Connection& connection, const Schema& schema, bool own,
                     std::wstring_view selector, std::wstring_view filter, std::wstring_view order);

    std::string m_posixPath;
    std::wstring m_path;
    std::wstring m_id;

    // Watches the writer, so it is made before and destroyed after it.
    std::unique_ptr<sql::Checkpointer> m_checkpointer;

    // Guards m_owner and m_ownerBegan. Taken alone: nothing else is locked while it is held.
    std::mutex m_ownerLock;
    std::condition_variable m_ownerFree;
    std::thread::id m_owner;
    bool m_ownerBegan = false;  // the owner holds a transaction of Begin, not one write

    // Owner only.
    std::unique_ptr<sql::Connection> m_writer;
    std::vector<Level> m_levels;
    bool m_sqlActive = false;
    KeyCache m_pendingKeys;
    std::shared_ptr<const Schema> m_writerSchema;  // null: not read in this SQL transaction

    // Guards m_idle; taken alone.
    std::mutex m_poolLock;
    std::vector<std::unique_ptr<sql::Connection>> m_idle;

    // Guards m_schema, m_schemaVersion and m_schemaStale; taken alone.
    std::mutex m_schemaLock;
    std::shared_ptr<const Schema> m_schema;
    std::int64_t m_schemaVersion = -1;
    bool m_schemaStale = true;

    // Guards m_keys (committed pairs only); taken alone.
    std::mutex m_keyLock;
    KeyCache m_keys;
};

// ---- opening ---------------------------------------------------------------------------

Store::Impl::Impl(std::wstring_view folder) {
    std::string posixFolder;
    if (folder.empty()) {
        try {
            posixFolder = platform::PlatformDirectory() + "/" + kDefaultFolder;
        } catch (const std::exception& e) {
            throw Error(KDS_E_STORAGE, platform::FromUtf8(e.what()));
        }
    } else if (DWORD error = platform::ToPosixPath(folder, posixFolder); error != ERROR_SUCCESS) {
        throw Error(HRESULT_FROM_WIN32(error),
                    L"cannot open a store in \"" + std::wstring(folder) + L"\"");
    }
    std::error_code failed;
    std::filesystem::create_directories(posixFolder, failed);
    if (failed)
        throw Error(KDS_E_STORAGE, platform::FromUtf8("cannot create the store folder " +
                                                      posixFolder + ": " + failed.message()));
    m_posixPath = posixFolder + "/" + kDatabaseName;
    m_path = platform::FromUtf8(m_posixPath);
    m_checkpointer = std::make_unique<sql::Checkpointer>(m_posixPath);
    m_writer = std::make_unique<sql::Connection>(m_posixPath);

    // Idempotent, so that openers racing to create the store all end with the same one.
    m_writer->Run("BEGIN IMMEDIATE");
    try {
        std::int64_t format = 0;
        {
            auto version = m_writer->Prepare("PRAGMA user_version");
            if (version.Step()) format = version.Int(0);
        }
        if (format > kStoreFormat)
            throw Error(KDS_E_STORAGE, L"the store " + m_path + L" has a newer format");
        if (format == 0) {
            m_writer->Exec(kStoreTablesSql);
            m_writer->Exec(("PRAGMA user_version=" + std::to_string(kStoreFormat)).c_str());
        }
        m_writer->Prepare("INSERT OR IGNORE INTO meta(name, value) VALUES('id', ?)")
            .BindText(1, Utf8(NewGuid()))
            .Run();
        auto id = m_writer->Prepare("SELECT value FROM meta WHERE name = 'id'");
        if (id.Step()) m_id = platform::FromUtf8(id.Text(0));
        m_writer->Run("COMMIT");
    } catch (...) {
        RollbackQuietly("ROLLBACK");
        throw;
    }
    m_checkpointer->Watch(*m_writer);
}

Store::Impl::~Impl() {
    // The writer first: its last commit may still call the checkpointer.
    m_writer.reset();
}

// ---- ownership -------------------------------------------------------------------------

bool Store::Impl::Acquire() {
    std::unique_lock<std::mutex> hold(m_ownerLock);
    auto me = std::this_thread::get_id();
    if (m_owner == me) return false;
    m_ownerFree.wait(hold, [&] { return m_owner == std::thread::id(); });
    m_owner = me;
    return true;
}

void Store::Impl::ReleaseOwner() {
    {
        std::lock_guard<std::mutex> hold(m_ownerLock);
        m_owner = std::thread::id();
        m_ownerBegan = false;
    }
    m_ownerFree.notify_all();
}

bool Store::Impl::OwnedByMe() {
    std::lock_guard<std::mutex> hold(m_ownerLock);
    return m_owner == std::this_thread::get_id();
}

void Store::Impl::RollbackQuietly(const char* sql) {
    try {
        if (m_writer->InTransaction()) m_writer->Run(sql);
    } catch (const Error&) {
        // The connection rolls back by itself when a statement of the rollback fails.
    }
}

void Store::Impl::AfterCommit() {
    std::lock_guard<std::mutex> hold(m_keyLock);
    for (const auto& [pair, id] : m_pendingKeys.ids) m_keys.Put(pair, id);
    m_pendingKeys.Clear();
}

void Store::Impl::AfterRollback() {
    m_pendingKeys.Clear();
    m_writerSchema.reset();
    std::lock_guard<std::mutex> hold(m_schemaLock);
    m_schemaStale = true;
}

std::shared_ptr<const Schema> Store::Impl::WriterSchema() {
    if (!m_writerSchema) m_writerSchema = SchemaFor(*m_writer);
    return m_writerSchema;
}

template <class Work>
void Store::Impl::Write(Work&& work) {
    Write(std::forward<Work>(work), nullptr);
}

template <class Work, class Undo>
void Store::Impl::Write(Work&& work, Undo&& undo) {
    constexpr bool kUndoes = !std::is_null_pointer_v<std::decay_t<Undo>>;
    bool acquired = Acquire();
    if (!acquired && m_sqlActive) {
        // Inside the caller's own transaction: the write must leave nothing behind when it
        // fails, and the transaction stays open.
        if constexpr (kUndoes) {
            try {
                work(*m_writer, *WriterSchema());
            } catch (...) {
                try {
                    if (m_writer->InTransaction()) undo(*m_writer);
                } catch (const Error&) {
                    // As with a savepoint that cannot be rolled back to: SQLite has ended
                    // the transaction itself after such a failure.
                }
                AfterRollback();
                throw;
            }
        } else {
            m_writer->Run(text::kSavepoint);
            try {
                work(*m_writer, *WriterSchema());
                m_writer->Run(text::kRelease);
            } catch (...) {
                RollbackQuietly("ROLLBACK TO kds_write");
                RollbackQuietly("RELEASE kds_write");
                AfterRollback();
                throw;
            }
        }
        return;
    }
    struct Releaser {
        Impl* self;
        bool active;
        ~Releaser() {
            if (active) self->ReleaseOwner();
        }
    } releaser{this, acquired};
    m_writer->Run(text::kBeginImmediate);
    m_writerSchema.reset();
    try {
        work(*m_writer, *WriterSchema());
        m_writer->Run(text::kCommit);
    } catch (...) {
        RollbackQuietly("ROLLBACK");
        AfterRollback();
        throw;
    }
    m_writerSchema.reset();
    AfterCommit();
}

void Store::Impl::Read(const std::function<void(sql::Connection&, const Schema&, bool own)>& work) {
    if (OwnedByMe() && m_sqlActive) {
        work(*m_writer, *WriterSchema(), true);
        return;
    }
    auto reader = TakeReader();
    reader->Run(text::kBegin);
    try {
        work(*reader, *SchemaFor(*reader), false);
        reader->Run(text::kCommit);
    } catch (...) {
        try {
            if (reader->InTransaction()) reader->Run("ROLLBACK");
        } catch (const Error&) {
            reader.reset();
        }
        if (reader) GiveBackReader(std::move(reader));
        throw;
    }
    GiveBackReader(std::move(reader));
}

std::unique_ptr<sql::Connection> Store::Impl::TakeReader() {
    {
        std::lock_guard<std::mutex> hold(m_poolLock);
        if (!m_idle.empty()) {
            auto reader = std::move(m_idle.back());
            m_idle.pop_back();
            return reader;
        }
    }
    return std::make_unique<sql::Connection>(m_posixPath);
}

void Store::Impl::GiveBackReader(std::unique_ptr<sql::Connection> reader) {
    std::lock_guard<std::mutex> hold(m_poolLock);
    if (m_idle.size() < kIdleReadersKept) m_idle.push_back(std::move(reader));
}

// ---- transactions ----------------------------------------------------------------------

void Store::Impl::Begin() {
    bool acquired = Acquire();
    try {
        if (m_sqlActive) {
            m_writer->Run(("SAVEPOINT kds_t" + std::to_string(m_levels.size())).c_str());
            m_levels.push_back({false, false});
        } else {
            m_writer->Run(text::kBeginImmediate);
            m_writerSchema.reset();
            m_sqlActive = true;
            m_levels.push_back({true, false});
        }
        std::lock_guard<std::mutex> hold(m_ownerLock);
        m_ownerBegan = true;
    } catch (...) {
        if (acquired) ReleaseOwner();
        throw;
    }
}

void Store::Impl::Commit() {
    if (!OwnedByMe() || m_levels.empty())
        throw Error(KDS_E_TRANSACTION, L"Commit without a transaction begun on this thread");
    Level& level = m_levels.back();
    if (level.committed) return;
    if (level.outer) {
        // A failed commit leaves the transaction open; its End rolls it back.
        m_writer->Run(text::kCommit);
        m_sqlActive = false;
        m_writerSchema.reset();
        AfterCommit();
    } else {
        m_writer->Run(("RELEASE kds_t" + std::to_string(m_levels.size() - 1)).c_str());
    }
    level.committed = true;
}

void Store::Impl::End() {
    {
        std::lock_guard<std::mutex> hold(m_ownerLock);
        if (m_owner != std::this_thread::get_id()) {
            // Another thread's single write is no transaction to end.
            if (!m_ownerBegan) return;
            throw Error(KDS_E_TRANSACTION, L"End of a transaction that another thread began");
        }
    }
    if (m_levels.empty()) return;
    Level level = m_levels.back();
    m_levels.pop_back();
    if (!level.committed) {
        if (level.outer) {
            RollbackQuietly("ROLLBACK");
            m_sqlActive = false;
        } else {
            std::string name = "kds_t" + std::to_string(m_levels.size());
            RollbackQuietly(("ROLLBACK TO " + name).c_str());
            RollbackQuietly(("RELEASE " + name).c_str());
        }
        AfterRollback();
    }
    if (m_levels.empty()) ReleaseOwner();
}

// ---- schema and keys -------------------------------------------------------------------

std::shared_ptr<const Schema> Store::Impl::SchemaFor(sql::Connection& connection) {
    std::int64_t version = 0;
    {
        auto query = connection.Prepare(text::kSchemaVersion);
        if (query.Step()) version = query.Int(0);
    }
    {
        std::lock_guard<std::mutex> hold(m_schemaLock);
        if (!m_schemaStale && version == m_schemaVersion) return m_schema;
    }
    auto schema = std::make_shared<Schema>();
    schema->Add(CoreTypes());
    auto docs = connection.Prepare("SELECT xml FROM schema_docs ORDER BY seq");
    while (docs.Step()) {
        try {
            schema->Add(ParseSchemaXml(platform::FromUtf8(docs.Text(0))));
        } catch (const Error&) {
            // Every stored text was accepted when it was registered; one that no longer
            // fits the texts before it adds nothing rather than closing the store.
        }
    }
    std::lock_guard<std::mutex> hold(m_schemaLock);
    m_schema = schema;
    m_schemaVersion = version;
    m_schemaStale = false;
    return schema;
}

std::int64_t Store::Impl::KeyForWrite(sql::Connection& connection, const std::wstring& name,
                                      const std::wstring& ns, std::vector<std::int64_t>* newKeys) {
    KeyPair pair{name, ns};
    if (auto found = m_pendingKeys.ids.find(pair); found != m_pendingKeys.ids.end())
        return found->second;
    {
        std::lock_guard<std::mutex> hold(m_keyLock);
        if (auto found = m_keys.ids.find(pair); found != m_keys.ids.end()) return found->second;
    }
    std::string utf8Name = Utf8(name), utf8Ns = Utf8(ns);
    connection.Prepare(text::kInsertKey).BindText(1, utf8Name).BindText(2, utf8Ns).Run();
    bool added = connection.Changes() > 0;
    auto query = connection.Prepare(text::kFindKey);
    query.BindText(1, utf8Name).BindText(2, utf8Ns);
    if (!query.Step()) throw Error(KDS_E_STORAGE, L"a property key vanished while it was written");
    std::int64_t id = query.Int(0);
    if (added && newKeys) newKeys->push_back(id);
    m_pendingKeys.Put(pair, id);
    return id;
}

std::optional<std::int64_t> Store::Impl::KeyForRead(sql::Connection& connection, bool own,
                                                    const std::wstring& name,
                                                    const std::wstring& ns) {
    KeyPair pair{name, ns};
    if (own) {
        if (auto found = m_pendingKeys.ids.find(pair); found != m_pendingKeys.ids.end())
            return found->second;
    }
    {
        std::lock_guard<std::mutex> hold(m_keyLock);
        if (auto found = m_keys.ids.find(pair); found != m_keys.ids.end()) return found->second;
    }
    auto query = connection.Prepare(text::kFindKey);
    query.BindText(1, Utf8(name)).BindText(2, Utf8(ns));
    if (!query.Step()) return std::nullopt;
    std::int64_t id = query.Int(0);
    if (own) {
        m_pendingKeys.Put(pair, id);
    } else {
        std::lock_guard<std::mutex> hold(m_keyLock);
        m_keys.Put(pair, id);
    }
    return id;
}

KeyPair Store::Impl::PairOf(sql::Connection& connection, bool own, std::int64_t id) {
    if (own) {
        if (auto found = m_pendingKeys.pairs.find(id); found != m_pendingKeys.pairs.end())
            return found->second;
    }
    {
        std::lock_guard<std::mutex> hold(m_keyLock);
        if (auto found = m_keys.pairs.find(id); found != m_keys.pairs.end()) return found->second;
    }
    auto query = connection.Prepare(text::kPairOfKey);
    query.Bind(1, id);
    if (!query.Step()) throw Error(KDS_E_STORAGE, L"a stored property names no key");
    KeyPair pair{platform::FromUtf8(query.Text(0)), platform::FromUtf8(query.Text(1))};
    if (own) {
        m_pendingKeys.Put(pair, id);
    } else {
        std::lock_guard<std::mutex> hold(m_keyLock);
        m_keys.Put(pair, id);
    }
    return pair;
}

// Files the records without schema type anew under a changed schema.
void Store::Impl::Reclassify(sql::Connection& connection, const Schema& schema) {
    std::vector<std::pair<std::int64_t, std::string>> untyped;
    {
        auto query = connection.Prepare("SELECT id, kind FROM records WHERE schema_type = ''");
        while (query.Step()) untyped.emplace_back(query.Int(0), query.Text(1));
    }
    for (const auto& [id, kind] : untyped) {
        std::set<std::pair<std::wstring, std::wstring>> carried;
        {
            auto keys = connection.Prepare(
                "SELECT key_id FROM props WHERE record_id = ? AND cmp IS NOT NULL");
            keys.Bind(1, id);
            while (keys.Step()) {
                KeyPair pair = PairOf(connection, true, keys.Int(0));
                carried.emplace(pair.name, pair.ns);
            }
        }
        std::string filed = Utf8(schema.Classify([&](std::wstring_view name, std::wstring_view ns) {
            return carried.count({std::wstring(name), std::wstring(ns)}) != 0;
        }));
        if (filed == kind) continue;
        connection.Prepare("UPDATE records SET kind = ? WHERE id = ?")
            .BindText(1, filed)
            .Bind(2, id)
            .Run();
    }
}

void Store::Impl::AddSchema(std::wstring_view xml) {
    std::vector<TypeDef> types = ParseSchemaXml(xml);
    Write([&](sql::Connection& connection, const Schema& current) {
        auto next = std::make_shared<Schema>(current);
        next->Add(types);
        connection.Prepare("INSERT OR IGNORE INTO schema_docs(xml) VALUES(?)")
            .BindText(1, Utf8(xml))
            .Run();
        if (connection.Changes() == 0) return;  // this very text is registered already
        std::int64_t version = connection.LastInsertRowId();
        {
            std::lock_guard<std::mutex> hold(m_schemaLock);
            m_schema = next;
            m_schemaVersion = version;
            m_schemaStale = false;
        }
        m_writerSchema = next;
        Reclassify(connection, *next);
    });
}

bool Store::Impl::IsOfType(const Record& record, std::wstring_view type) {
    bool result = false;
    Read([&](sql::Connection&, const Schema& schema, bool) {
        std::wstring own = record.schemaType;
        if (own.empty()) {
            own = schema.Classify([&](std::wstring_view name, std::wstring_view ns) {
                const Value* value = record.Find(name, ns);
                return value && !value->IsEmpty();
            });
        }
        result = !own.empty() && schema.IsKindOf(own, type);
    });
    return result;
}

// ---- writes ----------------------------------------------------------------------------

void Store::Impl::InsertProperties(sql::Connection& connection, std::int64_t id,
                                   const std::vector<Property>& properties,
                                   const std::vector<EncodedValue>& encoded,
                                   std::vector<std::int64_t>* newKeys) {
    for (std::size_t i = 0; i < properties.size(); ++i) {
        std::int64_t key = KeyForWrite(connection, properties[i].name, properties[i].ns, newKeys);
        auto insert = connection.Prepare(text::kInsertProperty);
        insert.Bind(1, id)
            .Bind(2, key)
            .Bind(3, static_cast<std::int64_t>(i))
            .Bind(4, encoded[i].type);
        BindEncoded(insert, encoded[i]);
        insert.Run();
    }
}

Record Store::Impl::Add(const Record& given) {
    std::wstring guid = GivenGuid(given);
    if (guid.empty()) guid = NewGuid();
    Record record;
    record.schemaType = given.schemaType;
    record.guid = guid;
    for (const auto& property : given.Properties())
        if (IsStored(property)) record.AppendNew(property);
    const Value* stamp = record.Find(METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS);
    if (!stamp || stamp->IsEmpty())
        record.Set(METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, Value::Date(NowAsOleDate()));
    // Encoded before anything is written: a value the store does not keep fails here.
    std::vector<EncodedValue> encoded = EncodeAll(record.Properties());
    std::string guidText = Utf8(guid), typeText = Utf8(record.schemaType);

    std::int64_t added = 0;  // the records row, once inserted
    std::vector<std::int64_t> newKeys;
    auto work = [&](sql::Connection& connection, const Schema& schema) {
        added = 0;
        newKeys.clear();
        std::string kindText;
        if (record.schemaType.empty()) {
            kindText = Utf8(schema.Classify([&](std::wstring_view name, std::wstring_view ns) {
                const Value* value = record.Find(name, ns);
                return value && !value->IsEmpty();
            }));
        }
        {
            auto insert = connection.Prepare(text::kInsertRecord);
            insert.BindTextInPlace(1, guidText)
                .BindTextInPlace(2, typeText)
                .BindTextInPlace(3, record.schemaType.empty() ? kindText : typeText);
            int rc = insert.TryStep();
            if (rc == SQLITE_CONSTRAINT_UNIQUE)
                throw Error(KDS_E_DUPLICATE,
                            L"a record with the GUID " + guid + L" is stored already");
            if (rc != SQLITE_DONE) connection.Fail(rc, "INSERT INTO records");
        }
        added = connection.LastInsertRowId();
        InsertProperties(connection, added, record.Properties(), encoded, &newKeys);
    };
    // What a failed add leaves inside the caller's transaction: its rows, and the keys it
    // was the first to use. Row ids come out as a rollback would leave them.
    auto undo = [&](sql::Connection& connection) {
        if (added) {
            connection.Prepare(text::kDeleteProperties).Bind(1, added).Run();
            connection.Prepare(text::kDeleteRecord).Bind(1, added).Run();
        }
        for (std::int64_t key : newKeys) connection.Prepare(text::kDeleteKey).Bind(1, key).Run();
    };
    Write(work, undo);
    return record;
}

Record Store::Impl::Update(const Record& given, LONG flags) {
    std::wstring guid = GivenGuid(given);
    if (guid.empty()) throw Error(KDS_E_NOTFOUND, L"Update of a record without a GUID");
    Record record;
    Write([&](sql::Connection& connection, const Schema& schema) {
        std::int64_t id = 0;
        std::wstring storedType;
        {
            auto find = connection.Prepare(text::kFindRecord);
            find.BindText(1, Utf8(guid));
            if (!find.Step())
                throw Error(KDS_E_NOTFOUND, L"no record with the GUID " + guid + L" is stored");
            id = find.Int(0);
            storedType = platform::FromUtf8(find.Text(1));
        }
        std::vector<Property> properties;
        if (flags & kUpdateMerge) properties = ReadProperties(connection, true, id, nullptr);
        Record merged =
            MakeRecord(given.schemaType.empty() ? storedType : given.schemaType, guid, properties);
        for (const auto& property : StoredProperties(given.Properties()))
            merged.Set(property.name, property.ns, property.value);
        std::wstring kind = merged.schemaType;
        if (kind.empty()) {
            kind = schema.Classify([&](std::wstring_view name, std::wstring_view ns) {
                const Value* value = merged.Find(name, ns);
                return value && !value->IsEmpty();
            });
        }
        connection.Prepare(text::kUpdateRecord)
            .BindText(1, Utf8(merged.schemaType))
            .BindText(2, Utf8(kind))
            .Bind(3, id)
            .Run();
        connection.Prepare(text::kDeleteProperties).Bind(1, id).Run();
        InsertProperties(connection, id, merged.Properties(), EncodeAll(merged.Properties()),
                         nullptr);
        record = std::move(merged);
    });
    return record;
}

void Store::Impl::Delete(const std::vector<std::wstring>& guids) {
    std::vector<std::string> canonical;
    for (const auto& guid : guids)
        if (auto text = CanonicalGuid(guid)) canonical.push_back(Utf8(*text));
    if (canonical.empty()) return;
    Write([&](sql::Connection& connection, const Schema&) {
        for (const auto& guid : canonical) {
            connection.Prepare(text::kDeletePropertiesOfGuid).BindText(1, guid).Run();
            connection.Prepare(text::kDeleteRecordOfGuid).BindText(1, guid).Run();
        }
    });
}

// ---- queries ---------------------------------------------------------------------------

Store::Impl::Compiled Store::Impl::Compile(sql::Connection& connection, const Schema& schema,
                                           bool own, std::wstring_view selectorText,
                                           std::wstring_view filterText,
                                           std::wstring_view orderText) {
    Selector selector = ParseSelector(selectorText);
    Filter filter = ParseFilter(filterText);
    if (auto order = ParseOrder(orderText)) {
        if (filter.order)
            throw Error(KDS_E_SYNTAX, L"order: an order is given in the filter already");
        filter.order = std::move(order);
    }

    struct Resolved {
        bool identity = false;
        std::optional<std::int64_t> key;  // none: no record anywhere holds the property
        bool restricted = false;          // the prefix type is not implied by the selector
        std::wstring type;
    };
    auto resolve = [&](const PropertyRef& ref, const wchar_t* what) {
        if (!schema.Find(ref.type))
            throw Error(KDS_E_UNKNOWNNAME, std::wstring(what) + L": the schema has no type \"" +
                                               ref.type + L"\" (position " +
                                               std::to_wstring(ref.position) + L")");
        const PropertyDef* def = schema.Resolve(ref.type, ref.property);
        if (!def)
            throw Error(KDS_E_UNKNOWNNAME, std::wstring(what) + L": schema type \"" + ref.type +
                                               L"\" has no property \"" + ref.property +
                                               L"\" (position " + std::to_wstring(ref.position) +
                                               L")");
        Resolved resolved;
        resolved.type = ref.type;
        resolved.identity = IsIdentity(def->name, def->ns);
        if (!resolved.identity) resolved.key = KeyForRead(connection, own, def->name, def->ns);
        resolved.restricted = !schema.IsKindOf(selector.type, ref.type);
        return resolved;
    };

    Compiled compiled;
    compiled.form = selector.form;
    std::vector<Bound>& binds = compiled.binds;
    auto kinds = [&](const std::wstring& type, std::string& out) {
        out += "r.kind IN (";
        bool first = true;
        for (const auto& kind : schema.KindsOf(type)) {
            out += first ? "?" : ", ?";
            first = false;
            binds.push_back(Utf8(kind));
        }
        out += ")";
    };

    // One comparison as a condition on the record r.
    std::function<void(const FilterNode&, std::string&)> condition = [&](const FilterNode& node,
                                                                         std::string& out) {
        if (node.kind != FilterNode::Kind::Compare) {
            out += "(";
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                if (i) out += node.kind == FilterNode::Kind::And ? " AND " : " OR ";
                condition(node.children[i], out);
            }
            out += ")";
            return;
        }
        Resolved ref = resolve(node.ref, L"filter");
        if (ref.restricted) {
            out += "(";
            kinds(ref.type, out);
            out += " AND ";
        }
        std::string literal =
            node.op == CompareOp::Like ? Utf8(node.pattern) : ComparisonTextOfLiteral(node.value);
        if (ref.identity) {
            switch (node.op) {
                case CompareOp::Equal:
                    out += "r.guid = ?";
                    break;
                case CompareOp::NotEqual:
                    out += "r.guid != ?";
                    break;
                case CompareOp::Like:
                    out += "r.guid LIKE ? ESCAPE '\\'";
                    break;
                case CompareOp::IsNull:
                    out += "0";
                    break;
            }
            if (node.op != CompareOp::IsNull) binds.push_back(literal);
        } else if (!ref.key) {
            out += node.op == CompareOp::IsNull ? "1" : "0";
        } else {
            out += node.op == CompareOp::IsNull ? "NOT EXISTS" : "EXISTS";
            out += " (SELECT 1 FROM props p WHERE p.record_id = r.id AND p.key_id = ? AND ";
            binds.push_back(*ref.key);
            switch (node.op) {
                case CompareOp::Equal:
                    out += "p.cmp = ?)";
                    break;
                case CompareOp::NotEqual:
                    out += "p.cmp != ?)";
                    break;
                case CompareOp::Like:
                    out += "p.cmp LIKE ? ESCAPE '\\')";
                    break;
                case CompareOp::IsNull:
                    out += "p.cmp IS NOT NULL)";
                    break;
            }
            if (node.op != CompareOp::IsNull) binds.push_back(literal);
        }
        if (ref.restricted) out += ")";
    };

    // The lookup that drives the query: an equality of the top-level AND chain, so that
    // a lookup by GUID or by one property value starts from an index.
    std::vector<const FilterNode*> conjuncts;
    if (filter.condition) {
        if (filter.condition->kind == FilterNode::Kind::And)
            for (const auto& child : filter.condition->children) conjuncts.push_back(&child);
        else
            conjuncts.push_back(&*filter.condition);
    }
    // Among several property equalities the one that matches fewest rows drives, whatever
    // its place: a condition shared by every record of a transfer (a link's FromGUID)
    // would read them all for each lookup. The rows are counted up to kDriverNarrow
    // first: an equality below that is the rarest already (a lookup of one record then
    // counts a row or two of each, not kDriverProbe of the shared one); only when every
    // equality reaches it are they counted again up to kDriverProbe.
    std::optional<std::size_t> driver;
    std::optional<Resolved> driverRef;
    std::vector<std::pair<std::size_t, Resolved>> keyed;  // the property equalities
    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
        const FilterNode& node = *conjuncts[i];
        if (node.kind != FilterNode::Kind::Compare || node.op != CompareOp::Equal) continue;
        Resolved ref = resolve(node.ref, L"filter");
        if (ref.identity) {
            driver = i;
            driverRef = ref;
            break;
        }
        if (ref.key) keyed.emplace_back(i, ref);
    }
    // One property equality drives whatever its count: there is nothing to compare.
    if (!driver && keyed.size() == 1) {
        driver = keyed.front().first;
        driverRef = keyed.front().second;
    }
    std::int64_t driverRows = 0;
    for (std::int64_t limit : {kDriverNarrow, kDriverProbe}) {
        if (driver) break;
        for (const auto& [i, ref] : keyed) {
            auto probe = connection.Prepare(text::kCountEqual);
            std::string value = ComparisonTextOfLiteral(conjuncts[i]->value);
            probe.Bind(1, *ref.key).BindTextInPlace(2, value).Bind(3, limit);
            std::int64_t rows = probe.Step() ? probe.Int(0) : 0;
            if (!driver || rows < driverRows) {
                driver = i;
                driverRef = ref;
                driverRows = rows;
            }
            if (rows == 0) break;  // nothing can match: no need to look further
        }
        // Every count reached the limit: none is known to be rarer, count further.
        if (driver && driverRows >= limit && limit != kDriverProbe) {
            driver.reset();
            driverRef.reset();
        }
    }

    std::string& sql = compiled.sql;
    sql = "SELECT r.id, r.guid, r.schema_type FROM ";
    if (driver && !driverRef->identity) {
        sql +=
            "props d CROSS JOIN records r WHERE d.key_id = ? AND d.cmp = ? AND r.id = d.record_id "
            "AND ";
        binds.push_back(*driverRef->key);
        binds.push_back(ComparisonTextOfLiteral(conjuncts[*driver]->value));
    } else if (driver) {
        sql += "records r WHERE r.guid = ? AND ";
        binds.push_back(ComparisonTextOfLiteral(conjuncts[*driver]->value));
    } else {
        sql += "records r WHERE ";
    }
    kinds(selector.type, sql);
    if (driver && driverRef->restricted) {
        sql += " AND ";
        kinds(driverRef->type, sql);
    }

    if (selector.form == Selector::Form::One) {
        Resolved ref =
            resolve({selector.type, selector.property, selector.type.size() + 1}, L"selector");
        if (!ref.identity) {
            if (!ref.key)
                compiled.none = true;
            else {
                sql +=
                    " AND EXISTS (SELECT 1 FROM props p WHERE p.record_id = r.id AND "
                    "p.key_id = ? AND p.cmp IS NOT NULL)";
                binds.push_back(*ref.key);
                compiled.keys.insert(*ref.key);
            }
        }
    } else if (selector.form == Selector::Form::Bare) {
        for (const PropertyDef* def : schema.Declared(selector.type)) {
            if (IsIdentity(def->name, def->ns)) continue;
            if (auto key = KeyForRead(connection, own, def->name, def->ns))
                compiled.keys.insert(*key);
        }
    }

    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
        if (driver && i == *driver) continue;
        sql += " AND ";
        condition(*conjuncts[i], sql);
    }

    sql += " ORDER BY ";
    if (filter.order) {
        Resolved ref = resolve(filter.order->ref, L"order");
        const char* direction = filter.order->descending ? " DESC, " : ", ";
        if (ref.identity) {
            sql += std::string("r.guid") + direction;
        } else if (ref.key) {
            sql +=
                "(SELECT coalesce(p.value, p.cmp) FROM props p WHERE p.record_id = r.id AND "
                "p.key_id = ?)";
            sql += direction;
            binds.push_back(*ref.key);
        }
    }
    sql += "r.id";
    return compiled;
}

std::vector<Property> Store::Impl::ReadProperties(sql::Connection& connection, bool own,
                                                  std::int64_t id, const Compiled* only) {
    std::vector<Property> properties;
    if (only && only->form != Selector::Form::All && only->keys.empty()) return properties;
    auto query = connection.Prepare(text::kReadProperties);
    query.Bind(1, id);
    while (query.Step()) {
        std::int64_t key = query.Int(0);
        if (only && only->form != Selector::Form::All && !only->keys.count(key)) continue;
        StoredValue stored;
        switch (query.ColumnType(2)) {
            case SQLITE_INTEGER:
                stored.kind = StoredValue::Kind::Integer;
                stored.integer = query.Int(2);
                break;
            case SQLITE_FLOAT:
                stored.kind = StoredValue::Kind::Real;
                stored.real = query.Real(2);
                break;
            case SQLITE_TEXT:
                stored.kind = StoredValue::Kind::Text;
                stored.bytes = query.Text(2);
                break;
            case SQLITE_BLOB:
                stored.kind = StoredValue::Kind::Blob;
                stored.bytes = query.Blob(2);
                break;
            default:
                break;
        }
        KeyPair pair = PairOf(connection, own, key);
        properties.push_back(
            {std::move(pair.name), std::move(pair.ns),
             DecodeValue(static_cast<VARTYPE>(query.Int(1)), stored, query.OptionalText(3))});
    }
    return properties;
}

std::vector<Record> Store::Impl::Query(std::wstring_view selector, std::wstring_view filter,
                                       std::wstring_view order) {
    std::vector<Record> records;
    Read([&](sql::Connection& connection, const Schema& schema, bool own) {
        Compiled compiled = Compile(connection, schema, own, selector, filter, order);
        if (compiled.none) return;
        struct Found {
            std::int64_t id;
            std::string guid;
            std::string schemaType;
        };
        std::vector<Found> found;
        {
            auto query = connection.Prepare(compiled.sql);
            BindAll(query, compiled.binds);
            while (query.Step()) found.push_back({query.Int(0), query.Text(1), query.Text(2)});
        }
        records.reserve(found.size());
        for (const auto& row : found) {
            Record record =
                MakeRecord(platform::FromUtf8(row.schemaType), platform::FromUtf8(row.guid),
                           ReadProperties(connection, own, row.id, &compiled));
            records.push_back(std::move(record));
        }
    });
    return records;
}

std::vector<std::wstring> Store::Impl::Explain(std::wstring_view selector, std::wstring_view filter,
                                               std::wstring_view order) {
    std::vector<std::wstring> plan;
    Read([&](sql::Connection& connection, const Schema& schema, bool own) {
        Compiled compiled = Compile(connection, schema, own, selector, filter, order);
        auto query = connection.Prepare("EXPLAIN QUERY PLAN " + compiled.sql);
        BindAll(query, compiled.binds);
        while (query.Step()) plan.push_back(platform::FromUtf8(query.Text(3)));
    });
    return plan;
}

// ---- the public face -------------------------------------------------------------------

Store::Store(std::wstring_view folder) : m_impl(std::make_unique<Impl>(folder)) {}
Store::~Store() = default;
const std::wstring& Store::Path() const {
    return m_impl->Path();
}
const std::wstring& Store::Id() const {
    return m_impl->Id();
}
Record Store::Add(const Record& record, LONG) {
    return m_impl->Add(record);
}
Record Store::Update(const Record& record, LONG flags) {
    return m_impl->Update(record, flags);
}
void Store::Delete(std::wstring_view guid) {
    m_impl->Delete({std::wstring(guid)});
}
void Store::Delete(const std::vector<std::wstring>& guids) {
    m_impl->Delete(guids);
}
std::vector<Record> Store::Query(std::wstring_view selector, std::wstring_view filter,
                                 std::wstring_view order) {
    return m_impl->Query(selector, filter, order);
}
void Store::AddSchema(std::wstring_view xml) {
    m_impl->AddSchema(xml);
}
bool Store::IsOfType(const Record& record, std::wstring_view type) {
    return m_impl->IsOfType(record, type);
}
void Store::Begin() {
    m_impl->Begin();
}
void Store::Commit() {
    m_impl->Commit();
}
void Store::End() {
    m_impl->End();
}
std::vector<std::wstring> Store::ExplainQuery(std::wstring_view selector, std::wstring_view filter,
                                              std::wstring_view order) {
    return m_impl->Explain(selector, filter, order);
}

}  // namespace kdatastore
