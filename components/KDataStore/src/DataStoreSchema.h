// The IKDataStoreSchema of an open store: which schema type an item counts as, by the
// store's schema. Made by IKDataStore::Schema over the store of that moment;
// free-threaded.
#pragma once

#include <memory>

#include "ComBoundary.h"
#include "KDataStoreLib.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"
#include "engine/Store.h"

class ATL_NO_VTABLE CKDataStoreSchema
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<IKDataStoreSchema, &IID_IKDataStoreSchema, &LIBID_KDataStoreLib, 1, 0>,
      public kdsmodule::SupportErrorInfo<&IID_IKDataStoreSchema> {
public:
    BEGIN_COM_MAP(CKDataStoreSchema)
    COM_INTERFACE_ENTRY(IKDataStoreSchema)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // Raises kdatastore::Error when the object cannot be made.
    static CComPtr<IKDataStoreSchema> Create(std::shared_ptr<kdatastore::Store> store);

    STDMETHOD(IsOfType)(IKItem* piItem, BSTR bstrSchemaType, VARIANT_BOOL* pbRetVal) override;

private:
    // Set before the object is handed out and never changed after.
    std::shared_ptr<kdatastore::Store> m_store;
};
