// Error information for the data store's failures, and the conversion of other objects'
// failures into the engine's failure type.
#include "ComBoundary.h"

#include "atl/CoClass.h"
#include "atl/ComPtr.h"
#include "platform/Com.h"

namespace kdsmodule {

HRESULT ReportError(const CLSID& clsid, const IID& iid, HRESULT hr, const std::wstring& text) {
    return AtlReportError(clsid, text.c_str(), iid, hr);
}

void ThrowIfFailed(HRESULT hr, const wchar_t* what) {
    if (SUCCEEDED(hr)) return;
    std::wstring text = what;
    CComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description &&
            SysStringLen(description) > 0)
            text += L": " + std::wstring(description, SysStringLen(description));
        SysFreeString(description);
    }
    throw kdatastore::Error(hr, text);
}

void RequirePointer(const void* p, const wchar_t* name) {
    if (!p)
        throw kdatastore::Error(E_POINTER, std::wstring(L"the parameter ") + name + L" is null");
}

}  // namespace kdsmodule
