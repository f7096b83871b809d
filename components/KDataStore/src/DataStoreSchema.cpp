// Type tests by the store's schema, for items whether stored or not.
#include "DataStoreSchema.h"

#include "ItemConversion.h"

CComPtr<IKDataStoreSchema> CKDataStoreSchema::Create(std::shared_ptr<kdatastore::Store> store) {
    CComObject<CKDataStoreSchema>* object = nullptr;
    kdsmodule::ThrowIfFailed(CComObject<CKDataStoreSchema>::CreateInstance(&object),
                             L"making the store's schema object");
    object->m_store = std::move(store);
    return CComPtr<IKDataStoreSchema>(object);
}

STDMETHODIMP CKDataStoreSchema::IsOfType(IKItem* piItem, BSTR bstrSchemaType,
                                         VARIANT_BOOL* pbRetVal) {
    KDS_BEGIN
    kdsmodule::RequirePointer(pbRetVal, L"pbRetVal");
    *pbRetVal = VARIANT_FALSE;
    kdsmodule::RequirePointer(piItem, L"piItem");
    // Judged, not stored: an object value (an event's item, say) counts as carried.
    kdatastore::Record record =
        kdsmodule::RecordFromItem(piItem, kdsmodule::UnkeptValues::CountAsCarried);
    std::wstring_view type = bstrSchemaType
                                 ? std::wstring_view(bstrSchemaType, SysStringLen(bstrSchemaType))
                                 : std::wstring_view();
    *pbRetVal = m_store->IsOfType(record, type) ? VARIANT_TRUE : VARIANT_FALSE;
    KDS_END(CLSID_KDataStore, IID_IKDataStoreSchema)
}
