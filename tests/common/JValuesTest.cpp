// GUID text, byte buffers, OLE dates and VARIANT helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "common/JBuf.h"
#include "common/JException.h"
#include "common/JGUID.h"
#include "common/JTime.h"
#include "common/JVariant.h"

namespace {

TEST(CJGUID, TextWithAndWithoutBracesInEitherCase) {
    constexpr GUID g = MakeGUID("6AA2AFA5-26CF-4E3D-8D87-6630498107A8");
    EXPECT_EQ(CJGUID::GUIDToString(g), L"{6aa2afa5-26cf-4e3d-8d87-6630498107a8}");
    EXPECT_EQ(CJGUID::GUIDToString(g, true), L"6aa2afa5-26cf-4e3d-8d87-6630498107a8");
    EXPECT_EQ(CJGUID::GUIDToString(GUID_NULL), L"{00000000-0000-0000-0000-000000000000}");
    // Parsing accepts either letter case, with or without braces, while formatting always gives
    // lower case.
    for (const wchar_t* text : {L"6AA2AFA5-26CF-4E3D-8D87-6630498107A8", L"{6aa2afa5-26cf-4e3d-8d87-6630498107a8}"})
        EXPECT_EQ(CJGUID::StringToGUID(text), g) << text;
    EXPECT_EQ(CJGUID::StringToGUID(L""), GUID_NULL);
    EXPECT_EQ(CJGUID::StringToGUID(CJGUID::GUIDToString(GUID_NULL, true)), GUID_NULL);
    // Braces must come as a pair, so text with just the opening or just the closing one is refused
    // like any other malformed GUID.
    for (const wchar_t* bad : {L"abc", L"{6aa2afa5-26cf-4e3d-8d87-6630498107a8", L"6aa2afa5-26cf-4e3d-8d87-6630498107a8}"}) {
        try {
            CJGUID::StringToGUID(bad);
            ADD_FAILURE() << bad;
        } catch (const CJException& e) {
            EXPECT_EQ(e.GetHRESULT(), CO_E_CLASSSTRING) << bad;
        }
    }
    GUID a{}, b{};
    CJGUID::CreateGUID(a);
    CJGUID::CreateGUID(b);
    EXPECT_NE(a, b);
    EXPECT_EQ(CJGUID::StringToGUID(CJGUID::GUIDToString(a, true)), a);
}

TEST(CJBuf, AllocationCopyAndResize) {
    CJBufMalloc buffer;
    // A zero-byte allocation still yields a block, so an empty buffer has a non-null pointer; a
    // negative size yields none.
    EXPECT_NE(buffer.Alloc(0), nullptr);
    EXPECT_EQ(buffer.GetSize(), 0);
    EXPECT_EQ(buffer.Alloc(-1), nullptr);
    EXPECT_EQ(buffer.GetData(), nullptr);
    buffer.Copy("abc", 3);
    // Growing keeps the three bytes already stored. The three added ones are not checked, so
    // nothing may rely on their content.
    buffer.Realloc(6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetData()), 3), "abc");
    EXPECT_EQ(buffer.GetSize(), 6);
    buffer.Copy("", 0);
    EXPECT_EQ(buffer.GetSize(), 0);
    EXPECT_NE(buffer.GetData(), nullptr);
    try {
        buffer.Copy("abc", -3);  // would copy into no block at all
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_PARAMETER));
    }
    try {
        // The size is 2 to the power 62 bytes, which no allocation can satisfy. Afterwards the
        // buffer must report no size and no data, so size and pointer still agree.
        buffer.Alloc(LONGLONG(1) << 62);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_EQ(e.GetHRESULT(), E_OUTOFMEMORY);
    }
    EXPECT_EQ(buffer.GetSize(), 0);
    EXPECT_EQ(buffer.GetData(), nullptr);
}

TEST(CJTime, MillisecondsAndTheHalfMillisecond) {
    // The third field is the day of the week, so this is 30 December 1899, day zero of OLE dates.
    // What remains is the half millisecond the conversion adds to the given milliseconds.
    SYSTEMTIME origin{1899, 12, 0, 30, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(CJTime::SystemTimeToVariantTime(origin), 0.5 / 86400000.0);
    SYSTEMTIME noon{2000, 1, 0, 1, 12, 0, 0, 250};
    // 36526 is 1 January 2000, .5 is noon, and 250 ms plus the added half gives 250.5 ms as a
    // fraction of a day.
    EXPECT_DOUBLE_EQ(CJTime::SystemTimeToVariantTime(noon), 36526.5 + 250.5 / 86400000.0);
    // OLE dates end with the year 9999, so this is the first year out of range.
    SYSTEMTIME tooLate{10000, 1, 0, 1, 0, 0, 0, 0};
    try {
        CJTime::SystemTimeToVariantTime(tooLate);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_TIME_CONVERSION));
    }
    // Three million days also lies beyond that end, but formatting answers with a fixed text where
    // conversion throws.
    EXPECT_EQ(CJTime::FormatDate(3000000.0), L"Invalid DateTime");
    EXPECT_NE(CJTime::FormatDate(36526.5), L"Invalid DateTime");
    EXPECT_NEAR(CJTime::GetUTCTimeAsOleDate(), CJTime::GetUTCTimeAsOleDate(), OLE_DATE_ONE_SECOND);
    EXPECT_DOUBLE_EQ(OLE_DATE_ONE_SECOND * 86400.0, 1.0);
}

VARIANT Make(VARTYPE vt) {
    VARIANT v{};  // VariantInit leaves the value untouched; these tests read it
    v.vt = vt;
    return v;
}

TEST(CJVariant, IntegersAcrossWidthsAndRefusedTypes) {
    // Narrow values must be widened by their own signedness: the same byte pattern FF is -1 as
    // VT_I1 and 255 as VT_UI1.
    VARIANT v = Make(VT_I1);
    v.cVal = -1;
    EXPECT_EQ(CJVariant::ToInt(v), -1);
    v = Make(VT_UI1);
    v.bVal = 255;
    EXPECT_EQ(CJVariant::ToInt(v), 255);
    v = Make(VT_UI4);
    v.ulVal = 0xFFFFFFFFu;
    // The largest VT_UI4 does not fit a signed 32-bit integer, so the result has to be 64 bits
    // wide.
    EXPECT_EQ(CJVariant::ToInt(v), 4294967295LL);
    EXPECT_EQ(CJVariant::ToString(v), L"4294967295");
    v = Make(VT_UI8);
    v.ullVal = 0xFFFFFFFFFFFFFFFFull;
    // Text for VT_UI8 has to be formed unsigned; passing through a signed 64-bit value would print
    // -1.
    EXPECT_EQ(CJVariant::ToString(v), L"18446744073709551615");
    v = Make(VT_I8);
    v.llVal = -5000000000LL;
    EXPECT_EQ(CJVariant::ToString(v), L"-5000000000");
    LONG target = 3;
    for (VARIANT refused : {Make(VT_BOOL), Make(VT_EMPTY), Make(VT_I4 | VT_BYREF)}) {
        // The reference points at a valid LONG, so the refusal comes from the VT_BYREF flag and
        // not from a null pointer.
        if (refused.vt & VT_BYREF) refused.plVal = &target;
        try {
            CJVariant::ToInt(refused);
            ADD_FAILURE() << refused.vt;
        } catch (const CJException& e) {
            EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_PARAMETER));
        }
    }
    VARIANT missing = Make(VT_ERROR);
    // This pair is how COM marks an omitted optional argument, which must not pass for an integer
    // although scode holds a number.
    missing.scode = DISP_E_PARAMNOTFOUND;
    EXPECT_FALSE(CJVariant::IsInteger(missing));
}

TEST(CJVariant, TextOfEveryKind) {
    VARIANT r = Make(VT_R8);
    r.dblVal = 0.5;
    EXPECT_EQ(CJVariant::ToString(r), L"0.5000000000");
    VARIANT b = Make(VT_BOOL);
    b.boolVal = VARIANT_TRUE;
    EXPECT_EQ(CJVariant::ToString(b), L"true");
    EXPECT_EQ(CJVariant::ToString(Make(VT_EMPTY)), L"empty");
    // VT_NULL is type number 1 and falls into the general text, while VT_EMPTY has a word of its
    // own.
    EXPECT_EQ(CJVariant::ToString(Make(VT_NULL)), L"Unsupported VARIANT type 1");

    VARIANT strings;
    VariantInit(&strings);
    CJVariant::StringVectorToVariant(strings, {L"x", L"y"});
    // String elements are quoted and integer elements are not, as the array of ints further down
    // shows.
    EXPECT_EQ(CJVariant::ToString(strings), L"\"x\",\"y\"");
    EXPECT_EQ(CJVariant::VariantToStringVector(strings), (std::vector<std::wstring>{L"x", L"y"}));
    // The variant owns its array, so it is cleared before being filled again; otherwise the first
    // array would leak.
    VariantClear(&strings);
    CJVariant::StringVectorToVariant(strings, {});
    // An empty vector still produces a string array with no elements, so readers can tell it from
    // a variant that holds no array.
    EXPECT_EQ(strings.vt, VT_ARRAY | VT_BSTR);
    EXPECT_EQ(CJVariant::GetSafeArraySize(strings), 0);
    EXPECT_EQ(CJVariant::ToString(strings), L"");
    EXPECT_TRUE(CJVariant::VariantToStringVector(strings).empty());
    VariantClear(&strings);

    VARIANT ints;
    VariantInit(&ints);
    CJVariant::IntVectorToVariant(ints, {1, 2, 3});
    EXPECT_EQ(CJVariant::ToString(ints), L"1,2,3");
    try {
        CJVariant::VariantToStringVector(ints);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_VARIANT_TYPE));
    }
    VariantClear(&ints);

    // Two elements with a lower bound of 1, so the valid indexes are 1 and 2. The conversion
    // expects arrays to start at 0 and reports a bad index.
    SAFEARRAYBOUND bound{2, 1};
    VARIANT shifted = Make(VT_ARRAY | VT_BSTR);
    shifted.parray = SafeArrayCreate(VT_BSTR, 1, &bound);
    try {
        CJVariant::VariantToStringVector(shifted);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_EQ(e.GetHRESULT(), DISP_E_BADINDEX);
    }
    VariantClear(&shifted);
    try {
        CJVariant::GetSafeArraySize(Make(VT_EMPTY));
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_VARIANT_TYPE));
    }
    // Make zeroes the variant, so the dispatch pointer is null and the returned object tests
    // false.
    EXPECT_FALSE(CJVariant::ToCOMObject(Make(VT_DISPATCH)));
}

}  // namespace
