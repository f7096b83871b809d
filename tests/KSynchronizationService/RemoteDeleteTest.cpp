// The decision on a device item the PC no longer offers, for each combination of the two
// run flags, the question raised to the client, and a missing delete list.
#include "ServiceTestSupport.h"

namespace servicetest {
namespace {

const std::wstring kGuid = L"{00000000-0000-0000-0000-0000000000c1}";

// The fixture holds one service twice: service owns the reference, raw reaches the members that
// are not part of an interface. The sink is connected before each test body, so everything a test
// makes the service raise can be read through NewEvents.
class RemoteDeleteTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        service = NewService(&raw);
        sink = AdviseSink(service);
    }
    // Both references must go before the base TearDown, which calls CoUninitialize; the members'
    // own destructors would run only after it.
    void TearDown() override {
        sink.Release();
        service.Release();
        ServiceTest::TearDown();
    }

    // The events raised since the last call, closed by a marker event of type 999.
    std::vector<CComPtr<IKItem>> NewEvents() {
        // Everything that arrives ahead of the marker counts as raised by the code under test,
        // which relies on events reaching the sink in the order of their dispatch.
        raw->DispatchEventType(999);
        std::vector<CComPtr<IKItem>> fresh;
        // Here n is a count, not an index. With m_seen at 2 and one new event, n = 3 reads index
        // 2, then n = 4 finds the marker and m_seen becomes 4, so the next call starts behind the
        // marker.
        for (size_t n = m_seen + 1; sink->WaitForCount(n); ++n) {
            CComPtr<IKItem> event = sink->Events()[n - 1];
            if (Get(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS) == CComVariant(999)) {
                m_seen = n;
                return fresh;
            }
            fresh.push_back(event);
        }
        ADD_FAILURE() << "the marker event did not arrive";
        return fresh;
    }

    CTestService* raw = nullptr;
    CComPtr<IUnknown> service;
    CComPtr<CEventSink> sink;

private:
    size_t m_seen = 0;
};

TEST_F(RemoteDeleteTest, TheTwoFlagsDecideBetweenAskingKeepingAndDeleting) {
    struct Case {
        bool useSetRemoteItemDelete;
        bool preserveRemoteItems;
        bool asked;
        bool listed;
    };
    // UseSetRemoteItemDelete decides first: when it is set, the client is asked whatever the other
    // flag says. Only with both flags off is the item marked and listed.
    const Case cases[] = {
        {true, true, true, false},
        {true, false, true, false},
        {false, true, false, false},
        {false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "UseSetRemoteItemDelete " << c.useSetRemoteItemDelete
                                        << ", PreserveRemoteItems " << c.preserveRemoteItems);
        raw->m_bUseSetRemoteItemDelete = c.useSetRemoteItemDelete;
        raw->m_bPreserveRemoteItems = c.preserveRemoteItems;
        CComPtr<IKItem> earlier = NewItem();
        // One earlier item makes both outcomes visible: the count stays 1 when nothing is listed,
        // and a listed item must land at index 1, behind it.
        raw->m_DeleteList = NewEnum({earlier});
        CComPtr<IKItem> item = NewItem(kGuid);

        raw->HandleRemoteItemDelete(item);

        std::vector<CComPtr<IKItem>> events = NewEvents();
        ASSERT_EQ(c.asked ? 1u : 0u, events.size());
        if (c.asked) {
            // Only properties of the event namespace are compared, by exact number and order.
            std::vector<PropertySeen> seen;
            for (PropertySeen& p : PropertiesOf(events[0]))
                if (p.ns == SYNC_EVENT_NS) seen.push_back(p);
            ASSERT_EQ(2u, seen.size());
            EXPECT_EQ(L"Type", seen[0].name);
            EXPECT_EQ(VT_I4, seen[0].value.vt);
            EXPECT_EQ(EKSyncEventType_QueryRemoteItemDelete, seen[0].value.lVal);
            EXPECT_EQ(L"Item", seen[1].name);
            EXPECT_TRUE(item.IsEqualObject(seen[1].value.punkVal));
        }
        EXPECT_EQ(c.listed, Has(item, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS));
        EXPECT_EQ(c.listed, Has(item, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS));
        ASSERT_EQ(c.listed ? 2 : 1, Count(raw->m_DeleteList));
        if (c.listed) {
            CComVariant mark = Get(item, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS);
            EXPECT_EQ(VT_BOOL, mark.vt);
            EXPECT_EQ(VARIANT_TRUE, mark.boolVal);
            CComVariant mode = Get(item, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS);
            EXPECT_EQ(VT_INT, mode.vt);
            EXPECT_EQ(EKRemoteItemDeleteMode_HardDelete, mode.intVal);
            EXPECT_TRUE(item.IsEqualObject(At(raw->m_DeleteList, 1)));  // the last element
            CComVariant byKey;
            // The item must also be found by its GUID, so adding it to the list without that key
            // would fail here.
            ASSERT_EQ(S_OK, raw->m_DeleteList->get_Item(CComVariant(kGuid.c_str()), &byKey));
            EXPECT_TRUE(item.IsEqualObject(byKey.punkVal));
        }
    }
}

TEST_F(RemoteDeleteTest, WithoutADeleteListNothingIsMarked) {
    CComPtr<IKItem> item = NewItem(kGuid);
    try {
        raw->HandleRemoteItemDelete(item);
        ADD_FAILURE() << "HandleRemoteItemDelete did not fail";
    } catch (const CJException& e) {
        EXPECT_EQ(E_POINTER, LastCode(e));
        // Were there no entries, the index would wrap to the largest size_t and EntryText would
        // answer "<no entry>", so the comparison fails without reading past the list.
        EXPECT_EQ(L"CKServiceBase<class CKSynchronizationService>::HandleRemoteItemDelete",
                  EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
    }
    // The failure must leave the item unmarked, so the marks may not be set ahead of the step that
    // fails.
    EXPECT_FALSE(Has(item, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS));
    EXPECT_FALSE(Has(item, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS));
    EXPECT_TRUE(NewEvents().empty());
}

}  // namespace
}  // namespace servicetest
