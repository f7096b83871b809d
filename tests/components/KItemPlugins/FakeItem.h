// A stand-in for a KItems item: a property bag answering IKItem and IKProperties just
// far enough for the plug-ins ("ItemType", "URI"), and able to fail on demand.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "KItemsLib.h"
#include "atl/Atl.h"

namespace kitemplugins_test {

// Serves as both an item and its own property bag. Make fills the map and sets the failure code;
// get_Properties then hands out the same object as IKProperties, and get_Property and HasProperty
// look the values up by (name, namespace). Nothing locks the map, so concurrent readers depend on
// no write happening after Make returns. The remaining methods answer E_NOTIMPL.
class ATL_NO_VTABLE CFakeItem : public CComObjectRootEx<CComMultiThreadModel>,
                                public IKItem,
                                public IKProperties {
public:
    BEGIN_COM_MAP(CFakeItem)
    COM_INTERFACE_ENTRY(IKItem)
    COM_INTERFACE_ENTRY(IKProperties)
    END_COM_MAP()

    // A new item holding the given text properties, (name, namespace) first.
    static CComPtr<IKItem> Make(
        const std::map<std::pair<std::wstring, std::wstring>, std::wstring>& properties,
        HRESULT failure = S_OK) {
        CComObject<CFakeItem>* item = nullptr;
        if (FAILED(CComObject<CFakeItem>::CreateInstance(&item))) return nullptr;
        // CreateInstance leaves the reference count at zero, so this pointer takes the first
        // reference and keeps the item alive while it is filled.
        CComPtr<IKItem> result(item);
        for (const auto& [key, text] : properties) item->m_values[key] = CComVariant(text.c_str());
        item->m_failure = failure;
        return result;
    }

    // IDispatch: not needed by the plug-ins.
    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IKItem
    STDMETHOD(Dump)(VARIANT, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_GUID)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(put_GUID)(BSTR) override { return E_NOTIMPL; }
    STDMETHOD(get_SchemaType)(BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(put_SchemaType)(BSTR) override { return E_NOTIMPL; }
    STDMETHOD(get_Properties)(IKProperties** ppiProperties) override {
        // Only a failing HRESULT has an effect: a success code such as S_FALSE lets the call go
        // on. On failure the output pointer is left untouched, and the error text is recorded for
        // the caller to fetch.
        if (FAILED(m_failure)) {
            AtlReportError(CLSID_NULL, L"The fake item fails.", IID_IKItem, m_failure);
            return m_failure;
        }
        *ppiProperties = this;
        // The caller gets its own reference and must release it; the item lives until both
        // interface pointers are gone.
        AddRef();
        return S_OK;
    }
    STDMETHOD(Clone)(VARIANT, IKItem**) override { return E_NOTIMPL; }
    STDMETHOD(get_Modified)(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHOD(put_Modified)(VARIANT_BOOL) override { return E_NOTIMPL; }

    // IKProperties
    STDMETHOD(get_Property)(BSTR bstrName, BSTR bstrNamespace, VARIANT* pVal) override {
        // This initialises without clearing, so a value already held by the caller's VARIANT would
        // leak.
        VariantInit(pVal);
        // A null name or namespace is looked up as an empty string, and the match is
        // case-sensitive.
        auto it = m_values.find({bstrName ? bstrName : L"", bstrNamespace ? bstrNamespace : L""});
        // An absent property is no error: the result is S_OK with VT_EMPTY. A found one is copied,
        // so the caller clears its own string.
        return it == m_values.end() ? S_OK : VariantCopy(pVal, &it->second);
    }
    STDMETHOD(put_Property)(BSTR, BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(get__NewEnum)(IUnknown**) override { return E_NOTIMPL; }
    STDMETHOD(get_Count)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(Add)(VARIANT, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHOD(Remove)(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHOD(Clear)() override { return E_NOTIMPL; }
    STDMETHOD(HasProperty)(BSTR bstrName, BSTR bstrNamespace, VARIANT_BOOL* pbRetVal) override {
        *pbRetVal = m_values.count({bstrName ? bstrName : L"", bstrNamespace ? bstrNamespace : L""})
                        ? VARIANT_TRUE
                        : VARIANT_FALSE;
        return S_OK;
    }

private:
    // Written only while the item is made, before it is shared.
    std::map<std::pair<std::wstring, std::wstring>, CComVariant> m_values;
    HRESULT m_failure = S_OK;
};

}  // namespace kitemplugins_test
