// What the synchronization system relies on of a transfer, one promise per test, through
// the registered module's factory and the transfers' interfaces.
#include <algorithm>
#include <atomic>
#include <thread>

#include "TransferTestSupport.h"
#include "platform/Win32.h"

namespace ktransfertest {
namespace {

// These are constexpr because the switch in EachEventTypeCarriesWhatItsReaderReads uses some of
// them as case labels.
constexpr LONG kCompleted = TRANSFER_EVENT_TYPE_COMPLETED;
constexpr LONG kProgress = TRANSFER_EVENT_TYPE_PROGRESS;
constexpr LONG kError = TRANSFER_EVENT_TYPE_ERROR;
constexpr LONG kAborted = TRANSFER_EVENT_TYPE_ABORTED;
constexpr LONG kSent = TRANSFER_EVENT_TYPE_ITEMSENT;
constexpr LONG kReceived = TRANSFER_EVENT_TYPE_ITEMRECEIVED;
constexpr LONG kDeleted = TRANSFER_EVENT_TYPE_ITEMDELETED;

// Adds to the shared fixture only what several of these tests need: the info interface, items with
// a title and a date, and a count that covers all three ways an exchange can end.
class ContractTest : public TransferTest {
protected:
    // Uses EXPECT, since a GoogleTest ASSERT cannot stand in a function that returns a value. A
    // failed query is therefore recorded and the test runs on with an empty pointer.
    CComPtr<IKTransferInfo> InfoOf(IUnknown* p) {
        CComPtr<IKTransferInfo> info;
        EXPECT_EQ(S_OK, p->QueryInterface(IID_IKTransferInfo, reinterpret_cast<void**>(&info)));
        return info;
    }
    static CComPtr<IKItem> Dated(const std::wstring& guid, const wchar_t* title, double date) {
        CComPtr<IKItem> item = NewItem(guid);
        item->put_SchemaType(CComBSTR(SCHEMA_TYPE_ITEM));
        Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, title);
        // The type is given explicitly because a bare double would make the variant VT_R8, and
        // PassiveCallsListFetchAndDeleteTheDevicesItems expects VT_DATE back. A date counts days
        // from 30 December 1899, so 45000.0 is 15 March 2023 at midnight.
        CComVariant when(date, VT_DATE);
        Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, when);
        return item;
    }
    // Adds up the three end types so that a test expecting 1 also catches a mixed double ending:
    // one aborted and one completed event give 2, although each type alone was seen once.
    static size_t EndEvents(TestSubscriber* s) {
        return s->CountOf(kCompleted) + s->CountOf(kError) + s->CountOf(kAborted);
    }
};

TEST_F(ContractTest, TheFactoryGivesTheDevicesTransfersEachAnsweringBothInterfacesOrNone) {
    // Both calls use the same serial with different names, so one lookup has to find two
    // transfers.
    MakeDevice(L"SN-C", {2}, L"sync");
    MakeDevice(L"SN-C", {3}, L"archive");
    CComPtr<IKEnum> transfers = GetTransfers(L"SN-C");  // made with CLSCTX_ALL
    ASSERT_TRUE(transfers);
    ASSERT_EQ(2, Count(transfers));
    for (LONG i = 0; i < 2; ++i) {
        // Fetched as plain IUnknown, so that both interfaces are reached through QueryInterface on
        // the same element.
        CComPtr<IUnknown> element = ElementAt(transfers, i);
        CComPtr<IKTransfer> transfer;
        EXPECT_EQ(S_OK,
                  element->QueryInterface(IID_IKTransfer, reinterpret_cast<void**>(&transfer)));
        EXPECT_TRUE(InfoOf(element));
    }
    // An unknown serial has to give an enumeration with nothing in it, not a null pointer, so a
    // caller can count or walk the result without a special case.
    CComPtr<IKEnum> none = GetTransfers(L"SN-NONE");
    ASSERT_TRUE(none);
    EXPECT_EQ(0, Count(none));
}

TEST_F(ContractTest, InfoGivesTheConfigurationTheNameAndTheAcceptedTypes) {
    ktransfer::TransferConfig config = MakeDevice(L"SN-C", {2}, L"sync");
    // config is this test's own copy of what MakeDevice set up. The new type reaches the transfer
    // only through WriteTransfer, which therefore has to come before GetTransfer.
    config.transferType = L"plain";
    ktransfer::WriteTransfer(config);
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-C");
    CComPtr<IKTransferInfo> info = InfoOf(transfer);
    CComBSTR name;
    ASSERT_EQ(S_OK, info->get_Name(&name));
    EXPECT_STREQ(L"sync", name);
    CComVariant types;
    ASSERT_EQ(S_OK, info->get_AcceptedTypes(&types));
    // No accepted types were set above, so the expected answer is the single wildcard entry.
    EXPECT_EQ(std::vector<std::wstring>{L"*"}, Strings(types));
    CComPtr<IKItem> configuration;
    ASSERT_EQ(S_OK, info->get_Configuration(&configuration));
    struct Read {
        const wchar_t* name;
        std::wstring value;
    };
    for (const Read& r : {Read{TRANSFER_CONFIG_PROPERTY_UID, config.uid},
                          Read{TRANSFER_CONFIG_PROPERTY_PRODUCTCODE, config.productCode},
                          Read{TRANSFER_CONFIG_PROPERTY_TRANSFERTYPE, L"plain"}}) {
        CComVariant value = Get(configuration, r.name, TRANSFER_CONFIG_NS);
        // Has to stop the test on a mismatch: the next line reads bstrVal, which is meaningful
        // only when the variant holds a string.
        ASSERT_EQ(VT_BSTR, value.vt) << platform::ToUtf8(r.name);
        EXPECT_EQ(r.value, std::wstring(value.bstrVal)) << platform::ToUtf8(r.name);
    }
    // "ClientID" written into the configuration is the transfer's: what one client was
    // sent back is not sent back to it again, another client gets it.
    ASSERT_EQ(S_OK, transfer->put_AllowReceive(VARIANT_TRUE));
    CComPtr<IKTransferTestControl> control = Control(transfer);
    ASSERT_EQ(S_OK, control->PutDeviceItem(Dated(L"{C0}", L"on the device", 45000.0)));
    // Runs one whole exchange that sends nothing and returns how many items came back. Each call
    // subscribes anew, so the count covers that exchange alone and not the ones before it.
    auto received = [&] {
        CComPtr<TestSubscriber> s = Subscribe(transfer);
        EXPECT_EQ(S_OK, transfer->Send(NewEnum(), CComVariant(0)));
        EXPECT_TRUE(s->WaitForEnd());
        EXPECT_EQ(S_OK, control->WaitForIdle(kWait));
        return s->CountOf(kReceived);
    };
    SetClientId(transfer, L"pc-1");
    // The device holds one item throughout. pc-1 gets it (1), then has already had it (0); pc-2
    // has not, so its first exchange counts 1 again. The order of the calls matters.
    EXPECT_EQ(1u, received());
    EXPECT_EQ(0u, received());
    SetClientId(transfer, L"pc-2");
    EXPECT_EQ(1u, received());
}

TEST_F(ContractTest, CapabilitiesAreAnsweredAsTheDeviceOffersThem) {
    struct Case {
        std::vector<LONG> offered;
    };
    int n = 0;
    // The sets include an empty one, for which all seven answers must be no. Each case gets its
    // own serial, SN-CAP1 to SN-CAP4, so no case meets the capabilities of another.
    for (const Case& c : {Case{{2, 5}}, Case{{3}}, Case{{}}, Case{{1, 4, 6, 7}}}) {
        std::wstring serial = L"SN-CAP" + std::to_wstring(++n);
        MakeDevice(serial, c.offered);
        CComPtr<IKTransfer> transfer = GetTransfer(serial);
        for (LONG capability = 1; capability <= 7; ++capability) {
            // Starts as true so that a call which succeeds without writing an answer is caught at
            // the first capability that is not offered.
            VARIANT_BOOL answer = VARIANT_TRUE;
            ASSERT_EQ(S_OK, transfer->QueryCapability(capability, &answer));
            bool bOffered =
                std::find(c.offered.begin(), c.offered.end(), capability) != c.offered.end();
            // Compared as a bool because VARIANT_TRUE is -1, not 1. The message gives the case and
            // the capability, for example "2: 3" for the device that offers only 3.
            EXPECT_EQ(bOffered, answer != VARIANT_FALSE) << n << ": " << capability;
        }
    }
}

TEST_F(ContractTest, AnActiveSendReturnsOnceTheItemsAreTaken) {
    MakeDevice(L"SN-C", {2});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-C");
    CComPtr<IKTransferTestControl> control = Control(transfer);
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    CComPtr<IKItem> item = Dated(L"{C1}", L"as sent", 45000.0);
    ASSERT_EQ(S_OK, transfer->Send(NewEnum({item}), CComVariant(0)));
    // Taken: what the caller does with the item afterwards does not reach the device.
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, L"changed later");
    // The device is read only after the end event has come and the transfer is idle; read earlier,
    // the item might not have arrived yet.
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    CComPtr<IKEnum> device;
    ASSERT_EQ(S_OK, control->GetDeviceItems(VARIANT_FALSE, &device));
    ASSERT_EQ(1, Count(device));
    EXPECT_EQ(L"as sent",
              std::wstring(Get(At(device, 0), METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal));
    // Preset to the opposite of the expected answer, so a call that leaves it untouched fails the
    // test.
    VARIANT_BOOL resend = VARIANT_TRUE;
    ASSERT_EQ(S_OK, transfer->NeedsResend(&resend));
    EXPECT_EQ(VARIANT_FALSE, resend);
}

TEST_F(ContractTest, PassiveCallsListFetchAndDeleteTheDevicesItems) {
    MakeDevice(L"SN-C", {3});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-C");
    CComPtr<IKTransferTestControl> control = Control(transfer);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(S_OK, control->PutDeviceItem(
                            Dated(L"{D" + std::to_wstring(i) + L"}", L"full", 45000.0 + i)));
    // The items were stored with the dates 45001, 45002 and 45003. Index i starts at 0, so entry i
    // must carry the id number i + 1 and the date 45001.0 + i; entry 2 is {D3} with 45003.
    CComPtr<IKEnum> remote;
    ASSERT_EQ(S_OK, transfer->GetRemoteItems(Int(0), Missing(), &remote));
    ASSERT_EQ(3, Count(remote));
    for (LONG i = 0; i < 3; ++i) {
        CComPtr<IKItem> entry = At(remote, i);
        EXPECT_EQ(L"{D" + std::to_wstring(i + 1) + L"}", GuidOf(entry));
        CComVariant date = Get(entry, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS);
        EXPECT_EQ(VT_DATE, date.vt);
        EXPECT_DOUBLE_EQ(45001.0 + i, date.date);
    }
    CComPtr<IKEnum> fetched;
    // Asks for the third entry before the first, so finding {D3} at index 0 shows that the answer
    // follows the order of the request and not that of the listing.
    ASSERT_EQ(S_OK, transfer->Receive(NewEnum({At(remote, 2), At(remote, 0)}), Int(0), &fetched));
    ASSERT_EQ(2, Count(fetched));
    EXPECT_EQ(L"{D3}", GuidOf(At(fetched, 0)));
    EXPECT_EQ(L"full",
              std::wstring(Get(At(fetched, 0), METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal));
    // Deleted as each item's "Delete" and "DeleteMode" say; an unmarked item stays.
    ASSERT_EQ(S_OK, transfer->Delete(NewEnum({DeleteMarker(L"{D1}", EKTransferDeleteMode_Hard),
                                              DeleteMarker(L"{D2}", EKTransferDeleteMode_Soft),
                                              NewItem(L"{D3}")}),
                                     Missing()));
    CComPtr<IKEnum> left;
    // Both delete modes must take the item out of the listing: of three items, the hard-deleted
    // {D1} and the soft-deleted {D2} are gone, which leaves one.
    ASSERT_EQ(S_OK, transfer->GetRemoteItems(Int(0), Missing(), &left));
    ASSERT_EQ(1, Count(left));
    EXPECT_EQ(L"{D3}", GuidOf(At(left, 0)));
}

TEST_F(ContractTest, AbortReturnsAtOnceAndOneAbortedEventFollows) {
    struct Case {
        const char* what;
        std::vector<LONG> capabilities;
        // Decides whether a Send is under way when Abort is called. The aborted event is expected
        // in both cases, even where no exchange was started.
        bool bExchangeOpen;
    };
    int n = 0;
    for (const Case& c : {Case{"active, exchange open", {2}, true},
                          Case{"passive, between its calls", {3}, false}}) {
        std::wstring serial = L"SN-AB" + std::to_wstring(++n);
        MakeDevice(serial, c.capabilities);
        CComPtr<IKTransfer> transfer = GetTransfer(serial);
        CComPtr<IKTransferTestControl> control = Control(transfer);
        CComPtr<TestSubscriber> s = Subscribe(transfer);
        if (c.bExchangeOpen) {
            // Without this the exchange could complete by itself before Abort is reached, and the
            // end event would then be the completed one.
            ASSERT_EQ(S_OK, control->ScriptResend());  // open until a second Send
            ASSERT_EQ(S_OK, transfer->Send(NewEnum({NewItem(L"{AB1}")}), CComVariant(0)));
        }
        ASSERT_EQ(S_OK, transfer->Abort(Int(EKTransferAbortReason_StoreFailed))) << c.what;
        ASSERT_TRUE(s->WaitForEnd()) << c.what;
        // Counting starts only once the transfer is idle, so a second end event arriving after the
        // first would still be counted.
        ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
        EXPECT_EQ(1u, s->CountOf(kAborted)) << c.what;
        // Together with the line above, this rules out a completed or error event beside the
        // aborted one.
        EXPECT_EQ(1u, EndEvents(s)) << c.what;
        EXPECT_EQ(kAborted, s->Types().back()) << c.what;
        // The event must come from a thread other than the one that called Abort, so the caller
        // never finds its own handler running inside the call.
        EXPECT_NE(GetCurrentThreadId(), s->Events().back().threadId) << c.what;
    }
}

TEST_F(ContractTest, SetItemStatusTakesOneItemWithOneStatus) {
    MakeDevice(L"SN-C", {2, 5});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-C");
    EXPECT_EQ(S_OK,
              transfer->SetItemStatus(NewEnum({NewItem(L"{S1}")}), I4Array({ITEM_STATUS_ADDED})));
    // This item has no id and is recognised by its start-send property alone; it must be accepted
    // just like an item with an id.
    CComPtr<IKItem> ack = NewItem();
    Put(ack, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS, CComVariant(true));
    EXPECT_EQ(S_OK, transfer->SetItemStatus(NewEnum({ack}), I4Array({ITEM_STATUS_ADDED})));
    // One item with two statuses has to be refused. Any failure code will do, as the test fixes
    // none.
    EXPECT_TRUE(FAILED(transfer->SetItemStatus(NewEnum({NewItem(L"{S2}")}), I4Array({1, 2}))));
}

TEST_F(ContractTest, EachEventTypeCarriesWhatItsReaderReads) {
    MakeDevice(L"SN-C", {2, 5});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-C");
    CComPtr<IKTransferTestControl> control = Control(transfer);
    SetClientId(transfer, L"pc-1");
    ASSERT_EQ(S_OK, transfer->put_AllowReceive(VARIANT_TRUE));
    ASSERT_EQ(S_OK, control->PutDeviceItem(Dated(L"{E1}", L"made there", 45000.0)));
    ASSERT_EQ(S_OK, control->PutDeviceItem(Dated(L"{E2}", L"gone there", 45000.0)));
    // The first exchange lets pc-1 see both; then one goes on the device.
    CComPtr<TestSubscriber> first = Subscribe(transfer);
    ASSERT_EQ(S_OK, transfer->Send(NewEnum(), CComVariant(0)));
    ASSERT_TRUE(first->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    // Has to follow the first exchange: a deletion is reported to pc-1 only for an item it has
    // already seen. {E2} therefore shows up as a deleted event in the second exchange.
    ASSERT_EQ(S_OK, control->RemoveDeviceItem(CComBSTR(L"{E2}")));
    // The scripted outcomes are set before the Send they apply to: the item is answered with an
    // error status, and the exchange itself then ends with an error.
    ASSERT_EQ(S_OK, control->ScriptItemStatuses(I4Array({ITEM_STATUS_ERROR})));
    ASSERT_EQ(S_OK, control->ScriptEnd(99, kError, nullptr));

    CComPtr<TestSubscriber> s = Subscribe(transfer);
    ASSERT_EQ(S_OK, transfer->Send(NewEnum({Dated(L"{E3}", L"refused", 45000.0)}), CComVariant(0)));
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    bool bStartSendSeen = false;
    for (const SeenEvent& e : s->Events()) {
        auto has = [&](const wchar_t* name, const wchar_t* ns = TRANSFER_EVENT_NS) {
            return Has(e.event, name, ns);
        };
        switch (e.type) {
            case kProgress:
                EXPECT_TRUE(has(TRANSFER_EVENT_PROPERTY_DONE));
                EXPECT_TRUE(has(TRANSFER_EVENT_PROPERTY_TOTAL));
                // Collected over all progress events, since only one of them has to carry the
                // start-send property, while done and total are required on each.
                bStartSendSeen |= has(TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS);
                break;
            case kSent:
                EXPECT_EQ(L"{E3}", GuidOf(ItemOf(e)));
                EXPECT_EQ(ITEM_STATUS_ERROR, StatusOf(e));
                EXPECT_TRUE(has(TRANSFER_EVENT_PROPERTY_ERRORXML));
                break;
            case kDeleted:
                EXPECT_EQ(L"{E2}", GuidOf(ItemOf(e)));
                break;
            case kError:
                EXPECT_TRUE(has(TRANSFER_EVENT_PROPERTY_ERRORXML));
                break;
            // Received events land here too. pc-1 was given {E1} in the first exchange, so getting
            // it again in the second is a failure, as is a completed or aborted event.
            default:
                ADD_FAILURE() << "unexpected event type " << e.type;
        }
    }
    EXPECT_TRUE(bStartSendSeen);
    // The checks in the switch run only for events that came. These counts make sure that the sent
    // and the deleted event came at all, and once each.
    EXPECT_EQ(1u, s->CountOf(kSent));
    EXPECT_EQ(1u, s->CountOf(kDeleted));
    EXPECT_EQ(kError, s->Types().back());
    // A received item's event carries the item itself.
    std::vector<SeenEvent> seen = first->Events();
    auto received = std::find_if(seen.begin(), seen.end(),
                                 [](const SeenEvent& e) { return e.type == kReceived; });
    ASSERT_NE(seen.end(), received);
    EXPECT_EQ(L"made there",
              std::wstring(Get(ItemOf(*received), METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal));
}

TEST_F(ContractTest, BusyAndUserInteractionEventsCarryTheirTypeAlone) {
    MakeDevice(L"SN-C", {2});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-C");
    CComPtr<IKTransferTestControl> control = Control(transfer);
    // Both events are scripted before the Send, at positions 0 and 1, so they fall within the one
    // exchange that follows.
    ASSERT_EQ(S_OK, control->ScriptEvent(0, TRANSFER_EVENT_TYPE_CONNECTIONBUSY));
    ASSERT_EQ(S_OK, control->ScriptEvent(1, TRANSFER_EVENT_TYPE_USERINTERACTIONNEEDED));
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    ASSERT_EQ(S_OK, transfer->Send(NewEnum({Dated(L"{B1}", L"b", 45000.0)}), CComVariant(0)));
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    for (LONG type :
         {TRANSFER_EVENT_TYPE_CONNECTIONBUSY, TRANSFER_EVENT_TYPE_USERINTERACTIONNEEDED}) {
        // Stops the test if the event is absent; otherwise the loop below would find nothing to
        // check and pass.
        ASSERT_EQ(1u, s->CountOf(type)) << type;
        for (const SeenEvent& e : s->Events()) {
            if (e.type != type) continue;
            EXPECT_FALSE(Has(e.event, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS)) << type;
        }
    }
    // Neither event ends the exchange: it still runs on to its completed event.
    EXPECT_EQ(kCompleted, s->Types().back());
}

TEST_F(ContractTest, AnExchangesEventsComeOneAtATimeInOrderEndingWithOneEndEvent) {
    MakeDevice(L"SN-C", {2});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-C");
    CComPtr<IKTransferTestControl> control = Control(transfer);
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    // Counts the handler calls running at this moment. A call that finds it above 0 on entry has
    // overlapped another. Both variables are atomic because overlapping calls would be on
    // different threads.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    s->SetHandler([&](const SeenEvent&) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Keeps each call inside the handler for a while, so that a second event delivered in
        // parallel would have time to run into it.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        inside.fetch_sub(1);
    });
    std::vector<CComPtr<IKItem>> items;
    for (int i = 0; i < 20; ++i)
        items.push_back(Dated(L"{O" + std::to_wstring(i) + L"}", L"o", 45000.0));
    CComPtr<IKEnum> all = NewEnum();
    for (const CComPtr<IKItem>& item : items)
        all->Add(CComVariant(static_cast<IUnknown*>(item.p)), Missing());
    ASSERT_EQ(S_OK, transfer->Send(all, CComVariant(0)));
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    EXPECT_FALSE(overlapped);
    std::vector<std::wstring> order;
    for (const SeenEvent& e : s->Events())
        if (e.type == kSent) order.push_back(GuidOf(ItemOf(e)));
    // Guards the indexing in the next line. Only sent events are collected, so progress events in
    // between do not disturb the comparison with {O0} to {O19}.
    ASSERT_EQ(20u, order.size());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(L"{O" + std::to_wstring(i) + L"}", order[i]);
    EXPECT_EQ(1u, EndEvents(s));
    EXPECT_EQ(kCompleted, s->Types().back());
}

}  // namespace
}  // namespace ktransfertest
