// The state of one item: its properties keyed by the pair (name, namespace) in the order
// they were first added, its schema type and its modified mark. Shared between the item
// object and every property collection handed out for it, so a collection stays live
// (and valid) for as long as anyone holds it.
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

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

    // A new state with copies of the properties (deep for values, shallow for the
    // objects in them), the schema type and the mark.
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

    // Few properties are found faster by looking at each; beyond this many, an index.
    static constexpr size_t kIndexFrom = 16;

    static bool IsGuidKey(std::wstring_view name, std::wstring_view ns);
    std::optional<size_t> FindLocked(std::wstring_view name, std::wstring_view ns) const;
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
    // In order of first addition. Mutable so that a first look can draw the GUID.
    mutable std::vector<Entry> m_entries;
    // A new item's GUID not drawn yet (and no entry for it).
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
