// Encoding of values into the columns of the property table and back. Doubles that are
// NaN go into a blob of their bits, since SQLite turns a NaN real into NULL.
#include "engine/ValueCodec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/Guid.h"
#include "engine/StoreError.h"
#include "platform/Host.h"

namespace kdatastore {
namespace {

// printf's "%.10f", which to_chars gives exactly and much faster for finite values.
std::string DoubleText(double value) {
    // Large enough for every finite double: the largest has 309 digits before the point, and a
    // sign, the point and ten decimals bring it to 321 characters.
    char buffer[400];
    if (std::isfinite(value)) {
        auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 10);
        // to_chars writes no terminating zero, so the string is built from the range up to
        // result.ptr.
        if (result.ec == std::errc()) return std::string(buffer, result.ptr);
    }
    // Infinities and NaN come here, and their text is whatever the C library prints for them.
    std::snprintf(buffer, sizeof buffer, "%.10f", value);
    return buffer;
}

// UTF-8 of a text; ASCII directly, anything else as the platform converts it.
std::string Utf8(std::wstring_view text) {
    // One byte per character is right only while the text is ASCII. The first character outside it
    // drops this buffer and has the whole text converted.
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned matters where wchar_t is signed: a negative value would otherwise
        // pass as ASCII.
        if (static_cast<std::uint32_t>(text[i]) >= 0x80) return platform::ToUtf8(text);
        out[i] = static_cast<char>(text[i]);
    }
    return out;
}

// Least significant byte first, whatever the byte order of the machine: 258 becomes the bytes 02
// 01 00 00. GetU32 reverses it.
void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller must have checked that four bytes remain at this offset. The cast through unsigned
// char keeps a byte such as FF from being sign-extended over the higher bits.
std::uint32_t GetU32(const std::string& in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

[[noreturn]] void Corrupt(const wchar_t* what) {
    throw Error(KDS_E_STORAGE, std::wstring(L"the store holds a malformed value: ") + what);
}

}  // namespace

// This must canonicalize just as EncodeValue does for VT_BSTR; otherwise a GUID written in another
// accepted form would not equal the stored comparison text.
std::string ComparisonTextOfLiteral(const std::wstring& literal) {
    if (auto canonical = CanonicalGuid(literal)) return Utf8(*canonical);
    return Utf8(literal);
}

EncodedValue EncodeValue(const Value& value) {
    EncodedValue encoded;
    encoded.type = value.Type();
    StoredValue& stored = encoded.stored;
    switch (value.Type()) {
        case VT_EMPTY:
            // The value column stays null and the comparison text stays unset, so the VARTYPE
            // alone brings the empty value back.
            break;
        case VT_BOOL:
            stored.kind = StoredValue::Kind::Integer;
            stored.integer = value.AsBool() ? 1 : 0;
            encoded.comparison = value.AsBool() ? "true" : "false";
            break;
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_INT:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
            stored.kind = StoredValue::Kind::Integer;
            stored.integer = value.AsInteger();
            encoded.comparison = std::to_string(stored.integer);
            break;
        case VT_UI8:
            stored.kind = StoredValue::Kind::Integer;
            stored.integer = value.AsInteger();
            // Only the text needs the unsigned reading: the column keeps the signed 64 bits, so
            // the largest VT_UI8 is stored as -1 but compares as "18446744073709551615".
            encoded.comparison = std::to_string(static_cast<std::uint64_t>(stored.integer));
            break;
        case VT_R4:
        case VT_R8:
        case VT_DATE: {
            double d = value.AsDouble();
            if (std::isnan(d)) {
                stored.kind = StoredValue::Kind::Blob;
                // The blob has exactly the size of a double, which is how DecodeValue recognizes a
                // NaN among the double types.
                stored.bytes.resize(sizeof d);
                std::memcpy(stored.bytes.data(), &d, sizeof d);
            } else {
                stored.kind = StoredValue::Kind::Real;
                stored.real = d;
            }
            // The text is rounded to ten decimals while the value column stays exact, so
            // 0.00000000001 compares as "0.0000000000" yet is read back unchanged.
            encoded.comparison = DoubleText(d);
            break;
        }
        case VT_BSTR: {
            // A GUID text is ASCII, so its canonical form differs from it as UTF-8 exactly
            // when it differs as given.
            const std::wstring& text = value.AsString();
            auto canonical = CanonicalGuid(text);
            // A GUID given in a non-canonical form, for example in upper case, needs both columns:
            // the original spelling to return and the canonical one to compare. Storing only the
            // latter would change the caller's text.
            if (canonical && *canonical != text) {
                stored.kind = StoredValue::Kind::Text;
                stored.bytes = Utf8(text);
                encoded.comparison = Utf8(*canonical);
            } else {
                // The value column stays Kind::Null here, and DecodeValue takes that as the sign
                // to read the text from the comparison column.
                encoded.comparison = Utf8(text);
            }
            break;
        }
        case VT_ARRAY | VT_BSTR: {
            stored.kind = StoredValue::Kind::Blob;
            std::string comparison;
            bool first = true;
            for (const auto& element : value.AsStrings()) {
                std::string text = Utf8(element);
                // The length counts UTF-8 bytes, not characters, and lets an element hold quotes,
                // commas or zero characters without ambiguity. The array {"a","bc"} becomes 01 00
                // 00 00, the byte of a, 02 00 00 00 and the two bytes of bc.
                PutU32(stored.bytes, static_cast<std::uint32_t>(text.size()));
                stored.bytes += text;
                comparison += first ? "\"" : ",\"";
                comparison += text + "\"";
                first = false;
            }
            encoded.comparison = std::move(comparison);
            break;
        }
        case VT_ARRAY | VT_I4: {
            stored.kind = StoredValue::Kind::Blob;
            std::string comparison;
            const I4Array& elements = value.AsI4s();
            for (std::size_t i = 0; i < elements.size(); ++i) {
                // Elements have a fixed width, so no count is written; the blob's size divided by
                // four gives it. An empty array leaves an empty blob and an empty comparison text,
                // which is still present, unlike that of VT_EMPTY.
                PutU32(stored.bytes, static_cast<std::uint32_t>(elements[i]));
                if (i) comparison += ",";
                comparison += std::to_string(elements[i]);
            }
            encoded.comparison = std::move(comparison);
            break;
        }
        default:
            throw Error(DISP_E_BADVARTYPE,
                        L"values of VARTYPE " + std::to_wstring(value.Type()) + L" are not stored");
    }
    return encoded;
}

Value DecodeValue(VARTYPE type, const StoredValue& stored,
                  const std::optional<std::string>& comparison) {
    // Checks the column's kind before its integer is used, so a row whose VARTYPE and value column
    // disagree raises KDS_E_STORAGE and does not decode as the default 0.
    auto integer = [&] {
        if (stored.kind != StoredValue::Kind::Integer) Corrupt(L"integer expected");
        return stored.integer;
    };
    switch (type) {
        case VT_EMPTY:
            return Value();
        case VT_BOOL:
            return Value::Bool(integer() != 0);
        case VT_I1:
            // The narrowing casts here and below undo the widening of the Value factories.
            // Whatever EncodeValue wrote for the type fits it, so -5 stored as VT_I1 comes back as
            // -5.
            return Value::I1(static_cast<std::int8_t>(integer()));
        case VT_I2:
            return Value::I2(static_cast<std::int16_t>(integer()));
        case VT_I4:
            return Value::I4(static_cast<std::int32_t>(integer()));
        case VT_INT:
            return Value::Int(static_cast<std::int32_t>(integer()));
        case VT_I8:
            return Value::I8(integer());
        case VT_UI1:
            return Value::UI1(static_cast<std::uint8_t>(integer()));
        case VT_UI2:
            return Value::UI2(static_cast<std::uint16_t>(integer()));
        case VT_UI4:
            return Value::UI4(static_cast<std::uint32_t>(integer()));
        case VT_UINT:
            return Value::UInt(static_cast<std::uint32_t>(integer()));
        case VT_UI8:
            return Value::UI8(static_cast<std::uint64_t>(integer()));
        case VT_R4:
        case VT_R8:
        case VT_DATE: {
            double d = 0;
            // Ordinary doubles arrive as Real and a NaN as the blob of its bits; any other
            // combination is malformed.
            if (stored.kind == StoredValue::Kind::Real) {
                d = stored.real;
            } else if (stored.kind == StoredValue::Kind::Blob && stored.bytes.size() == sizeof d) {
                std::memcpy(&d, stored.bytes.data(), sizeof d);
            } else {
                Corrupt(L"double expected");
            }
            // The double was widened from a float when the value was made, so narrowing it again
            // loses nothing.
            if (type == VT_R4) return Value::R4(static_cast<float>(d));
            return type == VT_R8 ? Value::R8(d) : Value::Date(d);
        }
        case VT_BSTR:
            // The value column must be tried first: when it holds text, the comparison column has
            // only the canonical GUID and not the spelling that was stored.
            if (stored.kind == StoredValue::Kind::Text)
                return Value::String(platform::FromUtf8(stored.bytes));
            if (stored.kind != StoredValue::Kind::Null || !comparison) Corrupt(L"text expected");
            return Value::String(platform::FromUtf8(*comparison));
        case VT_ARRAY | VT_BSTR: {
            if (stored.kind != StoredValue::Kind::Blob) Corrupt(L"array expected");
            StringArray elements;
            for (std::size_t at = 0; at < stored.bytes.size();) {
                // Both checks compare against the bytes that remain and do not add to the offset,
                // so a huge length in a damaged blob cannot overflow the sum and slip through.
                // With 10 bytes left after the prefix, a length of 11 is refused.
                if (stored.bytes.size() - at < 4) Corrupt(L"truncated array");
                std::uint32_t length = GetU32(stored.bytes, at);
                at += 4;
                if (stored.bytes.size() - at < length) Corrupt(L"truncated array");
                elements.push_back(
                    platform::FromUtf8(std::string_view(stored.bytes).substr(at, length)));
                at += length;
            }
            return Value::Strings(std::move(elements));
        }
        case VT_ARRAY | VT_I4: {
            // The size check guarantees that each GetU32 below finds four whole bytes.
            if (stored.kind != StoredValue::Kind::Blob || stored.bytes.size() % 4 != 0)
                Corrupt(L"array expected");
            I4Array elements;
            for (std::size_t at = 0; at < stored.bytes.size(); at += 4)
                elements.push_back(static_cast<std::int32_t>(GetU32(stored.bytes, at)));
            return Value::I4s(std::move(elements));
        }
        default:
            // Corrupt never returns, so this path needs no return value.
            Corrupt(L"unknown VARTYPE");
    }
}

}  // namespace kdatastore
