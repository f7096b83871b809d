// Text forms for Dump. Object values are named, never expanded: an item that holds
// itself (or a cycle of items) must not make a trace endless.
#include "ValueText.h"

#include "KItemsInternal.h"
#include "KNamespaces.h"
#include "ValueCompare.h"
#include "atl/ComPtr.h"
#include "atl/ComVariant.h"
#include "platform/Format.h"

namespace kitems {
namespace {

const wchar_t* TypeName(VARTYPE vt) {
    // The mask drops the array and by-reference flags, so an array is named by its element type
    // and ValueText adds the word "array".
    switch (vt & VT_TYPEMASK) {
        case VT_EMPTY:
            return L"VT_EMPTY";
        case VT_NULL:
            return L"VT_NULL";
        case VT_I1:
            return L"VT_I1";
        case VT_I2:
            return L"VT_I2";
        case VT_I4:
            return L"VT_I4";
        case VT_INT:
            return L"VT_INT";
        case VT_I8:
            return L"VT_I8";
        case VT_UI1:
            return L"VT_UI1";
        case VT_UI2:
            return L"VT_UI2";
        case VT_UI4:
            return L"VT_UI4";
        case VT_UINT:
            return L"VT_UINT";
        case VT_UI8:
            return L"VT_UI8";
        case VT_R4:
            return L"VT_R4";
        case VT_R8:
            return L"VT_R8";
        case VT_CY:
            return L"VT_CY";
        case VT_DECIMAL:
            return L"VT_DECIMAL";
        case VT_DATE:
            return L"VT_DATE";
        case VT_BSTR:
            return L"VT_BSTR";
        case VT_BOOL:
            return L"VT_BOOL";
        case VT_ERROR:
            return L"VT_ERROR";
        case VT_UNKNOWN:
            return L"VT_UNKNOWN";
        case VT_DISPATCH:
            return L"VT_DISPATCH";
        case VT_VARIANT:
            return L"VT_VARIANT";
        default:
            return L"VT_?";
    }
}

std::wstring Quoted(BSTR text) {
    std::wstring out = L"\"";
    out += BstrView(text);
    out += L'"';
    return out;
}

std::wstring ObjectText(IUnknown* object) {
    if (!object) return L"null";
    CComPtr<IKItemInternal> item;
    // Answering to IKItemInternal is what marks an object as an item of this library. Only its
    // GUID is read and no property is visited.
    if (SUCCEEDED(object->QueryInterface(&item)) && item) {
        CComBSTR guid;
        item->State()->GetGuid(&guid);
        return L"item " + std::wstring(BstrView(guid));
    }
    return L"object";
}

std::wstring ScalarText(const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            // The empty text makes ValueText print the type name alone; inside an array it leaves
            // a gap, as in "[1, , 3]".
            return {};
        case VT_BSTR:
            return Quoted(v.bstrVal);
        case VT_BOOL:
            return v.boolVal != VARIANT_FALSE ? L"true" : L"false";
        case VT_R4:
            // Nine significant digits identify any float and seventeen any double, so different
            // values never print alike.
            return platform::FormatW(L"%.9g", static_cast<double>(v.fltVal));
        case VT_R8:
            return platform::FormatW(L"%.17g", v.dblVal);
        case VT_DATE: {
            SYSTEMTIME st{};
            // A date that has no calendar form is printed as its raw number instead.
            if (!VariantTimeToSystemTime(v.date, &st)) return platform::FormatW(L"%.17g", v.date);
            return platform::FormatW(L"%04u-%02u-%02uT%02u:%02u:%02u.%03u", st.wYear, st.wMonth,
                                     st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
        }
        case VT_ERROR:
            // The cast to unsigned prints the code in its usual form: E_FAIL appears as
            // 0x80004005.
            return platform::FormatW(L"0x%08X", static_cast<DWORD>(v.scode));
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return ObjectText(v.punkVal);
        default: {
            CComVariant text;
            // The integer types, VT_CY and VT_DECIMAL get their text from OLE Automation's
            // conversion; a value it cannot convert shows as "?".
            if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return L"?";
            return std::wstring(BstrView(text.bstrVal));
        }
    }
}

std::wstring ArrayText(const VARIANT& v) {
    SAFEARRAY* psa = v.parray;
    if (!psa) return L"null";
    if (SafeArrayGetDim(psa) != 1) return platform::FormatW(L"%u dimensions", SafeArrayGetDim(psa));
    // These starting bounds describe an empty array, which prints as "[]".
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(psa, 1, &lower);
    SafeArrayGetUBound(psa, 1, &upper);
    VARTYPE vt = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    std::wstring out = L"[";
    for (LONG i = lower; i <= upper; ++i) {
        if (i > lower) out += L", ";
        CComVariant element;
        HRESULT hr;
        if (vt == VT_VARIANT) {
            hr = SafeArrayGetElement(psa, &i, &element);
        } else if (vt == VT_DECIMAL || vt == VT_RECORD) {
            // A DECIMAL is 16 bytes and does not fit in the 8 bytes at llVal, and a record has no
            // fixed size, so neither is fetched and each shows as "?".
            hr = E_NOTIMPL;
        } else {
            // The type is set before the fetch so that the CComVariant's destructor frees a
            // fetched string or releases a fetched object. After a failed fetch it goes back to
            // VT_EMPTY, because there is nothing to free.
            element.vt = vt;
            hr = SafeArrayGetElement(psa, &i, &element.llVal);
            if (FAILED(hr)) element.vt = VT_EMPTY;
        }
        out += SUCCEEDED(hr) ? ScalarText(element) : L"?";
    }
    out += L']';
    return out;
}

}  // namespace

std::wstring ValueText(const VARIANT& value) {
    CComVariant plain;
    // v points at the caller's value or, for a reference, at the resolved copy in plain, which
    // must therefore live until the function returns.
    const VARIANT* v = &value;
    if (value.vt & VT_BYREF) {
        if (FAILED(VariantCopyInd(&plain, &value))) return L"?";
        v = &plain;
    }
    std::wstring out = TypeName(v->vt);
    // An array of three VT_I4 values gives "VT_I4 array [1, 2, 3]".
    if (v->vt & VT_ARRAY) return out + L" array " + ArrayText(*v);
    std::wstring text = ScalarText(*v);
    if (!text.empty()) out += L' ' + text;
    return out;
}

std::wstring StateText(const ItemState& state) {
    std::vector<PropertyData> properties;
    if (FAILED(state.Snapshot(properties))) return L"Item ?";
    std::wstring schemaType = state.SchemaType();
    bool modified = state.Modified();
    // Stays empty when the item has no GUID property of type VT_BSTR; the header is then printed
    // without one.
    std::wstring guid;
    for (const PropertyData& p : properties)
        if (p.name == METADATA_PROPERTY_GUID && p.ns == METADATA_NS && p.value.vt == VT_BSTR)
            guid = BstrView(p.value.bstrVal);
    std::wstring out =
        platform::FormatW(L"Item %s, schema type \"%s\"%s, %u properties", guid, schemaType,
                          modified ? L", modified" : L"", static_cast<unsigned>(properties.size()));
    for (const PropertyData& p : properties)
        out += platform::FormatW(L"\n  %s (%s) = %s", p.name, p.ns, ValueText(p.value));
    return out;
}

std::wstring Indent(const std::wstring& text, size_t indent) {
    std::wstring pad(indent, L' ');
    std::wstring out = pad;
    // The padding goes in after each line break, so "a\nb" with an indent of 2 becomes "  a\n  b",
    // and text that ends in a line break ends in padding.
    for (wchar_t c : text) {
        out += c;
        if (c == L'\n') out += pad;
    }
    return out;
}

}  // namespace kitems
