// The client-sync proxy: the empty proxy's answers, binding and rebinding, forwarding of
// every call with its results and failures, and events passed on as the same items.
#include "ClientSyncTestSupport.h"

namespace clientsynctest {
namespace {

using servicetest::Get;
using servicetest::Put;

// The object's reference count, without changing it.
ULONG RefCount(IUnknown* punk) {
    // Release returns the count after its own decrement, which cancels the AddRef: a count of 1
    // goes to 2 and back, and 1 is returned. The caller's own reference is included.
    punk->AddRef();
    return punk->Release();
}

// Holds one proxy through two interfaces: tests bind inner objects through proxy and make client
// calls through asClient.
class ClientSyncProxyTest : public ClientSyncTest {
protected:
    void SetUp() override {
        ClientSyncTest::SetUp();
        proxy = Create<IKClientSyncProxy>(CLSID_KClientSyncProxy);
        ASSERT_TRUE(proxy);
        // The query adds a reference, so the fixture holds two on the same object and both must go
        // before the proxy can be destroyed.
        ASSERT_EQ(S_OK,
                  proxy->QueryInterface(IID_IKClientSync, reinterpret_cast<void**>(&asClient)));
    }
    void TearDown() override {
        asClient.Release();
        proxy.Release();
        ClientSyncTest::TearDown();
    }
    // A recording client bound into the proxy.
    CRecordingClientSync* Bind(const std::wstring& label) {
        // Returned without a reference. Once this function's smart pointer is gone the proxy keeps
        // the client alive, so a test that rebinds must take a reference first if it still needs
        // the old one.
        CRecordingClientSync* raw = nullptr;
        CComPtr<IKClientSync> inner = NewRecordingClient(&raw, label, log);
        EXPECT_EQ(S_OK, proxy->put_InternalObject(inner));
        return raw;
    }

    // Shared by the recording clients of a test. The label in front of each entry, as in
    // A:StartSync, tells which client was called.
    CallLog log;
    CComPtr<IKClientSyncProxy> proxy;
    CComPtr<IKClientSync> asClient;
};

TEST_F(ClientSyncProxyTest, EmptyProxySucceedsAndWritesTheEmptyValueOfEveryOutput) {
    // Each output starts with a value other than the expected one, so the checks prove that the
    // proxy wrote it and did not merely leave it alone.
    VARIANT_BOOL ready = VARIANT_TRUE;
    EXPECT_EQ(S_OK, asClient->Init(CComBSTR(L"SN-1"), &ready));
    EXPECT_EQ(ready, VARIANT_FALSE);
    VARIANT_BOOL capable = VARIANT_TRUE;
    EXPECT_EQ(S_OK, asClient->QueryCapability(1, &capable));
    EXPECT_EQ(capable, VARIANT_FALSE);
    IKItem* configuration = reinterpret_cast<IKItem*>(this);  // what the caller left there
    EXPECT_EQ(S_OK, asClient->get_Configuration(&configuration));
    EXPECT_EQ(configuration, nullptr);
    // Again a pointer that is not null and never used, only there to be overwritten.
    IUnknown* inner = reinterpret_cast<IUnknown*>(this);
    EXPECT_EQ(S_OK, proxy->get_InternalObject(&inner));
    EXPECT_EQ(inner, nullptr);
    EXPECT_EQ(S_OK, asClient->StartSync());
    EXPECT_EQ(S_OK, asClient->AbortSync());
    EXPECT_EQ(S_OK, asClient->Clear());
    EXPECT_EQ(S_OK, asClient->ShowConfig());
    EXPECT_EQ(S_OK, asClient->ShowLog());
}

TEST_F(ClientSyncProxyTest, EveryCallIsForwardedWithItsArgumentsAndOutputsAlsoOnSFalse) {
    CRecordingClientSync* inner = Bind(L"A");
    // The inner object answers S_FALSE to its calls, yet the caller is expected to see plain S_OK
    // from the proxy.
    inner->hrSuccess = S_FALSE;
    inner->configuration = servicetest::NewItem();
    inner->bCapability = VARIANT_TRUE;
    inner->bInitResult = VARIANT_TRUE;

    VARIANT_BOOL ready = VARIANT_FALSE;
    EXPECT_EQ(S_OK, asClient->Init(CComBSTR(L"SN-7"), &ready));
    EXPECT_EQ(ready, VARIANT_TRUE);
    EXPECT_EQ(S_OK, asClient->StartSync());
    EXPECT_EQ(S_OK, asClient->AbortSync());
    EXPECT_EQ(S_OK, asClient->Clear());
    EXPECT_EQ(S_OK, asClient->ShowConfig());
    EXPECT_EQ(S_OK, asClient->ShowLog());
    CComPtr<IKItem> configuration;
    EXPECT_EQ(S_OK, asClient->get_Configuration(&configuration));
    // The same object, not a copy with equal content.
    EXPECT_EQ(configuration.p, inner->configuration.p);
    VARIANT_BOOL capable = VARIANT_FALSE;
    EXPECT_EQ(S_OK, asClient->QueryCapability(2, &capable));
    EXPECT_EQ(capable, VARIANT_TRUE);
    // The full list shows that each call reached the inner object exactly once, in order, with the
    // serial number and the capability number intact.
    EXPECT_EQ(log.Entries(),
              (std::vector<std::wstring>{L"A:Init SN-7", L"A:StartSync", L"A:AbortSync", L"A:Clear",
                                         L"A:ShowConfig", L"A:ShowLog", L"A:Configuration",
                                         L"A:QueryCapability 2"}));
}

TEST_F(ClientSyncProxyTest, FailuresComeBackAsTheInnerChainPlusOneEntryOfTheProxyMethod) {
    struct Case {
        // The call as the recording client spells it, arguments included, so that it can be
        // matched against failingCall.
        const wchar_t* call;
        // The function name expected in the entry the proxy adds.
        const wchar_t* method;
        // Makes the call and, where it has an output, also checks that the failure left the empty
        // value there.
        std::function<HRESULT(IKClientSync*)> invoke;
    };
    const Case cases[] = {
        {L"Init SN-1", L"CKClientSyncProxy::Init",
         [](IKClientSync* c) {
             VARIANT_BOOL b = VARIANT_TRUE;
             HRESULT hr = c->Init(CComBSTR(L"SN-1"), &b);
             EXPECT_EQ(b, VARIANT_FALSE);
             return hr;
         }},
        {L"StartSync", L"CKClientSyncProxy::StartSync",
         [](IKClientSync* c) { return c->StartSync(); }},
        {L"AbortSync", L"CKClientSyncProxy::AbortSync",
         [](IKClientSync* c) { return c->AbortSync(); }},
        {L"Clear", L"CKClientSyncProxy::Clear", [](IKClientSync* c) { return c->Clear(); }},
        {L"ShowConfig", L"CKClientSyncProxy::ShowConfig",
         [](IKClientSync* c) { return c->ShowConfig(); }},
        {L"ShowLog", L"CKClientSyncProxy::ShowLog", [](IKClientSync* c) { return c->ShowLog(); }},
        {L"Configuration", L"CKClientSyncProxy::get_Configuration",
         [](IKClientSync* c) {
             // Starts as a pointer that is not null, so that the null check after the failed call
             // means something.
             IKItem* item = reinterpret_cast<IKItem*>(c);
             HRESULT hr = c->get_Configuration(&item);
             EXPECT_EQ(item, nullptr);
             return hr;
         }},
        {L"QueryCapability 1", L"CKClientSyncProxy::QueryCapability",
         [](IKClientSync* c) {
             VARIANT_BOOL b = VARIANT_TRUE;
             HRESULT hr = c->QueryCapability(1, &b);
             EXPECT_EQ(b, VARIANT_FALSE);
             return hr;
         }},
    };
    CRecordingClientSync* inner = Bind(L"A");
    // Two entries, an error and a stack trace line. They are expected to come through unchanged,
    // with the proxy's entry after them.
    inner->failureChain = Chain(4711, L"inner failure")
                              .AddEntry(L"", ERR_STACKTRACE, L".\\Inner.cpp", 9, L"CInner::Call");
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.call));
        // One call fails at a time; its text selects which.
        inner->failingCall = c.call;
        // A chain of the system's own form is carried whole.
        inner->hrFailure = E_EXCEPTION_XML;
        HRESULT hr = c.invoke(asClient);
        ASSERT_EQ(hr, E_EXCEPTION_XML);
        std::vector<ChainEntry> entries = EntriesOf(LastErrorChain(hr));
        // Two entries from the inner chain and one from the proxy. The size is asserted because
        // the entries are then read by index.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].code, 4711);
        EXPECT_EQ(entries[1].function, L"CInner::Call");
        EXPECT_EQ(entries[2].code, ERR_STACKTRACE);
        EXPECT_EQ(entries[2].function, c.method);
        EXPECT_EQ(entries[2].description, L"");
        // Any other failure becomes the chain's first entry.
        inner->hrFailure = E_ACCESSDENIED;
        hr = c.invoke(asClient);
        ASSERT_EQ(hr, E_EXCEPTION_XML);
        entries = EntriesOf(LastErrorChain(hr));
        // The bare code and the proxy's own entry. The inner chain prepared above must not appear,
        // since the inner failure was not E_EXCEPTION_XML this time.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].code, E_ACCESSDENIED);
        EXPECT_EQ(entries[1].function, c.method);
    }
}

TEST_F(ClientSyncProxyTest, EventsOfTheInnerObjectArriveAsTheSameItemsWhateverTheirNamespace) {
    CRecordingClientSync* inner = Bind(L"A");
    // The sink is advised on the proxy, so whatever it receives has passed through the proxy's own
    // subscription to the inner object.
    CComPtr<CEventSink> sink = servicetest::AdviseSink(proxy);
    CComPtr<IKItem> clientEvent = NewEvent(CLIENTSYNC_EVENT_NS, EKClientSyncEventType_Log);
    CComPtr<IKItem> foreign = servicetest::NewItem();
    // A namespace the proxy cannot know. It must not filter by namespace or event type.
    Put(foreign, L"Anything", L"urn:example:unknown", CComVariant(L"kept"));
    inner->Raise(clientEvent);
    inner->Raise(foreign);
    ASSERT_TRUE(sink->WaitForCount(2));
    std::vector<CComPtr<IKItem>> events = sink->Events();
    ASSERT_EQ(events.size(), 2u);
    // Identity is compared, so a proxy that rebuilt the items with equal content would fail here.
    EXPECT_EQ(events[0].p, clientEvent.p);
    EXPECT_EQ(events[1].p, foreign.p);
    EXPECT_EQ(Text(events[1], L"Anything", L"urn:example:unknown"), L"kept");
}

TEST_F(ClientSyncProxyTest, RebindingEndsTheOldSubscriptionBeforeTheNewOneBegins) {
    CRecordingClientSync* first = Bind(L"A");
    // Keeps the first client alive after the proxy drops it; without it the count could not be
    // read after rebinding.
    CComPtr<IUnknown> firstHeld(first->GetUnknown());
    // Above one, because the proxy holds references besides ours. This gives the later check for
    // exactly one its meaning.
    EXPECT_GT(RefCount(firstHeld), 1u);
    CRecordingClientSync* second = Bind(L"B");
    // The proxy and its subscription let go of A: ours is the only reference left.
    EXPECT_EQ(RefCount(firstHeld), 1u);
    CComPtr<CEventSink> sink = servicetest::AdviseSink(proxy);
    CComPtr<IKItem> fromB = NewEvent(CLIENTSYNC_EVENT_NS, EKClientSyncEventType_Progress);
    second->Raise(fromB);
    ASSERT_TRUE(sink->WaitForCount(1));
    EXPECT_EQ(sink->Events()[0].p, fromB.p);

    // get_InternalObject answers B's own identity.
    CComPtr<IUnknown> identity;
    ASSERT_EQ(S_OK, proxy->get_InternalObject(&identity));
    // COM identity is decided by comparing IUnknown pointers, which is why the interface pointer
    // itself is not used.
    EXPECT_EQ(identity.p, second->GetUnknown());
    // This reference would otherwise be counted in the final check on the second client.
    identity.Release();

    // Null, or an object without IKClientSync, leaves the proxy empty.
    CComPtr<IUnknown> secondHeld(second->GetUnknown());
    CComPtr<IKItem> notAClient = servicetest::NewItem();
    // The null empties the proxy; the foreign object is then put into a proxy that is already
    // empty. Neither is reported as an error.
    for (IUnknown* value :
         {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(notAClient.p)}) {
        EXPECT_EQ(S_OK, proxy->put_InternalObject(value));
        CComPtr<IUnknown> now;
        EXPECT_EQ(S_OK, proxy->get_InternalObject(&now));
        EXPECT_EQ(now.p, nullptr);
    }
    EXPECT_EQ(RefCount(secondHeld), 1u);
}

TEST_F(ClientSyncProxyTest, ClientWithoutConnectionPointIsBoundButItsSubscriptionFails) {
    CRecordingClientSync* raw = nullptr;
    CComPtr<IKClientSync> inner = NewRecordingClient(&raw, L"A", log);
    // Has to be set before the client is bound, because binding is what subscribes to its events.
    raw->isEventSource = false;
    HRESULT hr = proxy->put_InternalObject(inner);
    ASSERT_EQ(hr, E_EXCEPTION_XML);
    CComPtr<IErrorInfo> info;
    // GetErrorInfo takes the thread's error object and clears it, so it is read before any further
    // call that might replace it.
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    GUID iid = GUID_NULL;
    info->GetGUID(&iid);
    EXPECT_EQ(iid, IID_IKClientSyncProxy);
    // The error concerned only the events: the client stayed bound and calls still reach it.
    EXPECT_EQ(S_OK, asClient->StartSync());
    EXPECT_EQ(log.Entries(), std::vector<std::wstring>{L"A:StartSync"});
}

TEST_F(ClientSyncProxyTest, ReleasingABoundProxyReleasesTheInnerObject) {
    CRecordingClientSync* inner = Bind(L"A");
    CComPtr<IUnknown> held(inner->GetUnknown());
    // Both of the fixture's references have to go. TearDown releases the same pointers again,
    // which does nothing once they are null.
    asClient.Release();
    proxy.Release();
    EXPECT_EQ(RefCount(held), 1u);
}

// The real multimedia client sync behind a proxy: what a subscriber of the proxy sees is
// what a subscriber of the client sync sees.
TEST_F(ClientSyncProxyTest, RealMultimediaClientSyncBehindTheProxyRaisesTheSameEvents) {
    EngineScript script;
    script.log = &log;
    // The fake engine's whole run: it raises one added-item event and reports success.
    script.onSynchronize = [](CFakeEngine& engine) {
        CComPtr<IKItem> item = servicetest::NewItem(L"{11111111-2222-3333-4444-555555555555}");
        Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(L"a.jpg"));
        Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(L"image/jpeg"));
        engine.RaiseSync(EKSyncEventType_ItemAddedPC, item);
        return S_OK;
    };
    // The fake engines and the fake transfer factory are in place before the client sync is
    // created, and stay until the test ends.
    ScopedFakeEngines engines(script);
    ScopedFakeTransferFactory factory(log, {{L"sync"}});
    CComPtr<IKClientSync> multimedia = Create<IKClientSync>(CLSID_KMultimediaClientSync);
    ASSERT_EQ(S_OK, proxy->put_InternalObject(multimedia));
    // One sink on the client sync itself and one on the proxy, both advised before Init, so that
    // the two can be compared event by event.
    CComPtr<CEventSink> direct = servicetest::AdviseSink(multimedia);
    CComPtr<CEventSink> throughProxy = servicetest::AdviseSink(proxy);

    VARIANT_BOOL ready = VARIANT_FALSE;
    ASSERT_EQ(S_OK, asClient->Init(CComBSTR(L"SN-9"), &ready));
    EXPECT_EQ(ready, VARIANT_TRUE);
    CComPtr<IKItem> configuration;
    ASSERT_EQ(S_OK, asClient->get_Configuration(&configuration));
    EXPECT_EQ(Get(configuration, CLIENTSYNC_CONFIG_PROPERTY_SUPPORT, CLIENTSYNC_CONFIG_NS).intVal,
              EKClientSyncSupportState_Supported);
    ASSERT_EQ(S_OK, asClient->StartSync());
    // Log, the engine's item event and Completed, in some order, on both sides.
    for (CEventSink* sink : {direct.p, throughProxy.p}) ASSERT_TRUE(sink->WaitForCount(3));
    std::vector<CComPtr<IKItem>> a = direct->Events(), b = throughProxy->Events();
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    // Both sides must hold the same objects in the same order, though the test does not fix what
    // that order is.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].p, b[i].p) << i;
    std::vector<CComPtr<IKItem>> logs;
    for (const CComPtr<IKItem>& e : b)
        if (TypeIn(e, CLIENTSYNC_EVENT_NS) == EKClientSyncEventType_Log) logs.push_back(e);
    ASSERT_EQ(logs.size(), 1u);
    // The log entry takes its title from the title of the item the engine reported.
    EXPECT_EQ(Text(logs[0], L"Title", CLIENTSYNC_EVENT_NS), L"a.jpg");
}

}  // namespace
}  // namespace clientsynctest
