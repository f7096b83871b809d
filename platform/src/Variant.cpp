// VARIANT lifetime and coercion. A VARIANT owns its string, its interface reference and
// its array unless it holds them by reference. Coercion reads the source through a
// shallow view (by-reference values dereferenced), builds the result separately and only
// then replaces the destination, so that converting in place and failing both leave the
// source intact. Numbers go through one intermediate (signed, unsigned, real or currency)
// so that every pair of numeric types gets the same range checks and the same rounding:
// half to even, as the automation library rounds. Text is read and written with the
// en-US rules whatever the locale ('.' as decimal point, ',' grouping accepted in input).
// VT_DECIMAL and VT_RECORD values are not supported: the VARIANT here has no room for a
// DECIMAL by value and there is no record-information runtime.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "AutomationTypes.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"

namespace {

// A signed 128-bit integer holds each signed and unsigned 64-bit value, so one comparison can
// range-check both signs. It also has room for a 64-bit number times 10000, which ToCurrency
// relies on.
__extension__ typedef __int128 Int128;

using platform::automation::ElementSize;
using platform::automation::IsValidVariantType;

// Leaves out VT_EMPTY, VT_NULL, VT_VARIANT and VT_DECIMAL on purpose: IsValidVariantType and
// IsValidTarget each add the ones they accept.
bool IsPlainScalar(VARTYPE vt) {
    switch (vt) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_UNKNOWN:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

// Overwrites without releasing anything, so it must only be given storage that owns nothing.
// Zeroing the whole union leaves null pointers and zero high bytes behind a narrower value written
// later.
void MakeEmpty(VARIANT* v) {
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

BSTR CopyBstr(BSTR text) {
    // The length is taken in bytes, so embedded null characters and an odd trailing byte survive
    // the copy.
    return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
}

// Copies `in` (a valid type) into uninitialised `out`, taking a share of whatever it owns.
HRESULT DeepCopy(VARIANT* out, const VARIANT* in) {
    *out = *in;
    // The pointer is all a by-reference VARIANT has, and the assignment above has already copied
    // it; nothing behind it is duplicated or owned.
    if (in->vt & VT_BYREF) return S_OK;
    if (in->vt & VT_ARRAY) {
        // Until the copy succeeds, `out` must not hold the source's array pointer, or clearing
        // `out` would destroy an array that it does not own.
        out->parray = nullptr;
        HRESULT hr = SafeArrayCopy(in->parray, &out->parray);
        if (FAILED(hr)) out->vt = VT_EMPTY;
        return hr;
    }
    switch (in->vt) {
        case VT_BSTR:
            // A null string stays null in the copy, and so is not mistaken for a failed
            // allocation.
            if (in->bstrVal) {
                out->bstrVal = CopyBstr(in->bstrVal);
                if (!out->bstrVal) {
                    out->vt = VT_EMPTY;
                    return E_OUTOFMEMORY;
                }
            }
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            // Both interface types share one pointer slot in the union, and IDispatch derives from
            // IUnknown, so one AddRef through punkVal serves both.
            if (in->punkVal) in->punkVal->AddRef();
            break;
        default:
            break;
    }
    return S_OK;
}

// The value a VARIANT stands for, without taking ownership: a by-reference VARIANT is
// read through its pointer (one VT_VARIANT level, whose target may itself refer to a
// value, but not to another VARIANT).
HRESULT View(const VARIANT* in, VARIANT* view) {
    // A by-value source is copied bit for bit. The view then shares its string, array or
    // interface, so it must never be cleared and is valid only while the source is.
    if (!(in->vt & VT_BYREF)) {
        *view = *in;
        return S_OK;
    }
    VARTYPE vt = in->vt & ~VT_BYREF;
    if (!in->byref) return E_INVALIDARG;
    if (vt == VT_VARIANT) {
        const VARIANT* target = in->pvarVal;
        // Refusing a reference to another reference-to-VARIANT bounds the recursion below to one
        // further call.
        if (target->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
        // Callers validate only the outer type, so the target's type is checked here before it is
        // used. For example, a reference to a VARIANT that itself refers to a long holding 7 gives
        // a VT_I4 view with the value 7.
        if (!IsValidVariantType(target->vt)) return DISP_E_BADVARTYPE;
        return target->vt & VT_BYREF ? View(target, view) : (*view = *target, S_OK);
    }
    // IsValidVariantType accepts a reference to a DECIMAL, so it has to be turned away here,
    // before its value would be copied into the view.
    if (vt == VT_DECIMAL) return DISP_E_BADVARTYPE;
    // Only ElementSize bytes are copied in below, so the rest of the union has to be zero first.
    // The copy goes to the address of llVal, which all the value members of the union share.
    MakeEmpty(view);
    view->vt = vt;
    if (vt & VT_ARRAY)
        view->parray = *in->pparray;
    else
        std::memcpy(&view->llVal, in->byref, ElementSize(vt));
    return S_OK;
}

// ---- Numbers --------------------------------------------------------------------------

struct Number {
    // Selects the field that holds the value: `i` for Signed and Currency, `u` for Unsigned, `d`
    // for Real. The unused fields must stay zero, because the test for VT_BOOL in FromNumber looks
    // at `i` and `u` together.
    enum Kind { Signed, Unsigned, Real, Currency } kind = Signed;
    long long i = 0;  // Signed; Currency in ten-thousandths
    unsigned long long u = 0;
    double d = 0;
    // Set by ToNumber for VT_BOOL, and read by ToInteger to choose between the numeric value and
    // the bit pattern.
    bool fromBool = false;
    bool beyondIntegers = false;  // a whole number in text too large for 64 bits
};

// Integers of more than 53 significant bits may be rounded here, so integer and currency targets
// do not go through this function.
double AsDouble(const Number& n) {
    switch (n.kind) {
        case Number::Signed:
            return double(n.i);
        case Number::Unsigned:
            return double(n.u);
        case Number::Real:
            return n.d;
        case Number::Currency:
            return double(n.i) / 10000.0;
    }
    return 0;
}

// Splitting at the floor makes negative numbers follow the same rule: 2.5 gives 2, 3.5 gives 4,
// and -2.5 has floor -3 and rest 0.5, so the odd floor moves up to -2. NaN and the infinities come
// out unchanged, for the callers' range tests to handle.
double RoundHalfEven(double x) {
    double floor = std::floor(x);
    double rest = x - floor;  // exact: x and its floor are close enough
    if (rest > 0.5) return floor + 1;
    if (rest < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// x / 10000 rounded half to even.
long long DivideCurrency(long long x) {
    long long q = x / 10000;
    long long r = x % 10000;
    // C++ division truncates towards zero and leaves a negative remainder. This turns the pair
    // into a floor quotient and a remainder from 0 to 9999. For -25000, q = -2 and r = -5000
    // become -3 and 5000; q is odd, so the tie goes up to -2.
    if (r < 0) {
        r += 10000;
        --q;
    }
    if (r > 5000 || (r == 5000 && (q & 1))) ++q;
    return q;
}

// The number as an integer (rounded), or DISP_E_OVERFLOW when it is no finite value that
// fits 64 bits of either sign.
HRESULT AsInteger(const Number& n, Int128* out) {
    switch (n.kind) {
        case Number::Signed:
            *out = n.i;
            return S_OK;
        case Number::Unsigned:
            *out = n.u;
            return S_OK;
        case Number::Currency:
            *out = DivideCurrency(n.i);
            return S_OK;
        case Number::Real: {
            double r = RoundHalfEven(n.d);
            // The test is written as a negated "in range" so that NaN fails it too. The upper
            // limit, 2^64, is itself excluded. beyondIntegers is needed because a double can round
            // an excess away: the text "-9223372036854775809" becomes exactly -2^63 and would
            // otherwise pass.
            if (n.beyondIntegers || !(r >= -9223372036854775808.0 && r < 18446744073709551616.0))
                return DISP_E_OVERFLOW;
            *out = r < 0 ? Int128(static_cast<long long>(r))
                         : Int128(static_cast<unsigned long long>(r));
            return S_OK;
        }
    }
    return E_UNEXPECTED;
}

HRESULT ToInteger(const Number& n, VARTYPE vt, VARIANT* out) {
    Int128 v = 0;
    HRESULT hr = AsInteger(n, &v);
    if (FAILED(hr)) return hr;
    // Unsigned targets set only `hi`. A `lo` still at zero is also how the Boolean step below
    // recognises an unsigned target.
    Int128 lo = 0, hi = 0;
    switch (vt) {
        case VT_I1:
            lo = -128, hi = 127;
            break;
        case VT_UI1:
            hi = 0xFF;
            break;
        case VT_I2:
            lo = -32768, hi = 32767;
            break;
        case VT_UI2:
            hi = 0xFFFF;
            break;
        case VT_I4:
        case VT_INT:
            lo = INT32_MIN, hi = INT32_MAX;
            break;
        case VT_UI4:
        case VT_UINT:
            hi = UINT32_MAX;
            break;
        case VT_I8:
            lo = INT64_MIN, hi = INT64_MAX;
            break;
        case VT_UI8:
            hi = UINT64_MAX;
            break;
        default:
            return E_UNEXPECTED;
    }
    // A Boolean becomes an unsigned number by its bits (VARIANT_TRUE is all ones), as the
    // automation library's VarUIxFromBool do.
    if (n.fromBool && lo == 0) v &= hi;
    // The comparison is made on the rounded value: 255.5 rounds to 256 and overflows VT_UI1, while
    // -0.5 rounds to 0 and fits. A true Boolean (-1) has by now been masked to 255 for VT_UI1,
    // where a plain -1 overflows.
    if (v < lo || v > hi) return DISP_E_OVERFLOW;
    switch (vt) {
        case VT_I1:
            // Goes through signed char because the signedness of plain char depends on the
            // platform; ToNumber and ToBstr read cVal back the same way.
            out->cVal = static_cast<CHAR>(static_cast<signed char>(v));
            break;
        case VT_UI1:
            out->bVal = static_cast<BYTE>(v);
            break;
        case VT_I2:
            out->iVal = static_cast<SHORT>(v);
            break;
        case VT_UI2:
            out->uiVal = static_cast<USHORT>(v);
            break;
        case VT_I4:
            out->lVal = static_cast<LONG>(v);
            break;
        case VT_INT:
            out->intVal = static_cast<INT>(v);
            break;
        case VT_UI4:
            out->ulVal = static_cast<ULONG>(v);
            break;
        case VT_UINT:
            out->uintVal = static_cast<UINT>(v);
            break;
        case VT_I8:
            out->llVal = static_cast<LONGLONG>(v);
            break;
        case VT_UI8:
            out->ullVal = static_cast<ULONGLONG>(v);
            break;
    }
    return S_OK;
}

HRESULT ToCurrency(const Number& n, VARIANT* out) {
    Int128 scaled = 0;
    switch (n.kind) {
        case Number::Signed:
            scaled = Int128(n.i) * 10000;
            break;
        case Number::Unsigned:
            scaled = Int128(n.u) * 10000;
            break;
        case Number::Currency:
            scaled = n.i;
            break;
        // The value is scaled before rounding, so the rounding applies to the fourth decimal
        // place.
        case Number::Real: {
            double r = RoundHalfEven(n.d * 10000.0);
            // Checked before the cast, since converting an out-of-range double or NaN to an
            // integer is undefined. 2^63 is excluded because it is one more than the largest long
            // long.
            if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return DISP_E_OVERFLOW;
            scaled = static_cast<long long>(r);
            break;
        }
    }
    // Catches the integer sources: 922337203685477 scales to 9223372036854770000 and fits, while
    // 922337203685478 scales to 9223372036854780000 and overflows.
    if (scaled < INT64_MIN || scaled > INT64_MAX) return DISP_E_OVERFLOW;
    out->cyVal.int64 = static_cast<LONGLONG>(scaled);
    return S_OK;
}

// The range an OLE date can hold: 1 January 100 to 31 December 9999, any time of day.
bool IsDateInRange(double d) {
    // Both limits are exclusive. Day -657434 is 1 January 100, and before day zero the time is the
    // size of the fraction, so 18:00 on that day is -657434.75. The limit therefore lies a whole
    // day lower. NaN fails both comparisons and is out of range.
    return d > -657435.0 && d < 2958466.0;
}

HRESULT FromNumber(const Number& n, VARTYPE vt, VARIANT* out) {
    switch (vt) {
        case VT_R4: {
            double d = AsDouble(n);
            // Only finite values can overflow; infinities and NaN pass through to the float
            // unchanged.
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
            out->fltVal = static_cast<FLOAT>(d);
            return S_OK;
        }
        case VT_R8:
            out->dblVal = AsDouble(n);
            return S_OK;
        case VT_DATE: {
            double d = AsDouble(n);
            if (!IsDateInRange(d)) return DISP_E_OVERFLOW;
            out->date = d;
            return S_OK;
        }
        case VT_BOOL: {
            // Tests the value before any rounding, so 0.4 is true even though it would become 0 as
            // an integer. NaN does not compare equal to zero and is therefore true as well.
            bool zero = n.kind == Number::Real ? n.d == 0 : n.i == 0 && n.u == 0;
            out->boolVal = zero ? VARIANT_FALSE : VARIANT_TRUE;
            return S_OK;
        }
        case VT_CY:
            return ToCurrency(n, out);
        default:
            return ToInteger(n, vt, out);
    }
}

// ---- Text -----------------------------------------------------------------------------

bool IsBlank(OLECHAR c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

std::wstring_view Trimmed(BSTR text) {
    // A null string counts as empty. The length comes from the BSTR itself, so an embedded null is
    // part of the text and makes a number malformed instead of ending it early.
    std::wstring_view s(text ? text : L"", SysStringLen(text));
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Only `s` is folded to lower case, so `word` must be given in lower case. Letters outside A to Z
// are compared as they are, independent of locale.
bool EqualsAsciiNoCase(std::wstring_view s, const char* word) {
    std::size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t c = s[i];
        if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
        if (c != static_cast<wchar_t>(word[i])) return false;
    }
    return true;
}

// A number in en-US form: [sign] digits [, digits]... [. digits] [e|E [sign] digits],
// blanks around it. Whole numbers are kept exact up to 64 bits.
HRESULT ParseNumber(BSTR text, Number* out) {
    std::wstring_view s = Trimmed(text);
    std::string ascii;  // sign, digits, point and exponent, without grouping
    std::size_t i = 0;
    bool negative = false;
    // The sign is remembered apart from `ascii` and applied at the end: from_chars rejects a
    // leading '+', and the whole-number loop expects nothing but digits.
    if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) negative = s[i++] == L'-';
    // The last two counts give the decimal magnitude if from_chars reports a range error.
    // significantInt counts integer digits from the first non-zero one; leadingFracZeros counts
    // zeros after the point while no non-zero digit has been seen.
    int intDigits = 0, fracDigits = 0, significantInt = 0, leadingFracZeros = 0;
    bool seenSignificant = false;
    // A comma is skipped anywhere after the first digit without checking group sizes, so "1,234"
    // and "12,34" both read as 1234. A leading comma ends the loop and is rejected below.
    for (; i < s.size(); ++i) {
        if (s[i] >= L'0' && s[i] <= L'9') {
            if (s[i] != L'0') seenSignificant = true;
            if (seenSignificant) ++significantInt;
            ascii += static_cast<char>(s[i]);
            ++intDigits;
        } else if (s[i] == L',' && intDigits > 0) {
            continue;
        } else {
            break;
        }
    }
    bool whole = true;
    if (i < s.size() && s[i] == L'.') {
        whole = false;
        ascii += '.';
        for (++i; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
            if (s[i] != L'0') seenSignificant = true;
            if (!seenSignificant) ++leadingFracZeros;
            ascii += static_cast<char>(s[i]);
            ++fracDigits;
        }
    }
    // One digit on either side of the point is enough, so "5." and ".5" pass, while blank text, a
    // null string, "-" and "." do not.
    if (intDigits + fracDigits == 0) return DISP_E_TYPEMISMATCH;
    long exponent = 0;
    if (i < s.size() && (s[i] == L'e' || s[i] == L'E')) {
        whole = false;
        ascii += 'e';
        ++i;
        bool expNegative = false;
        if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) {
            expNegative = s[i] == L'-';
            ascii += static_cast<char>(s[i++]);
        }
        std::size_t start = i;
        for (; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
            ascii += static_cast<char>(s[i]);
            // The counter stops growing once it reaches 100000, so it cannot exceed 999999 and a
            // long run of digits cannot overflow it. from_chars still sees every digit through
            // `ascii`.
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - L'0');
        }
        if (i == start) return DISP_E_TYPEMISMATCH;
        if (expNegative) exponent = -exponent;
    }
    // Blanks were trimmed only at the ends, so text such as "12 3" or "5x" still has characters
    // left here and is refused.
    if (i != s.size()) return DISP_E_TYPEMISMATCH;

    // Exact path for text with neither point nor exponent, since a double cannot represent every
    // 64-bit integer. "9223372036854775808" becomes Unsigned; values that fit neither 64-bit type
    // fall through to the floating-point path.
    if (whole) {
        Int128 v = 0;
        for (char c : ascii) {
            v = v * 10 + (c - '0');
            // Stopping early keeps the 128-bit accumulator from overflowing on long input. The
            // partial value fails both range tests below, and from_chars then starts again from
            // the complete text.
            if (v > Int128(UINT64_MAX) + 1) break;  // beyond every integer type
        }
        if (negative) v = -v;
        if (v >= INT64_MIN && v <= INT64_MAX) {
            out->kind = Number::Signed;
            out->i = static_cast<long long>(v);
            return S_OK;
        }
        if (v > 0 && v <= Int128(UINT64_MAX)) {
            out->kind = Number::Unsigned;
            out->u = static_cast<unsigned long long>(v);
            return S_OK;
        }
    }
    double d = 0;
    // from_chars ignores the locale, so '.' is the decimal point everywhere.
    auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Too large overflows; too small is zero.
        long magnitude = significantInt > 0 ? significantInt : -leadingFracZeros;
        // from_chars reports too large and too small with the same error, so the decimal magnitude
        // decides. "1e400" gives 1 + 400, which overflows; "0.001e-400" gives -2 - 400, which
        // becomes zero.
        if (magnitude + exponent > 0) return DISP_E_OVERFLOW;
        d = 0;
    } else if (ec != std::errc() || end != ascii.data() + ascii.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    out->kind = Number::Real;
    out->d = negative ? -d : d;
    // `whole` can still be true here only for integers outside 64 bits. They remain usable as
    // VT_R4, VT_R8 or VT_BOOL, but AsInteger refuses them.
    out->beyondIntegers = whole;
    return S_OK;
}

HRESULT AllocText(std::wstring_view text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // Even empty text yields an allocated, zero-length BSTR, so null can only mean that the
    // allocation failed.
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT AllocAscii(const char* begin, const char* end, BSTR* out) {
    // Widens character by character, which is right only because the callers pass ASCII.
    std::wstring text(begin, end);
    return AllocText(text, out);
}

template <class T>
HRESULT FormatInteger(T value, BSTR* out) {
    // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of
    // room and its error code is not looked at.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return AllocAscii(buffer, result.ptr, out);
}

// Up to `digits` significant digits, the exponent form only for very large or small
// magnitudes ("0.5", "1E+20", "1E-05"), as the automation library writes reals.
HRESULT FormatReal(double value, int digits, BSTR* out) {
    if (value == 0) return AllocText(L"0", out);  // also -0
    if (std::isnan(value)) return AllocText(L"NaN", out);
    if (std::isinf(value)) return AllocText(value < 0 ? L"-Infinity" : L"Infinity", out);
    // Ample for the 7 or 15 significant digits the callers ask for, with sign and exponent. The
    // general format drops trailing zeros and switches to an exponent once it reaches `digits`: at
    // 15 digits, 1e14 is written in full and 1e15 becomes "1E+15".
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    for (char* p = buffer; p != result.ptr; ++p)
        if (*p == 'e') *p = 'E';
    return AllocAscii(buffer, result.ptr, out);
}

// The magnitude is negated in unsigned arithmetic because the most negative long long has no
// positive counterpart. The sign is written separately, so -5000 gives "-0.5" although its whole
// part is 0.
HRESULT FormatCurrency(long long value, BSTR* out) {
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    std::string text = value < 0 ? "-" : "";
    text += std::to_string(magnitude / 10000);
    unsigned fraction = static_cast<unsigned>(magnitude % 10000);
    // A non-zero fraction guarantees that the loop trimming trailing zeros stops. Filling from the
    // right keeps leading zeros: a fraction of 50 is laid out as "0050", trimmed to "005", and a
    // value of 50 reads "0.005".
    if (fraction != 0) {
        char digits[5];
        for (int k = 3; k >= 0; --k, fraction /= 10)
            digits[k] = static_cast<char>('0' + fraction % 10);
        int n = 4;
        while (digits[n - 1] == '0') --n;
        text += '.';
        text.append(digits, n);
    }
    return AllocAscii(text.data(), text.data() + text.size(), out);
}

HRESULT ToBstr(const VARIANT& in, USHORT flags, BSTR* out) {
    switch (in.vt) {
        case VT_EMPTY:
            return AllocText(L"", out);
        case VT_I1:
            return FormatInteger(static_cast<int>(static_cast<signed char>(in.cVal)), out);
        case VT_I2:
            return FormatInteger(in.iVal, out);
        case VT_I4:
            return FormatInteger(in.lVal, out);
        case VT_INT:
            return FormatInteger(in.intVal, out);
        case VT_I8:
            return FormatInteger(in.llVal, out);
        case VT_UI1:
            return FormatInteger(static_cast<unsigned>(in.bVal), out);
        case VT_UI2:
            return FormatInteger(in.uiVal, out);
        case VT_UI4:
            return FormatInteger(in.ulVal, out);
        case VT_UINT:
            return FormatInteger(in.uintVal, out);
        case VT_UI8:
            return FormatInteger(in.ullVal, out);
        case VT_R4:
            // A float is widened to double first, and seven digits hide the widening: 0.1f is
            // about 0.10000000149 as a double and prints as "0.1".
            return FormatReal(in.fltVal, 7, out);
        case VT_R8:
            return FormatReal(in.dblVal, 15, out);
        case VT_CY:
            return FormatCurrency(in.cyVal.int64, out);
        case VT_DATE:
            return VarBstrFromDate(in.date, LOCALE_USER_DEFAULT, 0, out);
        case VT_BOOL:
            // Both flags select the same English words. Any non-zero boolVal counts as true, not
            // only VARIANT_TRUE.
            if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
                return AllocText(in.boolVal ? L"True" : L"False", out);
            return AllocText(in.boolVal ? L"-1" : L"0", out);
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// ---- Coercion -------------------------------------------------------------------------

HRESULT ToNumber(const VARIANT& in, Number* n) {
    // Expects a freshly constructed Number: the signed cases set only `i` and rely on `kind`
    // starting as Signed.
    switch (in.vt) {
        case VT_EMPTY:
            n->i = 0;
            return S_OK;
        case VT_I1:
            n->i = static_cast<signed char>(in.cVal);
            return S_OK;
        case VT_I2:
            n->i = in.iVal;
            return S_OK;
        case VT_I4:
            n->i = in.lVal;
            return S_OK;
        case VT_INT:
            n->i = in.intVal;
            return S_OK;
        case VT_I8:
            n->i = in.llVal;
            return S_OK;
        case VT_BOOL:
            // VARIANT_TRUE is stored as -1, so true becomes -1 in signed and real targets; only
            // unsigned integer targets reinterpret its bits.
            n->i = in.boolVal;
            n->fromBool = true;
            return S_OK;
        case VT_UI1:
            n->kind = Number::Unsigned, n->u = in.bVal;
            return S_OK;
        case VT_UI2:
            n->kind = Number::Unsigned, n->u = in.uiVal;
            return S_OK;
        case VT_UI4:
            n->kind = Number::Unsigned, n->u = in.ulVal;
            return S_OK;
        case VT_UINT:
            n->kind = Number::Unsigned, n->u = in.uintVal;
            return S_OK;
        case VT_UI8:
            n->kind = Number::Unsigned, n->u = in.ullVal;
            return S_OK;
        case VT_R4:
            n->kind = Number::Real, n->d = in.fltVal;
            return S_OK;
        case VT_R8:
            n->kind = Number::Real, n->d = in.dblVal;
            return S_OK;
        case VT_DATE:
            n->kind = Number::Real, n->d = in.date;
            return S_OK;
        case VT_CY:
            n->kind = Number::Currency, n->i = in.cyVal.int64;
            return S_OK;
        case VT_BSTR:
            return ParseNumber(in.bstrVal, n);
        default:
            return DISP_E_TYPEMISMATCH;  // VT_NULL, VT_ERROR, interfaces
    }
}

HRESULT ToInterface(const VARIANT& in, VARTYPE vt, VARIANT* out) {
    if (in.vt != VT_UNKNOWN && in.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    out->punkVal = nullptr;
    // A null interface converts successfully to a null interface of the other type, as there is no
    // object to query.
    if (!in.punkVal) return S_OK;
    const IID& iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
    void* result = nullptr;
    HRESULT hr = in.punkVal->QueryInterface(iid, &result);
    if (FAILED(hr)) return hr;
    // The reference added by QueryInterface is the one `out` owns, so no AddRef follows. An
    // IDispatch pointer may be stored through punkVal because IUnknown is its base at the same
    // address.
    out->punkVal = static_cast<IUnknown*>(result);
    return S_OK;
}

bool IsValidTarget(VARTYPE vt) {
    // An array target may carry no other modifier, by-reference included, and its element type
    // must have a known size.
    if (vt & VT_ARRAY) return (vt & ~VT_ARRAY & ~VT_TYPEMASK) == 0 && ElementSize(vt & ~VT_ARRAY);
    return vt == VT_EMPTY || vt == VT_NULL || (IsPlainScalar(vt));
}

// `in` is a view of a valid, non-reference value; `out` receives a value of its own.
HRESULT Convert(const VARIANT& in, USHORT flags, VARTYPE vt, VARIANT* out) {
    if (in.vt == VT_DECIMAL || in.vt == VT_RECORD) return DISP_E_BADVARTYPE;
    // Equal types are copied without interpretation, so a string is not parsed and an array may
    // pass. The cases below therefore deal only with differing types; VT_ERROR to VT_ERROR, for
    // one, ends here.
    if (in.vt == vt) return DeepCopy(out, &in);
    if ((in.vt & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    // `out` keeps type VT_EMPTY until the very end, so after a failure it owns nothing and the
    // caller need not clear it.
    MakeEmpty(out);
    HRESULT hr = S_OK;
    switch (vt) {
        // Any supported non-array value converts to VT_EMPTY; its content is simply dropped.
        case VT_EMPTY:
            return S_OK;
        case VT_NULL:
            if (in.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
            break;
        case VT_BSTR:
            hr = ToBstr(in, flags, &out->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            hr = ToInterface(in, vt, out);
            break;
        case VT_ERROR:
            return DISP_E_TYPEMISMATCH;  // only an error is an error
        case VT_DATE:
            // Date text has its own parser. Other sources fall through to the numeric path and are
            // taken as day numbers.
            if (in.vt == VT_BSTR) {
                hr = VarDateFromStr(in.bstrVal ? in.bstrVal : L"", LOCALE_USER_DEFAULT, 0,
                                    &out->date);
                break;
            }
            [[fallthrough]];
        default: {
            Number n;
            // The words are tried first, then the text is read as a number: " TRUE " is true,
            // "0.0" is false, and "yes" is a type mismatch.
            if (vt == VT_BOOL && in.vt == VT_BSTR) {
                std::wstring_view text = Trimmed(in.bstrVal);
                if (EqualsAsciiNoCase(text, "true") || EqualsAsciiNoCase(text, "false")) {
                    out->boolVal = EqualsAsciiNoCase(text, "true") ? VARIANT_TRUE : VARIANT_FALSE;
                    break;
                }
            }
            hr = ToNumber(in, &n);
            if (SUCCEEDED(hr)) hr = FromNumber(n, vt, out);
            break;
        }
    }
    if (FAILED(hr)) return hr;
    out->vt = vt;
    return S_OK;
}

}  // namespace

namespace platform::automation {

bool IsValidVariantType(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    VARTYPE modifiers = vt & ~VT_TYPEMASK;
    // Refuses modifier bits other than array and by-reference, so the rest of the file can test
    // those two alone.
    if (modifiers & ~(VT_ARRAY | VT_BYREF)) return false;
    // Covers arrays held by value and by reference alike; only the element type matters.
    if (modifiers & VT_ARRAY) return ElementSize(base) != 0;
    if (modifiers & VT_BYREF)
        return IsPlainScalar(base) || base == VT_VARIANT || base == VT_DECIMAL;
    return IsPlainScalar(base) || base == VT_EMPTY || base == VT_NULL || base == VT_DECIMAL;
}

}  // namespace platform::automation

void VariantInit(VARIANTARG* pvarg) {
    // Writes only the type and releases nothing, so it suits uninitialised storage. Use on a
    // VARIANT that owns something would leak it.
    if (pvarg) pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    // An unknown type is left untouched, because nothing can be said about what its union holds.
    if (!IsValidVariantType(pvarg->vt)) return DISP_E_BADVARTYPE;
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // If the array cannot be destroyed, for example because it is locked, the type is kept
            // so that the VARIANT still owns it and can be cleared later.
            if (FAILED(hr)) return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) {
            if (pvarg->punkVal) pvarg->punkVal->Release();
        }
    }
    // Only the type is reset and the old pointer bits remain, but a second clear sees VT_EMPTY and
    // releases nothing twice.
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    // Copying onto itself succeeds at once, even before the type is checked.
    if (pvargDest == pvargSrc) return S_OK;
    if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy;
    HRESULT hr = DeepCopy(&copy, pvargSrc);
    if (FAILED(hr)) return hr;
    // Copied before the destination is cleared: the source may live inside it.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        // The destination still holds its old value, so the finished copy has to be released here
        // or it would leak.
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    // View checks only the type of a VARIANT it is led to, so the outer type is validated here.
    if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    VARIANT view, copy;
    HRESULT hr = View(pvargSrc, &view);
    // The view only borrows, so its value is deep-copied before the destination is cleared; the
    // destination may be the very VARIANT the source refers to.
    if (SUCCEEDED(hr)) hr = DeepCopy(&copy, &view);
    if (FAILED(hr)) return hr;
    // A reference owns nothing, so copying in place needs no clearing.
    if (pvarDest != pvargSrc) {
        hr = VariantClear(pvarDest);
        if (FAILED(hr)) {
            VariantClear(&copy);
            return hr;
        }
    }
    *pvarDest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID /*lcid*/,
                            USHORT wFlags, VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    // The source may be by reference, but the target type may not. Both are checked before
    // anything is read through the source.
    if (!IsValidVariantType(pvarSrc->vt) || !IsValidTarget(vt)) return DISP_E_BADVARTYPE;
    VARIANT view, result;
    HRESULT hr = View(pvarSrc, &view);
    if (SUCCEEDED(hr)) hr = Convert(view, wFlags, vt, &result);
    if (FAILED(hr)) return hr;
    // The result owns its data, so the destination may go now, even when it is the source.
    hr = VariantClear(pvargDest);
    // Clearing can fail, for instance on a destination holding a locked array. The converted value
    // is then released and the destination keeps what it had.
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}
