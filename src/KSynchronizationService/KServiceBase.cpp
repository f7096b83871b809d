// The COM calls of the service base, shared by every instance of the template: each
// turns a failed HRESULT into a _com_error carrying the callee's error information and a
// null interface into E_POINTER, so that the calling member's handler chain builds the
// chain from them.
#include "KSynchronizationService/KServiceBase.h"

namespace {

template <class I>
void Check(HRESULT hr, I* pi) {
    if (FAILED(hr)) _com_issue_errorex(hr, pi, IidOf<I>());
}

template <class I>
I* Use(I* pi) {
    if (!pi) _com_issue_error(E_POINTER);
    return pi;
}

}  // namespace

CComVariant CKServiceCalls::Missing() {
    CComVariant v;
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

CComPtr<IUnknown> CKServiceCalls::IdentityOf(IUnknown* punk) {
    CComPtr<IUnknown> identity;
    Check(Use(punk)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), punk);
    return identity;
}

CComPtr<IKItem> CKServiceCalls::NewItem() {
    CComPtr<IUnknown> created =
        CJCOMUtils::CreateObject(CLSID_KItem, L"KItemsLib::KItem", CLSCTX_ALL);
    CComPtr<IKItem> piItem;
    created.QueryInterface(&piItem);
    return piItem;
}

CComPtr<IKEnum> CKServiceCalls::NewEnum() {
    CComPtr<IUnknown> created =
        CJCOMUtils::CreateObject(CLSID_KEnum, L"KItemsLib::KEnum", CLSCTX_ALL);
    CComPtr<IKEnum> piEnum;
    created.QueryInterface(&piEnum);
    return piEnum;
}

CComPtr<IKProperties> CKServiceCalls::Properties(IKItem* piItem) {
    CComPtr<IKProperties> piProperties;
    Check(Use(piItem)->get_Properties(&piProperties), piItem);
    Use(piProperties.p);
    return piProperties;
}

bool CKServiceCalls::HasProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> piProperties = Properties(piItem);
    VARIANT_BOOL bHas = VARIANT_FALSE;
    Check(piProperties->HasProperty(CComBSTR(name), CComBSTR(ns), &bHas), piProperties.p);
    return bHas != VARIANT_FALSE;
}

CComVariant CKServiceCalls::GetProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> piProperties = Properties(piItem);
    CComVariant value;
    Check(piProperties->get_Property(CComBSTR(name), CComBSTR(ns), &value), piProperties.p);
    return value;
}

void CKServiceCalls::PutProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns,
                                 const VARIANT& value) {
    CComPtr<IKProperties> piProperties = Properties(piItem);
    Check(piProperties->put_Property(CComBSTR(name), CComBSTR(ns), value), piProperties.p);
}

std::wstring CKServiceCalls::ToText(const VARIANT& value) {
    if (value.vt == VT_BSTR)
        return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
                             : std::wstring();
    CComVariant text;
    HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    if (FAILED(hr)) _com_issue_error(hr);
    return text.bstrVal ? std::wstring(text.bstrVal, SysStringLen(text.bstrVal)) : std::wstring();
}

CComPtr<IKItem> CKServiceCalls::Configuration(IKTransferInfo* piInfo) {
    CComPtr<IKItem> piConfiguration;
    Check(Use(piInfo)->get_Configuration(&piConfiguration), piInfo);
    return piConfiguration;
}

CComVariant CKServiceCalls::AcceptedTypes(IKTransferInfo* piInfo) {
    CComVariant types;
    Check(Use(piInfo)->get_AcceptedTypes(&types), piInfo);
    return types;
}

bool CKServiceCalls::QueryCapability(IKTransfer* piTransfer, LONG nCapability) {
    VARIANT_BOOL bAnswer = VARIANT_FALSE;
    Check(Use(piTransfer)->QueryCapability(nCapability, &bAnswer), piTransfer);
    return bAnswer != VARIANT_FALSE;
}

std::wstring CKServiceCalls::DataStoreID(IKDataStore* piDS) {
    CComPtr<IKDataStoreInfo> piInfo;
    Check(Use(piDS)->get_Info(&piInfo), piDS);
    CComBSTR id;
    Check(Use(piInfo.p)->get_ID(&id), piInfo.p);
    return id.m_str ? std::wstring(id.m_str, id.Length()) : std::wstring();
}

CComPtr<IKItemPlugin> CKServiceCalls::GetPlugin(IKItemPluginFactory* piFactory, IKItem* piItem) {
    CComPtr<IKItemPlugin> piPlugin;
    Check(Use(piFactory)->GetPlugin(piItem, &piPlugin), piFactory);
    return piPlugin;
}
