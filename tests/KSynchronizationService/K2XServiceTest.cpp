// K2XService as an object: made by class id from the registered module, its interfaces,
// the methods it leaves unimplemented, the transfer-type check, the transfer record, and
// where its transcoding results go.
#include <sys/stat.h>

#include <functional>

#include "K2XTestSupport.h"
#include "platform/Host.h"

namespace k2xtest {
namespace {

// Adds no service or store of its own, because the tests differ in whether the service is given a
// store at all; NewK2X(nullptr) leaves it without one.
class K2XServiceTest : public K2XTest {};

TEST_F(K2XServiceTest, AnswersItsInterfacesAndGivesErrorInfoForIKSynchronizationOnly) {
    CComPtr<IKSynchronization> k2x = NewK2X(nullptr);
    ASSERT_TRUE(k2x);
    // Each CComQIPtr asks the object for the interface and stays null if it is refused, so the
    // check below covers all three requests.
    CComQIPtr<IDispatch> dispatch(k2x);
    CComQIPtr<IConnectionPointContainer> container(k2x);
    CComQIPtr<ISupportErrorInfo> errorInfo(k2x);
    EXPECT_TRUE(dispatch && container && errorInfo);
    EXPECT_EQ(S_OK, errorInfo->InterfaceSupportsErrorInfo(IID_IKSynchronization));
    // S_FALSE is how this interface says no. It is a success code, so the test compares the exact
    // value and does not use FAILED.
    EXPECT_EQ(S_FALSE, errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch));
}

TEST_F(K2XServiceTest, TheFiveUnimplementedMethodsFailWith1012AndWriteNoOutput) {
    CComPtr<IKSynchronization> k2x = NewK2X(RealStore());
    CComPtr<IKItem> item = NewItem(L"{00000000-0000-0000-0000-0000000000A1}");
    // One row per method, so that they all go through the same checks of code, text and output.
    struct Case {
        const char* name;
        // The output is passed as void** so that methods with different output types fit one
        // signature. SetItemSyncState has no output and ignores it, which makes the null check at
        // the end hold for it trivially.
        std::function<HRESULT(void**)> call;
    };
    const Case cases[] = {
        {"Add",
         [&](void** out) {
             return k2x->Add(item, CKServiceCalls::Missing(), CKServiceCalls::Missing(),
                             reinterpret_cast<LONG*>(out));
         }},
        {"MergeItems",
         [&](void** out) {
             return k2x->MergeItems(item, item, 0, reinterpret_cast<IKItem**>(out));
         }},
        {"CreateSyncSubset",
         [&](void** out) {
             return k2x->CreateSyncSubset(item, NewEnum(), CKServiceCalls::Missing(),
                                          reinterpret_cast<IKEnum**>(out));
         }},
        {"SetItemSyncState",
         [&](void**) { return k2x->SetItemSyncState(item, item, 1.0, CKServiceCalls::Missing()); }},
        {"GetTransferItemFromUID",
         [&](void** out) {
             return k2x->GetTransferItemFromUID(CComBSTR(L"uid"), reinterpret_cast<IKItem**>(out));
         }},
    };
    for (const Case& c : cases) {
        // Starts as null for each row, so that a value written by the method shows up afterwards.
        void* out = nullptr;
        EXPECT_EQ(E_EXCEPTION_XML, c.call(&out)) << c.name;
        // Fetched once right after the call and then used for both checks, since the error
        // information is tied to the latest failure on this thread.
        CJException chain = ErrorChain();
        EXPECT_EQ(1012, LastCode(chain)) << c.name;
        EXPECT_EQ(L"Unimplemented.", EntryText(chain, 0, L"description")) << c.name;
        EXPECT_EQ(nullptr, out) << c.name;
    }
}

TEST_F(K2XServiceTest, SetRemoteItemDeleteAndAbortWithoutATransferDoNothing) {
    CComPtr<IKSynchronization> k2x = NewK2X(RealStore());
    EXPECT_EQ(S_OK, k2x->SetRemoteItemDelete(NewItem(L"{00000000-0000-0000-0000-0000000000B1}"),
                                             CComVariant(2)));
    // No run has been started on this object, so there is nothing to abort and the call succeeds
    // as a no-op.
    EXPECT_EQ(S_OK, k2x->Abort());
}

TEST_F(K2XServiceTest, RefusesTransfersThatAreNotVistraneBeforeBindingAnything) {
    struct Case {
        const wchar_t* type;
        bool prepare;
    };
    // Three type strings, each sent through both entry points, since both have to make the check
    // themselves.
    const Case cases[] = {{L"Vistrane", false}, {L"sync", false}, {L"", false},
                          {L"Vistrane", true},  {L"sync", true},  {L"", true}};
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own store and serial number, store0 with SN-T0, store1 with SN-T1 and
        // so on, so a record made in one case cannot be counted in another. The number is raised
        // only on the next line, which keeps the two in step.
        CComPtr<IKDataStore> store = RealStore("store" + std::to_string(n));
        Device device = MakeDevice(L"SN-T" + std::to_wstring(n++), c.type);
        CComPtr<IKSynchronization> k2x = NewK2X(store);
        // Drops whatever was logged while the device and the service were set up, so the zero
        // counts below speak of the refused call alone.
        ASSERT_EQ(S_OK, device.control->ClearCallLog());
        CComPtr<IKEnum> prepared;
        // Synchronize is called in its asynchronous form, so the refusal has to come from the call
        // itself and not from an event later on.
        HRESULT hr = c.prepare ? k2x->PrepareForSynchronize(device.transfer, NewEnum(),
                                                            CComVariant(1), &prepared)
                               : k2x->Synchronize(device.transfer, NewEnum(), CComVariant(1));
        EXPECT_EQ(E_EXCEPTION_XML, hr) << c.type;
        CJException chain = ErrorChain();
        EXPECT_EQ(57006, LastCode(chain)) << c.type;
        EXPECT_EQ(L"KC must have Vistrane 1.x or 2.x installed.",
                  EntryText(chain, 0, L"description"));
        EXPECT_EQ(nullptr, prepared.p);
        // Nothing bound: the transfer was not asked anything, no record was made.
        for (const wchar_t* method : {L"QueryCapability", L"Send", L"AllowReceive"})
            EXPECT_EQ(0u, LoggedCalls(device.control, method)) << c.type;
        // A transfer that was accepted would get a record in the store, as GetTransferItem makes
        // one; a refused one must leave the store as it was.
        EXPECT_EQ(0, Count(QueryAll(store, SCHEMA_TYPE_SYNCTRANSFER))) << c.type;
    }
}

TEST_F(K2XServiceTest, SynchronizeBeforeInitFailsWithEPointerAndStartsNothing) {
    Device device = MakeDevice(L"SN-NOINIT");
    // Without a store the service is never initialised, which is the state under test.
    CComPtr<IKSynchronization> k2x = NewK2X(nullptr);
    ASSERT_EQ(S_OK, device.control->ClearCallLog());
    EXPECT_EQ(E_EXCEPTION_XML, k2x->Synchronize(device.transfer, NewEnum(), CComVariant(0)));
    CJException chain = ErrorChain();
    // The call itself returns the general chain code; E_POINTER is to be looked for inside the
    // chain.
    EXPECT_TRUE(chain.HasErrorCode(L"errorcode", static_cast<LONG>(E_POINTER)));
    EXPECT_EQ(0u, LoggedCalls(device.control, L"Send"));
}

TEST_F(K2XServiceTest, GetTransferItemAddsARecordOfTheUIDOnceAndFindsItAfterwards) {
    CComPtr<IKDataStore> store = RealStore();
    Device device = MakeDevice(L"SN-REC");
    CComPtr<IKSynchronization> k2x = NewK2X(store);
    CComPtr<IKItem> first, second;
    ASSERT_EQ(S_OK, k2x->GetTransferItem(device.transfer, &first));
    EXPECT_EQ(L"uid-SN-REC",
              CJVariant::ToString(Get(first, SYNCTRANSFER_PROPERTY_TRANSFERUID, SYNC_NS)));
    // A new record carries the UID but no accepted types; that property is absent, not merely
    // empty.
    EXPECT_FALSE(Has(first, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS));
    // The second call has to find the stored record by its UID. The single record and the equal
    // GUIDs below show that it neither added another nor handed out an unrelated item.
    ASSERT_EQ(S_OK, k2x->GetTransferItem(device.transfer, &second));
    CComPtr<IKEnum> records = QueryAll(store, SCHEMA_TYPE_SYNCTRANSFER);
    ASSERT_EQ(1, Count(records));
    EXPECT_EQ(GuidOf(At(records, 0)), GuidOf(second));
    EXPECT_EQ(GuidOf(first), GuidOf(second));
}

TEST_F(K2XServiceTest, GetTransferItemOfATransferWithoutUIDFailsWith57008) {
    CallLog log;
    CFakeTransfer* fake = nullptr;
    CComPtr<IKTransfer> transfer = NewFakeTransfer(&fake, L"T", log);
    CComPtr<IKProperties> properties;
    ASSERT_EQ(S_OK, fake->configuration->get_Properties(&properties));
    // Takes only the UID away, so the failure can be put down to that one property and not to a
    // transfer without a configuration.
    ASSERT_EQ(S_OK, properties->Remove(CComBSTR(TRANSFER_CONFIG_PROPERTY_UID),
                                       CComBSTR(TRANSFER_CONFIG_NS)));
    CComPtr<IKSynchronization> k2x = NewK2X(RealStore());
    CComPtr<IKItem> record;
    EXPECT_EQ(E_EXCEPTION_XML, k2x->GetTransferItem(transfer, &record));
    EXPECT_EQ(57008, LastCode(ErrorChain()));
    // No record is handed out, not even an incomplete one.
    EXPECT_EQ(nullptr, record.p);
}

TEST_F(K2XServiceTest, TranscodingResultsGoToAnOwnerOnlyFolderBelowThePlatformFolder) {
    // A folder of that name in the shared temporary folder is never used.
    std::string planted =
        std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/QuarrinTranscodingResults";
    CComPtr<IKDataStore> store = RealStore();
    StoreImage(store, L"{00000000-0000-0000-0000-0000000000C1}", WriteJpeg("c1.jpg"));
    Device device = MakeDevice(L"SN-RES");
    CComPtr<IKSynchronization> k2x = NewK2X(store);
    // A synchronous run, so the folder has been made by the time the call returns.
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, QueryAll(store, L"Item*"), CComVariant(0)));

    std::string folder = PlatformDir() + "/QuarrinTranscodingResults";
    struct stat info {};
    // lstat does not follow links, so a symbolic link of that name would fail the directory check
    // below even if it led to a folder.
    ASSERT_EQ(0, lstat(folder.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Nobody else may enter the folder it lies in, so nobody else reaches the results.
    struct stat parent {};
    ASSERT_EQ(0, stat(PlatformDir().c_str(), &parent));
    // 077 picks out the rights of group and others. A mode of 0700 leaves 0, while 0750 would
    // leave 050 and fail.
    EXPECT_EQ(0u, parent.st_mode & 077);
    // The results folder must belong to the same user as the folder above it.
    EXPECT_EQ(parent.st_uid, info.st_uid);
    struct stat tmp {};
    // lstat has to fail here, meaning that nothing of that name exists, not even a dangling link.
    // A folder left there by something else would fail this check as well.
    EXPECT_NE(0, lstat(planted.c_str(), &tmp)) << "made in the shared temporary folder";
}

}  // namespace
}  // namespace k2xtest
