// One property of a property enumeration.
#include "KProperty.h"

// Wraps one name, namespace and value in an object whose getters hand out fresh copies. Create
// empties the caller's PropertyData into the new object before anyone else can reach it; nothing
// changes it afterwards, so the getters read it without a lock.
HRESULT CKProperty::Create(kitems::PropertyData& data, IUnknown** ppunkProperty) {
    *ppunkProperty = nullptr;
    CComObject<CKProperty>* property = nullptr;
    HRESULT hr = CComObject<CKProperty>::CreateInstance(&property);
    if (FAILED(hr)) return hr;
    property->m_data.name = std::move(data.name);
    property->m_data.ns = std::move(data.ns);
    // Swapping the plain VARIANT structs moves ownership without VariantCopy, so nothing is
    // duplicated and this step cannot fail.
    std::swap(static_cast<VARIANT&>(property->m_data.value), static_cast<VARIANT&>(data.value));
    return property->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(ppunkProperty));
}

STDMETHODIMP CKProperty::get_Name(BSTR* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"Name needs a place for the value.");
    *pVal = SysAllocStringLen(m_data.name.data(), static_cast<UINT>(m_data.name.size()));
    return *pVal ? S_OK : Fail(E_OUTOFMEMORY, L"Out of memory.");
    KITEMS_END(CLSID_KItem, IID_IKProperty)
}

STDMETHODIMP CKProperty::get_Value(VARIANT* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"Value needs a place for the value.");
    // VariantCopy clears its target first; without this, leftover bytes in the caller's VARIANT
    // could be freed as if they were a value.
    VariantInit(pVal);
    HRESULT hr = VariantCopy(pVal, &m_data.value);
    return FAILED(hr) ? Fail(hr, L"The property value cannot be copied.") : S_OK;
    KITEMS_END(CLSID_KItem, IID_IKProperty)
}

STDMETHODIMP CKProperty::get_Namespace(BSTR* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"Namespace needs a place for the value.");
    *pVal = SysAllocStringLen(m_data.ns.data(), static_cast<UINT>(m_data.ns.size()));
    return *pVal ? S_OK : Fail(E_OUTOFMEMORY, L"Out of memory.");
    KITEMS_END(CLSID_KItem, IID_IKProperty)
}
