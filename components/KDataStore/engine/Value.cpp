// Construction and typed access of values, and the property list of records.
#include "engine/Value.h"

#include <cstring>

#include "engine/StoreError.h"

namespace kdatastore {
namespace {

// Each typed reader calls this before its std::get, so a wrong read surfaces as the engine's own
// Error and not as std::bad_variant_access. Reading a VT_I4 value with AsString gives "a value of
// VARTYPE 3 read as a string".
[[noreturn]] void Mismatch(VARTYPE type, const wchar_t* wanted) {
    throw Error(DISP_E_TYPEMISMATCH,
                L"a value of VARTYPE " + std::to_wstring(type) + L" read as " + wanted);
}

}  // namespace

// The kinds listed here must be exactly those whose factories store a std::int64_t, because
// AsInteger relies on this check before it takes that alternative from the variant.
bool IsIntegerType(VARTYPE type) {
    switch (type) {
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_INT:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
        case VT_UI8:
            return true;
        default:
            return false;
    }
}

Value Value::Bool(bool value) {
    return Value(VT_BOOL, value);
}
Value Value::I1(std::int8_t value) {
    // The widening is required: the constructor picks the variant alternative from the argument's
    // type, and Data has no 8-bit alternative. The other small integers widen for the same reason.
    return Value(VT_I1, std::int64_t(value));
}
Value Value::I2(std::int16_t value) {
    return Value(VT_I2, std::int64_t(value));
}
Value Value::I4(std::int32_t value) {
    return Value(VT_I4, std::int64_t(value));
}
Value Value::Int(std::int32_t value) {
    return Value(VT_INT, std::int64_t(value));
}
Value Value::I8(std::int64_t value) {
    return Value(VT_I8, value);
}
Value Value::UI1(std::uint8_t value) {
    return Value(VT_UI1, std::int64_t(value));
}
Value Value::UI2(std::uint16_t value) {
    return Value(VT_UI2, std::int64_t(value));
}
Value Value::UI4(std::uint32_t value) {
    return Value(VT_UI4, std::int64_t(value));
}
Value Value::UInt(std::uint32_t value) {
    return Value(VT_UINT, std::int64_t(value));
}
Value Value::UI8(std::uint64_t value) {
    // Values above the signed range wrap to negative: 18446744073709551615 is held as -1. The
    // VARTYPE tells readers to cast the bits back to unsigned.
    return Value(VT_UI8, static_cast<std::int64_t>(value));
}
Value Value::R4(float value) {
    return Value(VT_R4, double(value));
}
Value Value::R8(double value) {
    return Value(VT_R8, value);
}
Value Value::Date(double value) {
    return Value(VT_DATE, value);
}
Value Value::String(std::wstring value) {
    return Value(VT_BSTR, std::move(value));
}
Value Value::Strings(StringArray value) {
    return Value(VARTYPE(VT_ARRAY | VT_BSTR), std::move(value));
}
Value Value::I4s(I4Array value) {
    return Value(VARTYPE(VT_ARRAY | VT_I4), std::move(value));
}

bool Value::AsBool() const {
    if (m_type != VT_BOOL) Mismatch(m_type, L"a boolean");
    return std::get<bool>(m_data);
}

std::int64_t Value::AsInteger() const {
    if (!IsIntegerType(m_type)) Mismatch(m_type, L"an integer");
    return std::get<std::int64_t>(m_data);
}

double Value::AsDouble() const {
    if (m_type != VT_R4 && m_type != VT_R8 && m_type != VT_DATE) Mismatch(m_type, L"a double");
    return std::get<double>(m_data);
}

const std::wstring& Value::AsString() const {
    if (m_type != VT_BSTR) Mismatch(m_type, L"a string");
    return std::get<std::wstring>(m_data);
}

const StringArray& Value::AsStrings() const {
    if (m_type != (VT_ARRAY | VT_BSTR)) Mismatch(m_type, L"an array of strings");
    return std::get<StringArray>(m_data);
}

const I4Array& Value::AsI4s() const {
    if (m_type != (VT_ARRAY | VT_I4)) Mismatch(m_type, L"an array of integers");
    return std::get<I4Array>(m_data);
}

bool operator==(const Value& a, const Value& b) {
    // Equal types imply the same variant alternative, so the std::get on b below cannot throw. It
    // also makes I4(5) and I8(5) differ, although both hold the same 64-bit integer.
    if (a.m_type != b.m_type) return false;
    if (auto* x = std::get_if<double>(&a.m_data)) {
        double y = std::get<double>(b.m_data);
        return std::memcmp(x, &y, sizeof y) == 0;
    }
    return a.m_data == b.m_data;
}

// The pointer leads into m_properties, so a Set that appends, or a Remove, can leave it dangling.
// Names and namespaces match exactly, case included.
const Value* Record::Find(std::wstring_view name, std::wstring_view ns) const {
    for (const auto& property : m_properties)
        if (property.name == name && property.ns == ns) return &property.value;
    return nullptr;
}

void Record::Set(std::wstring_view name, std::wstring_view ns, Value value) {
    for (auto& property : m_properties) {
        if (property.name == name && property.ns == ns) {
            // Assigning in place keeps the property's position, which matters because the list is
            // ordered and record equality compares it in order.
            property.value = std::move(value);
            return;
        }
    }
    m_properties.push_back({std::wstring(name), std::wstring(ns), std::move(value)});
}

bool Record::Remove(std::wstring_view name, std::wstring_view ns) {
    for (auto it = m_properties.begin(); it != m_properties.end(); ++it) {
        if (it->name == name && it->ns == ns) {
            // The erase invalidates the iterator, so the loop must end here. One match is enough
            // as long as each (name, namespace) pair occurs once.
            m_properties.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace kdatastore
