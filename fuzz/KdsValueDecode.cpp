// The decoder of stored values, as a damaged database hands them over: any VARTYPE and
// columns either fail as a storage error or give a value of that VARTYPE, which encodes
// and decodes again to itself, with the comparison text its encoding gives.
//
// Input: VARTYPE (2 bytes), column kind (1), integer (8), double (8), whether a
// comparison text is there (1), the length of the value bytes (2), the value bytes,
// then the comparison text.
#include <cstring>

#include "FuzzSupport.h"
#include "engine/StoreError.h"
#include "engine/ValueCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kdatastore::StoredValue;
    fuzz::Choices in(data, size);
    VARTYPE type = in.U16();
    StoredValue stored;
    stored.kind = static_cast<StoredValue::Kind>(in.Byte() % 5);
    stored.integer = static_cast<std::int64_t>(in.U64());
    std::uint64_t bits = in.U64();
    std::memcpy(&stored.real, &bits, sizeof bits);
    bool hasComparison = in.Bool();
    stored.bytes = std::string(in.Take(in.U16()));
    std::optional<std::string> comparison;
    if (hasComparison) comparison = std::string(in.Rest());

    kdatastore::Value value;
    try {
        value = kdatastore::DecodeValue(type, stored, comparison);
    } catch (const kdatastore::Error& e) {
        FUZZ_CHECK(e.Code() == KDS_E_STORAGE, "code 0x%08X: %s", unsigned(e.Code()), e.what());
        return 0;
    }
    FUZZ_CHECK(value.Type() == type, "VARTYPE %u decoded as %u", unsigned(type),
               unsigned(value.Type()));
    kdatastore::EncodedValue encoded = kdatastore::EncodeValue(value);
    FUZZ_CHECK(encoded.type == type, "VARTYPE %u encoded as %u", unsigned(type),
               unsigned(encoded.type));
    kdatastore::Value again = kdatastore::DecodeValue(encoded.type, encoded.stored, encoded.comparison);
    FUZZ_CHECK(again == value, "VARTYPE %u does not decode to itself", unsigned(type));
    FUZZ_CHECK(kdatastore::EncodeValue(again).comparison == encoded.comparison,
               "VARTYPE %u: another comparison text", unsigned(type));
    FUZZ_CHECK(encoded.comparison.has_value() == !value.IsEmpty(),
               "VARTYPE %u: a comparison text only for a value", unsigned(type));
    return 0;
}
