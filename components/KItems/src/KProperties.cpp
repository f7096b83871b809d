// The property collection: a thin COM face over the item's state. A null BSTR name or
// namespace is the empty string, as a null BSTR always is.
#include "KProperties.h"

#include "KProperty.h"
#include "KPropertyEnum.h"
#include "ValueCompare.h"

using kitems::BstrView;

// Forwards each call to the ItemState given here, so the collection keeps no properties of its own
// and needs no refresh when the item changes. Create must set the state before handing the object
// out, because the methods use it unchecked. Enumeration is the exception to this live view: it
// copies the properties first and wraps the copies in objects of their own.
HRESULT CKProperties::Create(std::shared_ptr<kitems::ItemState> state,
                             IKProperties** ppiProperties) {
    *ppiProperties = nullptr;
    CComObject<CKProperties>* properties = nullptr;
    HRESULT hr = CComObject<CKProperties>::CreateInstance(&properties);
    if (FAILED(hr)) return hr;
    properties->m_state = std::move(state);
    return properties->QueryInterface(IID_IKProperties, reinterpret_cast<void**>(ppiProperties));
}

STDMETHODIMP CKProperties::get_Property(BSTR bstrName, BSTR bstrNamespace, VARIANT* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"Property needs a place for the value.");
    // An absent property is VT_EMPTY, and no failure.
    HRESULT hr = m_state->Get(BstrView(bstrName), BstrView(bstrNamespace), pVal);
    return FAILED(hr) ? Fail(hr, L"The property value cannot be copied.") : S_OK;
    KITEMS_END(CLSID_KItem, IID_IKProperties)
}

STDMETHODIMP CKProperties::put_Property(BSTR bstrName, BSTR bstrNamespace, VARIANT newVal) {
    KITEMS_BEGIN
    HRESULT hr = m_state->Put(BstrView(bstrName), BstrView(bstrNamespace), newVal);
    return FAILED(hr) ? Fail(hr, L"The property value cannot be copied.") : S_OK;
    KITEMS_END(CLSID_KItem, IID_IKProperties)
}

// Runs in three steps: snapshot the state, wrap each entry in a CKProperty, and give the finished
// list to an enumerator. Later changes to the item therefore neither disturb a running loop nor
// show up in it.
STDMETHODIMP CKProperties::get__NewEnum(IUnknown** ppunkEnum) {
    KITEMS_BEGIN
    if (!ppunkEnum) return Fail(E_POINTER, L"_NewEnum needs a place for the enumerator.");
    *ppunkEnum = nullptr;
    std::vector<kitems::PropertyData> properties;
    HRESULT hr = m_state->Snapshot(properties);
    if (FAILED(hr)) return Fail(hr, L"The property values cannot be copied.");
    // All elements start as VT_EMPTY. If a later step fails, their destructors release the
    // property objects made so far.
    auto elements = std::make_shared<CKPropertyEnum::Elements>(properties.size());
    for (size_t i = 0; i < properties.size(); ++i) {
        IUnknown* property = nullptr;
        // Moves the entry's data out of the snapshot, so properties[i] must not be read
        // afterwards. The reference returned passes straight to the element, without a further
        // AddRef.
        hr = CKProperty::Create(properties[i], &property);
        if (FAILED(hr)) return Fail(hr, L"The property enumerator cannot be made.");
        (*elements)[i].vt = VT_UNKNOWN;
        (*elements)[i].punkVal = property;
    }
    IEnumVARIANT* enumerator = nullptr;
    hr = CKPropertyEnum::Create(std::move(elements), 0, &enumerator);
    if (FAILED(hr)) return Fail(hr, L"The property enumerator cannot be made.");
    *ppunkEnum = enumerator;
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKProperties)
}

STDMETHODIMP CKProperties::get_Count(LONG* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"Count needs a place for the value.");
    *pVal = m_state->Count();
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKProperties)
}

// Only the argument order differs: the value comes first here. A name already present is treated
// just as in an assignment.
STDMETHODIMP CKProperties::Add(VARIANT vValue, BSTR bstrName, BSTR bstrNamespace) {
    return put_Property(bstrName, bstrNamespace, vValue);
}

// Returns S_OK whether or not the property was there; a caller who needs to know asks HasProperty
// first.
STDMETHODIMP CKProperties::Remove(BSTR bstrName, BSTR bstrNamespace) {
    KITEMS_BEGIN
    m_state->Remove(BstrView(bstrName), BstrView(bstrNamespace));
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKProperties)
}

STDMETHODIMP CKProperties::Clear() {
    KITEMS_BEGIN
    m_state->Clear();
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKProperties)
}

// Absence is an answer, not an error: VARIANT_FALSE comes back with S_OK.
STDMETHODIMP CKProperties::HasProperty(BSTR bstrName, BSTR bstrNamespace, VARIANT_BOOL* pbRetVal) {
    KITEMS_BEGIN
    if (!pbRetVal) return Fail(E_POINTER, L"HasProperty needs a place for the answer.");
    *pbRetVal =
        m_state->Has(BstrView(bstrName), BstrView(bstrNamespace)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKProperties)
}
