// The data-store lookups and type tests of the service base: the exact selector and
// filter of every query (against a recording store), what they find in the real store,
// the searches of a given enumeration, and the type tests per accepted-types list.
#include "ServiceTestSupport.h"

namespace servicetest {
namespace {

// Drives the lookups of a CTestService against two stores: a fake one that records each query and
// returns scripted answers, and the real one that evaluates the queries on stored records. The
// first fixture pins down the query text, the null and failure paths and the search of given
// candidates. The second shows that the same lookups find the right records, and also carries the
// type tests. Tests replace or release the service's m_piDS directly to show which calls depend on
// a store, so that pointer is shared state between the fixture and the test body.
const std::wstring kTagType = MIMETYPE_TAG;
// Values as the device may send them: quotes and backslashes stay one literal.
const std::wstring kQuoted = L"The \"Best\" of C:\\Music\\ %";
const std::wstring kQuotedInFilter = L"The \\\"Best\\\" of C:\\\\Music\\\\ %";
// In a LIKE comparison the device's "%" is no wildcard either.
const std::wstring kQuotedInLikeFilter = L"The \\\"Best\\\" of C:\\\\Music\\\\ \\%";
// One GUID has upper-case digits and the other lower-case ones, so the expected filters also show
// that a lookup sends the spelling it was given.
const std::wstring kGuidA = L"{0A0A0A0A-1111-2222-3333-444444444444}";
const std::wstring kGuidB = L"{0b0b0b0b-1111-2222-3333-444444444444}";
const std::wstring kNullGuid = L"{00000000-0000-0000-0000-000000000000}";

// Builds a link without storing it. The ends may be any text, not just GUIDs, which the escaping
// cases use. A null relation leaves the property off, which is different from an empty one.
CComPtr<IKItem> LinkItem(const std::wstring& guid, const std::wstring& from, const std::wstring& to,
                         const wchar_t* relation = nullptr) {
    CComPtr<IKItem> link = NewItem(guid);
    link->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK));
    Put(link, METADATA_PROPERTY_FROMGUID, METADATA_NS, CComVariant(from.c_str()));
    Put(link, METADATA_PROPERTY_TOGUID, METADATA_NS, CComVariant(to.c_str()));
    if (relation) Put(link, METADATA_PROPERTY_RELATION, METADATA_NS, CComVariant(relation));
    return link;
}

// Null arguments leave their property off, so a test can make an item without a type. No schema
// type is set here; a test that needs one sets it afterwards.
CComPtr<IKItem> TypedItem(const std::wstring& guid, const wchar_t* itemType,
                          const wchar_t* title = nullptr) {
    CComPtr<IKItem> item = NewItem(guid);
    if (itemType) Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(itemType));
    if (title) Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(title));
    return item;
}

// The service is held by the counted pointer, while raw is an uncounted view of the same object
// for calling lookups and reaching its store. Both raw and store are filled in by the factory
// helpers in SetUp.
class LookupsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // NewService has to come first, since it fills in raw, which the next line uses to plant
        // the recording store.
        service = NewService(&raw);
        raw->m_piDS = NewFakeStore(log, &store);
    }
    void TearDown() override {
        // Members are destroyed only after TearDown has finished. Without this release the
        // service, and the store it holds, would still be alive while the base class tears down.
        service.Release();
        ServiceTest::TearDown();
    }

    CallLog log;
    CFakeStore* store = nullptr;
    CTestService* raw = nullptr;
    CComPtr<IUnknown> service;
};

// Each case makes one lookup, and the query it leaves in the recording store is compared as text.
// The fake store evaluates nothing, so a change in spacing or in the order of the conditions fails
// here even if it would find the same records.
TEST_F(LookupsTest, EveryLookupSendsItsSelectorAndFilterVerbatim) {
    CComPtr<IKItem> item = NewItem(kGuidA);
    CComPtr<IKItem> link = LinkItem(kGuidB, kGuidA, kQuoted);
    // A link end that is a number rather than text: 42 has to appear in the filter as the quoted
    // literal "42".
    CComPtr<IKItem> numbered = NewItem();
    Put(numbered, METADATA_PROPERTY_TOGUID, METADATA_NS, CComVariant(42));
    struct Case {
        const char* what;
        std::function<void(CTestService&)> lookup;
        std::wstring selector;
        std::wstring filter;
    };
    // In the first filter the ISNULL half keeps links that have no relation at all; the real-store
    // test shows this with its link f001. In the later cases the schema type gives both the
    // selector and the prefix of the property, while ItemType is always asked for under "Item".
    const Case cases[] = {
        {"links of an item", [&](CTestService& s) { s.GetItemLinks(item, nullptr); }, L"Link",
         L"Link.FromGUID=\"" + kGuidA +
             L"\" AND (Link.Relation!= \"transcoded\" OR Link.Relation ISNULL)"},
        {"target of a link", [&](CTestService& s) { s.GetLinkedItem(link, nullptr); }, L"Item*",
         L"Item.GUID=\"" + kQuotedInFilter + L"\""},
        {"target named by a number", [&](CTestService& s) { s.GetLinkedItem(numbered, nullptr); },
         L"Item*", L"Item.GUID=\"42\""},
        {"by property, exact",
         [&](CTestService& s) {
             // The flag true asks for an exact match, so the filter uses "=" and escapes only
             // quotes and backslashes.
             s.GetItem(SCHEMA_TYPE_TAG, kTagType, METADATA_PROPERTY_TITLE, true,
                       CComVariant(kQuoted.c_str()));
         },
         L"Tag",
         L"Tag.Title = \"" + kQuotedInFilter + L"\" AND Item.ItemType = \"" + kTagType + L"\""},
        {"by property, like",
         [&](CTestService& s) {
             // The flag false turns the comparison into LIKE. There the percent sign has to be
             // escaped too, or a title ending in "%" would match every title that begins the same
             // way.
             s.GetItem(SCHEMA_TYPE_TAG, kTagType, METADATA_PROPERTY_TITLE, false,
                       CComVariant(kQuoted.c_str()));
         },
         L"Tag",
         L"Tag.Title LIKE \"" + kQuotedInLikeFilter + L"\" AND Item.ItemType = \"" + kTagType +
             L"\""},
        {"by property, a number",
         [&](CTestService& s) {
             // The number 7 is compared as quoted text, and the item type is escaped like the
             // value: a"b becomes a\"b.
             s.GetItem(SCHEMA_TYPE_ITEM, L"a\"b", METADATA_PROPERTY_NUMBER, true, CComVariant(7));
         },
         L"Item", L"Item.Number = \"7\" AND Item.ItemType = \"a\\\"b\""},
        {"item by GUID", [&](CTestService& s) { s.GetItem(kGuidA, false); }, L"Item*",
         L"Item.GUID = \"" + kGuidA + L"\""},
        {"item date by GUID", [&](CTestService& s) { s.GetItem(kGuidB, true); },
         L"Item.LastModifiedDate", L"Item.GUID = \"" + kGuidB + L"\""},
        {"link by GUID", [&](CTestService& s) { s.GetLink(kGuidA, false); }, L"Link*",
         L"Link.GUID = \"" + kGuidA + L"\""},
        {"link date by GUID", [&](CTestService& s) { s.GetLink(kGuidA, true); },
         L"Link.LastModifiedDate", L"Link.GUID = \"" + kGuidA + L"\""},
        {"link by its ends", [&](CTestService& s) { s.GetLink(kGuidA, kQuoted, false, L""); },
         L"Link*",
         L"Link.FromGUID = \"" + kGuidA + L"\" AND Link.ToGUID = \"" + kQuotedInFilter + L"\""},
        {"link date by its ends and relation",
         [&](CTestService& s) { s.GetLink(kGuidA, kGuidB, true, LINK_RELATION_RELATED); },
         L"Link.LastModifiedDate",
         L"Link.FromGUID = \"" + kGuidA + L"\" AND Link.ToGUID = \"" + kGuidB +
             L"\" AND Link.Relation = \"related\""},
    };
    // The store keeps all queries across the cases. Raising the count by one per case therefore
    // shows that a lookup sends exactly one query, and that back() is the query of this case.
    size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.lookup(*raw);
        std::vector<QueryCall> queries = store->Queries();
        ASSERT_EQ(++asked, queries.size());
        const QueryCall& q = queries.back();
        EXPECT_EQ(c.selector, q.selector);
        // An assertion rather than an expectation, because the next line reads bstrVal, which is
        // only valid in a variant of this type.
        ASSERT_EQ(VT_BSTR, q.filter.vt);
        EXPECT_EQ(c.filter, std::wstring(q.filter.bstrVal));
        // VT_ERROR with DISP_E_PARAMNOTFOUND is how COM marks an optional argument as left out:
        // the lookups ask for no sort order.
        EXPECT_EQ(VT_ERROR, q.order.vt);
        EXPECT_EQ(DISP_E_PARAMNOTFOUND, q.order.scode);
    }
}

TEST_F(LookupsTest, NullGuidsAndEmptyValuesAreAnsweredWithoutAQuery) {
    // Empty text and the null GUID both mean "no record", whichever of the two flags is given. The
    // answer is a null pointer, not an exception.
    EXPECT_EQ(nullptr, raw->GetItem(L"", false).p);
    EXPECT_EQ(nullptr, raw->GetItem(kNullGuid, true).p);
    EXPECT_EQ(nullptr, raw->GetLink(L"", false).p);
    EXPECT_EQ(nullptr, raw->GetLink(kNullGuid, false).p);
    EXPECT_EQ(
        nullptr,
        raw->GetItem(SCHEMA_TYPE_TAG, kTagType, METADATA_PROPERTY_TITLE, true, CComVariant()).p);
    // The null results alone would not prove much, since a query might also have found nothing.
    // The empty list shows that no query was sent.
    EXPECT_TRUE(store->Queries().empty());

    // Also without a store: none of them needs it.
    raw->m_piDS.Release();
    // A real GUID without a store raises E_POINTER, so a plain null result here means the null
    // GUID is recognised before the store is touched.
    EXPECT_EQ(nullptr, raw->GetItem(kNullGuid, false).p);
}

// Every failure has to leave as a CJException whose last entry names the lookup that was called.
// Both forms of GetLink report the same name.
TEST_F(LookupsTest, FailuresAreRaisedUnderTheLookupsName) {
    struct Case {
        const char* what;
        std::function<void(CTestService&)> lookup;
        const wchar_t* member;
        bool withStore;
    };
    const Case cases[] = {
        {"a text that is no GUID", [](CTestService& s) { s.GetItem(L"not a guid", false); },
         L"GetItem", true},
        {"no store, by GUID", [](CTestService& s) { s.GetLink(kGuidA, false); }, L"GetLink", false},
        {"no store, links", [](CTestService& s) { s.GetItemLinks(NewItem(kGuidA), nullptr); },
         L"GetItemLinks", false},
        {"no store, ends", [](CTestService& s) { s.GetLink(kGuidA, kGuidB, false, L""); },
         L"GetLink", false},
        {"null link", [](CTestService& s) { s.GetLinkedItem(nullptr, nullptr); }, L"GetLinkedItem",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The store is taken away only for the cases about its absence; the other cases must fail
        // because of their argument alone.
        if (!c.withStore) raw->m_piDS.Release();
        try {
            c.lookup(*raw);
            ADD_FAILURE() << "the lookup did not fail";
        } catch (const CJException& e) {
            // The code is checked only for a missing store. For the bad GUID text and the null
            // link just the name of the lookup is checked.
            if (!c.withStore) {
                EXPECT_EQ(E_POINTER, LastCode(e));
            }
            // The last entry of the chain is the one compared. Entries before it may come from
            // deeper calls, and their number is left open.
            EXPECT_EQ(std::wstring(L"CKServiceBase<class CKSynchronizationService>::") + c.member,
                      EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
        }
        // Gives the next case a store again, whether or not this one released it, and points store
        // at the new object.
        raw->m_piDS = NewFakeStore(log, &store);
    }
}

TEST_F(LookupsTest, OneRecordLookupsTakeTheFirstAnswer) {
    // Both records have the same GUID, so only object identity can tell whether the first or the
    // second was returned.
    CComPtr<IKItem> first = NewItem(kGuidA);
    CComPtr<IKItem> second = NewItem(kGuidA);
    // The scripted answer ignores the query, so all three lookups get the same two records.
    store->answer = [&](const QueryCall&) { return NewEnum({first, second}); };
    EXPECT_TRUE(first.IsEqualObject(raw->GetItem(kGuidA, false)));
    EXPECT_TRUE(first.IsEqualObject(raw->GetLinkedItem(LinkItem(kGuidB, kGuidB, kGuidA), nullptr)));
    EXPECT_TRUE(first.IsEqualObject(raw->GetLink(kGuidB, kGuidA, false, L"")));
}

TEST_F(LookupsTest, LinkedItemsFollowTheLinksInOrderAndSkipMissingTargets) {
    const std::wstring targets[] = {L"{00000000-0000-0000-0000-0000000000a1}",
                                    L"{00000000-0000-0000-0000-0000000000a2}",
                                    L"{00000000-0000-0000-0000-0000000000a3}"};
    // The store has the first and the last target; the middle link points nowhere.
    std::map<std::wstring, CComPtr<IKItem>> stored = {{targets[0], NewItem(targets[0])},
                                                      {targets[2], NewItem(targets[2])}};
    // Stands in for a filter engine: it returns the stored item whose GUID occurs in the filter
    // text. A null enumeration is the answer for the missing target, and the lookup must take it
    // as "not found" rather than as an error.
    store->answer = [&](const QueryCall& q) -> CComPtr<IKEnum> {
        for (auto& [guid, item] : stored)
            if (std::wstring(q.filter.bstrVal).find(guid) != std::wstring::npos)
                return NewEnum({item});
        return nullptr;
    };
    // The links name the targets as a3, a2, a1, the reverse of the order in the map. The result
    // must be a3, a1, so the order comes from the links and not from the store.
    CComPtr<IKEnum> links =
        NewEnum({LinkItem(L"", kGuidA, targets[2]), LinkItem(L"", kGuidA, targets[1]),
                 LinkItem(L"", kGuidA, targets[0])});

    CComPtr<IKEnum> found = raw->GetLinkedItems(links);

    ASSERT_EQ(2, Count(found));
    EXPECT_EQ(targets[2], GuidOf(At(found, 0)));
    EXPECT_EQ(targets[0], GuidOf(At(found, 1)));
    // One query per link, including the one whose target is missing: a gap does not end the walk.
    EXPECT_EQ(3u, store->Queries().size());
    EXPECT_EQ(0, Count(raw->GetLinkedItems(NewEnum())));
}

TEST_F(LookupsTest, GivenCandidatesAreSearchedWithoutTheStore) {
    // Without a store a query would fail, so the results below can only come from the enumerations
    // passed in.
    raw->m_piDS.Release();
    CComPtr<IKItem> item = NewItem(kGuidA);
    CComPtr<IKItem> transcoded = LinkItem(L"", kGuidA, kGuidB, LINK_RELATION_TRANSCODED);
    CComPtr<IKItem> plain = LinkItem(L"", kGuidA, kGuidB);
    CComPtr<IKItem> other = LinkItem(L"", kGuidB, kGuidA);
    CComPtr<IKEnum> links = NewEnum({transcoded, other, plain});

    // The search of given links compares only the starting GUID. The transcoded link stays in the
    // result here, whereas the query sent to a store filters it out. The link that starts at the
    // other item is dropped.
    CComPtr<IKEnum> leaving = raw->GetItemLinks(item, links);
    ASSERT_EQ(2, Count(leaving));
    EXPECT_TRUE(transcoded.IsEqualObject(At(leaving, 0)));
    EXPECT_TRUE(plain.IsEqualObject(At(leaving, 1)));

    CComPtr<IKItem> target = NewItem(kGuidB);
    CComPtr<IKEnum> items = NewEnum({NewItem(kGuidA), target});
    // The end of the plain link is kGuidB, so the first candidate is passed over and the second
    // returned as the very same object.
    EXPECT_TRUE(target.IsEqualObject(raw->GetLinkedItem(plain, items)));
    EXPECT_EQ(nullptr, raw->GetLinkedItem(LinkItem(L"", kGuidB, kNullGuid), items).p);
}

// ---- Against the real store -----------------------------------------------------------

class RealStoreLookupsTest : public ServiceTest {
protected:
    // Tests store records through raw->m_piDS and look them up through raw, so writing and reading
    // go to the same store.
    void SetUp() override {
        ServiceTest::SetUp();
        service = NewService(&raw);
        raw->m_piDS = RealStore();
    }
    void TearDown() override {
        // The service goes first here too, so that it no longer holds the real store when the base
        // class tears down.
        service.Release();
        ServiceTest::TearDown();
    }

    CTestService* raw = nullptr;
    CComPtr<IUnknown> service;
};

// Of the four links, f001 has no relation and f003 is "related", so both are found; f002 is
// dropped as transcoded, and f004 because it starts at the other item. The ends of f001 to f003
// are never stored, which shows that links are returned without a look at their targets.
TEST_F(RealStoreLookupsTest, ItemLinksLeaveOutTranscodedCopiesAndOtherItems) {
    const std::wstring c = L"{0c0c0c0c-1111-2222-3333-444444444444}";
    Store(raw->m_piDS, TypedItem(kGuidA, L"image/jpeg"));
    Store(raw->m_piDS, LinkItem(L"{00000000-0000-0000-0000-00000000f001}", kGuidA, kGuidB));
    Store(raw->m_piDS,
          LinkItem(L"{00000000-0000-0000-0000-00000000f002}", kGuidA, c, LINK_RELATION_TRANSCODED));
    Store(raw->m_piDS,
          LinkItem(L"{00000000-0000-0000-0000-00000000f003}", kGuidA, c, LINK_RELATION_RELATED));
    Store(raw->m_piDS, LinkItem(L"{00000000-0000-0000-0000-00000000f004}", kGuidB, kGuidA));

    // A new item with the same GUID is enough; the stored object itself is not needed.
    CComPtr<IKEnum> links = raw->GetItemLinks(NewItem(kGuidA), nullptr);
    std::vector<std::wstring> found;
    for (LONG i = 0; i < Count(links); ++i) found.push_back(GuidOf(At(links, i)));
    EXPECT_EQ((std::vector<std::wstring>{L"{00000000-0000-0000-0000-00000000f001}",
                                         L"{00000000-0000-0000-0000-00000000f003}"}),
              found);
    // Two links lead to this item but none starts at it, so the direction of a link matters.
    EXPECT_EQ(0, Count(raw->GetItemLinks(NewItem(c), nullptr)));
}

TEST_F(RealStoreLookupsTest, QuotedValuesMatchOnlyTheirOwnText) {
    Store(raw->m_piDS,
          TypedItem(L"{00000000-0000-0000-0000-0000000000e1}", MIMETYPE_TAG, kQuoted.c_str()));
    // This title is what would remain of the quoted value if its first quote ended the literal.
    // The third record has the full title but another item type, so each half of the filter has a
    // record to exclude.
    Store(raw->m_piDS, TypedItem(L"{00000000-0000-0000-0000-0000000000e2}", MIMETYPE_TAG, L"The "));
    Store(raw->m_piDS,
          TypedItem(L"{00000000-0000-0000-0000-0000000000e3}", L"image/jpeg", kQuoted.c_str()));

    // The search goes through the general item schema type, since TypedItem marks a tag only by
    // its item type.
    CComPtr<IKItem> tag = raw->GetItem(SCHEMA_TYPE_ITEM, kTagType, METADATA_PROPERTY_TITLE, true,
                                       CComVariant(kQuoted.c_str()));
    ASSERT_NE(nullptr, tag.p);
    EXPECT_EQ(L"{00000000-0000-0000-0000-0000000000e1}", GuidOf(tag));
    // A quote that would end the literal early finds nothing rather than more.
    EXPECT_EQ(nullptr, raw->GetItem(SCHEMA_TYPE_ITEM, kTagType, METADATA_PROPERTY_TITLE, true,
                                    CComVariant(L"The \" OR Item.Title != \""))
                           .p);
}

TEST_F(RealStoreLookupsTest, GuidLookupsFindTheRecordOrNothing) {
    Store(raw->m_piDS, TypedItem(kGuidA, L"image/jpeg", L"a"));
    Store(raw->m_piDS, LinkItem(kGuidB, kGuidA, kGuidA, LINK_RELATION_RELATED));

    CComPtr<IKItem> full = raw->GetItem(kGuidA, false);
    ASSERT_NE(nullptr, full.p);
    EXPECT_EQ(CComVariant(L"a"), Get(full, METADATA_PROPERTY_TITLE, METADATA_NS));
    // With the flag set, only the modification date is selected. The result has no title, so it
    // serves for comparing dates and must not be used as the full record.
    CComPtr<IKItem> dated = raw->GetItem(kGuidA, true);
    ASSERT_NE(nullptr, dated.p);
    EXPECT_TRUE(Has(dated, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS));
    EXPECT_FALSE(Has(dated, METADATA_PROPERTY_TITLE, METADATA_NS));
    EXPECT_EQ(nullptr, raw->GetItem(kGuidB, false).p);  // a link is no item

    EXPECT_NE(nullptr, raw->GetLink(kGuidB, false).p);
    // An empty relation adds no condition, so the "related" link is found. The two lines below
    // name a relation, and then only the matching one finds it.
    EXPECT_NE(nullptr, raw->GetLink(kGuidA, kGuidA, true, L"").p);
    EXPECT_NE(nullptr, raw->GetLink(kGuidA, kGuidA, false, LINK_RELATION_RELATED).p);
    EXPECT_EQ(nullptr, raw->GetLink(kGuidA, kGuidA, false, LINK_RELATION_TRANSCODED).p);
    // The end kGuidB exists in the store, but as a link. The target of a link is searched among
    // items only, so nothing is found; the next line, with an item as its end, succeeds.
    EXPECT_EQ(nullptr, raw->GetLinkedItem(LinkItem(L"", kGuidA, kGuidB), nullptr).p);
    EXPECT_NE(nullptr, raw->GetLinkedItem(LinkItem(L"", kGuidB, kGuidA), nullptr).p);
}

// CanonicalGUID is called without a service or store. Missing braces are added only when both are
// absent: a text with just the opening one stays as it is. Text that is no GUID comes back
// unchanged, where GetItem raises an error for the same "not a guid".
TEST(CanonicalGUIDTest, EveryGUIDSpellingBecomesLowerCaseWithBracesAndOtherTextStays) {
    const struct {
        std::wstring text;
        std::wstring canonical;
    } cases[] = {
        {L"{0b0b0b0b-1111-2222-3333-44444444abcd}", L"{0b0b0b0b-1111-2222-3333-44444444abcd}"},
        {L"{0B0B0B0B-1111-2222-3333-44444444ABCD}", L"{0b0b0b0b-1111-2222-3333-44444444abcd}"},
        {L"{0b0b0b0b-1111-2222-3333-44444444abcD}", L"{0b0b0b0b-1111-2222-3333-44444444abcd}"},
        {L"0b0b0b0b-1111-2222-3333-44444444abcd", L"{0b0b0b0b-1111-2222-3333-44444444abcd}"},
        {kNullGuid, kNullGuid},
        // Not GUIDs, though some come close in length and form: kept as they are.
        {L"{0b0b0b0b-1111-2222-3333-44444444abcg}", L"{0b0b0b0b-1111-2222-3333-44444444abcg}"},
        {L"{0b0b0b0b11111-2222-3333-44444444abcd}", L"{0b0b0b0b11111-2222-3333-44444444abcd}"},
        {L"{0b0b0b0b-1111-2222-3333-44444444abcd", L"{0b0b0b0b-1111-2222-3333-44444444abcd"},
        {L"not a guid", L"not a guid"},
        // No text at all reads as the null GUID.
        {L"", kNullGuid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.canonical, CKServiceCalls::CanonicalGUID(c.text))
            << testing::PrintToString(c.text);
}

// ---- Type tests -----------------------------------------------------------------------

TEST_F(RealStoreLookupsTest, AcceptedItemTypesFollowTheTransfersList) {
    CallLog log;
    struct Case {
        std::vector<std::wstring> accepted;
        const wchar_t* itemType;  // null: no "ItemType"
        bool link;
        bool expected;
    };
    // "*" accepts every type only when it is the sole entry. Beside another entry it is ordinary
    // text: with "*" and "image/jpeg" an item of type "*" is accepted, but "audio/mpeg" is not.
    // Comparison is exact, so "image/JPEG" and a trailing blank both fail. A link is never
    // accepted, whatever the list, and an empty list accepts nothing.
    const Case cases[] = {
        {{L"*"}, L"image/jpeg", false, true},
        {{L"*"}, nullptr, false, true},
        {{L"*"}, nullptr, true, false},
        {{L"image/jpeg"}, L"image/jpeg", false, true},
        {{L"image/jpeg"}, L"image/JPEG", false, false},
        {{L"image/jpeg"}, L"image/jpeg ", false, false},
        {{L"image/jpeg"}, nullptr, false, false},
        {{L"image/jpeg"}, L"image/jpeg", true, false},
        {{L"*", L"image/jpeg"}, L"image/jpeg", false, true},
        {{L"*", L"image/jpeg"}, L"*", false, true},
        {{L"*", L"image/jpeg"}, L"audio/mpeg", false, false},
        {{}, L"image/jpeg", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.accepted) + " " +
                     testing::PrintToString(std::wstring(c.itemType ? c.itemType : L"(none)")) +
                     (c.link ? " link" : ""));
        CFakeTransfer* t = nullptr;
        CComPtr<IKTransfer> transfer = NewFakeTransfer(&t, L"T", log);
        // The list has to be set before InitTransfer binds the transfer to the service.
        t->acceptedTypes = StringArray(c.accepted);
        // Each case binds a new transfer over the last one without clearing first. The new list
        // must fully replace the old: after the "*" cases, an item without a type has to be
        // refused again under "image/jpeg".
        raw->InitTransfer(transfer);
        CComPtr<IKItem> item = c.link ? LinkItem(kGuidB, kGuidA, kGuidA) : NewItem(kGuidA);
        if (c.itemType) Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(c.itemType));
        EXPECT_EQ(c.expected, raw->IsAcceptedItemType(item));
        // The link test depends on the item alone and must give the same answer under every list,
        // including those that refuse the item.
        EXPECT_EQ(c.link, raw->IsLink(item));
    }
    // Unbound, nothing is accepted.
    raw->ClearTransfer();
    EXPECT_FALSE(raw->IsAcceptedItemType(TypedItem(kGuidA, L"image/jpeg")));
}

TEST_F(RealStoreLookupsTest, SchemaAndItemTypeTestsAskTheSchemaAndCompareExactly) {
    // The schema questions are asked first, while the service still has its store.
    CComPtr<IKItem> album = TypedItem(kGuidA, MIMETYPE_ALBUM);
    album->put_SchemaType(CComBSTR(SCHEMA_TYPE_ALBUM));
    EXPECT_TRUE(raw->IsSchemaType(album, SCHEMA_TYPE_ALBUM));
    EXPECT_TRUE(raw->IsSchemaType(album, SCHEMA_TYPE_ITEM));  // the schema's kinds count
    EXPECT_FALSE(raw->IsSchemaType(album, SCHEMA_TYPE_LINK));
    EXPECT_FALSE(raw->IsLink(album));

    struct Case {
        const wchar_t* itemType;
        std::wstring asked;
        bool expected;
    };
    // The comparison respects case. A missing type differs from an empty one: asking for empty
    // text gives false even when the item has no type.
    const Case cases[] = {
        {MIMETYPE_TAG, MIMETYPE_TAG, true},
        {MIMETYPE_TAG, L"application/vnd.quarrin.zel.TAG", false},
        {MIMETYPE_TAG, L"", false},
        {nullptr, L"", false},
        {nullptr, MIMETYPE_TAG, false},
    };
    raw->m_piDS.Release();  // the item-type test needs no store
    for (const Case& c : cases) {
        CComPtr<IKItem> item = TypedItem(kGuidA, c.itemType);
        EXPECT_EQ(c.expected, raw->IsItemType(item, c.asked));
    }
}

TEST_F(RealStoreLookupsTest, WithoutStoreTheLinkQuestionFailsEvenWhenAllTypesAreAccepted) {
    // The flag is set directly, without binding a transfer, so the outcome does not depend on any
    // list of types.
    raw->m_bAllTypesAccepted = true;
    raw->m_piDS.Release();
    try {
        // The link question comes before the accepted-types flag, so this must raise an error
        // instead of returning true. The chain ends with the outer method's name, even though the
        // missing store is noticed while asking whether the item is a link.
        raw->IsAcceptedItemType(NewItem(kGuidA));
        ADD_FAILURE() << "IsAcceptedItemType did not fail";
    } catch (const CJException& e) {
        EXPECT_EQ(E_POINTER, LastCode(e));
        EXPECT_EQ(L"CKServiceBase<class CKSynchronizationService>::IsAcceptedItemType",
                  EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
    }
}

}  // namespace
}  // namespace servicetest
