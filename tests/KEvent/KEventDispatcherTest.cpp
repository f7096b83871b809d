/*
 * Checks the source side of the event system: how connecting a sink, disconnecting it and raising
 * an event on CTestSource reach the dispatcher object created under CLSID__KEventDispatcher. Some
 * tests run against the event library itself and wait on a sink's log, because delivery happens on
 * another thread. The others put a fake or failing class object in its place and compare the calls
 * it recorded, in order, with the cookies the source gave out. Failures are checked by HRESULT
 * and, where a chain is left behind, by the function names in it.
 */
#include <memory>
#include <thread>

#include "KEventTestSupport.h"
#include "common/JException.h"

namespace keventtest {
namespace {

using KEventDispatcherTest = KEventTest;

// The error information a failing COM call left on this thread, as a chain.
CJException TakeErrorChain(HRESULT hr) {
    // GetErrorInfo also clears the thread's error object, so the chain can be taken once, and it
    // must be taken before another COM call on this thread replaces it. When nothing was left, the
    // chain is built from the HRESULT alone.
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
    CJException chain(hr, info);
    if (info) info->Release();
    return chain;
}

// Entries are read in document order, which the tests rely on as innermost first: the last name is
// the function at the outer boundary, the one before it the function it called.
std::vector<std::wstring> Functions(const CJException& e) {
    std::vector<std::wstring> functions;
    for (XmlNode* entry : e.Root().FindChildren(L"errorentry"))
        for (XmlNode* f : entry->FindChildren(L"sourcefunction")) functions.push_back(f->value);
    return functions;
}

TEST_F(KEventDispatcherTest, EventsArriveOnAnotherThreadInOrderAsTheSameItems) {
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    CTestListener listener;
    listener.Advise(piSource);

    // Holding a reference to each item keeps its address from being reused, so equal pointers
    // below really mean the same object and not a later item in the same memory.
    std::vector<CComPtr<IKItem>> raised;
    for (int i = 0; i < 20; ++i) {
        raised.push_back(NewItem());
        source->DispatchEvent(raised.back());
    }
    ASSERT_TRUE(listener.log.WaitForCount(raised.size()));

    std::vector<IKItem*> received = listener.log.Items();
    ASSERT_EQ(received.size(), raised.size());
    for (size_t i = 0; i < raised.size(); ++i) EXPECT_EQ(received[i], raised[i].p) << "event " << i;
    for (DWORD thread : listener.log.Threads()) EXPECT_NE(thread, GetCurrentThreadId());
    listener.Clear();
}

TEST_F(KEventDispatcherTest, CookiesAreOneBasedAndFreedCookiesAreGivenOutAgain) {
    // Each step advises a new sink (expecting its cookie) or unadvises a cookie.
    struct Step {
        bool bAdvise;
        DWORD dwCookie;
    };
    // Traced: 1, 2 and 3 are given out, 2 is freed and comes back at once, then 1 and 3 are freed
    // and come back in that order, and with no gap left the next one is 4.
    const Step steps[] = {{true, 1},  {true, 2},  {true, 3}, {false, 2}, {true, 2},
                          {false, 1}, {false, 3}, {true, 1}, {true, 3},  {true, 4}};

    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    std::map<DWORD, CComObject<CTestSink>*> connected;
    // These references keep unadvised sinks alive too; the raw pointers in gone are read after the
    // source has let those sinks go.
    std::vector<CComPtr<IUnknown>> sinks;
    std::vector<CComObject<CTestSink>*> gone;
    for (const Step& step : steps) {
        if (step.bAdvise) {
            CComObject<CTestSink>* sink = nullptr;
            sinks.push_back(NewSink(&sink));
            DWORD dwCookie = 0;
            ASSERT_EQ(S_OK, source->Point()->Advise(sinks.back(), &dwCookie));
            EXPECT_EQ(dwCookie, step.dwCookie);
            connected[dwCookie] = sink;
        } else {
            ASSERT_EQ(S_OK, source->Point()->Unadvise(step.dwCookie));
            gone.push_back(connected[step.dwCookie]);
            connected.erase(step.dwCookie);
        }
    }
    EXPECT_EQ(source->Cookies(), (std::vector<DWORD>{1, 2, 3, 4}));

    // The event library delivers under the same cookies: a sink whose cookie was given to
    // another one receives nothing.
    CComPtr<IKItem> item = NewItem();
    source->DispatchEvent(item);
    // The live sinks are waited for first, so the event is known to have been delivered to them
    // before the zero counts of the others are checked.
    for (auto& [dwCookie, sink] : connected) {
        ASSERT_TRUE(sink->log.WaitForCount(1)) << "cookie " << dwCookie;
        EXPECT_EQ(sink->log.Items(), std::vector<IKItem*>{item.p});
    }
    for (CComObject<CTestSink>* sink : gone) EXPECT_EQ(sink->log.Count(), 0u);
}

TEST_F(KEventDispatcherTest, FailedAdviseLeavesNoConnection) {
    struct Case {
        const char* name;
        bool bSink;     // the advised object answers IKEventSink
        bool bNull;     // no object at all
        HRESULT hrAdd;  // the mirror's answer
        HRESULT hrExpected;
        bool bMirrored;  // the mirror was asked
    };
    const Case cases[] = {
        {"not a sink", false, false, S_OK, CONNECT_E_CANNOTCONNECT, false},
        {"null sink", false, true, S_OK, E_POINTER, false},
        {"mirror fails", true, false, E_ACCESSDENIED, E_ACCESSDENIED, true},
        {"mirror fails with a chain", true, false, E_EXCEPTION_XML, E_EXCEPTION_XML, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the source and so destroyed after it, because a fake dispatcher still
        // records a call when the source lets it go.
        CDispatcherRecord record;
        record.hrAdd = c.hrAdd;
        FakeDispatchers(record);
        CTestSource* source = nullptr;
        CComPtr<IUnknown> piSource = NewSource(&source);
        CComObject<CTestSink>* sink = nullptr;
        CComPtr<IUnknown> piSink = c.bNull   ? nullptr
                                   : c.bSink ? NewSink(&sink)
                                             : CComPtr<IUnknown>(NewItem());
        const ULONG refsBefore = piSink ? RefCount(piSink) : 0;

        // A value other than zero, so that the check for 0 proves that Advise wrote the cookie in
        // each failing case, also where it gave up before asking the mirror.
        DWORD dwCookie = 99;
        EXPECT_EQ(source->Point()->Advise(piSink, &dwCookie), c.hrExpected);
        EXPECT_EQ(dwCookie, 0u);
        EXPECT_TRUE(source->Cookies().empty());
        if (piSink) {
            EXPECT_EQ(RefCount(piSink), refsBefore);
        }
        // "add 1" shows that the mirror is asked with a cookie already chosen, so its refusal has
        // to undo that choice; an object that is no sink is turned away before the mirror hears of
        // it.
        EXPECT_EQ(record.Calls(),
                  c.bMirrored ? std::vector<std::string>{"add 1"} : std::vector<std::string>{});

        // The slot is free again.
        record.hrAdd = S_OK;
        CComObject<CTestSink>* good = nullptr;
        CComPtr<IUnknown> piGood = NewSink(&good);
        EXPECT_EQ(S_OK, source->Point()->Advise(piGood, &dwCookie));
        // Cookie 1 again: a slot leaked by the failed attempt would make this 2.
        EXPECT_EQ(dwCookie, 1u);
    }
}

// The class object itself fails here, unlike the fake whose add call fails. Advise then answers
// E_EXCEPTION_XML, and the real cause, E_ACCESSDENIED, has to be read from the error information
// on the thread.
TEST_F(KEventDispatcherTest, AFailedMirrorWithAChainPassesTheChainOn) {
    // The dispatcher could not be made at all: the failure is the boundary's chain.
    CFunctionFactory failing([](REFIID, void** ppv) {
        *ppv = nullptr;
        return E_ACCESSDENIED;
    });
    CScopedClassObject registration(CLSID__KEventDispatcher, &failing);
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    CComObject<CTestSink>* sink = nullptr;
    CComPtr<IUnknown> piSink = NewSink(&sink);

    DWORD dwCookie = 0;
    HRESULT hr = source->Point()->Advise(piSink, &dwCookie);
    ASSERT_EQ(hr, E_EXCEPTION_XML);
    CJException chain = TakeErrorChain(hr);
    EXPECT_EQ(chain.GetHRESULT(), E_ACCESSDENIED);
    std::vector<std::wstring> functions = Functions(chain);
    EXPECT_NE(std::find(functions.begin(), functions.end(),
                        L"CKEventDispatcher<class CTestSource>::GetEventDispatcher"),
              functions.end());
    EXPECT_EQ(functions.back(), L"CKEventDispatcher<class CTestSource>::Advise");
    EXPECT_TRUE(source->Cookies().empty());
    EXPECT_EQ(RefCount(piSink), 1u);
}

// Two steps can fail, the source's own lookup and the mirror's removal, and the lookup's failure
// wins: with an unknown cookie and a mirror answering E_ACCESSDENIED the result is
// CONNECT_E_NOCONNECTION. The mirror is asked in all four cases.
TEST_F(KEventDispatcherTest, UnadviseMirrorsEveryCookieAndAnswersTheFirstFailure) {
    struct Case {
        const char* name;
        bool bKnown;  // the cookie is the live connection's
        HRESULT hrRemove;
        HRESULT hrExpected;
    };
    const Case cases[] = {
        {"known", true, S_OK, S_OK},
        {"unknown", false, S_OK, CONNECT_E_NOCONNECTION},
        {"known, mirror fails", true, E_ACCESSDENIED, E_ACCESSDENIED},
        {"unknown, mirror fails", false, E_ACCESSDENIED, CONNECT_E_NOCONNECTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDispatcherRecord record;
        record.hrRemove = c.hrRemove;
        CFunctionFactory& factory = FakeDispatchers(record);
        CTestSource* source = nullptr;
        CComPtr<IUnknown> piSource = NewSource(&source);
        CComObject<CTestSink>* sink = nullptr;
        CComPtr<IUnknown> piSink = NewSink(&sink);
        DWORD dwCookie = 0;
        if (c.bKnown) {
            ASSERT_EQ(S_OK, source->Point()->Advise(piSink, &dwCookie));
        }
        const DWORD dwTarget = c.bKnown ? dwCookie : 7;

        EXPECT_EQ(source->Point()->Unadvise(dwTarget), c.hrExpected);
        // Holds also when the mirror refuses: the source's own connection is given up and the sink
        // released whatever the mirror answers.
        EXPECT_TRUE(source->Cookies().empty());
        EXPECT_EQ(RefCount(piSink), 1u);
        std::vector<std::string> expected;
        if (c.bKnown) expected.push_back("add 1");
        expected.push_back("remove " + std::to_string(dwTarget));
        EXPECT_EQ(record.Calls(), expected);
        EXPECT_EQ(factory.created, 1);  // also when the unadvise was the first use
    }
}

TEST_F(KEventDispatcherTest, DestroyingTheSourceReleasesTheDispatcherThenTheSinks) {
    CDispatcherRecord record;
    FakeDispatchers(record);
    {
        CTestSource* source = nullptr;
        CComPtr<IUnknown> piSource = NewSource(&source);
        for (int i = 0; i < 2; ++i) {
            CComObject<CTestSink>* sink = nullptr;
            CComPtr<IUnknown> piSink = NewSink(&sink);
            // piSink goes at the end of each pass, which leaves the sink to the source; the hook
            // therefore fires when the source is destroyed, not earlier.
            sink->onRelease = [&record] { record.Add("sink released"); };
            DWORD dwCookie = 0;
            ASSERT_EQ(S_OK, source->Point()->Advise(piSink, &dwCookie));
        }
    }
    EXPECT_EQ(record.Calls(), (std::vector<std::string>{"add 1", "add 2", "destroyed",
                                                        "sink released", "sink released"}));
}

class KEventDispatcherWithoutLibraryTest : public KEventTest {
protected:
    // The fixture starts without the event library, so creating the dispatcher fails with
    // REGDB_E_CLASSNOTREG until the test registers the module itself.
    bool RegistersEventLibrary() const override { return false; }
};

TEST_F(KEventDispatcherWithoutLibraryTest, EveryEventFailsUntilTheLibraryIsThere) {
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            source->DispatchEvent(NewItem());
            ADD_FAILURE() << "an event without an event library";
        } catch (const CJException& e) {
            EXPECT_EQ(e.GetHRESULT(), REGDB_E_CLASSNOTREG);
            std::vector<std::wstring> functions = Functions(e);
            ASSERT_GE(functions.size(), 2u);
            EXPECT_EQ(functions[functions.size() - 2],
                      L"CKEventDispatcher<class CTestSource>::GetEventDispatcher");
            EXPECT_EQ(functions.back(), L"CKEventDispatcher<class CTestSource>::DispatchEvent");
        }
    }
    CTestListener listener;
    EXPECT_THROW(listener.Advise(piSource), CJException);
    EXPECT_TRUE(source->Cookies().empty());

    // The same source and listener are used again, so a failure remembered by either would show
    // here.
    ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KEvent")));
    listener.Advise(piSource);
    CComPtr<IKItem> item = NewItem();
    source->DispatchEvent(item);
    ASSERT_TRUE(listener.log.WaitForCount(1));
    EXPECT_EQ(listener.log.Items(), std::vector<IKItem*>{item.p});
    listener.Clear();
}

TEST_F(KEventDispatcherTest, TwoFirstEventsAtOnceMakeOneDispatcher) {
    CDispatcherRecord record;
    CSignal secondCreation;
    std::atomic<int> creations{0};
    // The first creation gives a second one time to begin, as it would without the lock.
    CFunctionFactory slow([&](REFIID riid, void** ppv) {
        // With creation under a lock nobody sets the signal, and this wait runs out after 500 ms.
        // Without one, the other thread would come in meanwhile, set it and raise creations to 2,
        // which the check below catches.
        if (++creations == 1)
            secondCreation.Wait(500);
        else
            secondCreation.Set();
        CComObject<CFakeEventDispatcher>* p = nullptr;
        CComObject<CFakeEventDispatcher>::CreateInstance(&p);
        p->record = &record;
        // CreateInstance gives an object with no references, so one is held across the query; the
        // release then leaves the caller's reference, or destroys the object if the query failed.
        p->AddRef();
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    });
    CScopedClassObject registration(CLSID__KEventDispatcher, &slow);
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);

    std::atomic<int> ready{0};
    auto raise = [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ++ready;
        while (ready < 2) std::this_thread::yield();
        source->DispatchEvent(NewItem());
        CoUninitialize();
    };
    std::thread first(raise), second(raise);
    first.join();
    second.join();

    EXPECT_EQ(creations, 1);
    EXPECT_EQ(record.Calls(), (std::vector<std::string>{"dispatch", "dispatch"}));
    EXPECT_TRUE(source->GetEventDispatcher().IsEqualObject(source->GetEventDispatcher()));
}

TEST_F(KEventDispatcherTest, NoDispatcherCallIsMadeUnderTheOwnersCriticalSection) {
    CDispatcherRecord record;
    FakeDispatchers(record);
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    // The critical section is re-entrant, so another thread must be the one to try it;
    // the probes are joined at the end, when a held section would have been left.
    std::atomic<int> blocked{0};
    std::vector<std::thread> probes;
    // Runs inside each dispatcher call. If the calling thread held the section, the probe could
    // not enter it, the wait would run out and blocked would be raised.
    record.onCall = [&] {
        // Shared, because after a timed-out wait this handler returns while the probe has still to
        // set the signal.
        auto taken = std::make_shared<CSignal>();
        probes.emplace_back([source, taken] {
            source->Lock();
            source->Unlock();
            taken->Set();
        });
        if (!taken->Wait()) ++blocked;
    };

    CComObject<CTestSink>* sink = nullptr;
    CComPtr<IUnknown> piSink = NewSink(&sink);
    DWORD dwCookie = 0;
    ASSERT_EQ(S_OK, source->Point()->Advise(piSink, &dwCookie));
    source->DispatchEvent(NewItem());
    ASSERT_EQ(S_OK, source->Point()->Unadvise(dwCookie));

    for (std::thread& probe : probes) probe.join();
    EXPECT_EQ(record.Calls(), (std::vector<std::string>{"add 1", "dispatch", "remove 1"}));
    EXPECT_EQ(blocked, 0);
}

TEST_F(KEventDispatcherTest, ASinkMayAdviseAndUnadviseWhileAnEventIsDelivered) {
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    CComObject<CTestSink>* passing = nullptr;
    CComPtr<IUnknown> piPassing = NewSink(&passing);
    CTestListener listener;
    CSignal done;
    HRESULT hrAdvise = E_FAIL, hrUnadvise = E_FAIL;
    listener.onEvent = [&](IKItem*) {
        if (listener.log.Count() != 1) return;
        DWORD dwCookie = 0;
        hrAdvise = source->Point()->Advise(piPassing, &dwCookie);
        hrUnadvise = source->Point()->Unadvise(dwCookie);
        done.Set();
    };
    listener.Advise(piSource);

    source->DispatchEvent(NewItem());
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(hrAdvise, S_OK);
    EXPECT_EQ(hrUnadvise, S_OK);
    source->DispatchEvent(NewItem());
    ASSERT_TRUE(listener.log.WaitForCount(2));
    // This sink was connected while the first event was being delivered and gone before the second
    // was raised, so it gets neither.
    EXPECT_EQ(passing->log.Count(), 0u);
    EXPECT_EQ(source->Cookies(), std::vector<DWORD>{1});
    // The handler captures done and the two results by reference, and they are destroyed before
    // the listener is, so it has to be disconnected first.
    listener.Clear();
}

}  // namespace
}  // namespace keventtest
