// The transfer's events as K2XService hands them on: its own sync event first where the
// type calls for one, then the transfer's event itself, the very object; types it does
// not act on, and events without a type, are only passed on.
#include <optional>

#include "K2XTestSupport.h"

namespace k2xtest {
namespace {

class K2XTransferEventsTest : public K2XTest {
protected:
    void SetUp() override {
        K2XTest::SetUp();
        k2x = NewK2X(RealStore());
        sink = AdviseSink(k2x);
        transfer = NewScriptedTransfer(&fake, log);
        // Bound, with no run under way.
        CComPtr<IKEnum> prepared;
        ASSERT_EQ(S_OK, k2x->PrepareForSynchronize(transfer, NewEnum(), CKServiceCalls::Missing(),
                                                   &prepared));
    }

    CallLog log;
    CScriptedTransfer* fake = nullptr;
    CComPtr<IKTransfer> transfer;
    CComPtr<IKSynchronization> k2x;
    CComPtr<CEventSink> sink;
};

TEST_F(K2XTransferEventsTest, EachEventIsPassedOnAfterTheServicesOwnEvent) {
    struct Case {
        const char* what;
        std::optional<LONG> type;
        std::vector<LONG> own;  // the sync events raised before it
    };
    const Case cases[] = {
        {"no type", std::nullopt, {}},
        {"item deleted", TRANSFER_EVENT_TYPE_ITEMDELETED, {}},
        {"type 0", 0, {}},
        {"type 10", 10, {}},
        {"connection busy", TRANSFER_EVENT_TYPE_CONNECTIONBUSY, {EKSyncEventType_ConnectionBusy}},
        {"user interaction",
         TRANSFER_EVENT_TYPE_USERINTERACTIONNEEDED,
         {EKSyncEventType_UserInteractionNeeded}},
        {"progress", TRANSFER_EVENT_TYPE_PROGRESS, {EKSyncEventType_Progress}},
    };
    for (const Case& c : cases) {
        size_t before = sink->Events().size();
        CComPtr<IKItem> event = NewItem();
        Put(event, L"Marker", L"urn:test", CComVariant(c.what));
        if (c.type)
            Put(event, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS, CComVariant(*c.type));
        if (c.type == TRANSFER_EVENT_TYPE_PROGRESS) {
            Put(event, TRANSFER_EVENT_PROPERTY_DONE, TRANSFER_EVENT_NS, CComVariant(5));
            Put(event, TRANSFER_EVENT_PROPERTY_TOTAL, TRANSFER_EVENT_NS, CComVariant(10));
        }
        fake->Raise(event);
        ASSERT_TRUE(sink->WaitForCount(before + c.own.size() + 1)) << c.what;
        std::vector<CComPtr<IKItem>> events = sink->Events();
        for (size_t i = 0; i < c.own.size(); ++i) {
            IKItem* own = events[before + i];
            EXPECT_EQ(c.own[i], CJVariant::ToInt(Get(own, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS)))
                << c.what;
            if (c.own[i] == EKSyncEventType_Progress) {
                CComVariant done = Get(own, SYNC_EVENT_PROPERTY_DONE, SYNC_EVENT_NS);
                CComVariant total = Get(own, SYNC_EVENT_PROPERTY_TOTAL, SYNC_EVENT_NS);
                EXPECT_EQ(VT_I8, done.vt);
                EXPECT_EQ(5, done.llVal);
                EXPECT_EQ(VT_I8, total.vt);
                EXPECT_EQ(10, total.llVal);
            }
        }
        // The transfer's own object, untouched.
        IKItem* passed = events[before + c.own.size()];
        EXPECT_TRUE(CComPtr<IKItem>(passed).IsEqualObject(event)) << c.what;
        EXPECT_FALSE(Has(passed, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS)) << c.what;
    }
}

TEST_F(K2XTransferEventsTest, ACompletionOutsideARunClearsTheBinding) {
    fake->Raise(TRANSFER_EVENT_TYPE_COMPLETED);
    ASSERT_TRUE(sink->WaitForCount(2));
    std::vector<CComPtr<IKItem>> events = sink->Events();
    EXPECT_EQ(EKSyncEventType_Completed,
              CJVariant::ToInt(Get(events[0], SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS)));
    EXPECT_EQ(
        TRANSFER_EVENT_TYPE_COMPLETED,
        CJVariant::ToInt(Get(events[1], TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS)));
    // Unbound: the next event of the transfer no longer reaches the service.
    EXPECT_EQ(0u, fake->Connections());
}

}  // namespace
}  // namespace k2xtest
