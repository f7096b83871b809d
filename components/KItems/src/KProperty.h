// One property as the property enumerator hands it out (IKProperty): a copy of name,
// namespace and value taken when the enumerator was made. Immutable, so free-threaded.
#pragma once

#include "ComBoundary.h"
#include "ItemState.h"
#include "KItemsLib.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"

class ATL_NO_VTABLE CKProperty
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<IKProperty, &IID_IKProperty, &LIBID_KItemsLib, 1, 0>,
      public kitems::SupportErrorInfo<&IID_IKProperty> {
public:
    BEGIN_COM_MAP(CKProperty)
    COM_INTERFACE_ENTRY(IKProperty)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // Takes over the data.
    static HRESULT Create(kitems::PropertyData& data, IUnknown** ppunkProperty);

    STDMETHOD(get_Name)(BSTR* pVal) override;
    STDMETHOD(get_Value)(VARIANT* pVal) override;
    STDMETHOD(get_Namespace)(BSTR* pVal) override;

private:
    HRESULT Fail(HRESULT hr, const wchar_t* text) {
        return kitems::ReportError(CLSID_KItem, IID_IKProperty, hr, text);
    }

    kitems::PropertyData m_data;  // set before the object is handed out
};
