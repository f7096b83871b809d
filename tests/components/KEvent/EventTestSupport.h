// What the event library's tests share: a fixture that registers the real module, a
// one-shot signal and a counter to wait on with a time-out, an item that knows its
// number, a sink that records what reaches it (and can hold a delivery back), and a
// listener that does the same for the inner listener.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "KEventLib.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"
#include "atl/Base.h"
#include "platform/Win32.h"

namespace keventtest {

// For what must happen; a failure shows up after this long instead of hanging the run.
inline constexpr std::chrono::seconds kTimeout{10};
// For what must not happen: how long a test watches for it.
inline constexpr std::chrono::milliseconds kQuietTime{200};

// Set once, waited for by any number of threads.
class Signal {
public:
    void Set() {
        std::lock_guard guard(m_lock);
        m_set = true;
        m_changed.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout = kTimeout) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_set; });
    }
    bool IsSet() {
        std::lock_guard guard(m_lock);
        return m_set;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
};

// A reference count the test can wait on: objects of the test are never deleted
// through Release, so the test must wait until the library has let go of them before
// they go out of scope.
class WaitableRefs {
public:
    ULONG AddRef() {
        std::lock_guard guard(m_lock);
        return ++m_refs;
    }
    ULONG Release() {
        // Notified under the lock: a test that sees the count drop may destroy the object.
        std::lock_guard guard(m_lock);
        m_changed.notify_all();
        return --m_refs;
    }
    ULONG Refs() {
        std::lock_guard guard(m_lock);
        return m_refs;
    }
    // Waits until nobody but the test holds the object; false on time-out.
    bool WaitUntilOnlyTheTestHoldsIt(std::chrono::milliseconds timeout = kTimeout) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_refs == 1; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    ULONG m_refs = 1;  // the test's own
};

// An event item that carries its number; every other method is beside the point here.
class FakeItem final : public IKItem, public WaitableRefs {
public:
    explicit FakeItem(int nNumber) : m_nNumber(nNumber) {}
    int Number() const { return m_nNumber; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IKSerializable ||
            riid == IID_IKItem) {
            *ppv = static_cast<IKItem*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return WaitableRefs::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return WaitableRefs::Release(); }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Dump(VARIANT, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_GUID(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_GUID(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_SchemaType(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_SchemaType(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_Properties(IKProperties**) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(VARIANT, IKItem**) override { return E_NOTIMPL; }
    STDMETHODIMP get_Modified(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Modified(VARIANT_BOOL) override { return E_NOTIMPL; }

private:
    const int m_nNumber;
};

// Items for a test, numbered 0 to n - 1 or as given. Going out of scope, they wait for
// the library to release them (and fail the test if it never does).
class Items {
public:
    explicit Items(int n) {
        for (int i = 0; i < n; ++i) m_items.push_back(std::make_unique<FakeItem>(i));
    }
    explicit Items(const std::vector<int>& numbers) {
        for (int number : numbers) m_items.push_back(std::make_unique<FakeItem>(number));
    }
    ~Items() {
        for (auto& item : m_items)
            EXPECT_TRUE(item->WaitUntilOnlyTheTestHoldsIt()) << "item " << item->Number();
    }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    std::unique_ptr<FakeItem>& operator[](size_t i) { return m_items[i]; }
    size_t size() const { return m_items.size(); }
    auto begin() { return m_items.begin(); }
    auto end() { return m_items.end(); }

private:
    std::vector<std::unique_ptr<FakeItem>> m_items;
};

// The VARIANT a sender hands over: VT_UNKNOWN with a reference of its own, cleared as
// soon as the call returns.
inline HRESULT Raise(IKEventDispatcher* pDispatcher, FakeItem& item) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = &item;
    item.AddRef();
    HRESULT hr = pDispatcher->DispatchEvent(v);
    VariantClear(&v);
    return hr;
}

// One delivery as a sink or listener saw it.
struct Delivery {
    int number;  // the item's number, -1 for something that is no FakeItem
    std::thread::id thread;
};

// Records what reaches it, in order, and lets a test wait for the count. OnDelivery, when set, runs
// inside each delivery (after the recording) on the delivering thread.
class RecordingSink final : public IKEventSink, public WaitableRefs {
public:
    std::function<void(int number)> OnDelivery;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IKEventSink) {
            *ppv = static_cast<IKEventSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return WaitableRefs::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return WaitableRefs::Release(); }
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        *pctinfo = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD wFlags, DISPPARAMS* pParams, VARIANT*,
                        EXCEPINFO*, UINT*) override {
        Delivery d{-1, std::this_thread::get_id()};
        bool wellFormed = dispid == DISPID_IKEventSink_OnEvent && wFlags == DISPATCH_METHOD &&
                          pParams && pParams->cArgs == 1 && pParams->cNamedArgs == 0 &&
                          pParams->rgvarg[0].vt == VT_UNKNOWN;
        if (wellFormed) {
            CComPtr<IKItem> item;
            if (pParams->rgvarg[0].punkVal &&
                SUCCEEDED(pParams->rgvarg[0].punkVal->QueryInterface(&item)))
                d.number = static_cast<FakeItem*>(item.p)->Number();
        }
        {
            std::lock_guard guard(m_lock);
            m_deliveries.push_back(d);
            m_changed.notify_all();
        }
        if (OnDelivery) OnDelivery(d.number);
        return m_hrResult;
    }

    void FailEveryCall(HRESULT hr) { m_hrResult = hr; }

    // Waits until n deliveries have arrived; false on time-out.
    bool WaitForDeliveries(size_t n, std::chrono::milliseconds timeout = kTimeout) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_deliveries.size() >= n; });
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard guard(m_lock);
        return m_deliveries;
    }
    std::vector<int> Numbers() {
        std::vector<int> numbers;
        for (const Delivery& d : Deliveries()) numbers.push_back(d.number);
        return numbers;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
    std::atomic<HRESULT> m_hrResult{S_OK};
};

// The subscriber's side, as the inner listener calls it.
class RecordingListener final : public CKEventListenerCallback {
public:
    std::function<void(IKItem*)> OnDelivery;  // runs inside each OnEvent, after recording

    void OnEvent(IKItem* piItem) override {
        Delivery d{piItem ? static_cast<FakeItem*>(piItem)->Number() : -1,
                   std::this_thread::get_id()};
        {
            std::lock_guard guard(m_lock);
            m_deliveries.push_back(d);
            m_changed.notify_all();
        }
        if (OnDelivery) OnDelivery(piItem);
    }

    bool WaitForDeliveries(size_t n, std::chrono::milliseconds timeout = kTimeout) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_deliveries.size() >= n; });
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard guard(m_lock);
        return m_deliveries;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
};

// Every test runs against the module registered into its own platform folder.
class KEventTest : public testsupport::PlatformTest {
protected:
    // Loaded once for the whole program and never freed: every real unload of a module
    // built on the ATL-style class library leaves that module's object map behind, which
    // the leak checker would report for each registration's load and free.
    static void SetUpTestSuite() {
        static HMODULE module =
            LoadLibraryW(platform::FromUtf8(testsupport::ModulePath("KEvent")).c_str());
        ASSERT_NE(nullptr, module);
    }
    static HRESULT CanUnloadNow() {
        HMODULE module =
            GetModuleHandleW(platform::FromUtf8(testsupport::ModulePath("KEvent")).c_str());
        auto entry =
            module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"))
                   : nullptr;
        return entry ? entry() : E_UNEXPECTED;
    }

    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KEvent")));
    }
    void TearDown() override { CoUninitialize(); }

    static CComPtr<IKEventDispatcher> NewDispatcher() {
        CComPtr<IKEventDispatcher> dispatcher;
        EXPECT_EQ(S_OK,
                  CoCreateInstance(CLSID__KEventDispatcher, nullptr, CLSCTX_ALL,
                                   IID_IKEventDispatcher, reinterpret_cast<void**>(&dispatcher)));
        return dispatcher;
    }
    static CComPtr<IKInnerEventListener> NewInnerListener() {
        CComPtr<IKInnerEventListener> listener;
        EXPECT_EQ(S_OK,
                  CoCreateInstance(CLSID__KInnerEventListener, nullptr, CLSCTX_ALL,
                                   IID_IKInnerEventListener, reinterpret_cast<void**>(&listener)));
        return listener;
    }
};

}  // namespace keventtest
