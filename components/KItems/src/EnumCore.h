// The state of one enumeration: its elements in order, each optionally under a string
// key (one element per key), with two indexes so that the lookups the engines make once
// per element of a subset are hash lookups, not scans:
// - the key index: key -> element;
// - the GUID index: canonical GUID text -> elements, for Find and FindAll on
//   METADATA_NS "GUID" with a string value.
//
// Keeping the GUID index right when a member item's GUID changes: each element that is an
// item of this library is watched (ItemState::Attach). A change of the item's GUID marks
// the element "dirty" (out of the index) before the changing call returns; the next GUID
// lookup reads the current GUID of every dirty element and puts it back into the index.
// New and replaced elements start dirty, so no change between reading a GUID and indexing
// it can be missed. Elements of other implementations cannot be watched; GUID lookups
// always check them directly. Every candidate the index gives is verified against the
// item's current value before it is returned.
//
// Any thread may call. The enumeration's lock guards everything here and is never held
// while calling out: elements are read, compared and released outside it (AddRef is the
// one call made under it). Positions seen by a lookup are those of the moment it looked.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ItemState.h"
#include "atl/ComPtr.h"
#include "platform/Automation.h"

namespace kitems {

class EnumCore final : public GuidWatcher, public std::enable_shared_from_this<EnumCore> {
public:
    // A view of one element taken under the lock, for use after it.
    struct Entry {
        size_t pos = 0;
        CComPtr<IUnknown> object;
        std::shared_ptr<ItemState> state;  // null for an object of another implementation
        std::optional<std::wstring> key;
    };

    static std::shared_ptr<EnumCore> Create();
    ~EnumCore();
    EnumCore(const EnumCore&) = delete;
    EnumCore& operator=(const EnumCore&) = delete;

    LONG Count() const;
    // DISP_E_BADINDEX for an index outside 0 to count - 1 or an absent key.
    HRESULT GetAt(LONG index, CComPtr<IUnknown>& object) const;
    HRESULT GetByKey(std::wstring_view key, CComPtr<IUnknown>& object) const;
    // Appends object; with a key already present, replaces that element in place.
    HRESULT Add(IUnknown* object, const std::optional<std::wstring>& key);
    // Replaces the element (its key stays); DISP_E_BADINDEX as for GetAt.
    HRESULT PutAt(LONG index, IUnknown* object);
    HRESULT PutByKey(std::wstring_view key, IUnknown* object);
    HRESULT RemoveAt(LONG index);
    // An absent key changes nothing.
    void RemoveByKey(std::wstring_view key);
    void Clear();
    // Appends the objects in order, without keys.
    HRESULT Append(const std::vector<CComPtr<IUnknown>>& objects);

    std::vector<Entry> Entries() const;
    // The elements whose property (name, ns) equals value (ValuesEqual), in order; only
    // the first when !all. Elements that are no items never match.
    HRESULT Find(std::wstring_view name, std::wstring_view ns, const VARIANT& value, bool all,
                 std::vector<CComPtr<IUnknown>>& matches);

    void OnGuidChanged(const ItemState* item) override;

private:
    // An element as a node holds it: the object and, for an item of this library, its
    // state watched on this enumeration's behalf for as long as the element lives.
    class Element {
    public:
        Element() = default;
        Element(IUnknown* object, EnumCore& owner);
        ~Element();
        Element(const Element&) = delete;
        Element& operator=(const Element&) = delete;
        void Swap(Element& other) noexcept;

        IUnknown* Object() const { return m_object; }
        const std::shared_ptr<ItemState>& State() const { return m_state; }

    private:
        CComPtr<IUnknown> m_object;
        std::shared_ptr<ItemState> m_state;
        GuidWatcher* m_watcher = nullptr;
    };

    struct Node {
        Element element;
        std::optional<std::wstring> key;
        size_t pos = 0;
        bool linked = false;  // still an element of the enumeration
        // GUID index state of a watched element: dirty (not indexed, in m_dirty) or
        // indexed, under guidKey when it has one.
        bool dirty = false;
        std::optional<std::wstring> guidKey;
        unsigned long long generation = 0;  // bumped whenever the element turns dirty
    };
    struct Candidate {
        size_t pos;
        CComPtr<IUnknown> object;
        std::shared_ptr<ItemState> state;
    };
    struct ViewHash {
        using is_transparent = void;
        size_t operator()(std::wstring_view text) const {
            return std::hash<std::wstring_view>()(text);
        }
    };

    EnumCore() = default;

    // The index bookkeeping of a node's element (all under the lock).
    void LinkElement(Node* node);
    void UnlinkElement(Node* node);
    void MarkDirty(Node* node);
    void Index(Node* node, std::optional<std::wstring> guidKey);
    std::shared_ptr<Node> TakeAt(size_t pos);
    HRESULT PutNode(Node* node, Element& incoming);

    HRESULT FindByGuid(std::wstring_view guid, const VARIANT& value, bool all,
                       std::vector<CComPtr<IUnknown>>& matches);
    void CollectGuidCandidates(const std::wstring& key, std::vector<Candidate>& out) const;
    static HRESULT Evaluate(std::vector<Candidate>& candidates, std::wstring_view name,
                            std::wstring_view ns, const VARIANT& value, bool all,
                            std::vector<CComPtr<IUnknown>>& matches);

    // Guards every member below. Not re-entrant and never held while calling out, so
    // it has no place in any lock order: item locks are taken only without it.
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<Node>> m_nodes;  // the elements in order; node->pos is the index
    std::unordered_map<std::wstring, Node*, ViewHash, std::equal_to<>> m_keys;
    std::unordered_multimap<std::wstring, Node*> m_guids;        // indexed GUID -> nodes
    std::unordered_multimap<const ItemState*, Node*> m_byState;  // watched item -> nodes
    std::unordered_set<Node*> m_dirty;                           // watched, not indexed
    std::unordered_set<Node*> m_foreign;                         // cannot be watched
};

}  // namespace kitems
