/*
 * Tests how VARIANT values are cleared, copied, dereferenced and converted to other types. Small
 * factory functions build the cases as values that clear themselves, and the results are compared
 * as text, so a failure shows type and value together. The larger conversion tests are tables
 * whose rows go through Check one by one, which also demands that a failed conversion leave its
 * destination alone. Ownership is tested with an object that counts its references: inner scopes
 * end before the final counts, because the VARIANTs declared in them must have let go by then.
 * Values with an invalid type stay in plain VARIANTs, since the self-clearing wrapper expects its
 * clear to succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>

#include "platform/Automation.h"
#include "platform/ComBase.h"
#include "platform/Host.h"

namespace {

// Counts its references; offers IDispatch only when asked to.
class CountingObject final : public IDispatch {
public:
    explicit CountingObject(bool offersDispatch = true) : m_offersDispatch(offersDispatch) {}

    ULONG Refs() const { return m_refs; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // IUnknown and IDispatch get the same pointer, so the tests can compare addresses
        // whichever of the two was asked for.
        if (riid == IID_IUnknown || (m_offersDispatch && riid == IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            // The pointer handed out carries a reference of its own, as COM requires. The counts
            // expected after a conversion to VT_DISPATCH include it.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Nothing is deleted at zero, because the tests create these objects on the stack. One Release
    // too many shows up as a wrong count instead of a destroyed object.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    // The type information and invocation methods exist to make the class concrete; the tests work
    // with identity and reference counts alone.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }

private:
    std::atomic<ULONG> m_refs{1};  // the test's own reference
    // When false, QueryInterface refuses IDispatch even though the class derives from it, which
    // lets a test provoke E_NOINTERFACE.
    bool m_offersDispatch;
};

// A VARIANT that clears itself, for building cases.
class Var {
public:
    Var() { VariantInit(&m_v); }
    // Needed because Make returns a named local, which the compiler may copy. VariantInit has to
    // come first: VariantCopy clears its destination, and an uninitialised vt would make it act on
    // garbage. A copy owns its own string, array or reference, so both destructors can run.
    Var(const Var& other) {
        VariantInit(&m_v);
        EXPECT_EQ(VariantCopy(&m_v, &other.m_v), S_OK);
    }
    // A memberwise assignment would leave two owners of one string or interface, and both would
    // release it.
    Var& operator=(const Var&) = delete;
    // The check is an EXPECT because ASSERT returns from the function, which a destructor does not
    // permit. A Var that ends up with an invalid type or a locked array fails its test here.
    ~Var() { EXPECT_EQ(VariantClear(&m_v), S_OK); }

    // Gives direct access to the fields. Writing through it releases nothing, so fill a Var this
    // way while it is still empty.
    VARIANT* operator->() { return &m_v; }
    VARIANT* get() { return &m_v; }
    const VARIANT& operator*() const { return m_v; }

private:
    VARIANT m_v;
};

// Sets the type tag, then lets the callback fill the value. The callback must write the union
// member that belongs to vt, because the destructor decides by vt what to free.
template <class Set>
Var Make(VARTYPE vt, Set set) {
    Var v;
    v->vt = vt;
    set(*v.get());
    return v;
}
Var Empty() {
    return Var();
}
Var Null() {
    return Make(VT_NULL, [](VARIANT&) {});
}
// Takes signed char because the signedness of plain char depends on the platform; -128 has to
// arrive unchanged.
Var I1(signed char x) {
    return Make(VT_I1, [x](VARIANT& v) { v.cVal = static_cast<CHAR>(x); });
}
Var I2(SHORT x) {
    return Make(VT_I2, [x](VARIANT& v) { v.iVal = x; });
}
Var I4(LONG x) {
    return Make(VT_I4, [x](VARIANT& v) { v.lVal = x; });
}
Var Int(INT x) {
    return Make(VT_INT, [x](VARIANT& v) { v.intVal = x; });
}
Var I8(LONGLONG x) {
    return Make(VT_I8, [x](VARIANT& v) { v.llVal = x; });
}
Var UI1(BYTE x) {
    return Make(VT_UI1, [x](VARIANT& v) { v.bVal = x; });
}
Var UI2(USHORT x) {
    return Make(VT_UI2, [x](VARIANT& v) { v.uiVal = x; });
}
Var UI4(ULONG x) {
    return Make(VT_UI4, [x](VARIANT& v) { v.ulVal = x; });
}
Var UInt(UINT x) {
    return Make(VT_UINT, [x](VARIANT& v) { v.uintVal = x; });
}
Var UI8(ULONGLONG x) {
    return Make(VT_UI8, [x](VARIANT& v) { v.ullVal = x; });
}
Var R4(FLOAT x) {
    return Make(VT_R4, [x](VARIANT& v) { v.fltVal = x; });
}
Var R8(DOUBLE x) {
    return Make(VT_R8, [x](VARIANT& v) { v.dblVal = x; });
}
Var Date(DATE x) {
    return Make(VT_DATE, [x](VARIANT& v) { v.date = x; });
}
// A currency value is an integer scaled by 10,000, so Cy(12345) stands for 1.2345 and Cy(50000)
// for 5.
Var Cy(LONGLONG tenThousandths) {
    return Make(VT_CY, [=](VARIANT& v) { v.cyVal.int64 = tenThousandths; });
}
// VARIANT_TRUE is -1, with all 16 bits set, not 1. The conversions of true to -1 and to 255 rest
// on this.
Var Bool(bool x) {
    return Make(VT_BOOL, [x](VARIANT& v) { v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; });
}
Var Error(SCODE x) {
    return Make(VT_ERROR, [x](VARIANT& v) { v.scode = x; });
}
// The string is allocated here and then belongs to the Var, which frees it when it is cleared.
Var Str(const wchar_t* x) {
    return Make(VT_BSTR, [x](VARIANT& v) { v.bstrVal = SysAllocString(x); });
}
// Takes a reference for the VARIANT first, so the caller keeps its own: a fresh CountingObject
// stands at 2 afterwards and returns to 1 when the Var dies.
Var Unknown(IUnknown* p) {
    p->AddRef();
    return Make(VT_UNKNOWN, [p](VARIANT& v) { v.punkVal = p; });
}

// Turns a VARIANT into text for comparison. The leading vt keeps equal numbers of different types
// apart, so I4(7) does not match Int(7). Strings compare by content and interfaces by address.
// Arrays and by-reference types show no value, just "?", so tests look at those fields directly.
std::string Describe(const VARIANT& v) {
    std::ostringstream out;
    out << "vt " << v.vt << " ";
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_I1:
            // Widened to int, since a stream would print a char type as a character; bVal below is
            // widened for the same reason.
            out << int(static_cast<signed char>(v.cVal));
            break;
        case VT_I2:
            out << v.iVal;
            break;
        case VT_I4:
            out << v.lVal;
            break;
        case VT_INT:
            out << v.intVal;
            break;
        case VT_I8:
            out << v.llVal;
            break;
        case VT_UI1:
            out << unsigned(v.bVal);
            break;
        case VT_UI2:
            out << v.uiVal;
            break;
        case VT_UI4:
            out << v.ulVal;
            break;
        case VT_UINT:
            out << v.uintVal;
            break;
        case VT_UI8:
            out << v.ullVal;
            break;
        case VT_R4:
            // Nine significant digits tell any two different floats apart, and seventeen do the
            // same for doubles. With the default of six, a small conversion error would go
            // unnoticed.
            out << std::setprecision(9) << v.fltVal;
            break;
        case VT_R8:
            out << std::setprecision(17) << v.dblVal;
            break;
        case VT_DATE:
            out << std::setprecision(17) << v.date;
            break;
        case VT_CY:
            out << v.cyVal.int64;
            break;
        case VT_BOOL:
            out << v.boolVal;
            break;
        case VT_ERROR:
            out << std::hex << v.scode;
            break;
        case VT_BSTR:
            // Built from the stored length rather than up to the first null, so embedded nulls
            // take part in the comparison.
            out << '"' << platform::ToUtf8(std::wstring(v.bstrVal, SysStringLen(v.bstrVal))) << '"';
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            // punkVal and pdispVal share the same storage in the union, so one read serves both
            // types.
            out << static_cast<const void*>(v.punkVal);
            break;
        default:
            out << "?";
            break;
    }
    return out.str();
}

// Gives result codes in hexadecimal, the form they are usually looked up in: DISP_E_OVERFLOW reads
// 0x8002000a in a failure message, not a negative decimal.
std::string HrText(HRESULT hr) {
    std::ostringstream out;
    out << "0x" << std::hex << static_cast<ULONG>(hr);
    return out.str();
}

// ---- Clear and copy -------------------------------------------------------------------

TEST(VariantClear, ReleasesInterfacesAndLeavesEmpty) {
    CountingObject object;
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = &object;
    // This is the reference that v owns. The count goes to 2 here, and VariantClear must bring it
    // back to 1.
    object.AddRef();
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(object.Refs(), 1u);

    v.vt = VT_UNKNOWN;
    v.punkVal = nullptr;  // a null interface is fine
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

// A VT_BYREF value points at a variable of the caller. Clearing it may reset the tag but must not
// release the interface or free the string behind the pointer.
TEST(VariantClear, DoesNotOwnWhatItHoldsByReference) {
    CountingObject object;
    IUnknown* held = &object;
    BSTR text = SysAllocString(L"still mine");
    struct Case {
        VARTYPE vt;
        void* ref;
    } cases[] = {{VT_UNKNOWN | VT_BYREF, &held}, {VT_BSTR | VT_BYREF, &text}};
    for (const auto& c : cases) {
        VARIANT v;
        v.vt = c.vt;
        v.byref = c.ref;
        EXPECT_EQ(VariantClear(&v), S_OK);
        EXPECT_EQ(v.vt, VT_EMPTY);
    }
    EXPECT_EQ(object.Refs(), 1u);
    // Reading the text after the clear, and freeing it afterwards, relies on the string still
    // belonging to the test.
    EXPECT_STREQ(text, L"still mine");
    SysFreeString(text);
}

TEST(VariantClear, RefusesUnknownTypesAndLeavesThemAlone) {
    // The list mixes type codes that have no place in a VARIANT, VT_VARIANT without VT_BYREF,
    // references to types without a value, a reserved bit, and arrays without a real element type.
    // VT_ARRAY alone is such an array, because its element type is VT_EMPTY.
    const VARTYPE invalid[] = {15,
                               VT_VOID,
                               VT_HRESULT,
                               VT_LPWSTR,
                               VT_VARIANT,
                               0x7FF,
                               VT_EMPTY | VT_BYREF,
                               VT_NULL | VT_BYREF,
                               VT_ARRAY,
                               VT_I4 | VT_RESERVED,
                               VT_ARRAY | VT_NULL};
    for (VARTYPE vt : invalid) {
        // A plain VARIANT, because vt has to stay invalid to the end and the destructor of Var
        // would report that as a failure.
        VARIANT v;
        v.vt = vt;
        v.lVal = 42;
        EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
        EXPECT_EQ(v.vt, vt);
        EXPECT_EQ(v.lVal, 42);
    }
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(VariantClear, KeepsALockedArray) {
    VARIANT v;
    v.vt = VT_ARRAY | VT_I4;
    v.parray = SafeArrayCreateVector(VT_I4, 0, 2);
    ASSERT_EQ(SafeArrayLock(v.parray), S_OK);
    // The refusal must leave vt and parray in place. Were the VARIANT emptied here, the array
    // could no longer be unlocked and freed through it.
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
    ASSERT_EQ(SafeArrayUnlock(v.parray), S_OK);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(VariantCopy, DuplicatesStringsWithTheirWholeLength) {
    Var source;
    // The null in the middle is the point of the case: a copy that stopped there would have length
    // 1 instead of 3 and lose the b.
    const OLECHAR text[] = {L'a', L'\0', L'b'};
    source->vt = VT_BSTR;
    source->bstrVal = SysAllocStringLen(text, 3);
    Var copy;
    ASSERT_EQ(VariantCopy(copy.get(), source.get()), S_OK);
    EXPECT_EQ(copy->vt, VT_BSTR);
    EXPECT_NE(copy->bstrVal, source->bstrVal);
    ASSERT_EQ(SysStringLen(copy->bstrVal), 3u);
    EXPECT_EQ(copy->bstrVal[2], L'b');
}

TEST(VariantCopy, SharesInterfacesAndClearsTheDestinationFirst) {
    // Declared before the Vars that refer to them, so they are destroyed after them and the last
    // Release calls still reach live objects.
    CountingObject kept, replaced;
    Var destination = Unknown(&replaced);
    Var source = Unknown(&kept);
    ASSERT_EQ(replaced.Refs(), 2u);
    ASSERT_EQ(VariantCopy(destination.get(), source.get()), S_OK);
    EXPECT_EQ(destination->punkVal, &kept);
    // One reference is the test's own, one belongs to source and one to destination. The object
    // that was replaced drops from 2 to 1.
    EXPECT_EQ(kept.Refs(), 3u);
    EXPECT_EQ(replaced.Refs(), 1u);

    // Copying a VARIANT onto itself changes nothing.
    EXPECT_EQ(VariantCopy(source.get(), source.get()), S_OK);
    // Clearing the destination first, as an ordinary copy does, would empty the source here, so
    // this case needs separate treatment.
    EXPECT_EQ(kept.Refs(), 3u);
    EXPECT_EQ(source->punkVal, &kept);
}

TEST(VariantCopy, CopiesArraysDeeply) {
    Var source;
    source->vt = VT_ARRAY | VT_BSTR;
    source->parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG index = 0;
    BSTR text = SysAllocString(L"element");
    ASSERT_EQ(SafeArrayPutElement(source->parray, &index, text), S_OK);
    // SafeArrayPutElement stores its own copy of a string, so the one passed in is still ours to
    // free.
    SysFreeString(text);

    Var copy;
    ASSERT_EQ(VariantCopy(copy.get(), source.get()), S_OK);
    ASSERT_NE(copy->parray, source->parray);
    BSTR* original = nullptr;
    BSTR* copied = nullptr;
    // Access locks the array until the matching SafeArrayUnaccessData.
    ASSERT_EQ(SafeArrayAccessData(source->parray, reinterpret_cast<void**>(&original)), S_OK);
    ASSERT_EQ(SafeArrayAccessData(copy->parray, reinterpret_cast<void**>(&copied)), S_OK);
    // Different pointers with equal text show that the elements were duplicated too, not just the
    // array around them.
    EXPECT_NE(copied[0], original[0]);
    EXPECT_STREQ(copied[0], L"element");
    // Both locks must go before the Vars are destroyed; otherwise VariantClear returns
    // DISP_E_ARRAYISLOCKED and the destructor reports a failure.
    SafeArrayUnaccessData(source->parray);
    SafeArrayUnaccessData(copy->parray);
}

TEST(VariantCopy, RefusesAnInvalidSourceAndKeepsTheDestination) {
    VARIANT bad;
    bad.vt = 0x7FF;
    Var destination = I4(5);
    // The source has to be validated before the destination is cleared, or the 5 would be lost on
    // this error.
    EXPECT_EQ(VariantCopy(destination.get(), &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(Describe(*destination), Describe(*I4(5)));
}

TEST(VariantCopy, KeepsReferencesAsReferences) {
    LONG value = 7;
    VARIANT ref;
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &value;
    Var copy;
    ASSERT_EQ(VariantCopy(copy.get(), &ref), S_OK);
    EXPECT_EQ(copy->vt, VT_I4 | VT_BYREF);
    // The copy holds the same address, not a second LONG, so value must outlive it. Being a
    // reference, the copy frees nothing when it is cleared.
    EXPECT_EQ(copy->plVal, &value);
}

TEST(VariantCopyInd, CopiesTheReferredValue) {
    CountingObject object;
    LONG number = 7;
    BSTR text = SysAllocString(L"referred");
    IUnknown* unknown = &object;
    Var inner = Str(L"inner");
    // A value reached in two steps: the table refers to this VARIANT, which in turn refers to
    // number, so the copy must end up as a plain VT_I4 of 7.
    VARIANT innerRef;
    innerRef.vt = VT_I4 | VT_BYREF;
    innerRef.plVal = &number;

    struct Case {
        VARTYPE vt;
        void* ref;
        Var expected;
    } cases[] = {
        {VT_I4 | VT_BYREF, &number, I4(7)},
        {VT_BSTR | VT_BYREF, &text, Str(L"referred")},
        {VT_VARIANT | VT_BYREF, inner.get(), Str(L"inner")},
        {VT_VARIANT | VT_BYREF, &innerRef, I4(7)},  // a VARIANT that refers on
    };
    for (auto& c : cases) {
        VARIANT ref;
        ref.vt = c.vt;
        // byref is the untyped view of the pointer members in the union, so a single line can set
        // up a reference of whatever type the row names.
        ref.byref = c.ref;
        Var copy;
        ASSERT_EQ(VariantCopyInd(copy.get(), &ref), S_OK) << c.vt;
        EXPECT_EQ(Describe(*copy), Describe(*c.expected)) << c.vt;
    }

    {
        // The scope makes copy release its reference before the count is checked again below.
        VARIANT ref;
        ref.vt = VT_UNKNOWN | VT_BYREF;
        ref.ppunkVal = &unknown;
        Var copy;
        ASSERT_EQ(VariantCopyInd(copy.get(), &ref), S_OK);
        EXPECT_EQ(copy->vt, VT_UNKNOWN);
        // The test's own reference plus the one taken for copy. The local pointer called unknown
        // and the by-reference VARIANT count for nothing.
        EXPECT_EQ(object.Refs(), 2u);
    }
    EXPECT_EQ(object.Refs(), 1u);

    // In place: the reference becomes a value of its own.
    VARIANT inPlace;
    inPlace.vt = VT_BSTR | VT_BYREF;
    inPlace.pbstrVal = &text;
    ASSERT_EQ(VariantCopyInd(&inPlace, &inPlace), S_OK);
    EXPECT_EQ(inPlace.vt, VT_BSTR);
    // inPlace now owns a duplicate, which is why both it and text are freed below. With the same
    // pointer in both, the string would be freed twice.
    EXPECT_NE(inPlace.bstrVal, text);
    EXPECT_STREQ(inPlace.bstrVal, L"referred");
    VariantClear(&inPlace);
    SysFreeString(text);
}

// Following references through VARIANTs stops after one VARIANT. Here outer leads to middle, which
// is itself VT_VARIANT by reference, and that is refused, whereas a VARIANT referring to a LONG is
// accepted in the test above.
TEST(VariantCopyInd, RefusesAReferenceToAReferenceToAVariant) {
    Var target = I4(1);
    VARIANT middle;
    middle.vt = VT_VARIANT | VT_BYREF;
    middle.pvarVal = target.get();
    VARIANT outer;
    outer.vt = VT_VARIANT | VT_BYREF;
    outer.pvarVal = &middle;
    Var copy;
    EXPECT_EQ(VariantCopyInd(copy.get(), &outer), E_INVALIDARG);
    EXPECT_EQ(copy->vt, VT_EMPTY);
}

// ---- Coercion -------------------------------------------------------------------------

struct Coercion {
    // One row of a conversion table. Rows that expect a failure give {} for the expected value,
    // which makes an empty Var that Check does not look at.
    Var from;
    VARTYPE to;
    USHORT flags;
    // The exact code matters, not just failure: Check tells an overflow from a type mismatch.
    HRESULT hr;
    Var expected;  // when hr is S_OK
};

// Runs one row and compares the result code first, then the value. The row is taken by non-const
// reference because Var::get is not const.
void Check(Coercion& c) {
    std::string what = Describe(*c.from) + " to vt " + std::to_string(c.to);
    // The value -777 appears in no table row, so finding it afterwards shows that the destination
    // was not touched.
    Var result = I4(-777);  // left alone when the conversion fails
    HRESULT hr = VariantChangeType(result.get(), c.from.get(), c.flags, c.to);
    // ASSERT returns from Check alone, so the remaining rows of the table still run after a
    // mismatch.
    ASSERT_EQ(HrText(hr), HrText(c.hr)) << what;
    if (SUCCEEDED(c.hr))
        EXPECT_EQ(Describe(*result), Describe(*c.expected)) << what;
    else
        EXPECT_EQ(Describe(*result), Describe(*I4(-777))) << what;
}

// Besides limits such as 255 and -128, the rows pin down scaling and units. 1.23456 as currency is
// 12345.6 ten-thousandths, rounded to 12346. A date is a count of days, so 36526 carries over
// unchanged. Any nonzero number, even 0.1, becomes true, and an empty value becomes zero, false or
// an empty string.
TEST(VariantChangeType, ConvertsBetweenNumbersWithinRange) {
    Coercion cases[] = {
        {I4(255), VT_UI1, 0, S_OK, UI1(255)},
        {I4(-128), VT_I1, 0, S_OK, I1(-128)},
        {I1(-1), VT_I8, 0, S_OK, I8(-1)},
        {UI1(200), VT_I2, 0, S_OK, I2(200)},
        {UI2(65535), VT_I4, 0, S_OK, I4(65535)},
        {I4(-5), VT_INT, 0, S_OK, Int(-5)},
        {UI4(4000000000u), VT_UINT, 0, S_OK, UInt(4000000000u)},
        {UI4(4000000000u), VT_I8, 0, S_OK, I8(4000000000)},
        {I8(INT64_MAX), VT_UI8, 0, S_OK, UI8(ULONGLONG(INT64_MAX))},
        {I4(3), VT_R8, 0, S_OK, R8(3)},
        {R4(0.5f), VT_R8, 0, S_OK, R8(0.5)},
        {R8(0.25), VT_R4, 0, S_OK, R4(0.25f)},
        {I4(36526), VT_DATE, 0, S_OK, Date(36526)},
        {Date(1.5), VT_R8, 0, S_OK, R8(1.5)},
        {I4(5), VT_CY, 0, S_OK, Cy(50000)},
        {R8(1.23456), VT_CY, 0, S_OK, Cy(12346)},
        {Cy(12345), VT_R8, 0, S_OK, R8(1.2345)},
        {I4(0), VT_BOOL, 0, S_OK, Bool(false)},
        {R8(0.1), VT_BOOL, 0, S_OK, Bool(true)},
        {Bool(true), VT_I4, 0, S_OK, I4(-1)},
        {Bool(true), VT_I2, 0, S_OK, I2(-1)},
        // A Boolean becomes an unsigned number by its bits, as VarUI1FromBool does.
        {Bool(true), VT_UI1, 0, S_OK, UI1(255)},
        {Bool(false), VT_UI4, 0, S_OK, UI4(0)},
        {Empty(), VT_I4, 0, S_OK, I4(0)},
        {Empty(), VT_R8, 0, S_OK, R8(0)},
        {Empty(), VT_BOOL, 0, S_OK, Bool(false)},
        {Empty(), VT_BSTR, 0, S_OK, Str(L"")},
        {Empty(), VT_NULL, 0, S_OK, Null()},
        {I4(9), VT_EMPTY, 0, S_OK, Empty()},
        {Null(), VT_EMPTY, 0, S_OK, Empty()},
        {Error(E_FAIL), VT_ERROR, 0, S_OK, Error(E_FAIL)},
    };
    for (auto& c : cases) Check(c);
}

// A tie goes to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -3.5 gives -4. Currency follows
// the same rule on its scaled integer, so 25000 (2.5) gives 2, while 15001 (1.5001) lies past the
// tie and gives 2 as well. A cast that truncates or a round that moves ties away from zero would
// fail here.
TEST(VariantChangeType, RoundsRealsHalfToEvenIntoIntegers) {
    Coercion cases[] = {
        {R8(2.5), VT_I4, 0, S_OK, I4(2)},    {R8(3.5), VT_I4, 0, S_OK, I4(4)},
        {R8(-2.5), VT_I4, 0, S_OK, I4(-2)},  {R8(-3.5), VT_I2, 0, S_OK, I2(-4)},
        {R8(2.4999), VT_I4, 0, S_OK, I4(2)}, {R8(2.5001), VT_I4, 0, S_OK, I4(3)},
        {R8(-0.5), VT_UI1, 0, S_OK, UI1(0)},  // rounds to zero, so no overflow
        {R4(1.5f), VT_UI2, 0, S_OK, UI2(2)}, {Date(0.5), VT_I4, 0, S_OK, I4(0)},
        {Date(1.5), VT_I4, 0, S_OK, I4(2)},  {Cy(25000), VT_I4, 0, S_OK, I4(2)},
        {Cy(35000), VT_I4, 0, S_OK, I4(4)},  {Cy(-25000), VT_I4, 0, S_OK, I4(-2)},
        {Cy(15001), VT_I4, 0, S_OK, I4(2)},  {R8(1e15 + 0.5), VT_I8, 0, S_OK, I8(1000000000000000)},
    };
    for (auto& c : cases) Check(c);
}

// The rows sit just past the limits where they can. 2^63 matters because INT64_MAX has no exact
// double and rounds up to it, so a test for "greater than the maximum" would let it through. For
// currency the scaled value counts: 922337203685478 times 10,000 exceeds INT64_MAX. NaN and
// infinity are reported as overflow too.
TEST(VariantChangeType, RefusesValuesOutOfTheTargetRange) {
    Coercion cases[] = {
        {I4(300), VT_UI1, 0, DISP_E_OVERFLOW, {}},
        {I4(-129), VT_I1, 0, DISP_E_OVERFLOW, {}},
        {I4(-1), VT_UI1, 0, DISP_E_OVERFLOW, {}},
        {I4(-1), VT_UI4, 0, DISP_E_OVERFLOW, {}},
        {I8(-1), VT_UI8, 0, DISP_E_OVERFLOW, {}},
        {I4(40000), VT_I2, 0, DISP_E_OVERFLOW, {}},
        {I4(70000), VT_UI2, 0, DISP_E_OVERFLOW, {}},
        {I8(2147483648LL), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {I8(2147483648LL), VT_INT, 0, DISP_E_OVERFLOW, {}},
        {I8(-2147483649LL), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {I8(4294967296LL), VT_UI4, 0, DISP_E_OVERFLOW, {}},
        {UI4(2147483648u), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {UI8(ULONGLONG(INT64_MAX) + 1), VT_I8, 0, DISP_E_OVERFLOW, {}},
        {R8(2147483647.5), VT_I4, 0, DISP_E_OVERFLOW, {}},  // the even neighbour is 2^31
        {R8(2147483648.0), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {R8(-1), VT_UI4, 0, DISP_E_OVERFLOW, {}},
        {R8(9223372036854775808.0), VT_I8, 0, DISP_E_OVERFLOW, {}},
        {R8(18446744073709551616.0), VT_UI8, 0, DISP_E_OVERFLOW, {}},
        {R8(NAN), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {R8(INFINITY), VT_I8, 0, DISP_E_OVERFLOW, {}},
        {R8(1e300), VT_R4, 0, DISP_E_OVERFLOW, {}},
        {R8(3e6), VT_DATE, 0, DISP_E_OVERFLOW, {}},
        {R8(-700000), VT_DATE, 0, DISP_E_OVERFLOW, {}},
        {I8(922337203685478), VT_CY, 0, DISP_E_OVERFLOW, {}},
        {R8(1e15), VT_CY, 0, DISP_E_OVERFLOW, {}},
    };
    for (auto& c : cases) Check(c);
}

// Doubles are written with up to 15 significant digits: 123456789012345 still fits, while 1e15
// needs 16 and switches to an exponent, as 0.00001 does at the small end. Negative zero loses its
// sign, but Cy(-1) must keep it although its whole part is 0. Cy(INT64_MIN) has no positive
// counterpart in 64 bits, so negating it first would not work. A date without a time of day is
// written without one.
TEST(VariantChangeType, WritesNumbersAsText) {
    Coercion cases[] = {
        {I4(-42), VT_BSTR, 0, S_OK, Str(L"-42")},
        {I1(-128), VT_BSTR, 0, S_OK, Str(L"-128")},
        {UI1(255), VT_BSTR, 0, S_OK, Str(L"255")},
        {UI4(4294967295u), VT_BSTR, 0, S_OK, Str(L"4294967295")},
        {I8(INT64_MIN), VT_BSTR, 0, S_OK, Str(L"-9223372036854775808")},
        {UI8(UINT64_MAX), VT_BSTR, 0, S_OK, Str(L"18446744073709551615")},
        {R8(0.5), VT_BSTR, 0, S_OK, Str(L"0.5")},
        {R8(-1.25), VT_BSTR, 0, S_OK, Str(L"-1.25")},
        {R8(1e20), VT_BSTR, 0, S_OK, Str(L"1E+20")},
        {R8(1e15), VT_BSTR, 0, S_OK, Str(L"1E+15")},
        {R8(123456789012345.0), VT_BSTR, 0, S_OK, Str(L"123456789012345")},
        {R8(1.0 / 3), VT_BSTR, 0, S_OK, Str(L"0.333333333333333")},
        {R8(0.0001), VT_BSTR, 0, S_OK, Str(L"0.0001")},
        {R8(0.00001), VT_BSTR, 0, S_OK, Str(L"1E-05")},
        {R8(-0.0), VT_BSTR, 0, S_OK, Str(L"0")},
        {R8(100), VT_BSTR, 0, S_OK, Str(L"100")},
        {R4(0.1f), VT_BSTR, 0, S_OK, Str(L"0.1")},
        {R4(1234567.0f), VT_BSTR, 0, S_OK, Str(L"1234567")},
        {Cy(12345), VT_BSTR, 0, S_OK, Str(L"1.2345")},
        {Cy(-15000), VT_BSTR, 0, S_OK, Str(L"-1.5")},
        {Cy(-1), VT_BSTR, 0, S_OK, Str(L"-0.0001")},
        {Cy(INT64_MIN), VT_BSTR, 0, S_OK, Str(L"-922337203685477.5808")},
        {Bool(true), VT_BSTR, 0, S_OK, Str(L"-1")},
        {Bool(false), VT_BSTR, 0, S_OK, Str(L"0")},
        {Bool(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, Str(L"True")},
        {Bool(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, Str(L"False")},
        {Bool(true), VT_BSTR, VARIANT_LOCALBOOL, S_OK, Str(L"True")},
        {Date(46382 + (16 * 3600 + 5 * 60 + 9) / 86400.0), VT_BSTR, 0, S_OK,
         Str(L"12/26/2026 4:05:09 PM")},
        {Date(36526), VT_BSTR, 0, S_OK, Str(L"1/1/2000")},
    };
    for (auto& c : cases) Check(c);
}

// Surrounding spaces, a sign, commas and an exponent are accepted. The 64-bit limits must come out
// exactly, which a detour through double could not deliver. Fractions round to integers as reals
// do, so "1.5" and "2.5" both give 2. A number too small for a double becomes 0. Booleans accept
// True and False in any case, or a number.
TEST(VariantChangeType, ReadsTextWithTheEnUsRules) {
    Coercion cases[] = {
        {Str(L"42"), VT_I4, 0, S_OK, I4(42)},
        {Str(L"  -12 "), VT_I4, 0, S_OK, I4(-12)},
        {Str(L"+7"), VT_I2, 0, S_OK, I2(7)},
        {Str(L"1,234,567"), VT_I4, 0, S_OK, I4(1234567)},
        {Str(L"1,5"), VT_I4, 0, S_OK, I4(15)},  // grouping is not checked, as on Windows
        {Str(L"1.5"), VT_I4, 0, S_OK, I4(2)},
        {Str(L"2.5"), VT_I4, 0, S_OK, I4(2)},
        {Str(L"1e3"), VT_I4, 0, S_OK, I4(1000)},
        {Str(L".5"), VT_R8, 0, S_OK, R8(0.5)},
        {Str(L"-1.25E-2"), VT_R8, 0, S_OK, R8(-0.0125)},
        {Str(L"1e-400"), VT_R8, 0, S_OK, R8(0)},
        {Str(L"9223372036854775807"), VT_I8, 0, S_OK, I8(INT64_MAX)},
        {Str(L"-9223372036854775808"), VT_I8, 0, S_OK, I8(INT64_MIN)},
        {Str(L"18446744073709551615"), VT_UI8, 0, S_OK, UI8(UINT64_MAX)},
        {Str(L"1.2345"), VT_CY, 0, S_OK, Cy(12345)},
        {Str(L"True"), VT_BOOL, 0, S_OK, Bool(true)},
        {Str(L" fALSE "), VT_BOOL, 0, S_OK, Bool(false)},
        {Str(L"0"), VT_BOOL, 0, S_OK, Bool(false)},
        {Str(L"-3"), VT_BOOL, 0, S_OK, Bool(true)},
        {Str(L"12/26/2026 4:05:09 PM"), VT_DATE, 0, S_OK,
         Date(46382 + (16 * 3600 + 5 * 60 + 9) / 86400.0)},
        {Str(L"2000-01-01"), VT_DATE, 0, S_OK, Date(36526)},
    };
    for (auto& c : cases) Check(c);
}

// Two kinds of failure are kept apart: text that does not parse is a type mismatch, while a
// well-formed number that does not fit is an overflow, such as "256" for VT_UI1. A comma needs a
// digit before it, and a sign must touch its number.
TEST(VariantChangeType, RefusesTextThatIsNoNumber) {
    Coercion cases[] = {
        {Str(L""), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"   "), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"12abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"1.2.3"), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"1e"), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"."), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"- 1"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L",5"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"True"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"noon"), VT_DATE, 0, DISP_E_TYPEMISMATCH, {}},
        {Str(L"-1"), VT_UI4, 0, DISP_E_OVERFLOW, {}},
        {Str(L"256"), VT_UI1, 0, DISP_E_OVERFLOW, {}},
        {Str(L"18446744073709551616"), VT_UI8, 0, DISP_E_OVERFLOW, {}},
        {Str(L"-9223372036854775809"), VT_I8, 0, DISP_E_OVERFLOW, {}},
        {Str(L"1e400"), VT_R8, 0, DISP_E_OVERFLOW, {}},
    };
    for (auto& c : cases) Check(c);
}

// The target type decides the code. A valid type without a conversion, such as VT_ARRAY | VT_I4,
// gives a mismatch; a code not accepted as a target, such as VT_I4 | VT_BYREF or VT_DECIMAL, gives
// DISP_E_BADVARTYPE.
TEST(VariantChangeType, RefusesTypesThatDoNotConvert) {
    CountingObject object;
    {
        // The table itself holds two references to object through its Unknown rows, so it has to
        // go out of scope before the count is checked.
        Coercion cases[] = {
            {Null(), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
            {Null(), VT_BSTR, 0, DISP_E_TYPEMISMATCH, {}},
            {Null(), VT_BOOL, 0, DISP_E_TYPEMISMATCH, {}},
            {I4(0), VT_NULL, 0, DISP_E_TYPEMISMATCH, {}},
            {Error(E_FAIL), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
            {Error(E_FAIL), VT_BSTR, 0, DISP_E_TYPEMISMATCH, {}},
            {I4(5), VT_ERROR, 0, DISP_E_TYPEMISMATCH, {}},
            {Unknown(&object), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
            {Unknown(&object), VT_BSTR, 0, DISP_E_TYPEMISMATCH, {}},
            {I4(1), VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, {}},
            {Str(L"x"), VT_DISPATCH, 0, DISP_E_TYPEMISMATCH, {}},
            {I4(1), VT_ARRAY | VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
            {I4(1), 0x7F, 0, DISP_E_BADVARTYPE, {}},
            {I4(1), VT_I4 | VT_BYREF, 0, DISP_E_BADVARTYPE, {}},
            {I4(1), VT_VARIANT, 0, DISP_E_BADVARTYPE, {}},
            {I4(1), VT_DECIMAL, 0, DISP_E_BADVARTYPE, {}},
            {I4(1), VT_ARRAY | VT_EMPTY, 0, DISP_E_BADVARTYPE, {}},
        };
        for (auto& c : cases) Check(c);
    }
    EXPECT_EQ(object.Refs(), 1u);  // a failed conversion takes no reference

    VARIANT bad;
    bad.vt = 0x7F;
    Var result;
    EXPECT_EQ(VariantChangeType(result.get(), &bad, 0, VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(nullptr, result.get(), 0, VT_I4), E_INVALIDARG);
}

// Source and destination are the same VARIANT, so the new value must be complete before the old
// one is cleared. The string "123" has to be read before it is freed.
TEST(VariantChangeType, ConvertsInPlace) {
    Var v = Str(L"123");
    ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_I4), S_OK);  // the text is freed
    EXPECT_EQ(Describe(*v), Describe(*I4(123)));
    ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_BSTR), S_OK);
    EXPECT_EQ(Describe(*v), Describe(*Str(L"123")));
    ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_BSTR), S_OK);  // same type
    EXPECT_EQ(Describe(*v), Describe(*Str(L"123")));

    Var text = Str(L"not a number");
    EXPECT_EQ(VariantChangeType(text.get(), text.get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
    // After a failure the text must still be there and still be owned, or the caller would lose
    // its input.
    EXPECT_EQ(Describe(*text), Describe(*Str(L"not a number")));
}

TEST(VariantChangeType, DereferencesItsSource) {
    LONG value = 300;
    VARIANT ref;
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &value;
    Var result;
    ASSERT_EQ(VariantChangeType(result.get(), &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Describe(*result), Describe(*Str(L"300")));
    // The value behind the reference is what gets range-checked: 300 does not fit in a byte.
    EXPECT_EQ(VariantChangeType(result.get(), &ref, 0, VT_UI1), DISP_E_OVERFLOW);

    // The same type by reference still gives a value of its own.
    ASSERT_EQ(VariantChangeType(result.get(), &ref, 0, VT_I4), S_OK);
    EXPECT_EQ(Describe(*result), Describe(*I4(300)));
}

TEST(VariantChangeType, CopiesArraysOnlyToTheirOwnType) {
    Var array;
    array->vt = VT_ARRAY | VT_I4;
    array->parray = SafeArrayCreateVector(VT_I4, 0, 3);
    LONG index = 1, value = 9;
    ASSERT_EQ(SafeArrayPutElement(array->parray, &index, &value), S_OK);

    Var copy;
    ASSERT_EQ(VariantChangeType(copy.get(), array.get(), 0, VT_ARRAY | VT_I4), S_OK);
    // Even with the type unchanged the array is duplicated. If both Vars held the same one, their
    // destructors would destroy it twice.
    ASSERT_NE(copy->parray, array->parray);
    LONG read = 0;
    ASSERT_EQ(SafeArrayGetElement(copy->parray, &index, &read), S_OK);
    EXPECT_EQ(read, 9);

    Var other;
    // Elements are not converted, so a different element type is refused, and so is a scalar
    // target.
    EXPECT_EQ(VariantChangeType(other.get(), array.get(), 0, VT_ARRAY | VT_BSTR),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(other.get(), array.get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(other.get(), array.get(), 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeType, TurnsInterfacesIntoEachOtherByQueryInterface) {
    CountingObject dispatchable;
    CountingObject plain(false);
    {
        Var unknown = Unknown(&dispatchable);
        Var dispatch;
        ASSERT_EQ(VariantChangeType(dispatch.get(), unknown.get(), 0, VT_DISPATCH), S_OK);
        EXPECT_EQ(dispatch->vt, VT_DISPATCH);
        EXPECT_EQ(dispatch->pdispVal, static_cast<IDispatch*>(&dispatchable));
        // The test's own reference, the one in unknown and the one that QueryInterface added for
        // dispatch. Converting back below adds the fourth.
        EXPECT_EQ(dispatchable.Refs(), 3u);

        Var back;
        ASSERT_EQ(VariantChangeType(back.get(), dispatch.get(), 0, VT_UNKNOWN), S_OK);
        EXPECT_EQ(back->vt, VT_UNKNOWN);
        EXPECT_EQ(dispatchable.Refs(), 4u);
    }
    EXPECT_EQ(dispatchable.Refs(), 1u);

    {
        Var unknown = Unknown(&plain);
        Var result = I4(1);
        EXPECT_EQ(VariantChangeType(result.get(), unknown.get(), 0, VT_DISPATCH), E_NOINTERFACE);
        // The failed query must leave the old value of 1 in place rather than an empty or null
        // interface.
        EXPECT_EQ(Describe(*result), Describe(*I4(1)));

        // In place, the reference moves over to the new interface.
        Var inPlace = Unknown(&dispatchable);
        ASSERT_EQ(VariantChangeType(inPlace.get(), inPlace.get(), 0, VT_DISPATCH), S_OK);
        // The count goes from 2 to 3 when the new interface is queried and back to 2 when the old
        // reference is released. Releasing first could destroy an object whose sole reference this
        // was.
        EXPECT_EQ(dispatchable.Refs(), 2u);
    }
    EXPECT_EQ(plain.Refs(), 1u);
    EXPECT_EQ(dispatchable.Refs(), 1u);

    // There is no object to query behind a null pointer, so the result is a null IDispatch and
    // success, not an error.
    Var null;
    null->vt = VT_UNKNOWN;
    null->punkVal = nullptr;
    Var result;
    ASSERT_EQ(VariantChangeType(result.get(), null.get(), 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(result->vt, VT_DISPATCH);
    EXPECT_EQ(result->pdispVal, nullptr);
}

TEST(VariantChangeTypeEx, ReadsAndWritesTheSameFormForEveryLocale) {
    // German is included because it writes a decimal comma and groups with points. "1.5" must
    // nevertheless be read as 1.5 and written back the same way.
    const LCID locales[] = {LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, 0x0407 /* de-DE */};
    for (LCID lcid : locales) {
        Var text = Str(L"1.5");
        Var number;
        ASSERT_EQ(VariantChangeTypeEx(number.get(), text.get(), lcid, 0, VT_R8), S_OK);
        EXPECT_EQ(Describe(*number), Describe(*R8(1.5))) << lcid;
        Var back;
        ASSERT_EQ(VariantChangeTypeEx(back.get(), number.get(), lcid, 0, VT_BSTR), S_OK);
        EXPECT_EQ(Describe(*back), Describe(*Str(L"1.5"))) << lcid;
    }
}

}  // namespace
