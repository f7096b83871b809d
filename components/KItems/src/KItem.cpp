// The item object: identity, schema type, modified mark and the door to its properties.
// The GUID is no field of its own but the METADATA_NS "GUID" property, so the two can
// never disagree. A new item's GUID is drawn only when someone looks for it (ItemState.h):
// a copy takes its source's, and a store that fills a new item sets it first.
#include "KItem.h"

#include "KProperties.h"
#include "ValueCompare.h"
#include "ValueText.h"

// Puts a COM face on one shared ItemState: calls check their out pointers, pass the work to
// m_state and turn a failed result into reported error text, while the bulk calls Read and Fill
// return bare codes. An item gets its state in one of two ways. FinalConstruct, run by ATL inside
// CreateInstance, gives it a fresh one; Create then replaces that with the state it was given,
// which is how Clone wraps its copy. The state must be in place before any other method runs,
// since none tests m_state for null.
HRESULT CKItem::FinalConstruct() {
    KITEMS_BEGIN
    m_state = kitems::ItemState::CreateForNewItem();
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

HRESULT CKItem::Create(std::shared_ptr<kitems::ItemState> state, IKItem** ppiItem) {
    *ppiItem = nullptr;
    CComObject<CKItem>* item = nullptr;
    HRESULT hr = CComObject<CKItem>::CreateInstance(&item);
    if (FAILED(hr)) return hr;
    item->m_state = std::move(state);
    // CreateInstance leaves the reference count at zero, so this QueryInterface takes the first
    // reference, and that one belongs to the caller.
    return item->QueryInterface(IID_IKItem, reinterpret_cast<void**>(ppiItem));
}

STDMETHODIMP CKItem::Dump(VARIANT /*vOptions*/, BSTR* pbstrText) {
    KITEMS_BEGIN
    if (!pbstrText) return Fail(E_POINTER, L"Dump needs a place for the text.");
    // The explicit length below keeps any embedded null characters. An empty text still yields an
    // allocated BSTR, so a null result can only mean that memory ran out.
    std::wstring text = kitems::StateText(*m_state);
    *pbstrText = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pbstrText ? S_OK : Fail(E_OUTOFMEMORY, L"Out of memory.");
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

STDMETHODIMP CKItem::get_GUID(BSTR* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"GUID needs a place for the value.");
    HRESULT hr = m_state->GetGuid(pVal);
    // Every success code of the state is folded into S_OK; callers never see another one from
    // here.
    return FAILED(hr) ? Fail(hr, L"The item's GUID cannot be read as text.") : S_OK;
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

STDMETHODIMP CKItem::put_GUID(BSTR newVal) {
    KITEMS_BEGIN
    HRESULT hr = m_state->SetGuid(kitems::BstrView(newVal));
    return FAILED(hr) ? Fail(hr, L"The item's GUID cannot be set.") : S_OK;
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

STDMETHODIMP CKItem::get_SchemaType(BSTR* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"SchemaType needs a place for the value.");
    // Pointer and length are taken from this local string, so both describe the same text even if
    // another thread sets the type meanwhile.
    std::wstring type = m_state->SchemaType();
    *pVal = SysAllocStringLen(type.data(), static_cast<UINT>(type.size()));
    return *pVal ? S_OK : Fail(E_OUTOFMEMORY, L"Out of memory.");
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

STDMETHODIMP CKItem::put_SchemaType(BSTR newVal) {
    KITEMS_BEGIN
    m_state->SetSchemaType(kitems::BstrView(newVal));
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

STDMETHODIMP CKItem::get_Properties(IKProperties** ppiProperties) {
    KITEMS_BEGIN
    if (!ppiProperties) return Fail(E_POINTER, L"Properties needs a place for the collection.");
    // The collection shares ownership of the state, so it goes on working after the item itself
    // has been released.
    HRESULT hr = CKProperties::Create(m_state, ppiProperties);
    return FAILED(hr) ? Fail(hr, L"The property collection cannot be made.") : S_OK;
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

STDMETHODIMP CKItem::Clone(VARIANT /*vOptions*/, IKItem** ppiClone) {
    KITEMS_BEGIN
    if (!ppiClone) return Fail(E_POINTER, L"Clone needs a place for the copy.");
    *ppiClone = nullptr;
    std::shared_ptr<kitems::ItemState> copy;
    HRESULT hr = m_state->Clone(copy);
    // Create runs only if the state could be copied; either failure ends in the same error text,
    // with *ppiClone still null.
    if (SUCCEEDED(hr)) hr = Create(std::move(copy), ppiClone);
    return FAILED(hr) ? Fail(hr, L"The item cannot be copied.") : S_OK;
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

STDMETHODIMP CKItem::get_Modified(VARIANT_BOOL* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"Modified needs a place for the value.");
    *pVal = m_state->Modified() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

// Any nonzero value counts as true, so a caller passing 1 sets the mark just as VARIANT_TRUE (-1)
// does.
STDMETHODIMP CKItem::put_Modified(VARIANT_BOOL newVal) {
    KITEMS_BEGIN
    m_state->SetModified(newVal != VARIANT_FALSE);
    return S_OK;
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

STDMETHODIMP CKItem::Read(IKItemBulkReader* reader) {
    KITEMS_BEGIN
    if (!reader) return E_POINTER;
    // Unlike the public methods, this passes on the state's result unchanged, other success codes
    // included, and adds no error text.
    return m_state->Read(*reader);
    KITEMS_END(CLSID_KItem, IID_IKItem)
}

// A null properties pointer is accepted only with a count of 0. The schema type comes with its
// length, so it needs no terminator.
STDMETHODIMP CKItem::Fill(const wchar_t* schemaType, ULONG schemaTypeLength,
                          KItemPropertyIn* properties, ULONG count) {
    KITEMS_BEGIN
    if (!properties && count > 0) return E_POINTER;
    return m_state->Fill(std::wstring_view(schemaType ? schemaType : L"", schemaTypeLength),
                         properties, count);
    KITEMS_END(CLSID_KItem, IID_IKItem)
}
