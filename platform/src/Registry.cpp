// The Win32 registry functions over the registry database. A key is a row of the keys
// table found by (parent, folded name); a value a row of vals found by (key, folded
// name); so names compare without case while the written form is kept, and ORDER BY the
// folded name (UTF-8 compares in code point order) gives the enumeration order. An open
// HKEY is a handle-table entry holding the database file and the key's row id; row ids
// are never reused, so a handle to a deleted key can only find its key gone.
// String values are stored as UTF-8 text without their terminators, so the file stays
// readable; data that would not come back unchanged that way is stored as bytes.
#include "platform/Registry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "RegistryStore.h"
#include "platform/Handle.h"
#include "platform/Host.h"
#include "platform/Text.h"

namespace platform::registry {
namespace {

// Both limits count wchar_t characters without a terminator. The first applies to one level of a
// path, not to the path as a whole.
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;

// Generic rights as callers may pass them in a REGSAM. MapAccess turns them into key rights, so
// they are not found in a stored access mask.
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kMaximumAllowed = 0x02000000u;

// What an open HKEY refers to. It is constant after construction and holds no connection, so
// threads can share it; each call opens its own transaction from the path and id.
class RegistryKey : public KernelObject {
public:
    RegistryKey(std::string database, sqlite3_int64 id, DWORD access)
        : database(std::move(database)), id(id), access(access) {}
    // Kept with each key, so an open handle stays with the file it was opened in, whatever
    // CurrentDatabasePath returns later.
    const std::string database;
    const sqlite3_int64 id;
    // The rights granted at opening, checked by the calls that use Allows.
    const DWORD access;
};

// What an HKEY names, resolved outside any transaction.
struct KeyRef {
    // Stored names a row by id. ClassesRoot has to be looked up by path inside the transaction,
    // since its row may not exist yet. EmptyRoot has no row and shows no keys or values.
    enum Kind { Stored, ClassesRoot, EmptyRoot } kind = Stored;
    std::string database;
    sqlite3_int64 id = 0;  // Stored only
    DWORD access = 0;
    // Set for the fixed root handles, which are returned as they are when opened with an empty
    // path and cannot be deleted.
    bool predefined = false;
};

DWORD MapAccess(REGSAM sam) {
    // Keeps the rights specific to keys and silently drops the rest, such as the standard rights
    // in bits 16 to 19. A request of kGenericRead alone is 0 after this line and KEY_READ after
    // the next.
    DWORD access = sam & (KEY_ALL_ACCESS & ~0xF0000u);
    if (sam & (kGenericRead | kGenericExecute)) access |= KEY_READ;
    if (sam & kGenericWrite) access |= KEY_WRITE;
    if (sam & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
    return access;
}

// Every needed bit must be granted, not just one of them: access 1 does not satisfy a need of 3.
// Only the low 16 bits count, since KEY_READ and its like carry standard rights that MapAccess may
// have removed.
bool Allows(DWORD access, DWORD needed) {
    return (access & needed & 0xFFFFu) == (needed & 0xFFFFu);
}

// Turns a handle into plain copied data without opening the database, so that another thread
// closing the handle meanwhile does no harm to the call. Whether the row still exists is left to
// Locate.
LSTATUS Resolve(HKEY hKey, KeyRef& ref) {
    auto value = reinterpret_cast<ULONG_PTR>(hKey);
    // Predefined keys are fixed numbers, not entries of the handle table, and must be recognised
    // before the lookup.
    if (value >= 0x80000000u && value <= 0x80000005u) {
        ref.predefined = true;
        ref.access = KEY_ALL_ACCESS;
        if (hKey == HKEY_LOCAL_MACHINE) {
            ref.id = kLocalMachineId;
        } else if (hKey == HKEY_CURRENT_USER) {
            ref.id = kCurrentUserId;
        } else if (hKey == HKEY_CLASSES_ROOT) {
            ref.kind = KeyRef::ClassesRoot;
        } else if (hKey == HKEY_USERS || hKey == HKEY_CURRENT_CONFIG) {
            ref.kind = KeyRef::EmptyRoot;
            // Read rights only, so setting a value or creating a subkey here fails the access
            // check.
            ref.access = KEY_READ;
        } else {
            return ERROR_INVALID_HANDLE;
        }
        // Caught here to report that the database cannot be opened; Guarded would turn it into a
        // general failure.
        try {
            ref.database = CurrentDatabasePath();
        } catch (const std::runtime_error&) {
            return ERROR_CANTOPEN;
        }
        return ERROR_SUCCESS;
    }
    auto key = LookupHandleAs<RegistryKey>(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    ref.database = key->database;
    ref.id = key->id;
    ref.access = key->access;
    return ERROR_SUCCESS;
}

// Splits a subkey path at backslashes. A trailing backslash is allowed; a leading one
// or an empty level between two backslashes is not (ERROR_BAD_PATHNAME).
LSTATUS SplitPath(LPCWSTR subKey, std::vector<std::wstring>& parts) {
    parts.clear();
    // Null and empty both mean the key itself, shown by an empty list with success.
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    std::wstring_view rest(subKey);
    // Tested apart from the loop only for clarity of the rule: "\A" would also give an empty first
    // level.
    if (rest.front() == L'\\') return ERROR_BAD_PATHNAME;
    while (!rest.empty()) {
        std::size_t cut = rest.find(L'\\');
        std::wstring_view part = rest.substr(0, cut);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        // Applied to each level, so a path may be longer than 255 characters in total.
        if (part.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (cut == std::wstring_view::npos) break;
        // After a trailing backslash nothing remains and the loop ends, so "A\B\" gives A and B.
        // For "A\\B" the next part is empty and is refused.
        rest.remove_prefix(cut + 1);
    }
    return ERROR_SUCCESS;
}

// The one form in which names are compared. Lookups and inserts must both go through it, and a
// change to the folding would leave stored rows that can no longer be found.
std::string Folded(std::wstring_view name) {
    return ToUtf8(FoldCase(name));
}

// ---- rows ---------------------------------------------------------------------------

bool KeyExists(Connection& c, sqlite3_int64 id) {
    Query query(c, "SELECT 1 FROM keys WHERE id = ?1");
    return query.Bind(1, id).Step();
}

// Returns 0 for no such child; the functions below use 0 throughout as the id of no row.
sqlite3_int64 FindChild(Connection& c, sqlite3_int64 parent, const std::string& folded) {
    Query query(c, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    query.Bind(1, parent).Bind(2, folded);
    return query.Step() ? query.Int(0) : 0;
}

// Sets the last write time that enumeration and RegQueryInfoKeyW report. It matches no row, and
// does nothing, when the key is gone.
void Touch(Connection& c, sqlite3_int64 id) {
    Query(c, "UPDATE keys SET written = ?2 WHERE id = ?1").Bind(1, id).Bind(2, NowFileTime()).Run();
}

// Keeps the name as written beside its folded form. Callers look for the child first, so this runs
// only for a name that is not there yet.
sqlite3_int64 InsertChild(Connection& c, sqlite3_int64 parent, const std::wstring& name) {
    {
        Query query(c, "INSERT INTO keys(parent, name, folded, written) VALUES(?1, ?2, ?3, ?4)");
        query.Bind(1, parent).Bind(2, ToUtf8(name)).Bind(3, Folded(name)).Bind(4, NowFileTime());
        query.Run();
    }
    // Read straight after the insert, because a later insert on the same connection would replace
    // the value.
    sqlite3_int64 id = sqlite3_last_insert_rowid(c.Handle());
    // A new subkey counts as a change of its parent.
    Touch(c, parent);
    return id;
}

// The row of HKEY_LOCAL_MACHINE\Software\Classes, made when create is set; 0 when absent.
sqlite3_int64 ClassesRootId(Connection& c, bool create) {
    // Goes down from the local machine root one level at a time, so a missing "Software" is made
    // before "Classes". With create set it writes, and so needs a write transaction.
    sqlite3_int64 id = kLocalMachineId;
    for (const wchar_t* level : {L"Software", L"Classes"}) {
        sqlite3_int64 child = FindChild(c, id, Folded(level));
        if (!child) {
            if (!create) return 0;
            child = InsertChild(c, id, level);
        }
        id = child;
    }
    return id;
}

// The row a reference names now: 0 for an empty root (or a missing classes view when
// not creating). A stored key that is gone gives ERROR_KEY_DELETED.
LSTATUS Locate(Connection& c, const KeyRef& ref, bool create, sqlite3_int64& id) {
    switch (ref.kind) {
        case KeyRef::Stored:
            // The key may have been deleted through another handle or process since this one was
            // opened, so existence is tested in the same transaction that uses the row.
            if (!KeyExists(c, ref.id)) return ERROR_KEY_DELETED;
            id = ref.id;
            return ERROR_SUCCESS;
        case KeyRef::ClassesRoot:
            // Succeeds even with id 0 when the view is missing and create is false; callers must
            // test the id before they use it.
            id = ClassesRootId(c, create);
            return ERROR_SUCCESS;
        case KeyRef::EmptyRoot:
            id = 0;
            // An empty root can be read as empty but can have nothing created in it.
            return create ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    }
    return ERROR_INVALID_HANDLE;
}

LSTATUS Walk(Connection& c, sqlite3_int64 from, const std::vector<std::wstring>& parts,
             sqlite3_int64& id) {
    // An empty path yields the starting row itself. A name that is not found leaves id at 0.
    id = from;
    for (const auto& part : parts) {
        // A start of 0 stays 0, so a path below an empty root or a missing classes view is simply
        // not found.
        id = id ? FindChild(c, id, Folded(part)) : 0;
        if (!id) return ERROR_FILE_NOT_FOUND;
    }
    // Reached with 0 only when the path is empty and the start had no row.
    if (!id) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// ---- values -------------------------------------------------------------------------

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Meaningful for string types only. It must agree with what StoredText removes, or values would
// grow or shrink on each round.
std::size_t TerminatorsOf(DWORD type) {
    return type == REG_MULTI_SZ ? 2 : 1;
}

// The text a string value is stored as, or nothing when its bytes must be kept as they
// are: a size that is no whole number of characters, or characters UTF-8 cannot carry.
std::optional<std::string> StoredText(DWORD type, const BYTE* data, DWORD size) {
    // With a wchar_t of four bytes, 6 bytes are one and a half characters, so such a value is kept
    // as bytes.
    if (!IsStringType(type) || size % sizeof(wchar_t) != 0) return std::nullopt;
    // Copied into a string first, as the caller's bytes need not be aligned for wchar_t. The size
    // test keeps a null pointer away from memcpy.
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (size) std::memcpy(text.data(), data, size);
    // Drops the terminators that reading adds back: one, or for a list the two that end it
    // (a list that ends after its last string with one only is terminated when read).
    if (type == REG_MULTI_SZ && text.size() >= 2 && text.ends_with(std::wstring_view(L"\0\0", 2)))
        text.resize(text.size() - 2);
    else if (!text.empty() && text.back() == L'\0')
        text.pop_back();
    // The conversion is tried both ways and the text form taken only if it returns the same
    // characters. "ab" with its terminator is stored as the two letters, and ValueBytes adds the
    // terminator again.
    std::string utf8 = ToUtf8(text);
    if (FromUtf8(utf8) != text) return std::nullopt;
    return utf8;
}

// The counterpart of StoredText: how the column was stored, together with the type, tells whether
// terminators have to be added or the bytes are already complete.
std::vector<BYTE> ValueBytes(DWORD type, const Query& query, int column) {
    if (!query.IsText(column) || !IsStringType(type)) return query.Bytes(column);
    std::wstring text = FromUtf8(query.Text(column));
    text.append(TerminatorsOf(type), L'\0');
    std::vector<BYTE> bytes(text.size() * sizeof(wchar_t));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// A row copied out of the database, so the caller's buffers are filled only after the transaction
// has succeeded.
struct Value {
    std::wstring name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Hands data to a caller's buffer the Win32 way: a size query without a buffer, or
// ERROR_MORE_DATA with the size needed.
LSTATUS CopyData(const std::vector<BYTE>& data, LPBYTE lpData, LPDWORD lpcbData) {
    auto size = static_cast<DWORD>(data.size());
    // Without a size pointer the caller wants only the status or the type. Callers refuse a buffer
    // without a size before they get here.
    if (!lpcbData) return ERROR_SUCCESS;
    // For 12 bytes and a buffer of 8, nothing is copied and *lpcbData becomes 12, so the caller
    // can allocate and call again.
    if (lpData && *lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (lpData && size) std::memcpy(lpData, data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Copies a name into a buffer of *lpcch characters (terminator included); on success
// *lpcch is the length without the terminator, on ERROR_MORE_DATA it is left alone.
LSTATUS CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD lpcch) {
    // Equal is too small as well, because the terminator needs a place: a name of 5 characters
    // needs 6.
    if (*lpcch <= name.size()) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = L'\0';
    *lpcch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The out pointer is optional. The ticks are those NowFileTime stored, split into two halves.
void SetFileTime(LPFILETIME out, sqlite3_int64 ticks) {
    if (!out) return;
    auto value = static_cast<ULONGLONG>(ticks);
    out->dwLowDateTime = static_cast<DWORD>(value);
    out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

template <class F>
LSTATUS Guarded(F&& f) {
    // Callers of the Win32 functions expect a status, so no exception may leave them. Running out
    // of memory keeps its own code; whatever else is thrown becomes a general failure.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

// Opens or creates the key at lpSubKey below hKey and gives it a handle.
LSTATUS OpenOrCreate(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef ref;
    // Handle and path are checked first, so a malformed call fails before a transaction is opened.
    if (LSTATUS status = Resolve(hKey, ref)) return status;
    std::vector<std::wstring> parts;
    if (LSTATUS status = SplitPath(lpSubKey, parts)) return status;
    if (parts.empty() && ref.predefined) {
        // A predefined key opened by an empty path is the predefined key itself.
        *phkResult = hKey;
        // This path makes no handle entry and ignores samDesired; RegCloseKey accepts the same
        // value and does nothing.
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    sqlite3_int64 id = 0;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    // Only creation takes the write mode; plain opening reads.
    LSTATUS status = RunTransaction(ref.database, create ? Mode::Write : Mode::Read,
                                    [&](Connection& c) -> LSTATUS {
                                        // Set again inside the body, so the result is right even
                                        // if the body is run more than once.
                                        disposition = REG_OPENED_EXISTING_KEY;
                                        sqlite3_int64 parent = 0;
                                        sqlite3_int64 existing = 0;
                                        // Looked up without creating at first, so that opening a
                                        // key that exists writes nothing.
                                        if (LSTATUS s = Locate(c, ref, false, parent)) return s;
                                        if (!create) return Walk(c, parent, parts, id);
                                        // A key that exists is opened without the right to create
                                        // subkeys; that right is tested only once something has to
                                        // be made.
                                        if (Walk(c, parent, parts, existing) == ERROR_SUCCESS) {
                                            id = existing;
                                            return ERROR_SUCCESS;
                                        }
                                        if (!Allows(ref.access, KEY_CREATE_SUB_KEY))
                                            return ERROR_ACCESS_DENIED;
                                        // Located again, now with create set, which makes the row
                                        // of the classes view if it was missing.
                                        if (LSTATUS s = Locate(c, ref, true, parent)) return s;
                                        id = parent;
                                        // Missing levels are made on the way down. For "A\B\C"
                                        // with only A present, B goes under A and C under B, and
                                        // the disposition says created as soon as one level is
                                        // new.
                                        for (const auto& part : parts) {
                                            sqlite3_int64 child = FindChild(c, id, Folded(part));
                                            if (!child) {
                                                child = InsertChild(c, id, part);
                                                disposition = REG_CREATED_NEW_KEY;
                                            }
                                            id = child;
                                        }
                                        return ERROR_SUCCESS;
                                    });
    // The handle is made only after the transaction has succeeded, so a failed creation leaves no
    // handle behind and *phkResult stays null.
    if (status != ERROR_SUCCESS) return status;
    *phkResult =
        InsertHandle(std::make_shared<RegistryKey>(ref.database, id, MapAccess(samDesired)));
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace platform::registry

using namespace platform::registry;

// The options argument is ignored. A missing key is an error here, while RegCreateKeyExW makes it.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return Guarded(
        [&] { return OpenOrCreate(hKey, lpSubKey, samDesired, false, phkResult, nullptr); });
}

// Options, class and security attributes are accepted but have no effect; every key made here is
// stored in the database.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    return Guarded(
        [&] { return OpenOrCreate(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition); });
}

LSTATUS RegCloseKey(HKEY hKey) {
    auto value = reinterpret_cast<ULONG_PTR>(hKey);
    // Predefined keys are not in the handle table, so there is nothing to release.
    if (value >= 0x80000000u && value <= 0x80000005u) return ERROR_SUCCESS;
    // The type test keeps this call from closing a handle that belongs to another kind of object.
    if (!platform::LookupHandleAs<RegistryKey>(hKey)) return ERROR_INVALID_HANDLE;
    // Fails when another thread closed the handle between the two lookups.
    return platform::RemoveHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
    return Guarded([&]() -> LSTATUS {
        // A buffer without its size could not be filled within bounds.
        if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
        KeyRef ref;
        if (LSTATUS status = Resolve(hKey, ref)) return status;
        if (!Allows(ref.access, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        // Null and the empty name both mean the key's default value, stored under an empty name.
        std::string folded = Folded(lpValueName ? lpValueName : L"");
        Value value;
        LSTATUS status = RunTransaction(ref.database, Mode::Read, [&](Connection& c) -> LSTATUS {
            sqlite3_int64 id = 0;
            if (LSTATUS s = Locate(c, ref, false, id)) return s;
            // Locate succeeds with 0 for an empty root or a missing classes view, where no value
            // can exist.
            if (!id) return ERROR_FILE_NOT_FOUND;
            Query query(c, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
            query.Bind(1, id).Bind(2, folded);
            if (!query.Step()) return ERROR_FILE_NOT_FOUND;
            value.type = static_cast<DWORD>(query.Int(0));
            // Result columns count from 0, while the bound parameters count from 1.
            value.data = ValueBytes(value.type, query, 1);
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        // Set before the copy, so the type is known even when CopyData returns ERROR_MORE_DATA.
        // The size given counts the terminators: a REG_SZ "ab" takes three characters.
        if (lpType) *lpType = value.type;
        return CopyData(value.data, lpData, lpcbData);
    });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    return Guarded([&]() -> LSTATUS {
        // No data with size 0 is allowed and stores an empty value.
        if (!lpData && cbData) return ERROR_NOACCESS;
        std::wstring name = lpValueName ? lpValueName : L"";
        if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
        KeyRef ref;
        if (LSTATUS status = Resolve(hKey, ref)) return status;
        if (!Allows(ref.access, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        // Converted before the write transaction starts, which keeps the time that other writers
        // are held up short.
        std::optional<std::string> text = StoredText(dwType, lpData, cbData);
        return RunTransaction(ref.database, Mode::Write, [&](Connection& c) -> LSTATUS {
            sqlite3_int64 id = 0;
            // Setting a value in the classes view makes its row if needed, so id is not 0 after
            // success.
            if (LSTATUS s = Locate(c, ref, true, id)) return s;
            // One statement both adds and replaces. The name is not among the updated columns, so
            // a value first written as "Path" and later set as "PATH" keeps the spelling "Path".
            Query query(c,
                        "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                        " ON CONFLICT(key, folded) DO UPDATE SET"
                        " type = excluded.type, data = excluded.data");
            query.Bind(1, id).Bind(2, platform::ToUtf8(name)).Bind(3, Folded(name)).Bind(4, dwType);
            // Text or bytes is remembered by the column's own storage type, which ValueBytes asks
            // for when reading.
            if (text)
                query.Bind(5, *text);
            else
                query.BindBlob(5, lpData, cbData);
            query.Run();
            // Runs in the same transaction, so the value and the key's write time change together
            // or not at all.
            Touch(c, id);
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Guarded([&]() -> LSTATUS {
        KeyRef ref;
        if (LSTATUS status = Resolve(hKey, ref)) return status;
        if (!Allows(ref.access, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        std::string folded = Folded(lpValueName ? lpValueName : L"");
        return RunTransaction(ref.database, Mode::Write, [&](Connection& c) -> LSTATUS {
            sqlite3_int64 id = 0;
            if (LSTATUS s = Locate(c, ref, false, id)) return s;
            if (!id) return ERROR_FILE_NOT_FOUND;
            Query(c, "DELETE FROM vals WHERE key = ?1 AND folded = ?2")
                .Bind(1, id)
                .Bind(2, folded)
                .Run();
            // Must be asked before Touch, whose update would replace the count. No deleted row
            // means there was no such value, and the write time stays as it was.
            if (sqlite3_changes(c.Handle()) == 0) return ERROR_FILE_NOT_FOUND;
            Touch(c, id);
            return ERROR_SUCCESS;
        });
    });
}

namespace {

// Deletes the key at lpSubKey below hKey: only a leaf, or with everything under it.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
    KeyRef ref;
    if (LSTATUS status = Resolve(hKey, ref)) return status;
    std::vector<std::wstring> parts;
    if (LSTATUS status = SplitPath(lpSubKey, parts)) return status;
    // The fixed roots cannot be deleted. An empty path below an ordinary handle is allowed and
    // means that key itself.
    if (parts.empty() && ref.predefined) return ERROR_ACCESS_DENIED;
    return RunTransaction(ref.database, Mode::Write, [&](Connection& c) -> LSTATUS {
        sqlite3_int64 parent = 0, id = 0;
        if (LSTATUS s = Locate(c, ref, false, parent)) return s;
        if (LSTATUS s = Walk(c, parent, parts, id)) return s;
        if (!tree) {
            // One row is enough to know that there are subkeys. Values do not count: they go with
            // the key.
            Query children(c, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
            if (children.Bind(1, id).Step()) return ERROR_ACCESS_DENIED;
        }
        sqlite3_int64 above = 0;
        {
            // Read before the delete, while the row still exists. It may differ from the starting
            // key: deleting "A\B" changes A, not the key the handle names.
            Query query(c, "SELECT parent FROM keys WHERE id = ?1");
            if (query.Bind(1, id).Step()) above = query.Int(0);
        }
        // Foreign keys cascade the delete over every subkey and value.
        Query(c, "DELETE FROM keys WHERE id = ?1").Bind(1, id).Run();
        // A deleted subkey counts as a change of the key above it; 0 means that none was found.
        if (above) Touch(c, above);
        return ERROR_SUCCESS;
    });
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guarded([&]() -> LSTATUS {
        // Only null is refused. An empty string goes on and deletes the key of the handle itself,
        // if it is a leaf.
        if (!lpSubKey) return ERROR_INVALID_PARAMETER;
        return DeleteKey(hKey, lpSubKey, false);
    });
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guarded([&]() -> LSTATUS {
        // A named subkey is removed together with its whole tree, unlike the case below.
        if (lpSubKey && *lpSubKey) return DeleteKey(hKey, lpSubKey, true);
        // No subkey: empty the key itself and keep it.
        KeyRef ref;
        if (LSTATUS status = Resolve(hKey, ref)) return status;
        // An empty root has nothing in it, so emptying it has already succeeded.
        if (ref.kind == KeyRef::EmptyRoot) return ERROR_SUCCESS;
        return RunTransaction(ref.database, Mode::Write, [&](Connection& c) -> LSTATUS {
            sqlite3_int64 id = 0;
            if (LSTATUS s = Locate(c, ref, false, id)) return s;
            // A classes view that was never made counts as empty too, and is not created just to
            // be emptied.
            if (!id) return ERROR_SUCCESS;
            // Removing the direct children is enough, as the cascade takes what lies below them.
            // The key's own values need the second statement because its row stays.
            Query(c, "DELETE FROM keys WHERE parent = ?1").Bind(1, id).Run();
            Query(c, "DELETE FROM vals WHERE key = ?1").Bind(1, id).Run();
            Touch(c, id);
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      LPFILETIME lpftLastWriteTime) {
    return Guarded([&]() -> LSTATUS {
        if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
        KeyRef ref;
        if (LSTATUS status = Resolve(hKey, ref)) return status;
        // Subkeys have their own right here; values are enumerated under the right to query
        // values.
        if (!Allows(ref.access, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
        std::wstring name;
        sqlite3_int64 written = 0;
        LSTATUS status = RunTransaction(ref.database, Mode::Read, [&](Connection& c) -> LSTATUS {
            sqlite3_int64 id = 0;
            if (LSTATUS s = Locate(c, ref, false, id)) return s;
            if (!id) return ERROR_NO_MORE_ITEMS;
            // The index is a position in the order at the time of the call, not a cursor. With a,
            // b and c, deleting a after index 0 makes index 1 return c, so a caller that deletes
            // should repeat index 0 or go from the end.
            Query query(c,
                        "SELECT name, written FROM keys WHERE parent = ?1 ORDER BY folded"
                        " LIMIT 1 OFFSET ?2");
            query.Bind(1, id).Bind(2, dwIndex);
            if (!query.Step()) return ERROR_NO_MORE_ITEMS;
            name = platform::FromUtf8(query.Text(0));
            written = query.Int(1);
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        // A name buffer that is too small ends the call here, with class and write time left
        // untouched, and the same index can be asked again.
        if (LSTATUS s = CopyName(name, lpName, lpcchName)) return s;
        // No class is kept for keys, so an empty one is reported, provided there is room for the
        // terminator.
        if (lpClass && lpcchClass && *lpcchClass) *lpClass = L'\0';
        if (lpcchClass) *lpcchClass = 0;
        SetFileTime(lpftLastWriteTime, written);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return Guarded([&]() -> LSTATUS {
        // The name buffer is required, while type and data are optional; a data buffer needs its
        // size.
        if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
            return ERROR_INVALID_PARAMETER;
        KeyRef ref;
        if (LSTATUS status = Resolve(hKey, ref)) return status;
        if (!Allows(ref.access, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        Value value;
        LSTATUS status = RunTransaction(ref.database, Mode::Read, [&](Connection& c) -> LSTATUS {
            sqlite3_int64 id = 0;
            if (LSTATUS s = Locate(c, ref, false, id)) return s;
            if (!id) return ERROR_NO_MORE_ITEMS;
            // The same order and the same shifting index as for subkeys.
            Query query(c,
                        "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY folded"
                        " LIMIT 1 OFFSET ?2");
            query.Bind(1, id).Bind(2, dwIndex);
            if (!query.Step()) return ERROR_NO_MORE_ITEMS;
            value.name = platform::FromUtf8(query.Text(0));
            value.type = static_cast<DWORD>(query.Int(1));
            value.data = ValueBytes(value.type, query, 2);
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        // The name comes first: if it does not fit, neither type nor data is given. If only the
        // data is too large, name and type are already filled in when ERROR_MORE_DATA is returned.
        if (LSTATUS s = CopyName(value.name, lpValueName, lpcchValueName)) return s;
        if (lpType) *lpType = value.type;
        return CopyData(value.data, lpData, lpcbData);
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, LPFILETIME lpftLastWriteTime) {
    return Guarded([&]() -> LSTATUS {
        if (lpReserved) return ERROR_INVALID_PARAMETER;
        KeyRef ref;
        if (LSTATUS status = Resolve(hKey, ref)) return status;
        if (!Allows(ref.access, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
        sqlite3_int64 written = 0;
        LSTATUS status = RunTransaction(ref.database, Mode::Read, [&](Connection& c) -> LSTATUS {
            // The totals are built up by max and ++, so they must start from zero each time the
            // body runs.
            subKeys = maxSubKey = values = maxValueName = maxValue = 0;
            written = 0;
            sqlite3_int64 id = 0;
            if (LSTATUS s = Locate(c, ref, false, id)) return s;
            // A root without a row reports zero for every count and time, and success.
            if (!id) return ERROR_SUCCESS;
            {
                Query query(c, "SELECT written FROM keys WHERE id = ?1");
                if (query.Bind(1, id).Step()) written = query.Int(0);
            }
            {
                // length() of TEXT counts characters, which are wchar_t units here.
                Query query(c,
                            "SELECT count(*), coalesce(max(length(name)), 0) FROM keys"
                            " WHERE parent = ?1");
                if (query.Bind(1, id).Step()) {
                    subKeys = static_cast<DWORD>(query.Int(0));
                    maxSubKey = static_cast<DWORD>(query.Int(1));
                }
            }
            // Values are read one by one because their size is known only after decoding: text in
            // the database has no terminators and another width than wchar_t.
            Query query(c, "SELECT name, type, data FROM vals WHERE key = ?1");
            query.Bind(1, id);
            while (query.Step()) {
                ++values;
                auto nameLength = platform::FromUtf8(query.Text(0)).size();
                maxValueName = std::max(maxValueName, static_cast<DWORD>(nameLength));
                auto size = ValueBytes(static_cast<DWORD>(query.Int(1)), query, 2).size();
                // The same conversion as in RegQueryValueExW, so a buffer of this size holds the
                // largest value.
                maxValue = std::max(maxValue, static_cast<DWORD>(size));
            }
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        if (lpClass && lpcchClass && *lpcchClass) *lpClass = L'\0';
        if (lpcchClass) *lpcchClass = 0;
        if (lpcSubKeys) *lpcSubKeys = subKeys;
        // Name lengths are in characters without the terminator, so a caller adds one for its
        // buffer, whereas the largest value below is in bytes and complete.
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSubKey;
        if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
        if (lpcValues) *lpcValues = values;
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxValueName;
        if (lpcbMaxValueLen) *lpcbMaxValueLen = maxValue;
        // No security descriptors are kept, so their size is given as 0.
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
        SetFileTime(lpftLastWriteTime, written);
        return ERROR_SUCCESS;
    });
}
