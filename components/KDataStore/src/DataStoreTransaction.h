// The IKDataStoreTransaction of an open store: its one transaction, which belongs to the
// thread that began it (Store.h says how other threads' writes wait for it). Made by
// IKDataStore::Transaction over the store of that moment; every such object of one store
// object is the same transaction. Free-threaded.
#pragma once

#include <memory>

#include "ComBoundary.h"
#include "KDataStoreLib.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"
#include "engine/Store.h"

class ATL_NO_VTABLE CKDataStoreTransaction
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<IKDataStoreTransaction, &IID_IKDataStoreTransaction,
                           &LIBID_KDataStoreLib, 1, 0>,
      public kdsmodule::SupportErrorInfo<&IID_IKDataStoreTransaction> {
public:
    BEGIN_COM_MAP(CKDataStoreTransaction)
    COM_INTERFACE_ENTRY(IKDataStoreTransaction)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // Raises kdatastore::Error when the object cannot be made.
    static CComPtr<IKDataStoreTransaction> Create(std::shared_ptr<kdatastore::Store> store);

    STDMETHOD(Begin)() override;
    STDMETHOD(Commit)() override;
    STDMETHOD(End)() override;

private:
    // Set before the object is handed out and never changed after.
    std::shared_ptr<kdatastore::Store> m_store;
};
