// The single-click sync: the client registry, the run of a list of clients with its
// events, aborts and clears, the handler of client events, and the folding of progress.
#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include "ClientSyncTestSupport.h"
#include "KSynchronizationService/KSingleClickSync.h"
#include "common/JRegistry.h"

namespace clientsynctest {
namespace {

using servicetest::Get;
using servicetest::Put;

// Each subkey names a client sync by its class id in GUIDToString form and holds a Name value.
// Register writes such subkeys, and the GetClients tests also add unusable ones by hand.
constexpr wchar_t kClientSyncKey[] = L"HKEY_LOCAL_MACHINE\\Software\\Quarrin\\Corvane\\ClientSync";
constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
constexpr LONGLONG kMin = std::numeric_limits<LONGLONG>::min();

// ---- Folding --------------------------------------------------------------------------------

TEST(SingleClickProgressTest, FoldsClientProgressIntoThousandthsOfAClientWithoutOverflow) {
    struct Case {
        LONGLONG done, total, doneClient, totalClient;
        LONGLONG foldedDone, foldedTotal;
    };
    // The rule these rows pin: the total becomes totalClient * 1000, and done becomes doneClient *
    // 1000 plus done * 1000 / total. So 30 of 40 in client 1 of 3 gives 1000 + 750 = 1750 of 3000.
    // The client's share is truncated toward zero before it is added: 3 of 7 at doneClient -5
    // gives -5000 + 428 = -4572. A zero total adds no share, 150 of 100 is held to the folded
    // total, and a negative total or a totalClient of 0 returns the input unchanged.
    const Case cases[] = {
        {0, 100, 2, 5, 2000, 5000},
        {30, 40, 1, 3, 1750, 3000},
        {1, 3, 0, 1, 333, 1000},
        {150, 100, 1, 2, 2000, 2000},
        {50, 0, 0, 2, 0, 2000},
        {100, 100, 4, 5, 5000, 5000},
        {-1, 3, 0, 1, -333, 1000},
        {7, 10, 0, 0, 7, 10},
        {5, -1, 0, 2, 5, -1},
        // Products beyond 64 bits: exact where the result fits, held to the range where not.
        {kMax / 2, kMax, 1, 3, 1499, 3000},
        {kMax, kMax, 0, 1, 1000, 1000},
        {2, 4, 9223372036854775LL, 9223372036854776LL, 9223372036854775500LL, kMax},
        {kMax, kMax, kMax, kMax, kMax, kMax},
        {kMin, 3, 0, 1, kMin, 1000},
        {kMin, 1, kMin, 1, kMin, 1000},
        {kMin, kMin, 0, 1, kMin, kMin},
        {3, 7, -5, 2, -4572, 2000},
    };
    for (const Case& c : cases) {
        // All four inputs go into the trace, because the rows share one loop and a bare mismatch
        // would not tell which one failed.
        SCOPED_TRACE(testing::Message()
                     << c.done << ", " << c.total << ", " << c.doneClient << ", " << c.totalClient);
        CKSingleClickSync::FoldedProgress folded =
            CKSingleClickSync::FoldProgress(c.done, c.total, c.doneClient, c.totalClient);
        EXPECT_EQ(folded.nDone, c.foldedDone);
        EXPECT_EQ(folded.nTotal, c.foldedTotal);
    }
}

// ---- The fixture ----------------------------------------------------------------------------

// Recording clients registered in the process and, when asked, under the ClientSync key.
class SingleClickSyncTest : public ClientSyncTest {
protected:
    // A class factory that hands out recording clients. It counts no references: AddRef and
    // Release return fixed numbers, so its life is that of the unique_ptr in registered, and it
    // has to be revoked before that vector is cleared.
    struct Registered : IClassFactory {
        STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
            if (riid != IID_IUnknown && riid != IID_IClassFactory)
                return *ppv = nullptr, E_NOINTERFACE;
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        STDMETHOD_(ULONG, AddRef)() override { return 2; }
        STDMETHOD_(ULONG, Release)() override { return 1; }
        // Each call makes a new client and replaces raw and made, so a test that reads raw sees
        // the client created last. raw itself holds no reference; made keeps the client alive for
        // it.
        STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** ppv) override {
            CComPtr<IKClientSync> client = NewRecordingClient(&raw, label, *log);
            // The arrangement runs before the caller gets the client, so that a scripted Init
            // result or failure is already in place when Init is called.
            if (arrange) arrange(*raw);
            made = client;
            return client->QueryInterface(riid, ppv);
        }
        STDMETHOD(LockServer)(BOOL) override { return S_OK; }
        std::wstring label;
        CallLog* log = nullptr;
        std::function<void(CRecordingClientSync&)> arrange;
        CRecordingClientSync* raw = nullptr;
        CComPtr<IKClientSync> made;
        DWORD cookie = 0;
    };

    void SetUp() override {
        ClientSyncTest::SetUp();
        sc = Create<IKSingleClickSync>(CLSID_KSingleClickSync);
        ASSERT_TRUE(sc);
        sink = servicetest::AdviseSink(sc);
    }
    // The order matters. The single-click sync goes first, while the clients and the log they
    // write to still exist. The factories are revoked next, because COM would otherwise keep
    // pointers to objects that clear() deletes. The base class, set up first, is torn down last.
    void TearDown() override {
        sc.Release();
        for (auto& r : registered) CoRevokeClassObject(r->cookie);
        registered.clear();
        ClientSyncTest::TearDown();
    }
    // The returned reference stays valid when more factories are registered, since the vector
    // holds pointers and moves only those. Its raw member is null until a client has been created
    // through the factory.
    Registered& Register(const CLSID& clsid, const std::wstring& label, bool underClientSyncKey,
                         std::function<void(CRecordingClientSync&)> arrange = {}) {
        auto r = std::make_unique<Registered>();
        r->label = label;
        r->log = &log;
        r->arrange = std::move(arrange);
        // The address given to COM is that of the heap object, which does not change when r is
        // moved into the vector below. The cookie is stored in the same object so that TearDown
        // can revoke it.
        EXPECT_EQ(S_OK, CoRegisterClassObject(clsid, r.get(), CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &r->cookie));
        if (underClientSyncKey)
            CJRegistry::SetValue(std::wstring(kClientSyncKey) + L"\\" + CJGUID::GUIDToString(clsid),
                                 L"Name", label.c_str());
        registered.push_back(std::move(r));
        return *registered.back();
    }
    // n recording clients, not registered, in a list of their own.
    CComPtr<IKEnum> Clients(size_t n, std::vector<CRecordingClientSync*>& raws) {
        CComPtr<IKEnum> list = servicetest::NewEnum();
        for (size_t i = 0; i < n; ++i) {
            CRecordingClientSync* raw = nullptr;
            CComPtr<IKClientSync> client = NewRecordingClient(&raw, L"C" + std::to_wstring(i), log);
            // raws only borrows. Once this method returns, the list's reference keeps the client
            // alive, so a test that releases the list early and still needs the client must take a
            // reference of its own.
            raws.push_back(raw);
            list->Add(CComVariant(static_cast<IUnknown*>(client.p)), CKServiceCalls::Missing());
        }
        return list;
    }
    // The module's registration enters the multimedia client sync there.
    static void RemoveClientSyncKey() {
        // RegDeleteTreeW reports a missing key as an error, so this must run while the key exists.
        // It also removes every entry below the key, so it has to come before any call to Register
        // that writes there.
        EXPECT_EQ(ERROR_SUCCESS,
                  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Quarrin\\Corvane\\ClientSync"));
    }
    // The sink receives both the single-click sync's own events and the client events it passes
    // on. Filtering by namespace separates them, and the order of arrival is kept.
    std::vector<CComPtr<IKItem>> Own() { return EventsIn(sink, SINGLECLICKSYNC_EVENT_NS); }
    // The type numbers repeat between namespaces: 2 is progress for a client as well as for the
    // single-click sync. A test must therefore ask in the right namespace, not just compare
    // numbers.
    static LONG Type(IKItem* e) { return TypeIn(e, SINGLECLICKSYNC_EVENT_NS); }
    bool WaitForOwn(LONG type) {
        return WaitFor(sink, [type](IKItem* e) { return Type(e) == type; });
    }
    // "P done/total client/clients", "Completed", "Error", "Aborted" for each own event.
    std::vector<std::wstring> OwnSummary() {
        // The strings let a test compare a whole run, order included, in one expectation. For
        // example, Done 1500, Total 3000, DoneClient 1 and TotalClient 3 become "P 1500/3000 1/3".
        std::vector<std::wstring> result;
        for (const CComPtr<IKItem>& e : Own()) {
            switch (Type(e)) {
                case 1:
                    result.push_back(L"Completed");
                    break;
                case 3:
                    result.push_back(L"Error");
                    break;
                case 4:
                    result.push_back(L"Aborted");
                    break;
                case 2:
                    result.push_back(
                        L"P " + std::to_wstring(Int64(e, L"Done", SINGLECLICKSYNC_EVENT_NS)) +
                        L"/" + std::to_wstring(Int64(e, L"Total", SINGLECLICKSYNC_EVENT_NS)) +
                        L" " + std::to_wstring(Int64(e, L"DoneClient", SINGLECLICKSYNC_EVENT_NS)) +
                        L"/" + std::to_wstring(Int64(e, L"TotalClient", SINGLECLICKSYNC_EVENT_NS)));
                    break;
                default:
                    // An unexpected type stays visible as "?" and breaks an exact comparison,
                    // where skipping it would hide the event.
                    result.push_back(L"?");
            }
        }
        return result;
    }

    // One log shared by all clients of a test, so its entries show the order of calls across
    // clients. It is declared before the members that can hold clients and is therefore destroyed
    // after them.
    CallLog log;
    std::vector<std::unique_ptr<Registered>> registered;
    CComPtr<IKSingleClickSync> sc;
    CComPtr<CEventSink> sink;
};

CComVariant Missing() {
    return CKServiceCalls::Missing();
}

// ---- GetClients ----------------------------------------------------------------------------

TEST_F(SingleClickSyncTest, GetClientsWithoutTheKeyGivesAnEmptyList) {
    RemoveClientSyncKey();
    CComPtr<IKEnum> clients;
    ASSERT_EQ(S_OK, sc->GetClients(CComBSTR(L"SN-1"), &clients));
    ASSERT_TRUE(clients);
    EXPECT_EQ(servicetest::Count(clients), 0);
}

TEST_F(SingleClickSyncTest, GetClientsWrapsEachReadyClientInAProxyAndLeavesOutTheOthers) {
    const CLSID good = MakeGUID("5D7A2C10-8E4B-4F61-A2D3-7B9C0E1F2A41");
    const CLSID saysFalse = MakeGUID("5D7A2C10-8E4B-4F61-A2D3-7B9C0E1F2A42");
    const CLSID failsInit = MakeGUID("5D7A2C10-8E4B-4F61-A2D3-7B9C0E1F2A43");
    const CLSID notRegistered = MakeGUID("5D7A2C10-8E4B-4F61-A2D3-7B9C0E1F2A44");
    RemoveClientSyncKey();  // the module's own entry, tested end to end
    Registered& g = Register(good, L"good", true);
    // This client's Init succeeds but answers VARIANT_FALSE. It is still expected in the list
    // below: a false answer does not exclude a client, only a failure does.
    Registered& f = Register(saysFalse, L"false", true,
                             [](CRecordingClientSync& c) { c.bInitResult = VARIANT_FALSE; });
    Register(failsInit, L"fails", true, [](CRecordingClientSync& c) {
        // The recorded call name includes the serial number, so the failure takes effect only
        // because GetClients is called below with SN-5.
        c.failingCall = L"Init SN-5";
        c.hrFailure = E_ACCESSDENIED;
    });
    CJRegistry::SetValue(std::wstring(kClientSyncKey) + L"\\" + CJGUID::GUIDToString(notRegistered),
                         L"Name", L"x");
    CJRegistry::SetValue(std::wstring(kClientSyncKey) + L"\\not-a-class-id", L"Name", L"x");
    // A registered class that is no client sync: the item class.
    CJRegistry::SetValue(std::wstring(kClientSyncKey) + L"\\" + CJGUID::GUIDToString(CLSID_KItem),
                         L"Name", L"x");

    CComPtr<IKEnum> clients;
    ASSERT_EQ(S_OK, sc->GetClients(CComBSTR(L"SN-5"), &clients));
    // In registry order, each a proxy around its client.
    std::vector<CComPtr<IUnknown>> expected;
    // The expected order is taken from the registry's own enumeration, so the test does not assume
    // that subkeys come back in the order they were written.
    for (const std::wstring& name : CJRegistry::GetSubKeyNames(kClientSyncKey)) {
        if (name == CJGUID::GUIDToString(good))
            expected.push_back(CComPtr<IUnknown>(g.raw->GetUnknown()));
        if (name == CJGUID::GUIDToString(saysFalse))
            expected.push_back(CComPtr<IUnknown>(f.raw->GetUnknown()));
    }
    ASSERT_EQ(servicetest::Count(clients), 2);
    for (LONG i = 0; i < 2; ++i) {
        CComVariant element;
        ASSERT_EQ(S_OK, clients->get_Item(CComVariant(static_cast<int>(i), VT_INT), &element));
        CComQIPtr<IKClientSyncProxy> proxy(element.punkVal);
        ASSERT_TRUE(proxy);
        // The comparison is by COM identity: both sides are IUnknown pointers of the client
        // itself, which shows that the proxy wraps this very object and not another instance of
        // the class.
        CComPtr<IUnknown> inner;
        ASSERT_EQ(S_OK, proxy->get_InternalObject(&inner));
        EXPECT_EQ(inner.p, expected[i].p);
    }
    size_t logged = 0;
    for (const platform::EventRecord& record : platform::ReadEventLog())
        for (const std::wstring& text : record.strings)
            if (text.find(L"Unable to create sync client application") != std::wstring::npos)
                ++logged;
    // One record for each entry that could not be used: the client whose Init fails, the class id
    // without a factory, the subkey that is no class id, and the item class. The count covers the
    // whole event log, so the same message from anywhere else would upset it.
    EXPECT_EQ(logged, 4u);
}

// ---- Runs ---------------------------------------------------------------------------------------

TEST_F(SingleClickSyncTest, NullOrEmptyListReturnsAtOnceInBothModes) {
    CComPtr<IKEnum> empty = servicetest::NewEnum();
    // Flag 0 asks for a synchronous run and 1 for an asynchronous one. Neither a null list nor an
    // empty one may raise even a first progress or a Completed.
    for (int flags : {0, 1}) {
        EXPECT_EQ(S_OK, sc->StartSync(nullptr, CComVariant(flags, VT_I4)));
        EXPECT_EQ(S_OK, sc->StartSync(empty, CComVariant(flags, VT_I4)));
    }
    // The sink's own delivery is the proof: a marker raised on another source comes alone.
    EXPECT_EQ(sink->Events().size(), 0u);
}

TEST_F(SingleClickSyncTest, OneSucceedingClientGivesZeroThenFullProgressAndCompleted) {
    std::vector<CRecordingClientSync*> raws;
    CComPtr<IKEnum> list = Clients(1, raws);
    CComPtr<IKItem> logEvent = NewEvent(CLIENTSYNC_EVENT_NS, EKClientSyncEventType_Log);
    // A client's run lasts until its events are handled, as a real one does.
    raws[0]->onStartSync = [&](CRecordingClientSync& c) {
        c.Raise(logEvent);
        EXPECT_TRUE(WaitFor(sink, [&](IKItem* e) { return e == logEvent.p; }));
    };
    ASSERT_EQ(S_OK, sc->StartSync(list, Missing()));
    ASSERT_TRUE(WaitForOwn(1));
    ASSERT_TRUE(WaitFor(sink, [&](IKItem* e) { return e == logEvent.p; }));
    // The closing progress keeps the index of the last client, so it reads 0/1 and not 1/1,
    // although done has reached the total.
    EXPECT_EQ(OwnSummary(),
              (std::vector<std::wstring>{L"P 0/1000 0/1", L"P 1000/1000 0/1", L"Completed"}));
    EXPECT_EQ(log.Entries(), (std::vector<std::wstring>{L"C0:StartSync", L"C0:Clear"}));
}

TEST_F(SingleClickSyncTest, ProgressOfTheSecondOfThreeClientsIsFoldedIntoTheWhole) {
    std::vector<CRecordingClientSync*> raws;
    CComPtr<IKEnum> list = Clients(3, raws);
    // Client 1 is the second of three, so its 50 of 100 folds to 1 * 1000 + 500 = 1500 of 3000.
    raws[1]->onStartSync = [&](CRecordingClientSync& c) {
        c.RaiseProgress(50, 100);
        EXPECT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, CLIENTSYNC_EVENT_NS) == 2; }));
    };
    ASSERT_EQ(S_OK, sc->StartSync(list, Missing()));
    ASSERT_TRUE(WaitFor(sink, [](IKItem* e) {
        return Type(e) == 2 && Int64(e, L"Done", SINGLECLICKSYNC_EVENT_NS) == 1500;
    }));
    ASSERT_TRUE(WaitForOwn(1));
    std::vector<std::wstring> summary = OwnSummary();
    EXPECT_NE(std::find(summary.begin(), summary.end(), L"P 1500/3000 1/3"), summary.end());
    EXPECT_EQ(summary.back(), L"Completed");
    // The client's own progress event is passed on after the folded one.
    std::vector<CComPtr<IKItem>> all = sink->Events();
    // The element just before the client's progress must be the folded one, so nothing may come
    // between the two. The ASSERT on i keeps i - 1 from wrapping around when the client's event is
    // the first in the sink.
    for (size_t i = 0; i < all.size(); ++i)
        if (TypeIn(all[i], CLIENTSYNC_EVENT_NS) == 2) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(Int64(all[i - 1], L"Done", SINGLECLICKSYNC_EVENT_NS), 1500);
        }
}

TEST_F(SingleClickSyncTest, ClientErrorEventStopsBeforeTheNextClientAndStillCompletes) {
    std::vector<CRecordingClientSync*> raws;
    CComPtr<IKEnum> list = Clients(2, raws);
    CComPtr<IKItem> errorEvent = NewEvent(CLIENTSYNC_EVENT_NS, EKClientSyncEventType_Error);
    Put(errorEvent, CLIENTSYNC_EVENT_PROPERTY_ERRORXML, CLIENTSYNC_EVENT_NS,
        CComVariant(Chain(57006, L"KC must have Vistrane 1.x or 2.x installed.").ToXML().c_str()));
    // The client waits until the single-click sync has reacted, as a real run would last.
    raws[0]->onStartSync = [&](CRecordingClientSync& c) {
        c.Raise(errorEvent);
        EXPECT_TRUE(WaitFor(sink, [&](IKItem* e) { return e == errorEvent.p; }));
    };
    ASSERT_EQ(S_OK, sc->StartSync(list, Missing()));
    ASSERT_TRUE(WaitForOwn(1));
    // A client's error event is reported as an own Error but does not fail the run: StartSync
    // returns S_OK, and full progress and Completed still follow. That last progress names client
    // 1 of 2 although only client 0 was started, as the log below shows.
    EXPECT_EQ(OwnSummary(), (std::vector<std::wstring>{L"P 0/2000 0/2", L"Error",
                                                       L"P 2000/2000 1/2", L"Completed"}));
    // Own event 1 is the Error, right after the first progress. Its ErrorXML must carry the chain
    // that the client put into its own event, with the first entry's code unchanged.
    CJException carried;
    carried.FromXML(Text(Own()[1], L"ErrorXML", SINGLECLICKSYNC_EVENT_NS));
    ASSERT_FALSE(EntriesOf(carried).empty());
    EXPECT_EQ(EntriesOf(carried)[0].code, 57006);
    EXPECT_EQ(log.Entries(), (std::vector<std::wstring>{L"C0:StartSync", L"C0:Clear"}));
    // The client's event follows the own Error.
    std::vector<CComPtr<IKItem>> all = sink->Events();
    auto at = std::find_if(all.begin(), all.end(),
                           [&](const CComPtr<IKItem>& e) { return e == errorEvent; });
    ASSERT_NE(at, all.end());
    EXPECT_EQ(Type(*(at - 1)), 3);
}

TEST_F(SingleClickSyncTest, FailingClientStartSyncEndsWithErrorAndFailsTheSynchronousCall) {
    std::vector<CRecordingClientSync*> raws;
    CComPtr<IKEnum> list = Clients(2, raws);
    raws[0]->failingCall = L"StartSync";
    raws[0]->hrFailure = E_EXCEPTION_XML;
    raws[0]->failureChain = Chain(4711, L"the client broke");
    HRESULT hr = sc->StartSync(list, Missing());
    ASSERT_EQ(hr, E_EXCEPTION_XML);
    // The chain grows outward: the client's entry comes first, then the worker adds its own, and
    // StartSync adds the last one on the caller's side. Hence at least three entries, checked from
    // both ends.
    std::vector<ChainEntry> entries = EntriesOf(LastErrorChain(hr));
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0].code, 4711);
    EXPECT_EQ(entries[entries.size() - 2].function, L"CKSingleClickSync::WorkerProc");
    EXPECT_EQ(entries.back().function, L"CKSingleClickSync::StartSync");
    ASSERT_TRUE(WaitForOwn(3));
    EXPECT_EQ(OwnSummary(), (std::vector<std::wstring>{L"P 0/2000 0/2", L"Error"}));
    // A client whose StartSync call fails is not cleared, unlike one that only raised an error
    // event, and the second client is never started.
    EXPECT_EQ(log.Entries(), std::vector<std::wstring>{L"C0:StartSync"});

    // The next synchronous run answers for itself.
    raws[0]->failingCall.clear();
    // The text "1" is not an integer flag, so this run is synchronous and its result is returned
    // here. S_OK shows that the failure of the previous run does not carry over.
    EXPECT_EQ(S_OK, sc->StartSync(list, CComVariant(L"1")));
}

TEST_F(SingleClickSyncTest, ElementWithoutClientSyncFailsWithEPointerAfterItsProgress) {
    // A plain item stands in for a client and does not offer IKClientSync. The first progress is
    // still expected, so it must be raised before the worker finds that the element cannot be
    // used.
    CComPtr<IKEnum> list = servicetest::NewEnum({servicetest::NewItem()});
    HRESULT hr = sc->StartSync(list, Missing());
    ASSERT_EQ(hr, E_EXCEPTION_XML);
    EXPECT_EQ(EntriesOf(LastErrorChain(hr))[0].code, E_POINTER);
    ASSERT_TRUE(WaitForOwn(3));
    EXPECT_EQ(OwnSummary(), (std::vector<std::wstring>{L"P 0/1000 0/1", L"Error"}));
}

TEST_F(SingleClickSyncTest, AbortSyncDuringAnAsynchronousRunAbortsTheCurrentClient) {
    std::vector<CRecordingClientSync*> raws;
    CComPtr<IKEnum> list = Clients(2, raws);
    // Owned by the client's callback, not this scope: a failed wait below must not leave
    // the worker setting an event that is gone.
    auto started = std::make_shared<CJEvent>();
    started->Init(true, false, nullptr);
    // The client signals that it is running and then stays in StartSync until its own AbortSync is
    // called. The test can thus abort at a point where client 0 is surely the current one.
    raws[0]->onStartSync = [started](CRecordingClientSync& c) {
        started->Set();
        EXPECT_TRUE(c.WaitForAbort());
    };
    ASSERT_EQ(S_OK, sc->StartSync(list, CComVariant(1, VT_I4)));
    ASSERT_TRUE(started->WaitForEvent(kWaitMs));
    ASSERT_EQ(S_OK, sc->AbortSync());
    // AbortSync waited for the worker: its Aborted is on its way, no Completed follows.
    ASSERT_TRUE(WaitForOwn(4));
    EXPECT_EQ(OwnSummary(), (std::vector<std::wstring>{L"P 0/2000 0/2", L"Aborted"}));
    // The abort reaches the client while its StartSync is still running. StartSync then returns
    // normally and the client is cleared, but client 1 is not started.
    EXPECT_EQ(log.Entries(),
              (std::vector<std::wstring>{L"C0:StartSync", L"C0:AbortSync", L"C0:Clear"}));
}

// An abort that comes before the worker has reached a client (here: at once after the
// start, which the worker usually loses) still ends the run with one Aborted.
TEST_F(SingleClickSyncTest, AbortSyncBeforeAClientHasStartedStillEndsTheRunWithAborted) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Each round takes a new object and a new sink, since OwnSummary covers everything a sink
        // has received and the counts below must belong to one round.
        sc = Create<IKSingleClickSync>(CLSID_KSingleClickSync);
        sink = servicetest::AdviseSink(sc);
        std::vector<CRecordingClientSync*> raws;
        CComPtr<IKEnum> list = Clients(2, raws);
        // If the worker does reach the client before the abort, the client waits for it. The abort
        // must then be passed on to the client, or this wait fails.
        raws[0]->onStartSync = [](CRecordingClientSync& c) { EXPECT_TRUE(c.WaitForAbort()); };
        ASSERT_EQ(S_OK, sc->StartSync(list, CComVariant(1, VT_I4)));
        ASSERT_EQ(S_OK, sc->AbortSync());
        // AbortSync waited for the worker: its last event is on its way.
        ASSERT_TRUE(WaitForOwn(4));
        // The number of progress events depends on who wins the race, so only the ending is
        // checked: exactly one Aborted, in last place, and no Completed.
        std::vector<std::wstring> summary = OwnSummary();
        EXPECT_EQ(std::count(summary.begin(), summary.end(), L"Aborted"), 1);
        EXPECT_EQ(summary.back(), L"Aborted");
        EXPECT_EQ(std::count(summary.begin(), summary.end(), L"Completed"), 0);
    }
}

TEST_F(SingleClickSyncTest, FlagsChooseTheModeByIntegerBitZeroOnly) {
    struct Case {
        CComVariant flags;
        bool asynchronous;
    };
    // Bit 0 decides, so 3 is asynchronous and 2 is not. A SHORT counts as an integer, while a
    // missing value or the text "1" selects the synchronous mode.
    const Case cases[] = {
        {Missing(), false},
        {CComVariant(L"1"), false},
        {CComVariant(1, VT_I4), true},
        {CComVariant(3, VT_INT), true},
        {CComVariant(static_cast<SHORT>(1)), true},
        {CComVariant(2, VT_I4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asynchronous);
        sc = Create<IKSingleClickSync>(CLSID_KSingleClickSync);
        sink = servicetest::AdviseSink(sc);
        std::vector<CRecordingClientSync*> raws;
        CComPtr<IKEnum> list = Clients(1, raws);
        // The client holds the run until the test lets it go: only an asynchronous
        // StartSync can return before that. The event belongs to the client's callback,
        // so that a run outliving this iteration (a failed wait below) still finds it.
        auto release = std::make_shared<CJEvent>();
        release->Init(true, false, nullptr);
        raws[0]->onStartSync = [release](CRecordingClientSync&) {
            EXPECT_TRUE(release->WaitForEvent(kWaitMs));
        };
        std::atomic<bool> returned{false};
        // StartSync runs on a thread of its own because a synchronous call would block the test
        // before it could release the client. The thread has to enter COM itself.
        std::thread caller([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            EXPECT_EQ(S_OK, sc->StartSync(list, c.flags));
            returned = true;
            CoUninitialize();
        });
        if (c.asynchronous) {
            // Joining before the release is the proof for the asynchronous mode: the call has to
            // return while the client is still held.
            caller.join();
            EXPECT_TRUE(returned);
            release->Set();
        } else {
            // Not an ASSERT: the caller uses this scope's locals and is joined on every path.
            EXPECT_TRUE(WaitForOwn(2));
            EXPECT_FALSE(returned);
            release->Set();
            caller.join();
        }
        // The run is over before its client and the event it waits on go.
        ASSERT_TRUE(WaitForOwn(1));
    }
}

TEST_F(SingleClickSyncTest, ClearDuringAnAsynchronousRunEndsItAfterTheCurrentClientWithAborted) {
    std::vector<CRecordingClientSync*> raws;
    CComPtr<IKEnum> list = Clients(2, raws);
    // Clear is called on the worker's own thread, from inside the client's StartSync. It must
    // therefore return without waiting for the worker, which could not finish before this callback
    // does.
    raws[0]->onStartSync = [&](CRecordingClientSync&) { EXPECT_EQ(S_OK, sc->Clear()); };
    ASSERT_EQ(S_OK, sc->StartSync(list, CComVariant(1, VT_I4)));
    ASSERT_TRUE(WaitForOwn(4));
    EXPECT_EQ(OwnSummary(), (std::vector<std::wstring>{L"P 0/2000 0/2", L"Aborted"}));
    EXPECT_EQ(log.Entries(), (std::vector<std::wstring>{L"C0:StartSync", L"C0:Clear"}));
}

TEST_F(SingleClickSyncTest, OnlyClientEventsArePassedOnAndLogRaisesNothingOfItsOwn) {
    std::vector<CRecordingClientSync*> raws;
    CComPtr<IKEnum> list = Clients(1, raws);
    CComPtr<IKItem> engineEvent = NewEvent(SYNC_EVENT_NS, EKSyncEventType_Progress);
    CComPtr<IKItem> logEvent = NewEvent(CLIENTSYNC_EVENT_NS, EKClientSyncEventType_Log);
    raws[0]->onStartSync = [&](CRecordingClientSync& c) {
        // The engine's event is raised before the log event, so once the log event has arrived, an
        // engine event that was passed on would already be in the sink.
        c.Raise(engineEvent);
        c.Raise(logEvent);
        EXPECT_TRUE(WaitFor(sink, [&](IKItem* e) { return e == logEvent.p; }));
    };
    ASSERT_EQ(S_OK, sc->StartSync(list, Missing()));
    ASSERT_TRUE(WaitForOwn(1));
    for (const CComPtr<IKItem>& e : sink->Events()) EXPECT_NE(e.p, engineEvent.p);
    EXPECT_EQ(OwnSummary(),
              (std::vector<std::wstring>{L"P 0/1000 0/1", L"P 1000/1000 0/1", L"Completed"}));
}

// The handler reads the client list while Clear releases it on another thread: a late
// progress event after the release raises nothing, and the handler never touches the
// released list (the address and thread sanitizers see it if it does).
TEST_F(SingleClickSyncTest, ProgressAfterTheListWasReleasedRaisesNothing) {
    std::vector<CRecordingClientSync*> raws;
    CComPtr<IKEnum> list = Clients(1, raws);
    CComPtr<IKItem> marker = NewEvent(CLIENTSYNC_EVENT_NS, EKClientSyncEventType_Log);
    raws[0]->onStartSync = [&](CRecordingClientSync& c) {
        // After this Clear there is no list to fold against. The progress raised next yields
        // neither a folded event nor the client's own one, whereas the log event after it is still
        // passed on and marks the point where the test may look.
        EXPECT_EQ(S_OK, sc->Clear());
        c.RaiseProgress(10, 100);
        c.Raise(marker);
        EXPECT_TRUE(WaitFor(sink, [&](IKItem* e) { return e == marker.p; }));
    };
    // raws holds no reference and the list is released below, so this pointer keeps the client
    // alive for the rest of the test.
    CComPtr<IUnknown> client(raws[0]->GetUnknown());
    ASSERT_EQ(S_OK, sc->StartSync(list, CComVariant(1, VT_I4)));
    // From here the single-click sync's and its worker's references are the list's last.
    list.Release();
    ASSERT_TRUE(WaitForOwn(4));
    EXPECT_EQ(OwnSummary(), (std::vector<std::wstring>{L"P 0/1000 0/1", L"Aborted"}));
    for (const CComPtr<IKItem>& e : sink->Events()) EXPECT_NE(TypeIn(e, CLIENTSYNC_EVENT_NS), 2);
}

TEST_F(SingleClickSyncTest, ProgressEventsRacingClearAndNewRunsNeverUseAReleasedList) {
    for (int round = 0; round < 5; ++round) {
        std::vector<CRecordingClientSync*> raws;
        CComPtr<IKEnum> list = Clients(1, raws);
        // The callback captures nothing, because a run may outlast its round and with it the
        // locals raws and list.
        raws[0]->onStartSync = [](CRecordingClientSync& c) {
            for (int i = 0; i < 200; ++i) c.RaiseProgress(i, 200);
        };
        // The worker of the previous round may still be raising progress here. StartSync must
        // accept a new list all the same, and late events must not reach the old one. No event is
        // compared in this test, since what gets through depends on timing.
        ASSERT_EQ(S_OK, sc->StartSync(list, CComVariant(1, VT_I4)));
        list.Release();
        ASSERT_EQ(S_OK, sc->Clear());
    }
    // Releasing the object waits for the last worker.
    sc.Release();
}

}  // namespace
}  // namespace clientsynctest
