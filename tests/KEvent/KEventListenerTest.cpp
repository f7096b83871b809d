/*
 * Checks the subscriber side: how a CKEventListener connects to its sources through one inner
 * listener, which is the COM sink the sources hold, and how it lets them go. The inner listener is
 * given the subscriber's address first and a null address before the subscriber goes, which keeps
 * a late delivery from reaching a destroyed object. To see that order, the fixture registers a
 * class factory that wraps real inner listeners in spies, and sources and spies write to one
 * shared record. Further tests use refusing sources, broken inner listeners and CKAdviseHolder to
 * show what is kept and what is forgotten after a failure.
 */
#include <memory>
#include <thread>

#include "KEventTestSupport.h"
#include "common/JException.h"

namespace keventtest {
namespace {

// What the spies around the real inner listeners saw, and what the sources saw, in order.
struct CSpyRecord {
    std::mutex mutex;
    std::vector<std::string> calls;  // "attach", "detach", "unadvise 1"
    CSignal released;
    CSignal detached;  // a detach has returned
    // With holdFrom > 0, the delivery of that event and of every later one waits for
    // release before it reaches the real inner listener; held is set when it starts waiting.
    int holdFrom = 0;
    std::atomic<int> delivered{0};
    CSignal held, release;

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> hold(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(mutex);
        return calls;
    }
    // Clears the call list alone; the signals, the delivery count and the number of living spies
    // carry over to the next round.
    void Reset() {
        std::lock_guard<std::mutex> hold(mutex);
        calls.clear();
    }

    // Spies alive: the last reference to one may go on a delivery thread after the test
    // body, so the fixture waits for all of them before the record goes.
    void Born() {
        std::lock_guard<std::mutex> hold(mutex);
        ++alive;
    }
    void Gone() {
        std::lock_guard<std::mutex> hold(mutex);
        --alive;
        // Notified with the mutex still held, so that the waiting fixture cannot wake and destroy
        // the record before the notification is finished.
        allGone.notify_all();
    }
    bool WaitForAllGone(DWORD ms = kWaitMs) {
        std::unique_lock<std::mutex> hold(mutex);
        return allGone.wait_for(hold, std::chrono::milliseconds(ms), [this] { return alive == 0; });
    }
    int alive = 0;  // guarded by mutex
    std::condition_variable allGone;
};

// A real inner listener, wrapped so that its SetListener calls can be watched.
class ATL_NO_VTABLE CInnerListenerSpy : public CComObjectRootEx<CComMultiThreadModel>,
                                        public IKInnerEventListener,
                                        public IKEventSink {
public:
    BEGIN_COM_MAP(CInnerListenerSpy)
    COM_INTERFACE_ENTRY(IKInnerEventListener)
    COM_INTERFACE_ENTRY(IKEventSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    CComPtr<IKInnerEventListener> real;
    // The same object as real, seen as a sink; the four IDispatch methods are passed on through
    // it, unchanged apart from the hold in Invoke.
    CComQIPtr<IKEventSink> realSink;
    CSpyRecord* record = nullptr;

    ~CInnerListenerSpy() {
        // A spy destroyed before the factory lambda gave it the record was not counted by Born, so
        // it must not be counted by Gone.
        if (!record) return;
        // The real listener is released before the signal, so a test that has seen released knows
        // that the spy's references to it are gone as well.
        real.Release();
        realSink.Release();
        record->released.Set();
        record->Gone();  // the last touch of the record
    }

    STDMETHOD(SetListener)(CKEventListenerCallback* pListener) override {
        // Recorded before the call is passed on, while detached is set after the real listener has
        // returned: whoever waits for that signal knows that the call with the null address is
        // over.
        record->Add(pListener ? "attach" : "detach");
        HRESULT hr = real->SetListener(pListener);
        if (!pListener) record->detached.Set();
        return hr;
    }
    STDMETHOD(GetTypeInfoCount)(UINT* p) override { return realSink->GetTypeInfoCount(p); }
    STDMETHOD(GetTypeInfo)(UINT i, LCID l, ITypeInfo** pp) override {
        return realSink->GetTypeInfo(i, l, pp);
    }
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT n, LCID l, DISPID* ids) override {
        return realSink->GetIDsOfNames(riid, names, n, l, ids);
    }
    STDMETHOD(Invoke)
    (DISPID id, REFIID riid, LCID l, WORD flags, DISPPARAMS* params, VARIANT* result,
     EXCEPINFO* info, UINT* arg) override {
        // With holdFrom 2 the first delivery counts 1 and passes; the second counts 2, sets held
        // and waits here before the real listener sees the event.
        if (record->holdFrom > 0 && ++record->delivered >= record->holdFrom) {
            record->held.Set();
            record->release.Wait();
        }
        return realSink->Invoke(id, riid, l, flags, params, result, info, arg);
    }
};

// An inner listener that answers nothing but IUnknown, or refuses the address.
class ATL_NO_VTABLE CBrokenInnerListener : public CComObjectRootEx<CComMultiThreadModel>,
                                           public IKInnerEventListener {
public:
    BEGIN_COM_MAP(CBrokenInnerListener)
    COM_INTERFACE_ENTRY(IKInnerEventListener)
    END_COM_MAP()
    STDMETHOD(SetListener)(CKEventListenerCallback*) override { return E_ACCESSDENIED; }
};

class KEventListenerTest : public KEventTest {
protected:
    void TearDown() override {
        EXPECT_TRUE(spy.WaitForAllGone()) << "an inner listener spy outlived its test";
        // The registration was given a raw pointer to the spy factory, and the factory calls the
        // real one, so they are taken down in this order.
        m_spyRegistration.reset();
        m_spyFactory.reset();
        m_realFactory.Release();
        KEventTest::TearDown();
    }

    // From now on every inner listener made is a spy around a real one.
    CFunctionFactory& SpyOnInnerListeners() {
        // A second call in one test keeps the first factory. Looking the class up again would find
        // the spy factory and wrap a spy in a spy.
        if (m_spyFactory) return *m_spyFactory;
        EXPECT_EQ(S_OK,
                  CoGetClassObject(CLSID__KInnerEventListener, CLSCTX_INPROC_SERVER, nullptr,
                                   IID_IClassFactory, reinterpret_cast<void**>(&m_realFactory)));
        m_spyFactory = std::make_unique<CFunctionFactory>([this](REFIID riid, void** ppv) {
            CComObject<CInnerListenerSpy>* p = nullptr;
            HRESULT hr = CComObject<CInnerListenerSpy>::CreateInstance(&p);
            if (FAILED(hr)) return hr;
            // The new object starts with no references. This one keeps it alive through the steps
            // below and, on an early return, destroys it.
            CComPtr<IUnknown> keep(p->GetUnknown());
            p->record = &spy;
            // Follows the setting of record at once, so each spy counted here also reaches Gone in
            // its destructor, even when making the real listener fails.
            spy.Born();
            hr = m_realFactory->CreateInstance(nullptr, IID_IKInnerEventListener,
                                               reinterpret_cast<void**>(&p->real));
            if (FAILED(hr)) return hr;
            p->realSink = static_cast<IUnknown*>(p->real.p);
            return p->QueryInterface(riid, ppv);
        });
        m_spyRegistration =
            std::make_unique<CScopedClassObject>(CLSID__KInnerEventListener, m_spyFactory.get());
        return *m_spyFactory;
    }

    // A source that reports its unadvises to the spy record.
    CComPtr<IUnknown> WatchedSource(CTestSource** raw) {
        CComPtr<IUnknown> piSource = NewSource(raw);
        (*raw)->onUnadvise = [this](DWORD dwCookie) {
            spy.Add("unadvise " + std::to_string(dwCookie));
            return S_OK;
        };
        return piSource;
    }

    CSpyRecord spy;

private:
    CComPtr<IClassFactory> m_realFactory;
    std::unique_ptr<CFunctionFactory> m_spyFactory;
    std::unique_ptr<CScopedClassObject> m_spyRegistration;
};

TEST_F(KEventListenerTest, AFailedAdviseRaisesTheSourcesAnswerAndRecordsNothing) {
    struct Case {
        const char* name;
        bool bNull;  // else an object that is no connection-point container
        HRESULT hrExpected;
        const wchar_t* pszCode;
    };
    // The codes are the HRESULTs as signed decimals: E_INVALIDARG is 0x80070057, or 2147942487,
    // and less 2^32 that is -2147024809.
    const Case cases[] = {
        {"null source", true, E_INVALIDARG, L"-2147024809"},
        {"no container", false, E_NOINTERFACE, L"-2147467262"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestListener listener;
        CComPtr<IUnknown> piBad = c.bNull ? nullptr : CComPtr<IUnknown>(NewItem());
        try {
            listener.Advise(piBad);
            ADD_FAILURE() << "advised";
        } catch (const CJException& e) {
            EXPECT_EQ(e.GetHRESULT(), c.hrExpected);
            std::vector<XmlNode*> entries = e.Root().FindChildren(L"errorentry");
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[0]->FindChildren(L"errorcode")[0]->value, c.pszCode);
            for (XmlNode* entry : entries)
                EXPECT_EQ(entry->FindChildren(L"sourcefunction")[0]->value,
                          L"CKEventListener::Advise");
        }
        // Nothing was recorded: unadvising it is no call at all, and a good source works.
        listener.Unadvise(piBad);
        CTestSource* source = nullptr;
        CComPtr<IUnknown> piSource = NewSource(&source);
        listener.Advise(piSource);
        source->DispatchEvent(NewItem());
        EXPECT_TRUE(listener.log.WaitForCount(1));
        listener.Clear();
        EXPECT_TRUE(source->Cookies().empty());
    }
}

TEST_F(KEventListenerTest, ASecondAdviseOfTheSameSourceKeepsOneSubscription) {
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    CTestListener listener;
    listener.Advise(piSource);
    listener.Advise(piSource);
    // A second connection would show up here as cookie 2.
    EXPECT_EQ(source->Cookies(), std::vector<DWORD>{1});

    // Delivery is in order, so a doubled first event would come before the second.
    CComPtr<IKItem> first = NewItem(), second = NewItem();
    source->DispatchEvent(first);
    source->DispatchEvent(second);
    ASSERT_TRUE(listener.log.WaitForCount(2));
    EXPECT_EQ(listener.log.Items(), (std::vector<IKItem*>{first.p, second.p}));

    // One Unadvise ends the subscription, so repeated advises are not counted.
    listener.Unadvise(piSource);
    EXPECT_TRUE(source->Cookies().empty());
}

TEST_F(KEventListenerTest, UnadviseOfANullOrUnknownSourceAndClearOfAnIdleListenerDoNothing) {
    CFunctionFactory& spies = SpyOnInnerListeners();
    CTestListener idle;
    idle.Clear();
    EXPECT_EQ(spies.created, 0);

    CTestSource* advised = nullptr;
    CComPtr<IUnknown> piAdvised = WatchedSource(&advised);
    CTestSource* other = nullptr;
    CComPtr<IUnknown> piOther = WatchedSource(&other);
    CTestListener listener;
    listener.Advise(piAdvised);
    listener.Unadvise(nullptr);
    listener.Unadvise(piOther);
    EXPECT_EQ(advised->Cookies(), std::vector<DWORD>{1});
    // A call on the unknown source would add an "unadvise" entry, and dropping the inner listener
    // would add "detach".
    EXPECT_EQ(spy.Calls(), std::vector<std::string>{"attach"});
    listener.Clear();
}

TEST_F(KEventListenerTest, TheLastUnadviseReleasesTheInnerListenerAndTheNextAdviseMakesANewOne) {
    CFunctionFactory& spies = SpyOnInnerListeners();
    CTestSource* first = nullptr;
    CComPtr<IUnknown> piFirst = WatchedSource(&first);
    CTestSource* second = nullptr;
    CComPtr<IUnknown> piSecond = WatchedSource(&second);
    CTestListener listener;
    listener.Advise(piFirst);
    listener.Advise(piSecond);
    listener.Unadvise(piFirst);
    // One "attach" serves both sources. The first unadvise leaves the inner listener in place
    // because the second source still uses it.
    EXPECT_EQ(spy.Calls(), (std::vector<std::string>{"attach", "unadvise 1"}));
    listener.Unadvise(piSecond);
    // Each source numbers its own connections, so both unadvises read cookie 1. The detach comes
    // last, once no source is left.
    EXPECT_EQ(spy.Calls(),
              (std::vector<std::string>{"attach", "unadvise 1", "unadvise 1", "detach"}));
    EXPECT_TRUE(spy.released.Wait());

    listener.Advise(piFirst);
    EXPECT_EQ(spies.created, 2);
    CComPtr<IKItem> item = NewItem();
    first->DispatchEvent(item);
    ASSERT_TRUE(listener.log.WaitForCount(1));
    EXPECT_EQ(listener.log.Items(), std::vector<IKItem*>{item.p});
    listener.Clear();
}

TEST_F(KEventListenerTest, ClearAndTheDestructorDetachBeforeTheyUnadvise) {
    for (bool bDestroy : {false, true}) {
        SCOPED_TRACE(bDestroy ? "destructor" : "Clear");
        spy.Reset();
        SpyOnInnerListeners();
        std::atomic<int> received{0};
        auto listener = std::make_unique<CTestListener>();
        listener->onEvent = [&received](IKItem*) { ++received; };
        CTestSource* sources[2] = {};
        CComPtr<IUnknown> piSources[2];
        for (int i = 0; i < 2; ++i) {
            piSources[i] = NewSource(&sources[i]);
            // A source that is still delivering while it is let go.
            sources[i]->onUnadvise = [this, source = sources[i]](DWORD dwCookie) {
                spy.Add("unadvise " + std::to_string(dwCookie));
                // The hook runs before the connection is removed, so the sinks copied here still
                // include the listener's spy. Each gets one more event on this thread, and
                // received must stay 0.
                for (CComPtr<IUnknown>& sink : source->CopySinks())
                    EXPECT_EQ(S_OK, InvokeSink(sink, NewItem()));
                return S_OK;
            };
            listener->Advise(piSources[i]);
        }
        // Destroyed, a listener reached by those deliveries would be a pure virtual call.
        if (bDestroy)
            listener.reset();
        else
            listener->Clear();
        EXPECT_EQ(received, 0);
        // The first "detach" cuts the subscriber off before a source is called; the second comes
        // when the last source is gone and the inner listener is dropped.
        EXPECT_EQ(spy.Calls(), (std::vector<std::string>{"attach", "detach", "unadvise 1",
                                                         "unadvise 1", "detach"}));
        for (CTestSource* source : sources) EXPECT_TRUE(source->Cookies().empty());
    }
}

TEST_F(KEventListenerTest, ASourceThatRefusesTheUnadviseIsSkippedAndTheOthersAreStillLetGo) {
    for (bool bDestroy : {false, true}) {
        SCOPED_TRACE(bDestroy ? "destructor" : "Clear");
        auto listener = std::make_unique<CTestListener>();
        CTestSource* sources[3] = {};
        CComPtr<IUnknown> piSources[3];
        for (int i = 0; i < 3; ++i) {
            piSources[i] = NewSource(&sources[i]);
            listener->Advise(piSources[i]);
        }
        // The middle one of three refuses, so the checks below show that letting go continues past
        // it and that the source before it was not affected.
        sources[1]->onUnadvise = [](DWORD) { return E_ACCESSDENIED; };
        if (bDestroy)
            listener.reset();
        else
            EXPECT_NO_THROW(listener->Clear());
        EXPECT_TRUE(sources[0]->Cookies().empty());
        EXPECT_EQ(sources[1]->Cookies(), std::vector<DWORD>{1});
        EXPECT_TRUE(sources[2]->Cookies().empty());
        // Only the refusing source's own connection keeps it; the listener let it go.
        EXPECT_EQ(RefCount(piSources[1]), 1u);
    }
}

TEST_F(KEventListenerTest, AFailedUnadviseRaisesTheHresultAndForgetsTheSource) {
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    int attempts = 0;
    source->onUnadvise = [&attempts](DWORD) {
        ++attempts;
        return E_ACCESSDENIED;
    };
    CTestListener listener;
    listener.Advise(piSource);
    try {
        listener.Unadvise(piSource);
        ADD_FAILURE() << "unadvised";
    } catch (const CJException& e) {
        EXPECT_EQ(e.GetHRESULT(), E_ACCESSDENIED);
    }
    // The source is forgotten although its unadvise failed, so this second call does not reach it
    // and attempts stays at 1.
    EXPECT_NO_THROW(listener.Unadvise(piSource));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(RefCount(piSource), 1u);
}

// A subscriber whose only state lives outside it, so that it may be destroyed with an
// OnEvent still running on the delivery thread.
class CCountingListener : public CKEventListener {
public:
    // The function is not owned: it must outlive each delivery that may still call it, so the test
    // declares it before making the listener.
    explicit CCountingListener(std::function<void()>* pOnEvent) : m_pOnEvent(pOnEvent) {}
    void OnEvent(IKItem*) override { (*m_pOnEvent)(); }

private:
    std::function<void()>* m_pOnEvent;
};

// The order is forced by signals: event 1 arrives, event 2 is held inside the spy, the destructor
// detaches on its own thread, and then event 2 is released into an inner listener with no address
// left.
TEST_F(KEventListenerTest,
       AListenerDestroyedWhileEventsAreInFlightReceivesNoneAfterItsDestructorStarts) {
    SpyOnInnerListeners();
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    // Connected to the source directly, with no spy or subscriber between, so it keeps logging
    // after the listener is gone and tells when delivery has caught up.
    CComObject<CTestSink>* fence = nullptr;
    CComPtr<IUnknown> piFence = NewSink(&fence);
    DWORD dwFence = 0;
    ASSERT_EQ(S_OK, source->Point()->Advise(piFence, &dwFence));

    std::atomic<int> received{0};
    std::atomic<bool> destroying{false};
    std::atomic<int> late{0};
    CSignal first;
    std::function<void()> onEvent = [&] {
        // The flag is set just before the delete, so late counts each event that reaches the
        // subscriber from then on.
        if (destroying) ++late;
        if (++received == 1) first.Set();
    };
    auto* listener = new CCountingListener(&onEvent);
    listener->Advise(piSource);

    // The first event arrives; the second is held on its way, the others wait behind it.
    spy.holdFrom = 2;
    for (int i = 0; i < 6; ++i) source->DispatchEvent(NewItem());
    ASSERT_TRUE(first.Wait());
    ASSERT_TRUE(spy.held.Wait());

    // On its own thread, so that a destructor waiting for the held delivery could not stop the
    // test from releasing it.
    std::thread destroyer([&] {
        destroying = true;
        delete listener;
    });
    // Makes the release come after the null address was taken; released earlier, the held event
    // could still reach the subscriber and raise received to 2.
    EXPECT_TRUE(spy.detached.Wait());
    spy.release.Set();
    destroyer.join();

    source->DispatchEvent(NewItem());
    // Six events before the release and one after the destructor make seven. Delivery is in order,
    // so the seventh arriving here means that the held ones have gone through.
    ASSERT_TRUE(fence->log.WaitForCount(7));
    EXPECT_EQ(received, 1);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(source->Cookies(), std::vector<DWORD>{dwFence});
}

TEST_F(KEventListenerTest, AnInnerListenerThatCannotTakeTheAddressFailsTheAdvise) {
    struct Case {
        const char* name;
        bool bAnswers;  // the made object answers IKInnerEventListener
        HRESULT hrExpected;
    };
    const Case cases[] = {
        {"no inner listener interface", false, E_POINTER},
        {"address refused", true, E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFunctionFactory broken([&c](REFIID riid, void** ppv) {
            // A plain item does not answer IKInnerEventListener; the advise must report that as
            // E_POINTER.
            if (!c.bAnswers) {
                CComPtr<IKItem> item = NewItem();
                return item->QueryInterface(riid, ppv);
            }
            CComObject<CBrokenInnerListener>* p = nullptr;
            CComObject<CBrokenInnerListener>::CreateInstance(&p);
            CComPtr<IUnknown> keep(p->GetUnknown());
            return p->QueryInterface(riid, ppv);
        });
        CScopedClassObject registration(CLSID__KInnerEventListener, &broken);
        CTestSource* source = nullptr;
        CComPtr<IUnknown> piSource = NewSource(&source);
        CTestListener listener;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            try {
                listener.Advise(piSource);
                ADD_FAILURE() << "advised";
            } catch (const CJException& e) {
                EXPECT_EQ(e.GetHRESULT(), c.hrExpected);
            }
            // Nothing half-made is kept: each advise tries a new inner listener.
            EXPECT_EQ(broken.created, attempt);
        }
        EXPECT_TRUE(source->Cookies().empty());
    }
}

TEST_F(KEventListenerTest, AnAdviseHolderKeepsTheSubscriptionForItsScope) {
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    CTestListener listener;
    {
        // The constructor advises and the destructor unadvises, so leaving the block is the whole
        // cleanup.
        CKAdviseHolder holder(piSource, &listener);
        EXPECT_EQ(source->Cookies(), std::vector<DWORD>{1});
        source->DispatchEvent(NewItem());
        ASSERT_TRUE(listener.log.WaitForCount(1));
    }
    EXPECT_TRUE(source->Cookies().empty());
    EXPECT_EQ(RefCount(piSource), 1u);
}

TEST_F(KEventListenerTest, AnAdviseHolderThatCouldNotAdviseRaisesNothingAndOnlyDropsTheSource) {
    struct Case {
        const char* name;
        bool bListener;
    };
    const Case cases[] = {{"no container", true}, {"no listener", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CComPtr<IKItem> item = NewItem();
        CComPtr<IUnknown> piNotASource(item);
        const ULONG refsBefore = RefCount(piNotASource);
        CTestListener listener;
        std::unique_ptr<CKAdviseHolder> holder;
        EXPECT_NO_THROW(holder = std::make_unique<CKAdviseHolder>(
                            piNotASource, c.bListener ? &listener : nullptr));
        // The extra reference is the holder's own: it keeps the object although no subscription
        // came about, until Clear drops it.
        EXPECT_EQ(RefCount(piNotASource), refsBefore + 1);
        EXPECT_NO_THROW(holder->Clear());
        EXPECT_EQ(RefCount(piNotASource), refsBefore);
        EXPECT_NO_THROW(holder->Clear());
    }
}

TEST_F(KEventListenerTest, AnAdviseHolderWhoseUnadviseFailsRaisesAndKeepsTheSource) {
    CTestSource* source = nullptr;
    CComPtr<IUnknown> piSource = NewSource(&source);
    source->onUnadvise = [](DWORD) { return E_ACCESSDENIED; };
    CTestListener listener;
    CKAdviseHolder holder(piSource, &listener);
    // Includes one reference of the listener and one of the holder. The first Clear gives up the
    // listener's and raises; the second has no subscription left to end and gives up the holder's,
    // hence minus 1 and then minus 2.
    const ULONG refsHeld = RefCount(piSource);
    EXPECT_THROW(holder.Clear(), CJException);
    // The listener forgot the source, the holder still has it.
    EXPECT_EQ(RefCount(piSource), refsHeld - 1);
    EXPECT_NO_THROW(holder.Clear());
    EXPECT_EQ(RefCount(piSource), refsHeld - 2);
}

}  // namespace
}  // namespace keventtest
