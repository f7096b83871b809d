// Values come back from the store with the VARTYPE and the exact value they were stored
// with, and compare in filters by their documented text.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "KDataStoreFilterEscape.h"
#include "StoreTesting.h"
#include "engine/ValueCodec.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using namespace kdstest;

// Stores values of many kinds, reads them back and compares them in filters, and feeds the decoder
// stored forms it must refuse. The position in this array is also the property name, P0, P1 and so
// on, so the round-trip test can match what it reads to what it wrote and check the order too. The
// values lie mostly at the limits of their types or have forms that are easily lost, such as
// negative zero, NaN, empty arrays and a text with a zero character inside.
const Value kValues[] = {
    Value(),
    Value::Bool(true),
    Value::Bool(false),
    Value::I4(INT32_MIN),
    Value::I4(INT32_MAX),
    Value::Int(-7),
    Value::UI4(0xFFFFFFFFu),
    Value::I8(INT64_MIN),
    Value::I8(INT64_MAX),
    Value::I1(INT8_MIN),
    Value::I2(INT16_MIN),
    Value::UI1(0xFF),
    Value::UI2(0xFFFF),
    Value::UInt(0xFFFFFFFFu),
    Value::UI8(UINT64_MAX),
    Value::R4(0.1f),
    Value::R4(-FLT_MIN),
    Value::R8(0.1),
    Value::R8(-0.0),
    Value::R8(4.9406564584124654e-324),
    Value::R8(DBL_MAX),
    Value::R8(-std::numeric_limits<double>::infinity()),
    Value::R8(std::numeric_limits<double>::quiet_NaN()),
    Value::R8(2.0),
    Value::Date(45123.456789012345),
    Value::Date(0.0),
    Value::Date(-693593.0),
    Value::String(L""),
    Value::String(L"plain"),
    Value::String(L"\u00e6\u00f8\u00e5 \u4e2d\u6587 \U0001F600"),
    Value::String(std::wstring(L"nul\0inside", 10)),
    Value::String(L"6AA2AFA5-26CF-4E3D-8D87-6630498107A8"),  // a GUID text keeps its form
    Value::Strings({}),
    Value::Strings({L"a", L"", L"\"q\",", L"\U0001F600"}),
    Value::I4s({}),
    Value::I4s({INT32_MIN, 0, -1, INT32_MAX}),
};

std::string Describe(const Value& value) {
    return "VARTYPE " + std::to_string(value.Type());
}

class ValueTest : public StoreTest {};

TEST_F(ValueTest, EveryKindRoundTripsExactlyAlsoThroughAnotherStoreObject) {
    {
        Store store(Folder());
        Record record = MakeRecord(L"Item", G(1), {});
        for (std::size_t i = 0; i < std::size(kValues); ++i)
            record.Set(L"P" + std::to_wstring(i), L"urn:values", kValues[i]);
        // The record that Add returns is checked first. The block then closes the store, so the
        // second half reads through a new object and depends on what was saved.
        Record stored = store.Add(record);
        for (std::size_t i = 0; i < std::size(kValues); ++i) {
            const Value* value = stored.Find(L"P" + std::to_wstring(i), L"urn:values");
            ASSERT_TRUE(value);
            EXPECT_EQ(*value, kValues[i]) << Describe(kValues[i]);
        }
    }
    Store reopened(Folder());
    auto found = reopened.Query(L"Item*", L"Item.GUID = \"" + G(1) + L"\"");
    ASSERT_EQ(found.size(), 1u);
    std::size_t next = 0;
    for (const auto& property : found[0].Properties()) {
        // Other properties of the record are passed over without moving next, which counts only
        // the test's own.
        if (property.ns != L"urn:values") continue;
        // in the order they were set
        ASSERT_EQ(property.name, L"P" + std::to_wstring(next));
        EXPECT_EQ(property.value, kValues[next]) << Describe(kValues[next]);
        if (property.value.Type() == VT_R4 || property.value.Type() == VT_R8 ||
            property.value.Type() == VT_DATE) {
            // Comparing the bytes catches what == on doubles would miss or get wrong: 0.0 equals
            // -0.0, and NaN does not equal itself.
            double a = property.value.AsDouble(), b = kValues[next].AsDouble();
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        }
        ++next;
    }
    // The loop checks only the properties it meets, so this catches values missing at the end.
    EXPECT_EQ(next, std::size(kValues));
}

// The type is part of equality: I4 and Int may hold the same number and still differ. The
// accessors do not convert either, so AsString on an integer and AsInteger on the text "1" both
// fail.
TEST(ValueEquality, DoublesCompareBitForBitAndTypesMustMatch) {
    EXPECT_EQ(Value::R8(std::nan("")), Value::R8(std::nan("")));
    EXPECT_NE(Value::R8(0.0), Value::R8(-0.0));
    EXPECT_NE(Value::R8(1.0), Value::Date(1.0));
    EXPECT_NE(Value::I4(1), Value::Int(1));
    EXPECT_NE(Value::I4(1), Value::I8(1));
    EXPECT_NE(Value::UI4(1), Value::UInt(1));
    EXPECT_NE(Value::R4(1.0f), Value::R8(1.0));
    EXPECT_EQ(FailureOf([] { Value::I4(1).AsString(); }), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(FailureOf([] { Value::String(L"1").AsInteger(); }), DISP_E_TYPEMISMATCH);
}

struct TextCase {
    Value value;
    const wchar_t* text;
};

// Real numbers and dates are compared as text with ten decimals, so 0.5 is "0.5000000000". A GUID
// text is compared in lower case without braces, although the round trip keeps its form.
TEST_F(ValueTest, FiltersCompareValuesByTheirText) {
    const TextCase cases[] = {
        {Value::I4(42), L"42"},
        {Value::Int(-42), L"-42"},
        {Value::UI4(3000000000u), L"3000000000"},
        {Value::I8(-5000000000LL), L"-5000000000"},
        {Value::I2(-300), L"-300"},
        {Value::UI1(200), L"200"},
        {Value::UI8(UINT64_MAX), L"18446744073709551615"},
        {Value::R4(0.5f), L"0.5000000000"},
        {Value::Bool(true), L"true"},
        {Value::Bool(false), L"false"},
        {Value::R8(0.5), L"0.5000000000"},
        {Value::Date(45000.5), L"45000.5000000000"},
        {Value::Strings({L"x", L"y"}), L"\"x\",\"y\""},
        {Value::Strings({}), L""},
        {Value::I4s({1, 2, 3}), L"1,2,3"},
        {Value::String(L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A8}"),
         L"6aa2afa5-26cf-4e3d-8d87-6630498107a8"},
    };
    Store store(Folder());
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        store.Add(MakeRecord(L"Item", G(n), {{L"Title", c.value}}));
        // The text of a string array holds quotes of its own, which would end the filter literal
        // if they were not escaped.
        std::wstring literal = KDataStoreEscapeFilterValue(c.text);
        // The GUID condition is needed because cases share a text: R4 0.5 and R8 0.5 both read
        // "0.5000000000".
        auto found = store.Query(
            L"Item", L"Item.Title = \"" + literal + L"\" AND Item.GUID = \"" + G(n) + L"\"");
        EXPECT_EQ(found.size(), 1u) << platform::ToUtf8(c.text);
        // One extra character must be enough to find nothing, which shows that the whole text is
        // compared and not just its start.
        auto other = store.Query(L"Item", L"Item.Title = \"" + literal + L"x\"");
        EXPECT_TRUE(other.empty()) << platform::ToUtf8(c.text);
    }
    // "42.0" is not the text of the integer 42.
    EXPECT_TRUE(store.Query(L"Item", L"Item.Title = \"42.0\"").empty());
    // An empty Value is null and does not equal the empty text, whereas the empty string array
    // above does.
    store.Add(MakeRecord(L"Item", G(99), {{L"Title", Value()}}));
    EXPECT_TRUE(
        store.Query(L"Item", L"Item.Title = \"\" AND Item.GUID = \"" + G(99) + L"\"").empty());
    EXPECT_EQ(store.Query(L"Item", L"Item.Title ISNULL AND Item.GUID = \"" + G(99) + L"\"").size(),
              1u);
}

TEST(ValueCodec, RefusesObjectsAndOtherKindsTheStoreDoesNotKeep) {
    // Only the factory functions make values, so a wrong kind can only come from storage.
    kdatastore::StoredValue text{kdatastore::StoredValue::Kind::Text, 0, 0, "x"};
    EXPECT_EQ(FailureOf([&] { kdatastore::DecodeValue(VT_UNKNOWN, text, std::nullopt); }),
              KDS_E_STORAGE);
    // The type is one the store keeps, but the stored form is text where an integer is expected.
    EXPECT_EQ(FailureOf([&] { kdatastore::DecodeValue(VT_I4, text, std::nullopt); }),
              KDS_E_STORAGE);
    // The length 6 is given because the bytes contain zeros, and a plain C string would stop at
    // the first one.
    kdatastore::StoredValue truncated{kdatastore::StoredValue::Kind::Blob, 0, 0,
                                      std::string("\x05\0\0\0ab", 6)};
    EXPECT_EQ(FailureOf([&] {
                  kdatastore::DecodeValue(VARTYPE(VT_ARRAY | VT_BSTR), truncated, std::nullopt);
              }),
              KDS_E_STORAGE);
}

}  // namespace
