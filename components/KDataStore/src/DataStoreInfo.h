// The IKDataStoreInfo of an open store: its file path, its identity and the registration
// of schema types. Made by IKDataStore::Info over the store of that moment; free-threaded.
#pragma once

#include <memory>

#include "ComBoundary.h"
#include "KDataStoreLib.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"
#include "engine/Store.h"

class ATL_NO_VTABLE CKDataStoreInfo
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<IKDataStoreInfo, &IID_IKDataStoreInfo, &LIBID_KDataStoreLib, 1, 0>,
      public kdsmodule::SupportErrorInfo<&IID_IKDataStoreInfo> {
public:
    BEGIN_COM_MAP(CKDataStoreInfo)
    COM_INTERFACE_ENTRY(IKDataStoreInfo)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // Raises kdatastore::Error when the object cannot be made.
    static CComPtr<IKDataStoreInfo> Create(std::shared_ptr<kdatastore::Store> store);

    STDMETHOD(get_Path)(BSTR* pVal) override;
    STDMETHOD(AddSchema)(BSTR bstrSchemaXml) override;
    STDMETHOD(get_ID)(BSTR* pVal) override;

private:
    // Set before the object is handed out and never changed after.
    std::shared_ptr<kdatastore::Store> m_store;
};
