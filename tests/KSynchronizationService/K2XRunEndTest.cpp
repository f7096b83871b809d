// How a K2X run ends: a synchronous Synchronize returns once both Send has returned and
// the transfer has reported its end, whatever their order (the end before Send returns,
// after it, doubled, held back), with the run's error; an abort ends the run with
// Aborted and Completed and keeps a Send from starting; no release is left behind for
// the next run.
#include <functional>
#include <future>
#include <thread>

#include "K2XTestSupport.h"
#include "SyncServiceTestSupport.h"

namespace k2xtest {
namespace {

// A check with this wait passes by running out of time, so each use costs the full 300 ms. A slow
// machine can make it miss an early return but cannot make it fail wrongly.
constexpr auto kNotYet = std::chrono::milliseconds(300);  // only for "still waiting"

// What the background call left behind. hr starts as a failure code, so a result that was never
// filled in cannot pass for success; chain stays empty unless the call failed.
struct CallResult {
    HRESULT hr = E_UNEXPECTED;
    CJException chain;
};

// Synchronize on a thread of its own, so that the test can act while it waits.
class BackgroundSynchronize {
public:
    // The smart pointers are captured by value, so the thread holds references of its own and does
    // not depend on the caller's arguments. The lambda also captures this, which is sound because
    // the destructor joins the thread before the promise goes away.
    BackgroundSynchronize(IKSynchronization* k2x, IKTransfer* transfer, IKEnum* items)
        : m_future(m_promise.get_future()) {
        CComPtr<IKSynchronization> keep(k2x);
        CComPtr<IKTransfer> keepTransfer(transfer);
        CComPtr<IKEnum> keepItems(items);
        m_thread = std::thread([this, keep, keepTransfer, keepItems] {
            // COM is initialised per thread, so the new thread must do it for itself before it
            // calls the service; the matching CoUninitialize comes after the result is handed
            // over.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            CallResult result;
            result.hr = keep->Synchronize(keepTransfer, keepItems, CComVariant(0));
            // COM error information belongs to the thread on which the call failed. It has to be
            // fetched here and carried in the result, since the test's thread could not read it
            // later.
            if (FAILED(result.hr)) result.chain = ErrorChain();
            m_promise.set_value(result);
            CoUninitialize();
        });
    }
    // Waits for Synchronize to return, however long that takes. A test that holds an end back must
    // therefore let it go before this object leaves its scope.
    ~BackgroundSynchronize() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Waiting does not consume the result, so this can be asked repeatedly before Result is
    // called.
    bool Returned(std::chrono::milliseconds wait) {
        return m_future.wait_for(wait) == std::future_status::ready;
    }
    // Call this once per object, because get empties the future. A timeout is only recorded by the
    // EXPECT; get then still blocks until the thread delivers.
    CallResult Result() {
        EXPECT_TRUE(Returned(std::chrono::milliseconds(kWaitMs)));
        return m_future.get();
    }

private:
    std::promise<CallResult> m_promise;
    std::future<CallResult> m_future;
    std::thread m_thread;
};

// A transcoding server whose WaitForCompletion holds the caller until a test lets it go.
class ATL_NO_VTABLE CHeldTranscoder : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IKTranscodeHandler {
public:
    // QueryInterface answers IKTranscodeHandler and IUnknown here; the factory below passes its
    // requests on to this map.
    BEGIN_COM_MAP(CHeldTranscoder)
    COM_INTERFACE_ENTRY(IKTranscodeHandler)
    END_COM_MAP()

    STDMETHOD(Init)(BSTR, BSTR) override { return S_OK; }
    // Transcodes nothing: the caller gets a new list to which the given items were appended,
    // together with Append's result. Detach passes the list's reference on to the caller.
    STDMETHOD(Process)(IKEnum* piItems, BSTR, LONG, LONG, IKEnum** ppiResult) override {
        CComPtr<IKEnum> result = NewEnum();
        HRESULT hr = result->Append(piItems);
        *ppiResult = result.Detach();
        return hr;
    }
    // Signals the test first and blocks afterwards, so once entered is ready the run is known to
    // be inside its preparation. A promise can be set only once, so one instance serves a single
    // wait.
    STDMETHOD(WaitForCompletion)() override {
        entered.set_value();
        released.wait();
        return S_OK;
    }

    std::promise<void> entered;
    // Must be given a valid future before the run starts, because waiting on a default-made one is
    // undefined.
    std::shared_future<void> released;
};

// Hands out the one transcoder above.
class CTranscoderFactory : public IClassFactory {
public:
    // Holds a reference to the transcoder for as long as the factory lives.
    explicit CTranscoderFactory(IUnknown* punk) : m_instance(punk) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The factory is a local variable of a test, so its lifetime is the scope's. The fixed counts
    // here and in Release never reach zero and nothing is deleted.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    // Each request gets the same object rather than a new one, which lets the test keep hold of
    // the instance that the service uses. QueryInterface adds the reference the caller will
    // release.
    STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** ppv) override {
        return m_instance->QueryInterface(riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

private:
    CComPtr<IUnknown> m_instance;
};

class K2XRunEndTest : public K2XTest {
protected:
    // The sink is attached before any run starts, so its counts cover each run of the test from
    // the beginning.
    void SetUp() override {
        K2XTest::SetUp();
        store = RealStore();
        k2x = NewK2X(store);
        sink = AdviseSink(k2x);
    }

    CComPtr<IKTransfer> NewScripted(CScriptedTransfer** raw) {
        return NewScriptedTransfer(raw, log);
    }
    // Stores two plain items and lists them. The counter keeps GUIDs distinct within a test: the
    // first call ends them in ...001 and ...002, the second in ...003 and ...004, so a second run
    // does not reuse the first run's items. A GUID in braces takes 38 characters, which fits the
    // buffers of 64.
    CComPtr<IKEnum> TwoItems() {
        wchar_t first[64], second[64];
        swprintf(first, 64, L"{00000000-0000-0000-0000-%012x}", ++m_nItems);
        swprintf(second, 64, L"{00000000-0000-0000-0000-%012x}", ++m_nItems);
        return NewEnum(
            {StorePlain(store, first, L"text/plain"), StorePlain(store, second, L"text/plain")});
    }
    // Once the n-th exchange has started (its first progress event reached the
    // subscribers), waits until the device has done all it does before its end.
    void WaitUntilHeldBack(IKTransferTestControl* control, size_t n) {
        // The sink keeps the events of earlier runs, so n counts Progress events since the sink
        // was attached, not those of the current run. This wait has to come first: a device asked
        // before its exchange started might already be idle. A failed ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Progress, n));
        ASSERT_EQ(S_OK, control->WaitForIdle(kWaitMs));
    }

    CallLog log;
    CComPtr<IKDataStore> store;
    CComPtr<IKSynchronization> k2x;
    CComPtr<CEventSink> sink;

private:
    int m_nItems = 0;
};

// The end arrives while Send is still on the stack. A service that began to listen for it only
// after Send returned would miss it and wait forever.
TEST_F(K2XRunEndTest, AnEndReportedBeforeSendReturnsEndsTheRunOnce) {
    Device device = MakeDevice(L"SN-BEFORE");
    ASSERT_EQ(S_OK, device.control->ScriptEndMode(EKTransferEndMode_BeforeSendReturns));
    EXPECT_EQ(S_OK, k2x->Synchronize(device.transfer, TwoItems(), CComVariant(0)));
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 1));
    // The count below is exact only when the device has nothing left to report; a later end could
    // still raise a second Completed.
    ASSERT_EQ(S_OK, device.control->WaitForIdle(kWaitMs));
    EXPECT_EQ(1u, EventsOfType(sink, EKSyncEventType_Completed).size());
    EXPECT_TRUE(EventsOfType(sink, EKSyncEventType_Error).empty());
}

TEST_F(K2XRunEndTest, ACallerWaitsAfterSendReturnedUntilTheTransferReportsItsEnd) {
    Device device = MakeDevice(L"SN-AFTER");
    ASSERT_EQ(S_OK, device.control->ScriptEndMode(EKTransferEndMode_HoldBack));
    BackgroundSynchronize run(k2x, device.transfer, TwoItems());
    // Send has returned and the exchange has done all it will until the end is let go.
    WaitUntilHeldBack(device.control, 1);
    // This means something only after the wait above: by now the end is the one thing the caller
    // can still be waiting for.
    EXPECT_FALSE(run.Returned(kNotYet));
    ASSERT_EQ(S_OK, device.control->ReleaseEndEvent());
    EXPECT_EQ(S_OK, run.Result().hr);
    EXPECT_EQ(1u, LoggedCalls(device.control, L"Send"));
}

TEST_F(K2XRunEndTest, ADoubledEndLeavesNoReleaseForTheNextRun) {
    Device device = MakeDevice(L"SN-DOUBLE");
    ASSERT_EQ(S_OK, device.control->ScriptEndMode(EKTransferEndMode_Double));
    EXPECT_EQ(S_OK, k2x->Synchronize(device.transfer, TwoItems(), CComVariant(0)));
    // The second of the two ends must be out before the next run begins, otherwise it would fall
    // into that run and the test would prove nothing about a leftover.
    ASSERT_EQ(S_OK, device.control->WaitForIdle(kWaitMs));

    ASSERT_EQ(S_OK, device.control->ScriptEndMode(EKTransferEndMode_HoldBack));
    // Progress events of the first run are still in the sink. If it left 3 of them, the second
    // exchange has started when the 4th arrives, hence nProgress + 1 below.
    size_t nProgress = EventsOfType(sink, EKSyncEventType_Progress).size();
    BackgroundSynchronize second(k2x, device.transfer, TwoItems());
    WaitUntilHeldBack(device.control, nProgress + 1);
    EXPECT_FALSE(second.Returned(kNotYet)) << "released by the first run's second end";
    ASSERT_EQ(S_OK, device.control->ReleaseEndEvent());
    EXPECT_EQ(S_OK, second.Result().hr);
    // Three ends were reported in all, two by the first exchange and one by the second, yet
    // Completed is awaited once per run.
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 2));
    EXPECT_EQ(2u, LoggedCalls(device.control, L"Send"));
}

TEST_F(K2XRunEndTest, ATransferErrorFailsASynchronousRunWithTheTransfersChain) {
    Device device = MakeDevice(L"SN-ERROR");
    // The code 4711 is the marker that is followed through both ways out: the error information of
    // the failed call and the XML carried by the Error event.
    CJException deviceError(L"The card is full.", 4711, L".\\Device.cpp", 7, L"Device::Store");
    ASSERT_EQ(S_OK, device.control->ScriptEnd(1, TRANSFER_EVENT_TYPE_ERROR,
                                              CComBSTR(deviceError.ToXML().c_str())));
    // The call returns the general code for an error chain; the transfer's own code is found
    // inside the chain.
    EXPECT_EQ(E_EXCEPTION_XML, k2x->Synchronize(device.transfer, TwoItems(), CComVariant(0)));
    // Read straight after the failed call, before another COM call on this thread can replace the
    // error information.
    EXPECT_TRUE(ErrorChain().HasErrorCode(L"errorcode", 4711));
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Error, 1));
    CJException raised;
    raised.FromXML(CJVariant::ToString(Get(EventsOfType(sink, EKSyncEventType_Error)[0],
                                           SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS)));
    EXPECT_TRUE(raised.HasErrorCode(L"errorcode", 4711));
    // A run that fails ends with Error in place of Completed, not with both.
    EXPECT_TRUE(EventsOfType(sink, EKSyncEventType_Completed).empty());
}

TEST_F(K2XRunEndTest, AnErrorWithoutAChainStillFailsTheRunWithOneOfOurOwn) {
    CScriptedTransfer* fake = nullptr;
    CComPtr<IKTransfer> transfer = NewScripted(&fake);
    // Send itself succeeds and the error is raised from within it without any text, so the event
    // alone has to make the run fail.
    fake->onSend = [&](IKEnum*) {
        fake->Raise(TRANSFER_EVENT_TYPE_ERROR);
        return S_OK;
    };
    EXPECT_EQ(E_EXCEPTION_XML, k2x->Synchronize(transfer, TwoItems(), CComVariant(0)));
    // The caller still gets a chain with content, while the Error event, checked below, carries an
    // empty one because the transfer supplied nothing.
    EXPECT_FALSE(ErrorChain().IsEmpty());
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Error, 1));
    CJException raised;
    raised.FromXML(CJVariant::ToString(Get(EventsOfType(sink, EKSyncEventType_Error)[0],
                                           SYNC_EVENT_PROPERTY_ERRORXML, SYNC_EVENT_NS)));
    EXPECT_TRUE(raised.IsEmpty());
}

TEST_F(K2XRunEndTest, ASendThatFailsFailsTheRunAndTheNextRunWaitsForItsOwnEnd) {
    CScriptedTransfer* fake = nullptr;
    CComPtr<IKTransfer> transfer = NewScripted(&fake);
    // Send fails and no end is ever reported, so the run has to finish on Send's result alone
    // instead of waiting for the transfer.
    fake->onSend = [](IKEnum*) {
        return AtlReportError(CLSID_FakeTransfer, L"The link is down.", IID_IKTransfer, E_FAIL);
    };
    EXPECT_EQ(E_EXCEPTION_XML, k2x->Synchronize(transfer, TwoItems(), CComVariant(0)));
    CJException chain = ErrorChain();
    EXPECT_TRUE(chain.HasErrorCode(L"errorcode", static_cast<LONG>(E_FAIL)));
    // The text must name both the worker and the public call, which shows that the failure was
    // carried from the worker to the caller and that each step added its entry.
    std::wstring text = chain.GetFullText();
    EXPECT_NE(std::wstring::npos, text.find(L"CK2XService::WorkerProc"));
    EXPECT_NE(std::wstring::npos, text.find(L"CK2XService::Synchronize"));
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Error, 1));

    // Now Send succeeds but again reports nothing. If the failed run had left a release behind,
    // this one would return at once.
    fake->onSend = [](IKEnum*) { return S_OK; };
    BackgroundSynchronize second(k2x, transfer, TwoItems());
    EXPECT_FALSE(second.Returned(kNotYet));
    // Counts both runs: the failed Send and the one that has just returned without an end.
    EXPECT_EQ(2, fake->sends.load());
    fake->Raise(TRANSFER_EVENT_TYPE_COMPLETED);
    EXPECT_EQ(S_OK, second.Result().hr);
    // Still the first run's event; the second run added none.
    EXPECT_EQ(1u, EventsOfType(sink, EKSyncEventType_Error).size());
}

TEST_F(K2XRunEndTest, AnAbortedExchangeEndsTheRunWithAbortedThenCompleted) {
    Device device = MakeDevice(L"SN-ABORT");
    ASSERT_EQ(S_OK, device.control->ScriptEnd(1, TRANSFER_EVENT_TYPE_ABORTED, nullptr));
    // An abort reported by the transfer is not a failure, so the waiting caller gets S_OK.
    EXPECT_EQ(S_OK, k2x->Synchronize(device.transfer, TwoItems(), CComVariant(0)));
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 1));
    std::vector<LONG> ends;
    // Keeps only the events that end a run, in order of arrival, so that Progress and the like do
    // not disturb the comparison.
    for (LONG type : EventTypes(sink))
        if (type == EKSyncEventType_Aborted || type == EKSyncEventType_Completed ||
            type == EKSyncEventType_Error)
            ends.push_back(type);
    EXPECT_EQ((std::vector<LONG>{EKSyncEventType_Aborted, EKSyncEventType_Completed}), ends);
}

TEST_F(K2XRunEndTest, AnAbortBeforeSendKeepsTheItemsFromTheDevice) {
    CScriptedTransfer* fake = nullptr;
    CComPtr<IKTransfer> transfer = NewScripted(&fake);
    // A handshake in two steps: entered tells the test that the run has reached the hook, and gate
    // lets the run go on.
    std::promise<void> entered, gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Holds the run at AllowReceive, a point before Send. The hook may run only once here, since
    // entered cannot be set twice.
    fake->onAllowReceive = [&] {
        entered.set_value();
        opened.wait();
        return S_OK;
    };
    BackgroundSynchronize run(k2x, transfer, TwoItems());
    ASSERT_EQ(std::future_status::ready,
              entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)));
    // Abort has to return while the run is still held, because the gate is opened only on the next
    // line.
    EXPECT_EQ(S_OK, k2x->Abort());
    gate.set_value();
    EXPECT_EQ(S_OK, run.Result().hr);
    EXPECT_EQ(0, fake->sends.load());
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 1));
    std::vector<LONG> types = EventTypes(sink);
    // The list is compared unfiltered: no Progress event may appear, since no exchange took place.
    EXPECT_EQ((std::vector<LONG>{EKSyncEventType_Aborted, EKSyncEventType_Completed}), types);
}

TEST_F(K2XRunEndTest, AnAbortWhileTheSetIsPreparedKeepsItsSendFromTheDevice) {
    // ATL creates the object with a reference count of zero; keep takes the first reference and so
    // must come before anything that might add and release one.
    CComObject<CHeldTranscoder>* transcoder = nullptr;
    ASSERT_EQ(S_OK, CComObject<CHeldTranscoder>::CreateInstance(&transcoder));
    CComPtr<IUnknown> keep(transcoder->GetUnknown());
    std::promise<void> release;
    // Set before the class object is registered, so the service cannot reach the transcoder while
    // it has nothing to wait on.
    transcoder->released = release.get_future().share();
    std::future<void> entered = transcoder->entered.get_future();
    CTranscoderFactory factory(transcoder->GetUnknown());
    // Declared after the factory and before the run. Locals are destroyed in reverse, so the run
    // is joined first, then the registration goes, then the factory it points to.
    CScopedClassObject registered(CLSID_KTranscodeHandler, &factory);

    Device device = MakeDevice(L"SN-PREPABORT");
    BackgroundSynchronize run(k2x, device.transfer, TwoItems());
    ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::milliseconds(kWaitMs)));
    // The run is now inside WaitForCompletion, so the abort arrives while the set is being
    // prepared and must be remembered until the point where Send would start.
    EXPECT_EQ(S_OK, k2x->Abort());
    release.set_value();
    EXPECT_EQ(S_OK, run.Result().hr);
    ASSERT_EQ(S_OK, device.control->WaitForIdle(kWaitMs));
    EXPECT_EQ(0u, LoggedCalls(device.control, L"Send"));
    ASSERT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 1));
    EXPECT_EQ((std::vector<LONG>{EKSyncEventType_Aborted, EKSyncEventType_Completed}),
              EventTypes(sink));
}

TEST_F(K2XRunEndTest, AllowReceiveReachesTheTransferForOneRunOnly) {
    Device device = MakeDevice(L"SN-ALLOW");
    ASSERT_EQ(S_OK, k2x->put_AllowReceive(VARIANT_TRUE));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, TwoItems(), CComVariant(0)));
    ASSERT_EQ(S_OK, k2x->Synchronize(device.transfer, TwoItems(), CComVariant(0)));
    CComPtr<IKEnum> calls;
    ASSERT_EQ(S_OK, device.control->get_CallLog(&calls));
    // One entry per AllowReceive call, in call order. The expected true, false shows that each run
    // makes the call and that the flag falls back to false after the first run.
    std::vector<bool> allowed;
    for (LONG i = 0; i < Count(calls); ++i) {
        CComPtr<IKItem> call = At(calls, i);
        if (CJVariant::ToString(Get(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS)) ==
            L"AllowReceive")
            allowed.push_back(
                Get(call, KTRANSFER_CALLLOG_ALLOWRECEIVE, KTRANSFER_CALLLOG_NS).boolVal !=
                VARIANT_FALSE);
    }
    EXPECT_EQ((std::vector<bool>{true, false}), allowed);
}

TEST_F(K2XRunEndTest, AnAsynchronousRunReturnsAtOnceAndEndsThroughItsEvents) {
    Device device = MakeDevice(L"SN-ASYNC");
    ASSERT_EQ(S_OK, device.control->ScriptEndMode(EKTransferEndMode_HoldBack));
    // The last argument chooses the kind of run: 1 returns without waiting, 0, as in the other
    // tests, waits for the end. If this call did wait, it would hang, since the end is released
    // only further down.
    EXPECT_EQ(S_OK, k2x->Synchronize(device.transfer, TwoItems(), CComVariant(1)));
    WaitUntilHeldBack(device.control, 1);
    // The end is still held back, so a Completed here would mean that the run was ended by the
    // return of Send.
    EXPECT_TRUE(EventsOfType(sink, EKSyncEventType_Completed).empty());
    ASSERT_EQ(S_OK, device.control->ReleaseEndEvent());
    EXPECT_TRUE(synctest::WaitForSyncCount(sink, EKSyncEventType_Completed, 1));
}

}  // namespace
}  // namespace k2xtest
