// The simulated device through the passive routine: synchronous calls that have done
// their work when they return and raise no events.
#include "TransferTestSupport.h"

namespace ktransfertest {
namespace {

// Runs a transfer whose device has only the passive capability and checks each call's result as
// soon as it returns. SetUp makes the device and opens the transfer, its test control and a
// subscriber. Tests place items through the control or Send and read them back through
// GetRemoteItems, Receive or the control. The subscriber is there to stay silent, which TearDown
// checks after every test. The value round trip at the end also reopens the same device as an
// active transfer, with a second subscriber that does expect events.
class PassiveRoutineTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        MakeDevice(L"SN-P", {3});
        transfer = GetTransfer(L"SN-P");
        // A failure here skips the test body but not TearDown, which therefore checks control and
        // subscriber for null.
        ASSERT_TRUE(transfer);
        control = Control(transfer);
        subscriber = Subscribe(transfer);
    }
    void TearDown() override {
        // Nothing the passive calls did may have raised an event.
        if (control) {
            // Waiting first matters: an event still on its way would otherwise arrive after the
            // list was found empty.
            EXPECT_EQ(S_OK, control->WaitForIdle(kWait));
        }
        if (subscriber) {
            EXPECT_TRUE(subscriber->Events().empty());
        }
        TransferTest::TearDown();
    }
    CComPtr<IKEnum> Remote() {
        CComPtr<IKEnum> items;
        EXPECT_EQ(S_OK, transfer->GetRemoteItems(Int(0), Missing(), &items));
        return items;
    }
    std::vector<std::wstring> RemoteGuids() {
        std::vector<std::wstring> guids;
        CComPtr<IKEnum> items = Remote();
        for (LONG i = 0; items && i < Count(items); ++i) guids.push_back(GuidOf(At(items, i)));
        return guids;
    }

    CComPtr<IKTransfer> transfer;
    CComPtr<IKTransferTestControl> control;
    CComPtr<TestSubscriber> subscriber;
};

CComPtr<IKItem> RichItem(const std::wstring& guid, double date) {
    CComPtr<IKItem> item = NewItem(guid);
    item->put_SchemaType(CComBSTR(SCHEMA_TYPE_ITEM));
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, L"a title");
    Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, MIMETYPE_TAG);
    CComVariant when;
    // The type is set by hand because assigning a double would make the value a VT_R8. A date
    // counts days, with the time as the fraction: 45000.25 is six in the morning of day 45000.
    when.vt = VT_DATE;
    when.date = date;
    Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, when);
    return item;
}

TEST_F(PassiveRoutineTest, RemoteItemsCarryTheirGuidAndDateOnly) {
    ASSERT_EQ(S_OK, control->PutDeviceItem(RichItem(L"{P1}", 45000.25)));
    ASSERT_EQ(S_OK, control->PutDeviceItem(NewItem(L"{P2}")));  // dated by the device
    CComPtr<IKEnum> items = Remote();
    ASSERT_EQ(2, Count(items));
    CComPtr<IKItem> first = At(items, 0);
    EXPECT_EQ(L"{P1}", GuidOf(first));
    EXPECT_EQ(L"{P1}", std::wstring(Get(first, METADATA_PROPERTY_GUID, METADATA_NS).bstrVal));
    CComVariant date = Get(first, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS);
    EXPECT_EQ(VT_DATE, date.vt);
    EXPECT_DOUBLE_EQ(45000.25, date.date);
    CComPtr<IKProperties> properties;
    first->get_Properties(&properties);
    LONG n = 0;
    properties->get_Count(&n);
    // The two are the GUID and the date; the title and item type that RichItem also set must not
    // appear in this listing.
    EXPECT_EQ(2, n);
    CComVariant own = Get(At(items, 1), METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS);
    EXPECT_EQ(VT_DATE, own.vt);
    // {P2} was put without a date. Day 40000 lies in 2009, so a current clock passes this bound
    // and a zero date does not.
    EXPECT_GT(own.date, 40000.0);
}

TEST_F(PassiveRoutineTest, ReceiveGivesTheFullItemsAskedForInTheirOrder) {
    ASSERT_EQ(S_OK, control->PutDeviceItem(RichItem(L"{Q1}", 45000.0)));
    ASSERT_EQ(S_OK, control->PutDeviceItem(RichItem(L"{Q2}", 45001.0)));
    CComPtr<IKEnum> fetched;
    ASSERT_EQ(S_OK,
              transfer->Receive(NewEnum({NewItem(L"{Q2}"), NewItem(L"{Q404}"), NewItem(L"{q1}")}),
                                Int(0), &fetched));
    // Three were asked for: the unknown {Q404} is left out without an error, and the other two
    // come in the order of the request, not of the store. {q1} finds {Q1} and returns with the
    // stored spelling.
    ASSERT_EQ(2, Count(fetched));
    CComPtr<IKItem> q2 = At(fetched, 0);
    EXPECT_EQ(L"{Q2}", GuidOf(q2));
    CComBSTR schema;
    q2->get_SchemaType(&schema);
    EXPECT_STREQ(SCHEMA_TYPE_ITEM, schema);
    EXPECT_EQ(L"a title", std::wstring(Get(q2, METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal));
    EXPECT_EQ(MIMETYPE_TAG, std::wstring(Get(q2, METADATA_PROPERTY_ITEMTYPE, METADATA_NS).bstrVal));
    EXPECT_DOUBLE_EQ(45001.0, Get(q2, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS).date);
    EXPECT_EQ(L"{Q1}", GuidOf(At(fetched, 1)));

    // An empty request gives an empty list, not everything the device holds.
    CComPtr<IKEnum> none;
    ASSERT_EQ(S_OK, transfer->Receive(NewEnum(), Int(0), &none));
    EXPECT_EQ(0, Count(none));
}

TEST_F(PassiveRoutineTest, SendAndDeleteApplyTheirListsBeforeTheyReturn) {
    ASSERT_EQ(S_OK, transfer->Send(NewEnum({RichItem(L"{R1}", 1.0), RichItem(L"{R2}", 2.0),
                                            RichItem(L"{R3}", 3.0)}),
                                   Int(0)));
    EXPECT_EQ((std::vector<std::wstring>{L"{R1}", L"{R2}", L"{R3}"}), RemoteGuids());

    // Listed for deletion but without a delete mode, so it has to survive.
    CComPtr<IKItem> notMarked = NewItem(L"{R3}");
    ASSERT_EQ(S_OK, transfer->Delete(
                        NewEnum({DeleteMarker(L"{R1}", EKTransferDeleteMode_Hard),
                                 DeleteMarker(L"{R2}", EKTransferDeleteMode_Soft), notMarked}),
                        Missing()));
    EXPECT_EQ((std::vector<std::wstring>{L"{R3}"}), RemoteGuids());
    CComPtr<IKEnum> kept;
    // VARIANT_TRUE also lists softly deleted items: {R2} is still there with its mode, next to the
    // untouched {R3}, while the hard delete removed {R1} for good.
    ASSERT_EQ(S_OK, control->GetDeviceItems(VARIANT_TRUE, &kept));
    ASSERT_EQ(2, Count(kept));
    EXPECT_EQ(L"{R2}", GuidOf(At(kept, 0)));
    EXPECT_EQ(EKTransferDeleteMode_Soft,
              Get(At(kept, 0), TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS).lVal);
}

TEST_F(PassiveRoutineTest, ThePassiveTransferIsNoActiveOne) {
    // Each output starts as the opposite of the expected answer, so a call that succeeds without
    // writing it fails the test.
    VARIANT_BOOL active = VARIANT_TRUE, passive = VARIANT_FALSE;
    ASSERT_EQ(S_OK, transfer->QueryCapability(EKTransferCapability_Active, &active));
    ASSERT_EQ(S_OK, transfer->QueryCapability(EKTransferCapability_Passive, &passive));
    EXPECT_EQ(VARIANT_FALSE, active);
    EXPECT_EQ(VARIANT_TRUE, passive);
    ASSERT_EQ(S_OK, transfer->Send(NewEnum(), Int(0)));
    VARIANT_BOOL resend = VARIANT_TRUE;
    ASSERT_EQ(S_OK, transfer->NeedsResend(&resend));
    EXPECT_EQ(VARIANT_FALSE, resend);
}

// Whether two VARIANTs hold the very same value (type, bits, every element).
bool Same(const VARIANT& a, const VARIANT& b) {
    // Equal numbers of different types count as different, since the type has to survive storage
    // too.
    if (a.vt != b.vt) return false;
    switch (a.vt) {
        case VT_R4:
            // Exact comparison is intended here and for the other floating types: a value stored
            // and read back may not change at all.
            return a.fltVal == b.fltVal;
        case VT_R8:
            return a.dblVal == b.dblVal;
        case VT_DATE:
            return a.date == b.date;
        case VT_BSTR:
            // The length comes from the BSTR itself, so text after an embedded null counts, and a
            // null BSTR equals an empty one.
            return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
                   std::wstring(a.bstrVal, SysStringLen(a.bstrVal)) ==
                       std::wstring(b.bstrVal, SysStringLen(b.bstrVal));
        case VT_ARRAY | VT_BSTR:
        case VT_ARRAY | VT_I4: {
            LONG la, ua, lb, ub;
            SafeArrayGetLBound(a.parray, 1, &la);
            SafeArrayGetUBound(a.parray, 1, &ua);
            SafeArrayGetLBound(b.parray, 1, &lb);
            SafeArrayGetUBound(b.parray, 1, &ub);
            // The bounds must agree, not just the number of elements: 1 to 2 differs from 0 to 1.
            if (la != lb || ua != ub) return false;
            if (a.vt == (VT_ARRAY | VT_BSTR)) return Strings(a) == Strings(b);
            for (LONG i = la; i <= ua; ++i) {
                LONG x = 0, y = 0;
                SafeArrayGetElement(a.parray, &i, &x);
                SafeArrayGetElement(b.parray, &i, &y);
                if (x != y) return false;
            }
            return true;
        }
        default: {
            CComVariant ta, tb;
            // These types carry no value, so equal types are enough; VT_NULL could not be
            // converted to text below anyway.
            if (a.vt == VT_EMPTY || a.vt == VT_NULL) return true;
            // What remains in these tests are integers and booleans, whose text determines the
            // value once the types agree.
            VariantChangeType(&ta, &a, 0, VT_BSTR);
            VariantChangeType(&tb, &b, 0, VT_BSTR);
            return ta.vt == VT_BSTR && tb.vt == VT_BSTR &&
                   std::wstring(ta.bstrVal) == std::wstring(tb.bstrVal);
        }
    }
}

TEST_F(PassiveRoutineTest, StoresAndGivesBackEveryStorableValueExactly) {
    std::vector<CComVariant> values;
    auto add = [&](CComVariant v) { values.push_back(std::move(v)); };
    CComVariant v;
    add(CComVariant());
    v.vt = VT_NULL;
    add(v);
    add(CComVariant(static_cast<int>(-7)));
    add(CComVariant(static_cast<int>(7), VT_INT));
    add(CComVariant(static_cast<long long>(-1234567890123LL)));
    // The largest unsigned 64-bit value does not fit a signed one, so this shows whether the upper
    // half of the range survives.
    add(CComVariant(static_cast<unsigned long long>(18446744073709551615ULL)));
    add(CComVariant(static_cast<SHORT>(-2)));
    add(CComVariant(static_cast<BYTE>(200)));
    add(CComVariant(true));
    // 0.1 has no exact binary form, so a detour through shortened decimal text would show as a
    // difference.
    add(CComVariant(0.1));
    add(CComVariant(2.5f));
    add(CComVariant(44000.123456789, VT_DATE));
    add(CComVariant(L"wide \u00e9\U0001F600 text"));
    add(CComVariant(L""));
    add(I4Array({1, -2, 3}));
    // The lower bound is 1 instead of the usual 0, to see that bounds are kept as well as
    // elements.
    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 1, 2);
    for (LONG i = 1; i <= 2; ++i) {
        CComBSTR s(i == 1 ? L"one" : L"");
        // The array stores its own copy of the string, so s may free its own at the end of each
        // pass.
        SafeArrayPutElement(strings, &i, s.m_str);
    }
    CComVariant stringArray;
    stringArray.vt = VT_ARRAY | VT_BSTR;
    // The variant takes over the array without copying and will free it; add then stores a
    // separate copy.
    stringArray.parray = strings;
    add(stringArray);

    CComPtr<IKItem> item = NewItem(L"{S1}");
    // Properties are named p0, p1 and so on, so the index in a failure message leads back to the
    // value.
    for (size_t i = 0; i < values.size(); ++i)
        Put(item, (L"p" + std::to_wstring(i)).c_str(), kTestNs, values[i]);
    ASSERT_EQ(S_OK, transfer->Send(NewEnum({item}), Int(0)));
    CComPtr<IKEnum> fetched;
    ASSERT_EQ(S_OK, transfer->Receive(NewEnum({NewItem(L"{S1}")}), Int(0), &fetched));
    ASSERT_EQ(1, Count(fetched));
    CComPtr<IKItem> back = At(fetched, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        CComVariant got = Get(back, (L"p" + std::to_wstring(i)).c_str(), kTestNs);
        EXPECT_EQ(values[i].vt, got.vt) << "value " << i;
        EXPECT_TRUE(Same(values[i], got)) << "value " << i;
    }
    // Sending it once more finds it unchanged: nothing was lost on the way in.
    CComPtr<IKTransfer> active;
    MakeDevice(L"SN-P", {2});  // same store, now an active transfer
    active = GetTransfer(L"SN-P");
    CComPtr<TestSubscriber> s = Subscribe(active);
    ASSERT_EQ(S_OK, active->Send(NewEnum({item}), Int(0)));
    // The events are read only once the active transfer is idle, as they need not all be out when
    // Send returns.
    ASSERT_EQ(S_OK, Control(active)->WaitForIdle(kWait));
    std::vector<SeenEvent> events = s->Events();
    // Guards the access to events[1], the event whose item status is checked.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(ITEM_STATUS_IGNORED, StatusOf(events[1]));
}

}  // namespace
}  // namespace ktransfertest
