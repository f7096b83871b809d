// What the event-support tests share: an event source built on CKEventDispatcher, a
// recording subscriber, a plain IKEventSink, fakes of the event library's classes that
// record or fail their calls, and a fixture with the real KEvent and KItems modules
// registered into a fresh platform folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KEvent/KEventDispatcher.h"
#include "KEvent/KEventListener.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"

namespace keventtest {

inline constexpr CLSID CLSID_TestSource = MakeGUID("5B7C2E10-8D3F-4A61-9C2B-7E4D1F0A6B01");
inline constexpr DWORD kWaitMs = 5000;

// A one-shot signal that another thread waits for with a time-out.
class CSignal {
public:
    void Set() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_bSet = true;
        m_cv.notify_all();
    }
    bool Wait(DWORD ms = kWaitMs) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_cv.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_bSet; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSet = false;
};

// The reference count an object has apart from the caller's probe.
inline ULONG RefCount(IUnknown* punk) {
    punk->AddRef();
    return punk->Release();
}

// A new event item of the real item library.
inline CComPtr<IKItem> NewItem() {
    CComPtr<IKItem> piItem;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                     reinterpret_cast<void**>(&piItem)));
    return piItem;
}

// An event source as the system's COM classes are: CKEventDispatcher mixed in.
class ATL_NO_VTABLE CTestSource : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CTestSource, &CLSID_TestSource>,
                                  public CKEventDispatcher<CTestSource> {
public:
    DECLARE_CLASS_NAME(CTestSource)
    BEGIN_COM_MAP(CTestSource)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CTestSource)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    // Runs before every unadvise of the connection point; a failure is answered at once.
    std::function<HRESULT(DWORD)> onUnadvise;

    STDMETHOD(Unadvise)(DWORD dwCookie) override {
        if (onUnadvise) {
            HRESULT hr = onUnadvise(dwCookie);
            if (FAILED(hr)) return hr;
        }
        return CKEventDispatcher<CTestSource>::Unadvise(dwCookie);
    }

    // Cookie by cookie, the connections the connection point lists.
    std::vector<DWORD> Cookies() {
        std::vector<DWORD> cookies;
        CComPtr<IEnumConnections> piEnum;
        EXPECT_EQ(S_OK, EnumConnections(&piEnum));
        CONNECTDATA data;
        while (piEnum && piEnum->Next(1, &data, nullptr) == S_OK) {
            cookies.push_back(data.dwCookie);
            data.pUnk->Release();
        }
        return cookies;
    }
    // The sink of the connection under dwCookie (the interface the point keeps).
    CComPtr<IUnknown> SinkOf(DWORD dwCookie) {
        CComPtr<IUnknown> sink;
        CComPtr<IEnumConnections> piEnum;
        EnumConnections(&piEnum);
        CONNECTDATA data;
        while (piEnum && piEnum->Next(1, &data, nullptr) == S_OK) {
            if (data.dwCookie == dwCookie) sink = data.pUnk;
            data.pUnk->Release();
        }
        return sink;
    }
    IConnectionPoint* Point() { return _LocateConnectionPoint(); }
};

// A new source; raw gives the object itself (the caller's reference is the result's).
inline CComPtr<IUnknown> NewSource(CTestSource** raw) {
    CComObject<CTestSource>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CTestSource>::CreateInstance(&p));
    *raw = p;
    return CComPtr<IUnknown>(p->GetUnknown());
}

// Calls IKEventSink::OnEvent on a sink the way the event library does.
inline HRESULT InvokeSink(IUnknown* punkSink, IKItem* piItem) {
    CComQIPtr<IDispatch> piDispatch(punkSink);
    if (!piDispatch) return E_NOINTERFACE;
    CComVariant vItem(static_cast<IUnknown*>(piItem));
    DISPPARAMS params{&vItem, nullptr, 1, 0};
    return piDispatch->Invoke(DISPID_IKEventSink_OnEvent, IID_NULL, 0, DISPATCH_METHOD, &params,
                              nullptr, nullptr, nullptr);
}

// What a subscriber received, in order, with the threads it arrived on.
class CEventLog {
public:
    void Add(IKItem* piItem) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_items.emplace_back(piItem);
        m_threads.push_back(GetCurrentThreadId());
        m_cv.notify_all();
    }
    bool WaitForCount(size_t n, DWORD ms = kWaitMs) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_cv.wait_for(hold, std::chrono::milliseconds(ms),
                             [&] { return m_items.size() >= n; });
    }
    std::vector<IKItem*> Items() {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<IKItem*> items;
        for (auto& p : m_items) items.push_back(p.p);
        return items;
    }
    std::vector<DWORD> Threads() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_threads;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_items.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<CComPtr<IKItem>> m_items;
    std::vector<DWORD> m_threads;
};

// A subscriber that records every event; onEvent, set before it is advised, runs after.
class CTestListener : public CKEventListener {
public:
    CEventLog log;
    std::function<void(IKItem*)> onEvent;

    void OnEvent(IKItem* piItem) override {
        log.Add(piItem);
        if (onEvent) onEvent(piItem);
    }
};

// A plain sink, advised on a connection point directly.
class ATL_NO_VTABLE CTestSink : public CComObjectRootEx<CComMultiThreadModel>, public IKEventSink {
public:
    BEGIN_COM_MAP(CTestSink)
    COM_INTERFACE_ENTRY(IKEventSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    CEventLog log;
    std::function<void()> onRelease;  // runs when the last reference goes

    ~CTestSink() {
        if (onRelease) onRelease();
    }

    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        if (dispid != DISPID_IKEventSink_OnEvent || !params || params->cArgs != 1 ||
            params->rgvarg[0].vt != VT_UNKNOWN)
            return DISP_E_MEMBERNOTFOUND;
        CComQIPtr<IKItem> piItem(params->rgvarg[0].punkVal);
        log.Add(piItem);
        return S_OK;
    }
};

inline CComPtr<IUnknown> NewSink(CComObject<CTestSink>** raw) {
    CComObject<CTestSink>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CTestSink>::CreateInstance(&p));
    *raw = p;
    return CComPtr<IUnknown>(p->GetUnknown());
}

// A class object in the process for the length of a scope; it wins over the registry.
class CScopedClassObject {
public:
    CScopedClassObject(REFCLSID clsid, IClassFactory* pFactory) {
        EXPECT_EQ(S_OK, CoRegisterClassObject(clsid, pFactory, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &m_dwCookie));
    }
    ~CScopedClassObject() { CoRevokeClassObject(m_dwCookie); }
    CScopedClassObject(const CScopedClassObject&) = delete;
    CScopedClassObject& operator=(const CScopedClassObject&) = delete;

private:
    DWORD m_dwCookie = 0;
};

// A class factory with the test's lifetime that makes its objects with a function.
class CFunctionFactory : public IClassFactory {
public:
    explicit CFunctionFactory(std::function<HRESULT(REFIID, void**)> create)
        : m_create(std::move(create)) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        ++created;
        return m_create(riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

    std::atomic<int> created{0};

private:
    std::function<HRESULT(REFIID, void**)> m_create;
};

// The record a fake external dispatcher keeps of the calls made on it.
struct CDispatcherRecord {
    std::mutex mutex;
    std::vector<std::string> calls;  // "add 1", "remove 2", "dispatch", "destroyed"
    HRESULT hrAdd = S_OK;
    HRESULT hrRemove = S_OK;
    std::function<void()> onCall;  // runs inside every mirror and dispatch call

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> hold(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(mutex);
        return calls;
    }
};

// A stand-in for KEventLib's _KEventDispatcher that records and delivers nothing.
class ATL_NO_VTABLE CFakeEventDispatcher : public CComObjectRootEx<CComMultiThreadModel>,
                                           public IKEventDispatcher {
public:
    BEGIN_COM_MAP(CFakeEventDispatcher)
    COM_INTERFACE_ENTRY(IKEventDispatcher)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    CDispatcherRecord* record = nullptr;

    ~CFakeEventDispatcher() { record->Add("destroyed"); }

    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(AddListener)(IUnknown*, LONG nCookie) override {
        if (record->onCall) record->onCall();
        record->Add("add " + std::to_string(nCookie));
        return record->hrAdd;
    }
    STDMETHOD(RemoveListener)(LONG nCookie) override {
        if (record->onCall) record->onCall();
        record->Add("remove " + std::to_string(nCookie));
        return record->hrRemove;
    }
    STDMETHOD(DispatchEvent)(VARIANT vEvent) override {
        if (record->onCall) record->onCall();
        record->Add(vEvent.vt == VT_UNKNOWN && vEvent.punkVal ? "dispatch" : "dispatch bad");
        return S_OK;
    }
};

// Every test: a fresh platform folder, the multithreaded apartment, the real item
// library and (unless the test says otherwise) the real event library registered.
class KEventTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KItems")));
        if (RegistersEventLibrary()) {
            ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KEvent")));
        }
    }
    void TearDown() override { CoUninitialize(); }
    virtual bool RegistersEventLibrary() const { return true; }

    // Puts fake external dispatchers in place of the real ones, all reporting to record.
    CFunctionFactory& FakeDispatchers(CDispatcherRecord& record) {
        m_fakeRegistration.reset();
        m_fakeFactory = std::make_unique<CFunctionFactory>([&record](REFIID riid, void** ppv) {
            CComObject<CFakeEventDispatcher>* p = nullptr;
            HRESULT hr = CComObject<CFakeEventDispatcher>::CreateInstance(&p);
            if (FAILED(hr)) return hr;
            p->record = &record;
            p->AddRef();
            hr = p->QueryInterface(riid, ppv);
            p->Release();
            return hr;
        });
        m_fakeRegistration =
            std::make_unique<CScopedClassObject>(CLSID__KEventDispatcher, m_fakeFactory.get());
        return *m_fakeFactory;
    }

private:
    std::unique_ptr<CFunctionFactory> m_fakeFactory;
    std::unique_ptr<CScopedClassObject> m_fakeRegistration;
};

}  // namespace keventtest
