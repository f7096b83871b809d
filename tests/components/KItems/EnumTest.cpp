// Enumerations: order, keys, replacement in place, removal, bad indexes, Append, Clear.
#include <algorithm>
#include <vector>

#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using EnumTest = KItemsTest;

// The identities of the elements, in order.
std::vector<CComPtr<IUnknown>> Elements(IKEnum* items) {
    // The count is read once and the elements are then fetched by index, so the list is a snapshot
    // that later changes to the enumeration do not touch. Each smart pointer holds a reference, so
    // an address in the list cannot be reused by another object while the list lives.
    std::vector<CComPtr<IUnknown>> out;
    LONG count = CountOf(items);
    for (LONG i = 0; i < count; ++i) out.push_back(IdentityAt(items, Int(i)));
    return out;
}

// Adding a, b, a has to give three elements. An enumeration that treated the object itself as a
// key would stop at two.
TEST_F(EnumTest, AddAppendsInOrderAndKeepsDuplicates) {
    CComPtr<IKEnum> items = NewEnum();
    EXPECT_EQ(CountOf(items), 0);
    CComPtr<IKItem> a = NewItem(), b = NewItem();
    ASSERT_EQ(items->Add(Object(a), Missing()), S_OK);
    ASSERT_EQ(items->Add(Object(b), Missing()), S_OK);
    ASSERT_EQ(items->Add(Object(a), Missing()), S_OK);
    auto elements = Elements(items);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0], Identity(a));
    EXPECT_EQ(elements[1], Identity(b));
    EXPECT_EQ(elements[2], Identity(a));
    // The element comes as VT_UNKNOWN and answers IKItem.
    CComVariant element;
    ASSERT_EQ(items->get_Item(Int(1), &element), S_OK);
    // The type is asserted before punkVal is read, because the members of a VARIANT share storage
    // and a wrong type would turn the pointer into garbage.
    ASSERT_EQ(element.vt, VT_UNKNOWN);
    CComPtr<IKItem> asItem;
    EXPECT_EQ(element.punkVal->QueryInterface(&asItem), S_OK);
}

TEST_F(EnumTest, IndexOfAnyIntegerTypeNamesTheSameElement) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItem> a = NewItem(), b = NewItem();
    ASSERT_EQ(items->Add(Object(a), Missing()), S_OK);
    ASSERT_EQ(items->Add(Object(b), Missing()), S_OK);
    // The CComVariant constructors used here give VT_I4, VT_I8 and VT_I2. The position asked for
    // is 1 rather than 0, so an index type that was not understood and fell back to zero would
    // return a and fail.
    const CComVariant indexes[] = {Int(1), CComVariant(1), CComVariant(1LL),
                                   CComVariant(static_cast<SHORT>(1))};
    // The streamed vt names the variant type that failed, since the loop itself gives no other
    // hint.
    for (const auto& index : indexes) EXPECT_EQ(IdentityAt(items, index), Identity(b)) << index.vt;
}

TEST_F(EnumTest, AddWithAKeyAlreadyPresentReplacesThatEntryInPlace) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItem> first = NewItem(), middle = NewItem(), last = NewItem(),
                    replacement = NewItem();
    ASSERT_EQ(items->Add(Object(first), CComVariant(L"k1")), S_OK);
    ASSERT_EQ(items->Add(Object(middle), CComVariant(L"k2")), S_OK);
    ASSERT_EQ(items->Add(Object(last), Missing()), S_OK);
    // This is the fourth Add but the second with k2, so the count stays at 3 and the new object
    // takes position 1, where middle was. The entry without a key behind it must not move.
    ASSERT_EQ(items->Add(Object(replacement), CComVariant(L"k2")), S_OK);

    auto elements = Elements(items);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0], Identity(first));
    EXPECT_EQ(elements[1], Identity(replacement));
    EXPECT_EQ(elements[2], Identity(last));
    // The key has to lead to the new object as well as the position does, otherwise access by key
    // and by index would disagree.
    EXPECT_EQ(IdentityAt(items, CComVariant(L"k2")), Identity(replacement));
    // The replaced item is no longer found by its GUID, the replacement is.
    EXPECT_FALSE(FindGuid(items, GuidOf(middle)));
    EXPECT_EQ(Identity(FindGuid(items, GuidOf(replacement))), Identity(replacement));
}

TEST_F(EnumTest, KeysAreCaseSensitiveAndAnEmptyKeyIsNoKey) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItem> lower = NewItem(), upper = NewItem(), a = NewItem(), b = NewItem();
    ASSERT_EQ(items->Add(Object(lower), CComVariant(L"key")), S_OK);
    ASSERT_EQ(items->Add(Object(upper), CComVariant(L"KEY")), S_OK);
    // An empty variant is passed as the key twice. If it counted as a real key, the second Add
    // would replace the first and the count below would be 3 instead of 4.
    ASSERT_EQ(items->Add(Object(a), CComVariant()), S_OK);
    ASSERT_EQ(items->Add(Object(b), CComVariant()), S_OK);
    EXPECT_EQ(CountOf(items), 4);
    EXPECT_EQ(IdentityAt(items, CComVariant(L"key")), Identity(lower));
    EXPECT_EQ(IdentityAt(items, CComVariant(L"KEY")), Identity(upper));
}

TEST_F(EnumTest, RemoveByKeyOrIndexTakesOutExactlyThatElement) {
    const struct {
        const char* name;
        // Remove takes either an index or a key through the same argument, so one column serves
        // both kinds of case.
        CComVariant position;
        std::vector<int> left;  // which of the four added items remain, in order
    } cases[] = {
        {"first index", Int(0), {1, 2, 3}},
        {"last index", Int(3), {0, 1, 2}},
        {"middle key", CComVariant(L"k2"), {0, 1, 3}},
        {"absent key", CComVariant(L"nope"), {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a new enumeration, because Remove changes it and the expected
        // remainders all refer to the same four items.
        CComPtr<IKEnum> items = NewEnum();
        std::vector<CComPtr<IKItem>> added;
        for (int i = 0; i < 4; ++i) {
            added.push_back(NewItem());
            // The keys run from k0 to k3, so the digit in a key equals the position at which its
            // item was added. Removing k2 therefore leaves 0, 1 and 3.
            std::wstring key = L"k" + std::to_wstring(i);
            ASSERT_EQ(items->Add(Object(added.back()), CComVariant(key.c_str())), S_OK);
        }
        // An absent key also gives S_OK and leaves all four elements in place. An index out of
        // range is treated differently and fails, as IndexOutsideTheElementsFailsWithBadIndex
        // shows.
        ASSERT_EQ(items->Remove(c.position), S_OK);
        auto elements = Elements(items);
        // Stops the test on a wrong size, because the loop below uses the positions of c.left to
        // index elements.
        ASSERT_EQ(elements.size(), c.left.size());
        for (size_t i = 0; i < c.left.size(); ++i) {
            // After index 0 is removed, left is {1, 2, 3}, so elements[0] must be added[1],
            // elements[1] must be added[2], and so on.
            EXPECT_EQ(elements[i], Identity(added[c.left[i]]));
            // Keys and GUIDs still lead to the elements at their new places.
            std::wstring key = L"k" + std::to_wstring(c.left[i]);
            // Removal shifts the later elements down by one. A key table that kept the old
            // positions would send k1 to the element of k2 after the first one is taken out.
            EXPECT_EQ(IdentityAt(items, CComVariant(key.c_str())), Identity(added[c.left[i]]));
            EXPECT_EQ(Identity(FindGuid(items, GuidOf(added[c.left[i]]))),
                      Identity(added[c.left[i]]));
        }
        // The absent key case removes nothing, so there is no lost item to look for.
        if (c.left.size() < 4) {
            // Finds the lowest number that c.left lacks: for {0, 1, 3} it stops at 2. The search
            // ends because fewer than four of the numbers 0 to 3 are present.
            int gone = 0;
            while (std::find(c.left.begin(), c.left.end(), gone) != c.left.end()) ++gone;
            EXPECT_FALSE(FindGuid(items, GuidOf(added[gone])));
            std::wstring key = L"k" + std::to_wstring(gone);
            CComVariant element;
            // A key that was removed reads exactly like one that was never added.
            EXPECT_EQ(items->get_Item(CComVariant(key.c_str()), &element), DISP_E_BADINDEX);
        }
    }
}

TEST_F(EnumTest, IndexOutsideTheElementsFailsWithBadIndex) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItem> a = NewItem(), b = NewItem();
    ASSERT_EQ(items->Add(Object(a), Missing()), S_OK);
    ASSERT_EQ(items->Add(Object(b), Missing()), S_OK);
    // With two elements the valid indexes are 0 and 1, so 2 is the first one past the end. The low
    // 32 bits of 1LL << 40 are all zero, so cutting it down to a LONG would turn it into the valid
    // index 0.
    const CComVariant bad[] = {Int(-1), Int(2), Int(1000), CComVariant(1LL << 40),
                               CComVariant(L"absent key")};
    for (const auto& index : bad) {
        CComVariant element;
        EXPECT_EQ(items->get_Item(index, &element), DISP_E_BADINDEX);
        EXPECT_EQ(element.vt, VT_EMPTY);
        // Unlike Add, put_Item does not create an entry for a key it does not know.
        EXPECT_EQ(items->put_Item(index, Object(a)), DISP_E_BADINDEX);
        // The absent key is left out here because Remove answers S_OK for it.
        if (index.vt != VT_BSTR) {
            EXPECT_EQ(items->Remove(index), DISP_E_BADINDEX);
        }
    }
    // None of the failed writes and removals may have altered the elements.
    EXPECT_EQ(CountOf(items), 2);
    // The failure carries error information.
    CComVariant element;
    // The failing call comes directly before GetErrorInfo, which takes the error object of the
    // current thread and clears it. Another COM call in between could replace or drop it.
    ASSERT_EQ(items->get_Item(Int(5), &element), DISP_E_BADINDEX);
    CComPtr<IErrorInfo> info;
    // GetErrorInfo gives S_FALSE when no error object is set, so asserting S_OK also guards the
    // use of info below.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    GUID iid{};
    ASSERT_EQ(info->GetGUID(&iid), S_OK);
    EXPECT_EQ(iid, IID_IKEnum);
}

TEST_F(EnumTest, OnlyObjectsCanBeElements) {
    CComPtr<IKEnum> items = NewEnum();
    // The last value has the right type, VT_UNKNOWN, but a null pointer, so checking the type
    // alone would let it in.
    const CComVariant notObjects[] = {CComVariant(), CComVariant(L"text"), CComVariant(3),
                                      CComVariant(static_cast<IUnknown*>(nullptr))};
    for (const auto& value : notObjects) EXPECT_EQ(items->Add(value, Missing()), E_INVALIDARG);
    // A refused value must not leave an entry behind.
    EXPECT_EQ(CountOf(items), 0);
}

TEST_F(EnumTest, PutItemReplacesTheElementAndKeepsItsKey) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItem> a = NewItem(), b = NewItem(), c = NewItem();
    ASSERT_EQ(items->Add(Object(a), CComVariant(L"ka")), S_OK);
    ASSERT_EQ(items->Add(Object(b), Missing()), S_OK);
    // The entry is addressed by index but was added with the key ka, which stays with the position
    // and now names c.
    ASSERT_EQ(items->put_Item(Int(0), Object(c)), S_OK);
    EXPECT_EQ(IdentityAt(items, CComVariant(L"ka")), Identity(c));
    EXPECT_FALSE(FindGuid(items, GuidOf(a)));
    EXPECT_EQ(Identity(FindGuid(items, GuidOf(c))), Identity(c));
    // b already stands at index 1. Putting it at index 0 too is allowed, and both positions then
    // hold the same object.
    ASSERT_EQ(items->put_Item(CComVariant(L"ka"), Object(b)), S_OK);
    auto elements = Elements(items);
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0], Identity(b));
    EXPECT_EQ(elements[1], Identity(b));
}

TEST_F(EnumTest, AppendAddsTheOtherElementsInOrderWithoutTheirKeys) {
    CComPtr<IKEnum> target = NewEnum(), other = NewEnum();
    CComPtr<IKItem> a = NewItem(), b = NewItem(), c = NewItem();
    ASSERT_EQ(target->Add(Object(a), CComVariant(L"k")), S_OK);
    ASSERT_EQ(other->Add(Object(b), CComVariant(L"k")), S_OK);
    ASSERT_EQ(other->Add(Object(c), Missing()), S_OK);
    // Both enumerations use the key k. If keys came along, b would replace a and the target would
    // end with two elements instead of three.
    ASSERT_EQ(target->Append(other), S_OK);
    auto elements = Elements(target);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0], Identity(a));
    EXPECT_EQ(elements[1], Identity(b));
    EXPECT_EQ(elements[2], Identity(c));
    EXPECT_EQ(IdentityAt(target, CComVariant(L"k")), Identity(a));
    EXPECT_EQ(Identity(FindGuid(target, GuidOf(c))), Identity(c));
    // Append leaves its source as it was.
    EXPECT_EQ(CountOf(other), 2);

    ASSERT_EQ(target->Append(target), S_OK);  // doubles itself
    EXPECT_EQ(CountOf(target), 6);
    // Three elements became six, and index 3 is the first of the appended copies, so it must be a
    // again. An append that kept chasing its own growing end would not finish.
    EXPECT_EQ(IdentityAt(target, Int(3)), Identity(a));
}

TEST_F(EnumTest, ClearEmptiesKeysAndIndexes) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItem> a = NewItem();
    ASSERT_EQ(items->Add(Object(a), CComVariant(L"k")), S_OK);
    // Shows that the GUID was found before Clear, so the empty result afterwards really comes from
    // Clear.
    ASSERT_TRUE(FindGuid(items, GuidOf(a)));
    ASSERT_EQ(items->Clear(), S_OK);
    EXPECT_EQ(CountOf(items), 0);
    EXPECT_FALSE(FindGuid(items, GuidOf(a)));
    CComVariant element;
    EXPECT_EQ(items->get_Item(CComVariant(L"k"), &element), DISP_E_BADINDEX);
    // The key is free again: a new entry, not a replacement.
    ASSERT_EQ(items->Add(Object(a), CComVariant(L"k")), S_OK);
    EXPECT_EQ(CountOf(items), 1);
}

TEST_F(EnumTest, DumpListsEveryElementWithItsKey) {
    // The inner enumeration is an element that is no item, so the dump has to handle both kinds.
    CComPtr<IKEnum> items = NewEnum(), inner = NewEnum();
    CComPtr<IKItem> a = NewItem();
    ASSERT_EQ(items->Add(Object(a), CComVariant(L"the key")), S_OK);
    ASSERT_EQ(items->Add(Object(inner), Missing()), S_OK);
    CComBSTR text;
    ASSERT_EQ(items->Dump(Missing(), &text), S_OK);
    std::wstring dump(text.m_str);
    // The outer text reports two elements, so the text "0 elements" sought below can come from the
    // inner enumeration alone.
    EXPECT_NE(dump.find(L"2 elements"), std::wstring::npos);
    EXPECT_NE(dump.find(L"\"the key\""), std::wstring::npos);
    EXPECT_NE(dump.find(GuidOf(a)), std::wstring::npos);
    EXPECT_NE(dump.find(L"0 elements"), std::wstring::npos);  // the inner enumeration's own text

    // An enumeration that holds itself still has a finite text.
    ASSERT_EQ(inner->Add(Object(inner), Missing()), S_OK);
    CComBSTR cyclic;
    ASSERT_EQ(items->Dump(Missing(), &cyclic), S_OK);
    // The outer enumeration still holds two elements, so this count belongs to the inner one,
    // which now contains itself.
    EXPECT_NE(std::wstring(cyclic.m_str).find(L"1 elements"), std::wstring::npos);
    // Reference counting alone would not free an enumeration that holds a reference to itself.
    ASSERT_EQ(inner->Clear(), S_OK);  // break the cycle
}

}  // namespace
}  // namespace kitemstest
