// What the K2X service makes of a sequence of received items, against the real store:
// what it stores and links, which status it writes into each event and reports to the
// transfer, which events it raises in which order, and what it skips, for every kind of
// item a device sends; the one-second rule and the removal candidates of an updated
// parent.
#include "K2XReceiveTestSupport.h"

namespace k2xreceivetest {
namespace {

// One item the device sends and the outcome expected for it. In the cases below, status 1 goes
// with an added event, 3 with an updated one and 4 with an ignored one; a step with 0 raises no
// event at all.
struct Step {
    CComPtr<IKItem> item;
    LONG status;  // written into the event and reported; 0: neither
};

// One run against a store of its own. The events in raised must match completely and in order,
// while present, absent and linkTargets check just the GUIDs they list, so a case can leave them
// out when the events and statuses say enough.
struct SequenceCase {
    const char* what;
    std::vector<CComPtr<IKItem>> stored;
    std::vector<Step> steps;
    std::vector<Raised> raised;
    std::vector<int> present = {};
    std::vector<int> absent = {};
    std::vector<std::pair<int, int>> linkTargets = {};  // link, the item it points to
};

// Raised events by type and test GUID number.
Raised Added(int n) {
    // G gives the lower-case form with braces, and RaisedSince brings the GUIDs of raised items
    // into canonical form, so the two compare equal as plain strings.
    return {EKSyncEventType_ItemAddedPC, G(n)};
}
Raised Updated(int n) {
    return {EKSyncEventType_ItemUpdatedPC, G(n)};
}
Raised Ignored(int n) {
    return {EKSyncEventType_ItemIgnoredPC, G(n)};
}

constexpr double D = kDay;
// Two seconds past D counts as newer, half a second does not. Doubles near 45000 lie about 7e-12
// days apart, well under a microsecond, so adding fractions of a second to the date loses nothing
// that matters here.
constexpr double kNewer = kDay + 2 * kSecond;

// Adds nothing to the shared fixture but a suite name. SetUp has already made a store and a
// service; the tests that loop over cases replace both for each case.
class K2XReceiveSequenceTest : public K2XReceiveTest {};

TEST_F(K2XReceiveSequenceTest, StoresLinksReportsAndSkipsEachKindOfItemInTheDevicesOrder) {
    // A tag that carries text where a calendar context has a number. It is built ahead of the
    // table because Put changes an existing item and the table needs the finished one.
    CComPtr<IKItem> oddCalendarType = Tag(11, L"A");
    Put(oddCalendarType, METADATA_PROPERTY_CALENDARTYPE, METADATA_NS, CComVariant(L"weekly"));

    // A closing Parent(2, D) ends the group of parent 1, and only then are its leftover candidates
    // deleted. With tags 11 and 12 stored under links 101 and 102, a device that repeats only 11
    // and 101 loses link 102, while tag 12 stays. Stored items and steps must be separate objects:
    // Keep writes a date into the undated items it stores, and a shared one would no longer reach
    // the service undated.
    const SequenceCase cases[] = {
        {"a new parent, its tag and the link to it are stored",
         {},
         {{Parent(1, D), 1}, {Tag(11, L"Beach"), 1}, {Link(101, 1, 11), 1}},
         {Added(1), Added(11), Added(101)},
         {1, 11, 101},
         {},
         {{101, 11}}},
        {"an unchanged parent is ignored and its group skipped",
         {Parent(1, D)},
         {{Parent(1, D), 4}, {Tag(11, L"Beach"), 0}, {Link(101, 1, 11), 0}},
         {Ignored(1)},
         {1},
         {11, 101}},
        {"a parent newer by half a second is unchanged",
         {Parent(1, D)},
         {{Parent(1, D + kSecond / 2), 4}},
         {Ignored(1)}},
        {"a parent newer by two seconds is updated",
         {Parent(1, D)},
         {{Parent(1, kNewer), 3}},
         {Updated(1)}},
        {"a parent is as new as the newest of its links",
         {Parent(1, D), Tag(11, L"A"), Dated(Link(101, 1, 11), D + 3 * kSecond)},
         {{Parent(1, kNewer), 4}},
         {Ignored(1)}},
        {"a stored tag of the same title, in any case, stands for the device's",
         {Tag(13, L"Beach")},
         {{Parent(1, D), 1}, {Tag(11, L"bEACH"), 0}, {Link(101, 1, 11), 1}},
         {Added(1), Added(101)},
         {101},
         {11},
         {{101, 13}}},
        {"a location tag matches by title and item type",
         {Tag(13, L"Oslo"), LocationTag(14, L"Bergen")},
         {{Parent(1, D), 1},
          {LocationTag(11, L"Oslo"), 1},
          {LocationTag(12, L"Bergen"), 0},
          {Link(101, 1, 12), 1}},
         {Added(1), Added(11), Added(101)},
         {11},
         {12},
         {{101, 14}}},
        {"a contact context matches by number",
         {Contact(13, L"+45 1234")},
         {{Parent(1, D), 1}, {Contact(11, L"+45 1234"), 0}, {Link(101, 1, 11), 1}},
         {Added(1), Added(101)},
         {},
         {11},
         {{101, 13}}},
        {"a tag without a title is stored as a new one",
         {Tag(13, L"")},
         {{Parent(1, D), 1}, {Typed(11, SCHEMA_TYPE_TAG, MIMETYPE_TAG), 1}},
         {Added(1), Added(11)},
         {11}},
        {"a link the store has already is not stored again",
         {Parent(1, D), Tag(13, L"Beach"), Link(100, 1, 13)},
         {{Parent(1, kNewer), 3}, {Tag(11, L"Beach"), 0}, {Link(101, 1, 11), 0}, {Parent(2, D), 1}},
         {Updated(1), Added(2)},
         {13, 100},
         {11, 101}},
        {"context the device no longer reports goes at the next parent",
         {Parent(1, D), Tag(11, L"A"), Tag(12, L"B"), Link(101, 1, 11), Link(102, 1, 12)},
         {{Parent(1, kNewer), 3}, {Tag(11, L"A"), 0}, {Link(101, 1, 11), 0}, {Parent(2, D), 1}},
         {Updated(1), Added(2)},
         {11, 12, 101},
         {102}},
        {"a calendar context reported again keeps it and its link",
         {Parent(1, D), Calendar(12, 2, L"Meeting"), Link(102, 1, 12)},
         {{Parent(1, kNewer), 3},
          {Calendar(21, 2, L"Meeting"), 0},
          {Link(103, 1, 21), 0},
          {Parent(2, D), 1}},
         {Updated(1), Added(2)},
         {12, 102},
         {21, 103}},
        {"a calendar context not reported again goes with its link",
         {Parent(1, D), Calendar(12, 2, L"Meeting"), Link(102, 1, 12)},
         {{Parent(1, kNewer), 3}, {Parent(2, D), 1}},
         {Updated(1), Added(2)},
         {},
         {12, 102}},
        {"a calendar context of another calendar type is a new one",
         {Parent(1, D), Calendar(12, 2, L"Meeting"), Link(102, 1, 12)},
         {{Parent(1, kNewer), 3},
          {Calendar(21, 3, L"Meeting"), 1},
          {Link(103, 1, 21), 1},
          {Parent(2, D), 1}},
         {Updated(1), Added(21), Added(103), Added(2)},
         {21, 103},
         {12, 102}},
        {"a location context of an updated parent and the one link after it are ignored",
         {Parent(1, D)},
         {{Parent(1, kNewer), 3},
          {Location(21), 0},
          {Link(103, 1, 21), 0},
          {Tag(22, L"N"), 1},
          {Link(104, 1, 22), 1}},
         {Updated(1), Added(22), Added(104)},
         {22, 104},
         {21, 103}},
        {"a location context of a new parent is stored",
         {},
         {{Parent(1, D), 1}, {Location(21), 1}, {Link(103, 1, 21), 1}},
         {Added(1), Added(21), Added(103)},
         {21, 103}},
        // Stored context that the device sends without a date must not end the group
        // as unchanged: its links would then stay candidates and be deleted.
        {"an undated item the store has leaves the group updated",
         {Parent(1, D), Tag(11, L"old"), Link(101, 1, 11)},
         {{Parent(1, kNewer), 3},
          {Tag(11, L"renamed"), 4},
          {Link(101, 1, 11), 0},
          {Parent(2, D), 1}},
         {Updated(1), Ignored(11), Added(2)},
         {11, 101}},
        {"a link whose target is gone does not stop the parent's update",
         {Parent(1, D), Link(100, 1, 99), Tag(11, L"A"), Link(101, 1, 11)},
         {{Parent(1, kNewer), 3}, {Parent(2, D), 1}},
         {Updated(1), Added(2)},
         {100, 11},
         {101}},
        {"only a calendar context's calendar type is read",
         {Parent(1, D), oddCalendarType, Link(101, 1, 11)},
         {{Parent(1, kNewer), 3}, {Link(101, 1, 11), 0}, {Parent(2, D), 1}},
         {Updated(1), Added(2)},
         {11, 101}},
    };

    int n = 0;
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse the same GUID numbers, so each gets a store under its own name;
        // otherwise the parent 1 of one case would already exist in the next.
        m_store = RealStore("case" + std::to_string(++n));
        // Must come after the store is replaced, since the service is tied to the store passed
        // here. It also brings a new transfer and sink and resets m_seen, so reports and events of
        // the previous case are not counted again.
        MakeService(m_store);
        // Goes straight to the store and not through the service, so these items appear neither in
        // the events nor in the reports.
        Keep(c.stored);
        std::vector<std::pair<std::wstring, LONG>> reports;
        // All steps go to the same service in order, because the outcome of an item depends on
        // those before it: tag 11 is skipped after an unchanged parent but stored after a new one.
        for (const Step& step : c.steps) {
            EXPECT_EQ(step.status, Receive(step.item)) << platform::ToUtf8(GuidOf(step.item));
            // The expected reports are built from the expected statuses, so a step with 0 must
            // leave no report, and a second report for any item fails the comparison below.
            if (step.status) reports.emplace_back(GuidOf(step.item), step.status);
        }
        EXPECT_EQ(c.raised, RaisedSince());
        EXPECT_EQ(reports, m_fake->Reports());
        for (int guid : c.present) EXPECT_TRUE(IsStored(guid)) << guid;
        for (int guid : c.absent) EXPECT_FALSE(IsStored(guid)) << guid;
        // Also proves that the link is stored, as ToGUIDOf returns a placeholder text when it is
        // not. In the case with the title in another case, link 101 arrives pointing to 11 and
        // must be stored pointing to 13, the tag the store already had.
        for (auto [link, target] : c.linkTargets) EXPECT_EQ(G(target), ToGUIDOf(link)) << link;
    }
}

TEST_F(K2XReceiveSequenceTest, AnUpdateWritesTheDevicesItemAndAnIgnoredOneLeavesTheStoredOne) {
    Keep({WithTitle(Parent(1, D), L"PC title")});
    // Half a second is within the tolerance, so the differing title alone does not cause an
    // update.
    EXPECT_EQ(4, Receive(WithTitle(Parent(1, D + kSecond / 2), L"device title")));
    // The text is wrapped in a wstring because EXPECT_EQ on two bare character pointers would
    // compare addresses.
    EXPECT_EQ(L"PC title",
              std::wstring(Get(Stored(G(1)), METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal));
    // Still measured against D, the date the ignored item left in place, so this one is two
    // seconds newer.
    EXPECT_EQ(3, Receive(WithTitle(Parent(1, kNewer), L"device title")));
    CComPtr<IKItem> stored = Stored(G(1));
    EXPECT_EQ(L"device title",
              std::wstring(Get(stored, METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal));
    // The device's date has to be stored along with the title; with the old date left there, the
    // same item sent again would count as newer once more.
    EXPECT_DOUBLE_EQ(kNewer, CKServiceCalls::ToDouble(
                                 Get(stored, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS)));
}

// The candidates of an updated parent: its links to tags, location tags and calendar
// contexts, then its calendar contexts; never its other links.
TEST_F(K2XReceiveSequenceTest, ATwoSecondsNewerParentNotesItsContextForRemoval) {
    struct Case {
        double newer;
        LONG status;
        std::vector<int> candidates;
    };
    // The expected candidates are in list order: the three links first, then calendar context 13
    // itself. Tags 11 and 12 are not among them, only the links to them.
    const Case cases[] = {{kSecond / 2, 4, {}}, {2 * kSecond, 3, {101, 102, 103, 13}}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newer / kSecond);
        m_store = RealStore("one-second" + std::to_string(++n));
        MakeService(m_store);
        // Link 10n points to item 1n, so 104, 105 and 106 lead to a contact, a location and
        // another parent, and must not become candidates. Item 16 is dated two days back, because
        // a linked item newer than the parent would make the stored parent look newer too.
        Keep({Parent(1, D), Tag(11, L"T"), LocationTag(12, L"L"), Calendar(13, 2, L"C"),
              Contact(14, L"+1"), Location(15), Parent(16, D - 2), Link(101, 1, 11),
              Link(102, 1, 12), Link(103, 1, 13), Link(104, 1, 14), Link(105, 1, 15),
              Link(106, 1, 16)});
        // Nothing is sent after the parent, so the list is read as the update left it; another
        // parent would have used it up.
        EXPECT_EQ(c.status, Receive(Parent(1, D + c.newer)));
        std::vector<std::wstring> candidates;
        for (LONG i = 0; i < Count(Access::RemovedItems(*m_k2x)); ++i)
            candidates.push_back(GuidOf(At(Access::RemovedItems(*m_k2x), i)));
        std::vector<std::wstring> expected;
        for (int guid : c.candidates) expected.push_back(G(guid));
        EXPECT_EQ(expected, candidates);
    }
}

// A run prepared without items to send (as the multimedia client sync runs it) had no
// list for the candidates, and every update of a stored parent failed.
TEST_F(K2XReceiveSequenceTest, AnUpdateNeedsNoListMadeBeforeTheRun) {
    // The run record has to exist, as in a real run, so that the missing list is the one thing
    // that differs.
    Access::StartRun(*m_k2x);
    // RemovedItems returns a reference to the service's own member, so this Release sets that
    // member to null.
    Access::RemovedItems(*m_k2x).Release();
    Keep({Parent(1, D), Tag(11, L"T"), Link(101, 1, 11)});
    EXPECT_EQ(3, Receive(Parent(1, kNewer)));
    // The second parent ends the group, which shows that the list made during the update is really
    // used: link 101 was not repeated and must be gone. No event is raised for its removal.
    EXPECT_EQ(1, Receive(Parent(2, D)));
    EXPECT_FALSE(IsStored(101));
    EXPECT_EQ((std::vector<Raised>{Updated(1), Added(2)}), RaisedSince());
}

TEST_F(K2XReceiveSequenceTest, AnItemWithoutAGuidIsReportedAsAnErrorWithItsChain) {
    CComPtr<IKItem> item = Tag(11, L"nameless");
    ASSERT_EQ(S_OK, item->put_GUID(CComBSTR(L"")));
    // Receive expects no exception to escape, so the failure has to come back as status 2 in the
    // event.
    EXPECT_EQ(2, Receive(item));
    // The whole event is needed here, since Raised keeps just type and GUID and would drop the
    // error XML. EventsSince moves m_seen on, so a second call would not return this event again.
    std::vector<CComPtr<IKItem>> events = EventsSince();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EKSyncEventType_ItemErrorPC,
              Get(events[0], SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS).lVal);
    CComVariant xml = Get(events[0], SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS);
    // Stops the test unless the variant holds a string, as bstrVal is read from it in the lines
    // that follow.
    ASSERT_EQ(VT_BSTR, xml.vt);
    // The XML is read back into an exception, which checks that a receiver can restore the error
    // code from it; the message and the method name are then looked for in the raw text.
    CJException chain;
    chain.FromXML(xml.bstrVal);
    EXPECT_TRUE(chain.HasErrorCode(L"errorcode", SYNC_ERR_ITEM_WITHOUT_GUID))
        << platform::ToUtf8(xml.bstrVal);
    EXPECT_NE(
        std::wstring::npos,
        std::wstring(xml.bstrVal).find(L"Received item did not have a GUID property specified."));
    EXPECT_NE(std::wstring::npos, std::wstring(xml.bstrVal).find(L"CK2XService::OnItemReceived"));
    // Ends the test if there is no report, so that the index in the next line is valid.
    ASSERT_EQ(1u, m_fake->Reports().size());
    EXPECT_EQ(2, m_fake->Reports()[0].second);
}

}  // namespace
}  // namespace k2xreceivetest
