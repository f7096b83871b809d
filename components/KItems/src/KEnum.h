// KItemsLib::KEnum: an ordered list of objects (normally items), indexed from 0 and
// optionally keyed; the state and its indexes are an EnumCore. Free-threaded.
#pragma once

#include <memory>
#include <vector>

#include "ComBoundary.h"
#include "EnumCore.h"
#include "KItemsInternal.h"
#include "KItemsLib.h"
#include "Resource.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"

class ATL_NO_VTABLE CKEnum : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CKEnum, &CLSID_KEnum>,
                             public IDispatchImpl<IKEnum, &IID_IKEnum, &LIBID_KItemsLib, 1, 0>,
                             public kitems::SupportErrorInfo<&IID_IKEnum, &IID_IKSerializable>,
                             public IKEnumInternal {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_KENUM)
    DECLARE_NOT_AGGREGATABLE(CKEnum)

    BEGIN_COM_MAP(CKEnum)
    COM_INTERFACE_ENTRY(IKEnum)
    COM_INTERFACE_ENTRY(IKSerializable)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IKEnumInternal)
    END_COM_MAP()

    HRESULT FinalConstruct();

    // A new enumeration of the objects, in order, without keys.
    static HRESULT Create(const std::vector<CComPtr<IUnknown>>& objects, IKEnum** ppiEnum);

    // IKSerializable
    STDMETHOD(Dump)(VARIANT vOptions, BSTR* pbstrText) override;
    // IKEnum
    STDMETHOD(get_Item)(VARIANT vIndex, VARIANT* pVal) override;
    STDMETHOD(put_Item)(VARIANT vIndex, VARIANT newVal) override;
    STDMETHOD(Add)(VARIANT vItem, VARIANT vKey) override;
    STDMETHOD(Remove)(VARIANT vIndex) override;
    STDMETHOD(get_Count)(LONG* pVal) override;
    STDMETHOD(Clear)() override;
    STDMETHOD(Append)(IKEnum* piOther) override;
    STDMETHOD(Find)(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue, IKItem** ppiItem) override;
    STDMETHOD(FindAll)
    (BSTR bstrName, BSTR bstrNamespace, VARIANT vValue, IKEnum** ppiItems) override;
    // IKEnumInternal
    std::shared_ptr<kitems::EnumCore> Core() override { return m_core; }

private:
    HRESULT Fail(HRESULT hr, const wchar_t* text) {
        return kitems::ReportError(CLSID_KEnum, IID_IKEnum, hr, text);
    }
    HRESULT FailIndex(HRESULT hr);

    // Made in FinalConstruct and never replaced.
    std::shared_ptr<kitems::EnumCore> m_core;
};
