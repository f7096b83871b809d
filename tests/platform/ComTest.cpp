/*
 * Checks the COM runtime: apartments, class objects registered in the process, servers loaded
 * through the registry, unloading, ProgIDs and task memory. Creation looks first among the
 * registered class objects and then in the registry of the test's own platform folder, so the
 * tests install a FakeFactory or run regsvr before they activate a class. Fixtures enter the
 * multithreaded apartment before each test and leave it afterwards. References must be balanced
 * throughout, since module unloading depends on the counts and the factories live on the stack.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "../modules/plaincom/PlainComTestSupport.h"
#include "PlatformFolder.h"
#include "platform/Win32.h"

namespace {

using plaincom_test::CanonicalLibraryPath;
using plaincom_test::ClassesRootText;
using plaincom_test::WriteClassesRootText;

// Bounds the waits between threads, so that a lost signal shows up as a failed check and not as an
// endless wait.
constexpr auto kTimeout = std::chrono::seconds(30);
// Neither class is registered by regsvr; each can be found only while a test has registered a
// class object or written a server path for it.
constexpr CLSID kFakeClsid = MakeGUID("7D2A3C61-0B8E-4F0B-9A51-3E1C2B7D9F10");
constexpr CLSID kOtherClsid = MakeGUID("7D2A3C61-0B8E-4F0B-9A51-3E1C2B7D9F11");

// A class object that the tests own: it records what creation passed to it and answers
// every creation with itself.
class FakeFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The counts are only recorded and nothing is deleted at zero, because the tests keep these
    // objects on the stack. Starting from 1 for the test itself, any surplus shows who else holds
    // a reference.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Creation hands out the factory itself with a reference added by QueryInterface, so the
    // caller must release it. The outer object is remembered without a reference, for comparison
    // only.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        ++creations;
        lastOuter = outer;
        return QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    std::atomic<ULONG> refs{1};
    std::atomic<int> creations{0};
    IUnknown* lastOuter = nullptr;
};

// Every test but the apartment tests runs in the multithreaded apartment of its own
// platform folder.
class ComTest : public testsupport::PlatformTest {
protected:
    // S_OK, as opposed to S_FALSE, also proves that the thread was in no apartment before, so an
    // unbalanced entry left by an earlier test on this thread is noticed here.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
};

// Runs a function on a thread of its own and waits for it.
template <class F>
void OnNewThread(F f) {
    // The join makes it possible for callers to capture their locals by reference, and it ensures
    // that the thread has completely ended before the next check.
    std::thread thread(f);
    thread.join();
}

TEST(ComApartment, InitialisationIsCountedPerThreadAndKeepsItsKind) {
    OnNewThread([] {
        // The first parameter is reserved and must be null. The refused call leaves the thread
        // uninitialised, which the S_OK of the next one shows.
        EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // A refused change of kind adds nothing to the count. Two entries succeeded, S_OK and
        // S_FALSE, so exactly two calls to CoUninitialize leave the apartment.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        // Fully left: the thread may choose the other kind now.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
        CoUninitialize();  // one too many does nothing
    });
}

TEST(ComApartment, UninitialisedThreadsNeedSomeThreadInTheMultithreadedApartment) {
    // Tries both ways of activating and returns their shared result. The object pointer starts as
    // a non-null dummy to show that a failed creation resets it.
    auto activate = [] {
        void* object = reinterpret_cast<void*>(1);
        HRESULT hr = CoCreateInstance(kFakeClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object);
        EXPECT_EQ(object, nullptr);
        IClassFactory* factory = nullptr;
        EXPECT_EQ(CoGetClassObject(kFakeClsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  hr);
        return hr;
    };
    // This thread never initialises COM.
    EXPECT_EQ(activate(), CO_E_NOTINITIALIZED);

    // A single-threaded apartment elsewhere lends nothing.
    OnNewThread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        HRESULT elsewhere = S_OK;
        // The inner thread runs while the outer one waits inside its single-threaded apartment, so
        // that apartment certainly exists at the moment of the attempt.
        OnNewThread([&] { elsewhere = activate(); });
        EXPECT_EQ(elsewhere, CO_E_NOTINITIALIZED);
        CoUninitialize();
    });

    // While a thread is in the multithreaded apartment, every thread may activate.
    std::promise<void> entered;
    std::promise<void> leave;
    std::thread member([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        entered.set_value();
        leave.get_future().wait_for(kTimeout);
        CoUninitialize();
    });
    ASSERT_EQ(entered.get_future().wait_for(kTimeout), std::future_status::ready);
    {
        testsupport::ScopedPlatformFolder folder;  // the registry is asked now
        // The error changes from "not initialised" to "class not registered", which shows that the
        // apartment check passed and the lookup went on to an empty registry.
        EXPECT_EQ(activate(), REGDB_E_CLASSNOTREG);
    }
    leave.set_value();
    member.join();
    // The join comes first, so the member has left for certain and the process has no
    // multithreaded apartment again.
    EXPECT_EQ(activate(), CO_E_NOTINITIALIZED);

    // A thread that ends without leaving leaves all the same.
    OnNewThread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); });
    EXPECT_EQ(activate(), CO_E_NOTINITIALIZED);
}

TEST_F(ComTest, RegisteredClassObjectServesCreationUntilRevoked) {
    FakeFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kFakeClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(factory.refs, 2u);  // the registration holds one

    IClassFactory* fetched = nullptr;
    ASSERT_EQ(CoGetClassObject(kFakeClsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&fetched)),
              S_OK);
    // The registered pointer itself comes back, with a reference of its own that the next line
    // returns.
    EXPECT_EQ(fetched, &factory);
    fetched->Release();

    FakeFactory outer;
    IUnknown* created = nullptr;
    ASSERT_EQ(CoCreateInstance(kFakeClsid, &outer, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&created)),
              S_OK);
    // For an inner IUnknown the outer object is passed on to the factory, which decides about
    // aggregation itself.
    EXPECT_EQ(factory.lastOuter, &outer);
    created->Release();

    // Aggregation can only start with the inner IUnknown; the class is not even asked.
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kFakeClsid, &outer, CLSCTX_ALL, IID_IClassFactory, &refused),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(factory.creations, 1);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // Revoking gives back the registration's reference. This has to happen before the factory goes
    // out of scope, or the registry of class objects would keep a pointer to a dead stack object.
    EXPECT_EQ(factory.refs, 1u);
    EXPECT_EQ(CoCreateInstance(kFakeClsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&created)),
              REGDB_E_CLASSNOTREG);
    // A cookie is good for one revocation; the second finds no registration.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
}

TEST_F(ComTest, RegistrationsAnswerMatchingContextsNewestFirst) {
    FakeFactory older;
    FakeFactory newer;
    FakeFactory local;
    DWORD cookies[3] = {};
    ASSERT_EQ(CoRegisterClassObject(kFakeClsid, &older, CLSCTX_INPROC_SERVER, 0, &cookies[0]),
              S_OK);
    ASSERT_EQ(CoRegisterClassObject(kFakeClsid, &newer, CLSCTX_INPROC_SERVER, 0, &cookies[1]),
              S_OK);
    ASSERT_EQ(CoRegisterClassObject(kOtherClsid, &local, CLSCTX_LOCAL_SERVER, 0, &cookies[2]),
              S_OK);
    EXPECT_NE(cookies[0], cookies[1]);
    EXPECT_NE(cookies[1], cookies[2]);
    EXPECT_NE(cookies[0], cookies[2]);

    // A registration answers when its context shares a bit with the request: the local-server one
    // is found through CLSCTX_ALL but not through the in-process context alone. A context of 0 is
    // refused as an argument. Where two registrations match, the later one wins.
    struct Case {
        CLSID clsid;
        DWORD context;
        HRESULT expected;
        IClassFactory* answer;
    } cases[] = {
        {kFakeClsid, CLSCTX_INPROC_SERVER, S_OK, &newer},
        {kFakeClsid, CLSCTX_ALL, S_OK, &newer},
        {kOtherClsid, CLSCTX_ALL, S_OK, &local},
        {kOtherClsid, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG, nullptr},
        {kFakeClsid, 0, E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        IClassFactory* got = nullptr;
        EXPECT_EQ(CoGetClassObject(c.clsid, c.context, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&got)),
                  c.expected)
            << "context " << c.context;
        EXPECT_EQ(got, c.answer) << "context " << c.context;
        // Each successful lookup added a reference, while a failed one left the pointer null.
        if (got) got->Release();
    }

    EXPECT_EQ(CoRevokeClassObject(cookies[1]), S_OK);
    IClassFactory* got = nullptr;
    ASSERT_EQ(CoGetClassObject(kFakeClsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&got)),
              S_OK);
    // Revoking the newer registration uncovers the older one, which had stayed in place behind it.
    EXPECT_EQ(got, &older);
    got->Release();
    EXPECT_EQ(CoRevokeClassObject(cookies[0]), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookies[2]), S_OK);
}

// Tests with plaincom.so registered by regsvr into the test's platform folder.
class RegisteredModuleTest : public ComTest {
protected:
    // The base set-up comes first because it enters the apartment. If registration fails, the
    // fatal assertion makes the framework skip the test body, so no test runs against an
    // unregistered module.
    void SetUp() override {
        ComTest::SetUp();
        auto run = plaincom_test::RunRegsvr(
            "/s " + plaincom_test::Quoted(plaincom_test::LibraryPath(kPlainComFileName)));
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }

    // Asks for a module that is already loaded and does not load it, so the check cannot change
    // what it observes.
    static bool PlainComLoaded() { return GetModuleHandleW(L"plaincom.so") != nullptr; }

    static LONG ModuleLocks(IPlainCalculator* calculator) {
        // Starts at a value that no test expects, so a failed call cannot pass for a real count.
        LONG count = -1;
        EXPECT_EQ(calculator->GetModuleLockCount(&count), S_OK);
        return count;
    }

    // Registers a class of the tests' own whose InprocServer32 names the given module.
    static void RegisterServerPath(REFCLSID clsid, const std::wstring& path) {
        // The text form has 38 characters, and the returned 39 includes the terminator, so 40 is
        // enough. Writing the default value replaces any path already stored for the class.
        wchar_t text[40];
        ASSERT_EQ(StringFromGUID2(clsid, text, 40), 39);
        ASSERT_EQ(WriteClassesRootText(std::wstring(L"CLSID\\") + text + L"\\InprocServer32",
                                       nullptr, path),
                  ERROR_SUCCESS);
    }
};

TEST_F(RegisteredModuleTest, CreatesObjectsOfTheRegisteredModuleInEveryContext) {
    // The module is served even for the local-server context alone, so callers that ask for an
    // out-of-process server still get the in-process object.
    for (DWORD context :
         {DWORD(CLSCTX_INPROC_SERVER), DWORD(CLSCTX_LOCAL_SERVER), DWORD(CLSCTX_ALL)}) {
        IPlainCalculator* calculator = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_PlainCalculator, nullptr, context, IID_IPlainCalculator,
                                   reinterpret_cast<void**>(&calculator)),
                  S_OK)
            << "context " << context;
        LONG sum = 0;
        EXPECT_EQ(calculator->Add(40, 2, &sum), S_OK);
        EXPECT_EQ(sum, 42);
        calculator->Release();
    }
    // The module's own refusal reaches the caller unchanged.
    IUnknown* aggregated = nullptr;
    FakeFactory outer;
    // IUnknown is requested on purpose: for any other interface the creation call refuses
    // aggregation itself and the module would not be asked.
    EXPECT_EQ(CoCreateInstance(CLSID_PlainCalculator, &outer, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&aggregated)),
              CLASS_E_NOAGGREGATION);
}

TEST_F(RegisteredModuleTest, ModulePathInWindowsFormIsMapped) {
    std::wstring path = platform::FromUtf8(CanonicalLibraryPath(kPlainComFileName));
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    // Overwrites the path that regsvr stored in the set-up with the backslash form, so the
    // creation below succeeds only if the loader translates it.
    RegisterServerPath(CLSID_PlainCalculator, path);
    IPlainCalculator* calculator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_PlainCalculator, nullptr, CLSCTX_ALL, IID_IPlainCalculator,
                               reinterpret_cast<void**>(&calculator)),
              S_OK);
    calculator->Release();
}

TEST_F(RegisteredModuleTest, ServerFailuresGiveTheirHresults) {
    std::string textFile = ScratchDir() + "/not-a-library.so";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // loader sees it.
    std::ofstream(textFile) << "just text\n";
    // The rows follow the steps of activation: finding the file, loading it, finding its entry
    // point, and asking it for the class. Each step has its own error. An empty path counts as no
    // registration at all.
    struct Case {
        const char* what;
        std::wstring path;
        HRESULT expected;
    } cases[] = {
        {"missing file", platform::FromUtf8(ScratchDir() + "/missing.so"),
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"not a library", platform::FromUtf8(textFile), HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)},
        {"no DllGetClassObject", plaincom_test::WideLibraryPath(kPlainComBrokenFileName),
         CO_E_ERRORINDLL},
        {"class unknown to the module", plaincom_test::WideLibraryPath(kPlainComFileName),
         CLASS_E_CLASSNOTAVAILABLE},
        {"empty path", L"", REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        // All rows reuse one class and overwrite its path, so each creation must read the current
        // value and not one remembered from the row before.
        RegisterServerPath(kOtherClsid, c.path);
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(kOtherClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  c.expected)
            << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
    }
    // A class without any registration.
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kFakeClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
}

TEST_F(RegisteredModuleTest, RegisteredClassObjectShadowsTheModule) {
    FakeFactory fake;
    DWORD cookie = 0;
    // The class now has two sources, the module from the set-up and this object. The in-process
    // registration is asked first.
    ASSERT_EQ(CoRegisterClassObject(CLSID_PlainCalculator, &fake, CLSCTX_INPROC_SERVER, 0, &cookie),
              S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_PlainCalculator, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(object, static_cast<IUnknown*>(&fake));
    object->Release();
    // After this the same request falls through to the registry again, and the fake is no longer
    // referenced when the test ends.
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);

    IPlainCalculator* calculator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_PlainCalculator, nullptr, CLSCTX_ALL, IID_IPlainCalculator,
                               reinterpret_cast<void**>(&calculator)),
              S_OK);
    calculator->Release();
}

TEST_F(RegisteredModuleTest, FreeUnusedLibrariesUnloadsOnlyAfterTheLastObjectAndLock) {
    // The process-wide module table outlives a single test, so the starting state has to be made
    // here before unloading can be judged.
    CoFreeUnusedLibraries();  // what earlier tests of this process left loaded
    ASSERT_FALSE(PlainComLoaded());
    IPlainCalculator* calculator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_PlainCalculator, nullptr, CLSCTX_ALL, IID_IPlainCalculator,
                               reinterpret_cast<void**>(&calculator)),
              S_OK);
    EXPECT_TRUE(PlainComLoaded());
    // The one live calculator accounts for this count, and it is what protects the module from the
    // next call to free unused libraries.
    EXPECT_EQ(ModuleLocks(calculator), 1);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(PlainComLoaded());

    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_PlainCalculator, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // The lock belongs to the module and not to the factory, so it survives the release below. The
    // count becomes 2: one object and one lock.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(ModuleLocks(calculator), 2);
    calculator->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(PlainComLoaded());  // the server lock keeps it

    // The earlier factory was released, so a new one is fetched to undo the lock. Any factory of
    // the module will do, because the count is shared.
    ASSERT_EQ(CoGetClassObject(CLSID_PlainCalculator, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_TRUE(PlainComLoaded());  // nothing unloads by itself
    // Object and lock are both gone, so the count is 0 and only now may the module be unloaded.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(PlainComLoaded());

    // And it comes back on the next request.
    ASSERT_EQ(CoCreateInstance(CLSID_PlainCalculator, nullptr, CLSCTX_ALL, IID_IPlainCalculator,
                               reinterpret_cast<void**>(&calculator)),
              S_OK);
    // The count starts anew after the reload: 1 for the new object, with nothing left over from
    // before.
    EXPECT_EQ(ModuleLocks(calculator), 1);
    calculator->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(PlainComLoaded());
}

TEST_F(RegisteredModuleTest, ConcurrentActivationAndFreeingKeepEveryObjectUsable) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // One slot per worker, sized before the threads start. Each thread writes only its own
    // element, so no lock is needed, and a null entry marks a failed creation.
    std::vector<IPlainCalculator*> kept(kThreads, nullptr);

    // Frees idle modules all the time; joined before the last objects go, so that no
    // Release is still running module code when the module can go.
    std::thread freer([&] {
        while (!stop) CoFreeUnusedLibraries();
    });
    std::vector<std::thread> workers;
    // Each worker keeps one object and then creates and releases 200 more. The index is captured
    // by value because the loop variable changes while the threads run.
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) ++failures;
            // The first requests race to load the module.
            if (CoCreateInstance(CLSID_PlainCalculator, nullptr, CLSCTX_ALL, IID_IPlainCalculator,
                                 reinterpret_cast<void**>(&kept[t])) != S_OK) {
                ++failures;
                CoUninitialize();
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                IPlainCalculator* calculator = nullptr;
                LONG sum = 0;
                // The conditions are evaluated left to right, so Add is called only when creation
                // succeeded. The sum i + t differs between neighbouring rounds and shows that the
                // call really reached a working object.
                if (CoCreateInstance(CLSID_PlainCalculator, nullptr, CLSCTX_ALL,
                                     IID_IPlainCalculator,
                                     reinterpret_cast<void**>(&calculator)) != S_OK ||
                    calculator->Add(i, t, &sum) != S_OK || sum != i + t)
                    ++failures;
                if (calculator) calculator->Release();
            }
            CoUninitialize();
        });
    }
    for (auto& worker : workers) worker.join();
    // The workers are finished by now, so the freeing thread was active during all their rounds.
    // The kept objects are still alive at this point and hold the module.
    stop = true;
    freer.join();
    EXPECT_EQ(failures, 0);
    ASSERT_NE(kept[0], nullptr);
    // All the short-lived objects are gone, so the count is exactly the 8 kept ones; a lost or
    // doubled count under contention would show here.
    EXPECT_EQ(ModuleLocks(kept[0]), kThreads);
    for (IPlainCalculator* calculator : kept)
        if (calculator) calculator->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(PlainComLoaded());
}

TEST_F(RegisteredModuleTest, ProgIdRoundTrip) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(kPlainCalculatorProgId, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_PlainCalculator);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_PlainCalculator, &progId), S_OK);
    EXPECT_STREQ(progId, kPlainCalculatorProgId);
    CoTaskMemFree(progId);

    EXPECT_EQ(CLSIDFromProgID(L"Corvane.NoSuchClass.1", &clsid), CO_E_CLASSSTRING);
    // A failed lookup overwrites the output, so the class id found above does not linger.
    EXPECT_EQ(clsid, CLSID_NULL);
    // Here the ProgID exists but its CLSID text cannot be parsed, which must give the same error
    // as a missing ProgID.
    ASSERT_EQ(WriteClassesRootText(L"Corvane.Garbled.1\\CLSID", nullptr, L"not a guid"),
              ERROR_SUCCESS);
    EXPECT_EQ(CLSIDFromProgID(L"Corvane.Garbled.1", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(ProgIDFromCLSID(kFakeClsid, &progId), REGDB_E_CLASSNOTREG);
    // The pointer still held the address freed above, so this also shows that a failure resets it
    // and callers may not free it twice.
    EXPECT_EQ(progId, nullptr);
}

TEST(ComText, StringFromClsidIsBracedUpperCaseTaskMemory) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(CLSID_PlainCalculator, &text), S_OK);
    EXPECT_STREQ(text, kPlainCalculatorClsidText);
    CoTaskMemFree(text);
    ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
    EXPECT_STREQ(text, L"{00000000-0000-0000-C000-000000000046}");
    CoTaskMemFree(text);
}

TEST(ComTaskMemory, ReallocKeepsContentAndZeroSizeFrees) {
    auto* block = static_cast<char*>(CoTaskMemAlloc(4));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abc", 4);
    // The jump from 4 to 4096 bytes makes it likely that the block moves, so the text survives
    // only if it is copied along. The old pointer must not be used afterwards.
    block = static_cast<char*>(CoTaskMemRealloc(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);  // freed, or the leak checker complains
    void* empty = CoTaskMemAlloc(0);
    // A request for zero bytes still gives a block that has to be freed, unlike a reallocation to
    // zero.
    EXPECT_NE(empty, nullptr);
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);
}

// The fake answers only for IUnknown and IClassFactory, so OleRun must treat an object without any
// interface for running as already running. A null object is an argument error.
TEST(ComRunning, OleRunAcceptsEveryInProcessObject) {
    FakeFactory object;
    EXPECT_EQ(OleRun(&object), S_OK);
    EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

}  // namespace
