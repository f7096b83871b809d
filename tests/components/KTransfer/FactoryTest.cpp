// The transfer factory and what each transfer tells about itself.
#include "TransferTestSupport.h"

namespace ktransfertest {
namespace {

// Each test writes device configurations with MakeDevice and then asks the COM factory for
// transfers, because a query can only find what was written before it. Most tests go through the
// GetTransfer and GetTransfers helpers; the test of refused queries creates the factory itself, so
// that it sees the failing HRESULT and the error text. InfoOf gets from a transfer to its
// self-description by QueryInterface, and NameOf builds on it to tell the transfers of a list
// apart.
class FactoryTest : public TransferTest {};

CComPtr<IKTransferInfo> InfoOf(IUnknown* p) {
    CComPtr<IKTransferInfo> info;
    EXPECT_EQ(S_OK, p->QueryInterface(IID_IKTransferInfo, reinterpret_cast<void**>(&info)));
    return info;
}

std::wstring NameOf(IUnknown* p) {
    CComBSTR name;
    EXPECT_EQ(S_OK, InfoOf(p)->get_Name(&name));
    // A null BSTR is a valid empty string in COM, but std::wstring must not be built from a null
    // pointer.
    return name.m_str ? std::wstring(name.m_str) : L"";
}

TEST_F(FactoryTest, FindsTheTransfersOfTheSerialNumberInKeyOrder) {
    // Written neither in order nor in one case: a case-sensitive sort would put "Sync" before
    // "archive", as capital letters have lower codes.
    MakeDevice(L"SN-1", {2}, L"vistrane");
    MakeDevice(L"SN-1", {2}, L"Sync");
    MakeDevice(L"SN-1", {3}, L"archive");
    MakeDevice(L"SN-2", {2}, L"sync");

    // The second round shows that a query changes neither the set of transfers nor their order.
    for (int round = 0; round < 2; ++round) {
        CComPtr<IKEnum> transfers = GetTransfers(L"sn-1");  // serial numbers ignore case
        ASSERT_EQ(3, Count(transfers));
        EXPECT_EQ(L"archive", NameOf(ElementAt(transfers, 0)));
        EXPECT_EQ(L"Sync", NameOf(ElementAt(transfers, 1)));
        EXPECT_EQ(L"vistrane", NameOf(ElementAt(transfers, 2)));
    }
    EXPECT_EQ(1, Count(GetTransfers(L"SN-2")));
}

TEST_F(FactoryTest, FindsNothingForAnUnknownDeviceOrAnotherEnumerator) {
    MakeDevice(L"SN-1", {2});
    struct Case {
        const wchar_t* serial;
        const wchar_t* enumerator;
    } cases[] = {
        {L"SN-404", nullptr},
        {L"", nullptr},
        {L"SN-1\\sync", nullptr},
        {L"SN-1", L"{00000000-1111-2222-3333-444444444444}"},
    };
    for (const Case& c : cases) {
        CComPtr<IKEnum> transfers = GetTransfers(c.serial, c.enumerator);
        // No match is an empty list with a valid pointer, not a null one.
        ASSERT_TRUE(transfers);
        EXPECT_EQ(0, Count(transfers)) << platform::ToUtf8(c.serial);
    }
}

TEST_F(FactoryTest, RefusesAQueryWithoutSerialNumberOrWithABadEnumerator) {
    CComPtr<IKTransferFactory> factory;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KTransferFactory, nullptr, CLSCTX_ALL,
                                     IID_IKTransferFactory, reinterpret_cast<void**>(&factory)));
    CComPtr<IKEnum> transfers;
    // An item without the serial number property is an invalid query, whereas an unknown serial
    // number merely finds nothing.
    CComPtr<IKItem> empty = NewItem();
    EXPECT_EQ(E_INVALIDARG, factory->GetTransfers(empty, Missing(), &transfers));
    CComPtr<IKItem> bad = NewItem();
    Put(bad, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS, L"SN-1");
    Put(bad, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, TRANSFER_CONFIG_NS, L"not a class id");
    EXPECT_EQ(E_INVALIDARG, factory->GetTransfers(bad, Missing(), &transfers));
    CComPtr<IErrorInfo> error;
    // GetErrorInfo hands over the calling thread's error object and clears it, so it is read right
    // after the refused call, on the same thread.
    ASSERT_EQ(S_OK, GetErrorInfo(0, &error));
    CComBSTR description;
    error->GetDescription(&description);
    EXPECT_NE(std::wstring(description.m_str).find(L"not a class id"), std::wstring::npos);
}

TEST_F(FactoryTest, TransferTellsItsConfiguration) {
    ktransfer::TransferConfig config = MakeDevice(L"SN-7", {1, 2, 5, 7}, L"vistrane");
    // MakeDevice has already written the device, so the changed fields only count once they are
    // written again, before the transfer is fetched.
    config.transferType = L"vistrane";
    config.acceptedTypes = {L"image/jpeg", L"*"};
    ktransfer::WriteTransfer(config);

    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-7");
    ASSERT_TRUE(transfer);
    CComPtr<IKTransferInfo> info = InfoOf(transfer);
    CComBSTR serial, type;
    ASSERT_EQ(S_OK, info->get_SerialNumber(&serial));
    ASSERT_EQ(S_OK, info->get_TransferType(&type));
    EXPECT_STREQ(L"SN-7", serial);
    EXPECT_STREQ(L"vistrane", type);
    CComVariant types;
    ASSERT_EQ(S_OK, info->get_AcceptedTypes(&types));
    EXPECT_EQ(VT_ARRAY | VT_BSTR, types.vt);
    EXPECT_EQ((std::vector<std::wstring>{L"image/jpeg", L"*"}), Strings(types));

    CComPtr<IKItem> configuration;
    ASSERT_EQ(S_OK, info->get_Configuration(&configuration));
    EXPECT_EQ(
        L"uid-SN-7-vistrane",
        std::wstring(Get(configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS).bstrVal));
    EXPECT_EQ(
        L"PC-vistrane",
        std::wstring(
            Get(configuration, TRANSFER_CONFIG_PROPERTY_PRODUCTCODE, TRANSFER_CONFIG_NS).bstrVal));
    // The same item every time: what is written into it is seen by the transfer.
    CComPtr<IKItem> again;
    ASSERT_EQ(S_OK, info->get_Configuration(&again));
    EXPECT_EQ(configuration.p, again.p);

    // Capabilities are numbered from 1 and the array from 0: the configured 1, 2, 5 and 7 are the
    // true entries at 0, 1, 4 and 6.
    const bool expected[] = {true, true, false, false, true, false, true};
    for (LONG n = 1; n <= 7; ++n) {
        VARIANT_BOOL answer = VARIANT_FALSE;
        ASSERT_EQ(S_OK, transfer->QueryCapability(n, &answer));
        EXPECT_EQ(expected[n - 1], answer != VARIANT_FALSE) << "capability " << n;
    }
    VARIANT_BOOL answer;
    // 8 and 0 lie just outside 1 to 7 and are errors, not capabilities answered with no.
    EXPECT_EQ(E_INVALIDARG, transfer->QueryCapability(8, &answer));
    EXPECT_EQ(E_INVALIDARG, transfer->QueryCapability(0, &answer));
}

TEST_F(FactoryTest, TransferIsAConnectionPointContainerForEventSinks) {
    MakeDevice(L"SN-1", {2});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-1");
    ASSERT_TRUE(transfer);
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, transfer->QueryInterface(IID_IConnectionPointContainer,
                                             reinterpret_cast<void**>(&container)));
    CComPtr<IConnectionPoint> point;
    EXPECT_EQ(S_OK, container->FindConnectionPoint(IID_IKEventSink, &point));
    CComPtr<TestSubscriber> subscriber = TestSubscriber::Make();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(subscriber->GetUnknown(), &cookie));
    // The cookie from Advise is what identifies this connection; Unadvise ends it and drops the
    // point's reference to the subscriber.
    EXPECT_EQ(S_OK, point->Unadvise(cookie));
}

}  // namespace
}  // namespace ktransfertest
