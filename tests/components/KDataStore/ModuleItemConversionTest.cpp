// Items to records and back: an item of the item library (read and filled in bulk) and an
// item of another implementation (read through IKItem and its property enumerator) with
// the same properties become the same record, fail alike, and come back as the same
// item, the record's GUID first.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "FakeItems.h"
#include "ModuleTesting.h"

namespace {

using namespace kdstest;

// Another implementation's item: it forwards every call to an item of the library but
// answers no interface of the library's own beyond IKItem and IDispatch.
class ForeignItem final : public IKItem {
public:
    // Holds its own reference to the inner item, so the wrapper stays usable after the caller lets
    // go of that item.
    explicit ForeignItem(IKItem* inner) : m_inner(inner) {}
    static CComPtr<IKItem> Wrap(IKItem* inner) {
        CComPtr<IKItem> item;
        // The count starts at 1, and Attach takes over that reference. A plain assignment would
        // add a second one that nobody releases.
        item.Attach(new ForeignItem(inner));
        return item;
    }

    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Anything else is refused, not passed on to the inner item. Forwarding would hand out the
        // library's own interfaces, and the store could then read this item by the same route as a
        // library item, leaving the tests with nothing to compare.
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IKSerializable &&
            iid != IID_IKItem)
            return E_NOINTERFACE;
        *ppv = static_cast<IKItem*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override {
        // The new count is kept in a local because m_refs is gone once the object has deleted
        // itself.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    STDMETHOD(GetTypeInfoCount)(UINT* count) override { return m_inner->GetTypeInfoCount(count); }
    STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) override {
        return m_inner->GetTypeInfo(index, lcid, info);
    }
    STDMETHOD(GetIDsOfNames)
    (REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        return m_inner->GetIDsOfNames(iid, names, count, lcid, ids);
    }
    STDMETHOD(Invoke)
    (DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
     EXCEPINFO* excepinfo, UINT* argErr) override {
        return m_inner->Invoke(id, iid, lcid, flags, params, result, excepinfo, argErr);
    }
    STDMETHOD(Dump)(VARIANT options, BSTR* text) override { return m_inner->Dump(options, text); }
    STDMETHOD(get_GUID)(BSTR* value) override { return m_inner->get_GUID(value); }
    STDMETHOD(put_GUID)(BSTR value) override { return m_inner->put_GUID(value); }
    STDMETHOD(get_SchemaType)(BSTR* value) override { return m_inner->get_SchemaType(value); }
    STDMETHOD(put_SchemaType)(BSTR value) override { return m_inner->put_SchemaType(value); }
    STDMETHOD(get_Properties)(IKProperties** properties) override {
        // The collection is the inner item's own, so a change made through it shows in both the
        // wrapper and the wrapped item.
        return m_inner->get_Properties(properties);
    }
    STDMETHOD(Clone)(VARIANT options, IKItem** clone) override {
        // The clone is a clone of the inner item and comes back unwrapped.
        return m_inner->Clone(options, clone);
    }
    STDMETHOD(get_Modified)(VARIANT_BOOL* value) override { return m_inner->get_Modified(value); }
    STDMETHOD(put_Modified)(VARIANT_BOOL value) override { return m_inner->put_Modified(value); }

private:
    // Private, so the object can't live on the stack or be deleted from outside; Release is the
    // way it ends.
    ~ForeignItem() = default;
    std::atomic<ULONG> m_refs{1};
    CComPtr<IKItem> m_inner;
};

// Name, namespace, VARTYPE and value text of each property in the enumerator's order;
// the GUID's value as "(guid)" when it equals the item's GUID.
std::vector<std::wstring> Listing(IKItem* item) {
    CComBSTR guid;
    item->get_GUID(&guid);
    std::vector<std::wstring> out;
    for (const fakes::PropertyValue& property : fakes::ReadProperties(item)) {
        const VARIANT& value = property.value;
        std::wstring text;
        // Arrays are listed by element count only, as "[2]" for two keywords. The count is upper
        // bound plus one, which relies on a lower bound of 0; if the bound can't be read, the
        // initial -1 gives "[0]".
        if (value.vt & VT_ARRAY) {
            LONG upper = -1;
            SafeArrayGetUBound(value.parray, 1, &upper);
            text = L"[" + std::to_wstring(upper + 1) + L"]";
        } else {
            CComVariant converted;
            // A value with no string form leaves the text empty, but its VARTYPE still appears in
            // the line.
            if (SUCCEEDED(VariantChangeType(&converted, &value, 0, VT_BSTR)))
                text = converted.bstrVal;
        }
        // Two items with equal properties still differ in their GUIDs. Replacing that value makes
        // their listings comparable as a whole.
        if (value.vt == VT_BSTR && guid.m_str && text == std::wstring(guid.m_str)) text = L"(guid)";
        out.push_back(property.name + L"|" + property.ns + L"|" + std::to_wstring(value.vt) + L"|" +
                      text);
    }
    return out;
}

CComVariant Strings(std::initializer_list<const wchar_t*> texts) {
    CComVariant v;
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    LONG i = 0;
    // SafeArrayPutElement stores its own copy of the string, so the temporary CComBSTR may free
    // its text right after. The variant owns the array and destroys it.
    for (const wchar_t* text : texts) SafeArrayPutElement(v.parray, &i, CComBSTR(text).m_str), ++i;
    return v;
}

class ModuleItemConversionTest : public ModuleTest {
protected:
    // An item with one property of every kind the store keeps, and one it never stores.
    static CComPtr<IKItem> Sample(const wchar_t* title) {
        CComPtr<IKItem> holder = NewItem();
        // Each call builds a separate item with its own GUID. The size, 2 to the power of 40,
        // doesn't fit in 32 bits, so a narrowed integer would show, and the fractions .25, .5 and
        // .125 are exact in binary, so they can be compared without rounding.
        return NewItem(L"Item",
                       {{L"Title", Text(title)},
                        {L"Rating", CComVariant(4, VT_I4), SYNC_NS},
                        {L"Size", CComVariant(LONGLONG(1) << 40)},
                        {L"Favourite", CComVariant(true)},
                        {L"Taken", CComVariant(45000.25, VT_DATE)},
                        // Given, so that the store stamps nothing of its own.
                        {METADATA_PROPERTY_LASTMODIFIEDDATE, CComVariant(45001.5, VT_DATE)},
                        {L"Ratio", CComVariant(0.125)},
                        {L"Keywords", Strings({L"beach", L"summer"})},
                        {L"FileMissing", CComVariant(holder), DATASTORE_NOSTORE_NS}});
    }
};

TEST_F(ModuleItemConversionTest, LibraryAndForeignItemsBecomeTheSameRecordsAndComeBackAlike) {
    auto store = OpenStore(Folder());
    CComPtr<IKItem> own = Sample(L"one title");
    // Wraps a second sample, not the first one: the same item added twice would share a GUID and
    // could not give two records to compare.
    CComPtr<IKItem> foreign = ForeignItem::Wrap(Sample(L"one title"));
    CComPtr<IKItem> storedOwn = Add(store, own);
    CComPtr<IKItem> storedForeign = Add(store, foreign);
    ASSERT_TRUE(storedOwn && storedForeign);
    ASSERT_NE(GuidOf(own), GuidOf(foreign));
    EXPECT_EQ(GuidOf(storedOwn), GuidOf(own));
    EXPECT_EQ(GuidOf(storedForeign), GuidOf(foreign));

    std::vector<std::wstring> listing = Listing(storedOwn);
    EXPECT_EQ(Listing(storedForeign), listing);
    // The GUID comes first, the properties follow in the item's order, the one never
    // stored is left out.
    ASSERT_GE(listing.size(), 8u);
    // The number is the VARTYPE: 8 is VT_BSTR, and the 3 in the Rating line below is VT_I4.
    EXPECT_EQ(listing[0], std::wstring(L"GUID|") + METADATA_NS + L"|8|(guid)");
    EXPECT_EQ(listing[1], std::wstring(L"Title|") + METADATA_NS + L"|8|one title");
    EXPECT_EQ(listing[2], std::wstring(L"Rating|") + SYNC_NS + L"|3|4");
    // The FileMissing property is recognised by its namespace, which must not occur in any line.
    for (const auto& line : listing) EXPECT_EQ(line.find(DATASTORE_NOSTORE_NS), std::wstring::npos);

    // Read back from the store (with the properties the query gives), both alike.
    std::vector<std::wstring> queried[2];
    CComPtr<IKItem> storedItems[2] = {storedOwn, storedForeign};
    for (int i = 0; i < 2; ++i) {
        // Selecting by GUID keeps the two otherwise equal records apart, so exactly one item may
        // come back.
        std::wstring filter = L"Item.GUID = \"" + GuidOf(storedItems[i]) + L"\"";
        std::vector<CComPtr<IKItem>> found = Items(Query(store, L"Item", filter.c_str()));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(GuidOf(found[0]), GuidOf(storedItems[i]));
        EXPECT_EQ(SchemaTypeOf(found[0]), L"Item");
        queried[i] = Listing(found[0]);
    }
    EXPECT_EQ(queried[1], queried[0]);
    ASSERT_GE(queried[0].size(), 2u);
    // Only the first two lines are held against what Add returned; beyond them, the queried items
    // are compared with each other.
    EXPECT_EQ(queried[0][0], listing[0]);
    EXPECT_EQ(queried[0][1], listing[1]);
}

TEST_F(ModuleItemConversionTest, LibraryAndForeignItemsFailAlike) {
    struct Case {
        const char* what;
        const wchar_t* name;
        CComVariant value;
    };
    CComPtr<IKItem> object = NewItem();
    // Each row adds or replaces one property of an otherwise valid sample, so the failure must
    // come from that value. The currency is a scaled integer: 10000 stands for 1.0000.
    const Case cases[] = {
        {"an object value", L"Attached", CComVariant(object)},
        {"a GUID that is no string", METADATA_PROPERTY_GUID, CComVariant(12, VT_I4)},
        {"a currency", L"Price",
         [] {
             CComVariant v;
             v.vt = VT_CY;
             v.cyVal.int64 = 10000;
             return v;
         }()},
    };
    auto store = OpenStore(Folder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HRESULT results[2];
        std::wstring descriptions[2];
        // Pass 0 gives the library item and pass 1 the wrapped one. The bad value is set before
        // wrapping, so both carry the same properties.
        for (int foreign = 0; foreign < 2; ++foreign) {
            CComPtr<IKItem> item = Sample(L"failing");
            Set(item, c.name, c.value);
            if (foreign) item = ForeignItem::Wrap(item);
            CComPtr<IKItem> stored;
            results[foreign] = store->Add(item, Missing(), &stored);
            // Taken straight after the call, before another one can replace the error.
            descriptions[foreign] = LastErrorDescription();
            EXPECT_FALSE(stored);
        }
        EXPECT_TRUE(FAILED(results[0]));
        EXPECT_EQ(results[1], results[0]);
        EXPECT_EQ(descriptions[1], descriptions[0]);
        // Two empty descriptions would also be equal, so the comparison above needs this check to
        // mean anything.
        EXPECT_FALSE(descriptions[0].empty());
    }
    // None of the refused items may leave a record behind.
    EXPECT_TRUE(Guids(Query(store, L"Item", L"")).empty());
}

TEST_F(ModuleItemConversionTest, UpdatesOfLibraryAndForeignItemsStoreTheSame) {
    auto store = OpenStore(Folder());
    CComPtr<IKItem> own = Sample(L"before");
    CComPtr<IKItem> other = Sample(L"before");
    // Both items are added in their library form, and the wrapper comes in only for the update. A
    // difference in the results therefore points to how Update reads the item.
    Add(store, own);
    Add(store, other);
    Set(own, L"Title", Text(L"after"));
    Set(other, L"Title", Text(L"after"));
    CComPtr<IKItem> foreign = ForeignItem::Wrap(other);
    CComPtr<IKItem> updatedOwn, updatedForeign;
    ASSERT_EQ(S_OK, store->Update(own, CComVariant(0, VT_I4), &updatedOwn))
        << platform::ToUtf8(LastErrorDescription());
    ASSERT_EQ(S_OK, store->Update(foreign, CComVariant(0, VT_I4), &updatedForeign))
        << platform::ToUtf8(LastErrorDescription());
    EXPECT_EQ(Listing(updatedForeign), Listing(updatedOwn));
    // Equal listings alone would also pass if neither update had taken effect, so the new title is
    // checked by itself.
    EXPECT_STREQ(Get(updatedOwn, L"Title").bstrVal, L"after");
}

}  // namespace
