// The item-library helpers of the transfer component: every call on an item or an
// enumeration goes through here, so that a failing call always carries its message.
#include "ItemAccess.h"

#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

CComPtr<IKItem> NewItem() {
    CComPtr<IKItem> item;
    Check(CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                           reinterpret_cast<void**>(&item)),
          L"The item library could not make an item.");
    return item;
}

CComPtr<IKEnum> NewEnum() {
    CComPtr<IKEnum> items;
    Check(CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                           reinterpret_cast<void**>(&items)),
          L"The item library could not make an enumeration.");
    return items;
}

// The caller passes the factory member that belongs to clsid. If the lookup fails, the exception
// leaves the member unset and the next call tries again.
void CKItemMaker::Make(const CLSID& clsid, CComPtr<IClassFactory>& factory, REFIID iid,
                       void** ppObject, const wchar_t* what) {
    IClassFactory* piFactory;
    {
        // The lock covers only the lookup and the reading of the pointer. CreateInstance runs
        // after it is released, so threads making objects do not wait for one another.
        std::lock_guard lock(m_mutex);
        if (!factory)
            Check(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  what);
        // Once set, the factory stays until the maker goes.
        piFactory = factory;
    }
    Check(piFactory->CreateInstance(nullptr, iid, ppObject), what);
}

CComPtr<IKItem> CKItemMaker::NewItem() {
    CComPtr<IKItem> item;
    Make(CLSID_KItem, m_items, IID_IKItem, reinterpret_cast<void**>(&item),
         L"The item library could not make an item.");
    return item;
}

CComPtr<IKEnum> CKItemMaker::NewEnum() {
    CComPtr<IKEnum> items;
    Make(CLSID_KEnum, m_enums, IID_IKEnum, reinterpret_cast<void**>(&items),
         L"The item library could not make an enumeration.");
    return items;
}

// A null string from the item gives an empty text rather than an error. The length comes from the
// BSTR itself, not from a search for a terminator.
std::wstring ItemGuid(IKItem* piItem) {
    CheckPointer(piItem, L"No item.");
    CComBSTR guid;
    Check(piItem->get_GUID(&guid), L"The item's GUID could not be read.");
    return guid.m_str ? std::wstring(guid.m_str, SysStringLen(guid.m_str)) : std::wstring();
}

namespace {

// Guards against a null item and also against a call that succeeds but hands back no collection,
// so the helpers below can use the result without a test. The returned pointer holds a count,
// which keeps the collection alive through a chained call.
CComPtr<IKProperties> PropertiesOf(IKItem* piItem) {
    CheckPointer(piItem, L"No item.");
    CComPtr<IKProperties> properties;
    Check(piItem->get_Properties(&properties), L"The item's properties could not be read.");
    CheckPointer(properties.p, L"The item has no property collection.");
    return properties;
}

}  // namespace

bool HasProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    VARIANT_BOOL has = VARIANT_FALSE;
    Check(PropertiesOf(piItem)->HasProperty(CComBSTR(name), CComBSTR(ns), &has),
          L"The item could not be asked for a property.");
    return has != VARIANT_FALSE;
}

CComVariant GetProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComVariant value;
    Check(PropertiesOf(piItem)->get_Property(CComBSTR(name), CComBSTR(ns), &value),
          L"An item property could not be read.");
    return value;
}

void PutProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns, const VARIANT& value) {
    Check(PropertiesOf(piItem)->put_Property(CComBSTR(name), CComBSTR(ns), value),
          L"An item property could not be written.");
}

void RemoveProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    Check(PropertiesOf(piItem)->Remove(CComBSTR(name), CComBSTR(ns)),
          L"An item property could not be removed.");
}

// The fallback covers an absent property and a value that will not convert, such as the text "abc"
// or a 64-bit 3000000000, which is too large for VT_I4. A failing call on the item still throws.
// Presence and value are read by two separate calls, so they are not one atomic step.
LONG GetLongProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns, LONG fallback) {
    if (!HasProperty(piItem, name, ns)) return fallback;
    CComVariant value = GetProperty(piItem, name, ns);
    CComVariant converted;
    if (FAILED(VariantChangeType(&converted, &value, 0, VT_I4))) return fallback;
    return converted.lVal;
}

// Absent and unconvertible both read as false, so a caller that must tell them apart has to ask
// HasProperty.
bool GetBoolProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    if (!HasProperty(piItem, name, ns)) return false;
    CComVariant value = GetProperty(piItem, name, ns);
    CComVariant converted;
    if (FAILED(VariantChangeType(&converted, &value, 0, VT_BOOL))) return false;
    return converted.boolVal != VARIANT_FALSE;
}

std::wstring GetStringProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    if (!HasProperty(piItem, name, ns)) return {};
    return VariantText(GetProperty(piItem, name, ns));
}

// All or nothing: one bad element throws and the items gathered so far are released. The count is
// read once, before the walk, and indexes start at zero.
std::vector<CComPtr<IKItem>> ItemsOf(IKEnum* piEnum) {
    std::vector<CComPtr<IKItem>> items;
    if (piEnum == nullptr) return items;
    LONG count = 0;
    Check(piEnum->get_Count(&count), L"The enumeration could not be counted.");
    for (LONG i = 0; i < count; ++i) {
        CComVariant index(static_cast<int>(i), VT_INT);
        CComVariant element;
        Check(piEnum->get_Item(index, &element), L"An enumeration element could not be read.");
        CComPtr<IKItem> item;
        // Both VARIANT types hold a pointer that can be used as IUnknown. The result of
        // QueryInterface is not tested because a refusal leaves item null, which the next check
        // reports along with elements of other types.
        if ((element.vt == VT_UNKNOWN || element.vt == VT_DISPATCH) && element.punkVal != nullptr)
            element.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item));
        if (!item) Fail(E_INVALIDARG, L"An enumeration element is not an item.");
        items.push_back(item);
    }
    return items;
}

void AppendItem(IKEnum* piEnum, IUnknown* piItem) {
    CComVariant element(piItem);
    CComVariant missing;
    // VT_ERROR with DISP_E_PARAMNOTFOUND is the COM convention for an optional argument that was
    // left out; an empty VARIANT would instead count as a value that was passed.
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    Check(piEnum->Add(element, missing), L"An item could not be added to an enumeration.");
}

// Does not throw for a value without a text form: a failed conversion gives the same empty string
// as VT_EMPTY and VT_NULL. Callers such as GetStringProperty therefore cannot tell these cases
// apart.
std::wstring VariantText(const VARIANT& value) {
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) return {};
    CComVariant text;
    if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)) || text.bstrVal == nullptr) return {};
    return std::wstring(text.bstrVal, SysStringLen(text.bstrVal));
}

std::wstring NewGuidText() {
    GUID guid;
    Check(CoCreateGuid(&guid), L"No GUID could be made.");
    // The braced form takes 38 characters and a terminator, so 64 leaves room. CopyIntoFolder
    // relies on the braces being the first and last characters.
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    return text;
}

}  // namespace ktransfer
