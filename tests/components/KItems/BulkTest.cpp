// The library's private bulk access (KItemsBulk.h), with which the data store reads and
// fills items: it shows and sets exactly what the public interfaces show and set.
#include <string>
#include <vector>

#include "KItemsBulk.h"
#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using BulkTest = KItemsTest;

// Writes down what Read shows; fails at the property named failAt, if any.
class Recorder final : public IKItemBulkReader {
public:
    // Each is copied out by length, so a test can compare them after Read has returned and its
    // buffers are gone.
    std::wstring guid, schemaType;
    // names and values grow together, so the same index in both means the same property.
    std::vector<std::wstring> names;
    std::vector<CComVariant> values;
    int itemCalls = 0;
    // Compared with the bare name, whatever the namespace; left empty, it matches none of the
    // properties used here.
    std::wstring failAt;

    HRESULT OnItem(const wchar_t* g, ULONG gLength, const wchar_t* type,
                   ULONG typeLength) override {
        ++itemCalls;
        guid.assign(g, gLength);
        schemaType.assign(type, typeLength);
        return S_OK;
    }
    // The check comes before the recording, so a refused property leaves no trace in names or
    // values, and E_ABORT is a code the test can recognise when Read hands it back.
    HRESULT OnProperty(const KItemPropertyView& p) override {
        std::wstring name(p.name, p.nameLength);
        if (name == failAt) return E_ABORT;
        names.push_back(name + L"|" + std::wstring(p.ns, p.nsLength));
        // Copying the variant duplicates a string and adds a reference to an object, so the record
        // does not depend on how long the view lives.
        values.emplace_back(*p.value);
        return S_OK;
    }
};

// The returned pointer holds its own reference, which lasts to the end of the calling expression;
// that is why BulkOf(item)->Read(...) works without a named variable.
CComPtr<IKItemBulk> BulkOf(IKItem* item) {
    CComPtr<IKItemBulk> bulk;
    EXPECT_EQ(item->QueryInterface(IID_IKItemBulk, reinterpret_cast<void**>(&bulk)), S_OK);
    return bulk;
}

// Name|namespace of each property, in the enumerator's order.
std::vector<std::wstring> Keys(IKItem* item) {
    // Joined in the same form as in Recorder::OnProperty, so the two lists can be compared
    // directly.
    std::vector<std::wstring> out;
    for (const auto& [name, ns] : NamesOf(item)) out.push_back(name + L"|" + ns);
    return out;
}

TEST_F(BulkTest, ReadShowsTheGuidTheTypeAndEveryPropertyAsTheEnumeratorDoes) {
    CComPtr<IKItem> item = NewItem();
    ASSERT_EQ(item->put_SchemaType(CComBSTR(L"Picture")), S_OK);
    Put(item, L"Title", CComVariant(L"a title"));
    Put(item, L"Rating", CComVariant(3, VT_I4), SYNC_NS);
    Put(item, L"Title", CComVariant(L"another title"));  // replaced in its place
    Recorder reader;
    // Read comes before the test's first GuidOf, so the comparison below shows that the public
    // interface keeps the GUID which Read gave out.
    ASSERT_EQ(BulkOf(item)->Read(&reader), S_OK);
    EXPECT_EQ(reader.itemCalls, 1);
    // The GUID drawn for the read is the item's from then on.
    EXPECT_EQ(reader.guid, GuidOf(item));
    EXPECT_FALSE(reader.guid.empty());
    EXPECT_EQ(reader.schemaType, L"Picture");
    EXPECT_EQ(reader.names, Keys(item));
    // The GUID, Title and Rating: the second put of Title adds no entry, so Title stays at index 1
    // and Rating at index 2.
    ASSERT_EQ(reader.values.size(), 3u);
    EXPECT_EQ(std::wstring(reader.values[0].bstrVal), reader.guid);
    EXPECT_STREQ(reader.values[1].bstrVal, L"another title");
    EXPECT_EQ(reader.values[2].vt, VT_I4);
    EXPECT_EQ(reader.values[2].lVal, 3);
}

TEST_F(BulkTest, ReadLeavesAGuidThatIsNoStringToThePublicInterfaceAndStopsAtAFailure) {
    CComPtr<IKItem> numbered = NewItem();
    Put(numbered, METADATA_PROPERTY_GUID, CComVariant(12, VT_I4));
    Recorder untouched;
    // S_FALSE is a success code, so a caller has to compare with S_OK to notice that nothing was
    // shown; SUCCEEDED alone would not tell.
    EXPECT_EQ(BulkOf(numbered)->Read(&untouched), S_FALSE);
    EXPECT_EQ(untouched.itemCalls, 0);
    EXPECT_TRUE(untouched.names.empty());

    CComPtr<IKItem> item = NewItem();
    Put(item, L"Title", CComVariant(L"a title"));
    Put(item, L"After", CComVariant(L"never shown"));
    Recorder failing;
    // The item holds GUID, Title and After in that order. The reader refuses Title, so only the
    // GUID is recorded, After is not reached and the reader's own code comes back from Read.
    failing.failAt = L"Title";
    EXPECT_EQ(BulkOf(item)->Read(&failing), E_ABORT);
    EXPECT_EQ(failing.names, std::vector<std::wstring>{std::wstring(L"GUID|") + METADATA_NS});
}

TEST_F(BulkTest, FillSetsTheTypeAndPutsInOrderTakingTheValuesOver) {
    CComPtr<IKItem> item = NewItem();
    // Put before the fill, so that the fill meets an existing property: it must change the value
    // and keep the place.
    Put(item, L"Kept", CComVariant(L"old"));
    CComPtr<IKItem> attached = NewItem();
    const std::wstring guid = L"{0a1b2c3d-0000-4000-8000-000000000042}";
    const std::wstring ns = METADATA_NS, other = SYNC_NS;
    const std::wstring names[] = {L"GUID", L"Kept", L"Item", L"Title"};
    // Zeroed so that each value starts as VT_EMPTY; Detach clears its target before writing to it,
    // which garbage would break.
    KItemPropertyIn in[4] = {};
    for (int i = 0; i < 4; ++i) {
        // These pointers lead into names, ns and other, which all outlive the call to Fill. The
        // conditional below picks between two named strings of one type, so it makes no temporary
        // that could leave a dangling pointer.
        in[i].name = names[i].data();
        in[i].nameLength = static_cast<ULONG>(names[i].size());
        in[i].ns = (i == 2 ? other : ns).data();
        in[i].nsLength = static_cast<ULONG>((i == 2 ? other : ns).size());
    }
    // Detach moves the string or reference into the array, so the temporary's destructor does not
    // free what Fill is about to take.
    CComVariant(guid.c_str()).Detach(&in[0].value);
    CComVariant(L"new").Detach(&in[1].value);
    CComVariant(static_cast<IUnknown*>(attached)).Detach(&in[2].value);
    // A value by reference is stored as the value it refers to.
    LONG referred = 7;
    in[3].value.vt = VT_BYREF | VT_I4;
    in[3].value.plVal = &referred;
    ASSERT_EQ(BulkOf(item)->Fill(L"Picture", 7, in, 4), S_OK);
    // Fill has emptied every value, the one by reference included, so the caller has nothing left
    // to clear.
    for (const KItemPropertyIn& each : in) EXPECT_EQ(each.value.vt, VT_EMPTY);
    // Changed only after the fill: Title must still read 7 below, which shows that no pointer to
    // this variable was kept.
    referred = 8;

    EXPECT_EQ(GuidOf(item), guid);
    CComBSTR type;
    ASSERT_EQ(item->get_SchemaType(&type), S_OK);
    EXPECT_STREQ(type, L"Picture");
    // GUID and Kept hold the places they had before the fill; Item and Title follow in the order
    // of the array.
    EXPECT_EQ(Keys(item), (std::vector<std::wstring>{L"GUID|" + ns, L"Kept|" + ns, L"Item|" + other,
                                                     L"Title|" + ns}));
    EXPECT_STREQ(Get(item, L"Kept").bstrVal, L"new");
    EXPECT_EQ(Identity(Get(item, L"Item", SYNC_NS).punkVal), Identity(attached));
    CComVariant title = Get(item, L"Title");
    EXPECT_EQ(title.vt, VT_I4);
    EXPECT_EQ(title.lVal, 7);
}

TEST_F(BulkTest, ManyAndLongNamesAreKeptExactlyByItemsTheirClonesAndReads) {
    // More distinct names than the module shares, some longer than it shares, so that
    // shared and owned names and the index of a large item all take part.
    constexpr int kNames = 5000;
    CComPtr<IKItem> item = NewItem();
    CComPtr<IKProperties> properties = PropertiesOf(item);
    std::vector<std::wstring> expected{std::wstring(L"GUID|") + METADATA_NS};
    for (int i = 0; i < kNames; ++i) {
        std::wstring name = L"Name" + std::to_wstring(i);
        // One name in a hundred is long: for i = 100 it is "Name100" and 200 more characters, 207
        // in all.
        if (i % 100 == 0) name += std::wstring(200, L'x');
        ASSERT_EQ(properties->put_Property(CComBSTR(name.c_str()), CComBSTR(SYNC_NS),
                                           CComVariant(i, VT_I4)),
                  S_OK);
        expected.push_back(name + L"|" + SYNC_NS);
    }
    CComPtr<IKItem> clone;
    ASSERT_EQ(item->Clone(Missing(), &clone), S_OK);
    // The source and its property object go first, so the clone has to answer from what it holds
    // itself.
    item.Release();
    properties.Release();
    EXPECT_EQ(Keys(clone), expected);
    Recorder reader;
    ASSERT_EQ(BulkOf(clone)->Read(&reader), S_OK);
    EXPECT_EQ(reader.names, expected);
    // Found by name, in a large item as in a small one.
    for (int i : {0, 1, 99, 100, 4999}) {
        std::wstring name = L"Name" + std::to_wstring(i);
        if (i % 100 == 0) name += std::wstring(200, L'x');
        CComVariant value = Get(clone, name.c_str(), SYNC_NS);
        EXPECT_EQ(value.vt, VT_I4);
        EXPECT_EQ(value.lVal, i);
    }
    // Name1 stands near the front, with thousands of entries behind it; Name2 must still lead to
    // its own value afterwards.
    ASSERT_EQ(PropertiesOf(clone)->Remove(CComBSTR(L"Name1"), CComBSTR(SYNC_NS)), S_OK);
    EXPECT_FALSE(Has(clone, L"Name1", SYNC_NS));
    EXPECT_EQ(Get(clone, L"Name2", SYNC_NS).lVal, 2);
}

TEST_F(BulkTest, OnlyTheLibrarysItemsAnswerTheBulkAccess) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItemBulk> bulk;
    EXPECT_EQ(items->QueryInterface(IID_IKItemBulk, reinterpret_cast<void**>(&bulk)),
              E_NOINTERFACE);
    EXPECT_FALSE(bulk);
    CComPtr<IKItem> item = NewItem();
    CComPtr<IKProperties> properties = PropertiesOf(item);
    // An item's property object is asked too: it belongs to the item but must not pass for it. The
    // first query left bulk null, so it can be used again.
    EXPECT_EQ(properties->QueryInterface(IID_IKItemBulk, reinterpret_cast<void**>(&bulk)),
              E_NOINTERFACE);
}

}  // namespace
}  // namespace kitemstest
