// KItemsLib::KItem: one item, a new one with a GUID of its own. Its state lives in an
// ItemState shared with the property collections it hands out. Besides its public
// interfaces it answers the module-private IKItemInternal and IKItemBulk. Free-threaded.
#pragma once

#include <memory>

#include "ComBoundary.h"
#include "ItemState.h"
#include "KItemsBulk.h"
#include "KItemsInternal.h"
#include "KItemsLib.h"
#include "Resource.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"

class ATL_NO_VTABLE CKItem : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CKItem, &CLSID_KItem>,
                             public IDispatchImpl<IKItem, &IID_IKItem, &LIBID_KItemsLib, 1, 0>,
                             public kitems::SupportErrorInfo<&IID_IKItem, &IID_IKSerializable>,
                             public IKItemInternal,
                             public IKItemBulk {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_KITEM)
    DECLARE_NOT_AGGREGATABLE(CKItem)

    BEGIN_COM_MAP(CKItem)
    COM_INTERFACE_ENTRY(IKItem)
    COM_INTERFACE_ENTRY(IKSerializable)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IKItemInternal)
    COM_INTERFACE_ENTRY(IKItemBulk)
    END_COM_MAP()

    HRESULT FinalConstruct();

    // A new item over the given state (which nobody else holds yet).
    static HRESULT Create(std::shared_ptr<kitems::ItemState> state, IKItem** ppiItem);

    // IKSerializable
    STDMETHOD(Dump)(VARIANT vOptions, BSTR* pbstrText) override;
    // IKItem
    STDMETHOD(get_GUID)(BSTR* pVal) override;
    STDMETHOD(put_GUID)(BSTR newVal) override;
    STDMETHOD(get_SchemaType)(BSTR* pVal) override;
    STDMETHOD(put_SchemaType)(BSTR newVal) override;
    STDMETHOD(get_Properties)(IKProperties** ppiProperties) override;
    STDMETHOD(Clone)(VARIANT vOptions, IKItem** ppiClone) override;
    STDMETHOD(get_Modified)(VARIANT_BOOL* pVal) override;
    STDMETHOD(put_Modified)(VARIANT_BOOL newVal) override;
    // IKItemInternal
    std::shared_ptr<kitems::ItemState> State() override { return m_state; }
    // IKItemBulk
    STDMETHOD(Read)(IKItemBulkReader* reader) override;
    STDMETHOD(Fill)
    (const wchar_t* schemaType, ULONG schemaTypeLength, KItemPropertyIn* properties,
     ULONG count) override;

private:
    HRESULT Fail(HRESULT hr, const wchar_t* text) {
        return kitems::ReportError(CLSID_KItem, IID_IKItem, hr, text);
    }

    // Set before the object is handed out and never changed after.
    std::shared_ptr<kitems::ItemState> m_state;
};
