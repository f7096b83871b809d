// How values are kept in the database, and the text a filter compares them by.
//
// Every stored property has its VARTYPE, a value column that gives the value back
// exactly (integers as integers, doubles as IEEE doubles, strings as UTF-8, arrays as
// blobs), and a comparison text that "=", "!=" and "LIKE" of filters look at:
//   VT_BSTR                  the text; a text that is a GUID in any accepted form is
//                            compared in canonical form (lower case, in braces)
//   the integers             decimal ("-5000000000", "18446744073709551615")
//   VT_BOOL                  "true" or "false"
//   VT_R8, VT_DATE           the double with ten digits after the point, no exponent
//                            ("45000.5000000000"), as the system's own text of a double;
//                            VT_R4 likewise, of the double it widens to
//   VT_ARRAY|VT_BSTR         each element in double quotes, joined by commas
//                            ('"a","b"'); an empty array is the empty text
//   VT_ARRAY|VT_I4           the elements in decimal joined by commas ("1,2,3")
//   VT_EMPTY                 none: an empty value counts as absent (ISNULL is true)
// Those are the texts the system's VARIANT-to-text conversion gives for the same values
// (dates excepted, which it writes in the user's locale), so a lookup by a value that the
// system wrote as text finds it. Strings pass through UTF-8: a wchar_t that is no Unicode
// scalar value comes back as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/Value.h"

namespace kdatastore {

struct StoredValue {
    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // Text (UTF-8) and Blob
};

struct EncodedValue {
    VARTYPE type = VT_EMPTY;
    StoredValue stored;
    std::optional<std::string> comparison;  // UTF-8
};

// The columns of a value. For a string whose comparison text equals it, the value
// column is left null and the comparison text serves for both.
EncodedValue EncodeValue(const Value& value);
// The value of stored columns; KDS_E_STORAGE for a VARTYPE or blob the store never writes.
Value DecodeValue(VARTYPE type, const StoredValue& stored,
                  const std::optional<std::string>& comparison);
// The comparison text of a filter value: canonical when it is a GUID text.
std::string ComparisonTextOfLiteral(const std::wstring& literal);

}  // namespace kdatastore
