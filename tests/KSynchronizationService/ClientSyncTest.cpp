// The multimedia client sync: its configuration item, what Init finds and reports in
// "Support", the synchronous run with its Completed and Error, and the translation of
// engine events into client events.
#include <thread>

#include "ClientSyncTestSupport.h"

namespace clientsynctest {
namespace {

using servicetest::Get;
using servicetest::Has;
using servicetest::NewItem;
using servicetest::PropertiesOf;
using servicetest::Put;

// LONG copies of the enum values, so that they compare directly with what Support() returns and
// fit the LONG columns of the case tables.
constexpr LONG kSupportSupported = EKClientSyncSupportState_Supported;
constexpr LONG kSupportNoTransfer = EKClientSyncSupportState_DeviceSWMissing;
constexpr LONG kSupportFailure = EKClientSyncSupportState_SubsystemFailure;

// Fixture that puts recording fakes around a real client sync. The fake engines exist for the
// whole test, while the fake transfers and the client are made by MakeClient, once or once per
// table row. The fakes write to the one log, so its entries show the order of calls across
// factory, transfers and engine.
class MultimediaClientSyncTest : public ClientSyncTest {
protected:
    // The script gets its log before the fake engines are built on it. Tests go on changing the
    // script after this point and expect the engines to follow, so the fakes must work from this
    // same object.
    void SetUp() override {
        ClientSyncTest::SetUp();
        script.log = &log;
        engines = std::make_unique<ScopedFakeEngines>(script);
    }
    // Takes things down in the reverse order of making: the client goes first, while the factory
    // and engines it was made against still exist, and the base class comes last.
    void TearDown() override {
        client.Release();
        factory.reset();
        engines.reset();
        ClientSyncTest::TearDown();
    }
    // A new client sync after the transfers of the device are set.
    void MakeClient(std::vector<TransferSpec> transfers) {
        factory = std::make_unique<ScopedFakeTransferFactory>(log, std::move(transfers));
        client = Create<IKClientSync>(CLSID_KMultimediaClientSync);
        // A fatal assertion needs a void function and leaves only that function, so a test that
        // calls MakeClient runs on after a failure here.
        ASSERT_TRUE(client);
    }
    // Reads "Support" afresh from the configuration item at each call, so it can be used before
    // and after Init. The checks are non-fatal because the function returns a value; with another
    // variant type, intVal would mean nothing.
    LONG Support() {
        CComPtr<IKItem> configuration;
        EXPECT_EQ(S_OK, client->get_Configuration(&configuration));
        CComVariant v =
            Get(configuration, CLIENTSYNC_CONFIG_PROPERTY_SUPPORT, CLIENTSYNC_CONFIG_NS);
        EXPECT_EQ(v.vt, VT_INT);
        return v.intVal;
    }
    // Drops the ready flag. Tests that check the flag call client->Init themselves with a preset
    // value.
    HRESULT Init(const wchar_t* serial = L"SN-1") {
        VARIANT_BOOL ready = VARIANT_FALSE;
        return client->Init(CComBSTR(serial), &ready);
    }
    // Matches a whole entry exactly: "new sync" is not found inside a longer entry.
    bool LogHas(const std::wstring& entry) {
        for (const std::wstring& e : log.Entries())
            if (e == entry) return true;
        return false;
    }
    // Ready with the "sync" engine, a sink advised on the client sync.
    CFakeEngine* ReadyWithSink() {
        // The sink is advised only after Init, so a test sees just the events raised from here on.
        // The returned pointer carries no reference of its own; the engine lives through the
        // client and the record in engines. The checks here cannot stop the test, which is why
        // some callers test the pointer for null.
        MakeClient({{L"sync"}});
        EXPECT_EQ(S_OK, Init());
        EXPECT_EQ(Support(), kSupportSupported);
        sink = servicetest::AdviseSink(client);
        return engines->Last();
    }

public:
    CallLog log;
    EngineScript script;
    std::unique_ptr<ScopedFakeEngines> engines;
    std::unique_ptr<ScopedFakeTransferFactory> factory;
    CComPtr<IKClientSync> client;
    CComPtr<CEventSink> sink;
};

// ---- The configuration item -------------------------------------------------------------

TEST_F(MultimediaClientSyncTest, NewObjectHasOnlySupportNotInitialized) {
    // Init is not called here, so the item holds what the constructor side wrote: one property,
    // with CLSID, Name and Version still absent.
    MakeClient({});
    CComPtr<IKItem> configuration;
    ASSERT_EQ(S_OK, client->get_Configuration(&configuration));
    auto properties = PropertiesIn(configuration, CLIENTSYNC_CONFIG_NS);
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[0].name, L"Support");
    EXPECT_EQ(properties[0].ns, CLIENTSYNC_CONFIG_NS);
    EXPECT_EQ(properties[0].value.vt, VT_INT);
    EXPECT_EQ(properties[0].value.intVal, EKClientSyncSupportState_NotInitialized);
}

TEST_F(MultimediaClientSyncTest, InitWritesEveryConfigurationPropertyInOrderWithItsType) {
    MakeClient({{L"sync"}});
    CComPtr<IKItem> configuration;
    ASSERT_EQ(S_OK, client->get_Configuration(&configuration));
    ASSERT_EQ(S_OK, Init());
    // A null text means the row is compared by number, otherwise by string; the unused column is
    // left at 0 or null.
    struct Expected {
        const wchar_t* name;
        VARTYPE vt;
        const wchar_t* text;
        LONG number;
    };
    const Expected expected[] = {
        {L"CLSID", VT_BSTR, L"268f0f7b-3a90-421c-adc9-24ada314a62b", 0},
        {L"Name", VT_BSTR, L"Quarrin Multimedia Synchronization", 0},
        {L"Version", VT_BSTR, L"2.5.195", 0},
        {L"Support", VT_INT, nullptr, kSupportSupported},
    };
    // The item fetched before Init shows what Init wrote: it is the same object.
    auto properties = PropertiesOf(configuration);
    // Fatal, because the loop below indexes properties by the length of expected.
    ASSERT_EQ(properties.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(platform::ToUtf8(expected[i].name));
        EXPECT_EQ(properties[i].name, expected[i].name);
        EXPECT_EQ(properties[i].ns, CLIENTSYNC_CONFIG_NS);
        // Fatal too: the next lines read bstrVal or intVal from the variant's union, and the wrong
        // member would be garbage or a bad pointer.
        ASSERT_EQ(properties[i].value.vt, expected[i].vt);
        if (expected[i].text)
            EXPECT_EQ(std::wstring(properties[i].value.bstrVal), expected[i].text);
        else
            EXPECT_EQ(properties[i].value.intVal, expected[i].number);
    }
    CComPtr<IKItem> again;
    ASSERT_EQ(S_OK, client->get_Configuration(&again));
    EXPECT_EQ(again.p, configuration.p);
}

// ---- Init: which transfer, which engine, which "Support" ------------------------------------

TEST_F(MultimediaClientSyncTest, FirstTransferNamedSyncOrVistraneChoosesTheEngine) {
    // namesAsked lists the transfers whose name is read, in order, and so shows where the search
    // stops. With vistrane before sync only "vistrane:Name" is logged: the first match wins and
    // the second transfer is never asked.
    struct Case {
        const char* what;
        std::vector<TransferSpec> transfers;
        const wchar_t* engine;  // null: none made
        LONG support;
        std::vector<std::wstring> namesAsked;
    };
    const Case cases[] = {
        {"vistrane before sync",
         {{L"vistrane"}, {L"sync"}},
         L"vistrane",
         kSupportSupported,
         {L"vistrane:Name"}},
        {"sync before vistrane",
         {{L"sync"}, {L"vistrane"}},
         L"sync",
         kSupportSupported,
         {L"sync:Name"}},
        {"another name first",
         {{L"mtp"}, {L"sync"}},
         L"sync",
         kSupportSupported,
         {L"mtp:Name", L"sync:Name"}},
        {"letter case differs",
         {{L"Sync"}, {L"VISTRANE"}},
         nullptr,
         kSupportNoTransfer,
         {L"Sync:Name", L"VISTRANE:Name"}},
        {"no transfer at all", {}, nullptr, kSupportNoTransfer, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        MakeClient(c.transfers);
        // Starts as true so that the rows without an engine prove that Init writes false, rather
        // than leaving the variable alone.
        VARIANT_BOOL ready = VARIANT_TRUE;
        ASSERT_EQ(S_OK, client->Init(CComBSTR(L"SN-42"), &ready));
        EXPECT_EQ(Support(), c.support);
        EXPECT_EQ(ready, c.engine ? VARIANT_TRUE : VARIANT_FALSE);
        // Builds the complete log of one Init. For "another name first" that is
        // factory:GetTransfers SN-42, mtp:Name, sync:Name, new sync, sync:Init store=set
        // flags=missing. Without a match it ends after the names.
        std::vector<std::wstring> expected = {L"factory:GetTransfers SN-42"};
        expected.insert(expected.end(), c.namesAsked.begin(), c.namesAsked.end());
        if (c.engine) {
            expected.push_back(std::wstring(L"new ") + c.engine);
            expected.push_back(std::wstring(c.engine) + L":Init store=set flags=missing");
        }
        EXPECT_EQ(log.Entries(), expected);
        // The item the client passed to the factory as its search condition: it must carry both
        // the serial number given to Init and the class id of the transfer enumeration.
        CComPtr<IKItem> query = factory->LastQuery();
        ASSERT_TRUE(query);
        EXPECT_EQ(Text(query, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS), L"SN-42");
        EXPECT_EQ(Text(query, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, TRANSFER_CONFIG_NS),
                  L"{B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00}");
        // Released before the next row's MakeClient replaces the factory, so that no client
        // outlives the factory it was made with.
        client.Release();
    }
}

// The transfer component's own factory and simulated devices, the engines recorded.
TEST_F(MultimediaClientSyncTest, SimulatedSyncAndVistraneDevicesGetTheirEngines) {
    // MakeClient is not used in this test, so no fake transfer factory is installed. SN-S is
    // created without options and is expected to come up as sync; SN-V needs its name and type
    // given.
    ASSERT_EQ(0, RunCommand("corvane-device", "create SN-S").exitCode);
    ASSERT_EQ(0,
              RunCommand("corvane-device", "create SN-V --name vistrane --transfer-type vistrane")
                  .exitCode);
    struct Case {
        const wchar_t* serial;
        const wchar_t* engine;
        LONG support;
    };
    // SN-NONE is never created, so the search for it finds no transfer; that is a normal outcome
    // with its own state, not a failure.
    const Case cases[] = {
        {L"SN-S", L"sync", kSupportSupported},
        {L"SN-V", L"vistrane", kSupportSupported},
        {L"SN-NONE", nullptr, kSupportNoTransfer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.serial));
        log.Clear();
        client = Create<IKClientSync>(CLSID_KMultimediaClientSync);
        ASSERT_EQ(S_OK, Init(c.serial));
        EXPECT_EQ(Support(), c.support);
        // Only the engines write to the log here. The factory and Name entries of the previous
        // test come from the fake transfers, so a device without an engine leaves the log empty.
        std::vector<std::wstring> expected;
        if (c.engine)
            expected = {std::wstring(L"new ") + c.engine,
                        std::wstring(c.engine) + L":Init store=set flags=missing"};
        EXPECT_EQ(log.Entries(), expected);
        client.Release();
    }
}

TEST_F(MultimediaClientSyncTest, SupportTellsEachOutcomeOfInitWhichStillSucceeds) {
    // arrange runs after MakeClient and before Init, so it can reach the row's own factory as well
    // as the script. engineMade separates failures before an engine exists from those after it was
    // created, since both give the same "Support".
    struct Case {
        const char* what;
        std::vector<TransferSpec> transfers;
        std::function<void(MultimediaClientSyncTest&)> arrange;
        LONG support;
        bool engineMade;
    };
    const Case cases[] = {
        {"ready", {{L"sync"}}, [](MultimediaClientSyncTest&) {}, kSupportSupported, true},
        {"no matching transfer",
         {{L"mtp"}},
         [](MultimediaClientSyncTest&) {},
         kSupportNoTransfer,
         false},
        {"the factory fails",
         {{L"sync"}},
         [](MultimediaClientSyncTest& t) { t.factory->hrGetTransfers = E_ACCESSDENIED; },
         kSupportFailure,
         false},
        // A transfer that cannot be driven is not taken as supported, and nothing is made for it.
        {"the matching transfer lacks IKTransfer",
         {{L"sync", false}},
         [](MultimediaClientSyncTest&) {},
         kSupportFailure,
         false},
        {"the engine cannot be initialised",
         {{L"vistrane"}},
         [](MultimediaClientSyncTest& t) { t.script.hrInit = E_FAIL; },
         kSupportFailure,
         true},
        {"the engine cannot be subscribed to",
         {{L"vistrane"}},
         [](MultimediaClientSyncTest& t) { t.script.isEventSource = false; },
         kSupportFailure,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        // The script is shared by all rows and arrange leaves its changes behind. Without this
        // reset, hrInit = E_FAIL from the initialisation row would also fail the subscription row,
        // and for the wrong reason. The factory needs no reset, as MakeClient builds a new one.
        script.hrInit = S_OK;
        script.isEventSource = true;
        MakeClient(c.transfers);
        c.arrange(*this);
        VARIANT_BOOL ready = VARIANT_TRUE;
        // The result is S_OK in the failing rows too: a caller learns the outcome from "Support"
        // and the ready flag, not from the HRESULT.
        EXPECT_EQ(S_OK, client->Init(CComBSTR(L"SN-1"), &ready));
        EXPECT_EQ(Support(), c.support);
        EXPECT_EQ(ready, c.support == kSupportSupported ? VARIANT_TRUE : VARIANT_FALSE);
        bool made = LogHas(L"new sync") || LogHas(L"new vistrane");
        EXPECT_EQ(made, c.engineMade);
        client.Release();
    }
}

TEST_F(MultimediaClientSyncTest, FailedInitLogsNothingAtTheLevelsOfErrorsWarningsOrInformation) {
    script.hrInit = E_FAIL;
    MakeClient({{L"sync"}});
    ASSERT_EQ(S_OK, Init());
    EXPECT_EQ(Support(), kSupportFailure);
    // The failure was confirmed just above, so the absence of its text means something. Only this
    // one text is searched for; other records in the event log do not disturb the test.
    for (const platform::EventRecord& record : platform::ReadEventLog())
        for (const std::wstring& text : record.strings)
            EXPECT_EQ(text.find(L"The engine cannot start."), std::wstring::npos)
                << platform::ToUtf8(text);
}

TEST_F(MultimediaClientSyncTest, SecondInitReleasesTheFirstEngineBeforeSearchingAgain) {
    CFakeEngine* first = ReadyWithSink();
    ASSERT_TRUE(first);
    // This counted reference keeps the first engine alive through the second Init, so that its
    // count can still be read at the end.
    CComPtr<IUnknown> firstEngine(first->GetUnknown());
    log.Clear();
    ASSERT_EQ(S_OK, Init(L"SN-2"));
    EXPECT_EQ(log.Entries(),
              (std::vector<std::wstring>{L"factory:GetTransfers SN-2", L"sync:Name", L"new sync",
                                         L"sync:Init store=set flags=missing"}));
    // Neither the client sync nor its subscription holds the first engine any more: ours
    // is the last reference besides the factory's record of the last engine made.
    engines.reset();
    // Release returns the count that remains, so the pair reads it without changing it: 1 goes to
    // 2 and back to 1 when firstEngine is the sole holder. The calls go through .p because the
    // arrow operator of CComPtr hides AddRef and Release.
    firstEngine.p->AddRef();
    EXPECT_EQ(firstEngine.p->Release(), 1u);
}

// ---- StartSync, AbortSync and the fixed answers --------------------------------------------

TEST_F(MultimediaClientSyncTest, StartSyncRunsTheEngineSynchronouslyThenRaisesOneCompleted) {
    script.onSynchronize = [](CFakeEngine& engine) {
        engine.RaiseSync(EKSyncEventType_Completed);
        return S_OK;
    };
    ReadyWithSink();
    log.Clear();
    ASSERT_EQ(S_OK, client->StartSync());
    EXPECT_EQ(log.Entries(), (std::vector<std::wstring>{
                                 L"sync:AllowReceive -1",
                                 L"sync:Synchronize transfer=set enum=null flags=4 vt=22"}));
    // The engine's own Completed is passed on, untranslated; the client's is raised once
    // the run has returned (the two travel on different dispatchers, in no fixed order).
    ASSERT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, CLIENTSYNC_EVENT_NS) == 1; }));
    ASSERT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, SYNC_EVENT_NS) == 1; }));
    std::vector<CComPtr<IKItem>> clientEvents = EventsIn(sink, CLIENTSYNC_EVENT_NS);
    ASSERT_EQ(clientEvents.size(), 1u);
    EXPECT_EQ(Get(clientEvents[0], L"Type", CLIENTSYNC_EVENT_NS).vt, VT_INT);
    // Exactly two events in all: a translated copy of the engine's Completed would make a third,
    // and the client would seem to complete twice.
    EXPECT_EQ(sink->Events().size(), 2u);
}

TEST_F(MultimediaClientSyncTest, FailingSynchronizeRaisesErrorWithTheEngineChainAndFailsStartSync) {
    // The engine both raises its own Error event and returns a failure with a chain, so the test
    // can tell which of the two leads to the client's Error event.
    script.onSynchronize = [](CFakeEngine& engine) {
        engine.RaiseSync(EKSyncEventType_Error);
        return engine.Fail(Chain(57003, L"The transfer object does not support synchronization."));
    };
    ReadyWithSink();
    HRESULT hr = client->StartSync();
    ASSERT_EQ(hr, E_EXCEPTION_XML);
    std::vector<ChainEntry> returned = EntriesOf(LastErrorChain(hr));
    // The engine's entries, then one entry before the Error event and one after it.
    ASSERT_EQ(returned.size(), 3u);
    EXPECT_EQ(returned[0].code, 57003);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(returned[i].function, L"CKMultimediaClientSync::StartSync");
        EXPECT_EQ(returned[i].code, ERR_STACKTRACE);
    }

    ASSERT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, CLIENTSYNC_EVENT_NS) == 3; }));
    std::vector<CComPtr<IKItem>> clientEvents = EventsIn(sink, CLIENTSYNC_EVENT_NS);
    ASSERT_EQ(clientEvents.size(), 1u);
    CJException carried;
    // The event carries the chain as it stood when the event was raised: the engine's entry 57003
    // and the first StartSync entry, so 2. The second StartSync entry is added afterwards and
    // appears only in the returned chain, which has 3.
    carried.FromXML(Text(clientEvents[0], CLIENTSYNC_EVENT_PROPERTY_ERRORXML, CLIENTSYNC_EVENT_NS));
    std::vector<ChainEntry> inEvent = EntriesOf(carried);
    ASSERT_EQ(inEvent.size(), 2u);
    EXPECT_EQ(inEvent[0].code, 57003);
    EXPECT_EQ(inEvent[1].function, L"CKMultimediaClientSync::StartSync");
    // The engine's own Error goes by untranslated.
    ASSERT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, SYNC_EVENT_NS) == 3; }));
    // Counted again only now because a translated event is delivered ahead of its engine event.
    // Once the engine's Error is here, a translated one would have arrived too.
    EXPECT_EQ(EventsIn(sink, CLIENTSYNC_EVENT_NS).size(), 1u);
}

TEST_F(MultimediaClientSyncTest, StartSyncWithoutEngineRaisesErrorAndFailsWithEPointer) {
    // No transfer matches, so Init succeeds but leaves the client without an engine. ReadyWithSink
    // cannot be used, as it expects a supported device; the sink is advised by hand.
    MakeClient({{L"mtp"}});
    ASSERT_EQ(S_OK, Init());
    sink = servicetest::AdviseSink(client);
    HRESULT hr = client->StartSync();
    ASSERT_EQ(hr, E_EXCEPTION_XML);
    std::vector<ChainEntry> entries = EntriesOf(LastErrorChain(hr));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].code, E_POINTER);
    // Counts the entries instead of indexing them, so other entries may stand between the
    // E_POINTER origin and these two. As with a failing engine, one is added before the Error
    // event and one after it.
    size_t startSyncEntries = 0;
    for (const ChainEntry& e : entries)
        if (e.function == L"CKMultimediaClientSync::StartSync" && e.code == ERR_STACKTRACE)
            ++startSyncEntries;
    EXPECT_EQ(startSyncEntries, 2u);
    EXPECT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, CLIENTSYNC_EVENT_NS) == 3; }));
}

TEST_F(MultimediaClientSyncTest, AbortSyncFromAnotherThreadEndsTheWaitingRun) {
    script.onSynchronize = [](CFakeEngine& engine) {
        // If no abort arrives, the engine returns a failure, which ends up in hrRun and fails the
        // test instead of passing as a normal end.
        if (!engine.WaitForAbort()) return E_UNEXPECTED;
        engine.RaiseSync(EKSyncEventType_Aborted);
        return S_OK;
    };
    ReadyWithSink();
    // Starts as a failure, so the final check passes only if StartSync really returned S_OK. The
    // thread writes it by reference and it is read only after join.
    HRESULT hrRun = E_UNEXPECTED;
    std::thread run([&] {
        // COM is initialised per thread, so the new thread needs its own call, paired with
        // CoUninitialize before it ends.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        hrRun = client->StartSync();
        CoUninitialize();
    });
    EXPECT_EQ(S_OK, client->AbortSync());
    run.join();
    EXPECT_EQ(hrRun, S_OK);
    // Aborted (translated from the engine's) and the client's Completed of the ended run.
    ASSERT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, CLIENTSYNC_EVENT_NS) == 1; }));
    ASSERT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, CLIENTSYNC_EVENT_NS) == 4; }));
    // The engine's own Aborted also reaches the sink but lies in the other namespace, so it is not
    // part of this count.
    EXPECT_EQ(EventsIn(sink, CLIENTSYNC_EVENT_NS).size(), 2u);
}

TEST_F(MultimediaClientSyncTest, FixedAnswersChangeNothing) {
    // Init is never called, so these methods have neither transfer nor engine to work with and
    // must still succeed.
    MakeClient({});
    EXPECT_EQ(S_OK, client->AbortSync());
    EXPECT_EQ(S_OK, client->Clear());
    EXPECT_EQ(S_OK, client->ShowConfig());
    EXPECT_EQ(S_OK, client->ShowLog());
    for (LONG capability : {1, 2, 0, 99}) {
        // Preset to true in each round, so that a false answer must have been written by the call.
        VARIANT_BOOL answer = VARIANT_TRUE;
        EXPECT_EQ(S_OK, client->QueryCapability(capability, &answer));
        EXPECT_EQ(answer, VARIANT_FALSE) << capability;
    }
    // An empty log shows that none of the calls searched for transfers or reached an engine.
    EXPECT_EQ(log.Entries(), std::vector<std::wstring>{});
}

// ---- Engine events become client events ------------------------------------------------------

TEST_F(MultimediaClientSyncTest, EveryEngineEventTypeIsTranslatedByTheTableAndPassedOn) {
    // One row per engine event. direction and status are compared only where a Log event is
    // expected; in the other rows they are fillers. For example, engine type 9 must give client
    // type 5 with direction 2 and status 4.
    struct Case {
        LONG engineType;
        LONG clientType;  // 0: none
        LONG direction;
        LONG status;
    };
    // Types 1 and 3, the engine's Completed and Error, give no client event because StartSync
    // raises those itself. Type 99 stands for a value outside the table: it is still passed on,
    // but not translated.
    const Case cases[] = {
        {1, 0, 0, 0},  {2, 2, 0, 0},  {3, 0, 0, 0},  {4, 4, 0, 0},  {5, 0, 0, 0},
        {6, 0, 0, 0},  {7, 5, 2, 1},  {8, 5, 2, 2},  {9, 5, 2, 4},  {10, 5, 2, 3},
        {11, 5, 2, 5}, {12, 5, 1, 1}, {13, 5, 1, 2}, {14, 5, 1, 4}, {15, 5, 1, 3},
        {16, 5, 1, 5}, {17, 0, 0, 0}, {18, 0, 0, 0}, {19, 0, 0, 0}, {99, 0, 0, 0},
    };
    CFakeEngine* engine = ReadyWithSink();
    ASSERT_TRUE(engine);
    // One item serves all the events. Its id must come back as DataStoreGUID, its title as Title
    // and its item type as MimeType.
    CComPtr<IKItem> item = NewItem(L"{6b1c7a40-0d52-4e0b-9f3e-2a5c8d9e1f07}");
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(L"Beach.jpg"));
    Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(L"image/jpeg"));
    std::vector<CComPtr<IKItem>> raised;
    for (const Case& c : cases) {
        CComPtr<IKItem> e = servicetest::NewItem();
        Put(e, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS,
            CComVariant(static_cast<int>(c.engineType), VT_I4));
        Put(e, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS,
            CComVariant(static_cast<IUnknown*>(item.p)));
        // Only the progress row gets counters. The total of 0 is deliberate input: it must arrive
        // as 0, neither left out nor replaced.
        if (c.engineType == 2) {
            Put(e, SYNC_EVENT_PROPERTY_DONE, SYNC_EVENT_NS, CComVariant(5LL));
            Put(e, SYNC_EVENT_PROPERTY_TOTAL, SYNC_EVENT_NS, CComVariant(0LL));
        }
        // Keeps a reference to each event, so that the pointers compared below stay valid and
        // unique.
        raised.push_back(e);
        engine->Raise(e);
    }
    // Waiting for the last event is enough because the sink receives them in the order raised; the
    // loop below checks that order.
    ASSERT_TRUE(WaitFor(sink, [&](IKItem* e) { return e == raised.back().p; }));
    std::vector<CComPtr<IKItem>> events = sink->Events();
    // Position in the received events, which runs ahead of the row index: a row takes one event,
    // or two when it is translated. After engine types 1, 2 and 3 it stands at 4, since type 2
    // gave a client event and then the engine event.
    size_t at = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("engine type " + std::to_string(c.engineType));
        if (c.clientType != 0) {
            ASSERT_LT(at, events.size());
            IKItem* translated = events[at++];
            EXPECT_EQ(TypeIn(translated, CLIENTSYNC_EVENT_NS), c.clientType);
            EXPECT_EQ(Get(translated, L"Type", CLIENTSYNC_EVENT_NS).vt, VT_INT);
            if (c.clientType == EKClientSyncEventType_Log) {
                std::vector<servicetest::PropertySeen> properties =
                    PropertiesIn(translated, CLIENTSYNC_EVENT_NS);
                std::vector<std::wstring> names;
                for (const auto& p : properties) names.push_back(p.name);
                // Compares the order as well as the set of names, so a property added to or moved
                // within the Log event fails here.
                EXPECT_EQ(names,
                          (std::vector<std::wstring>{L"Type", L"Direction", L"Status", L"MimeType",
                                                     L"Title", L"DataStoreGUID"}));
                EXPECT_EQ(Get(translated, L"Direction", CLIENTSYNC_EVENT_NS).intVal, c.direction);
                EXPECT_EQ(Get(translated, L"Status", CLIENTSYNC_EVENT_NS).intVal, c.status);
                EXPECT_EQ(Text(translated, L"MimeType", CLIENTSYNC_EVENT_NS), L"image/jpeg");
                EXPECT_EQ(Text(translated, L"Title", CLIENTSYNC_EVENT_NS), L"Beach.jpg");
                EXPECT_EQ(Text(translated, L"DataStoreGUID", CLIENTSYNC_EVENT_NS),
                          L"{6b1c7a40-0d52-4e0b-9f3e-2a5c8d9e1f07}");
                EXPECT_FALSE(Has(translated, L"ErrorXML", CLIENTSYNC_EVENT_NS));
            }
            if (c.clientType == EKClientSyncEventType_Progress) {
                EXPECT_EQ(Int64(translated, L"Done", CLIENTSYNC_EVENT_NS), 5);
                EXPECT_EQ(Int64(translated, L"Total", CLIENTSYNC_EVENT_NS), 0);
            }
        }
        ASSERT_LT(at, events.size());
        EXPECT_EQ(events[at++].p, raised[i].p) << "the engine event itself follows";
    }
    // Nothing may be left over. The 20 engine events and the 12 translations (types 2, 4 and 7 to
    // 16) make 32 events.
    EXPECT_EQ(at, events.size());
}

TEST_F(MultimediaClientSyncTest, ItemEventWithoutItemGivesLogWithTypeDirectionAndStatusOnly) {
    CFakeEngine* engine = ReadyWithSink();
    engine->RaiseSync(EKSyncEventType_ItemErrorTransfer);
    // The engine event comes after its translation, so once it has arrived both events can be
    // read.
    ASSERT_TRUE(WaitFor(sink, [](IKItem* e) { return TypeIn(e, SYNC_EVENT_NS) != 0; }));
    std::vector<CComPtr<IKItem>> events = sink->Events();
    ASSERT_EQ(events.size(), 2u);
    std::vector<servicetest::PropertySeen> properties =
        PropertiesIn(events[0], CLIENTSYNC_EVENT_NS);
    ASSERT_EQ(properties.size(), 3u);
    // Indexes rely on the fixed order Type, Direction, Status. MimeType, Title and DataStoreGUID
    // are left out altogether when there is no item, not written empty.
    EXPECT_EQ(properties[1].value.intVal, EKClientSyncDirection_PCToKC);
    EXPECT_EQ(properties[2].value.intVal, EKClientSyncStatus_Error);
}

TEST_F(MultimediaClientSyncTest, TransferEventsPassUnchangedAndUnreadableTypesAreDropped) {
    CFakeEngine* engine = ReadyWithSink();
    CComPtr<IKItem> transferEvent = servicetest::NewItem();
    Put(transferEvent, L"EventType", TRANSFER_EVENT_NS, CComVariant(2, VT_I4));
    CComPtr<IKItem> unreadable = servicetest::NewItem();
    // The type property is present but its text cannot be turned into a number. Such an event is
    // neither translated nor passed on.
    Put(unreadable, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS, CComVariant(L"not a number"));
    CComPtr<IKItem> last = servicetest::NewItem();
    // Serves as an end marker: it belongs to no event namespace used here and passes through
    // unchanged. When it arrives, the unreadable event raised before it would have arrived as
    // well.
    Put(last, L"Other", L"urn:any", CComVariant(1, VT_I4));
    engine->Raise(transferEvent);
    engine->Raise(unreadable);
    engine->Raise(last);
    ASSERT_TRUE(WaitFor(sink, [&](IKItem* e) { return e == last.p; }));
    std::vector<CComPtr<IKItem>> events = sink->Events();
    // Three events were raised and two came through, so the unreadable one is missing for good and
    // not merely late.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].p, transferEvent.p);
    // The same object with still only its one property: passing an event on adds nothing to it.
    EXPECT_EQ(PropertiesIn(events[0], TRANSFER_EVENT_NS).size(), 1u);
    EXPECT_EQ(events[1].p, last.p);
}

}  // namespace
}  // namespace clientsynctest
