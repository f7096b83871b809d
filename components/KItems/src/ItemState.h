// The state of one item: its properties keyed by the pair (name, namespace) in the order
// they were first added, its schema type and its modified mark. Shared between the item
// object and every property collection handed out for it, so a collection stays live
// (and valid) for as long as anyone holds it.
//
// A copy shares its source's properties until either of them changes: the first change
// copies the list for the state that makes it, so a copy costs no value copies, and a
// queued copy of an item that nobody changes holds almost nothing of its own.
//
// A new item's GUID is drawn when it is first looked at, and never when it is set before
// that (a store that fills the item from a record, a copy that takes its source's): until
// then the state holds no GUID entry, and the drawn one takes the first place, where it
// would have been from the start.
//
// Enumerations index their elements by GUID; they register here as watchers and are told
// after every change of the "GUID" property (put, remove, clear), before the changing
// call returns. Any thread may call; each state guards itself with its own lock and never
// calls out (values released, watchers told) while holding it; copying a value out
// AddRefs an object in it, the one call made under the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "PropertyName.h"
#include "atl/ComVariant.h"
#include "platform/Automation.h"

class IKItemBulkReader;
struct KItemPropertyIn;

namespace kitems {

class ItemState;

// Told that an item's GUID may have changed. Called without any item lock held.
class GuidWatcher {
public:
    virtual void OnGuidChanged(const ItemState* item) = 0;

protected:
    ~GuidWatcher() = default;
};

// One property as copied out of a state.
struct PropertyData {
    std::wstring name;
    std::wstring ns;
    CComVariant value;
};

class ItemState {
public:
    // A state with no properties at all (for copies), or a new item's, whose GUID is
    // drawn when first looked at unless it is set before.
    ItemState() = default;
    static std::shared_ptr<ItemState> CreateForNewItem();
    ItemState(const ItemState&) = delete;
    ItemState& operator=(const ItemState&) = delete;

    // A copy of the value: S_OK, or S_FALSE with VT_EMPTY when the property is absent.
    HRESULT Get(std::wstring_view name, std::wstring_view ns, VARIANT* pValue) const;
    bool Has(std::wstring_view name, std::wstring_view ns) const;
    // Adds the property at the end or replaces its value in place; the value is copied
    // (a by-reference value is dereferenced, an object keeps its own reference).
    HRESULT Put(std::wstring_view name, std::wstring_view ns, const VARIANT& value);
    void Remove(std::wstring_view name, std::wstring_view ns);
    void Clear();
    LONG Count() const;
    // Every property in order, values copied.
    HRESULT Snapshot(std::vector<PropertyData>& properties) const;

    // The "GUID" property (METADATA_NS) as text: empty when absent, converted when it is
    // not a string.
    HRESULT GetGuid(BSTR* pText) const;
    HRESULT SetGuid(std::wstring_view text);
    // The text enumerations index the item under: the canonical form of a string "GUID",
    // nothing when the property is absent or not a string.
    std::optional<std::wstring> GuidKey() const;

    std::wstring SchemaType() const;
    void SetSchemaType(std::wstring_view type);
    bool Modified() const;
    void SetModified(bool modified);

    // A new state with the properties (as deep copies of the values, shallow for the
    // objects in them, made when either side first changes), the schema type and the
    // mark.
    HRESULT Clone(std::shared_ptr<ItemState>& copy) const;

    // The bulk access of IKItemBulk (KItemsBulk.h): the reader is called with the lock
    // held; Fill takes over the values.
    HRESULT Read(IKItemBulkReader& reader) const;
    HRESULT Fill(std::wstring_view schemaType, KItemPropertyIn* properties, ULONG count);

    // Counted: every Attach adds one registration, every Detach removes one.
    void Attach(GuidWatcher* watcher, std::weak_ptr<GuidWatcher> alive);
    void Detach(GuidWatcher* watcher);

private:
    struct Entry {
        PropertyName name;
        PropertyName ns;
        CComVariant value;
    };
    struct KeyView {
        std::wstring_view name;
        std::wstring_view ns;
        bool operator==(const KeyView&) const = default;
    };
    struct KeyHash {
        size_t operator()(const KeyView& k) const;
    };
    struct Watcher {
        GuidWatcher* watcher;
        std::weak_ptr<GuidWatcher> alive;
    };
    // A list of entries and the number of states that hold it. A list held by more than
    // one is never changed; its last holder frees it, and the values with it, which may
    // call out: a state lets go of a list only after its lock is dropped.
    struct Entries {
        std::atomic<long> holders{1};
        std::vector<Entry> list;
    };
    class EntriesRef {
    public:
        EntriesRef() = default;
        static EntriesRef Make() { return EntriesRef(new Entries); }
        EntriesRef(const EntriesRef& other) : m_p(other.m_p) {
            if (m_p) m_p->holders.fetch_add(1, std::memory_order_relaxed);
        }
        EntriesRef(EntriesRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
        EntriesRef& operator=(EntriesRef other) noexcept {
            std::swap(m_p, other.m_p);
            return *this;
        }
        ~EntriesRef() {
            if (m_p && m_p->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_p;
        }
        explicit operator bool() const { return m_p != nullptr; }
        Entries* operator->() const { return m_p; }
        // Acquire: a holder that let go of the list had finished reading it, so the one
        // left may change it in place.
        bool Shared() const { return m_p && m_p->holders.load(std::memory_order_acquire) > 1; }

    private:
        explicit EntriesRef(Entries* p) : m_p(p) {}
        Entries* m_p = nullptr;
    };

    // Few properties are found faster by looking at each; beyond this many, an index.
    static constexpr size_t kIndexFrom = 16;

    static bool IsGuidKey(std::wstring_view name, std::wstring_view ns);
    std::optional<size_t> FindLocked(std::wstring_view name, std::wstring_view ns) const;
    // The entries to read; an empty list when there are none.
    const std::vector<Entry>& EntriesLocked() const;
    // The entries to change, copied first when another state holds them too; the list
    // let go of (or a copy that failed midway, which raises std::bad_alloc) comes back in
    // released, to be dropped after the lock.
    std::vector<Entry>& OwnEntriesLocked(EntriesRef& released) const;
    // Puts the value (taken over; the old one comes back in it) under the lock.
    void PutLocked(PropertyName&& name, PropertyName&& ns, VARIANT& value);
    void Reindex() const;
    // Draws the GUID of a new item nobody has looked at yet.
    void DrawGuidLocked() const;
    // The GUID entry in first place, where a drawn GUID sits; nothing is drawn after it.
    void PutGuidFirstLocked(Entry&& entry) const;
    HRESULT SnapshotLocked(std::vector<PropertyData>& properties) const;
    void NotifyGuidChanged() const;

    // Guards every member below; a leaf lock (nothing else is locked while it is held).
    mutable std::mutex m_lock;
    // In order of first addition; none until the first. Mutable so that a first look can
    // draw the GUID.
    mutable EntriesRef m_entries;
    // A new item's GUID not drawn yet (and no entry for it). Such a state's entries are
    // its own: a copy is taken only after drawing.
    mutable bool m_guidToDraw = false;
    // With at least kIndexFrom entries, the position of each; the views point into the
    // names' texts, which never move.
    mutable std::unordered_map<KeyView, size_t, KeyHash> m_index;
    std::wstring m_schemaType;
    bool m_modified = false;
    std::vector<Watcher> m_watchers;
    NameUse m_nameUse;  // the entries' names stay valid while the state lives
};

}  // namespace kitems
