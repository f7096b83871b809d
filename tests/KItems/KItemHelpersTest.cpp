/*
 * Checks which properties and which identity CKItemHelpers::MergeItems gives the item it makes
 * from two others, and what it does with null items and failing calls. A test builds its items
 * with fakes::MakeItem, merges them in one or more modes and reads the result back. Describe turns
 * each property into one string, so that a single vector comparison covers order, name, namespace,
 * type and value. The fixture keeps a fake item class in place while a test runs, and its factory
 * lets a test make the merge fail or count what was created.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeItems.h"
#include "KItems/KItemHelpers.h"
#include "PlatformFolder.h"
#include "common/JException.h"

namespace {

using fakes::PropertyValue;

const std::wstring A = L"urn:test:a";
const std::wstring B = L"urn:test:b";
const std::wstring C = L"urn:test:c";

// The type is given outright because the tests depend on the tag: a 10 from here and a 10 from I8
// must count as different values.
CComVariant I4(LONG value) {
    return CComVariant(static_cast<int>(value), VT_I4);
}
CComVariant I8(LONGLONG value) {
    return CComVariant(static_cast<long long>(value));
}

// "name ns = value" with the value's type, so that a type change shows.
std::wstring Describe(const PropertyValue& p) {
    std::wstring value;
    switch (p.value.vt) {
        case VT_I4:
            value = L"I4 " + std::to_wstring(p.value.lVal);
            break;
        case VT_I8:
            value = L"I8 " + std::to_wstring(p.value.llVal);
            break;
        case VT_BSTR:
            value = L"'" + fakes::Text(p.value.bstrVal) + L"'";
            break;
        default:
            // Only the tag is printed for other types, so two different doubles would read the
            // same. Tests that use such values compare the variants themselves.
            value = L"vt " + std::to_wstring(p.value.vt);
    }
    return p.name + L" " + p.ns + L" = " + value;
}

std::vector<std::wstring> Describe(IKItem* item) {
    std::vector<std::wstring> result;
    for (const PropertyValue& p : fakes::ReadProperties(item)) result.push_back(Describe(p));
    return result;
}

LONG LastCode(const CJException& e) {
    return CJException::GetErrorCode(e.GetLastEntry(true));
}

class MergeItemsTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        m_class = std::make_unique<fakes::ScopedFakeItemClass>();
    }
    void TearDown() override {
        // The reverse of SetUp: the fake class goes first, while COM is still initialised on this
        // thread.
        m_class.reset();
        CoUninitialize();
    }
    fakes::FakeItemFactory& Factory() { return m_class->factory; }

    // The two items of the mode table: a conflict with different values (Title in A),
    // one with equal values (Rating), one with the same number in another type (Size),
    // the same name in another namespace on each side (Title in B and in C), and right-
    // only properties given out of key order.
    CComPtr<IKItem> Left() {
        return fakes::MakeItem(L"left-guid", L"Item",
                               {{L"Title", A, CComVariant(L"left title")},
                                {L"Rating", A, I4(5)},
                                {L"Title", B, CComVariant(L"left only")},
                                {L"Size", A, I4(10)}});
    }
    CComPtr<IKItem> Right() {
        return fakes::MakeItem(L"right-guid", L"Album",
                               {{L"Zeta", A, CComVariant(L"right z")},
                                {L"Rating", A, I4(5)},
                                {L"Title", A, CComVariant(L"right title")},
                                {L"Alpha", B, CComVariant(L"right a")},
                                {L"Title", C, CComVariant(L"right only")},
                                {L"Size", A, I8(10)}});
    }

private:
    // Held by pointer so that it can be created after CoInitializeEx and destroyed before
    // CoUninitialize; a plain member would live longer than both.
    std::unique_ptr<fakes::ScopedFakeItemClass> m_class;
};

// The cases differ only in what happens to the names both sides have. Mode 0 takes the right value
// but keeps the left's position, so Size turns from I4 10 into I8 10 in fourth place. Mode 1 keeps
// the left value. Mode 2 keeps a shared property only if both values are equal, which leaves
// Rating. Mode 3 drops all shared ones, and -1 gives the same result as 3.
TEST_F(MergeItemsTest, EachModeChoosesPropertiesAndIdentityAsDocumented) {
    // What only one side has always comes through: the left's in its place, then the
    // right's in key order (Alpha B, Title C, Zeta A), not in the right item's order.
    const std::vector<std::wstring> rightOnly = {L"Alpha urn:test:b = 'right a'",
                                                 L"Title urn:test:c = 'right only'",
                                                 L"Zeta urn:test:a = 'right z'"};
    struct Case {
        LONG mode;
        std::vector<std::wstring> leftPart;
        // "(new)" and "(new-guid)" are what a newly created fake item carries, so finding them in
        // the result shows that the merge set no identity of its own.
        const wchar_t* schemaType;
        const wchar_t* guid;
    } cases[] = {
        {0,
         {L"Title urn:test:a = 'right title'", L"Rating urn:test:a = I4 5",
          L"Title urn:test:b = 'left only'", L"Size urn:test:a = I8 10"},
         L"Album",
         L"right-guid"},
        {1,
         {L"Title urn:test:a = 'left title'", L"Rating urn:test:a = I4 5",
          L"Title urn:test:b = 'left only'", L"Size urn:test:a = I4 10"},
         L"Item",
         L"left-guid"},
        // Equal values only: a 10 held as I4 and as I8 is not equal.
        {2,
         {L"Rating urn:test:a = I4 5", L"Title urn:test:b = 'left only'"},
         L"(new)",
         L"(new-guid)"},
        {3, {L"Title urn:test:b = 'left only'"}, L"(new)", L"(new-guid)"},
        {-1, {L"Title urn:test:b = 'left only'"}, L"(new)", L"(new-guid)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        CComPtr<IKItem> result = CKItemHelpers::MergeItems(Left(), Right(), c.mode);
        ASSERT_TRUE(result);
        std::vector<std::wstring> expected = c.leftPart;
        expected.insert(expected.end(), rightOnly.begin(), rightOnly.end());
        EXPECT_EQ(Describe(result), expected);
        EXPECT_EQ(fakes::SchemaTypeOf(result), c.schemaType);
        EXPECT_EQ(fakes::GuidOf(result), c.guid);
    }
}

TEST_F(MergeItemsTest, PropertiesAreKeyedByTheNameAndNamespacePairNotByJoinedText) {
    // Joined as "name|namespace" both would read "a|b|c" and be merged into one.
    CComPtr<IKItem> left = fakes::MakeItem(L"l", L"Item", {{L"a|b", C, I4(1)}});
    CComPtr<IKItem> right = fakes::MakeItem(L"r", L"Item", {{L"a", L"b|" + C, I4(2)}});
    // With two separate keys there is no conflict, so the mode must not matter. A false match
    // would show in each mode: 0 would lose the 1, 1 would lose the 2, and 2 and 3 would lose both
    // because the values differ.
    for (LONG mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        CComPtr<IKItem> result = CKItemHelpers::MergeItems(left, right, mode);
        EXPECT_EQ(Describe(result),
                  (std::vector<std::wstring>{L"a|b urn:test:c = I4 1", L"a b|urn:test:c = I4 2"}));
    }
}

TEST_F(MergeItemsTest, ModeTwoKeepsTheLeftPropertyOnlyForTheSameTypeAndValue) {
    CComPtr<IKItem> shared = fakes::MakeItem(L"shared", L"Item");
    CComPtr<IKProperties> sharedBag;
    // Gets a second interface of the same object. The casts in the table do not query for
    // IUnknown, so the two variants can hold different addresses and are equal only by COM
    // identity.
    shared->get_Properties(&sharedBag);
    CComPtr<IKItem> other = fakes::MakeItem(L"other", L"Item");
    struct Case {
        const char* name;
        CComVariant left, right;
        bool kept;
    } cases[] = {
        {"equal integers", I4(7), I4(7), true},
        {"different integers", I4(7), I4(8), false},
        {"same number, other type", I4(7), I8(7), false},
        {"equal strings", CComVariant(L"Abc"), CComVariant(L"Abc"), true},
        {"strings differing in case", CComVariant(L"Abc"), CComVariant(L"abc"), false},
        {"equal doubles", CComVariant(1.5), CComVariant(1.5), true},
        {"both empty", CComVariant(), CComVariant(), true},
        // The same object through two of its interfaces is the same object.
        {"one object, two interfaces", CComVariant(static_cast<IUnknown*>(shared.p)),
         CComVariant(static_cast<IUnknown*>(sharedBag.p)), true},
        {"two objects", CComVariant(static_cast<IUnknown*>(shared.p)),
         CComVariant(static_cast<IUnknown*>(other.p)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marker exists only on the left and so always survives. A dropped P therefore leaves
        // exactly one property, which tells "P was dropped" from "the result is empty".
        CComPtr<IKItem> left =
            fakes::MakeItem(L"l", L"Item", {{L"P", A, c.left}, {L"Marker", A, I4(1)}});
        CComPtr<IKItem> right = fakes::MakeItem(L"r", L"Item", {{L"P", A, c.right}});
        CComPtr<IKItem> result = CKItemHelpers::MergeItems(left, right, 2);
        std::vector<PropertyValue> properties = fakes::ReadProperties(result);
        ASSERT_EQ(properties.size(), c.kept ? 2u : 1u);
        if (c.kept) {
            EXPECT_EQ(properties[0].name, L"P");
            EXPECT_TRUE(properties[0].value == c.left);  // the left one
        }
        EXPECT_EQ(properties.back().name, L"Marker");
    }
}

TEST_F(MergeItemsTest, AnEmptyIdentityOnOneSideIsTakenFromTheOther) {
    struct Case {
        const wchar_t* left;
        const wchar_t* right;
        LONG mode;
        const wchar_t* expected;
        int puts;  // 0: left as the new item has it
    } cases[] = {
        {L"", L"Album", 0, L"Album", 1},
        {L"", L"Album", 1, L"Album", 1},
        {L"", L"Album", 2, L"Album", 1},
        {L"", L"Album", 3, L"Album", 1},
        {L"Item", L"", 0, L"Item", 1},
        {L"Item", L"", 3, L"Item", 1},
        // Both empty: the right's empty value is still set.
        {L"", L"", 2, L"", 1},
        // Both set, even equal: mode 2 sets nothing.
        {L"Item", L"Item", 2, L"(new)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "left '" << c.left << "' right '" << c.right << "' mode " << c.mode);
        // The schema type and the GUID follow the same rule.
        CComPtr<IKItem> typed = CKItemHelpers::MergeItems(fakes::MakeItem(L"l", c.left),
                                                          fakes::MakeItem(L"r", c.right), c.mode);
        EXPECT_EQ(fakes::SchemaTypeOf(typed), c.expected);
        // The count also catches a value that is set twice, which the final text would not show.
        EXPECT_EQ(fakes::AsFake(typed)->schemaTypePuts, c.puts);

        CComPtr<IKItem> identified = CKItemHelpers::MergeItems(
            fakes::MakeItem(c.left, L"T"), fakes::MakeItem(c.right, L"T"), c.mode);
        // The expected text is written for the schema type. Where nothing is put, the new item's
        // GUID placeholder has to replace it.
        std::wstring expectedGuid = c.puts == 0 ? L"(new-guid)" : c.expected;
        EXPECT_EQ(fakes::GuidOf(identified), expectedGuid);
        EXPECT_EQ(fakes::AsFake(identified)->guidPuts, c.puts);
    }
}

TEST_F(MergeItemsTest, TwoNullItemsGiveNullAndOneRaisesInvalidParameter) {
    EXPECT_FALSE(CKItemHelpers::MergeItems(nullptr, nullptr, 0));
    for (bool leftMissing : {true, false}) {
        CComPtr<IKItem> item = fakes::MakeItem(L"x", L"Item");
        try {
            CKItemHelpers::MergeItems(leftMissing ? nullptr : item, leftMissing ? item : nullptr,
                                      0);
            ADD_FAILURE() << "no error";
        } catch (const CJException& e) {
            EXPECT_EQ(LastCode(e), ERR_INVALID_PARAMETER);
            EXPECT_NE(e.ToXML().find(L"Invalid function parameter."), std::wstring::npos);
        }
    }
    // The arguments are checked before a result is created. The items from MakeItem do not count
    // here, since the loop has made two of them.
    EXPECT_EQ(Factory().created, 0);
}

TEST_F(MergeItemsTest, AFailureOfTheItemLibraryPassesOnAndLeavesNoResultBehind) {
    // Taken before Left() and Right() are called. Those items are temporaries of the failing call
    // and are released as the exception unwinds, so the count must return to this value unless the
    // merge leaks something.
    const int before = fakes::LiveObjects();
    for (int which : {0, 1}) {
        SCOPED_TRACE(which == 0 ? "creating the result" : "adding to the result");
        // Both switches are set in each pass, so the second pass turns failCreate off again and
        // gets as far as adding properties.
        Factory().failCreate = which == 0;
        Factory().newItemsFailAdd = which == 1;
        try {
            CKItemHelpers::MergeItems(Left(), Right(), 0);
            ADD_FAILURE() << "no error";
        } catch (const CJException& e) {
            EXPECT_NE(e.ToXML().find(L"CKItemHelpers::MergeItems"), std::wstring::npos);
        }
        EXPECT_EQ(fakes::LiveObjects(), before);
    }
}

TEST_F(MergeItemsTest, AnEnumerationErrorEndsTheWalkLikeItsEnd) {
    CComPtr<IKItem> right = Right();
    // The index counts from zero: entry 0, "Zeta", is delivered and entry 1 fails. The merge
    // raises nothing and goes on with what it has read, so Alpha and the Title in C are missing
    // below. Mode 1 takes the shared names from the left, so the unread right values for them make
    // no difference.
    fakes::AsFake(right)->failEnumAt = 1;  // only "Zeta" is read
    CComPtr<IKItem> result = CKItemHelpers::MergeItems(Left(), right, 1);
    EXPECT_EQ(Describe(result), (std::vector<std::wstring>{
                                    L"Title urn:test:a = 'left title'", L"Rating urn:test:a = I4 5",
                                    L"Title urn:test:b = 'left only'", L"Size urn:test:a = I4 10",
                                    L"Zeta urn:test:a = 'right z'"}));
}

}  // namespace
