// A new item's GUID: drawn on the first look of any kind, never replaced by a later look,
// and not drawn when it is set before anyone looked (it then takes the first place all
// the same). A clone is of the same item: it keeps its source's GUID and properties.
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using NewItemGuidTest = KItemsTest;

// Accepts braces, lower-case digits, version 4 and the variant digits 8, 9, a or b, over the whole
// text. {0a1b2c3d-0000-4000-8000-00000000abcd} passes: its third group starts with 4 and its
// fourth with 8. The pattern is static so it is compiled once; C++ makes that first use safe
// across threads.
bool IsGuidText(const std::wstring& text) {
    static const std::wregex form(
        L"\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}");
    return std::regex_match(text, form);
}

// Name, namespace and value text of each property, in the enumerator's order.
std::vector<std::wstring> Listing(IKItem* item) {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(PropertiesOf(item)->get__NewEnum(&unknown), S_OK);
    CComQIPtr<IEnumVARIANT> each(unknown);
    std::vector<std::wstring> out;
    // An empty list can't equal the listings expected below, so a missing enumerator shows up as a
    // mismatch.
    if (!each) return out;
    for (CComVariant element; each->Next(1, &element, nullptr) == S_OK; element.Clear()) {
        CComQIPtr<IKProperty> property(element.punkVal);
        // A marker entry makes the comparison fail with readable text instead of dereferencing
        // null.
        if (!property) return {L"not a property"};
        CComBSTR name, ns;
        CComVariant value;
        property->get_Name(&name);
        property->get_Namespace(&ns);
        property->get_Value(&value);
        CComVariant text;
        // Values are compared as text, so an integer property such as Rating = 4 lists as
        // "Rating|", its namespace and "|4". A value that can't be converted is shown as "?".
        VariantChangeType(&text, &value, 0, VT_BSTR);
        out.push_back(std::wstring(name) + L"|" + std::wstring(ns) + L"|" +
                      (text.vt == VT_BSTR ? std::wstring(text.bstrVal) : L"?"));
    }
    return out;
}

// One way to look at an item, with the label that SCOPED_TRACE prints when a check fails.
struct FirstLook {
    const char* what;
    std::function<void(IKItem*)> look;
};

// Every way of looking at a new item that shows its GUID or its properties.
std::vector<FirstLook> FirstLooks() {
    return {
        {"get_GUID", [](IKItem* item) { GuidOf(item); }},
        {"the GUID property", [](IKItem* item) { Get(item, METADATA_PROPERTY_GUID); }},
        {"the property enumerator", [](IKItem* item) { Listing(item); }},
        {"Dump",
         [](IKItem* item) {
             CComBSTR text;
             CComQIPtr<IKSerializable> serializable(item);
             // ASSERT leaves just this lambda; the calling test goes on with its own checks.
             ASSERT_TRUE(serializable);
             EXPECT_EQ(serializable->Dump(Missing(), &text), S_OK);
         }},
        {"Clone",
         [](IKItem* item) {
             // The clone is dropped at once: what matters here is the effect on the source, which
             // the test examines afterwards.
             CComPtr<IKItem> clone;
             EXPECT_EQ(item->Clone(Missing(), &clone), S_OK);
         }},
        {"an enumeration's GUID index",
         [](IKItem* item) {
             // NewEnum is a protected member of the fixture and can't be reached from this free
             // function, so the enumeration is created directly.
             CComPtr<IKEnum> items;
             ASSERT_EQ(CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                        reinterpret_cast<void**>(&items)),
                       S_OK);
             // The item goes in before anything has asked for its GUID, so the enumeration can't
             // have been handed one at this point.
             ASSERT_EQ(items->Add(Object(item), Missing()), S_OK);
             // The index is built by the first Find, which draws the GUID...
             EXPECT_FALSE(FindGuid(items, L"{00000000-0000-4000-8000-000000000000}"));
             // ...and it is the one the item then shows.
             EXPECT_EQ(Identity(FindGuid(items, GuidOf(item))), Identity(item));
         }},
        {"HasProperty and Count",
         [](IKItem* item) {
             EXPECT_TRUE(Has(item, METADATA_PROPERTY_GUID));
             LONG count = 0;
             EXPECT_EQ(PropertiesOf(item)->get_Count(&count), S_OK);
             // Two are the GUID and the Title that the test puts before calling this look. Putting
             // another property there would change the number.
             EXPECT_EQ(count, 2);
         }},
    };
}

// Each kind of look gets an item of its own, since an item can have just one first look. The set
// spans the loop, so a GUID repeated between two items is caught as well.
TEST_F(NewItemGuidTest, ANewItemHasAFreshRandomGuidFirstWhateverTheFirstLookIs) {
    std::set<std::wstring> seen;
    for (const FirstLook& first : FirstLooks()) {
        SCOPED_TRACE(first.what);
        CComPtr<IKItem> item = NewItem();
        // A property put before any look does not take the GUID's first place.
        Put(item, L"Title", CComVariant(L"a title"));
        first.look(item);
        std::wstring guid = GuidOf(item);
        EXPECT_TRUE(IsGuidText(guid)) << std::string(guid.begin(), guid.end());
        EXPECT_TRUE(seen.insert(guid).second) << "the GUID of another new item";
        // Title was put first, yet the GUID must be listed ahead of it, so the order can't be
        // plain insertion order.
        EXPECT_EQ(Listing(item),
                  (std::vector<std::wstring>{std::wstring(L"GUID|") + METADATA_NS + L"|" + guid,
                                             std::wstring(L"Title|") + METADATA_NS + L"|a title"}));
        // Later looks see the same GUID.
        EXPECT_EQ(GuidOf(item), guid);
        // The variant returned by Get lives until the end of the full expression, long enough for
        // its string to be copied.
        EXPECT_EQ(std::wstring(Get(item, METADATA_PROPERTY_GUID).bstrVal), guid);
    }
}

TEST_F(NewItemGuidTest, AGuidSetBeforeAnyLookIsKeptInTheFirstPlace) {
    const std::wstring given = L"{0a1b2c3d-0000-4000-8000-00000000abcd}";
    struct Case {
        const char* how;
        std::function<void(IKItem*)> set;
    };
    // The lambdas capture the given GUID by reference, which holds because the table is used up
    // within this test.
    const Case cases[] = {
        {"put_GUID",
         [&](IKItem* item) { ASSERT_EQ(item->put_GUID(CComBSTR(given.c_str())), S_OK); }},
        {"the GUID property",
         [&](IKItem* item) { Put(item, METADATA_PROPERTY_GUID, CComVariant(given.c_str())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        CComPtr<IKItem> item = NewItem();
        // With Title already in the bag, setting the GUID second shows that it still comes first.
        Put(item, L"Title", CComVariant(L"a title"));
        c.set(item);
        EXPECT_EQ(GuidOf(item), given);
        EXPECT_EQ(Listing(item),
                  (std::vector<std::wstring>{std::wstring(L"GUID|") + METADATA_NS + L"|" + given,
                                             std::wstring(L"Title|") + METADATA_NS + L"|a title"}));
    }
}

// Both halves change the bag before anything reads it. Adding a check ahead of Remove or Clear
// would be a look of its own and would lose the case being tested.
TEST_F(NewItemGuidTest, AGuidRemovedOrClearedBeforeAnyLookIsGoneForGood) {
    CComPtr<IKItem> removed = NewItem();
    // S_OK is required although nobody has seen the GUID yet: the item must treat it as present
    // and removable.
    ASSERT_EQ(
        PropertiesOf(removed)->Remove(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS)),
        S_OK);
    EXPECT_FALSE(Has(removed, METADATA_PROPERTY_GUID));
    EXPECT_EQ(GuidOf(removed), L"");
    EXPECT_TRUE(Listing(removed).empty());

    CComPtr<IKItem> cleared = NewItem();
    Put(cleared, L"Title", CComVariant(L"a title"));
    // Clear has to take away the Title and the GUID that was not yet looked at. A count of 1 would
    // mean that the GUID had come back.
    ASSERT_EQ(PropertiesOf(cleared)->Clear(), S_OK);
    LONG count = -1;
    ASSERT_EQ(PropertiesOf(cleared)->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GuidOf(cleared), L"");
}

TEST_F(NewItemGuidTest, ACloneKeepsItsSourcesGuidAndPropertiesInOrder) {
    // A source nobody has looked at yet, and one whose GUID was set.
    for (bool guidSet : {false, true}) {
        SCOPED_TRACE(guidSet ? "GUID set" : "GUID not looked at");
        CComPtr<IKItem> source = NewItem();
        ASSERT_EQ(source->put_SchemaType(CComBSTR(L"Picture")), S_OK);
        Put(source, L"Title", CComVariant(L"a title"));
        // A second namespace and an integer value make the listings compare more than text in the
        // default namespace.
        Put(source, L"Rating", CComVariant(4, VT_I4), SYNC_NS);
        if (guidSet) {
            // Set after the other properties, so the check on the front of the listing also covers
            // a GUID that arrived last. In the other round Clone is the first look at the source.
            ASSERT_EQ(source->put_GUID(CComBSTR(L"{0a1b2c3d-0000-4000-8000-000000000001}")), S_OK);
        }
        CComPtr<IKItem> clone;
        ASSERT_EQ(source->Clone(Missing(), &clone), S_OK);
        ASSERT_TRUE(clone);
        // The clone is asked before the source. Had Clone not settled one GUID for both, each
        // would draw its own and the comparison below would fail.
        std::wstring guid = GuidOf(clone);
        EXPECT_TRUE(IsGuidText(guid));
        EXPECT_EQ(guid, GuidOf(source));
        EXPECT_EQ(Listing(clone), Listing(source));
        EXPECT_EQ(Listing(clone).front(), std::wstring(L"GUID|") + METADATA_NS + L"|" + guid);
        CComBSTR type;
        ASSERT_EQ(clone->get_SchemaType(&type), S_OK);
        EXPECT_STREQ(type, L"Picture");
        // A clone of the clone is still the same item.
        CComPtr<IKItem> second;
        // Shows that the GUID survives a chain of clones and isn't tied to the first source.
        ASSERT_EQ(clone->Clone(Missing(), &second), S_OK);
        EXPECT_EQ(GuidOf(second), guid);
    }
}

TEST_F(NewItemGuidTest, ItemsMadeAtOnceOnManyThreadsGetDistinctGuids) {
    constexpr int kThreads = 8, kEach = 200;
    // Sized before the threads start, so the outer vector doesn't move and each thread appends to
    // its own inner vector without a lock.
    std::vector<std::vector<std::wstring>> guids(kThreads);
    std::vector<std::thread> threads;
    // The thread index is captured by value because the loop changes it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // SetUp initialised COM for the test's thread; these threads do it for themselves.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < kEach; ++i) {
                CComPtr<IKItem> item = NewItem();
                CComPtr<IKItem> clone;
                // Clone is the first look here, so the GUIDs are drawn inside Clone on several
                // threads at once.
                item->Clone(Missing(), &clone);
                guids[t].push_back(GuidOf(clone));
            }
            // The item and its clone are local to the loop body, so they are released before COM
            // is shut down on this thread.
            CoUninitialize();
        });
    // The joins make the threads' writes visible, so the vectors can be read below without
    // locking.
    for (auto& thread : threads) thread.join();
    std::set<std::wstring> seen;
    for (const auto& each : guids)
        for (const auto& guid : each) {
            EXPECT_TRUE(IsGuidText(guid));
            seen.insert(guid);
        }
    // The set drops duplicates: 8 threads times 200 items must leave 1600 entries, and one clash
    // would leave 1599.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kitemstest
