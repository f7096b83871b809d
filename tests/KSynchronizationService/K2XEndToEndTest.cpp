// Whole K2X runs as a client makes them: the module registered by regsvr, the device
// made by corvane-device, K2XService created by class id. The PC's images reach the
// device as transcoded copies, a second run sends nothing that is not pending, and an
// abort from the client in the middle of an exchange ends the run cleanly.
#include <future>

#include "K2XTestSupport.h"
#include "ModuleRegistration.h"
#include "SyncServiceTestSupport.h"
#include "platform/Host.h"

namespace k2xtest {
namespace {

// Gives the tool's exit code, or -1 when the shell did not exit normally, for example because a
// signal ended it. The output is thrown away, so a failing caller sees just the number. A tool
// that ends with exit(3) gives 3 here, not the raw wait status.
int RunTool(const std::string& commandLine) {
    std::string command = commandLine + " > /dev/null 2>&1";
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A subscriber of the device's transfer that holds the device's event thread at the first
// item-sent event until it is let go, so that the client can act mid-exchange.
class ATL_NO_VTABLE CHoldingSink : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKEventSink {
public:
    BEGIN_COM_MAP(CHoldingSink)
    COM_INTERFACE_ENTRY(IKEventSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    STDMETHOD(GetTypeInfoCount)(UINT* p) override {
        *p = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Runs on the thread that delivers the transfer's events, so blocking in here is what stops
    // the exchange. An argument that is no IKItem leaves the smart pointer null and is passed
    // over.
    STDMETHOD(Invoke)
    (DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        CComQIPtr<IKItem> event(params->rgvarg[0].punkVal);
        if (!m_bHeld && event &&
            CJVariant::ToInt(Get(event, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS)) ==
                TRANSFER_EVENT_TYPE_ITEMSENT) {
            // Set before the wait, so later item-sent events go straight through. Without it a
            // second event would call set_value again on the same promise, which throws.
            m_bHeld = true;
            // Must come before the wait: the test lets this thread go only after it has seen this
            // signal, so the other order would leave both sides waiting.
            entered.set_value();
            released.wait();
        }
        return S_OK;
    }

    std::promise<void> entered;
    // Has to be assigned before the sink is advised, because waiting on a shared_future without a
    // state is undefined. It also becomes ready if the test returns early and its promise is
    // destroyed, so the held thread does not hang.
    std::shared_future<void> released;

private:
    bool m_bHeld = false;
};

class K2XEndToEndTest : public K2XTest {
protected:
    // Calls ServiceTest::SetUp directly and passes over K2XTest's own step, since registration and
    // the device come from the real command line tools here. The order matters: modules first,
    // then the device, then the objects that look them up.
    void SetUp() override {
        ServiceTest::SetUp();
        std::string bin = CORVANE_BUILD_BIN_DIR;
        // The paths are quoted for the shell because a build folder may hold spaces. A failed
        // assertion leaves SetUp at once, and the streamed name tells which module it was.
        for (const char* name : {"KTranscodeServer", "KSynchronizationService"})
            ASSERT_EQ(0, RunTool("'" + bin + "/regsvr' -s '" + testsupport::ModulePath(name) + "'"))
                << name;
        ASSERT_EQ(0, RunTool("'" + bin +
                             "/corvane-device' create SN-E2E --name vistrane --transfer-type "
                             "vistrane --uid {E2E0E2E0-0000-4000-8000-000000000001} --product-code "
                             "PC-E2E --capabilities 2,5"));
        device = FindDevice(L"SN-E2E");
        store = RealStore();
        k2x = NewK2X(store);
        // Advised before any test starts a run, so the counts of Completed events start from zero.
        sink = AdviseSink(k2x);
        // The record stands for the transfer in the store. Tests pass it to Synchronize in place
        // of a list of items, and the links that leave from it say what is to be sent.
        ASSERT_EQ(S_OK, k2x->GetTransferItem(device.transfer, &record));
    }

    // Items waiting for the device: one link from the transfer's record to each.
    void Pending(const std::wstring& guid) {
        // The counter is raised first, so the links get G(1001), G(1002) and so on, clear of the
        // small numbers the tests give to their own items and links.
        StoreLink(store, G(1000 + ++m_nLinks), GuidOf(record), guid);
    }
    // GUIDs are brought to canonical form so that they compare equal to G(n) whatever case the
    // device returns. The failed call is a non-fatal expectation, hence the null check in the
    // loop, which then gives an empty list.
    std::vector<std::wstring> DeviceItems() {
        CComPtr<IKEnum> items;
        EXPECT_EQ(S_OK, device.control->GetDeviceItems(VARIANT_FALSE, &items));
        std::vector<std::wstring> guids;
        for (LONG i = 0; items && i < Count(items); ++i)
            guids.push_back(CKServiceCalls::CanonicalGUID(GuidOf(At(items, i))));
        return guids;
    }

    Device device;
    CComPtr<IKDataStore> store;
    CComPtr<IKSynchronization> k2x;
    CComPtr<CEventSink> sink;
    CComPtr<IKItem> record;

private:
    int m_nLinks = 0;
};

TEST_F(K2XEndToEndTest, PCImagesReachTheDeviceAsCopiesAndASecondRunSendsNothingMore) {
    StoreImage(store, G(1), WriteJpeg("holiday.jpg", {"Summer"}));
    StoreImage(store, G(2), WritePng("beach.png"), kPngType);
    StorePlain(store, G(3), MIMETYPE_TAG);
    // Only the two pictures are made pending. The tag must reach the device through this link,
    // which is why it counts among the four items below.
    StoreLink(store, G(11), G(1), G(3));
    Pending(G(1));
    Pending(G(2));
    // The device is read as soon as this call returns. The abort test passes 1 as the last
    // argument instead and has to wait for events.
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({record}), CComVariant(0)));

    std::vector<std::wstring> onDevice = DeviceItems();
    ASSERT_EQ(4u, onDevice.size());  // two copies, the re-pointed link, the tag
    for (const std::wstring& guid : onDevice) {
        EXPECT_NE(G(1), guid);
        EXPECT_NE(G(2), guid);
    }
    EXPECT_NE(onDevice.end(), std::find(onDevice.begin(), onDevice.end(), G(3)));
    // The copies' files went with them.
    CComPtr<IKEnum> items;
    ASSERT_EQ(S_OK, device.control->GetDeviceItems(VARIANT_FALSE, &items));
    size_t withFiles = 0;
    // Has gives a bool, so the sum counts the items that carry the property: the two copies, but
    // not the link or the tag.
    for (LONG i = 0; i < Count(items); ++i)
        withFiles += Has(At(items, i), TRANSCODE_PROPERTY_TRANSCODED, TRANSCODE_NS);
    EXPECT_EQ(2u, withFiles);
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 1));
    EXPECT_EQ(0, Count(CKServiceCalls::Query(
                     store, L"Link*",
                     CKServiceCalls::Comparison(L"Link", L"FromGUID", L" = ", GuidOf(record)))));

    // Nothing is pending any more: the second run sends nothing and the device keeps what
    // it has.
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({record}), CComVariant(0)));
    // Compares the order as well as the content, so an item that was removed and sent again in
    // another place would show up too.
    EXPECT_EQ(onDevice, DeviceItems());
    std::vector<std::vector<std::wstring>> sends = LoggedGuids(device.control, L"Send");
    // The second run still makes its Send call, but with an empty list. Counting calls alone would
    // therefore not show that nothing was sent.
    ASSERT_EQ(2u, sends.size());
    EXPECT_TRUE(sends[1].empty());
    EXPECT_TRUE(EventsOfType(sink, EKSyncEventType_Error).empty());
}

TEST_F(K2XEndToEndTest, WhatTheDeviceSendsLandsInTheStoreOnceAndASecondRunChangesNothing) {
    // A picture naming an album, then its context: a tag, a contact, and the links to them.
    CComPtr<IKItem> picture = NewItem(G(201));
    Put(picture, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(kJpegType));
    Put(picture, METADATA_PROPERTY_URI, METADATA_NS,
        CComVariant(WriteJpeg("device.jpg", {"Summer"}).c_str()));
    // The type is given explicitly because a plain double would make a VT_R8 variant and not a
    // date. The fraction .25 is six in the morning.
    Put(picture, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(45100.25, VT_DATE));
    CComPtr<IKItem> tag = NewItem(G(202));
    Put(tag, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(MIMETYPE_TAG));
    Put(tag, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(L"Beach"));
    CComPtr<IKItem> contact = NewItem(G(203));
    ASSERT_EQ(S_OK, contact->put_SchemaType(CComBSTR(L"ContactContext")));
    Put(contact, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(MIMETYPE_CONTACTCONTEXT));
    Put(contact, L"Number", METADATA_NS, CComVariant(L"+44 20 7946 0000"));
    std::vector<CComPtr<IKItem>> sent = {picture, tag, contact};
    // Makes link 211 from the picture to tag 202 and link 212 from the picture to contact 203.
    // They are appended last, so the device holds both ends before the links.
    for (auto [guid, to] : {std::pair{211, 202}, std::pair{212, 203}}) {
        CComPtr<IKItem> link = NewItem(G(guid));
        ASSERT_EQ(S_OK, link->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK)));
        Put(link, METADATA_PROPERTY_FROMGUID, METADATA_NS, CComVariant(G(201).c_str()));
        Put(link, METADATA_PROPERTY_TOGUID, METADATA_NS, CComVariant(G(to).c_str()));
        sent.push_back(link);
    }
    for (IKItem* item : sent) ASSERT_EQ(S_OK, device.control->PutDeviceItem(item));

    ASSERT_EQ(S_OK, k2x->put_AllowReceive(VARIANT_TRUE));
    // No items are passed, so this run has nothing of the PC's to send and what it changes comes
    // from the device.
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, nullptr, CKServiceCalls::Missing()));
    auto find = [&](const wchar_t* selector, const wchar_t* type, const wchar_t* property,
                    const std::wstring& value) {
        return CKServiceCalls::Query(store, selector,
                                     CKServiceCalls::Comparison(type, property, L" = ", value));
    };
    EXPECT_EQ(1, Count(find(L"Item*", L"Item", L"GUID", G(201))));
    EXPECT_EQ(1, Count(find(L"Item*", L"Item", L"Title", L"Beach")));
    EXPECT_EQ(1, Count(find(L"ContactContext", L"ContactContext", L"Number", L"+44 20 7946 0000")));
    // Two, not three: the album's link runs from the album to the picture, so a search by the
    // picture as its start finds just the links to the tag and the contact.
    CComPtr<IKEnum> links = find(L"Link*", L"Link", L"FromGUID", G(201));
    EXPECT_EQ(2, Count(links));
    CComPtr<IKEnum> albums = find(L"Album*", L"Album", L"Title", L"Summer");
    ASSERT_EQ(1, Count(albums));
    CComPtr<IKEnum> related = find(L"Link*", L"Link", L"FromGUID", GuidOf(At(albums, 0)));
    ASSERT_EQ(1, Count(related));
    EXPECT_EQ(G(201), CKServiceCalls::CanonicalGUID(CJVariant::ToString(
                          Get(At(related, 0), METADATA_PROPERTY_TOGUID, METADATA_NS))));
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 1));

    // The device has nothing new: the store stays as it is.
    LONG nItems = Count(QueryAll(store, L"Item*"));
    LONG nLinks = Count(QueryAll(store, L"Link*"));
    size_t nAdded = EventsOfType(sink, EKSyncEventType_ItemAddedPC).size();
    ASSERT_EQ(S_OK, k2x->put_AllowReceive(VARIANT_TRUE));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, nullptr, CKServiceCalls::Missing()));
    // The sink keeps the events of both runs, so the second end is the second Completed event.
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 2));
    EXPECT_EQ(nItems, Count(QueryAll(store, L"Item*")));
    EXPECT_EQ(nLinks, Count(QueryAll(store, L"Link*")));
    EXPECT_EQ(nAdded, EventsOfType(sink, EKSyncEventType_ItemAddedPC).size());
    EXPECT_TRUE(EventsOfType(sink, EKSyncEventType_Error).empty());
}

TEST_F(K2XEndToEndTest, AnAbortMidExchangeEndsTheRunCleanlyAndTheNextRunWorks) {
    for (int n = 1; n <= 4; ++n) {
        StorePlain(store, G(n), L"text/plain");
        Pending(G(n));
    }
    CComObject<CHoldingSink>* holder = nullptr;
    ASSERT_EQ(S_OK, CComObject<CHoldingSink>::CreateInstance(&holder));
    // CreateInstance returns an object with a reference count of zero. This reference keeps it
    // alive until the test ends, also after the unadvise.
    CComPtr<IUnknown> keep(holder->GetUnknown());
    std::promise<void> release;
    holder->released = release.get_future().share();
    std::future<void> entered = holder->entered.get_future();
    DWORD cookie = 0;
    // Advised on the transfer itself and not on the K2X object, since it is the device's exchange
    // that has to be held.
    ASSERT_EQ(S_OK, AtlAdvise(device.transfer, holder->GetUnknown(), IID_IKEventSink, &cookie));

    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({record}), CComVariant(1)));
    ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::milliseconds(kWaitMs)));
    // The event thread is still blocked here, so Abort has to return without waiting for it.
    // Releasing the thread first would let the exchange run on and perhaps finish before the
    // abort.
    EXPECT_EQ(S_OK, k2x->Abort());
    release.set_value();
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 1));
    // Completed tells that the service is done. The device must be idle too before its items are
    // counted, or the number could still change.
    ASSERT_EQ(S_OK, device.control->WaitForIdle(kWaitMs));
    EXPECT_LT(DeviceItems().size(), 4u);
    std::vector<LONG> ends;
    for (LONG type : EventTypes(sink))
        if (type == EKSyncEventType_Aborted || type == EKSyncEventType_Completed ||
            type == EKSyncEventType_Error)
            ends.push_back(type);
    // Exactly one Aborted followed by one Completed, and no Error: an abort is not reported as a
    // failure.
    EXPECT_EQ((std::vector<LONG>{EKSyncEventType_Aborted, EKSyncEventType_Completed}), ends);
    ASSERT_EQ(S_OK, AtlUnadvise(device.transfer, IID_IKEventSink, cookie));

    // The run is over for the object: the next one binds again and sends what is left.
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, NewEnum({record}), CComVariant(0)));
    // Four in all over both runs: what arrived before the abort plus the rest. The pending links
    // of undelivered items must have survived for this to hold.
    EXPECT_EQ(4u, DeviceItems().size());
    EXPECT_EQ(2u, LoggedCalls(device.control, L"Send"));
}

}  // namespace
}  // namespace k2xtest
