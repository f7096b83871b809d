// The module's entry points: class objects, the unload rule and what loading the module
// sets up. The rules are watched on KSyncProbe.so, the module's own module file and
// resources with one probe class added (tests/modules/ksyncprobe).
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "KSyncProbe.h"
#include "ModuleTestSupport.h"
#include "platform/EventLog.h"

namespace moduletest {
namespace {

using DllGetClassObjectFn = HRESULT(REFCLSID, REFIID, LPVOID*);
using DllCanUnloadNowFn = HRESULT();

TEST_F(ModuleTest, ClassOutsideTheObjectMapIsNotAvailableAndGivesNoPointer) {
    auto* getClassObject = Export<DllGetClassObjectFn>("DllGetClassObject");
    ASSERT_NE(getClassObject, nullptr);
    for (const CLSID& clsid : {CLSID_KItem, GUID_NULL, LIBID_KSynchronizationServiceLib}) {
        // The out pointer starts as a non-null address, so the null check after the call shows
        // that the refusal cleared it, not merely that it was never written.
        void* factory = reinterpret_cast<void*>(this);
        EXPECT_EQ(getClassObject(clsid, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(factory, nullptr);
    }
    // Three refused requests must leave no count behind; a leftover count would turn this into
    // S_FALSE and keep the module loaded.
    EXPECT_EQ(Export<DllCanUnloadNowFn>("DllCanUnloadNow")(), S_OK);
}

// A controlling object for an aggregate, kept on the test's stack.
class Outer : public IUnknown {
public:
    // IUnknown is answered by the outer object itself, which gives the aggregate a single COM
    // identity. Every other interface is passed to the inner object's own IUnknown, so such a
    // request fails with E_NOINTERFACE until m_inner is set.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_inner ? m_inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    // Counts only and never deletes, because the object lives on the stack. The count starts at 1
    // for the test itself, so balanced calls bring it back to 1.
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }

    // Owns the one reference that CreateInstance hands out, but nothing here gives it back: each
    // test that fills it calls Release and clears it before checking that the module may unload.
    IUnknown* m_inner = nullptr;

private:
    std::atomic<ULONG> m_refs{1};
};

TEST_F(ModuleTest, RealClassKeepsTheModuleWhileAnObjectPlainOrAggregatedIsAlive) {
    auto* getClassObject = Export<DllGetClassObjectFn>("DllGetClassObject");
    auto* canUnloadNow = Export<DllCanUnloadNowFn>("DllCanUnloadNow");
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_K2XService, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    CComPtr<IUnknown> again;
    ASSERT_EQ(getClassObject(CLSID_K2XService, IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    // Both pointers are compared as IUnknown, the interface by which COM decides whether two
    // references mean the same object.
    EXPECT_EQ(again.p, static_cast<IUnknown*>(factory.p));
    again.Release();

    CComPtr<IKSynchronization> engine;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKSynchronization, reinterpret_cast<void**>(&engine)), S_OK);
    Outer outer;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.m_inner)), S_OK);
    // The second factory reference is already gone, so after this one is dropped only the two
    // objects can account for S_FALSE below.
    factory.Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a plain and an aggregated object";
    engine.Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "the aggregated object";
    // This releases the inner object's own IUnknown, which ends the aggregated object; the count
    // kept in Outer has no part in it.
    outer.m_inner->Release();
    outer.m_inner = nullptr;
    EXPECT_EQ(canUnloadNow(), S_OK);
}

std::string ProbePath() {
    return testsupport::ModulePath("KSyncProbe");
}

bool ProbeLoaded() {
    // GetModuleHandleW adds no reference to the module, so asking does not itself keep the probe
    // loaded.
    return GetModuleHandleW(L"KSyncProbe.so") != nullptr;
}

// The probe's class key names the probe module; COM loads it from there.
class ProbeTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        // Exactly S_OK is required: S_FALSE would mean that COM was already initialised on this
        // thread.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoFreeUnusedLibraries();  // what earlier tests of this process left loaded
        const std::wstring key = L"CLSID\\" + GuidText(CLSID_KSyncProbe) + L"\\InprocServer32";
        HKEY hkey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &hkey, nullptr),
                  ERROR_SUCCESS);
        const std::wstring path = platform::FromUtf8(ProbePath());
        // The size is in bytes and includes the terminating null: a path of 10 characters is
        // written as 11 * sizeof(wchar_t) bytes.
        RegSetValueExW(hkey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(hkey);
    }
    void TearDown() override {
        // Has to come before CoUninitialize, while COM still runs on this thread, so that a probe
        // COM loaded and no longer needs is not carried into the next test.
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
};

// A module loaded by the test itself, with its two exports.
class LoadedProbeTest : public ProbeTest {
protected:
    void SetUp() override {
        ProbeTest::SetUp();
        // This load is the fixture's own reference, separate from any COM holds. The module
        // therefore stays mapped, and the two export pointers stay valid, even when m_canUnloadNow
        // answers S_OK.
        m_module = LoadLibraryW(platform::FromUtf8(ProbePath()).c_str());
        ASSERT_NE(m_module, nullptr) << platform::LastLoadLibraryError();
        m_getClassObject = reinterpret_cast<DllGetClassObjectFn*>(GetProcAddress(m_module, "DllGetClassObject"));
        m_canUnloadNow = reinterpret_cast<DllCanUnloadNowFn*>(GetProcAddress(m_module, "DllCanUnloadNow"));
        ASSERT_TRUE(m_getClassObject && m_canUnloadNow);
    }
    void TearDown() override {
        // The handle is null if loading failed, since gtest runs TearDown even after a fatal
        // failure in SetUp.
        if (m_module) FreeLibrary(m_module);
        ProbeTest::TearDown();
    }
    // Each call returns a new reference that the caller owns. Used as a temporary it is released
    // at the end of the statement, so it no longer counts when the next line asks about unloading.
    CComPtr<IClassFactory> Factory() {
        CComPtr<IClassFactory> factory;
        EXPECT_EQ(m_getClassObject(CLSID_KSyncProbe, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        return factory;
    }

    HMODULE m_module = nullptr;
    DllGetClassObjectFn* m_getClassObject = nullptr;
    DllCanUnloadNowFn* m_canUnloadNow = nullptr;
};

TEST_F(LoadedProbeTest, EveryRequestGetsTheSameFactoryAlsoFromManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    std::vector<IUnknown*> seen(kThreads, nullptr);
    // The latch opens when the eighth thread arrives, so the first requests for the factory
    // overlap as closely as possible instead of running one after another.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own slot of a vector sized beforehand, so the slots need no lock.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            m_getClassObject(CLSID_KSyncProbe, IID_IUnknown, reinterpret_cast<void**>(&seen[t]));
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (IUnknown* factory : seen) EXPECT_EQ(factory, seen[0]);
    CComPtr<IClassFactory> again = Factory();
    EXPECT_EQ(static_cast<IUnknown*>(again.p), seen[0]);
    // The slots are raw pointers, and each successful request added one reference; all of them are
    // returned before the fixture frees the module.
    for (IUnknown* factory : seen)
        if (factory) factory->Release();
}

TEST_F(LoadedProbeTest, CanUnloadOnlyWhileNoObjectLockOrOutsideFactoryReferenceIsLeft) {
    EXPECT_EQ(m_canUnloadNow(), S_OK);
    CComPtr<IClassFactory> factory = Factory();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE) << "a client holds the factory";
    CComPtr<IKSyncProbe> probe;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKSyncProbe, reinterpret_cast<void**>(&probe)), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Release();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE) << "an object and a lock";
    LONG locks = 0;
    EXPECT_EQ(probe->GetModuleLockCount(&locks), S_OK);
    // The two are the live probe object and LockServer(TRUE); the test's factory reference was
    // dropped before. Releasing the probe leaves the lock alone, and LockServer(FALSE) then ends
    // that too.
    EXPECT_EQ(locks, 2);

    probe.Release();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE) << "the server lock";
    Factory()->LockServer(FALSE);
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

TEST_F(LoadedProbeTest, AggregatedObjectKeepsTheModuleUntilItsOuterLetsItGo) {
    Outer outer;
    {
        CComPtr<IClassFactory> factory = Factory();
        void* refused = &outer;
        // An aggregated object may be created only by asking for IUnknown, as the outer object
        // needs the inner one's own IUnknown to control it. Any other interface is refused and the
        // out pointer, non-null on entry, is cleared.
        EXPECT_EQ(factory->CreateInstance(&outer, IID_IKSyncProbe, &refused), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(refused, nullptr);
        ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.m_inner)),
                  S_OK);
    }
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    IKSyncProbe* probe = nullptr;
    // The request passes through Outer to the inner object, but the returned pointer counts on
    // Outer: its count goes from 1 to 2 here and back to 1 at probe->Release(). The inner object
    // therefore lives until m_inner is released.
    ASSERT_EQ(outer.QueryInterface(IID_IKSyncProbe, reinterpret_cast<void**>(&probe)), S_OK);
    LONG locks = 0;
    EXPECT_EQ(probe->GetModuleLockCount(&locks), S_OK);
    EXPECT_EQ(locks, 1);
    probe->Release();  // goes to the outer object
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);

    outer.m_inner->Release();
    outer.m_inner = nullptr;
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

// Uses the plain ProbeTest fixture, because the library reference held by LoadedProbeTest would
// keep the module loaded whatever the factory does.
TEST_F(ProbeTest, FactoryHeldByAClientSurvivesFreeUnusedLibraries) {
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_KSyncProbe, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_TRUE(ProbeLoaded());
    CoFreeUnusedLibraries();
    ASSERT_TRUE(ProbeLoaded()) << "the client's factory would dangle";
    CComPtr<IKSyncProbe> probe;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKSyncProbe, reinterpret_cast<void**>(&probe)), S_OK);
    probe.Release();
    // With the probe object gone, the factory reference is the only thing left that can keep the
    // module loaded.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ProbeLoaded());

    factory.Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ProbeLoaded());
}

// Creates the key if it is missing and writes the value as a DWORD. A failed ASSERT here leaves
// only this helper; the calling test runs on.
void SetLevel(const wchar_t* name, DWORD level) {
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quarrin\\Logging\\Quarrin Corvane", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &hkey, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(hkey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
    RegCloseKey(hkey);
}

TEST_F(ProbeTest, LoadingTheModuleNamesTheApplicationForTheLogAndTheEventLog) {
    CComPtr<IKSyncProbe> probe;
    ASSERT_EQ(CoCreateInstance(CLSID_KSyncProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IKSyncProbe,
                               reinterpret_cast<void**>(&probe)),
              S_OK);
    // The product's logging key holds the levels: with the event log at errors only, a
    // warning stays out of it and an error goes in, under the product's source.
    SetLevel(L"EventLogLevel", 1);
    EXPECT_EQ(probe->Log(2, CComBSTR(L"probe warning")), S_OK);
    EXPECT_EQ(probe->Log(1, CComBSTR(L"probe error")), S_OK);
    const auto records = platform::ReadEventLog();
    // Two messages were logged and one record is expected, so the level 2 message was held back
    // while the level 1 message passed.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, L"Quarrin Corvane");
    ASSERT_EQ(records[0].strings.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // text after the prefix may vary.
    EXPECT_EQ(records[0].strings[0].rfind(L"Quarrin Corvane 2.5.195 (JLib ", 0), 0u) << records[0].strings[0];
    EXPECT_NE(records[0].strings[0].find(L"probe error"), std::wstring::npos);
}

}  // namespace
}  // namespace moduletest
