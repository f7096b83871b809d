// Type lookup, kinds, name resolution and classification over the registered types.
#include "engine/Schema.h"

#include "KNamespaces.h"
#include "engine/StoreError.h"

namespace kdatastore {
namespace {

// Both name and namespace must match; a property called the same in another namespace counts as an
// ordinary one in Classify.
bool IsIdentity(const PropertyDef& property) {
    return property.name == METADATA_PROPERTY_GUID && property.ns == METADATA_NS;
}

}  // namespace

void Schema::Add(const std::vector<TypeDef>& types) {
    // All changes go into a copy that replaces this schema at the end, so an exception on the way
    // leaves the schema untouched.
    Schema next = *this;
    for (const auto& type : types) {
        auto found = next.m_index.find(type.name);
        if (found == next.m_index.end()) {
            // The index stores positions, not pointers, because push_back may move the types in
            // memory.
            next.m_index.emplace(type.name, next.m_types.size());
            next.m_types.push_back(type);
            continue;
        }
        TypeDef& known = next.m_types[found->second];
        if (known.base != type.base)
            throw Error(KDS_E_SCHEMA,
                        L"schema type \"" + type.name + L"\" is already registered " +
                            (known.base.empty() ? L"as a root type"
                                                : L"as a kind of \"" + known.base + L"\""));
        for (const auto& property : type.properties) {
            bool replaced = false;
            for (auto& existing : known.properties) {
                // Properties are matched by name alone, so a redeclaration with another namespace
                // replaces the earlier one, in the same place in the list.
                if (existing.name == property.name) {
                    existing = property;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) known.properties.push_back(property);
        }
    }
    // Bases are checked after all types are merged, so a type may stand before its base in the
    // same call.
    for (const auto& type : next.m_types) {
        std::size_t steps = 0;
        for (const TypeDef* t = &type; !t->base.empty(); ++steps) {
            const TypeDef* base = next.Find(t->base);
            if (!base)
                throw Error(KDS_E_SCHEMA, L"schema type \"" + t->name + L"\" is a kind of \"" +
                                              t->base + L"\", which is not registered");
            // A chain without a cycle has fewer steps than there are types. With A based on B and
            // B on A, the count reaches 3, exceeds 2 types and raises the error.
            if (steps > next.m_types.size())
                throw Error(KDS_E_SCHEMA,
                            L"the bases of schema type \"" + type.name + L"\" form a cycle");
            t = base;
        }
    }
    *this = std::move(next);
}

// The pointer leads into m_types, so a later Add invalidates it; the same holds for the results of
// Resolve and Declared.
const TypeDef* Schema::Find(std::wstring_view name) const {
    auto found = m_index.find(std::wstring(name));
    return found == m_index.end() ? nullptr : &m_types[found->second];
}

bool Schema::IsKindOf(std::wstring_view type, std::wstring_view ancestor) const {
    // Equal names match even when the type is not registered.
    if (type == ancestor) return true;
    for (const TypeDef* t = Find(type); t && !t->base.empty(); t = Find(t->base))
        if (t->base == ancestor) return true;
    return false;
}

std::vector<std::wstring> Schema::KindsOf(std::wstring_view type) const {
    // The type comes first even if some of its kinds were registered before it.
    std::vector<std::wstring> kinds{std::wstring(type)};
    for (const auto& t : m_types)
        if (t.name != type && IsKindOf(t.name, type)) kinds.push_back(t.name);
    return kinds;
}

const PropertyDef* Schema::Resolve(std::wstring_view type, std::wstring_view property) const {
    for (const PropertyDef* declared : Declared(type))
        if (declared->name == property) return declared;
    for (const auto& t : m_types) {
        // The type itself was already covered by Declared above. Among several kinds that declare
        // the name, the one registered first decides.
        if (t.name == type || !IsKindOf(t.name, type)) continue;
        for (const auto& declared : t.properties)
            if (declared.name == property) return &declared;
    }
    return nullptr;
}

std::vector<const PropertyDef*> Schema::Declared(std::wstring_view type) const {
    std::vector<const PropertyDef*> declared;
    std::size_t steps = 0;
    // Walks from the type up to its root, so a property of the type hides one of the same name in
    // a base. An unknown type gives an empty list.
    for (const TypeDef* t = Find(type); t && steps <= m_types.size(); t = Find(t->base), ++steps) {
        for (const auto& property : t->properties) {
            bool shadowed = false;
            for (const PropertyDef* nearer : declared)
                shadowed = shadowed || nearer->name == property.name;
            if (!shadowed) declared.push_back(&property);
        }
        if (t->base.empty()) break;
    }
    return declared;
}

std::wstring Schema::Classify(
    const std::function<bool(std::wstring_view name, std::wstring_view ns)>& carries) const {
    const TypeDef* best = nullptr;
    std::size_t bestCount = 0;
    for (const auto& type : m_types) {
        std::size_t required = 0;
        bool fits = true;
        for (const PropertyDef* property : Declared(type.name)) {
            if (property->canBeNull || IsIdentity(*property)) continue;
            if (!carries(property->name, property->ns)) {
                fits = false;
                break;
            }
            ++required;
        }
        // The strict comparison keeps the earlier type on a tie: with Item registered first and
        // Album requiring the same single property, 1 > 1 is false and Item stays. A type that
        // requires nothing fits any record, but gives way to a fitting type that requires
        // something.
        if (fits && (!best || required > bestCount)) {
            best = &type;
            bestCount = required;
        }
    }
    return best ? best->name : std::wstring();
}

}  // namespace kdatastore
