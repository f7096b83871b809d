// Between the item library and the engine: an item (IKItem) becomes a record as it enters
// the store, a record becomes a new item as it leaves it, and each property value crosses
// as a VARIANT of the same VARTYPE (Value.h lists the kinds; dates are the doubles
// stored). Properties in DATASTORE_NOSTORE_NS never become part of a record.
//
// Every function raises kdatastore::Error: DISP_E_BADVARTYPE for a value the store does
// not keep (an object, a currency, a multi-dimensional array, ...), naming the property;
// the failing HRESULT of an item call with that object's description. Safe on any thread.
#pragma once

#include <string>

#include "KItemsLib.h"
#include "atl/ComPtr.h"
#include "engine/Value.h"

namespace kdsmodule {

kdatastore::Value ValueFromVariant(const VARIANT& value);
// pValue receives a value of its own (the caller clears it).
void VariantFromValue(const kdatastore::Value& value, VARIANT* pValue);

// What becomes of a property value that the store does not keep.
enum class UnkeptValues {
    Refuse,  // the record is to be stored: fail
    // The record is only to be judged by the properties it carries: such a value counts
    // as carried (a non-empty placeholder stands in for it).
    CountAsCarried,
};

// The item's GUID, schema type and properties, in the item's order.
kdatastore::Record RecordFromItem(IKItem* piItem, UnkeptValues unkept = UnkeptValues::Refuse);

// The item's GUID text.
std::wstring GuidOfItem(IKItem* piItem);

// Makes items and enumerations with the item library's class factories, fetched once
// (a class-id lookup reads the registry). Any number of threads may use one maker.
class ItemMaker {
public:
    ItemMaker();
    // A new item with the record's GUID, schema type and properties.
    CComPtr<IKItem> Item(const kdatastore::Record& record) const;
    // A new enumeration of new items, in the records' order.
    CComPtr<IKEnum> Enum(const std::vector<kdatastore::Record>& records) const;

private:
    CComPtr<IClassFactory> m_items;
    CComPtr<IClassFactory> m_enums;
};

}  // namespace kdsmodule
