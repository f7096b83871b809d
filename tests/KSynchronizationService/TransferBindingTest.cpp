// Binding a transfer to the service base and letting it go again: what is read and
// written, in which order, against a recording transfer and store and against the
// simulated device of the transfer component.
#include <vector>

#include "DeviceConfig.h"
#include "ServiceTestSupport.h"

namespace servicetest {
namespace {

using Entries = std::vector<std::wstring>;

// The calls of one complete first binding of transfer `name` with both configuration
// values present: the enumeration is made before the subscription.
Entries FirstBindCalls(const std::wstring& name) {
    // The store is asked for its ID only after the four configuration reads, and the configuration
    // is fetched once more afterwards. That last fetch belongs to writing the store's ID into the
    // transfer as client ID, so a change in the order of these steps breaks every test that
    // compares against this list.
    Entries calls = {name + L":AcceptedTypes",
                     name + L":Configuration",
                     name + L":Configuration",
                     name + L":Configuration",
                     name + L":Configuration",
                     L"Store:Info",
                     L"Store:ID",
                     name + L":Configuration"};
    // All seven capabilities are asked one by one in ascending order, whichever of them the
    // transfer has.
    for (int n = 1; n <= 7; ++n) calls.push_back(name + L":QueryCapability " + std::to_wstring(n));
    calls.push_back(L"new KEnum");
    calls.push_back(name + L":Advise");
    return calls;
}

// Gives each test a service that already has a store, and a class object for CLSID_KEnum that
// writes to the same log as the fakes. Making an enumeration thus shows up in order between the
// calls on transfer and store. Tests that care about one step clear the log just before it.
class TransferBindingTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The smart pointer keeps the service alive; raw is a plain pointer to the same object,
        // for reaching its members, and is valid only while service holds its reference.
        service = NewService(&raw);
        // Binding needs a store to take the client ID from. Without one InitTransfer fails with
        // E_POINTER, as a test below shows.
        raw->m_piDS = NewFakeStore(log);
        enumFactory = std::make_unique<CRecordingFactory>(CLSID_KEnum, L"KEnum", log);
        enumRegistration = std::make_unique<CScopedClassObject>(CLSID_KEnum, enumFactory.get());
    }
    void TearDown() override {
        // The service goes first, while the class object and the log still exist. The registration
        // is reset before the factory because it was handed a plain pointer to it.
        service.Release();
        enumRegistration.reset();
        enumFactory.reset();
        ServiceTest::TearDown();
    }

    // Returns the exception by value so that the caller can look at its entries. If nothing is
    // thrown, the test is marked as failed but goes on with an empty exception.
    CJException BindFailure(IKTransfer* piTransfer) {
        try {
            raw->InitTransfer(piTransfer);
        } catch (const CJException& e) {
            return e;
        }
        ADD_FAILURE() << "InitTransfer did not fail";
        return CJException();
    }

    // Declared first and so destroyed last: the store, the factory and the fake transfers write to
    // it for as long as they are in use.
    CallLog log;
    CTestService* raw = nullptr;
    CComPtr<IUnknown> service;
    std::unique_ptr<CRecordingFactory> enumFactory;
    std::unique_ptr<CScopedClassObject> enumRegistration;
};

TEST_F(TransferBindingTest, FirstBindingReadsWritesAndSubscribesInOrder) {
    CFakeTransfer* a = nullptr;
    CComPtr<IKTransfer> transfer = NewFakeTransfer(&a, L"A", log, L"uid-A", L"pc-A");
    // Bit n of the mask stands for capability n, while the service's array starts at index 0. Bits
    // 2, 5 and 7 must therefore come out as true at indexes 1, 4 and 6.
    a->capabilities = (1u << 2) | (1u << 5) | (1u << 7);
    a->acceptedTypes = StringArray({L"image/jpeg", L"audio/mpeg"});

    raw->InitTransfer(transfer);

    EXPECT_EQ(FirstBindCalls(L"A"), log.Entries());
    EXPECT_TRUE(raw->m_bTransferInitialized);
    // IsEqualObject compares the IUnknown identity of the two objects, not the interface pointers.
    EXPECT_TRUE(raw->m_piTransfer.IsEqualObject(transfer));
    EXPECT_EQ(L"uid-A", raw->m_strTransferUID);
    EXPECT_EQ(L"pc-A", raw->m_strProductCode);
    EXPECT_EQ((std::vector<std::wstring>{L"image/jpeg", L"audio/mpeg"}), raw->m_AcceptedTypes);
    EXPECT_FALSE(raw->m_bAllTypesAccepted);
    EXPECT_EQ((std::array<bool, 7>{false, true, false, false, true, false, true}),
              raw->m_TransferCapabilities);
    CComVariant clientId =
        Get(a->configuration, TRANSFER_CONFIG_PROPERTY_CLIENTID, TRANSFER_CONFIG_NS);
    // An assertion that ends the test, because bstrVal on the next line may only be read from a
    // variant that holds a string.
    ASSERT_EQ(VT_BSTR, clientId.vt);
    EXPECT_STREQ(kStoreID, clientId.bstrVal);
    EXPECT_NE(nullptr, raw->m_ItemStatusEnum.p);
    EXPECT_EQ(1u, a->Connections());
}

TEST_F(TransferBindingTest, BindingTheSameObjectAgainChangesNothing) {
    CFakeTransfer* a = nullptr;
    CComPtr<IKTransfer> transfer = NewFakeTransfer(&a, L"A", log);
    raw->InitTransfer(transfer);
    // No reference is added here; the pointer serves only to see that the enumeration was not
    // replaced.
    IKEnum* statusEnum = raw->m_ItemStatusEnum;
    log.Clear();
    // A change on the transfer meanwhile is not read again.
    Put(a->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS,
        CComVariant(L"uid-new"));

    // Also when handed over as another interface of the same object.
    CComQIPtr<IKTransferInfo> info(transfer);
    // Going through IUnknown makes the smart pointer query for IKTransfer afresh, so the service
    // has to recognise the object and cannot rely on being given the same variable.
    CComQIPtr<IKTransfer> again(static_cast<IUnknown*>(info.p));
    raw->InitTransfer(again);

    // An empty log means more than no second subscription: not even the accepted types or the
    // configuration were read, which is why the UID below is still the old one.
    EXPECT_EQ(Entries{}, log.Entries());
    EXPECT_EQ(statusEnum, raw->m_ItemStatusEnum.p);
    EXPECT_EQ(L"uid-1", raw->m_strTransferUID);
    EXPECT_EQ(1u, a->Connections());
}

TEST_F(TransferBindingTest, BindingAnotherTransferEndsTheFirstSubscriptionBeforeAnything) {
    CFakeTransfer* a = nullptr;
    CFakeTransfer* b = nullptr;
    CComPtr<IKTransfer> first = NewFakeTransfer(&a, L"A", log);
    CComPtr<IKTransfer> second = NewFakeTransfer(&b, L"B", log, L"uid-B", L"pc-B");
    raw->InitTransfer(first);
    IKEnum* firstStatusEnum = raw->m_ItemStatusEnum;
    log.Clear();

    raw->InitTransfer(second);

    // The old subscription ends before the first read on B. After that the full first binding runs
    // for B, with nothing carried over from A.
    Entries expected = {L"A:Unadvise"};
    for (const std::wstring& call : FirstBindCalls(L"B")) expected.push_back(call);
    EXPECT_EQ(expected, log.Entries());
    EXPECT_EQ(0u, a->Connections());
    EXPECT_EQ(1u, b->Connections());
    EXPECT_EQ(L"uid-B", raw->m_strTransferUID);
    EXPECT_NE(firstStatusEnum, raw->m_ItemStatusEnum.p);

    // The new transfer's events reach the engine.
    b->DispatchEvent(NewItem());
    // Waits for the event instead of reading the count at once, so the test does not depend on
    // delivery being finished when DispatchEvent returns.
    EXPECT_TRUE(raw->WaitForReceived(1));
}

TEST_F(TransferBindingTest, BindingWithoutDataStoreFailsWithEPointerAndSubscribesNothing) {
    // With the store gone, binding gets through accepted types, UID and product code and stops
    // where the store's ID is needed. Client ID, capabilities, enumeration and subscription come
    // later in the order and must not have happened.
    raw->m_piDS.Release();
    CFakeTransfer* a = nullptr;
    CComPtr<IKTransfer> transfer = NewFakeTransfer(&a, L"A", log, L"uid-A", L"pc-A");

    CJException e = BindFailure(transfer);

    EXPECT_EQ(E_POINTER, LastCode(e));
    // The entry examined is the last one, at index EntryCount - 1. Its text is compared literally,
    // including the word "class" in the template argument, so renaming the function or the class
    // changes what callers see.
    EXPECT_EQ(L"CKServiceBase<class CKSynchronizationService>::InitTransfer",
              EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
    EXPECT_EQ(L".\\KServiceBase.h", EntryText(e, EntryCount(e) - 1, L"sourcefile"));
    EXPECT_FALSE(raw->m_bTransferInitialized);
    EXPECT_EQ(0u, a->Connections());
    EXPECT_EQ(nullptr, raw->m_ItemStatusEnum.p);
    // What came before the failing step stays taken.
    EXPECT_EQ(L"uid-A", raw->m_strTransferUID);
    EXPECT_EQ(L"pc-A", raw->m_strProductCode);
    EXPECT_FALSE(Has(a->configuration, TRANSFER_CONFIG_PROPERTY_CLIENTID, TRANSFER_CONFIG_NS));

    // With a store the same transfer binds from the start.
    raw->m_piDS = NewFakeStore(log);
    // The values left from the failed attempt must not shorten the next one: the complete call
    // list is expected again. No Unadvise precedes it, since the failed attempt never subscribed.
    log.Clear();
    raw->InitTransfer(transfer);
    EXPECT_EQ(FirstBindCalls(L"A"), log.Entries());
    EXPECT_TRUE(raw->m_bTransferInitialized);
}

// Runs several faulty transfers against one service. No clearing happens between the cases, so
// each attempt also starts from whatever the failed one before it left behind.
TEST_F(TransferBindingTest, FailuresOfTheTransferLeaveTheBaseUnbound) {
    struct Case {
        const char* what;
        // Builds the transfer only when its case runs, and returns an owning pointer because the
        // plain pointer t inside the lambda keeps nothing alive.
        std::function<CComPtr<IKTransfer>(CallLog&)> make;
        LONG code;
    };
    const Case cases[] = {
        {"null transfer", [](CallLog&) { return CComPtr<IKTransfer>(); }, E_POINTER},
        {"no IKTransferInfo",
         [](CallLog& log) {
             CFakeTransfer* t = nullptr;
             CComPtr<IKTransfer> transfer = NewFakeTransfer(&t, L"X", log);
             // Makes the object refuse the IKTransferInfo interface. The result is the same code
             // as for a null transfer.
             t->answersTransferInfo = false;
             return transfer;
         },
         E_POINTER},
        {"accepted types not an array",
         [](CallLog& log) {
             CFakeTransfer* t = nullptr;
             CComPtr<IKTransfer> transfer = NewFakeTransfer(&t, L"X", log);
             // The text "*" is valid as an element of an array, as the next test shows; here it is
             // the bare string in place of the array that is refused.
             t->acceptedTypes = CComVariant(L"*");
             return transfer;
         },
         ERR_INVALID_VARIANT_TYPE},
        {"UID that has no text",
         [](CallLog& log) {
             CFakeTransfer* t = nullptr;
             CComPtr<IKTransfer> transfer = NewFakeTransfer(&t, L"X", log);
             // An object reference cannot be converted to text, so the type mismatch comes through
             // to the caller. A number in the same place is no failure: 42 is taken as "42" in the
             // next test.
             Put(t->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS,
                 CComVariant(static_cast<IUnknown*>(NewItem().p)));
             return transfer;
         },
         DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CComPtr<IKTransfer> transfer = c.make(log);
        CJException e = BindFailure(transfer);
        EXPECT_EQ(c.code, LastCode(e));
        EXPECT_FALSE(raw->m_bTransferInitialized);
        EXPECT_EQ(nullptr, raw->m_ItemStatusEnum.p);
    }
}

TEST_F(TransferBindingTest, AcceptedTypesAndConfigurationValuesAreTakenAsGiven) {
    // A row holds what the transfer offers and what the service must hold after binding. Only a
    // list of exactly one element "*" counts as all types: a second element, a trailing space or
    // an empty list gives false. Absent values become empty strings and numbers become their text.
    struct Case {
        std::vector<std::wstring> types;
        bool allTypes;
        CComVariant uid;  // VT_EMPTY: absent
        CComVariant productCode;
        const wchar_t* expectedUid;
        const wchar_t* expectedProductCode;
    };
    const Case cases[] = {
        {{L"*"}, true, CComVariant(L"u"), CComVariant(L"p"), L"u", L"p"},
        {{L"*", L"image/jpeg"}, false, CComVariant(), CComVariant(L"p"), L"", L"p"},
        {{L"* "}, false, CComVariant(L"u"), CComVariant(), L"u", L""},
        {{}, false, CComVariant(42), CComVariant(7), L"42", L"7"},
        {{L"image/jpeg"}, false, CComVariant(L""), CComVariant(L""), L"", L""},
    };
    // The service stays bound from one case to the next, so old values must be overwritten even
    // when the new transfer has none. The first case leaves "u" and a true flag; the second has no
    // UID and two types, and must end with "" and false.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.types.size()) + " types, uid " +
                     testing::PrintToString(std::wstring(c.expectedUid)));
        CFakeTransfer* t = nullptr;
        CComPtr<IKTransfer> transfer = NewFakeTransfer(&t, L"X", log, L"", L"");
        t->acceptedTypes = StringArray(c.types);
        // Only a value that is not VT_EMPTY is written. The last case does write an empty string,
        // so a value that is present but empty is tried as well as an absent one.
        if (c.uid.vt != VT_EMPTY)
            Put(t->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS, c.uid);
        if (c.productCode.vt != VT_EMPTY)
            Put(t->configuration, TRANSFER_CONFIG_PROPERTY_PRODUCTCODE, TRANSFER_CONFIG_NS,
                c.productCode);

        raw->InitTransfer(transfer);

        EXPECT_EQ(c.types, raw->m_AcceptedTypes);
        EXPECT_EQ(c.allTypes, raw->m_bAllTypesAccepted);
        EXPECT_EQ(c.expectedUid, raw->m_strTransferUID);
        EXPECT_EQ(c.expectedProductCode, raw->m_strProductCode);
        EXPECT_TRUE(raw->m_bTransferInitialized);
    }
}

TEST_F(TransferBindingTest, ClearTransferLetsGoOfTheRunAndKeepsTheServiceSettings) {
    CFakeTransfer* a = nullptr;
    CComPtr<IKTransfer> transfer = NewFakeTransfer(&a, L"A", log);
    // 0xFE sets bits 1 to 7, so all seven array elements are true before the clear and a forgotten
    // reset of any one would show.
    a->capabilities = 0xFE;
    raw->InitTransfer(transfer);
    // Called for its side effect: the first request for a plugin creates the factory, which gives
    // the clear something to drop.
    CComPtr<IKItemPlugin> plugin = raw->GetItemPlugin(NewItem());
    // The members below are filled by hand because binding alone leaves them untouched by a run;
    // checks for null would otherwise prove nothing.
    raw->m_piTransferItem = NewItem();
    raw->m_SyncSubset = NewEnum();
    raw->m_SendList = NewEnum();
    raw->m_DeleteList = NewEnum();
    raw->m_SyncError = CJException(L"earlier", 5, L"f", 1, L"g");
    // Every flag is set to true beforehand, both those the clear must reset and those it must
    // keep, so that either mistake is visible.
    raw->m_bUseDataStoreBatcher = raw->m_bAsynchronous = raw->m_bAllowReceive = true;
    raw->m_bUseSetRemoteItemDelete = raw->m_bPreserveRemoteItems = true;
    raw->m_bUpdateTransferItemLinks = true;
    IKDataStore* store = raw->m_piDS;
    log.Clear();

    raw->ClearTransfer();

    // The clear makes exactly one call to the outside, ending the subscription; it neither reads
    // the transfer nor asks the store.
    EXPECT_EQ(Entries{L"A:Unadvise"}, log.Entries());
    EXPECT_EQ(0u, a->Connections());
    EXPECT_EQ(nullptr, raw->m_piTransfer.p);
    EXPECT_EQ(nullptr, raw->m_piItemPluginFactory.p);
    EXPECT_EQ(nullptr, raw->m_piTransferItem.p);
    EXPECT_EQ(nullptr, raw->m_SyncSubset.p);
    EXPECT_EQ(nullptr, raw->m_SendList.p);
    EXPECT_EQ(nullptr, raw->m_DeleteList.p);
    EXPECT_EQ(nullptr, raw->m_ItemStatusEnum.p);
    EXPECT_TRUE(raw->m_strTransferUID.empty());
    EXPECT_TRUE(raw->m_strProductCode.empty());
    EXPECT_TRUE(raw->m_AcceptedTypes.empty());
    EXPECT_FALSE(raw->m_bAllTypesAccepted);
    EXPECT_TRUE(raw->m_SyncError.IsEmpty());
    EXPECT_FALSE(raw->m_bTransferInitialized);
    EXPECT_FALSE(raw->m_bAllowReceive);
    EXPECT_FALSE(raw->m_bPreserveRemoteItems);
    EXPECT_EQ((std::array<bool, 7>{}), raw->m_TransferCapabilities);
    // The service's own settings and the flags each run writes again stay.
    EXPECT_EQ(store, raw->m_piDS.p);
    EXPECT_TRUE(raw->m_bUseDataStoreBatcher);
    EXPECT_TRUE(raw->m_bAsynchronous);
    EXPECT_TRUE(raw->m_bUseSetRemoteItemDelete);
    EXPECT_TRUE(raw->m_bUpdateTransferItemLinks);
    // The events are there again, unsignalled.
    for (CKServiceEvent* event :
         {&raw->m_SyncDoneEvent, &raw->m_TransferDoneEvent, &raw->m_RemoteDeleteFlushEvent}) {
        EXPECT_TRUE(event->HasHandle());
        // A timeout of 0 only asks for the present state and does not hold up the test.
        EXPECT_FALSE(event->WaitForEvent(0));
    }

    // Unbound, a clear touches no subscription and resets all the same.
    log.Clear();
    raw->m_bAllowReceive = true;
    raw->ClearTransfer();
    EXPECT_EQ(Entries{}, log.Entries());
    EXPECT_FALSE(raw->m_bAllowReceive);
}

TEST_F(TransferBindingTest, FreshBaseHoldsNothingAndItsDestructionTouchesNothing) {
    // The switch is static and so applies to any service created meanwhile. It is turned off just
    // for this one construction and back on at once, to see the members before events exist.
    CTestService::bCreateEvents = false;
    CTestService* fresh = nullptr;
    CComPtr<IUnknown> object = NewService(&fresh);
    CTestService::bCreateEvents = true;

    EXPECT_EQ(nullptr, fresh->GetDS().p);
    EXPECT_EQ(nullptr, fresh->m_piTransfer.p);
    EXPECT_EQ(nullptr, fresh->m_ItemStatusEnum.p);
    EXPECT_TRUE(fresh->m_strTransferUID.empty());
    EXPECT_TRUE(fresh->m_AcceptedTypes.empty());
    EXPECT_TRUE(fresh->m_SyncError.IsEmpty());
    for (bool flag :
         {fresh->m_bUseDataStoreBatcher, fresh->m_bAllTypesAccepted, fresh->m_bTransferInitialized,
          fresh->m_bAsynchronous, fresh->m_bAllowReceive, fresh->m_bUseSetRemoteItemDelete,
          fresh->m_bPreserveRemoteItems, fresh->m_bUpdateTransferItemLinks})
        EXPECT_FALSE(flag);
    EXPECT_EQ((std::array<bool, 7>{}), fresh->m_TransferCapabilities);
    for (CKServiceEvent* event :
         {&fresh->m_SyncDoneEvent, &fresh->m_TransferDoneEvent, &fresh->m_RemoteDeleteFlushEvent})
        EXPECT_FALSE(event->HasHandle());

    // Gives up the test's reference to a service that was never bound. The log must stay empty:
    // there is no subscription to end and no enumeration was made.
    object.Release();
    EXPECT_EQ(Entries{}, log.Entries());
}

TEST_F(TransferBindingTest, ItemPluginFactoryIsMadeOnceAndDroppedByClearTransfer) {
    CComPtr<IKItem> unserved = NewItem();
    CComPtr<IKItem> image = NewItem();
    Put(image, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(L"image/jpeg"));

    // An item without an item type gets no plugin, which is a null result and not an exception.
    // The factory is created all the same.
    EXPECT_EQ(nullptr, raw->GetItemPlugin(unserved).p);
    IKItemPluginFactory* factory = raw->m_piItemPluginFactory;
    // Needed before the comparison below, which would also hold if both pointers were null.
    ASSERT_NE(nullptr, factory);
    EXPECT_NE(nullptr, raw->GetItemPlugin(image).p);
    EXPECT_EQ(factory, raw->m_piItemPluginFactory.p);

    raw->ClearTransfer();
    EXPECT_EQ(nullptr, raw->m_piItemPluginFactory.p);
}

TEST_F(TransferBindingTest, ItemPluginFactoryThatCannotBeMadeIsTriedAgain) {
    CRecordingFactory failing(CLSID_KItemPluginFactory, L"KItemPluginFactory", log);
    failing.hrFail = REGDB_E_CLASSNOTREG;
    {
        // The inner scope limits the failing class object to the first call. It is withdrawn at
        // the closing brace, before the factory it points to is destroyed, and the second call
        // then reaches the regular class.
        CScopedClassObject registration(CLSID_KItemPluginFactory, &failing);
        try {
            raw->GetItemPlugin(NewItem());
            ADD_FAILURE() << "GetItemPlugin did not fail";
        } catch (const CJException& e) {
            EXPECT_EQ(REGDB_E_CLASSNOTREG, LastCode(e));
            EXPECT_EQ(L"CKServiceBase<class CKSynchronizationService>::GetItemPlugin",
                      EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
        }
        // After a failure the member must still be null, since a later call creates the factory
        // only if none is held.
        EXPECT_EQ(nullptr, raw->m_piItemPluginFactory.p);
    }
    // The plugin is null here simply because the item has no type; that the retry worked is seen
    // from the factory member on the next line.
    EXPECT_EQ(nullptr, raw->GetItemPlugin(NewItem()).p);
    EXPECT_NE(nullptr, raw->m_piItemPluginFactory.p);
}

TEST_F(TransferBindingTest, EntriesNameTheEngineClass) {
    CTest2XService* k2x = nullptr;
    CComPtr<IUnknown> object = NewService(&k2x);
    try {
        // A null transfer is the shortest way to a failure entry. The entry must name the class
        // the base was instantiated with, not a fixed one.
        k2x->InitTransfer(nullptr);
        ADD_FAILURE() << "InitTransfer did not fail";
    } catch (const CJException& e) {
        EXPECT_EQ(L"CKServiceBase<class CK2XService>::InitTransfer",
                  EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
    }
}

// ---- Against the simulated device -------------------------------------------------------

class SimulatedTransferBindingTest : public ServiceTest {
protected:
    // Writes the configuration of a simulated device and then fetches the transfer through the
    // factory, as a client would, by asking for its serial number. Failures are reported without
    // ending the function, because the ASSERT macros can only be used where nothing is returned;
    // callers check the result for null.
    CComPtr<IKTransfer> MakeTransfer(const std::wstring& serialNumber,
                                     std::vector<LONG> capabilities,
                                     std::vector<std::wstring> acceptedTypes) {
        ktransfer::TransferConfig config;
        config.serialNumber = serialNumber;
        config.key = config.name = L"sync";
        config.uid = L"uid-" + serialNumber;
        config.productCode = L"PC-" + serialNumber;
        config.acceptedTypes = std::move(acceptedTypes);
        config.capabilities = ktransfer::CapabilityMask(capabilities);
        // Both folders are derived from serial number and key, so the key has to be set before
        // these lines.
        config.storeFolder = ktransfer::DefaultStoreFolder(serialNumber, config.key);
        config.receiveFolder = ktransfer::DefaultReceiveFolder(serialNumber, config.key);
        ktransfer::WriteTransfer(config);

        CComPtr<IKTransferFactory> factory;
        EXPECT_EQ(S_OK,
                  CoCreateInstance(CLSID_KTransferFactory, nullptr, CLSCTX_ALL,
                                   IID_IKTransferFactory, reinterpret_cast<void**>(&factory)));
        CComPtr<IKItem> query = NewItem();
        Put(query, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS,
            CComVariant(serialNumber.c_str()));
        Put(query, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, TRANSFER_CONFIG_NS,
            CComVariant(L"{B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00}"));
        CComPtr<IKEnum> transfers;
        EXPECT_EQ(S_OK, factory->GetTransfers(query, CKServiceCalls::Missing(), &transfers));
        CComPtr<IKTransfer> transfer;
        if (transfers && Count(transfers) > 0) {
            CComVariant element;
            transfers->get_Item(CComVariant(0, VT_INT), &element);
            // The query takes a reference of its own, so the transfer outlives the variant and the
            // enumeration it came from.
            if (element.vt == VT_UNKNOWN)
                element.punkVal->QueryInterface(IID_IKTransfer,
                                                reinterpret_cast<void**>(&transfer));
        }
        EXPECT_NE(nullptr, transfer.p);
        return transfer;
    }

    // Runs one empty active exchange and waits until its events are delivered.
    static void RunExchange(IKTransfer* piTransfer) {
        EXPECT_EQ(S_OK, piTransfer->Send(NewEnum(), CComVariant(0)));
        CComQIPtr<IKTransferTestControl> control(piTransfer);
        ASSERT_NE(nullptr, control.p);
        EXPECT_EQ(S_OK, control->WaitForIdle(kWaitMs));
    }
};

TEST_F(SimulatedTransferBindingTest, BindsTheDevicesTransferAndReceivesItsEventsUntilCleared) {
    CallLog log;
    CTestService* raw = nullptr;
    CComPtr<IUnknown> service = NewService(&raw);
    raw->m_piDS = NewFakeStore(log);
    CComPtr<IKTransfer> transfer = MakeTransfer(L"SN100", {2, 5}, {L"image/jpeg", L"audio/mpeg"});
    ASSERT_NE(nullptr, transfer.p);
    CComQIPtr<IKTransferTestControl> control(transfer);
    // Drops the calls made while the transfer was being set up, so that the log read further down
    // starts with the binding.
    ASSERT_EQ(S_OK, control->ClearCallLog());

    raw->InitTransfer(transfer);

    EXPECT_EQ(L"uid-SN100", raw->m_strTransferUID);
    EXPECT_EQ(L"PC-SN100", raw->m_strProductCode);
    EXPECT_EQ((std::vector<std::wstring>{L"image/jpeg", L"audio/mpeg"}), raw->m_AcceptedTypes);
    EXPECT_EQ((std::array<bool, 7>{false, true, false, false, true, false, false}),
              raw->m_TransferCapabilities);
    CComQIPtr<IKTransferInfo> info(transfer);
    CComPtr<IKItem> configuration;
    ASSERT_EQ(S_OK, info->get_Configuration(&configuration));
    EXPECT_EQ(CComVariant(kStoreID),
              Get(configuration, TRANSFER_CONFIG_PROPERTY_CLIENTID, TRANSFER_CONFIG_NS));

    CComPtr<IKEnum> calls;
    ASSERT_EQ(S_OK, control->get_CallLog(&calls));
    std::vector<LONG> asked;
    for (LONG i = 0; i < Count(calls); ++i) {
        CComPtr<IKItem> call = At(calls, i);
        // The device logs other calls too; only the capability questions are picked out, in the
        // order they were made.
        if (Get(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS) ==
            CComVariant(L"QueryCapability"))
            asked.push_back(Get(call, KTRANSFER_CALLLOG_CAPABILITY, KTRANSFER_CALLLOG_NS).lVal);
    }
    // Each capability is asked once, although the device has only 2 and 5.
    EXPECT_EQ((std::vector<LONG>{1, 2, 3, 4, 5, 6, 7}), asked);

    RunExchange(transfer);
    size_t received = raw->ReceivedCount();
    // Without this check the comparison at the end would also succeed if no event had ever
    // arrived.
    EXPECT_GT(received, 0u);

    raw->ClearTransfer();
    // The second exchange is complete before the count is read again, so an event still reaching
    // the service after the clear would raise it above the earlier value.
    RunExchange(transfer);
    EXPECT_EQ(received, raw->ReceivedCount());
}

}  // namespace
}  // namespace servicetest
