// The store's one transaction, passed through to the engine, which keeps it per store
// object and per thread.
#include "DataStoreTransaction.h"

CComPtr<IKDataStoreTransaction> CKDataStoreTransaction::Create(
    std::shared_ptr<kdatastore::Store> store) {
    CComObject<CKDataStoreTransaction>* object = nullptr;
    kdsmodule::ThrowIfFailed(CComObject<CKDataStoreTransaction>::CreateInstance(&object),
                             L"making the store's transaction object");
    object->m_store = std::move(store);
    return CComPtr<IKDataStoreTransaction>(object);
}

STDMETHODIMP CKDataStoreTransaction::Begin() {
    KDS_BEGIN
    m_store->Begin();
    KDS_END(CLSID_KDataStore, IID_IKDataStoreTransaction)
}

STDMETHODIMP CKDataStoreTransaction::Commit() {
    KDS_BEGIN
    m_store->Commit();
    KDS_END(CLSID_KDataStore, IID_IKDataStoreTransaction)
}

STDMETHODIMP CKDataStoreTransaction::End() {
    KDS_BEGIN
    m_store->End();
    KDS_END(CLSID_KDataStore, IID_IKDataStoreTransaction)
}
