// Helpers of the data-store text targets: a failure must be a syntax error naming its
// position, and parsed references must point at their text.
#pragma once

#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "engine/Filter.h"
#include "engine/StoreError.h"

namespace fuzz {

inline void CheckSyntaxError(const kdatastore::Error& e) {
    FUZZ_CHECK(e.Code() == KDS_E_SYNTAX, "code 0x%08X: %s", unsigned(e.Code()), e.what());
    FUZZ_CHECK(e.Message().find(L" at position ") != std::wstring::npos, "%s", e.what());
}

// A reference starts where it says, with its type's name, in the text it came from.
inline void CheckRefPosition(const kdatastore::PropertyRef& ref, std::wstring_view text) {
    FUZZ_CHECK(ref.position < text.size() && text.substr(ref.position).starts_with(ref.type),
               "reference %s.%s at %zu", Utf8(ref.type).c_str(), Utf8(ref.property).c_str(),
               ref.position);
}

inline bool SameRef(const kdatastore::PropertyRef& a, const kdatastore::PropertyRef& b) {
    return a.type == b.type && a.property == b.property;
}

inline std::wstring OrderText(const kdatastore::Order& order) {
    return L"ORDER BY " + order.ref.type + L"." + order.ref.property +
           (order.descending ? L" DESC" : L"");
}

}  // namespace fuzz
