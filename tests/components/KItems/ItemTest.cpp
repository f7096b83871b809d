// Items: identity, properties keyed by (name, namespace), the live collection, Clone.
#include <regex>
#include <set>
#include <vector>

#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using ItemTest = KItemsTest;

std::string Narrow(const std::wstring& text) {
    // Each wide character is cut to a char, which suits ASCII text such as GUIDs and the names in
    // this file's messages.
    return std::string(text.begin(), text.end());
}

TEST_F(ItemTest, NewItemsHaveDistinctLowerCaseBracedGuids) {
    // The groups have 8, 4, 4, 4 and 12 digits, and the class [0-9a-f] leaves out capitals.
    // regex_match has to cover the whole text, so extra characters before or after the braces fail
    // as well.
    const std::regex form("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}");
    std::set<std::wstring> seen;
    for (int i = 0; i < 20; ++i) {
        std::wstring guid = GuidOf(NewItem());
        EXPECT_TRUE(std::regex_match(Narrow(guid), form)) << Narrow(guid);
        // insert reports false in second when the text is already in the set, so a repeated GUID
        // fails here.
        EXPECT_TRUE(seen.insert(guid).second);
    }
}

TEST_F(ItemTest, GuidAndTheGuidPropertyAreOneValue) {
    CComPtr<IKItem> item = NewItem();
    // Both the property and GUID itself show the new item's identity.
    CComVariant property = Get(item, METADATA_PROPERTY_GUID);
    ASSERT_EQ(property.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(property.bstrVal), GuidOf(item));

    // Writes through the item and reads through the property; the next step goes the other way.
    // Separate storage for the two would show up in one of the directions.
    ASSERT_EQ(item->put_GUID(CComBSTR(L"{00000000-0000-0000-0000-00000000000a}")), S_OK);
    property = Get(item, METADATA_PROPERTY_GUID);
    ASSERT_EQ(property.vt, VT_BSTR);
    EXPECT_STREQ(property.bstrVal, L"{00000000-0000-0000-0000-00000000000a}");

    Put(item, METADATA_PROPERTY_GUID, CComVariant(L"{00000000-0000-0000-0000-00000000000b}"));
    EXPECT_EQ(GuidOf(item), L"{00000000-0000-0000-0000-00000000000b}");

    ASSERT_EQ(PropertiesOf(item)->Remove(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS)),
              S_OK);
    // Without the property the item has no identity text left, and the result is an empty string
    // rather than the GUID it was created with.
    EXPECT_EQ(GuidOf(item), L"");
    EXPECT_FALSE(Has(item, METADATA_PROPERTY_GUID));
}

TEST_F(ItemTest, GuidInAnotherNamespaceIsNotTheIdentity) {
    CComPtr<IKItem> item = NewItem();
    std::wstring guid = GuidOf(item);
    // The item now has two properties named GUID, told apart by their namespaces.
    Put(item, METADATA_PROPERTY_GUID, CComVariant(L"other"), SYNC_NS);
    EXPECT_EQ(GuidOf(item), guid);
}

TEST_F(ItemTest, AbsentPropertyReadsAsEmptyWithoutFailing) {
    CComPtr<IKItem> item = NewItem();
    VARIANT value;  // an [out] value: whatever it held is not the callee's to free
    // The variant starts with a recognisable value, so VT_EMPTY afterwards proves that the call
    // wrote to it. An integer owns no memory, so overwriting it loses nothing.
    value.vt = VT_I4;
    value.lVal = 5;
    ASSERT_EQ(PropertiesOf(item)->get_Property(CComBSTR(L"Title"), CComBSTR(METADATA_NS), &value),
              S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_FALSE(Has(item, L"Title"));
    // Removing an absent property changes nothing.
    EXPECT_EQ(PropertiesOf(item)->Remove(CComBSTR(L"Title"), CComBSTR(METADATA_NS)), S_OK);
}

TEST_F(ItemTest, PropertiesAreKeyedByTheNameAndNamespacePair) {
    // Pairs that a joined "name|namespace" text would confuse.
    const struct {
        const wchar_t* name;
        const wchar_t* ns;
        int value;
    } cases[] = {
        {L"a|b", L"c", 1}, {L"a", L"b|c", 2}, {L"a", L"c", 3},
        {L"A", L"c", 4},   {L"a", L"C", 5},   {L"", L"a|c", 6},
    };
    CComPtr<IKItem> item = NewItem();
    // All six are stored before any is read. With a joined key the first two pairs would both
    // become a|b|c, and reading the first would give 2 instead of 1. The pairs with A and C show
    // that case counts in both the name and the namespace.
    for (const auto& c : cases) Put(item, c.name, CComVariant(c.value), c.ns);
    for (const auto& c : cases) {
        CComVariant value = Get(item, c.name, c.ns);
        // The type is checked before lVal is read, and the message names the pair, as the loop
        // gives no other context.
        ASSERT_EQ(value.vt, VT_I4) << Narrow(c.name) << " " << Narrow(c.ns);
        EXPECT_EQ(value.lVal, c.value) << Narrow(c.name) << " " << Narrow(c.ns);
    }
    LONG count = 0;
    ASSERT_EQ(PropertiesOf(item)->get_Count(&count), S_OK);
    // One GUID plus six cases makes 7. A lower count would mean that two pairs were merged.
    EXPECT_EQ(count, 1 + static_cast<LONG>(std::size(cases)));  // and the GUID
}

// The properties of an item as its enumerator gives them, in order.
std::vector<std::pair<std::wstring, CComVariant>> Enumerate(IKItem* item) {
    std::vector<std::pair<std::wstring, CComVariant>> out;
    CComPtr<IUnknown> unknown;
    // EXPECT is used throughout this helper, because the ASSERT macros of GoogleTest return
    // without a value and do not compile in a function that returns one.
    EXPECT_EQ(PropertiesOf(item)->get__NewEnum(&unknown), S_OK);
    CComPtr<IEnumVARIANT> enumerator;
    EXPECT_EQ(unknown->QueryInterface(&enumerator), S_OK);
    for (;;) {
        // A new variant for each round, because Next treats it as an output and does not free what
        // it held. Its destructor releases the property object.
        CComVariant element;
        ULONG fetched = 0;
        // At the end Next gives S_FALSE with nothing fetched when one element is asked for, which
        // ends the loop.
        if (enumerator->Next(1, &element, &fetched) != S_OK) break;
        EXPECT_EQ(fetched, 1u);
        EXPECT_EQ(element.vt, VT_UNKNOWN);
        CComPtr<IKProperty> property;
        EXPECT_EQ(element.punkVal->QueryInterface(&property), S_OK);
        CComBSTR name, ns;
        CComVariant value;
        EXPECT_EQ(property->get_Name(&name), S_OK);
        EXPECT_EQ(property->get_Namespace(&ns), S_OK);
        EXPECT_EQ(property->get_Value(&value), S_OK);
        // Name and namespace are joined into one text so that a test can compare both at once.
        out.emplace_back(std::wstring(name.m_str) + L"@" + std::wstring(ns.m_str), value);
    }
    return out;
}

TEST_F(ItemTest, EnumeratorGivesPropertiesInOrderOfFirstAddition) {
    CComPtr<IKItem> item = NewItem();
    Put(item, L"Title", CComVariant(L"first"));
    Put(item, L"Done", CComVariant(3), SYNC_EVENT_NS);
    Put(item, L"Title", CComVariant(L"replaced"));  // keeps its place
    auto properties = Enumerate(item);
    // Three, not four: the second Put of Title replaces the value instead of adding a property.
    ASSERT_EQ(properties.size(), 3u);
    // The GUID comes first because a new item has it before anything is put.
    EXPECT_EQ(properties[0].first, std::wstring(L"GUID@") + METADATA_NS);
    EXPECT_EQ(properties[1].first, std::wstring(L"Title@") + METADATA_NS);
    EXPECT_STREQ(properties[1].second.bstrVal, L"replaced");
    EXPECT_EQ(properties[2].first, std::wstring(L"Done@") + SYNC_EVENT_NS);
    EXPECT_EQ(properties[2].second.lVal, 3);
}

TEST_F(ItemTest, EnumeratorIsASnapshotAndItsClonesKeepTheirPlace) {
    CComPtr<IKItem> item = NewItem();
    Put(item, L"A", CComVariant(1));
    Put(item, L"B", CComVariant(2));
    CComPtr<IUnknown> unknown;
    ASSERT_EQ(PropertiesOf(item)->get__NewEnum(&unknown), S_OK);
    CComPtr<IEnumVARIANT> enumerator;
    ASSERT_EQ(unknown->QueryInterface(&enumerator), S_OK);
    Put(item, L"C", CComVariant(3));  // after the snapshot

    // Moves past the GUID, so the clone taken next starts at position 1 with A.
    ASSERT_EQ(enumerator->Skip(1), S_OK);
    CComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(enumerator->Clone(&clone), S_OK);
    // These are plain VARIANTs that Next fills as outputs, so what it delivers has to be cleared
    // by hand after each batch.
    VARIANT batch[4];
    ULONG fetched = 0;
    // Four are requested but two remain, so the call delivers those two and says S_FALSE. The
    // caller has to go by fetched, not by the size it asked for.
    EXPECT_EQ(clone->Next(4, batch, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);  // A and B, not C
    for (ULONG i = 0; i < fetched; ++i) VariantClear(&batch[i]);
    // The original still stands at position 1, since reading from the clone did not move it. Two
    // elements are left there, so skipping three falls short.
    EXPECT_EQ(enumerator->Skip(3), S_FALSE);
    EXPECT_EQ(enumerator->Reset(), S_OK);
    // After Reset all three elements of the snapshot are available again. A request met in full
    // gives S_OK, even though it reaches the end.
    EXPECT_EQ(enumerator->Next(3, batch, &fetched), S_OK);
    EXPECT_EQ(fetched, 3u);
    for (ULONG i = 0; i < fetched; ++i) VariantClear(&batch[i]);
}

TEST_F(ItemTest, CollectionIsLiveAndClearKeepsTheSameItem) {
    CComPtr<IKItem> item = NewItem();
    // This pointer is taken before the property is put, so seeing the property through it shows
    // that it refers to the item's own data and not to a copy.
    CComPtr<IKProperties> earlier = PropertiesOf(item);
    Put(item, L"Support", CComVariant(8), CLIENTSYNC_CONFIG_NS);
    VARIANT_BOOL has = VARIANT_FALSE;
    ASSERT_EQ(earlier->HasProperty(CComBSTR(L"Support"), CComBSTR(CLIENTSYNC_CONFIG_NS), &has),
              S_OK);
    EXPECT_EQ(has, VARIANT_TRUE);

    ASSERT_EQ(earlier->Clear(), S_OK);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    LONG count = -1;
    ASSERT_EQ(PropertiesOf(item)->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GuidOf(item), L"");  // the GUID is a property like any other

    // The collection obtained at the start stays usable after Clear and still writes to the same
    // item.
    ASSERT_EQ(earlier->Add(CComVariant(3), CComBSTR(L"Support"), CComBSTR(CLIENTSYNC_CONFIG_NS)),
              S_OK);
    EXPECT_EQ(Get(item, L"Support", CLIENTSYNC_CONFIG_NS).lVal, 3);
}

TEST_F(ItemTest, PutOfAByReferenceValueStoresTheValue) {
    CComPtr<IKItem> item = NewItem();
    LONG number = 41;
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_I4 | VT_BYREF;
    byRef.plVal = &number;
    Put(item, L"Number", byRef);
    // The variable changes after the Put. A stored reference would now read 42, and would point to
    // a dead stack variable once the test returns.
    number = 42;
    CComVariant value = Get(item, L"Number");
    // The flag VT_BYREF must be gone too, not just the number be right.
    ASSERT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 41);
}

TEST_F(ItemTest, CloneCopiesPropertiesDeeplyAndObjectValuesShallowly) {
    CComPtr<IKItem> source = NewItem();
    CComPtr<IKItem> attached = NewItem();
    ASSERT_EQ(source->put_SchemaType(CComBSTR(SCHEMA_TYPE_FILE)), S_OK);
    ASSERT_EQ(source->put_Modified(VARIANT_TRUE), S_OK);
    Put(source, L"Title", CComVariant(L"before"));
    Put(source, L"Item", Object(attached), SYNC_EVENT_NS);
    SAFEARRAY* types = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG at = 0;
    // SafeArrayPutElement copies the string into the array, so the temporary can free its own
    // afterwards.
    ASSERT_EQ(SafeArrayPutElement(types, &at, CComBSTR(L"image/jpeg").m_str), S_OK);
    CComVariant array;
    array.vt = VT_ARRAY | VT_BSTR;
    // The variant now owns the array and destroys it in its destructor, so the array must not be
    // destroyed separately.
    array.parray = types;
    Put(source, L"AcceptedTypes", array, TRANSFER_CONFIG_NS);

    CComPtr<IKItem> clone;
    ASSERT_EQ(source->Clone(Missing(), &clone), S_OK);
    ASSERT_TRUE(clone);
    EXPECT_NE(Identity(clone), Identity(source));
    // The clone is a different object with the same GUID; cloning does not give it a new one.
    EXPECT_EQ(GuidOf(clone), GuidOf(source));
    CComBSTR type;
    ASSERT_EQ(clone->get_SchemaType(&type), S_OK);
    EXPECT_STREQ(type, SCHEMA_TYPE_FILE);
    // Starts as false, so true has to come from the clone.
    VARIANT_BOOL modified = VARIANT_FALSE;
    ASSERT_EQ(clone->get_Modified(&modified), S_OK);
    EXPECT_EQ(modified, VARIANT_TRUE);

    // Independent: changes on either side stay there.
    Put(clone, L"Title", CComVariant(L"changed in the clone"));
    Put(source, L"Extra", CComVariant(1));
    // The GUID is changed on the source after cloning. The two were equal above, so the inequality
    // below shows that each keeps its own.
    ASSERT_EQ(source->put_GUID(CComBSTR(L"{00000000-0000-0000-0000-000000000001}")), S_OK);
    EXPECT_STREQ(Get(source, L"Title").bstrVal, L"before");
    EXPECT_FALSE(Has(clone, L"Extra"));
    EXPECT_NE(GuidOf(clone), GuidOf(source));

    // The array is copied, the object is shared.
    CComVariant copiedArray = Get(clone, L"AcceptedTypes", TRANSFER_CONFIG_NS);
    ASSERT_EQ(copiedArray.vt, VT_ARRAY | VT_BSTR);
    CComVariant sourceArray = Get(source, L"AcceptedTypes", TRANSFER_CONFIG_NS);
    EXPECT_NE(copiedArray.parray, sourceArray.parray);
    CComVariant object = Get(clone, L"Item", SYNC_EVENT_NS);
    ASSERT_EQ(object.vt, VT_UNKNOWN);
    // Compared by COM identity, so it does not matter through which interface the clone holds the
    // object.
    EXPECT_EQ(Identity(object.punkVal), Identity(attached));
}

TEST_F(ItemTest, SchemaTypeIsEmptyUntilSetAndModifiedIsAMarkOnly) {
    CComPtr<IKItem> item = NewItem();
    CComBSTR type;
    ASSERT_EQ(item->get_SchemaType(&type), S_OK);
    // Length gives 0 for a null BSTR as well as for an empty one, so either would pass.
    EXPECT_EQ(type.Length(), 0u);
    // Starts as true, so that false has to be written by the call.
    VARIANT_BOOL modified = VARIANT_TRUE;
    ASSERT_EQ(item->get_Modified(&modified), S_OK);
    EXPECT_EQ(modified, VARIANT_FALSE);
    Put(item, L"Title", CComVariant(L"x"));
    ASSERT_EQ(item->get_Modified(&modified), S_OK);
    // Putting a property does not set the mark; a caller that wants it has to use put_Modified.
    EXPECT_EQ(modified, VARIANT_FALSE);
}

TEST_F(ItemTest, DumpShowsIdentityTypeAndEveryProperty) {
    CComPtr<IKItem> item = NewItem();
    CComPtr<IKItem> other = NewItem();
    ASSERT_EQ(item->put_SchemaType(CComBSTR(SCHEMA_TYPE_ALBUM)), S_OK);
    Put(item, L"Title", CComVariant(L"Holidays"));
    Put(item, L"Done", CComVariant(7LL), SYNC_EVENT_NS);
    Put(item, L"Item", Object(other), SYNC_EVENT_NS);
    Put(item, L"Self", Object(item));  // a cycle must not make the text endless
    CComBSTR text;
    ASSERT_EQ(item->Dump(Missing(), &text), S_OK);
    std::wstring dump(text.m_str);
    EXPECT_NE(dump.find(GuidOf(item)), std::wstring::npos);
    EXPECT_NE(dump.find(SCHEMA_TYPE_ALBUM), std::wstring::npos);
    EXPECT_NE(dump.find(L"\"Holidays\""), std::wstring::npos);
    // The number is shown with its variant type: 7LL is stored as VT_I8.
    EXPECT_NE(dump.find(L"VT_I8 7"), std::wstring::npos);
    // An item held as a value appears by its GUID, which is enough to tell which object it is.
    EXPECT_NE(dump.find(L"item " + GuidOf(other)), std::wstring::npos);
    // Overwriting the value releases the reference the item holds to itself, which would otherwise
    // keep it alive after the test.
    Put(item, L"Self", CComVariant());  // break the cycle
}

}  // namespace
}  // namespace kitemstest
