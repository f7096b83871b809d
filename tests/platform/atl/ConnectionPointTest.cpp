/*
 * Takes a connection point through advising, firing, enumerating and unadvising, at the end from
 * several threads at once. CSource keeps the list of sinks and fires events to them, CSink adds up
 * what arrives, and CNotASink lacks the event interface. The fixture creates a source and finds
 * its connection point before each test; the tests then act as clients through m_point and use
 * m_raw to fire. The cookie from Advise names the connection in Unadvise and in the enumeration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AtlTestSupport.h"
#include "atl/Com.h"
#include "atl/ComPtr.h"
#include "atl/ConnectionPoint.h"

namespace {

// Acts as the container and implements the connection point too. IConnectionPoint is left out of
// the COM map because clients reach it through FindConnectionPoint, which uses the connection
// point map.
class ATL_NO_VTABLE CSource : public CComObjectRootEx<CComMultiThreadModel>,
                              public ITestFoo,
                              public IConnectionPointContainerImpl<CSource>,
                              public IConnectionPointImpl<CSource, &IID_ITestEvents> {
public:
    BEGIN_COM_MAP(CSource)
    COM_INTERFACE_ENTRY(ITestFoo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CSource)
    CONNECTION_POINT_ENTRY(IID_ITestEvents)
    END_CONNECTION_POINT_MAP()

    STDMETHOD(Foo)(LONG* p) override {
        *p = 0;
        return S_OK;
    }

    // Raises one event to every sink, outside the lock.
    void FireTick(LONG value) {
        // The copied list holds its own references, so a sink that is unadvised during the loop
        // stays alive until its call returns, and may still get this event. The cast requires the
        // stored pointers to be ITestEvents pointers, not the sinks' IUnknown identities. A sink's
        // return code is ignored, so one failure does not stop the others.
        for (CComPtr<IUnknown>& unk : CopySinks()) static_cast<ITestEvents*>(unk.p)->OnTick(value);
    }
};

class ATL_NO_VTABLE CSink : public CComObjectRootEx<CComMultiThreadModel>, public ITestEvents {
public:
    BEGIN_COM_MAP(CSink)
    COM_INTERFACE_ENTRY(ITestEvents)
    END_COM_MAP()
    STDMETHOD(OnTick)(LONG value) override {
        m_sum += value;
        ++m_calls;
        return S_OK;
    }
    // Atomic because several threads can fire into one sink at the same time. The two counters are
    // updated one after the other, so a reader on another thread may see a new sum with an old
    // call count.
    std::atomic<LONG> m_sum{0};
    std::atomic<LONG> m_calls{0};
};

class ATL_NO_VTABLE CNotASink : public CComObjectRootEx<CComMultiThreadModel>, public ITestBar {
public:
    BEGIN_COM_MAP(CNotASink)
    COM_INTERFACE_ENTRY(ITestBar)
    END_COM_MAP()
    STDMETHOD(Bar)(LONG*) override { return S_OK; }
};

// The new object starts with a count of zero, and unk takes the first reference. The pointer
// written to out carries none, so it is valid only while the returned pointer or another reference
// keeps the object alive.
template <class T>
CComPtr<IUnknown> Make(CComObject<T>** out = nullptr) {
    CComObject<T>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<T>::CreateInstance(&p));
    CComPtr<IUnknown> unk(p->GetUnknown());
    if (out) *out = p;
    return unk;
}

// Returns the count as it was before the call, since the added reference is released again. The
// number is exact only while no other thread touches the object.
ULONG CountOf(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

class ConnectionPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_source = Make<CSource>(&m_raw);
        CComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(S_OK, m_source.QueryInterface(&container));
        ASSERT_EQ(S_OK, container->FindConnectionPoint(IID_ITestEvents, &m_point));
    }
    // Borrowed from m_source and not counted, so it must not be used once the source has been
    // released.
    CComObject<CSource>* m_raw = nullptr;
    CComPtr<IUnknown> m_source;
    CComPtr<IConnectionPoint> m_point;
};

}  // namespace

TEST_F(ConnectionPointTest, CookiesAreOneBasedSlotsAndFreedSlotsAreReused) {
    CComPtr<IUnknown> sinks[3] = {Make<CSink>(), Make<CSink>(), Make<CSink>()};
    DWORD cookies[3] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, m_point->Advise(sinks[i], &cookies[i]));
    // A cookie is the slot index plus one, which leaves 0 free to mean no connection.
    EXPECT_EQ(1u, cookies[0]);
    EXPECT_EQ(2u, cookies[1]);
    EXPECT_EQ(3u, cookies[2]);
    EXPECT_EQ(S_OK, m_point->Unadvise(2));
    DWORD reused = 0;
    // Unadvise(2) emptied the second slot, and the lowest free slot is filled first, so the cookie
    // is 2 again.
    EXPECT_EQ(S_OK, m_point->Advise(sinks[1], &reused));
    EXPECT_EQ(2u, reused);
    DWORD next = 0;
    // The same sink may be connected twice. Slots 1 to 3 are taken, so this connection gets a new
    // slot and cookie 4.
    EXPECT_EQ(S_OK, m_point->Advise(sinks[0], &next));
    EXPECT_EQ(4u, next);
}

TEST_F(ConnectionPointTest, SinkWithoutTheInterfaceIsRefusedAndLeavesNoConnection) {
    CComPtr<IUnknown> stranger = Make<CNotASink>();
    ULONG before = CountOf(stranger);
    // Starts at a value other than 0 to show that a refused Advise clears the cookie.
    DWORD cookie = 99;
    EXPECT_EQ(CONNECT_E_CANNOTCONNECT, m_point->Advise(stranger, &cookie));
    EXPECT_EQ(0u, cookie);
    EXPECT_EQ(before, CountOf(stranger));  // no reference kept
    CComPtr<IEnumConnections> connections;
    ASSERT_EQ(S_OK, m_point->EnumConnections(&connections));
    CONNECTDATA data;
    EXPECT_EQ(S_FALSE, connections->Next(1, &data, nullptr));
    EXPECT_EQ(E_POINTER, m_point->Advise(nullptr, &cookie));
}

TEST_F(ConnectionPointTest, UnknownCookieGivesNoConnection) {
    CComPtr<IUnknown> sink = Make<CSink>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, m_point->Advise(sink, &cookie));
    // Only cookie 1 is in use. 0 lies below the first slot and would wrap around if one were
    // subtracted unchecked, 2 is just past the last slot, and 1000 is far outside.
    for (DWORD bad : {DWORD(0), DWORD(2), DWORD(1000)})
        EXPECT_EQ(CONNECT_E_NOCONNECTION, m_point->Unadvise(bad)) << bad;
    EXPECT_EQ(S_OK, m_point->Unadvise(cookie));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, m_point->Unadvise(cookie));  // not twice
}

TEST_F(ConnectionPointTest, EventsReachEveryConnectedSinkOnly) {
    CComObject<CSink>* a = nullptr;
    CComObject<CSink>* b = nullptr;
    CComObject<CSink>* c = nullptr;
    CComPtr<IUnknown> sa = Make<CSink>(&a), sb = Make<CSink>(&b), sc = Make<CSink>(&c);
    DWORD ca = 0, cb = 0, cc = 0;
    // AtlAdvise starts from the source itself: it asks for the container, finds the connection
    // point for the IID and advises the sink there.
    ASSERT_EQ(S_OK, AtlAdvise(m_source, sa, IID_ITestEvents, &ca));
    ASSERT_EQ(S_OK, AtlAdvise(m_source, sb, IID_ITestEvents, &cb));
    ASSERT_EQ(S_OK, AtlAdvise(m_source, sc, IID_ITestEvents, &cc));
    EXPECT_EQ(S_OK, AtlUnadvise(m_source, IID_ITestEvents, cb));
    m_raw->FireTick(5);
    EXPECT_EQ(5, a->m_sum);
    EXPECT_EQ(0, b->m_calls);
    EXPECT_EQ(5, c->m_sum);
}

TEST_F(ConnectionPointTest, ConnectionHoldsTheSinkUntilUnadvised) {
    CComPtr<IUnknown> sink = Make<CSink>();
    // The count is measured rather than assumed, so the checks below depend only on the difference
    // a connection makes.
    ULONG alone = CountOf(sink);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, m_point->Advise(sink, &cookie));
    EXPECT_EQ(alone + 1, CountOf(sink));
    ASSERT_EQ(S_OK, m_point->Unadvise(cookie));
    EXPECT_EQ(alone, CountOf(sink));
    // Destroying the source releases the sinks still connected (asan finds a leak
    // otherwise).
    ASSERT_EQ(S_OK, m_point->Advise(sink, &cookie));
    // The fixture's two pointers must both go before the source is destroyed. From here on m_raw
    // is no longer valid.
    m_point.Release();
    m_source.Release();
    EXPECT_EQ(alone, CountOf(sink));
}

TEST_F(ConnectionPointTest, ContainerFindsOnlyItsConnectionPointsAndEnumeratesThem) {
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, m_source.QueryInterface(&container));
    CComPtr<IConnectionPoint> none;
    EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_ITestBar, &none));
    EXPECT_TRUE(none == nullptr);

    IID iid{};
    EXPECT_EQ(S_OK, m_point->GetConnectionInterface(&iid));
    EXPECT_EQ(IID_ITestEvents, iid);
    CComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(S_OK, m_point->GetConnectionPointContainer(&back));
    EXPECT_EQ(container.p, back.p);
    CComPtr<IConnectionPoint> again;
    EXPECT_EQ(S_OK, m_point.QueryInterface(&again));
    EXPECT_EQ(m_point.p, again.p);

    CComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(S_OK, container->EnumConnectionPoints(&points));
    IConnectionPoint* found[2] = {};
    ULONG fetched = 0;
    // Two were asked for and one exists, so Next returns S_FALSE but still delivers it. The
    // pointer in found[0] carries a reference that the test must release.
    EXPECT_EQ(S_FALSE, points->Next(2, found, &fetched));
    ASSERT_EQ(1u, fetched);
    EXPECT_EQ(m_point.p, found[0]);
    found[0]->Release();
}

TEST_F(ConnectionPointTest, EnumConnectionsListsSinksWithTheirCookies) {
    CComPtr<IUnknown> s1 = Make<CSink>(), s2 = Make<CSink>();
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(S_OK, m_point->Advise(s1, &c1));
    ASSERT_EQ(S_OK, m_point->Advise(s2, &c2));
    CComPtr<IEnumConnections> e;
    ASSERT_EQ(S_OK, m_point->EnumConnections(&e));
    ASSERT_EQ(S_OK, m_point->Unadvise(c1));  // the enumeration is a snapshot
    CONNECTDATA data[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(S_FALSE, e->Next(3, data, &fetched));
    ASSERT_EQ(2u, fetched);
    EXPECT_EQ(c1, data[0].dwCookie);
    EXPECT_EQ(c2, data[1].dwCookie);
    CComPtr<IUnknown> id1;
    // The enumerated pointer may be the sink's ITestEvents pointer, so it is turned into the
    // identity before being compared with s1.
    data[0].pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id1));
    EXPECT_EQ(s1.p, id1.p);
    // Each CONNECTDATA comes with a reference of its own, which the caller has to release.
    for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
    CComPtr<IEnumConnections> clone;
    ASSERT_EQ(S_OK, e->Clone(&clone));
    EXPECT_EQ(S_FALSE, clone->Skip(1));  // the clone keeps the position: at the end
    EXPECT_EQ(S_OK, clone->Reset());
    EXPECT_EQ(S_OK, clone->Skip(2));
}

TEST_F(ConnectionPointTest, AdviseUnadviseAndEventsFromManyThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int t = 0; t < kThreads; ++t) {
        // Capturing by reference is sound because the threads are joined before these locals go
        // out of scope.
        threads.emplace_back([&] {
            CComObject<CSink>* raw = nullptr;
            CComPtr<IUnknown> sink = Make<CSink>(&raw);
            for (int i = 0; i < kRounds; ++i) {
                DWORD cookie = 0;
                if (m_point->Advise(sink, &cookie) != S_OK || cookie == 0) failed = true;
                // This thread's sink is connected between Advise and Unadvise, so it must get this
                // tick, along with whatever ticks the other threads fire in that time.
                m_raw->FireTick(1);
                if (m_point->Unadvise(cookie) != S_OK) failed = true;
            }
            // Only a lower bound is certain: 200 ticks of its own, and up to 4 * 200 = 800 if it
            // is connected during every tick of the others.
            if (raw->m_calls < kRounds) failed = true;  // its own events at least
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed);
    CComPtr<IEnumConnections> e;
    ASSERT_EQ(S_OK, m_point->EnumConnections(&e));
    CONNECTDATA data;
    // Every Advise was paired with an Unadvise, so no connection may be left over.
    EXPECT_EQ(S_FALSE, e->Next(1, &data, nullptr));
}
