// Find and FindAll: the equality of each value kind, GUIDs compared canonically, and
// the GUID index following every change of the elements and of their GUIDs.
#include <atomic>
#include <cmath>
#include <functional>
#include <vector>

#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using FindTest = KItemsTest;

CComPtr<IKItem> Find(IKEnum* items, const wchar_t* name, const VARIANT& value,
                     const wchar_t* ns = METADATA_NS) {
    CComPtr<IKItem> found;
    // A search without a match also succeeds with S_OK. The null pointer in found is what tells
    // the caller that nothing matched.
    EXPECT_EQ(items->Find(CComBSTR(name), CComBSTR(ns), value, &found), S_OK);
    return found;
}

LONG FindAllCount(IKEnum* items, const wchar_t* name, const VARIANT& value,
                  const wchar_t* ns = METADATA_NS) {
    CComPtr<IKEnum> found;
    EXPECT_EQ(items->FindAll(CComBSTR(name), CComBSTR(ns), value, &found), S_OK);
    EXPECT_TRUE(found);  // an empty enumeration, never null
    // The value -1 cannot equal a real count, so a null result fails the caller's comparison as
    // well, without CountOf being called on null.
    return found ? CountOf(found) : -1;
}

CComVariant Date(double d) {
    // The type is set by hand because constructing a CComVariant from a double gives VT_R8. A date
    // is stored as a double too, so the type alone separates Date(45000.25) from the number
    // 45000.25.
    CComVariant v;
    v.vt = VT_DATE;
    v.date = d;
    return v;
}

CComVariant Bool(bool b) {
    // A bool argument gives VT_BOOL, in which true is stored as VARIANT_TRUE, that is -1. This is
    // why the table below also compares true with the integer -1 and expects no match.
    return CComVariant(b);
}

TEST_F(FindTest, ValuesMatchByTheRuleOfTheirKind) {
    CComPtr<IKItem> object = NewItem(), otherObject = NewItem();
    // The same object is held through a second interface, whose pointer value may differ from the
    // first. Comparing raw pointers is not enough; COM identity is settled by asking both for
    // IUnknown.
    CComPtr<IDispatch> objectAsDispatch;
    ASSERT_EQ(object->QueryInterface(&objectAsDispatch), S_OK);
    // This is 2^53. Above it a double can no longer hold each integer: 2^53 + 1 rounds to 2^53.
    // Comparing after converting the integer to double would therefore report a match that is not
    // there.
    const double two53 = 9007199254740992.0;
    // Numbers match by value across their types, while strings, booleans, dates and objects match
    // within their own kind. The unsigned maximum and -1 have the same 64 bits, so the sign has to
    // be considered before comparing. Text that parses as a GUID ignores case and braces; text
    // that lacks the closing brace is compared as a plain string.
    const struct {
        const char* name;
        CComVariant stored;
        CComVariant sought;
        bool match;
    } cases[] = {
        {"same string", CComVariant(L"abc"), CComVariant(L"abc"), true},
        {"string differing in case", CComVariant(L"abc"), CComVariant(L"ABC"), false},
        {"string with a trailing blank", CComVariant(L"abc"), CComVariant(L"abc "), false},
        {"empty string", CComVariant(L""), CComVariant(L""), true},
        {"VT_I4 and VT_INT", CComVariant(7), Int(7), true},
        {"VT_INT and VT_I8", Int(7), CComVariant(7LL), true},
        {"VT_I8 and VT_R8", CComVariant(7LL), CComVariant(7.0), true},
        {"VT_R8 and VT_I2", CComVariant(-3.0), CComVariant(static_cast<SHORT>(-3)), true},
        {"VT_UI1 and VT_I4", CComVariant(static_cast<BYTE>(200)), CComVariant(200), true},
        {"different integers", CComVariant(7), CComVariant(8), false},
        {"fraction and integer", CComVariant(7.5), CComVariant(7), false},
        {"beyond a double's precision", CComVariant(static_cast<LONGLONG>(two53) + 1),
         CComVariant(two53), false},
        {"largest unsigned and minus one", CComVariant(~0ULL), CComVariant(-1LL), false},
        {"number and its text", CComVariant(7), CComVariant(L"7"), false},
        {"same boolean", Bool(true), Bool(true), true},
        {"boolean and minus one", Bool(true), CComVariant(-1), false},
        {"same date", Date(45000.25), Date(45000.25), true},
        {"date and its double", Date(45000.25), CComVariant(45000.25), false},
        {"same object through another interface", Object(object), Object(objectAsDispatch), true},
        {"another object", Object(object), Object(otherObject), false},
        {"GUID text in other case", CComVariant(L"{0A1B2C3D-0000-4000-8000-00000000ABCD}"),
         CComVariant(L"{0a1b2c3d-0000-4000-8000-00000000abcd}"), true},
        {"GUID text without braces", CComVariant(L"{0a1b2c3d-0000-4000-8000-00000000abcd}"),
         CComVariant(L"0A1B2C3D-0000-4000-8000-00000000ABCD"), true},
        {"other GUID", CComVariant(L"{0a1b2c3d-0000-4000-8000-00000000abcd}"),
         CComVariant(L"{0a1b2c3d-0000-4000-8000-00000000abce}"), false},
        {"GUID and a text that is almost one",
         CComVariant(L"{0a1b2c3d-0000-4000-8000-00000000abcd}"),
         CComVariant(L"{0a1b2c3d-0000-4000-8000-00000000abcd"), false},
        {"empty and empty", CComVariant(), CComVariant(), true},
        {"empty and null", CComVariant(),
         [] {
             CComVariant v;
             // VT_NULL carries no data, so setting the type completes the value. It differs from
             // VT_EMPTY, and the two must not match.
             v.vt = VT_NULL;
             return v;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CComPtr<IKEnum> items = NewEnum();
        // The target is added last, behind an item with another value and one without the
        // property. A search that stopped at the first element, or gave up at the bare one, would
        // miss it.
        CComPtr<IKItem> decoy = NewItem(), target = NewItem(), bare = NewItem();
        Put(decoy, L"Value", CComVariant(L"decoy"), SYNC_NS);
        Put(target, L"Value", c.stored, SYNC_NS);
        ASSERT_EQ(items->Add(Object(decoy), Missing()), S_OK);
        // This matters for the case of two empty values. An absent property reads as VT_EMPTY, so
        // comparing values alone would return this item first; the search has to tell absent from
        // present and empty.
        ASSERT_EQ(items->Add(Object(bare), Missing()), S_OK);  // lacks the property
        ASSERT_EQ(items->Add(Object(target), Missing()), S_OK);
        CComPtr<IKItem> found = Find(items, L"Value", c.sought, SYNC_NS);
        // In the cases without a match the expected identity is null, which also shows that the
        // decoy was not returned.
        EXPECT_EQ(Identity(found), c.match ? Identity(target) : nullptr);
        // One match at most is expected, because the decoy and the bare item are there to be
        // passed over.
        EXPECT_EQ(FindAllCount(items, L"Value", c.sought, SYNC_NS), c.match ? 1 : 0);
        // The same value under another namespace is another property.
        EXPECT_FALSE(Find(items, L"Value", c.sought, METADATA_NS));
    }
}

TEST_F(FindTest, FindGivesTheFirstMatchAndFindAllEveryMatchInOrder) {
    CComPtr<IKEnum> items = NewEnum();
    std::vector<CComPtr<IKItem>> added;
    for (int i = 0; i < 6; ++i) {
        added.push_back(NewItem());
        // The items 1, 3 and 5 get {odd} and the items 0, 2 and 4 get {even}. Neither text has the
        // form of a GUID, so they match as plain strings.
        Put(added.back(), L"FromGUID", CComVariant(i % 2 ? L"{odd}" : L"{even}"));
        ASSERT_EQ(items->Add(Object(added.back()), Missing()), S_OK);
    }
    // The first match is at position 1, not 0, so returning the first element regardless of its
    // value would fail.
    EXPECT_EQ(Identity(Find(items, L"FromGUID", CComVariant(L"{odd}"))), Identity(added[1]));
    CComPtr<IKEnum> odd;
    ASSERT_EQ(
        items->FindAll(CComBSTR(L"FromGUID"), CComBSTR(METADATA_NS), CComVariant(L"{odd}"), &odd),
        S_OK);
    ASSERT_EQ(CountOf(odd), 3);
    // The positions 0, 1 and 2 of the result map to the items 1, 3 and 5 by 2 * i + 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(IdentityAt(odd, Int(i)), Identity(added[2 * i + 1]));
}

TEST_F(FindTest, GuidLookupIgnoresCaseAndBraces) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItem> target = NewItem();
    ASSERT_EQ(target->put_GUID(CComBSTR(L"{5e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b}")), S_OK);
    // Three other items come first, so the target sits at index 3 and the lookup has to find its
    // position instead of defaulting to 0.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(items->Add(Object(NewItem()), Missing()), S_OK);
    ASSERT_EQ(items->Add(Object(target), Missing()), S_OK);
    const wchar_t* spellings[] = {
        L"{5e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b}", L"{5E1F2A3B-4C5D-4E6F-8A7B-9C0D1E2F3A4B}",
        L"5e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b", L"5E1F2A3B-4C5D-4E6F-8A7B-9C0D1E2F3A4B"};
    for (const wchar_t* spelling : spellings)
        EXPECT_EQ(Identity(FindGuid(items, spelling)), Identity(target));
    // This GUID differs from the target's in its last digit, c instead of b.
    EXPECT_FALSE(FindGuid(items, L"{5e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4c}"));
    // A GUID that is no GUID text is matched exactly.
    ASSERT_EQ(target->put_GUID(CComBSTR(L"Not-A-Guid")), S_OK);
    // The GUID was changed while the item was already an element, so the lookup must have moved on
    // to the new text.
    EXPECT_EQ(Identity(FindGuid(items, L"Not-A-Guid")), Identity(target));
    // For such text the case counts, in contrast to the spellings above.
    EXPECT_FALSE(FindGuid(items, L"not-a-guid"));
}

TEST_F(FindTest, GuidLookupFollowsEveryChangeOfAMembersGuid) {
    // The cases capture this string by reference, so it has to outlive the table; both live to the
    // end of the test.
    const std::wstring fresh = L"{11111111-2222-4333-8444-555555555555}";
    const struct {
        const char* name;
        // Each change reaches the item by another route: its GUID method, its property collection,
        // or a property of the same name elsewhere. The enumeration is not told by the test, so it
        // has to learn of the change itself.
        std::function<void(IKItem*)> change;
        bool oldFound;
        bool freshFound;
    } cases[] = {
        {"put GUID", [&](IKItem* item) { item->put_GUID(CComBSTR(fresh.c_str())); }, false, true},
        {"put the GUID property",
         [&](IKItem* item) { Put(item, METADATA_PROPERTY_GUID, CComVariant(fresh.c_str())); },
         false, true},
        {"add the GUID property",
         [&](IKItem* item) {
             // The property exists already, so this Add replaces its value and the old GUID stops
             // being found.
             PropertiesOf(item)->Add(CComVariant(fresh.c_str()), CComBSTR(METADATA_PROPERTY_GUID),
                                     CComBSTR(METADATA_NS));
         },
         false, true},
        {"GUID put as a number",
         [&](IKItem* item) { Put(item, METADATA_PROPERTY_GUID, CComVariant(5)); }, false, false},
        {"remove the GUID property",
         [&](IKItem* item) {
             PropertiesOf(item)->Remove(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS));
         },
         false, false},
        {"clear the properties", [&](IKItem* item) { PropertiesOf(item)->Clear(); }, false, false},
        {"a GUID in another namespace",
         [&](IKItem* item) {
             // The identity depends on the name together with METADATA_NS. The same name under
             // SYNC_NS leaves it alone, so the old GUID stays valid and the fresh one is not
             // found.
             Put(item, METADATA_PROPERTY_GUID, CComVariant(fresh.c_str()), SYNC_NS);
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CComPtr<IKEnum> items = NewEnum();
        CComPtr<IKItem> before = NewItem(), member = NewItem(), after = NewItem();
        // The list holds plain pointers; the three smart pointers above keep the items alive
        // throughout the case.
        for (IKItem* item : {before.p, member.p, after.p})
            ASSERT_EQ(items->Add(Object(item), Missing()), S_OK);
        // The old GUID has to be read before the change, since afterwards the item no longer gives
        // it in most cases.
        const std::wstring old = GuidOf(member);
        ASSERT_EQ(Identity(FindGuid(items, old)), Identity(member));  // indexed under the old GUID
        c.change(member);
        EXPECT_EQ(Identity(FindGuid(items, old)), c.oldFound ? Identity(member) : nullptr);
        EXPECT_EQ(Identity(FindGuid(items, fresh)), c.freshFound ? Identity(member) : nullptr);
        // A neighbour behind the changed item is still found, so updating one entry must not
        // disturb the positions of others.
        EXPECT_EQ(Identity(FindGuid(items, GuidOf(after))), Identity(after));
    }
}

TEST_F(FindTest, AnItemInSeveralEnumerationsIsFoundInEachAfterItsGuidChanges) {
    CComPtr<IKEnum> first = NewEnum(), second = NewEnum();
    CComPtr<IKItem> item = NewItem();
    ASSERT_EQ(first->Add(Object(item), Missing()), S_OK);
    ASSERT_EQ(second->Add(Object(item), Missing()), S_OK);
    // The second enumeration now holds the item at two positions, and a change of GUID has to
    // reach both. FindAll below counts 2 for that reason.
    ASSERT_EQ(second->Add(Object(item), Missing()), S_OK);  // twice in one
    ASSERT_TRUE(FindGuid(first, GuidOf(item)));
    ASSERT_TRUE(FindGuid(second, GuidOf(item)));
    ASSERT_EQ(item->put_GUID(CComBSTR(L"{aaaaaaaa-0000-4000-8000-000000000001}")), S_OK);
    // The upper case spelling checks that the new GUID is entered in its canonical form too, as it
    // was for the first GUID.
    EXPECT_TRUE(FindGuid(first, L"{AAAAAAAA-0000-4000-8000-000000000001}"));
    CComPtr<IKEnum> all;
    ASSERT_EQ(second->FindAll(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS),
                              CComVariant(L"{aaaaaaaa-0000-4000-8000-000000000001}"), &all),
              S_OK);
    EXPECT_EQ(CountOf(all), 2);
    // Once removed from one enumeration, its changes concern only the others.
    ASSERT_EQ(first->Remove(Int(0)), S_OK);
    ASSERT_EQ(item->put_GUID(CComBSTR(L"{aaaaaaaa-0000-4000-8000-000000000002}")), S_OK);
    // The first enumeration no longer holds the item. Had it kept following the item, it would now
    // report something that is not among its elements.
    EXPECT_FALSE(FindGuid(first, L"{aaaaaaaa-0000-4000-8000-000000000002}"));
    // Leaving one enumeration must not end the updates for another that still holds the item.
    EXPECT_TRUE(FindGuid(second, L"{aaaaaaaa-0000-4000-8000-000000000002}"));
}

TEST_F(FindTest, ElementsThatAreNoItemsNeverMatch) {
    CComPtr<IKEnum> items = NewEnum(), notAnItem = NewEnum();
    CComPtr<IKItem> target = NewItem();
    // An enumeration stands in front of the target. It has no properties to ask for, so the search
    // must pass over it and go on rather than fail.
    ASSERT_EQ(items->Add(Object(notAnItem), Missing()), S_OK);
    ASSERT_EQ(items->Add(Object(target), Missing()), S_OK);
    EXPECT_EQ(Identity(FindGuid(items, GuidOf(target))), Identity(target));
    // The value sought is empty and no element has a Title. Neither the lack of the property nor
    // the lack of any properties counts as an empty value.
    EXPECT_FALSE(Find(items, L"Title", CComVariant()));  // absent everywhere, even as empty
}

// An item of another implementation: the library cannot watch it and must ask it.
class ForeignItem : public IKItem, public IKProperties {
public:
    explicit ForeignItem(std::wstring guid) : m_guid(std::move(guid)) {}
    // Counts the calls of get_Property, so a test can tell how often the enumeration asked for a
    // value. get_GUID and HasProperty do not add to it.
    std::atomic<int> reads{0};

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // Both base interfaces lead to IUnknown, so one of them has to be chosen and kept. COM
        // requires the same IUnknown pointer on each request, and here it is the one of IKItem,
        // which also serves IDispatch and IKSerializable.
        if (riid == IID_IUnknown || riid == IID_IKItem || riid == IID_IKSerializable ||
            riid == IID_IDispatch) {
            *ppv = static_cast<IKItem*>(this);
        } else if (riid == IID_IKProperties) {
            *ppv = static_cast<IKProperties*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // The pointer handed out carries a reference that the caller must release.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local, because m_refs is gone once the object has deleted
        // itself.
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Dump(VARIANT, BSTR* text) override {
        *text = SysAllocString(L"foreign item");
        return S_OK;
    }
    STDMETHODIMP get_GUID(BSTR* v) override {
        *v = SysAllocString(m_guid.c_str());
        return S_OK;
    }
    STDMETHODIMP put_GUID(BSTR v) override {
        // A null BSTR stands for an empty string, and assigning a null pointer to a std::wstring
        // is not allowed.
        m_guid = v ? v : L"";
        return S_OK;
    }
    STDMETHODIMP get_SchemaType(BSTR* v) override {
        *v = SysAllocString(L"");
        return S_OK;
    }
    STDMETHODIMP put_SchemaType(BSTR) override { return S_OK; }
    STDMETHODIMP get_Properties(IKProperties** p) override {
        *p = this;
        // The item is its own property collection, so both share one reference count, and the
        // returned pointer needs a reference like any other.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP Clone(VARIANT, IKItem**) override { return E_NOTIMPL; }
    STDMETHODIMP get_Modified(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Modified(VARIANT_BOOL) override { return E_NOTIMPL; }

    STDMETHODIMP get_Property(BSTR name, BSTR ns, VARIANT* v) override {
        ++reads;
        // The variant is an output, so it is initialised without freeing its old content. For a
        // property other than the GUID it stays VT_EMPTY with S_OK, the way an absent property
        // reads on the library's own items.
        VariantInit(v);
        if (IsGuid(name, ns)) {
            v->vt = VT_BSTR;
            // The text is copied from m_guid at each call, so a change through put_GUID shows at
            // the next read. The caller owns the new string.
            v->bstrVal = SysAllocString(m_guid.c_str());
        }
        return S_OK;
    }
    STDMETHODIMP put_Property(BSTR, BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP get_Count(LONG* n) override {
        *n = 1;
        return S_OK;
    }
    STDMETHODIMP Add(VARIANT, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP Remove(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP Clear() override { return E_NOTIMPL; }
    STDMETHODIMP HasProperty(BSTR name, BSTR ns, VARIANT_BOOL* has) override {
        *has = IsGuid(name, ns) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

private:
    static bool IsGuid(BSTR name, BSTR ns) {
        // Null names are refused first, since building a std::wstring from a null pointer is
        // undefined.
        return name && ns && std::wstring(name) == METADATA_PROPERTY_GUID &&
               std::wstring(ns) == METADATA_NS;
    }
    // Being private, the destructor can be reached through Release but not from outside, so an
    // instance on the stack does not compile.
    virtual ~ForeignItem() = default;
    // The count starts at 1, which is the reference of whoever creates the object.
    std::atomic<ULONG> m_refs{1};
    std::wstring m_guid;
};

TEST_F(FindTest, ItemsOfAnotherImplementationAreAskedForTheirCurrentGuid) {
    CComPtr<IKEnum> items = NewEnum();
    ForeignItem* foreign = new ForeignItem(L"{bbbbbbbb-0000-4000-8000-000000000001}");
    CComPtr<IKItem> held;
    // Attach takes over the creator's reference without adding one. A plain assignment would raise
    // the count to 2 and the object would not be freed.
    held.Attach(static_cast<IKItem*>(foreign));
    CComPtr<IKItem> own = NewItem();
    ASSERT_EQ(items->Add(Object(own), Missing()), S_OK);
    ASSERT_EQ(items->Add(Object(held), Missing()), S_OK);
    EXPECT_EQ(Identity(FindGuid(items, L"{BBBBBBBB-0000-4000-8000-000000000001}")), Identity(held));
    // put_GUID of this class stores the text and tells nobody. The lookups below succeed only if
    // the enumeration asks the item again instead of relying on what it learned before.
    ASSERT_EQ(held->put_GUID(CComBSTR(L"{bbbbbbbb-0000-4000-8000-000000000002}")), S_OK);
    EXPECT_FALSE(FindGuid(items, L"{bbbbbbbb-0000-4000-8000-000000000001}"));
    EXPECT_EQ(Identity(FindGuid(items, L"{bbbbbbbb-0000-4000-8000-000000000002}")), Identity(held));
    // A lookup of our own item does not ask it twice for the same answer.
    int readsBefore = foreign->reads;
    EXPECT_EQ(Identity(FindGuid(items, GuidOf(own))), Identity(own));
    // One question is allowed, since the foreign item's current GUID is not known without asking.
    // A second one in the same lookup would be wasted. The difference is taken because earlier
    // lookups have already raised the counter.
    EXPECT_LE(foreign->reads - readsBefore, 1);
    // Dump asks it for its own text.
    CComBSTR text;
    ASSERT_EQ(items->Dump(Missing(), &text), S_OK);
    EXPECT_NE(std::wstring(text.m_str).find(L"foreign item"), std::wstring::npos);
}

}  // namespace
}  // namespace kitemstest
