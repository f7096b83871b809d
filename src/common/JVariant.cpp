// VARIANT helpers.
#include "common/JVariant.h"

#include "common/JException.h"
#include "common/JString.h"
#include "common/JTime.h"
#include "platform/Format.h"

namespace {

// The one-dimensional array of the given element type that a VARIANT holds; 1015 else.
SAFEARRAY* ArrayOf(const VARIANT& v, VARTYPE element, const wchar_t* function) {
    if (v.vt != (VT_ARRAY | element) || !v.parray) JTHROW_CODE(ERR_INVALID_VARIANT_TYPE, function);
    VARTYPE recorded = VT_EMPTY;
    HRESULT hr = SafeArrayGetVartype(v.parray, &recorded);
    if (FAILED(hr)) JTHROW_HR(hr, function);
    if (recorded != element || SafeArrayGetDim(v.parray) != 1) JTHROW_CODE(ERR_INVALID_VARIANT_TYPE, function);
    return v.parray;
}

template <class T, VARTYPE kElement>
void VectorToVariant(VARIANT& result, const std::vector<T>& values, const wchar_t* function) {
    VariantClear(&result);
    SAFEARRAY* array = SafeArrayCreateVector(kElement, 0, static_cast<ULONG>(values.size()));
    // The array functions leave no thread error behind: out of memory is what failed.
    if (!array) JTHROW_HR(E_OUTOFMEMORY, function);
    result.vt = VT_ARRAY | kElement;
    result.parray = array;
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        HRESULT hr;
        if constexpr (kElement == VT_BSTR) {
            BSTR copy = SysAllocStringLen(values[i].data(), static_cast<UINT>(values[i].size()));
            hr = copy ? SafeArrayPutElement(array, &i, copy) : E_OUTOFMEMORY;
            SysFreeString(copy);
        } else {
            LONG value = values[i];
            hr = SafeArrayPutElement(array, &i, &value);
        }
        if (FAILED(hr)) {
            VariantClear(&result);
            JTHROW_HR(hr, function);
        }
    }
}

}  // namespace

bool CJVariant::IsInteger(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
        case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: return true;
        default: return false;
    }
}

bool CJVariant::IsFloat(const VARIANT& v) { return v.vt == VT_R4 || v.vt == VT_R8; }

bool CJVariant::IsCOMObject(const VARIANT& v) {
    return (v.vt == VT_DISPATCH && v.pdispVal) || (v.vt == VT_UNKNOWN && v.punkVal);
}

LONGLONG CJVariant::ToInt(const VARIANT& v) {
    JTRY {
        switch (v.vt) {
            case VT_I1: return v.cVal;
            case VT_I2: return v.iVal;
            case VT_I4: return v.lVal;
            case VT_INT: return v.intVal;
            case VT_UI1: return v.bVal;
            case VT_UI2: return v.uiVal;
            case VT_UI4: return v.ulVal;
            case VT_UINT: return v.uintVal;
            case VT_I8: return v.llVal;
            case VT_UI8: return static_cast<LONGLONG>(v.ullVal);
            default: JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJVariant::ToInt");
        }
    }
    JCATCH(L"CJVariant::ToInt")
}

double CJVariant::ToFloat(const VARIANT& v) {
    JTRY {
        if (v.vt == VT_R4) return v.fltVal;
        if (v.vt == VT_R8) return v.dblVal;
        JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJVariant::ToFloat");
    }
    JCATCH(L"CJVariant::ToFloat")
}

CComPtr<IUnknown> CJVariant::ToCOMObject(const VARIANT& v) {
    JTRY {
        CComPtr<IUnknown> result;
        if (v.vt == VT_UNKNOWN) {
            result = v.punkVal;
        } else if (v.vt == VT_DISPATCH) {
            if (v.pdispVal) {
                HRESULT hr = v.pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&result));
                if (FAILED(hr) && hr != E_NOINTERFACE) JTHROW_HR(hr, L"CJVariant::ToCOMObject");
            }
        } else {
            JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJVariant::ToCOMObject");
        }
        return result;
    }
    JCATCH(L"CJVariant::ToCOMObject")
}

std::wstring CJVariant::ToString(const VARIANT& v) {
    JTRY {
        // An unsigned 64-bit value above the signed range is written as the unsigned number.
        if (v.vt == VT_UI8) return platform::FormatW(L"%I64u", v.ullVal);
        if (IsInteger(v)) return platform::FormatW(L"%I64d", ToInt(v));
        if (IsFloat(v)) return platform::FormatW(L"%.10f", ToFloat(v));
        switch (v.vt) {
            case VT_BSTR: return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
            case VT_BOOL: return v.boolVal ? L"true" : L"false";
            case VT_EMPTY: return L"empty";
            case VT_DATE: return CJTime::FormatDate(v.date, 0);
            case VT_DISPATCH: return platform::FormatW(L"IDispatch object at 0x%x", static_cast<const void*>(v.pdispVal));
            case VT_UNKNOWN: return platform::FormatW(L"IUnknown object at 0x%x", static_cast<const void*>(v.punkVal));
            case VT_ARRAY | VT_BSTR: {
                std::vector<std::wstring> items = VariantToStringVector(v);
                return items.empty() ? std::wstring() : L"\"" + CJStringHelper::UnTokenizeString(items, L"\",\"") + L"\"";
            }
            case VT_ARRAY | VT_I4: {
                std::vector<std::wstring> items;
                for (LONG value : VariantToIntVector(v)) items.push_back(CJStringHelper::IntToString(value));
                return CJStringHelper::UnTokenizeString(items, L",");
            }
            default: return platform::FormatW(L"Unsupported VARIANT type %d", static_cast<int>(v.vt));
        }
    }
    JCATCH(L"CJVariant::ToString")
}

LONG CJVariant::GetSafeArraySize(const VARIANT& v) {
    JTRY {
        if (!(v.vt & VT_ARRAY) || (v.vt & VT_BYREF) || !v.parray)
            JTHROW_CODE(ERR_INVALID_VARIANT_TYPE, L"CJVariant::GetSafeArraySize");
        LONG lower = 0, upper = 0;
        HRESULT hr = SafeArrayGetLBound(v.parray, 1, &lower);
        if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(v.parray, 1, &upper);
        if (FAILED(hr)) JTHROW_HR(hr, L"CJVariant::GetSafeArraySize");
        return upper - lower + 1;
    }
    JCATCH(L"CJVariant::GetSafeArraySize")
}

std::vector<LONG> CJVariant::VariantToIntVector(const VARIANT& v) {
    JTRY {
        SAFEARRAY* array = ArrayOf(v, VT_I4, L"CJVariant::VariantToIntVector");
        LONG n = GetSafeArraySize(v);
        std::vector<LONG> result;
        result.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
        for (LONG i = 0; i < n; ++i) {
            LONG value = 0;
            HRESULT hr = SafeArrayGetElement(array, &i, &value);
            if (FAILED(hr)) JTHROW_HR(hr, L"CJVariant::VariantToIntVector");
            result.push_back(value);
        }
        return result;
    }
    JCATCH(L"CJVariant::VariantToIntVector")
}

std::vector<std::wstring> CJVariant::VariantToStringVector(const VARIANT& v) {
    JTRY {
        SAFEARRAY* array = ArrayOf(v, VT_BSTR, L"CJVariant::VariantToStringVector");
        LONG n = GetSafeArraySize(v);
        std::vector<std::wstring> result;
        result.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
        for (LONG i = 0; i < n; ++i) {
            BSTR value = nullptr;
            HRESULT hr = SafeArrayGetElement(array, &i, &value);
            if (FAILED(hr)) JTHROW_HR(hr, L"CJVariant::VariantToStringVector");
            result.emplace_back(value ? std::wstring(value, SysStringLen(value)) : std::wstring());
            SysFreeString(value);
        }
        return result;
    }
    JCATCH(L"CJVariant::VariantToStringVector")
}

void CJVariant::IntVectorToVariant(VARIANT& result, const std::vector<LONG>& values) {
    JTRY { VectorToVariant<LONG, VT_I4>(result, values, L"CJVariant::IntVectorToVariant"); }
    JCATCH(L"CJVariant::IntVectorToVariant")
}

void CJVariant::StringVectorToVariant(VARIANT& result, const std::vector<std::wstring>& values) {
    JTRY { VectorToVariant<std::wstring, VT_BSTR>(result, values, L"CJVariant::StringVectorToVariant"); }
    JCATCH(L"CJVariant::StringVectorToVariant")
}
