// What every object of this module does at its COM boundary: read an item's text
// properties, and turn an exception into a failed HRESULT with error information.
#pragma once

#include <new>
#include <string>

#include "KItemPluginsLib.h"
#include "atl/Atl.h"

namespace kitemplugins {

// The property's text; empty when the item has no such property or it is not a string.
inline HRESULT GetTextProperty(IKItem* piItem, LPCWSTR name, LPCWSTR ns, std::wstring& value) {
    value.clear();
    CComPtr<IKProperties> properties;
    HRESULT hr = piItem->get_Properties(&properties);
    if (FAILED(hr)) return hr;
    if (!properties) return E_POINTER;
    CComBSTR bstrName(name), bstrNamespace(ns);
    CComVariant v;
    hr = properties->get_Property(bstrName, bstrNamespace, &v);
    if (FAILED(hr)) return hr;
    if (v.vt == VT_BSTR && v.bstrVal != nullptr) value.assign(v.bstrVal, SysStringLen(v.bstrVal));
    return S_OK;
}

inline HRESULT ReportError(LPCWSTR description, const IID& iid, HRESULT hr) {
    return AtlReportError(CLSID_KItemPluginFactory, description, iid, hr);
}

// Runs body (returning an HRESULT); nothing thrown crosses the interface.
template <class Body>
HRESULT ComBoundary(const IID& iid, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ReportError(L"Out of memory.", iid, E_OUTOFMEMORY);
    } catch (...) {
        return ReportError(L"Unexpected failure.", iid, E_UNEXPECTED);
    }
}

}  // namespace kitemplugins
