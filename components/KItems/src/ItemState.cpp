// An item's property bag. Values leaving the bag (replaced, removed, cleared) are
// released only after the lock is dropped: releasing an object value may run any code,
// including code that calls back into this item.
#include "ItemState.h"

#include <algorithm>
#include <functional>

#include "KNamespaces.h"
#include "ValueCompare.h"

namespace kitems {

size_t ItemState::KeyHash::operator()(const KeyView& k) const {
    size_t h = std::hash<std::wstring_view>()(k.name);
    size_t g = std::hash<std::wstring_view>()(k.ns);
    return h ^ (g + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::shared_ptr<ItemState> ItemState::CreateWithNewGuid() {
    auto state = std::make_shared<ItemState>();
    auto entry = std::make_unique<Entry>();
    entry->name = METADATA_PROPERTY_GUID;
    entry->ns = METADATA_NS;
    entry->value = NewGuidText().c_str();
    state->m_index.emplace(KeyView{entry->name, entry->ns}, 0);
    state->m_entries.push_back(std::move(entry));
    return state;
}

bool ItemState::IsGuidKey(std::wstring_view name, std::wstring_view ns) {
    return name == METADATA_PROPERTY_GUID && ns == METADATA_NS;
}

std::optional<size_t> ItemState::FindLocked(std::wstring_view name, std::wstring_view ns) const {
    auto it = m_index.find(KeyView{name, ns});
    if (it == m_index.end()) return std::nullopt;
    return it->second;
}

HRESULT ItemState::Get(std::wstring_view name, std::wstring_view ns, VARIANT* pValue) const {
    VariantInit(pValue);
    std::lock_guard guard(m_lock);
    auto at = FindLocked(name, ns);
    if (!at) return S_FALSE;
    return VariantCopy(pValue, &m_entries[*at]->value);
}

bool ItemState::Has(std::wstring_view name, std::wstring_view ns) const {
    std::lock_guard guard(m_lock);
    return FindLocked(name, ns).has_value();
}

HRESULT ItemState::Put(std::wstring_view name, std::wstring_view ns, const VARIANT& value) {
    CComVariant copy;
    HRESULT hr = VariantCopyInd(&copy, &value);
    if (FAILED(hr)) return hr;
    {
        std::lock_guard guard(m_lock);
        if (auto at = FindLocked(name, ns)) {
            // The old value goes out with `copy`, after the lock.
            std::swap(static_cast<VARIANT&>(m_entries[*at]->value), static_cast<VARIANT&>(copy));
        } else {
            auto fresh = std::make_unique<Entry>();
            fresh->name = name;
            fresh->ns = ns;
            m_entries.reserve(m_entries.size() + 1);
            m_index.emplace(KeyView{fresh->name, fresh->ns}, m_entries.size());
            std::swap(static_cast<VARIANT&>(fresh->value), static_cast<VARIANT&>(copy));
            m_entries.push_back(std::move(fresh));
        }
    }
    if (IsGuidKey(name, ns)) NotifyGuidChanged();
    return S_OK;
}

void ItemState::Remove(std::wstring_view name, std::wstring_view ns) {
    std::unique_ptr<Entry> removed;
    {
        std::lock_guard guard(m_lock);
        auto at = FindLocked(name, ns);
        if (!at) return;
        m_index.erase(KeyView{name, ns});
        removed = std::move(m_entries[*at]);
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(*at));
        for (size_t i = *at; i < m_entries.size(); ++i)
            m_index[KeyView{m_entries[i]->name, m_entries[i]->ns}] = i;
    }
    if (IsGuidKey(name, ns)) NotifyGuidChanged();
}

void ItemState::Clear() {
    std::vector<std::unique_ptr<Entry>> removed;
    {
        std::lock_guard guard(m_lock);
        m_index.clear();
        removed.swap(m_entries);
    }
    bool hadGuid = std::any_of(removed.begin(), removed.end(),
                               [](const auto& e) { return IsGuidKey(e->name, e->ns); });
    if (hadGuid) NotifyGuidChanged();
}

LONG ItemState::Count() const {
    std::lock_guard guard(m_lock);
    return static_cast<LONG>(m_entries.size());
}

HRESULT ItemState::Snapshot(std::vector<PropertyData>& properties) const {
    std::lock_guard guard(m_lock);
    return SnapshotLocked(properties);
}

HRESULT ItemState::SnapshotLocked(std::vector<PropertyData>& properties) const {
    properties.clear();
    properties.resize(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i) {
        properties[i].name = m_entries[i]->name;
        properties[i].ns = m_entries[i]->ns;
        HRESULT hr = properties[i].value.Copy(&m_entries[i]->value);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ItemState::GetGuid(BSTR* pText) const {
    *pText = nullptr;
    CComVariant value;
    HRESULT hr = Get(METADATA_PROPERTY_GUID, METADATA_NS, &value);
    if (FAILED(hr)) return hr;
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
    if (!value.bstrVal) {
        value.vt = VT_EMPTY;
        return E_OUTOFMEMORY;
    }
    return Put(METADATA_PROPERTY_GUID, METADATA_NS, value);
}

std::optional<std::wstring> ItemState::GuidKey() const {
    std::lock_guard guard(m_lock);
    auto at = FindLocked(METADATA_PROPERTY_GUID, METADATA_NS);
    if (!at || m_entries[*at]->value.vt != VT_BSTR) return std::nullopt;
    return CanonicalGuidText(BstrView(m_entries[*at]->value.bstrVal));
}

std::wstring ItemState::SchemaType() const {
    std::lock_guard guard(m_lock);
    return m_schemaType;
}

void ItemState::SetSchemaType(std::wstring_view type) {
    std::wstring fresh(type);
    std::lock_guard guard(m_lock);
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
    std::vector<PropertyData> properties;
    auto state = std::make_shared<ItemState>();
    {
        std::lock_guard guard(m_lock);
        HRESULT hr = SnapshotLocked(properties);
        if (FAILED(hr)) return hr;
        state->m_schemaType = m_schemaType;
        state->m_modified = m_modified;
    }
    state->m_entries.reserve(properties.size());
    for (PropertyData& p : properties) {
        auto entry = std::make_unique<Entry>();
        entry->name = std::move(p.name);
        entry->ns = std::move(p.ns);
        std::swap(static_cast<VARIANT&>(entry->value), static_cast<VARIANT&>(p.value));
        state->m_index.emplace(KeyView{entry->name, entry->ns}, state->m_entries.size());
        state->m_entries.push_back(std::move(entry));
    }
    copy = std::move(state);
    return S_OK;
}

void ItemState::Attach(GuidWatcher* watcher, std::weak_ptr<GuidWatcher> alive) {
    std::lock_guard guard(m_lock);
    m_watchers.push_back(Watcher{watcher, std::move(alive)});
}

void ItemState::Detach(GuidWatcher* watcher) {
    std::lock_guard guard(m_lock);
    auto it = std::find_if(m_watchers.begin(), m_watchers.end(),
                           [&](const Watcher& w) { return w.watcher == watcher; });
    if (it != m_watchers.end()) m_watchers.erase(it);
}

void ItemState::NotifyGuidChanged() const {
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
    for (const auto& target : targets) target->OnGuidChanged(this);
}

}  // namespace kitems
