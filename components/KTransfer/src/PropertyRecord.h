// An item property in the device's own form: its (namespace, name), its VARIANT type
// and an exact byte form of its value, so that a stored item reads back equal and two
// items compare equal exactly when their properties do. Storable values: the empty and
// null VARIANTs, every integer, real, date, currency, boolean and error code, strings,
// and one-dimensional arrays of strings or 32-bit integers. Anything else (objects,
// references, other arrays) is refused with DISP_E_TYPEMISMATCH.
#pragma once

#include <string>
#include <vector>

#include "KItemsLib.h"

namespace ktransfer {

struct PropertyRecord {
    std::wstring ns;
    std::wstring name;
    VARTYPE vt = VT_EMPTY;
    std::string data;

    bool operator==(const PropertyRecord&) const = default;
};

PropertyRecord EncodeProperty(std::wstring name, std::wstring ns, const VARIANT& value);
// The value into *pValue (cleared first).
void DecodeValue(const PropertyRecord& record, VARIANT* pValue);

// Every property of the item, ordered by (namespace, name).
std::vector<PropertyRecord> ReadProperties(IKItem* piItem);
void WriteProperties(IKItem* piItem, const std::vector<PropertyRecord>& records);

}  // namespace ktransfer
