// Value equality for Find and GUID spelling. Numbers are compared exactly, never through
// a rounding conversion: an integer equals a floating-point value only when that value is
// integral and names the same integer, so 2^53 + 1 as VT_I8 does not equal the double
// 2^53.
#include "ValueCompare.h"

#include <cmath>
#include <cstdint>
#include <cwchar>
#include <optional>

#include "atl/ComPtr.h"
#include "atl/ComVariant.h"
#include "platform/Com.h"
#include "platform/Text.h"

namespace kitems {
namespace {

// Accepts ASCII hex digits of either case, so the outcome does not depend on the locale.
bool IsHex(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// The 36 characters inside the braces, or nothing when text is no GUID text.
std::optional<std::wstring_view> GuidCore(std::wstring_view text) {
    // Text of 38 characters must be the braced form and is cut to its inner 36. Text of any other
    // length goes straight to the length test below, which lets only the bare form through.
    if (text.size() == 38) {
        if (text.front() != L'{' || text.back() != L'}') return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        // Groups of 8-4-4-4-12 put the dashes at 8, 8+1+4 = 13, 18 and 23; every other position
        // must hold a hex digit.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != L'-' : !IsHex(text[i])) return std::nullopt;
    }
    return text;
}

// ValuesEqual matches values only within one kind, except that Integer and Real may match each
// other.
enum class Kind { Empty, Null, Integer, Real, Bool, Date, String, Object, Error, Array, Other };

// An integer of any width: the signed value, or the unsigned one above INT64_MAX.
struct Integer {
    // When big is set the value is in u and s stays 0; otherwise it is in s and u stays 0. Each
    // integer thus has one representation, and ValuesEqual can compare the fields directly.
    bool big = false;
    std::int64_t s = 0;
    std::uint64_t u = 0;
};

Kind KindOf(const VARIANT& v) {
    // The array flag is tested first because vt also carries the element type: VT_ARRAY | VT_I4
    // matches no case below and would end up as Other.
    if (v.vt & VT_ARRAY) return Kind::Array;
    switch (v.vt) {
        case VT_EMPTY:
            return Kind::Empty;
        case VT_NULL:
            return Kind::Null;
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_INT:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
        case VT_UI8:
            return Kind::Integer;
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DECIMAL:
            return Kind::Real;
        case VT_BOOL:
            return Kind::Bool;
        case VT_DATE:
            return Kind::Date;
        case VT_BSTR:
            return Kind::String;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return Kind::Object;
        case VT_ERROR:
            return Kind::Error;
        default:
            return Kind::Other;
    }
}

Integer IntegerOf(const VARIANT& v) {
    Integer n;
    switch (v.vt) {
        case VT_I1:
            n.s = v.cVal;
            break;
        case VT_I2:
            n.s = v.iVal;
            break;
        case VT_I4:
            n.s = v.lVal;
            break;
        case VT_INT:
            n.s = v.intVal;
            break;
        case VT_I8:
            n.s = v.llVal;
            break;
        case VT_UI1:
            n.s = v.bVal;
            break;
        case VT_UI2:
            n.s = v.uiVal;
            break;
        case VT_UI4:
            n.s = v.ulVal;
            break;
        case VT_UINT:
            n.s = v.uintVal;
            break;
        case VT_UI8:
            // Only values above INT64_MAX take the unsigned form. VT_UI8 7 is stored in s just as
            // VT_I8 7 is, which is what makes the two equal.
            if (v.ullVal > static_cast<std::uint64_t>(INT64_MAX)) {
                n.big = true;
                n.u = v.ullVal;
            } else {
                n.s = static_cast<std::int64_t>(v.ullVal);
            }
            break;
        default:
            break;
    }
    return n;
}

std::optional<double> RealOf(const VARIANT& v) {
    switch (v.vt) {
        case VT_R4:
            return v.fltVal;
        case VT_R8:
            return v.dblVal;
        case VT_CY:
            // VT_CY holds an integer scaled by 10,000, so an int64 of 125000 is 12.5.
            return static_cast<double>(v.cyVal.int64) / 10000.0;
        default: {
            VARIANT r;
            VariantInit(&r);
            // Among the Real types only VT_DECIMAL gets here. A failed conversion gives no value,
            // which ValuesEqual takes as "not equal". The VT_R8 result owns no memory, so r needs
            // no VariantClear.
            if (FAILED(VariantChangeType(&r, &v, 0, VT_R8))) return std::nullopt;
            return r.dblVal;
        }
    }
}

bool IntegerEqualsReal(const Integer& n, double d) {
    // NaN and the infinities are turned away before any cast, and so are fractions: 7.5 truncates
    // to 7, which differs from 7.5.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    constexpr double two63 = 9223372036854775808.0;
    // The range is tested before the cast because converting a double that the integer type cannot
    // hold is undefined. The upper bound is 2^63 with a strict "<" since a double holds 2^63
    // exactly but not INT64_MAX.
    if (n.big) return d >= two63 && d < 2 * two63 && static_cast<std::uint64_t>(d) == n.u;
    return d >= -two63 && d < two63 && static_cast<std::int64_t>(d) == n.s;
}

bool SameObject(IUnknown* a, IUnknown* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    // Pointers to two interfaces of one object may differ. COM guarantees a stable pointer only
    // for IID_IUnknown, so both sides are asked for it and those results are compared.
    CComPtr<IUnknown> ia, ib;
    if (FAILED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia)))) return false;
    if (FAILED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib)))) return false;
    return ia.p == ib.p;
}

bool StringsEqual(BSTR a, BSTR b) {
    std::wstring_view x = BstrView(a), y = BstrView(b);
    if (x == y) return true;
    auto gx = GuidCore(x), gy = GuidCore(y);
    return gx && gy && platform::CompareNoCase(*gx, *gy) == 0;
}

// One element of a one-dimensional array as a VARIANT of the array's element type.
HRESULT ArrayElement(SAFEARRAY* psa, VARTYPE vt, LONG index, CComVariant& out) {
    // VARIANT elements are fetched whole, with their own type; other element types need a VARIANT
    // built around the raw value.
    if (vt == VT_VARIANT) return SafeArrayGetElement(psa, &index, &out);
    VARIANT element;
    VariantInit(&element);
    element.vt = vt;
    // The members of the VARIANT's value union share one address, so writing the element at llVal
    // makes it readable through the member that fits vt. A fetched string or interface pointer
    // belongs to the caller, and Attach hands that ownership to out.
    HRESULT hr = SafeArrayGetElement(psa, &index, &element.llVal);
    if (FAILED(hr)) return hr;
    out.Attach(&element);
    return S_OK;
}

bool ArraysEqual(const VARIANT& a, const VARIANT& b) {
    // The element types must be identical: an array of VT_I4 never matches one of VT_I8, even
    // though the single numbers would.
    if (a.vt != b.vt) return false;
    SAFEARRAY* x = a.parray;
    SAFEARRAY* y = b.parray;
    if (x == y) return true;
    if (!x || !y || SafeArrayGetDim(x) != 1 || SafeArrayGetDim(y) != 1) return false;
    LONG lx = 0, ux = -1, ly = 0, uy = -1;
    SafeArrayGetLBound(x, 1, &lx);
    SafeArrayGetUBound(x, 1, &ux);
    SafeArrayGetLBound(y, 1, &ly);
    SafeArrayGetUBound(y, 1, &uy);
    // Only the lengths must agree, not the bounds: 0..2 and 1..3 both give a difference of 2, and
    // elements are paired by offset. For two empty arrays the difference is -1, the loop does not
    // run and they are equal.
    if (ux - lx != uy - ly) return false;
    VARTYPE vt = static_cast<VARTYPE>(a.vt & VT_TYPEMASK);
    // Element types whose values do not fit a VARIANT's value part cannot be compared.
    if (vt == VT_DECIMAL || vt == VT_RECORD) return false;
    for (LONG i = 0; i <= ux - lx; ++i) {
        CComVariant ex, ey;
        if (FAILED(ArrayElement(x, vt, lx + i, ex)) || FAILED(ArrayElement(y, vt, ly + i, ey)))
            return false;
        // Going back through ValuesEqual gives elements the same rules as single values, including
        // GUID spelling and arrays nested in VARIANT elements.
        if (!ValuesEqual(ex, ey)) return false;
    }
    return true;
}

}  // namespace

bool IsGuidText(std::wstring_view text) {
    return GuidCore(text).has_value();
}

std::wstring CanonicalGuidText(std::wstring_view text) {
    auto core = GuidCore(text);
    if (!core) return std::wstring(text);
    std::wstring canonical;
    canonical.reserve(38);
    canonical += L'{';
    canonical += platform::ToLower(*core);
    canonical += L'}';
    return canonical;
}

std::wstring NewGuidText() {
    GUID guid;
    if (FAILED(CoCreateGuid(&guid))) guid = GUID_NULL;
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    return platform::ToLower(text);
}

bool ValuesEqual(const VARIANT& a, const VARIANT& b) {
    if ((a.vt & VT_BYREF) || (b.vt & VT_BYREF)) {
        CComVariant x, y;
        if (FAILED(VariantCopyInd(&x, &a)) || FAILED(VariantCopyInd(&y, &b))) return false;
        // A copy that is still a reference ends the comparison here; without this test the call
        // below could recurse without end.
        if ((x.vt & VT_BYREF) || (y.vt & VT_BYREF)) return false;
        return ValuesEqual(x, y);
    }
    Kind ka = KindOf(a), kb = KindOf(b);
    // Swapping the operands leaves one mixed case to handle; the swapped call is settled by the
    // next test.
    if (ka == Kind::Integer && kb == Kind::Real) return ValuesEqual(b, a);
    if (ka == Kind::Real && kb == Kind::Integer) {
        auto d = RealOf(a);
        return d && IntegerEqualsReal(IntegerOf(b), *d);
    }
    if (ka != kb) return false;
    switch (ka) {
        case Kind::Empty:
        case Kind::Null:
            return true;
        case Kind::Integer: {
            Integer x = IntegerOf(a), y = IntegerOf(b);
            return x.big == y.big && (x.big ? x.u == y.u : x.s == y.s);
        }
        case Kind::Real: {
            auto x = RealOf(a), y = RealOf(b);
            return x && y && *x == *y;
        }
        case Kind::Bool:
            // Any nonzero value counts as true, so 1 matches VARIANT_TRUE, which is -1.
            return (a.boolVal != VARIANT_FALSE) == (b.boolVal != VARIANT_FALSE);
        case Kind::Date:
            return a.date == b.date;
        case Kind::String:
            return StringsEqual(a.bstrVal, b.bstrVal);
        case Kind::Object:
            // IDispatch derives from IUnknown and both pointers share the union's slot, so punkVal
            // serves VT_DISPATCH too.
            return SameObject(a.punkVal, b.punkVal);
        case Kind::Error:
            return a.scode == b.scode;
        case Kind::Array:
            return ArraysEqual(a, b);
        case Kind::Other:
            break;
    }
    return false;
}

}  // namespace kitems
