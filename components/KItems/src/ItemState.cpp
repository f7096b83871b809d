// An item's property bag. Values leaving the bag (replaced, removed, cleared) are
// released only after the lock is dropped: releasing an object value may run any code,
// including code that calls back into this item.
#include "ItemState.h"

#include <algorithm>
#include <functional>
#include <new>

#include "KItemsBulk.h"
#include "KNamespaces.h"
#include "ValueCompare.h"

namespace kitems {

// The hash of the name is shifted and added before the two are combined, so the result depends on
// which text is the name and which the namespace. A plain exclusive-or would give 0 whenever both
// are equal.
size_t ItemState::KeyHash::operator()(const KeyView& k) const {
    size_t h = NameHash(k.name);
    size_t g = NameHash(k.ns);
    return h ^ (g + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// The GUID is only promised here and made when something first needs its text. An item that is
// given a GUID before that never generates one.
std::shared_ptr<ItemState> ItemState::CreateForNewItem() {
    auto state = std::make_shared<ItemState>();
    state->m_guidToDraw = true;
    return state;
}

bool ItemState::IsGuidKey(std::wstring_view name, std::wstring_view ns) {
    return name == METADATA_PROPERTY_GUID && ns == METADATA_NS;
}

const std::vector<ItemState::Entry>& ItemState::EntriesLocked() const {
    // Stands in for a bag without a list. It is allocated once and never destroyed, so references
    // to it stay valid even while the process shuts down.
    static const auto* const none = new std::vector<Entry>;
    return m_entries ? m_entries->list : *none;
}

// Copy on write: Clone lets two states share one list, and whichever writes first gets its own
// copy here. The old reference ends up in released, which the caller must declare before its
// guard, since dropping the last reference releases the values.
std::vector<ItemState::Entry>& ItemState::OwnEntriesLocked(EntriesRef& released) const {
    if (!m_entries) {
        m_entries = EntriesRef::Make();
    } else if (m_entries.Shared()) {
        // The copy is built in released, so that a failure midway drops it after the lock.
        released = EntriesRef::Make();
        const std::vector<Entry>& shared = m_entries->list;
        released->list.reserve(shared.size());
        for (const Entry& entry : shared) {
            released->list.push_back(Entry{entry.name, entry.ns, CComVariant()});
            // A value that was copied into a bag copies again unless memory runs out.
            if (FAILED(released->list.back().value.Copy(&entry.value))) throw std::bad_alloc();
        }
        std::swap(m_entries, released);
        // The index looked into the shared list's names.
        if (!m_index.empty()) Reindex();
    }
    return m_entries->list;
}

void ItemState::Reindex() const {
    m_index.clear();
    const std::vector<Entry>& entries = EntriesLocked();
    // An empty index tells FindLocked to scan the list; it does not mean that the bag is empty.
    // Short lists are left without one on purpose.
    if (entries.size() < kIndexFrom) return;
    m_index.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        m_index.emplace(KeyView{entries[i].name.View(), entries[i].ns.View()}, i);
}

void ItemState::PutGuidFirstLocked(Entry&& entry) const {
    // Only a state with a GUID still to draw gets here, and its entries are its own.
    EntriesRef none;
    std::vector<Entry>& entries = OwnEntriesLocked(none);
    m_guidToDraw = false;
    entries.insert(entries.begin(), std::move(entry));
    // Inserting at the front moves each other entry up by one, so all positions in the index are
    // out of date and it is built anew.
    if (!m_index.empty() || entries.size() >= kIndexFrom) Reindex();
}

void ItemState::DrawGuidLocked() const {
    // Drawing happens at most once: PutGuidFirstLocked clears the mark. Methods that show the GUID
    // or the whole list call this first, while Has and Count answer from the mark alone.
    if (!m_guidToDraw) return;
    Entry entry{PropertyName(METADATA_PROPERTY_GUID), PropertyName(METADATA_NS), CComVariant()};
    entry.value = NewGuidText().c_str();
    PutGuidFirstLocked(std::move(entry));
}

std::optional<size_t> ItemState::FindLocked(std::wstring_view name, std::wstring_view ns) const {
    if (!m_index.empty()) {
        auto it = m_index.find(KeyView{name, ns});
        if (it == m_index.end()) return std::nullopt;
        return it->second;
    }
    const std::vector<Entry>& entries = EntriesLocked();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name.Is(name) && entries[i].ns.Is(ns)) return i;
    return std::nullopt;
}

HRESULT ItemState::Get(std::wstring_view name, std::wstring_view ns, VARIANT* pValue) const {
    // The target is treated as uninitialized: whatever it held is overwritten, not released. For
    // an absent property it stays VT_EMPTY and the result is S_FALSE, which ReadProperty and
    // GetGuid rely on.
    VariantInit(pValue);
    std::lock_guard guard(m_lock);
    if (IsGuidKey(name, ns)) DrawGuidLocked();
    auto at = FindLocked(name, ns);
    if (!at) return S_FALSE;
    return VariantCopy(pValue, &EntriesLocked()[*at].value);
}

bool ItemState::Has(std::wstring_view name, std::wstring_view ns) const {
    std::lock_guard guard(m_lock);
    // A GUID still to be drawn counts as present, and answering does not need its text.
    if (m_guidToDraw && IsGuidKey(name, ns)) return true;
    return FindLocked(name, ns).has_value();
}

// The value is exchanged, not copied: on return the argument holds the replaced value, or VT_EMPTY
// for a new property, and the caller releases it after the lock.
void ItemState::PutLocked(PropertyName&& name, PropertyName&& ns, VARIANT& value) {
    if (m_guidToDraw && IsGuidKey(name.View(), ns.View())) {
        // Set before anyone looked: the given GUID takes the place the drawn one would
        // have had, and none is drawn.
        Entry entry{std::move(name), std::move(ns), CComVariant()};
        std::swap(static_cast<VARIANT&>(entry.value), value);
        PutGuidFirstLocked(std::move(entry));
        return;
    }
    EntriesRef none;  // the caller made the entries its own
    std::vector<Entry>& entries = OwnEntriesLocked(none);
    if (auto at = FindLocked(name.View(), ns.View())) {
        // The entry keeps its place and its texts, so the index needs no change.
        std::swap(static_cast<VARIANT&>(entries[*at].value), value);
        return;
    }
    Entry entry{std::move(name), std::move(ns), CComVariant()};
    std::swap(static_cast<VARIANT&>(entry.value), value);
    entries.push_back(std::move(entry));
    // Appending moves no other entry, so an existing index just gains one key. Without one, it is
    // built when the list reaches kIndexFrom.
    if (!m_index.empty()) {
        const Entry& added = entries.back();
        m_index.emplace(KeyView{added.name.View(), added.ns.View()}, entries.size() - 1);
    } else if (entries.size() >= kIndexFrom) {
        Reindex();
    }
}

HRESULT ItemState::Put(std::wstring_view name, std::wstring_view ns, const VARIANT& value) {
    CComVariant copy;
    // Follows a by-reference value to its content, so the bag does not keep a pointer into the
    // caller's memory. A failed copy returns before the item is touched.
    HRESULT hr = VariantCopyInd(&copy, &value);
    if (FAILED(hr)) return hr;
    PropertyName nameText(name), nsText(ns);
    EntriesRef released;
    {
        std::lock_guard guard(m_lock);
        // PutLocked has no way to hand a shared list back to be released after the lock, so the
        // list is made this state's own here first.
        OwnEntriesLocked(released);
        // The old value goes out with `copy`, after the lock.
        PutLocked(std::move(nameText), std::move(nsText), copy);
    }
    // Sent without the item's lock, because OnGuidChanged takes the enumeration's lock. It goes
    // out even when the new GUID equals the old one.
    if (IsGuidKey(name, ns)) NotifyGuidChanged();
    return S_OK;
}

void ItemState::Remove(std::wstring_view name, std::wstring_view ns) {
    EntriesRef released;
    std::optional<Entry> removed;
    {
        std::lock_guard guard(m_lock);
        if (m_guidToDraw && IsGuidKey(name, ns)) {
            // Giving up the promise is all it takes: the item now has no GUID, and a later read
            // will not draw one.
            m_guidToDraw = false;
        } else {
            auto at = FindLocked(name, ns);
            if (!at) return;
            // The search came first, so removing an absent property does not copy a shared list. A
            // copy keeps the order, so the position found stays valid.
            std::vector<Entry>& entries = OwnEntriesLocked(released);
            removed.emplace(std::move(entries[*at]));
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*at));
            // Entries behind the removed one moved down: without position 2 of five, those from 3
            // and 4 are now at 2 and 3. The rebuild also drops the index when the list has become
            // short.
            if (!m_index.empty()) Reindex();
        }
    }
    if (IsGuidKey(name, ns)) NotifyGuidChanged();
}

void ItemState::Clear() {
    EntriesRef removed;
    bool hadGuid = false;
    {
        std::lock_guard guard(m_lock);
        hadGuid = m_guidToDraw;
        m_guidToDraw = false;
        m_index.clear();
        // The whole list is handed over, so a shared one need not be copied just to be emptied; a
        // clone keeps its properties. Schema type and modified mark stay as they are.
        std::swap(removed, m_entries);
    }
    // Still held here, so unchanged even if other states hold it too.
    if (removed && !hadGuid) {
        const std::vector<Entry>& list = removed->list;
        hadGuid = std::any_of(list.begin(), list.end(),
                              [](const Entry& e) { return IsGuidKey(e.name.View(), e.ns.View()); });
    }
    if (hadGuid) NotifyGuidChanged();
}

LONG ItemState::Count() const {
    std::lock_guard guard(m_lock);
    // The promised GUID is counted, so a new item reports 1 both before and after its GUID is
    // drawn.
    return static_cast<LONG>(EntriesLocked().size() + (m_guidToDraw ? 1 : 0));
}

HRESULT ItemState::Snapshot(std::vector<PropertyData>& properties) const {
    std::lock_guard guard(m_lock);
    return SnapshotLocked(properties);
}

HRESULT ItemState::SnapshotLocked(std::vector<PropertyData>& properties) const {
    // Drawn before the list is read, so that the GUID appears in its place at the front.
    DrawGuidLocked();
    const std::vector<Entry>& entries = EntriesLocked();
    properties.clear();
    properties.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        properties[i].name = entries[i].name.View();
        properties[i].ns = entries[i].ns.View();
        HRESULT hr = properties[i].value.Copy(&entries[i].value);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ItemState::GetGuid(BSTR* pText) const {
    *pText = nullptr;
    CComVariant value;
    HRESULT hr = Get(METADATA_PROPERTY_GUID, METADATA_NS, &value);
    if (FAILED(hr)) return hr;
    // S_FALSE also passes as success, so absence is tested separately; the caller then gets an
    // allocated empty string, not a null pointer.
    if (hr == S_FALSE) {
        *pText = SysAllocString(L"");
        return *pText ? S_OK : E_OUTOFMEMORY;
    }
    return value.CopyTo(pText);
}

HRESULT ItemState::SetGuid(std::wstring_view text) {
    CComVariant value;
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // A null BSTR counts as an empty string, so without this test running out of memory would
    // store an empty GUID.
    if (!value.bstrVal) {
        value.vt = VT_EMPTY;
        return E_OUTOFMEMORY;
    }
    return Put(METADATA_PROPERTY_GUID, METADATA_NS, value);
}

std::optional<std::wstring> ItemState::GuidKey() const {
    std::lock_guard guard(m_lock);
    DrawGuidLocked();
    auto at = FindLocked(METADATA_PROPERTY_GUID, METADATA_NS);
    if (!at) return std::nullopt;
    const VARIANT& value = EntriesLocked()[*at].value;
    // An absent GUID and one that is no string give the same answer, and the enumeration then
    // keeps the element out of its GUID index.
    if (value.vt != VT_BSTR) return std::nullopt;
    return CanonicalGuidText(BstrView(value.bstrVal));
}

std::wstring ItemState::SchemaType() const {
    std::lock_guard guard(m_lock);
    return m_schemaType;
}

void ItemState::SetSchemaType(std::wstring_view type) {
    std::wstring fresh(type);
    std::lock_guard guard(m_lock);
    // The new text is allocated before the lock, and the old one leaves in fresh, which is freed
    // after it.
    m_schemaType.swap(fresh);
}

bool ItemState::Modified() const {
    std::lock_guard guard(m_lock);
    return m_modified;
}

void ItemState::SetModified(bool modified) {
    std::lock_guard guard(m_lock);
    m_modified = modified;
}

HRESULT ItemState::Clone(std::shared_ptr<ItemState>& copy) const {
    auto state = std::make_shared<ItemState>();
    {
        std::lock_guard guard(m_lock);
        // The copy is of the same item: its GUID is drawn now, once, for both.
        DrawGuidLocked();
        // Only the reference is copied, so cloning costs the same for a long list; the values are
        // copied when either side next writes. Watchers are not taken along, as the clone is in no
        // enumeration yet.
        state->m_entries = m_entries;
        state->m_schemaType = m_schemaType;
        state->m_modified = m_modified;
    }
    // Needs no lock: nobody else knows the new state yet, and the shared list does not change,
    // since a writer sees that it is shared and copies it first.
    state->Reindex();
    copy = std::move(state);
    return S_OK;
}

HRESULT ItemState::Read(IKItemBulkReader& reader) const {
    // Held for the whole read, because the reader gets pointers straight into the entries and the
    // schema type.
    std::lock_guard guard(m_lock);
    DrawGuidLocked();
    const std::vector<Entry>& entries = EntriesLocked();
    std::wstring_view guid;
    if (auto at = FindLocked(METADATA_PROPERTY_GUID, METADATA_NS)) {
        const VARIANT& value = entries[*at].value;
        // Decided before OnItem, so that the reader has seen nothing when the caller falls back to
        // IKItem.
        if (value.vt != VT_BSTR) return S_FALSE;
        guid = BstrView(value.bstrVal);
    }
    HRESULT hr = reader.OnItem(guid.data(), static_cast<ULONG>(guid.size()), m_schemaType.data(),
                               static_cast<ULONG>(m_schemaType.size()));
    for (size_t i = 0; SUCCEEDED(hr) && i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        std::wstring_view name = entry.name.View(), ns = entry.ns.View();
        hr = reader.OnProperty(KItemPropertyView{name.data(), static_cast<ULONG>(name.size()),
                                                 ns.data(), static_cast<ULONG>(ns.size()),
                                                 &entry.value});
    }
    // Other success codes of the reader become S_OK, because S_FALSE from here means a GUID that
    // is no string.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ItemState::Fill(std::wstring_view schemaType, KItemPropertyIn* properties, ULONG count) {
    // Everything that allocates or copies happens before the lock; the values that leave
    // the item go out after it.
    struct Incoming {
        PropertyName name;
        PropertyName ns;
        CComVariant value;
    };
    std::vector<Incoming> incoming(count);
    bool guidChanged = false;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < count; ++i) {
        KItemPropertyIn& in = properties[i];
        std::wstring_view name(in.name ? in.name : L"", in.nameLength);
        std::wstring_view ns(in.ns ? in.ns : L"", in.nsLength);
        incoming[i].name = PropertyName(name);
        incoming[i].ns = PropertyName(ns);
        if (in.value.vt & VT_BYREF) {
            // After a failure the loop goes on without copying, so that the remaining values are
            // still taken from the caller; hr keeps the first error.
            if (SUCCEEDED(hr)) hr = VariantCopyInd(&incoming[i].value, &in.value);
            VariantClear(&in.value);
        } else {
            std::swap(static_cast<VARIANT&>(incoming[i].value), in.value);
            VariantInit(&in.value);
        }
        guidChanged = guidChanged || IsGuidKey(name, ns);
    }
    // Nothing of the item has changed yet, so a value that cannot be copied leaves it as it was.
    if (FAILED(hr)) return hr;
    std::wstring type(schemaType);
    EntriesRef released;
    {
        std::lock_guard guard(m_lock);
        std::vector<Entry>& entries = OwnEntriesLocked(released);
        m_schemaType.swap(type);
        entries.reserve(entries.size() + incoming.size());
        // Puts run in order, so a repeated key ends with its last value: for 1 and then 2 under
        // the same key, the entry holds 2 and the 1 goes out with incoming after the lock.
        for (Incoming& in : incoming) PutLocked(std::move(in.name), std::move(in.ns), in.value);
    }
    // One notification is enough however many of the properties were the GUID, since watchers read
    // the current value later.
    if (guidChanged) NotifyGuidChanged();
    return S_OK;
}

void ItemState::Attach(GuidWatcher* watcher, std::weak_ptr<GuidWatcher> alive) {
    std::lock_guard guard(m_lock);
    // The weak reference is for calling the watcher, the plain pointer for recognizing it: an
    // enumeration being destroyed can no longer be reached through the first but still has to
    // detach.
    m_watchers.push_back(Watcher{watcher, std::move(alive)});
}

void ItemState::Detach(GuidWatcher* watcher) {
    std::lock_guard guard(m_lock);
    auto it = std::find_if(m_watchers.begin(), m_watchers.end(),
                           [&](const Watcher& w) { return w.watcher == watcher; });
    if (it != m_watchers.end()) m_watchers.erase(it);
}

void ItemState::NotifyGuidChanged() const {
    // These references keep the enumerations alive during the calls. Declared outside the locked
    // block, they are dropped after it: if one is the last, the enumeration's elements detach from
    // this item, which takes m_lock again.
    std::vector<std::shared_ptr<GuidWatcher>> targets;
    {
        std::lock_guard guard(m_lock);
        targets.reserve(m_watchers.size());
        for (const Watcher& w : m_watchers) {
            // An enumeration that holds the item several times is told once.
            bool seen = std::any_of(targets.begin(), targets.end(),
                                    [&](const auto& t) { return t.get() == w.watcher; });
            if (seen) continue;
            if (auto alive = w.alive.lock()) targets.push_back(std::move(alive));
        }
    }
    // Runs on the thread that made the change, so the enumerations have marked their elements
    // dirty before Put, Remove, Clear or Fill returns.
    for (const auto& target : targets) target->OnGuidChanged(this);
}

}  // namespace kitems
