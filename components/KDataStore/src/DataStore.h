// KDataStoreLib::KDataStore: a data-store object, opened with IKDataStore::Open on one
// store (the engine's kdatastore::Store) and serving it; Info, Schema and Transaction
// hand out small objects over the same store. Free-threaded: every method may be called
// from any thread, also while another runs. Opening again moves the object to the new
// store; objects handed out before keep the store they were made for.
#pragma once

#include <memory>

#include "ComBoundary.h"
#include "ItemConversion.h"
#include "KDataStoreLib.h"
#include "Resource.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"
#include "engine/Store.h"

class ATL_NO_VTABLE CKDataStore
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CKDataStore, &CLSID_KDataStore>,
      public IDispatchImpl<IKDataStore, &IID_IKDataStore, &LIBID_KDataStoreLib, 1, 0>,
      public kdsmodule::SupportErrorInfo<&IID_IKDataStore> {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_KDATASTORE)
    DECLARE_NOT_AGGREGATABLE(CKDataStore)

    BEGIN_COM_MAP(CKDataStore)
    COM_INTERFACE_ENTRY(IKDataStore)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    STDMETHOD(Open)(VARIANT vPath, VARIANT vMode, VARIANT vOptions) override;
    STDMETHOD(Add)(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) override;
    STDMETHOD(Update)(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) override;
    STDMETHOD(Delete)(IUnknown* punkItems) override;
    STDMETHOD(Query)
    (BSTR bstrSelector, VARIANT vFilter, VARIANT vOrder, IKEnum** ppiResult) override;
    STDMETHOD(get_Info)(IKDataStoreInfo** ppiInfo) override;
    STDMETHOD(get_Schema)(IKDataStoreSchema** ppiSchema) override;
    STDMETHOD(get_Transaction)(IKDataStoreTransaction** ppiTransaction) override;

private:
    // The open store; KDS_E_NOTOPEN before Open.
    std::shared_ptr<kdatastore::Store> OpenStore();
    // The maker of the items this object hands out, made on first use.
    std::shared_ptr<const kdsmodule::ItemMaker> Maker();

    // Both guarded by the object's own critical section (CComObjectRootEx::Lock), held
    // only to read or replace a pointer: calls on the store and the maker run without it.
    std::shared_ptr<kdatastore::Store> m_store;
    std::shared_ptr<const kdsmodule::ItemMaker> m_maker;
};
