// An item's live property collection (IKProperties): every call reads or changes the
// item's own state, so changes made through it are changes of the item, seen by every
// other collection of the same item. Free-threaded.
#pragma once

#include <memory>

#include "ComBoundary.h"
#include "ItemState.h"
#include "KItemsLib.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"

class ATL_NO_VTABLE CKProperties
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<IKProperties, &IID_IKProperties, &LIBID_KItemsLib, 1, 0>,
      public kitems::SupportErrorInfo<&IID_IKProperties> {
public:
    BEGIN_COM_MAP(CKProperties)
    COM_INTERFACE_ENTRY(IKProperties)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    static HRESULT Create(std::shared_ptr<kitems::ItemState> state, IKProperties** ppiProperties);

    STDMETHOD(get_Property)(BSTR bstrName, BSTR bstrNamespace, VARIANT* pVal) override;
    STDMETHOD(put_Property)(BSTR bstrName, BSTR bstrNamespace, VARIANT newVal) override;
    STDMETHOD(get__NewEnum)(IUnknown** ppunkEnum) override;
    STDMETHOD(get_Count)(LONG* pVal) override;
    STDMETHOD(Add)(VARIANT vValue, BSTR bstrName, BSTR bstrNamespace) override;
    STDMETHOD(Remove)(BSTR bstrName, BSTR bstrNamespace) override;
    STDMETHOD(Clear)() override;
    STDMETHOD(HasProperty)(BSTR bstrName, BSTR bstrNamespace, VARIANT_BOOL* pbRetVal) override;

private:
    HRESULT Fail(HRESULT hr, const wchar_t* text) {
        return kitems::ReportError(CLSID_KItem, IID_IKProperties, hr, text);
    }

    // Set before the object is handed out and never changed after.
    std::shared_ptr<kitems::ItemState> m_state;
};
