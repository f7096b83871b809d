// The removal candidates and the lookups behind them: how a candidate is taken off the
// list, which calendar contexts and dates are collected, what becomes of the list when a
// run completes, fails or is aborted; the GUID map's life across runs and stores; and
// device titles that hold the filter's own characters.
#include <cmath>
#include <future>
#include <thread>

#include "K2XReceiveTestSupport.h"

namespace k2xreceivetest {
namespace {

constexpr double D = kDay;
constexpr double kNewer = kDay + 2 * kSecond;

std::vector<std::wstring> GuidsOf(IKEnum* piEnum) {
    std::vector<std::wstring> guids;
    for (LONG i = 0; piEnum && i < Count(piEnum); ++i)
        guids.push_back(CKServiceCalls::CanonicalGUID(GuidOf(At(piEnum, i))));
    return guids;
}

std::vector<std::wstring> Gs(std::initializer_list<int> numbers) {
    std::vector<std::wstring> guids;
    for (int n : numbers) guids.push_back(G(n));
    return guids;
}

// A store that hands every call to the real one, but refuses deletes while told to.
class ATL_NO_VTABLE CNoDeleteStore : public CFakeStore {
public:
    STDMETHOD(Delete)(IUnknown* punkItems) override {
        return refuse ? E_ACCESSDENIED : CFakeStore::Delete(punkItems);
    }
    bool refuse = true;
};

// A store that holds each delete until the test lets it go.
class ATL_NO_VTABLE CHeldDeleteStore : public CFakeStore {
public:
    STDMETHOD(Delete)(IUnknown* punkItems) override {
        entered.set_value();
        released.wait();
        return CFakeStore::Delete(punkItems);
    }
    std::promise<void> entered;
    std::shared_future<void> released;
};

class K2XReceiveRemovedItemsTest : public K2XReceiveTest {
protected:
    // An updated parent 1 with links 101 to tag 11 and 102 to tag 12 as candidates.
    void UpdateParentWithTwoTags() {
        Keep({Parent(1, D), Tag(11, L"A"), Tag(12, L"B"), Link(101, 1, 11), Link(102, 1, 12)});
        ASSERT_EQ(3, Receive(Parent(1, kNewer)));
        ASSERT_EQ(Gs({101, 102}), GuidsOf(Access::RemovedItems(*m_k2x)));
    }
};

TEST_F(K2XReceiveRemovedItemsTest, AReportedItemTakesOffTheFirstCandidateOfItsGuidInAnyCase) {
    struct Case {
        const char* what;
        std::vector<std::wstring> candidates;
        std::wstring reported;
        std::vector<std::wstring> left;
    };
    const std::wstring a = L"{AAAAAAAA-0000-4000-8000-000000000001}";
    const std::wstring b = L"{bbbbbbbb-0000-4000-8000-000000000002}";
    const std::wstring bUpper = L"{BBBBBBBB-0000-4000-8000-000000000002}";
    const Case cases[] = {
        {"the same text", {a, b}, b, {a}},
        {"another case", {a, b}, bUpper, {a}},
        {"two of one GUID: only the first", {b, a, b}, b, {a, b}},
        {"no such candidate", {a}, b, {a}},
        {"no candidates", {}, b, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CComPtr<IKItem>> items;
        Access::RemovedItems(*m_k2x) = NewEnum();
        for (const std::wstring& guid : c.candidates) {
            items.push_back(NewItem(guid));
            CKServiceCalls::Append(Access::RemovedItems(*m_k2x), items.back(),
                                   CKServiceCalls::Missing());
        }
        ASSERT_NO_THROW(Access::HandleExistingItem(*m_k2x, NewItem(c.reported)));
        std::vector<std::wstring> left;
        for (LONG i = 0; i < Count(Access::RemovedItems(*m_k2x)); ++i)
            left.push_back(GuidOf(At(Access::RemovedItems(*m_k2x), i)));
        EXPECT_EQ(c.left, left);
    }
}

TEST_F(K2XReceiveRemovedItemsTest, TheLatestDateIsTheGreatestFromTheEpochOn) {
    struct Case {
        const char* what;
        std::vector<double> dates;  // NAN: no date at all
        double latest;
    };
    const Case cases[] = {
        {"an item and a newer link", {2.0, 3.5}, 3.5},
        {"the newer first", {3.5, 2.0}, 3.5},
        {"nothing", {}, 0.0},
        {"only dates before the epoch", {-5.0, -1.0}, 0.0},
        {"an element without a date", {1.5, NAN}, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CComPtr<IKEnum> items = NewEnum();
        for (double date : c.dates) {
            CComPtr<IKItem> item = NewItem();
            if (!std::isnan(date)) Dated(item, date);
            CKServiceCalls::Append(items, item, CKServiceCalls::Missing());
        }
        EXPECT_DOUBLE_EQ(c.latest, Access::GetLatestDate(*m_k2x, items));
    }
}

TEST_F(K2XReceiveRemovedItemsTest, CalendarContextsAreCollectedByCalendarTypeInLinkOrder) {
    Keep({Parent(1, D), Calendar(12, 2, L"A"), Tag(13, L"T"), Calendar(14, 3, L"B"),
          Calendar(15, 2, L"C"), Link(102, 1, 12), Link(103, 1, 13), Link(104, 1, 14),
          Link(105, 1, 15), Link(106, 1, 99)});
    struct Case {
        LONG calendarType;
        std::vector<std::wstring> found;
    };
    const Case cases[] = {{-1, Gs({12, 14, 15})}, {2, Gs({12, 15})}, {3, Gs({14})}, {7, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calendarType);
        EXPECT_EQ(c.found,
                  GuidsOf(Access::GetLinkedCalendarItems(*m_k2x, Stored(G(1)), c.calendarType)));
    }
    // The links to tags and calendar contexts; not the one that points nowhere.
    EXPECT_EQ(Gs({102, 103, 104, 105}), GuidsOf(Access::GetExistingLinks(*m_k2x, Stored(G(1)))));
}

// Only a completed run shows that the device has reported all of the last group; after
// an error or an abort its candidates may yet be on the device, and are kept.
TEST_F(K2XReceiveRemovedItemsTest, TheLastGroupsCandidatesGoOnlyWhenTheRunCompleted) {
    struct Case {
        const char* what;
        bool completed;
    };
    const Case cases[] = {{"completed", true}, {"failed or aborted", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_store = RealStore("run" + std::to_string(++n));
        MakeService(m_store);
        UpdateParentWithTwoTags();
        ASSERT_EQ(0, Receive(Link(101, 1, 11)));
        if (c.completed)
            ASSERT_NO_THROW(Access::HandleRemovedItems(*m_k2x));
        else
            ASSERT_NO_THROW(Access::DiscardRemovedItems(*m_k2x));
        EXPECT_TRUE(IsStored(101));
        EXPECT_EQ(!c.completed, IsStored(102));
        EXPECT_EQ(0, Count(Access::RemovedItems(*m_k2x)));

        // The next run starts with no candidates: its first group's end deletes nothing
        // of the last run.
        BindNewTransfer();
        EXPECT_EQ(1, Receive(Parent(2, D)));
        EXPECT_EQ(!c.completed, IsStored(102));
    }
}

// A delete that fails makes the new parent an item error and keeps the candidates, which
// go at the next group's end.
TEST_F(K2XReceiveRemovedItemsTest, CandidatesThatCouldNotBeDeletedAreTriedAgainAtTheNextGroup) {
    CComObject<CNoDeleteStore>* p = nullptr;
    ASSERT_EQ(S_OK, CComObject<CNoDeleteStore>::CreateInstance(&p));
    CComPtr<IKDataStore> noDelete(p);
    p->inner = m_store;
    MakeService(noDelete);
    UpdateParentWithTwoTags();

    EXPECT_EQ(2, Receive(Parent(2, D)));
    EXPECT_TRUE(IsStored(101));
    EXPECT_TRUE(IsStored(102));
    EXPECT_EQ(Gs({101, 102}), GuidsOf(Access::RemovedItems(*m_k2x)));

    p->refuse = false;
    EXPECT_EQ(1, Receive(Parent(3, D)));
    EXPECT_FALSE(IsStored(101));
    EXPECT_FALSE(IsStored(102));
    EXPECT_EQ(0, Count(Access::RemovedItems(*m_k2x)));
}

// The same through the transfer's own events, as a run ends for real.
TEST_F(K2XReceiveRemovedItemsTest, OnlyACompletedTransferDeletesTheLastGroupsUnreportedContext) {
    struct Case {
        LONG endType;
        LONG syncEvent;  // the service's event for the end
        bool deleted;
    };
    const Case cases[] = {
        {TRANSFER_EVENT_TYPE_COMPLETED, EKSyncEventType_Completed, true},
        {TRANSFER_EVENT_TYPE_ERROR, EKSyncEventType_Error, false},
        // Aborted is followed by Completed: the run has ended when that arrives.
        {TRANSFER_EVENT_TYPE_ABORTED, EKSyncEventType_Completed, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endType);
        m_store = RealStore("end" + std::to_string(++n));
        MakeService(m_store);
        Keep({Parent(1, D), Tag(11, L"A"), Tag(12, L"B"), Link(101, 1, 11), Link(102, 1, 12)});
        const std::vector<CComPtr<IKItem>> received = {Parent(1, kNewer), Tag(11, L"A"),
                                                       Link(101, 1, 11)};
        for (IKItem* item : received) {
            CComPtr<IKItem> event = NewItem();
            Put(event, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS,
                CComVariant(static_cast<LONG>(TRANSFER_EVENT_TYPE_ITEMRECEIVED)));
            Put(event, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS,
                CComVariant(static_cast<IUnknown*>(item)));
            m_fake->DispatchEvent(event);
        }
        CComPtr<IKItem> end = NewItem();
        Put(end, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS, CComVariant(c.endType));
        m_fake->DispatchEvent(end);
        ASSERT_TRUE(WaitForSyncEvent(c.syncEvent));
        EXPECT_TRUE(IsStored(101));
        EXPECT_EQ(!c.deleted, IsStored(102));
        EXPECT_EQ((std::vector<std::pair<std::wstring, LONG>>{{G(1), 3}}), m_fake->Reports());
    }
}

// The client's last release while the run's end is still being handled on the transfer's
// thread (here held in the delete of the last group's candidates) waits for it: the
// object must not be cleared under that handling, nor go before it has returned.
TEST_F(K2XReceiveRemovedItemsTest, TheLastReleaseWaitsForTheRunsEndStillBeingHandled) {
    CComObject<CHeldDeleteStore>* p = nullptr;
    ASSERT_EQ(S_OK, CComObject<CHeldDeleteStore>::CreateInstance(&p));
    CComPtr<IKDataStore> held(p);
    p->inner = m_store;
    std::promise<void> release;
    p->released = release.get_future().share();
    std::future<void> entered = p->entered.get_future();
    MakeService(held);
    UpdateParentWithTwoTags();

    CComPtr<IKItem> end = NewItem();
    Put(end, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS,
        CComVariant(static_cast<LONG>(TRANSFER_EVENT_TYPE_COMPLETED)));
    m_fake->DispatchEvent(end);
    ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::milliseconds(kWaitMs)));

    // The test's reference is the last one; the client lets it go on a thread of its own.
    m_k2x = nullptr;
    IUnknown* service = m_service.Detach();
    std::promise<void> gone;
    std::future<void> released = gone.get_future();
    std::thread client([service, &gone] {
        service->Release();
        gone.set_value();
    });
    EXPECT_EQ(std::future_status::timeout, released.wait_for(std::chrono::milliseconds(300)))
        << "the object went while its run's end was being handled";
    release.set_value();
    EXPECT_EQ(std::future_status::ready, released.wait_for(std::chrono::milliseconds(kWaitMs)));
    client.join();
    // The end was handled to its close: the candidates the device no longer had are gone.
    EXPECT_FALSE(IsStored(101));
    EXPECT_FALSE(IsStored(102));
}

// Device tag 21 stands for the stored tag 13 in one run; a later run, on the same store
// or on another, must find its own match and not point the device's links at tag 13.
TEST_F(K2XReceiveRemovedItemsTest, TheGuidMapBelongsToOneRunOnOneStore) {
    struct Case {
        const char* what;
        bool otherStore;
    };
    const Case cases[] = {{"the next run", false}, {"another store", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_store = RealStore("first" + std::to_string(++n));
        MakeService(m_store);
        Keep({Tag(13, L"Beach")});
        EXPECT_EQ(1, Receive(Parent(1, D)));
        EXPECT_EQ(0, Receive(Tag(21, L"Beach")));
        EXPECT_EQ(1u, Access::GUIDMap(*m_k2x).size());

        if (c.otherStore) {
            m_store = RealStore("second" + std::to_string(n));
            Access::SetStore(*m_k2x, m_store);
        } else {
            // The stored tag was renamed on the PC meanwhile.
            CComPtr<IKItem> renamed = Stored(G(13));
            Put(renamed, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(L"Sea"));
            CComPtr<IKItem> updated;
            ASSERT_EQ(S_OK, m_store->Update(renamed, CComVariant(1), &updated));
            BindNewTransfer();
            Access::StartRun(*m_k2x);
        }
        EXPECT_EQ(1, Receive(Parent(2, D)));
        EXPECT_TRUE(Access::GUIDMap(*m_k2x).empty());
        EXPECT_EQ(1, Receive(Tag(21, L"Beach")));
        EXPECT_EQ(1, Receive(Link(101, 2, 21)));
        EXPECT_EQ(G(21), ToGUIDOf(101));
    }
}

// Titles come from the device: their "%", "_", quotes and backslashes are the text to
// match, never a wildcard or a piece of the filter.
TEST_F(K2XReceiveRemovedItemsTest, HostileDeviceTitlesMatchOnlyTheirOwnText) {
    Keep({Tag(13, L"500"), Tag(14, L"Beachside"), Tag(15, L"C:\\Music\\"), Tag(16, L"a\"b"),
          Tag(17, L"x")});
    struct Case {
        std::wstring title;
        int target;  // the tag the link to device tag n ends at
    };
    const Case cases[] = {
        {L"50%", 0},
        {L"_each%", 0},
        {L"%", 0},
        {L"_", 0},
        {L"\" OR Item.Title LIKE \"%", 0},
        {L"x\" OR Item.Title != \"", 0},
        {L"\\", 0},
        {L"BEACHSIDE", 14},
        {L"c:\\music\\", 15},
        {L"A\"B", 16},
    };
    ASSERT_EQ(1, Receive(Parent(1, D)));
    int n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.title));
        ++n;
        EXPECT_EQ(c.target ? 0 : 1, Receive(Tag(n, c.title)));
        EXPECT_EQ(1, Receive(Link(100 + n, 1, n)));
        EXPECT_EQ(G(c.target ? c.target : n), ToGUIDOf(100 + n));
    }
}

}  // namespace
}  // namespace k2xreceivetest
