// The data-store engine: a persistent store of records (Value.h) in one SQLite database
// per store folder, with a schema (Schema.h), queries in the store's language (Filter.h)
// and one transaction per store object. The COM wrapper is a thin layer over this class.
//
// Opening: a folder path (Windows or POSIX form) opens or creates the store in that
// folder; an empty one opens the default store, in the folder "DataStore" of the
// platform folder. Several Store objects, in one process or in several, may open one
// store at once; each is safe to use from any number of threads, and is destroyed when
// no call on it is running any more (an open transaction is then discarded).
//
// Records: Add keeps the record's GUID (taken from its GUID field, else from its "GUID"
// property in the metadata namespace; a new one when both are empty) and stores it in
// canonical form; it stamps "LastModifiedDate" (metadata namespace) with the current UTC
// time as an OLE date (VT_DATE) when the record carries none. Properties in the no-store
// namespace are never stored and the GUID is never stored as a property. Add, Update and
// Delete return or affect only what was stored.
//
// Queries: the selector "T" gives the records of schema type T and of its kinds, each
// with its GUID, its stored schema type and the properties that T's schema declares;
// "T*" gives them with all their properties; "T.P" gives those of them that hold P (with
// a value that is not VT_EMPTY), with P alone (callers that only compare dates need not
// fetch more). Results come in the
// order the records were added, or by the order's property (its stored value; records
// without it sort as smallest), ties in the order added. In a filter:
//   - "T.P" is the property the schema resolves for P from T; on a record that is not of
//     type T (when T is no type that the selector's type is a kind of) a comparison is
//     false;
//   - "=", "!=" and "LIKE" compare the property's comparison text (ValueCodec.h) with the
//     value; "LIKE" has SQL's "%" and "_" (an escaped one matches itself) and ignores the
//     case of ASCII letters; a GUID text compares in canonical form with "=" and "!=";
//   - a property that is absent or VT_EMPTY satisfies ISNULL only: "=", "!=" and "LIKE"
//     are false for it, so '(T.P != "x" OR T.P ISNULL)' asks for "not x, or none";
//   - "T.GUID" is the record's GUID, never null.
// A query never sees another thread's open transaction; the thread that owns the
// transaction sees its own writes.
//
// Transactions: Begin, Commit, End. A transaction belongs to the thread that began it.
// End without Commit discards the writes since Begin; End after Commit does nothing more.
// While one thread holds a transaction, writes (and Begin) of other threads on the same
// object wait until it has ended, so a discarded transaction never takes another
// thread's write with it. Begin inside the owner's open transaction nests: the inner End
// without Commit discards the inner writes only, and the outer End without Commit
// discards everything. Outside a transaction every write is atomic on its own; inside one,
// a write that fails leaves nothing of itself behind. Writes of other Store objects and
// processes wait for the database up to sql::kBusyTimeoutMs and then fail with
// KDS_E_BUSY.
//
// Every failure is a kdatastore::Error (StoreError.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Value.h"

namespace kdatastore {

// Update flag: properties the given record does not carry keep their stored values.
// Without it the stored properties are replaced by the given ones. Other bits of the
// add and update flags are accepted and have no effect.
inline constexpr LONG kUpdateMerge = 1;

class Store {
public:
    explicit Store(std::wstring_view folder = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The database file.
    const std::wstring& Path() const;
    // The identity of the store, made when it was created: a GUID text.
    const std::wstring& Id() const;

    // The stored record. KDS_E_DUPLICATE when the GUID is stored already; E_INVALIDARG
    // for a GUID text that is no GUID.
    Record Add(const Record& record, LONG flags = 0);
    // The stored record with that GUID takes the given schema type (when not empty) and
    // properties; the result is the record as now stored. KDS_E_NOTFOUND when no record
    // has the GUID.
    Record Update(const Record& record, LONG flags = 0);
    // Deleting what is not stored (or a text that is no GUID) succeeds.
    void Delete(std::wstring_view guid);
    // All or none.
    void Delete(const std::vector<std::wstring>& guids);

    // The filter may end with an order; giving an order in both is KDS_E_SYNTAX.
    std::vector<Record> Query(std::wstring_view selector, std::wstring_view filter = {},
                              std::wstring_view order = {});

    // Registers the schema types of the text (Schema.h, ParseSchemaXml) for every
    // object and process that opens the store. Registering a text again succeeds.
    void AddSchema(std::wstring_view xml);
    // Whether the record is of the type or of one of its kinds; a record without a
    // schema type is judged by the properties it carries (Schema.h, Classify).
    bool IsOfType(const Record& record, std::wstring_view type);

    void Begin();
    // KDS_E_TRANSACTION when the calling thread has no transaction open.
    void Commit();
    // Harmless when nothing is open; KDS_E_TRANSACTION when another thread's
    // transaction is.
    void End();

    // SQLite's plan for a query, one step per line (for tests that lookups stay index
    // lookups).
    std::vector<std::wstring> ExplainQuery(std::wstring_view selector,
                                           std::wstring_view filter = {},
                                           std::wstring_view order = {});

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kdatastore
