// The store's path, identity and schema registration, as the engine gives them.
#include "DataStoreInfo.h"

namespace {

// Raises bad_alloc, so it may be called only between KDS_BEGIN and KDS_END. Empty text gives an
// empty BSTR, not null, so a null result does mean that memory ran out. The caller owns the copy.
BSTR Copy(const std::wstring& text) {
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy) throw std::bad_alloc();
    return copy;
}

}  // namespace

CComPtr<IKDataStoreInfo> CKDataStoreInfo::Create(std::shared_ptr<kdatastore::Store> store) {
    CComObject<CKDataStoreInfo>* object = nullptr;
    kdsmodule::ThrowIfFailed(CComObject<CKDataStoreInfo>::CreateInstance(&object),
                             L"making the store's information object");
    // CreateInstance returns the object with no reference counted; the CComPtr below takes the
    // first one, after the store is in place.
    object->m_store = std::move(store);
    return CComPtr<IKDataStoreInfo>(object);
}

STDMETHODIMP CKDataStoreInfo::get_Path(BSTR* pVal) {
    KDS_BEGIN
    kdsmodule::RequirePointer(pVal, L"pVal");
    *pVal = Copy(m_store->Path());
    KDS_END(CLSID_KDataStore, IID_IKDataStoreInfo)
}

STDMETHODIMP CKDataStoreInfo::AddSchema(BSTR bstrSchemaXml) {
    // A null text is passed on as an empty one. The view points into the caller's BSTR and holds
    // for this call alone.
    KDS_BEGIN
    m_store->AddSchema(bstrSchemaXml ? std::wstring_view(bstrSchemaXml, SysStringLen(bstrSchemaXml))
                                     : std::wstring_view());
    KDS_END(CLSID_KDataStore, IID_IKDataStoreInfo)
}

STDMETHODIMP CKDataStoreInfo::get_ID(BSTR* pVal) {
    KDS_BEGIN
    kdsmodule::RequirePointer(pVal, L"pVal");
    *pVal = Copy(m_store->Id());
    KDS_END(CLSID_KDataStore, IID_IKDataStoreInfo)
}
