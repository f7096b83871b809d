// Add, Update and Delete through the store's COM interface: the GUID an item is stored
// under reaches the caller's item, failures come with error information, the flags
// choose between replacing and merging, and Delete takes one item or an enumeration.
#include <gtest/gtest.h>

#include "ModuleTesting.h"

namespace {

using namespace kdstest;

// Writes to a store through its COM interface and compares the HRESULT, the error information and
// what a later query returns. Every test opens a store on the fixture's folder, fills it with
// items from NewItem and reads back through Query, so the stored state is checked as well as the
// returned item. Error information must be read straight after the failing call, because
// GetErrorInfo hands the thread's error object over and clears it.
class ModuleWriteTest : public ModuleTest {};

TEST_F(ModuleWriteTest, AddKeepsTheItemsGuidOrGivesOneThatTheItemThenCarries) {
    auto store = OpenStore(Folder());
    auto kept = NewItem(L"Item", {{L"Title", Text(L"kept")}});
    std::wstring own = GuidOf(kept);
    // Two empty strings would also compare equal below, so the item has to carry a GUID before
    // Add.
    ASSERT_FALSE(own.empty());
    auto stored = Add(store, kept);
    EXPECT_EQ(GuidOf(kept), own);
    EXPECT_EQ(GuidOf(stored), own);
    EXPECT_EQ(SchemaTypeOf(stored), L"Item");

    auto given = NewItem({}, {{L"Title", Text(L"given")}});
    // NewItem has already supplied a GUID, so it is blanked here; Add must then make one and write
    // it back into the caller's item.
    ASSERT_EQ(S_OK, given->put_GUID(CComBSTR(L"")));
    stored = Add(store, given);
    std::wstring made = GuidOf(given);
    // A braced GUID text: 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(made.size(), 38u);
    EXPECT_EQ(GuidOf(stored), made);
    EXPECT_EQ(Guids(Query(store, L"Item", L"Item.Title = \"given\"")),
              std::vector<std::wstring>{made});
    // Stamped, since it carried no date.
    EXPECT_EQ(Get(stored, METADATA_PROPERTY_LASTMODIFIEDDATE).vt, VT_DATE);
}

TEST_F(ModuleWriteTest, FailuresComeWithErrorInformationThatSaysWhy) {
    auto store = OpenStore(Folder());
    CComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK,
              store->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IKDataStore));

    auto item = NewItem(L"Item");
    Add(store, item);
    CComPtr<IKItem> stored;
    // The item still carries the GUID it was stored under, so adding it again collides, and the
    // output pointer stays null.
    EXPECT_EQ(KDS_E_DUPLICATE, store->Add(item, Missing(), &stored));
    EXPECT_FALSE(stored);
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    CComBSTR description, source;
    info->GetDescription(&description);
    info->GetSource(&source);
    EXPECT_NE(std::wstring(description.m_str).find(GuidOf(item)), std::wstring::npos);
    EXPECT_EQ(std::wstring(source.m_str), L"KDataStore.KDataStore.1");

    auto unknown = NewItem(L"Item");
    EXPECT_EQ(KDS_E_NOTFOUND, store->Update(unknown, Missing(), &stored));
    EXPECT_NE(LastErrorDescription().find(GuidOf(unknown)), std::wstring::npos);

    EXPECT_EQ(E_POINTER, store->Add(nullptr, Missing(), &stored));
    EXPECT_FALSE(LastErrorDescription().empty());
    // A text is not converted to a number for the flags, even when it reads as one.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, store->Add(NewItem(L"Item"), Text(L"4"), &stored));
}

TEST_F(ModuleWriteTest, UpdateReplacesThePropertiesOrMergesThemWithFlagOne) {
    auto store = OpenStore(Folder());
    auto item = NewItem(L"Item", {{L"Title", Text(L"one")}, {L"ItemType", Text(L"image/jpeg")}});
    Add(store, item);

    struct Case {
        const char* label;
        CComVariant flags;
        bool keepsItemType;
    };
    // Only the lowest bit chooses merging: 8 leaves it clear and replaces, 9 is 8 + 1 and merges
    // just as 1 does.
    Case cases[] = {
        {"missing", CComVariant(), false},
        {"VT_I4 8", CComVariant(8, VT_I4), false},
        {"VT_INT 9", CComVariant(9, VT_INT), true},
        {"VT_I4 1", CComVariant(1, VT_I4), true},
    };
    cases[0].flags = Missing();
    for (auto& c : cases) {
        // Back to both properties, then an update that carries only a new title.
        Set(item, L"ItemType", Text(L"image/jpeg"));
        // Flag 0 replaces, which puts ItemType back after a row that dropped it. Without this step
        // a merging row that follows a replacing one would have nothing to keep.
        CComPtr<IKItem> stored;
        ASSERT_EQ(S_OK, store->Update(item, CComVariant(0, VT_I4), &stored)) << c.label;

        auto update = NewItem(L"Item", {{L"Title", Text(L"two")}});
        // The new item has a GUID of its own; Update would answer KDS_E_NOTFOUND unless it takes
        // over the stored one.
        ASSERT_EQ(S_OK, update->put_GUID(CComBSTR(GuidOf(item).c_str())));
        // Taking the address of a CComPtr that still holds a pointer would lose that reference.
        stored.Release();
        ASSERT_EQ(S_OK, store->Update(update, c.flags, &stored)) << c.label;
        EXPECT_EQ(Has(stored, L"ItemType"), c.keepsItemType) << c.label;
        auto found = Items(Query(store, L"Item*", L"Item.GUID = \"" + GuidOf(item) + L"\""));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(std::wstring(Get(found[0], L"Title").bstrVal), L"two") << c.label;
        EXPECT_EQ(Has(found[0], L"ItemType"), c.keepsItemType) << c.label;
    }
}

TEST_F(ModuleWriteTest, DeleteTakesAnItemOrEveryElementOfAnEnumeration) {
    auto store = OpenStore(Folder());
    std::vector<CComPtr<IKItem>> items;
    for (int i = 0; i < 5; ++i) {
        items.push_back(NewItem(L"Item", {{L"Title", Text(L"t" + std::to_wstring(i))}}));
        Add(store, items.back());
    }
    CComPtr<IKEnum> none;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                     reinterpret_cast<void**>(&none)));
    // An enumeration without elements succeeds and leaves all five items in place.
    EXPECT_EQ(S_OK, store->Delete(none));
    EXPECT_EQ(Guids(Query(store, L"Item")).size(), 5u);

    EXPECT_EQ(S_OK, store->Delete(items[0]));
    // Deleting what is not stored any more is harmless.
    EXPECT_EQ(S_OK, store->Delete(items[0]));

    // Picks items 1 and 3. With item 0 already gone, items 2 and 4 remain, in the order they were
    // added.
    auto some = Query(store, L"Item", L"Item.Title = \"t1\" OR Item.Title = \"t3\"");
    ASSERT_EQ(Guids(some).size(), 2u);
    EXPECT_EQ(S_OK, store->Delete(some));
    EXPECT_EQ(Guids(Query(store, L"Item")),
              (std::vector<std::wstring>{GuidOf(items[2]), GuidOf(items[4])}));

    // A valid COM object that is neither an item nor an enumeration.
    CComPtr<IKDataStoreInfo> notAnItem;
    ASSERT_EQ(S_OK, store->get_Info(&notAnItem));
    EXPECT_EQ(E_INVALIDARG, store->Delete(notAnItem));
    EXPECT_EQ(E_POINTER, store->Delete(nullptr));
    EXPECT_EQ(Guids(Query(store, L"Item")).size(), 2u);
}

TEST_F(ModuleWriteTest, AnEnumerationWithAForeignElementDeletesNothing) {
    auto store = OpenStore(Folder());
    auto item = NewItem(L"Item");
    Add(store, item);
    CComPtr<IKEnum> mixed;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                     reinterpret_cast<void**>(&mixed)));
    CComPtr<IKDataStoreInfo> foreign;
    ASSERT_EQ(S_OK, store->get_Info(&foreign));
    // The good item goes in first, so a Delete that removed elements while still checking them
    // would already have lost it. Elements count from 0, hence "element 1" in the message for the
    // foreign one.
    ASSERT_EQ(S_OK, mixed->Add(CComVariant(static_cast<IUnknown*>(item.p)), Missing()));
    ASSERT_EQ(S_OK, mixed->Add(CComVariant(static_cast<IUnknown*>(foreign.p)), Missing()));
    EXPECT_EQ(E_INVALIDARG, store->Delete(mixed));
    EXPECT_NE(LastErrorDescription().find(L"element 1"), std::wstring::npos);
    EXPECT_EQ(Guids(Query(store, L"Item")), std::vector<std::wstring>{GuidOf(item)});
}

}  // namespace
