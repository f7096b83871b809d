// An enumeration's elements and indexes. Every public operation has the same shape:
// whatever needs another object (QueryInterface on a new element, reading GUIDs,
// comparing values) happens before or after the locked part, and elements that leave
// are moved into locals that die after the lock is dropped, so their release (which may
// run any code) never happens under it.
#include "EnumCore.h"

#include <algorithm>

#include "KItemsInternal.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "ValueCompare.h"
#include "atl/ComBSTR.h"
#include "atl/ComVariant.h"

namespace kitems {

// ---- Element ----------------------------------------------------------------------------

EnumCore::Element::Element(IUnknown* object, EnumCore& owner) : m_object(object) {
    // Only an item of this library answers IKItemInternal and yields a state that can be watched.
    // For null or another implementation m_state stays null, and LinkElement later files the node
    // in m_foreign.
    CComPtr<IKItemInternal> item;
    if (object && SUCCEEDED(object->QueryInterface(&item)) && item) {
        m_state = item->State();
        m_watcher = &owner;
        // Watching starts before the element is linked. A GUID change in between finds no node in
        // m_byState, which does no harm: LinkElement files the node as dirty, so its GUID is read
        // afterwards anyway.
        m_state->Attach(&owner, owner.weak_from_this());
    }
}

EnumCore::Element::~Element() {
    // Takes back the one registration the constructor made. An item the enumeration holds twice
    // has two registrations and stays watched through the other element.
    if (m_state) m_state->Detach(m_watcher);
}

void EnumCore::Element::Swap(Element& other) noexcept {
    // The registration travels with m_state and m_watcher, so a swap needs no Attach or Detach and
    // calls no other object. That is why it can run under the lock.
    std::swap(m_object.p, other.m_object.p);
    std::swap(m_state, other.m_state);
    std::swap(m_watcher, other.m_watcher);
}

// ---- Index bookkeeping (under the lock) --------------------------------------------------

std::shared_ptr<EnumCore> EnumCore::Create() {
    return std::shared_ptr<EnumCore>(new EnumCore());
}

// Weak references to this object have expired by now, so items can no longer notify it. The
// elements destroyed with m_nodes still detach, because Detach goes by address alone.
EnumCore::~EnumCore() = default;

void EnumCore::LinkElement(Node* node) {
    if (const auto& state = node->element.State()) {
        m_byState.emplace(state.get(), node);
        // MarkDirty returns early for a node already dirty and looks in m_guids for one with a
        // guidKey. Both are reset first, so that the node really enters m_dirty.
        node->dirty = false;
        node->guidKey.reset();
        MarkDirty(node);
    } else {
        m_foreign.insert(node);
    }
}

void EnumCore::UnlinkElement(Node* node) {
    const auto& state = node->element.State();
    if (!state) {
        m_foreign.erase(node);
        return;
    }
    // A watched node is in m_dirty, or in m_guids under its guidKey, or, when its item was read
    // and had no string GUID, in neither of them.
    if (node->dirty) {
        m_dirty.erase(node);
    } else if (node->guidKey) {
        auto [first, last] = m_guids.equal_range(*node->guidKey);
        // Several nodes can share one GUID, for instance when the same item was added twice, so
        // the entry is picked by node address; erasing by key would drop the others too.
        for (auto it = first; it != last; ++it) {
            if (it->second == node) {
                m_guids.erase(it);
                break;
            }
        }
    }
    node->dirty = false;
    node->guidKey.reset();
    auto [first, last] = m_byState.equal_range(state.get());
    for (auto it = first; it != last; ++it) {
        if (it->second == node) {
            m_byState.erase(it);
            break;
        }
    }
}

void EnumCore::MarkDirty(Node* node) {
    // Counted even when the node is already dirty: a FindByGuid that is just reading the old GUID
    // outside the lock learns from the changed number that its reading is stale.
    ++node->generation;
    if (node->dirty) return;
    if (node->guidKey) {
        auto [first, last] = m_guids.equal_range(*node->guidKey);
        for (auto it = first; it != last; ++it) {
            if (it->second == node) {
                m_guids.erase(it);
                break;
            }
        }
        node->guidKey.reset();
    }
    node->dirty = true;
    m_dirty.insert(node);
}

// With no guidKey the node leaves m_dirty without entering m_guids. Lookups by GUID then pass it
// over until its item reports another change.
void EnumCore::Index(Node* node, std::optional<std::wstring> guidKey) {
    m_dirty.erase(node);
    node->dirty = false;
    if (guidKey) m_guids.emplace(*guidKey, node);
    node->guidKey = std::move(guidKey);
}

std::shared_ptr<EnumCore::Node> EnumCore::TakeAt(size_t pos) {
    std::shared_ptr<Node> node = std::move(m_nodes[pos]);
    m_nodes.erase(m_nodes.begin() + static_cast<std::ptrdiff_t>(pos));
    // Later nodes move down by one: taking position 1 of four leaves the nodes from 2 and 3 at 1
    // and 2. RemoveByKey and FindByGuid use pos as an index into m_nodes, so it must be exact.
    for (size_t i = pos; i < m_nodes.size(); ++i) m_nodes[i]->pos = i;
    // Only the indexes let go of the element here. The object stays in the node, which the caller
    // releases after the lock.
    UnlinkElement(node.get());
    if (node->key) m_keys.erase(*node->key);
    node->linked = false;
    return node;
}

void EnumCore::OnGuidChanged(const ItemState* item) {
    std::lock_guard guard(m_lock);
    auto [first, last] = m_byState.equal_range(item);
    // MarkDirty changes m_guids and m_dirty but not m_byState, so the range stays valid during the
    // loop. It has one entry for each position the item holds.
    for (auto it = first; it != last; ++it) MarkDirty(it->second);
}

// ---- Reading ------------------------------------------------------------------------------

LONG EnumCore::Count() const {
    std::lock_guard guard(m_lock);
    return static_cast<LONG>(m_nodes.size());
}

HRESULT EnumCore::GetAt(LONG index, CComPtr<IUnknown>& object) const {
    std::lock_guard guard(m_lock);
    if (index < 0 || static_cast<size_t>(index) >= m_nodes.size()) return DISP_E_BADINDEX;
    // The assignment takes a reference while the lock still keeps the element in place; after it,
    // another thread may remove the element at once.
    object = m_nodes[static_cast<size_t>(index)]->element.Object();
    return S_OK;
}

HRESULT EnumCore::GetByKey(std::wstring_view key, CComPtr<IUnknown>& object) const {
    std::lock_guard guard(m_lock);
    auto it = m_keys.find(key);
    if (it == m_keys.end()) return DISP_E_BADINDEX;
    object = it->second->element.Object();
    return S_OK;
}

std::vector<EnumCore::Entry> EnumCore::Entries() const {
    std::lock_guard guard(m_lock);
    std::vector<Entry> entries(m_nodes.size());
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        entries[i].pos = i;
        entries[i].object = m_nodes[i]->element.Object();
        entries[i].state = m_nodes[i]->element.State();
        entries[i].key = m_nodes[i]->key;
    }
    return entries;
}

// ---- Changing -----------------------------------------------------------------------------

HRESULT EnumCore::Add(IUnknown* object, const std::optional<std::wstring>& key) {
    Element incoming(object, *this);
    auto node = std::make_shared<Node>();
    {
        std::lock_guard guard(m_lock);
        if (key) {
            auto it = m_keys.find(*key);
            // The new node is dropped unused. The existing one keeps its position and key, and the
            // replaced object leaves in incoming, which outlives this block.
            if (it != m_keys.end()) return PutNode(it->second, incoming);
        }
        // Room first, so nothing below can throw once the key is in; grown by doubling,
        // as an exact reserve would copy the whole list on every add.
        if (m_nodes.size() == m_nodes.capacity())
            m_nodes.reserve(std::max<std::size_t>(16, m_nodes.capacity() * 2));
        if (key) m_keys.emplace(*key, node.get());
        node->element.Swap(incoming);
        node->key = key;
        node->pos = m_nodes.size();
        node->linked = true;
        LinkElement(node.get());
        m_nodes.push_back(node);
    }
    return S_OK;
}

// Under the lock; the element that leaves ends up in `incoming`, released by the caller
// after the lock.
HRESULT EnumCore::PutNode(Node* node, Element& incoming) {
    // The order matters: UnlinkElement finds the index entries through the state of the element
    // that leaves. After the swap it would search for the new item and leave a stale node pointer
    // under the old one.
    UnlinkElement(node);
    node->element.Swap(incoming);
    LinkElement(node);
    return S_OK;
}

HRESULT EnumCore::PutAt(LONG index, IUnknown* object) {
    Element incoming(object, *this);
    std::lock_guard guard(m_lock);
    if (index < 0 || static_cast<size_t>(index) >= m_nodes.size()) return DISP_E_BADINDEX;
    return PutNode(m_nodes[static_cast<size_t>(index)].get(), incoming);
}

HRESULT EnumCore::PutByKey(std::wstring_view key, IUnknown* object) {
    Element incoming(object, *this);
    std::lock_guard guard(m_lock);
    auto it = m_keys.find(key);
    if (it == m_keys.end()) return DISP_E_BADINDEX;
    return PutNode(it->second, incoming);
}

HRESULT EnumCore::RemoveAt(LONG index) {
    // Locals die in reverse order, so this must be declared before the guard: the node, and with
    // it the object, is then released after the lock.
    std::shared_ptr<Node> removed;
    std::lock_guard guard(m_lock);
    if (index < 0 || static_cast<size_t>(index) >= m_nodes.size()) return DISP_E_BADINDEX;
    removed = TakeAt(static_cast<size_t>(index));
    return S_OK;
}

void EnumCore::RemoveByKey(std::wstring_view key) {
    std::shared_ptr<Node> removed;
    std::lock_guard guard(m_lock);
    auto it = m_keys.find(key);
    if (it != m_keys.end()) removed = TakeAt(it->second->pos);
}

void EnumCore::Clear() {
    std::vector<std::shared_ptr<Node>> removed;
    std::lock_guard guard(m_lock);
    removed.swap(m_nodes);
    // A FindByGuid on another thread may still hold these nodes. Their dirty flag stays set here,
    // so linked is what keeps that lookup from indexing them again.
    for (auto& node : removed) node->linked = false;
    m_keys.clear();
    m_guids.clear();
    m_byState.clear();
    m_dirty.clear();
    m_foreign.clear();
}

HRESULT EnumCore::Append(const std::vector<CComPtr<IUnknown>>& objects) {
    std::vector<std::shared_ptr<Node>> nodes;
    nodes.reserve(objects.size());
    // QueryInterface and Attach run for each object here, ahead of the lock; under it the finished
    // nodes are only numbered and linked.
    for (const auto& object : objects) {
        auto node = std::make_shared<Node>();
        Element incoming(object, *this);
        node->element.Swap(incoming);
        nodes.push_back(std::move(node));
    }
    std::lock_guard guard(m_lock);
    m_nodes.reserve(m_nodes.size() + nodes.size());
    for (auto& node : nodes) {
        node->pos = m_nodes.size();
        node->linked = true;
        LinkElement(node.get());
        m_nodes.push_back(std::move(node));
    }
    return S_OK;
}

// ---- Find ---------------------------------------------------------------------------------

namespace {

// The property of an element as its own implementation gives it; false when the
// element is no item.
bool ReadProperty(IUnknown* object, const std::shared_ptr<ItemState>& state, std::wstring_view name,
                  std::wstring_view ns, CComVariant& value) {
    // Get answers S_FALSE for an absent property, which SUCCEEDED would accept, so the result is
    // compared with S_OK.
    if (state) return state->Get(name, ns, &value) == S_OK;
    CComPtr<IKItem> item;
    if (!object || FAILED(object->QueryInterface(&item)) || !item) return false;
    CComPtr<IKProperties> properties;
    if (FAILED(item->get_Properties(&properties)) || !properties) return false;
    CComBSTR bstrName(static_cast<int>(name.size()), name.data());
    CComBSTR bstrNs(static_cast<int>(ns.size()), ns.data());
    VARIANT_BOOL has = VARIANT_FALSE;
    if (FAILED(properties->HasProperty(bstrName, bstrNs, &has))) return false;
    // get_Property succeeds with VT_EMPTY for an absent property, so without this test a search
    // for an empty value would match items lacking it.
    if (has == VARIANT_FALSE) return false;
    return SUCCEEDED(properties->get_Property(bstrName, bstrNs, &value));
}

}  // namespace

HRESULT EnumCore::Evaluate(std::vector<Candidate>& candidates, std::wstring_view name,
                           std::wstring_view ns, const VARIANT& value, bool all,
                           std::vector<CComPtr<IUnknown>>& matches) {
    // Candidates from the hash containers come in no useful order. Sorted, positions 7, 2 and 5
    // are tried as 2, 5, 7, so a search for one match returns the first in the enumeration.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.pos < b.pos; });
    for (const Candidate& c : candidates) {
        // An absent property never matches, not even an empty value.
        CComVariant actual;
        if (!ReadProperty(c.object, c.state, name, ns, actual)) continue;
        if (!ValuesEqual(actual, value)) continue;
        matches.push_back(c.object);
        if (!all) break;
    }
    return S_OK;
}

HRESULT EnumCore::Find(std::wstring_view name, std::wstring_view ns, const VARIANT& value, bool all,
                       std::vector<CComPtr<IUnknown>>& matches) {
    matches.clear();
    // Only a string value can use the GUID index, which holds string GUIDs alone; a value of
    // another type goes through the full scan below.
    if (name == METADATA_PROPERTY_GUID && ns == METADATA_NS && value.vt == VT_BSTR)
        return FindByGuid(BstrView(value.bstrVal), value, all, matches);
    std::vector<Candidate> candidates;
    {
        std::lock_guard guard(m_lock);
        candidates.reserve(m_nodes.size());
        for (const auto& node : m_nodes)
            candidates.push_back({node->pos, node->element.Object(), node->element.State()});
    }
    return Evaluate(candidates, name, ns, value, all, matches);
}

void EnumCore::CollectGuidCandidates(const std::wstring& key, std::vector<Candidate>& out) const {
    auto [first, last] = m_guids.equal_range(key);
    for (auto it = first; it != last; ++it)
        out.push_back({it->second->pos, it->second->element.Object(), it->second->element.State()});
    // These nodes have no indexed GUID, so they are offered whatever the key is, and Evaluate
    // sorts out those that do not match.
    for (Node* node : m_foreign) out.push_back({node->pos, node->element.Object(), nullptr});
}

HRESULT EnumCore::FindByGuid(std::wstring_view guid, const VARIANT& value, bool all,
                             std::vector<CComPtr<IUnknown>>& matches) {
    // GuidKey builds the indexed keys with the same function, so both sides of the lookup have the
    // same form.
    const std::wstring key = CanonicalGuidText(guid);
    struct Pending {
        std::shared_ptr<Node> node;
        unsigned long long generation;
        std::shared_ptr<ItemState> state;
        std::optional<std::wstring> guidKey;
    };
    std::vector<Pending> pending;
    std::vector<Candidate> candidates;
    {
        std::lock_guard guard(m_lock);
        pending.reserve(m_dirty.size());
        // m_dirty holds bare pointers. The shared pointer from m_nodes keeps the node alive while
        // its GUID is read without the lock.
        for (Node* node : m_dirty)
            pending.push_back({m_nodes[node->pos], node->generation, node->element.State(), {}});
        if (pending.empty()) CollectGuidCandidates(key, candidates);
    }
    if (!pending.empty()) {
        // GuidKey takes the item's lock, so it is called between the two locked parts and never
        // with the enumeration's lock held.
        for (Pending& p : pending) p.guidKey = p.state->GuidKey();
        std::lock_guard guard(m_lock);
        for (Pending& p : pending) {
            Node* node = p.node.get();
            // The node may have been removed meanwhile, or indexed by another lookup; in the
            // second case CollectGuidCandidates finds it below.
            if (!node->linked || !node->dirty) continue;
            // If the node was noted at generation 3 and its item changed during the reading, it is
            // now at 4 and the key just read must not be indexed.
            if (node->generation == p.generation) {
                Index(node, std::move(p.guidKey));
            } else if (p.guidKey == key) {
                // Changed again while we read it: stays dirty, but is checked this time.
                candidates.push_back({node->pos, node->element.Object(), node->element.State()});
            }
        }
        CollectGuidCandidates(key, candidates);
    }
    return Evaluate(candidates, METADATA_PROPERTY_GUID, METADATA_NS, value, all, matches);
}

}  // namespace kitems
