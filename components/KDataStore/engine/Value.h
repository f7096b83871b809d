// Property values and records of the data store.
//
// A Value holds one of the VARIANT kinds the store keeps, with its VARTYPE, so that a
// value comes back with exactly the type it was stored with: VT_EMPTY, VT_BOOL, the
// integers VT_I1, VT_I2, VT_I4, VT_INT, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UINT, VT_UI8,
// the doubles VT_R4, VT_R8 and VT_DATE (kept bit for bit), VT_BSTR, and the arrays
// VT_ARRAY|VT_BSTR and VT_ARRAY|VT_I4. Object values are not stored: the wrapper refuses
// them before they reach the engine.
//
// A Record is a schema type (may be empty), a GUID text (may be empty before Add) and an
// ordered list of properties, each keyed by the pair (name, namespace). Values and
// records are plain values: copy them freely, share a const one between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Automation.h"

namespace kdatastore {

using StringArray = std::vector<std::wstring>;
using I4Array = std::vector<std::int32_t>;

// VT_I1 to VT_I8 and VT_UI1 to VT_UI8, VT_INT and VT_UINT: the kinds AsInteger reads.
bool IsIntegerType(VARTYPE type);

class Value {
public:
    Value() = default;  // VT_EMPTY
    static Value Bool(bool value);
    static Value I1(std::int8_t value);
    static Value I2(std::int16_t value);
    static Value I4(std::int32_t value);
    static Value Int(std::int32_t value);
    static Value I8(std::int64_t value);
    static Value UI1(std::uint8_t value);
    static Value UI2(std::uint16_t value);
    static Value UI4(std::uint32_t value);
    static Value UInt(std::uint32_t value);
    static Value UI8(std::uint64_t value);
    static Value R4(float value);
    static Value R8(double value);
    static Value Date(double value);
    static Value String(std::wstring value);
    static Value Strings(StringArray value);
    static Value I4s(I4Array value);

    VARTYPE Type() const { return m_type; }
    bool IsEmpty() const { return m_type == VT_EMPTY; }

    // Each reads the value of its kinds and raises DISP_E_TYPEMISMATCH for any other.
    bool AsBool() const;  // VT_BOOL
    // The signed integers sign-extended, the unsigned ones below VT_UI8 zero-extended,
    // VT_UI8 as its 64 bits.
    std::int64_t AsInteger() const;
    double AsDouble() const;               // VT_R4 (widened), VT_R8, VT_DATE
    const std::wstring& AsString() const;  // VT_BSTR
    const StringArray& AsStrings() const;  // VT_ARRAY|VT_BSTR
    const I4Array& AsI4s() const;          // VT_ARRAY|VT_I4

    // Same type and same value; doubles compare bit for bit (so a NaN equals itself and
    // -0.0 differs from 0.0), as a round trip must keep them.
    friend bool operator==(const Value& a, const Value& b);

private:
    using Data = std::variant<std::monostate, bool, std::int64_t, double, std::wstring, StringArray,
                              I4Array>;
    template <class T>
    Value(VARTYPE type, T&& value)
        : m_type(type), m_data(std::in_place_type<std::decay_t<T>>, std::forward<T>(value)) {}

    VARTYPE m_type = VT_EMPTY;
    Data m_data;
};

struct Property {
    std::wstring name;
    std::wstring ns;
    Value value;
    friend bool operator==(const Property&, const Property&) = default;
};

class Record {
public:
    std::wstring schemaType;
    std::wstring guid;

    const std::vector<Property>& Properties() const { return m_properties; }
    // The value of (name, namespace), or null when the record has no such property.
    const Value* Find(std::wstring_view name, std::wstring_view ns) const;
    // Replaces the value of (name, namespace) in its place, or appends the property.
    void Set(std::wstring_view name, std::wstring_view ns, Value value);
    // Appends a property whose (name, namespace) the record does not hold; the caller
    // knows it does not (for copying the properties of another record).
    void AppendNew(Property property) { m_properties.push_back(std::move(property)); }
    // False when there was no such property.
    bool Remove(std::wstring_view name, std::wstring_view ns);

    friend bool operator==(const Record&, const Record&) = default;

private:
    std::vector<Property> m_properties;
};

}  // namespace kdatastore
