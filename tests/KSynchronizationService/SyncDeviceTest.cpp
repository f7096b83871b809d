// Whole runs as a client makes them: the service made by class id from the registered
// module, a real store, and the simulated device of the KTransfer module reached through
// its transfer factory; synchronous and asynchronous, with and without the batcher.
#include "SyncServiceTestSupport.h"
#include "common/JVariant.h"

namespace synctest {
namespace {

struct RunMode {
    bool bAsync;
    bool bBatcher;
};

class SyncDeviceTest : public SyncServiceTest, public ::testing::WithParamInterface<RunMode> {
protected:
    void SetUp() override {
        SyncServiceTest::SetUp();
        store = RealStore();
        transfer = MakeDevice(L"SN-E2E", {2, 5});
        control = Control(transfer);
    }

    // One run of a new service over the store; the service is released afterwards, so
    // that whatever the batcher held is committed when the run's results are read.
    HRESULT RunOnce(IKEnum* items, LONG flags, bool bAllowReceive = true,
                    std::function<void()> beforeRelease = {}) {
        CComPtr<IKSynchronization> sync = NewSyncService();
        sink = AdviseSink(sync);
        EXPECT_EQ(S_OK, sync->Init(store, I4(GetParam().bBatcher ? EKSynchronizeFlags_UseDataStoreBatcher : 0)));
        EXPECT_EQ(S_OK, sync->put_AllowReceive(bAllowReceive ? VARIANT_TRUE : VARIANT_FALSE));
        if (GetParam().bAsync) flags |= EKSynchronizeFlags_Asyncronous;
        HRESULT hr = sync->Synchronize(transfer, items, I4(flags));
        if (SUCCEEDED(hr) && GetParam().bAsync) {
            EXPECT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
        }
        EXPECT_EQ(S_OK, control->WaitForIdle(kWaitMs));
        if (beforeRelease) beforeRelease();
        return hr;
    }

    CComPtr<IKItem> DeviceItem(const wchar_t* title) {
        CComPtr<IKItem> item = PCItem();
        Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(title));
        EXPECT_EQ(S_OK, control->PutDeviceItem(item));
        return item;
    }

    CComPtr<IKDataStore> store;
    CComPtr<IKTransfer> transfer;
    CComPtr<IKTransferTestControl> control;
    CComPtr<CEventSink> sink;
};

TEST_P(SyncDeviceTest, SendsThePCItemsAndReceivesTheDevicesAndRecordsWhatWasSynchronized) {
    CComPtr<IKItem> a = Store(store, PCItem()), b = Store(store, PCItem());
    CComPtr<IKItem> d = DeviceItem(L"made on the device");
    // A batched write is reported to the transfer once it is committed.
    ASSERT_EQ(S_OK, RunOnce(NewEnum({a, b}), EKSynchronizeFlags_UpdateTransferItemLinks, true,
                            [&] { EXPECT_TRUE(WaitForSyncType(sink, EKSyncEventType_ItemAddedPC)); }));

    std::set<std::wstring> device = DeviceGuids(transfer);
    EXPECT_EQ(1u, device.count(Canon(GuidOf(a))));
    EXPECT_EQ(1u, device.count(Canon(GuidOf(b))));
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(d))));
    EXPECT_EQ((std::set<std::wstring>{Canon(GuidOf(a)), Canon(GuidOf(b)), Canon(GuidOf(d))}),
              SyncedGuids(store));
    // The received item is linked from the transfer's record, once.
    EXPECT_EQ(1, Count(QueryAll(store, SCHEMA_TYPE_LINK)));

    // The transfer heard of the start of sending and of the received item, each alone.
    std::vector<CComPtr<IKItem>> reports = DeviceCalls(transfer, L"SetItemStatus");
    std::vector<std::wstring> reported;
    for (const CComPtr<IKItem>& r : reports) {
        std::vector<std::wstring> guids = Strings(Get(r, KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS));
        ASSERT_EQ(1u, guids.size());
        reported.push_back(guids[0] == L"StartSend" ? guids[0] : Canon(guids[0]));
    }
    EXPECT_EQ((std::vector<std::wstring>{L"StartSend", Canon(GuidOf(d))}), reported);
}

TEST_P(SyncDeviceTest, ADeviceDeletionEndsTheItemsSynchronizationAndKeepsThePCItem) {
    CComPtr<IKItem> a = Store(store, PCItem());
    ASSERT_EQ(S_OK, RunOnce(NewEnum({a}), 0));
    ASSERT_EQ(1u, SyncedGuids(store).count(Canon(GuidOf(a))));
    ASSERT_EQ(S_OK, control->RemoveDeviceItem(CComBSTR(GuidOf(a).c_str())));

    ASSERT_EQ(S_OK, RunOnce(NewEnum({a}), 0));
    EXPECT_EQ(0u, SyncedGuids(store).count(Canon(GuidOf(a))));
    EXPECT_EQ(1u, StoredGuids(store).count(Canon(GuidOf(a))));
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_ItemDeletedTransfer));
}

TEST_P(SyncDeviceTest, APCDeletionOfASynchronizedItemReachesTheDevice) {
    CComPtr<IKItem> a = Store(store, PCItem()), b = Store(store, PCItem());
    ASSERT_EQ(S_OK, RunOnce(NewEnum({a, b}), 0, false));
    ASSERT_EQ(1u, DeviceGuids(transfer).count(Canon(GuidOf(b))));
    ASSERT_EQ(S_OK, store->Delete(b));

    ASSERT_EQ(S_OK, RunOnce(NewEnum({a}), 0, false));
    std::set<std::wstring> device = DeviceGuids(transfer);
    EXPECT_EQ(1u, device.count(Canon(GuidOf(a))));
    EXPECT_EQ(0u, device.count(Canon(GuidOf(b))));
    // The second run had nothing to send but the deletion.
    std::vector<CComPtr<IKItem>> sends = DeviceCalls(transfer, L"Send");
    ASSERT_EQ(2u, sends.size());
    EXPECT_EQ(std::vector<std::wstring>{GuidOf(b)},
              Strings(Get(sends.back(), KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS)));
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncDeviceTest,
                         ::testing::Values(RunMode{false, false}, RunMode{true, false},
                                           RunMode{false, true}, RunMode{true, true}),
                         [](const ::testing::TestParamInfo<RunMode>& info) {
                             return std::string(info.param.bAsync ? "Async" : "Sync") +
                                    (info.param.bBatcher ? "Batched" : "Direct");
                         });

}  // namespace
}  // namespace synctest
