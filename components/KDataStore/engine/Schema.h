// The schema of a store: schema types, each with its properties and, for a kind, the
// type it is a kind of ("Album" is a kind of "Item" and has Item's properties too).
//
// Property names in filters carry no namespace; Resolve finds the declaration of a name
// for a type, looking at the type, then up through the types it is a kind of, then down
// through its kinds. A record without a schema type is filed under the type whose
// required properties ("canbenull" false) it carries: among the types whose required
// properties it all carries, the one with most of them; on a tie the one registered
// first, so a kind that requires nothing more than its base never wins over the base.
// The identity property ("GUID" in the metadata namespace) is left out of this test:
// every stored record has one.
//
// A Schema is a plain value; the store guards its own copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kdatastore {

struct PropertyDef {
    std::wstring name;
    std::wstring ns;
    std::wstring type;  // "string", "guid", "date", ...: informative only
    bool canBeNull = true;
};

struct TypeDef {
    std::wstring name;
    std::wstring base;  // empty for a root type
    std::vector<PropertyDef> properties;
};

class Schema {
public:
    // Adds the types, or merges them into types already known: a repeated declaration
    // of a property replaces the earlier one, new properties are appended. Raises
    // KDS_E_SCHEMA, leaving the schema as it was, when a type names an unknown base,
    // the bases form a cycle, or a known type is given another base.
    void Add(const std::vector<TypeDef>& types);

    const TypeDef* Find(std::wstring_view name) const;
    // Whether type is ancestor or one of its kinds (directly or further down).
    bool IsKindOf(std::wstring_view type, std::wstring_view ancestor) const;
    // The type itself and all its kinds, in registration order; just the name for a
    // type the schema does not know.
    std::vector<std::wstring> KindsOf(std::wstring_view type) const;
    // The declaration the name has for the type, or null.
    const PropertyDef* Resolve(std::wstring_view type, std::wstring_view property) const;
    // The properties of the type and of the types it is a kind of, nearest first.
    std::vector<const PropertyDef*> Declared(std::wstring_view type) const;
    // The type for a record without schema type; carries(name, ns) tells whether the
    // record holds a non-empty value of that property. Empty when no type fits.
    std::wstring Classify(
        const std::function<bool(std::wstring_view name, std::wstring_view ns)>& carries) const;

private:
    std::vector<TypeDef> m_types;  // registration order
    std::unordered_map<std::wstring, std::size_t> m_index;
};

// The types of a schema text in the XML form of the sync-table schema:
//   <schema>
//     <schematype name="Link" root="true">
//       <property name="FromGUID" namespace="..." type="guid" canbenull="false"/>
//     </schematype>
//     <schematype name="Album" root="false" base="Item"> ... </schematype>
//   </schema>
// "base" (our addition) names the type a kind belongs to. Unknown elements and
// attributes are skipped. Raises KDS_E_SYNTAX naming the position for text that is not
// well-formed or lacks a required attribute, KDS_E_SCHEMA for root="true" with a base.
std::vector<TypeDef> ParseSchemaXml(std::wstring_view xml);

// The built-in schema of the platform's core types, in that form.
std::wstring_view CoreSchemaXml();

}  // namespace kdatastore
