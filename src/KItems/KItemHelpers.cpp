// Item merging. The right item's properties are held in a map keyed by the pair (name,
// namespace) while the left item's are walked in their order; what remains in the map
// afterwards is what only the right item has, and the map's order is the order in which
// it is added. Keying by the pair rather than by a joined text keeps a name or namespace
// that contains the joining character from colliding with another property.
#include "KItems/KItemHelpers.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/JCOMUtilities.h"
#include "common/JException.h"

namespace {

using PropertyKey = std::pair<std::wstring, std::wstring>;  // (name, namespace)

std::wstring ToText(const CComBSTR& text) {
    return std::wstring(text ? text.m_str : L"", text.Length());
}

CComPtr<IKProperties> PropertiesOf(IKItem* piItem) {
    CComPtr<IKProperties> piProperties;
    HRESULT hr = piItem->get_Properties(&piProperties);
    if (FAILED(hr)) _com_issue_errorex(hr, piItem, IID_IKItem);
    if (!piProperties) _com_issue_error(E_POINTER);
    return piProperties;
}

// Calls visit for each property in the collection's order. The walk ends at the first
// answer of Next other than S_OK: an enumerator's error ends it like the end of the list.
void ForEachProperty(IKItem* piItem, const std::function<void(IKProperty*)>& visit) {
    CComPtr<IKProperties> piProperties = PropertiesOf(piItem);
    CComPtr<IUnknown> punkEnum;
    HRESULT hr = piProperties->get__NewEnum(&punkEnum);
    if (FAILED(hr)) _com_issue_errorex(hr, piProperties, IID_IKProperties);
    CComQIPtr<IEnumVARIANT> piEnum(punkEnum);
    if (!piEnum) _com_issue_error(E_NOINTERFACE);
    for (;;) {
        CComVariant vElement;
        ULONG fetched = 0;
        if (piEnum->Next(1, &vElement, &fetched) != S_OK) break;
        if (vElement.vt != VT_UNKNOWN && vElement.vt != VT_DISPATCH)
            _com_issue_error(DISP_E_TYPEMISMATCH);
        CComQIPtr<IKProperty> piProperty(vElement.punkVal);
        if (!piProperty) _com_issue_error(E_NOINTERFACE);
        visit(piProperty);
    }
}

PropertyKey KeyOf(IKProperty* piProperty) {
    CComBSTR bstrName, bstrNamespace;
    HRESULT hr = piProperty->get_Name(&bstrName);
    if (SUCCEEDED(hr)) hr = piProperty->get_Namespace(&bstrNamespace);
    if (FAILED(hr)) _com_issue_errorex(hr, piProperty, IID_IKProperty);
    return {ToText(bstrName), ToText(bstrNamespace)};
}

CComVariant ValueOf(IKProperty* piProperty) {
    CComVariant vValue;
    HRESULT hr = piProperty->get_Value(&vValue);
    if (FAILED(hr)) _com_issue_errorex(hr, piProperty, IID_IKProperty);
    return vValue;
}

// The same variant type and the same value; objects are the same when they are the same
// COM object, whichever of its interfaces the values hold.
bool SameValue(const CComVariant& vLeft, const CComVariant& vRight) {
    if (vLeft.vt != vRight.vt) return false;
    if (vLeft.vt == VT_UNKNOWN || vLeft.vt == VT_DISPATCH) {
        if (!vLeft.punkVal || !vRight.punkVal) return vLeft.punkVal == vRight.punkVal;
        CComPtr<IUnknown> punkLeft, punkRight;
        vLeft.punkVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&punkLeft));
        vRight.punkVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&punkRight));
        return punkLeft == punkRight.p;
    }
    return vLeft == vRight;
}

void AddProperty(IKProperties* piResult, IKProperty* piProperty) {
    CComVariant vValue = ValueOf(piProperty);
    CComBSTR bstrName, bstrNamespace;
    HRESULT hr = piProperty->get_Name(&bstrName);
    if (SUCCEEDED(hr)) hr = piProperty->get_Namespace(&bstrNamespace);
    if (FAILED(hr)) _com_issue_errorex(hr, piProperty, IID_IKProperty);
    hr = piResult->Add(vValue, bstrName, bstrNamespace);
    if (FAILED(hr)) _com_issue_errorex(hr, piResult, IID_IKProperties);
}

// The one identity rule of schema type and GUID: the side that has a value gives it;
// with both, the mode chooses or nothing is set.
void MergeIdentity(IKItem* piResult, IKItem* piLeft, IKItem* piRight, LONG nFlags,
                   HRESULT (STDMETHODCALLTYPE IKItem::*get)(BSTR*),
                   HRESULT (STDMETHODCALLTYPE IKItem::*put)(BSTR)) {
    CComBSTR bstrLeft, bstrRight;
    HRESULT hr = (piLeft->*get)(&bstrLeft);
    if (FAILED(hr)) _com_issue_errorex(hr, piLeft, IID_IKItem);
    hr = (piRight->*get)(&bstrRight);
    if (FAILED(hr)) _com_issue_errorex(hr, piRight, IID_IKItem);
    BSTR chosen = nullptr;
    bool bSet = true;
    if (bstrLeft.Length() == 0) {
        chosen = bstrRight;
    } else if (bstrRight.Length() == 0) {
        chosen = bstrLeft;
    } else if (nFlags == 0) {
        chosen = bstrRight;
    } else if (nFlags == 1) {
        chosen = bstrLeft;
    } else {
        bSet = false;
    }
    if (!bSet) return;
    // A right side without a string still sets an empty one.
    CComBSTR bstrChosen(chosen ? chosen : L"");
    hr = (piResult->*put)(bstrChosen);
    if (FAILED(hr)) _com_issue_errorex(hr, piResult, IID_IKItem);
}

}  // namespace

CComPtr<IKItem> CKItemHelpers::MergeItems(CComPtr<IKItem> piLeft, CComPtr<IKItem> piRight,
                                          LONG nFlags) {
    JTRY {
        if (!piLeft && !piRight) return nullptr;
        if (!piLeft || !piRight) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CKItemHelpers::MergeItems");

        CComQIPtr<IKItem> piResult(CJCOMUtils::CreateObject(CLSID_KItem, L"KItemsLib::KItem"));
        if (!piResult) _com_issue_error(E_NOINTERFACE);
        CComPtr<IKProperties> piResultProperties = PropertiesOf(piResult);

        // Of two right properties with the same key, the first stays.
        std::map<PropertyKey, CComPtr<IKProperty>> rightOnly;
        ForEachProperty(piRight, [&](IKProperty* piProperty) {
            rightOnly.emplace(KeyOf(piProperty), piProperty);
        });

        ForEachProperty(piLeft, [&](IKProperty* piLeftProperty) {
            auto match = rightOnly.find(KeyOf(piLeftProperty));
            if (match == rightOnly.end()) {
                AddProperty(piResultProperties, piLeftProperty);
                return;
            }
            IKProperty* piChosen = nullptr;
            if (nFlags == 0) {
                piChosen = match->second;
            } else if (nFlags == 1) {
                piChosen = piLeftProperty;
            } else if (nFlags == 2 && SameValue(ValueOf(piLeftProperty), ValueOf(match->second))) {
                piChosen = piLeftProperty;
            }
            if (piChosen) AddProperty(piResultProperties, piChosen);
            rightOnly.erase(match);
        });

        for (const auto& [key, piProperty] : rightOnly) AddProperty(piResultProperties, piProperty);

        MergeIdentity(piResult, piLeft, piRight, nFlags, &IKItem::get_SchemaType,
                      &IKItem::put_SchemaType);
        MergeIdentity(piResult, piLeft, piRight, nFlags, &IKItem::get_GUID, &IKItem::put_GUID);
        return CComPtr<IKItem>(piResult);
    }
    JCATCH(L"CKItemHelpers::MergeItems")
}
