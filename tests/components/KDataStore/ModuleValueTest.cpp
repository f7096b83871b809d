// Property values travel through the store's COM interface as VARIANTs and come back
// from a query with their VARTYPE and their exact value; what the store keeps no values
// of is refused by name, unless it lies in the namespace that is never stored.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "ModuleTesting.h"

namespace {

using namespace kdstest;

// Sends one value of each storable kind through the store and compares what comes back, then
// checks that other kinds are refused. The table holds a label and a function that fills a
// VARIANT; the main test stores all of its values on a single item as P0, P1 and so on. It reads
// them from the copy that Add returns and again from a query, and ExpectSameValue picks the
// comparison by type. The refusal tests also check that a refused item leaves no record behind.
struct ValueCase {
    const char* label;
    // Writes straight into the VARIANT without freeing earlier contents, so it must be given an
    // empty one. Strings and arrays it allocates then belong to that VARIANT.
    std::function<void(VARIANT&)> make;
};

// Builds a zero-based array of strings that the caller owns; an empty list gives an array without
// elements.
SAFEARRAY* Strings(std::initializer_list<const wchar_t*> texts) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    LONG i = 0;
    for (const wchar_t* text : texts) {
        BSTR element = SysAllocString(text);
        // SafeArrayPutElement stores a copy of the BSTR, so the local one is freed right after.
        SafeArrayPutElement(array, &i, element);
        SysFreeString(element);
        ++i;
    }
    return array;
}

SAFEARRAY* Integers(std::initializer_list<LONG> values) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
    LONG i = 0;
    for (LONG value : values) {
        // Plain numbers are passed by address, unlike a BSTR, which is passed itself.
        SafeArrayPutElement(array, &i, &value);
        ++i;
    }
    return array;
}

// A value's position gives its property name; the label appears only in failure messages. Many
// values sit at the end of their range, such as -128 for VT_I1 or 0xFFFFFFFF for VT_UI4, where a
// narrower or differently signed type in between would change them.
const ValueCase kValues[] = {
    {"empty", [](VARIANT& v) { v.vt = VT_EMPTY; }},
    {"bool true", [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_TRUE; }},
    {"bool false", [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_FALSE; }},
    {"I1", [](VARIANT& v) { v.vt = VT_I1, v.cVal = -128; }},
    {"I2", [](VARIANT& v) { v.vt = VT_I2, v.iVal = -32768; }},
    {"I4", [](VARIANT& v) { v.vt = VT_I4, v.lVal = INT32_MIN; }},
    {"INT", [](VARIANT& v) { v.vt = VT_INT, v.intVal = 4; }},
    {"I8", [](VARIANT& v) { v.vt = VT_I8, v.llVal = INT64_MIN; }},
    {"UI1", [](VARIANT& v) { v.vt = VT_UI1, v.bVal = 255; }},
    {"UI2", [](VARIANT& v) { v.vt = VT_UI2, v.uiVal = 65535; }},
    {"UI4", [](VARIANT& v) { v.vt = VT_UI4, v.ulVal = 0xFFFFFFFFu; }},
    {"UINT", [](VARIANT& v) { v.vt = VT_UINT, v.uintVal = 0x80000000u; }},
    {"UI8", [](VARIANT& v) { v.vt = VT_UI8, v.ullVal = UINT64_MAX; }},
    {"R4", [](VARIANT& v) { v.vt = VT_R4, v.fltVal = 0.1f; }},
    {"R8", [](VARIANT& v) { v.vt = VT_R8, v.dblVal = 0.1; }},
    {"R8 negative zero", [](VARIANT& v) { v.vt = VT_R8, v.dblVal = -0.0; }},
    {"R8 NaN",
     [](VARIANT& v) { v.vt = VT_R8, v.dblVal = std::numeric_limits<double>::quiet_NaN(); }},
    {"R8 smallest", [](VARIANT& v) { v.vt = VT_R8, v.dblVal = 4.9406564584124654e-324; }},
    {"date", [](VARIANT& v) { v.vt = VT_DATE, v.date = 45123.456789012345; }},
    {"date before 1899", [](VARIANT& v) { v.vt = VT_DATE, v.date = -693593.25; }},
    {"string",
     [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = SysAllocString(L"\u00e6 \U0001F600"); }},
    {"empty string", [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = SysAllocString(L""); }},
    {"null string", [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = nullptr; }},
    {"GUID text",
     [](VARIANT& v) {
         // Text shaped like a GUID must come back as the same string, with its case and without
         // braces.
         v.vt = VT_BSTR, v.bstrVal = SysAllocString(L"6AA2AFA5-26CF-4E3D-8D87-6630498107A8");
     }},
    {"strings",
     [](VARIANT& v) {
         // The empty element, the quotes and the comma would come back changed if the elements
         // were joined to one text without escaping.
         v.vt = VT_ARRAY | VT_BSTR, v.parray = Strings({L"a", L"", L"\"q\","});
     }},
    {"no strings", [](VARIANT& v) { v.vt = VT_ARRAY | VT_BSTR, v.parray = Strings({}); }},
    {"integers",
     [](VARIANT& v) {
         v.vt = VT_ARRAY | VT_I4, v.parray = Integers({INT32_MIN, 0, INT32_MAX});
     }},
};

// What the store gives back for the value: the same, except that a null BSTR is the
// empty string.
void ExpectSameValue(const VARIANT& got, const VARIANT& sent, const char* label) {
    // The type check is fatal because the tag decides which member of the union may be read below.
    ASSERT_EQ(got.vt, sent.vt) << label;
    if (sent.vt == VT_EMPTY) return;  // no value to compare
    if (sent.vt & VT_ARRAY) {
        // Masking removes the array flag, so VT_ARRAY | VT_BSTR leaves VT_BSTR as the element
        // type.
        VARTYPE vt = sent.vt & VT_TYPEMASK;
        // An empty zero-based array has the upper bound -1, so for it the element loop does not
        // run at all.
        LONG sentUpper = -1, gotUpper = -1;
        SafeArrayGetUBound(sent.parray, 1, &sentUpper);
        SafeArrayGetUBound(got.parray, 1, &gotUpper);
        ASSERT_EQ(gotUpper, sentUpper) << label;
        for (LONG i = 0; i <= sentUpper; ++i) {
            if (vt == VT_BSTR) {
                CComBSTR a, b;
                // SafeArrayGetElement returns a copy of the string, which the CComBSTR frees; a
                // and b are new in each round, so no earlier string is overwritten.
                SafeArrayGetElement(sent.parray, &i, &a.m_str);
                SafeArrayGetElement(got.parray, &i, &b.m_str);
                EXPECT_EQ(std::wstring(b.m_str), std::wstring(a.m_str)) << label;
            } else {
                LONG a = 0, b = 0;
                SafeArrayGetElement(sent.parray, &i, &a);
                SafeArrayGetElement(got.parray, &i, &b);
                EXPECT_EQ(b, a) << label;
            }
        }
    } else if (sent.vt == VT_BSTR) {
        // TextOf reads a null BSTR as empty text, which lets the null that was sent match the
        // empty string that comes back.
        EXPECT_EQ(TextOf(got.bstrVal), TextOf(sent.bstrVal)) << label;
    } else {
        // Every other kind lies at the start of the union; doubles match bit for bit.
        std::size_t size = 8;
        // Only the bytes that belong to the type are compared, since the rest of the union need
        // not match. Kinds not listed, such as VT_I8, VT_R8 and VT_DATE, keep the size of 8.
        switch (sent.vt) {
            case VT_I1:
            case VT_UI1:
                size = 1;
                break;
            case VT_I2:
            case VT_UI2:
            case VT_BOOL:
                size = 2;
                break;
            case VT_I4:
            case VT_UI4:
            case VT_INT:
            case VT_UINT:
            case VT_R4:
                size = 4;
                break;
        }
        // Comparing bytes is stricter than ==: NaN never equals itself, and -0.0 equals 0.0, so
        // only the bits show that both came back unchanged.
        EXPECT_EQ(std::memcmp(&got.llVal, &sent.llVal, size), 0) << label;
    }
}

class ModuleValueTest : public ModuleTest {};

// All values travel on one item, so the test also shows that kinds stored side by side do not
// disturb each other.
TEST_F(ModuleValueTest, EveryKindComesBackWithItsTypeAndItsExactValue) {
    auto store = OpenStore(Folder());
    auto item = NewItem(L"Item");
    std::vector<CComVariant> sent(std::size(kValues));
    for (std::size_t i = 0; i < std::size(kValues); ++i) {
        sent[i].Clear();
        kValues[i].make(sent[i]);
        Set(item, (L"P" + std::to_wstring(i)).c_str(), sent[i], L"urn:values");
    }
    auto stored = Add(store, item);
    ASSERT_TRUE(stored);

    auto found = Items(Query(store, L"Item*", L"Item.GUID = \"" + GuidOf(item) + L"\""));
    ASSERT_EQ(found.size(), 1u);
    // Checks the copy from Add and the one from the query alike. The pointers are borrowed from
    // stored and found, which stay alive through the loop.
    for (IKItem* copy : {stored.p, found[0].p}) {
        for (std::size_t i = 0; i < std::size(kValues); ++i) {
            std::wstring name = L"P" + std::to_wstring(i);
            // Get gives VT_EMPTY for the stored empty value, so its presence has to be checked
            // separately.
            ASSERT_TRUE(Has(copy, name.c_str(), L"urn:values")) << kValues[i].label;
            ExpectSameValue(Get(copy, name.c_str(), L"urn:values"), sent[i], kValues[i].label);
        }
    }
}

// An object value makes Add fail and name the property, but the same object in the namespace that
// is not stored is dropped while the rest of the item is kept.
TEST_F(ModuleValueTest, ObjectsAreRefusedByNameButIgnoredWhereNothingIsStored) {
    auto store = OpenStore(Folder());
    auto other = NewItem();
    // The cast selects the IUnknown constructor, which sets the tag to VT_UNKNOWN.
    CComVariant object(static_cast<IUnknown*>(other.p));
    ASSERT_EQ(object.vt, VT_UNKNOWN);

    auto refused = NewItem(L"Item", {{L"Title", Text(L"t")}, {L"Attached", object, L"urn:x"}});
    CComPtr<IKItem> stored;
    EXPECT_EQ(DISP_E_BADVARTYPE, store->Add(refused, Missing(), &stored));
    EXPECT_FALSE(stored);
    EXPECT_NE(LastErrorDescription().find(L"\"Attached\""), std::wstring::npos);
    // The refusal covers the whole item: its valid title has not left a record either.
    EXPECT_EQ(Guids(Query(store, L"Item")), std::vector<std::wstring>{});

    auto accepted =
        NewItem(L"Item", {{L"Title", Text(L"t")},
                          {DATASTORE_NOSTORE_PROPERTY_FILEMISSING, object, DATASTORE_NOSTORE_NS}});
    stored = Add(store, accepted);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(Has(stored, DATASTORE_NOSTORE_PROPERTY_FILEMISSING, DATASTORE_NOSTORE_NS));
    auto found = Items(Query(store, L"Item*"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(Has(found[0], DATASTORE_NOSTORE_PROPERTY_FILEMISSING, DATASTORE_NOSTORE_NS));
    EXPECT_EQ(Get(found[0], L"Title").vt, VT_BSTR);
}

// Each of the three values is close to a storable one but differs in type, element type or number
// of dimensions.
TEST_F(ModuleValueTest, OtherKindsAreRefusedAndTwoDimensionalArraysToo) {
    auto store = OpenStore(Folder());
    CComVariant currency;
    currency.vt = VT_CY;
    // VT_CY counts in ten-thousandths, so 10000 stands for 1.
    currency.cyVal.int64 = 10000;
    // Each bound is an element count followed by a lower bound, so this is a two by two array. Its
    // VT_I4 elements are storable in one dimension, which leaves the second dimension as the
    // reason for the refusal.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    CComVariant square;
    square.vt = VT_ARRAY | VT_I4;
    square.parray = SafeArrayCreate(VT_I4, 2, bounds);
    CComVariant doubles;
    doubles.vt = VT_ARRAY | VT_R8;
    // A single VT_R8 is storable, but an array of them is not.
    doubles.parray = SafeArrayCreateVector(VT_R8, 0, 1);
    for (const VARIANT* value : {&static_cast<VARIANT&>(currency), &static_cast<VARIANT&>(square),
                                 &static_cast<VARIANT&>(doubles)}) {
        auto item = NewItem(L"Item", {{L"Odd", *value}});
        CComPtr<IKItem> stored;
        EXPECT_EQ(DISP_E_BADVARTYPE, store->Add(item, Missing(), &stored)) << value->vt;
    }
    EXPECT_EQ(Guids(Query(store, L"Item")), std::vector<std::wstring>{});
}

}  // namespace
