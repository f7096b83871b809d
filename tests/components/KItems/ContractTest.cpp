// What the synchronization system relies on of the item library, one promise per test,
// through the registered module's classes and interfaces only.
#include <thread>
#include <vector>

#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

// Creates items and enumerations, changes them through their COM interfaces and reads the outcome
// back through the same interfaces. Each test builds its own objects, so none depends on what
// another left behind or on the order of running. Elements are compared by COM identity where it
// matters which object is held, since a clone carries the same GUID as its source. The tests start
// with single items and their properties, go on to enumerations reached by index and key, and end
// with one enumeration shared by four threads.
class ContractTest : public KItemsTest {};

// Adds the items without keys, so the order of the vector is the order of the indexes. The checks
// are EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
CComPtr<IKEnum> EnumOf(const std::vector<CComPtr<IKItem>>& items) {
    CComPtr<IKEnum> e;
    EXPECT_EQ(CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                               reinterpret_cast<void**>(&e)),
              S_OK);
    for (const CComPtr<IKItem>& item : items) EXPECT_EQ(e->Add(Object(item), Missing()), S_OK);
    return e;
}

TEST_F(ContractTest, ANewItemIsEmptyButForAGuidOfItsOwn) {
    CComPtr<IKItem> a = NewItem(), b = NewItem();
    GUID parsed{};
    EXPECT_EQ(CLSIDFromString(CComBSTR(GuidOf(a).c_str()), &parsed), S_OK);
    EXPECT_NE(GuidOf(a), GuidOf(b));
    // Starts at a value no count can have, so a call that succeeds without writing cannot pass;
    // modified below starts at VARIANT_TRUE for the same reason.
    LONG n = -1;
    EXPECT_EQ(PropertiesOf(a)->get_Count(&n), S_OK);
    EXPECT_EQ(n, 1);  // the GUID alone
    VARIANT_BOOL modified = VARIANT_TRUE;
    EXPECT_EQ(a->get_Modified(&modified), S_OK);
    EXPECT_EQ(modified, VARIANT_FALSE);
}

TEST_F(ContractTest, ANewEnumerationIsEmpty) {
    EXPECT_EQ(CountOf(NewEnum()), 0);
}

TEST_F(ContractTest, ItemsAndEnumerationsDumpWithTheOptionsLeftOut) {
    CComPtr<IKItem> item = NewItem();
    Put(item, L"Title", CComVariant(L"dumped"));
    CComPtr<IKEnum> items = EnumOf({item});
    // Both go through the one base interface. The enumeration has no title of its own, so its text
    // passes only if it includes the item's properties.
    for (IKSerializable* object :
         {static_cast<IKSerializable*>(item.p), static_cast<IKSerializable*>(items.p)}) {
        CComBSTR text;
        ASSERT_EQ(object->Dump(Missing(), &text), S_OK);
        // A null BSTR stands for an empty string, but std::wstring must not be built from a null
        // pointer.
        EXPECT_NE(std::wstring(text.m_str ? text.m_str : L"").find(L"dumped"), std::wstring::npos);
    }
}

TEST_F(ContractTest, AnItemsIdentitySchemaTypeAndModifiedMarkAreItsOwn) {
    CComPtr<IKItem> item = NewItem();
    const wchar_t guid[] = L"{0a1b2c3d-0000-4000-8000-000000000001}";
    ASSERT_EQ(item->put_GUID(CComBSTR(guid)), S_OK);
    EXPECT_EQ(GuidOf(item), guid);
    ASSERT_EQ(item->put_SchemaType(CComBSTR(L"Link")), S_OK);
    CComBSTR type;
    ASSERT_EQ(item->get_SchemaType(&type), S_OK);
    EXPECT_EQ(std::wstring(type.m_str), L"Link");
    ASSERT_EQ(item->put_Modified(VARIANT_TRUE), S_OK);
    VARIANT_BOOL modified = VARIANT_FALSE;
    ASSERT_EQ(item->get_Modified(&modified), S_OK);
    // Tested against VARIANT_FALSE only, so any nonzero mark counts as set.
    EXPECT_NE(modified, VARIANT_FALSE);
}

TEST_F(ContractTest, ACloneIsAnIndependentCopy) {
    CComPtr<IKItem> item = NewItem();
    Put(item, L"Title", CComVariant(L"before"));
    CComPtr<IKItem> clone;
    ASSERT_EQ(item->Clone(Missing(), &clone), S_OK);
    EXPECT_EQ(GuidOf(clone), GuidOf(item));
    // One replacement and one addition, so that both a shared value and a shared list of
    // properties would show up in the source.
    Put(clone, L"Title", CComVariant(L"after"));
    Put(clone, L"Extra", CComVariant(1L));
    EXPECT_EQ(std::wstring(Get(item, L"Title").bstrVal), L"before");
    EXPECT_FALSE(Has(item, L"Extra"));
}

TEST_F(ContractTest, APropertyIsNamedByNameThenNamespaceAndAPutReplacesIt) {
    CComPtr<IKItem> item = NewItem();
    CComPtr<IKProperties> properties = PropertiesOf(item);
    ASSERT_EQ(properties->put_Property(CComBSTR(L"Title"), CComBSTR(L"urn:a"), CComVariant(1L)),
              S_OK);
    ASSERT_EQ(properties->put_Property(CComBSTR(L"Title"), CComBSTR(L"urn:b"), CComVariant(2L)),
              S_OK);
    // The same pair as in the first put, so 3 takes the place of 1 while urn:b keeps 2.
    ASSERT_EQ(properties->put_Property(CComBSTR(L"Title"), CComBSTR(L"urn:a"), CComVariant(3L)),
              S_OK);
    EXPECT_EQ(Get(item, L"Title", L"urn:a").lVal, 3);
    EXPECT_EQ(Get(item, L"Title", L"urn:b").lVal, 2);
    // The pair swapped round: name and namespace are not interchangeable.
    EXPECT_FALSE(Has(item, L"urn:a", L"Title"));
    LONG n = 0;
    ASSERT_EQ(properties->get_Count(&n), S_OK);
    EXPECT_EQ(n, 3);  // the GUID and the two titles
}

TEST_F(ContractTest, AnAbsentPropertyReadsAsEmptyAndClearEmptiesTheItem) {
    // Callers read "URI", "Title", "LastModifiedDate" and others without testing first.
    CComPtr<IKItem> item = NewItem();
    for (const wchar_t* name :
         {L"URI", L"FileMissing", L"Title", L"ItemType", L"CalendarType", L"LastModifiedDate"}) {
        CComVariant value;
        // Filled beforehand, so the VT_EMPTY expected below must have been written by the call.
        value = 7L;
        EXPECT_EQ(PropertiesOf(item)->get_Property(CComBSTR(name), CComBSTR(METADATA_NS), &value),
                  S_OK)
            << name;
        EXPECT_EQ(value.vt, VT_EMPTY) << name;
        // Reading an absent property must not create it.
        EXPECT_FALSE(Has(item, name));
    }
    Put(item, L"Title", CComVariant(L"x"));
    ASSERT_EQ(PropertiesOf(item)->Clear(), S_OK);
    LONG n = -1;
    ASSERT_EQ(PropertiesOf(item)->get_Count(&n), S_OK);
    // Clear takes the GUID as well: the count is 0, not the 1 of a new item.
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(Has(item, L"Title"));
}

TEST_F(ContractTest, AddAppendsAtTheEndWithOneEntryPerKey) {
    CComPtr<IKItem> a = NewItem(), b = NewItem(), c = NewItem();
    CComPtr<IKEnum> items = NewEnum();
    ASSERT_EQ(items->Add(Object(a), CComVariant(L"k")), S_OK);
    ASSERT_EQ(items->Add(Object(b), Missing()), S_OK);
    ASSERT_EQ(items->Add(Object(c), CComVariant(L"k")), S_OK);  // the key's entry again
    // The second add under "k" put c in the place of a at index 0, so three adds leave two entries
    // and b stays at index 1.
    ASSERT_EQ(CountOf(items), 2);
    EXPECT_EQ(IdentityAt(items, Int(0)), Identity(c));
    EXPECT_EQ(IdentityAt(items, Int(1)), Identity(b));
    EXPECT_EQ(IdentityAt(items, CComVariant(L"k")), Identity(c));
}

TEST_F(ContractTest, ItemAtAnIndexIsReadAndReplaced) {
    CComPtr<IKItem> a = NewItem(), b = NewItem();
    CComPtr<IKEnum> items = EnumOf({a});
    EXPECT_EQ(IdentityAt(items, Int(0)), Identity(a));
    ASSERT_EQ(items->put_Item(Int(0), Object(b)), S_OK);
    EXPECT_EQ(IdentityAt(items, Int(0)), Identity(b));
    EXPECT_EQ(CountOf(items), 1);
}

TEST_F(ContractTest, AnIndexOutsideTheEnumerationFails) {
    CComPtr<IKEnum> items = EnumOf({NewItem(), NewItem()});
    // Two elements make 0 and 1 the valid indexes. 2 is the first past the end, where put_Item
    // must fail and not append.
    for (int index : {-1, 2, 3, 1000}) {
        CComVariant element;
        EXPECT_TRUE(FAILED(items->get_Item(Int(index), &element))) << index;
        EXPECT_TRUE(FAILED(items->put_Item(Int(index), Object(NewItem())))) << index;
        EXPECT_TRUE(FAILED(items->Remove(Int(index)))) << index;
    }
    EXPECT_EQ(CountOf(items), 2);
    CComVariant element;
    EXPECT_TRUE(FAILED(NewEnum()->get_Item(Int(0), &element)));
}

TEST_F(ContractTest, RemoveTakesAnIndexOrAKeyAndAnAbsentKeySucceedsAndChangesNothing) {
    CComPtr<IKItem> a = NewItem(), b = NewItem(), c = NewItem();
    CComPtr<IKEnum> items = NewEnum();
    items->Add(Object(a), CComVariant(L"a"));
    items->Add(Object(b), CComVariant(L"b"));
    items->Add(Object(c), Missing());
    // Unlike an index out of range, an absent key is no error, so callers can remove by key
    // without looking first.
    EXPECT_EQ(items->Remove(CComVariant(L"absent")), S_OK);
    EXPECT_EQ(CountOf(items), 3);
    // Once a is gone, b is at 0 and c at 1, so the removal by index takes c and leaves b.
    ASSERT_EQ(items->Remove(CComVariant(L"a")), S_OK);
    ASSERT_EQ(items->Remove(Int(1)), S_OK);  // c, now second
    ASSERT_EQ(CountOf(items), 1);
    EXPECT_EQ(IdentityAt(items, Int(0)), Identity(b));
}

TEST_F(ContractTest, ClearEmptiesAndAppendAddsEveryElementOfTheOtherInOrder) {
    CComPtr<IKItem> a = NewItem(), b = NewItem(), c = NewItem();
    CComPtr<IKEnum> to = EnumOf({a}), from = EnumOf({b, c});
    ASSERT_EQ(to->Append(from), S_OK);
    ASSERT_EQ(CountOf(to), 3);
    EXPECT_EQ(IdentityAt(to, Int(1)), Identity(b));
    EXPECT_EQ(IdentityAt(to, Int(2)), Identity(c));
    // Append leaves its source as it was: both enumerations now hold b and c.
    EXPECT_EQ(CountOf(from), 2);
    ASSERT_EQ(to->Append(NewEnum()), S_OK);
    EXPECT_EQ(CountOf(to), 3);
    ASSERT_EQ(to->Clear(), S_OK);
    EXPECT_EQ(CountOf(to), 0);
}

TEST_F(ContractTest, FindGivesTheFirstElementWhosePropertyEqualsTheValueOrNull) {
    CComPtr<IKItem> a = NewItem(), b = NewItem(), c = NewItem();
    Put(b, L"Title", CComVariant(L"same"));
    Put(c, L"Title", CComVariant(L"same"));
    // a has no Title, so the search must pass over it and then stop at b, though c matches as
    // well.
    CComPtr<IKEnum> items = EnumOf({a, b, c});
    CComPtr<IKItem> found;
    ASSERT_EQ(items->Find(CComBSTR(L"Title"), CComBSTR(METADATA_NS), CComVariant(L"same"), &found),
              S_OK);
    EXPECT_EQ(Identity(found), Identity(b));
    // CComPtr expects to be null when its address is taken for an out parameter, so it is released
    // before the next call.
    found.Release();
    // No match is a success with a null item, so callers have to test the pointer, not the result
    // code.
    ASSERT_EQ(items->Find(CComBSTR(L"Title"), CComBSTR(METADATA_NS), CComVariant(L"other"), &found),
              S_OK);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(Identity(FindGuid(items, GuidOf(c))), Identity(c));
}

TEST_F(ContractTest, OneEnumerationServesSeveralThreadsAtOnce) {
    // The delete list: the worker adds while a client's thread removes and adds by key.
    CComPtr<IKEnum> shared = NewEnum();
    constexpr int kPerThread = 200;
    auto work = [&](int thread) {
        // COM is set up for each thread by itself. The item and key live inside the loop body, so
        // they are released before CoUninitialize.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (int i = 0; i < kPerThread; ++i) {
            CComPtr<IKItem> item = NewItem();
            // The thread's number is part of the key, as in "t2-17", so no thread replaces or
            // removes another's entry.
            CComVariant key((L"t" + std::to_wstring(thread) + L"-" + std::to_wstring(i)).c_str());
            EXPECT_EQ(shared->Add(Object(item), key), S_OK);
            if (i % 2) {
                EXPECT_EQ(shared->Remove(key), S_OK);
            }
        }
        CoUninitialize();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work, t);
    for (std::thread& t : threads) t.join();
    // Each thread removes its 100 odd entries of 200, so 400 stay.
    EXPECT_EQ(CountOf(shared), 4 * kPerThread / 2);
    // Entry 0 is even, so every thread must have left it behind.
    for (int t = 0; t < 4; ++t)
        EXPECT_NE(IdentityAt(shared, CComVariant((L"t" + std::to_wstring(t) + L"-0").c_str())),
                  nullptr);
}

}  // namespace
}  // namespace kitemstest
