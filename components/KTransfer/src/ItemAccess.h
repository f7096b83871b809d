// Thin, throwing helpers over the item library (KItemsLib.h): making items and
// enumerations by class id, reading and writing one property, walking an enumeration.
// Every failure of the item library becomes a CKTransferError. Any thread may call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "KItemsLib.h"
#include "atl/Atl.h"

namespace ktransfer {

CComPtr<IKItem> NewItem();
CComPtr<IKEnum> NewEnum();

// Makes items and enumerations as NewItem and NewEnum do, through the item library's
// class factories, each fetched on first use and held from then on: the class lookup of
// every creation would cost more than the item. Holding a factory keeps the library
// loaded, as holding one of its items does. Any thread may call.
class CKItemMaker {
public:
    CKItemMaker() = default;
    CKItemMaker(const CKItemMaker&) = delete;
    CKItemMaker& operator=(const CKItemMaker&) = delete;

    CComPtr<IKItem> NewItem();
    CComPtr<IKEnum> NewEnum();

private:
    void Make(const CLSID& clsid, CComPtr<IClassFactory>& factory, REFIID iid, void** ppObject,
              const wchar_t* what);

    std::mutex m_mutex;  // guards m_items and m_enums being set; a leaf
    CComPtr<IClassFactory> m_items;
    CComPtr<IClassFactory> m_enums;
};

std::wstring ItemGuid(IKItem* piItem);
bool HasProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
// VT_EMPTY for an absent property.
CComVariant GetProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
void PutProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns, const VARIANT& value);
void RemoveProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
// The property as a 32-bit integer (any integer VARIANT); fallback when absent or not
// convertible.
LONG GetLongProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns, LONG fallback);
// True when the property is present and converts to a true boolean.
bool GetBoolProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
std::wstring GetStringProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns);

// The elements of an enumeration, in order; a null enumeration gives none. An element
// that is not an item fails with E_INVALIDARG.
std::vector<CComPtr<IKItem>> ItemsOf(IKEnum* piEnum);
void AppendItem(IKEnum* piEnum, IUnknown* piItem);

// The VARIANT as text ("" for empty, the conversion's text otherwise).
std::wstring VariantText(const VARIANT& value);

// A new GUID in braces, upper case.
std::wstring NewGuidText();

}  // namespace ktransfer
