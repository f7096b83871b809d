/*
 * Drives a module through the calls a DLL server has to answer: finding class factories, saying
 * whether it can be unloaded, and running termination functions. Three classes with different
 * aggregation rules enter the object map, and FactoryOf gets their factories from the shared
 * g_module. Objects, factories held by clients and server locks all feed one lock count. A test
 * that leaves any of them behind would therefore make later checks of DllCanUnloadNow fail.
 */
#include <gtest/gtest.h>

#include <vector>

#include "AtlTestSupport.h"
#include "atl/Com.h"
#include "atl/ComPtr.h"
#include "atl/Module.h"

namespace {

constexpr CLSID CLSID_TestFirst = MakeGUID("A1B2C3D4-0001-4000-8000-00000000AA01");
constexpr CLSID CLSID_TestSecond = MakeGUID("A1B2C3D4-0001-4000-8000-00000000AA02");
constexpr CLSID CLSID_TestThird = MakeGUID("A1B2C3D4-0001-4000-8000-00000000AA03");
// Kept out of the object map on purpose, to test the lookup of an unknown class.
constexpr CLSID CLSID_NotInMap = MakeGUID("A1B2C3D4-0001-4000-8000-00000000AAFF");

// Declares no aggregation rule, so it can be created alone or inside an outer object. The tests
// use it in both roles.
class ATL_NO_VTABLE CTestFirst : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CTestFirst, &CLSID_TestFirst>,
                                 public ITestFoo {
public:
    DECLARE_NO_REGISTRY()
    BEGIN_COM_MAP(CTestFirst)
    COM_INTERFACE_ENTRY(ITestFoo)
    END_COM_MAP()
    STDMETHOD(Foo)(LONG* p) override {
        *p = 1;
        return S_OK;
    }
};

class ATL_NO_VTABLE CTestSecond : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CTestSecond, &CLSID_TestSecond>,
                                  public ITestBar {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_NOT_AGGREGATABLE(CTestSecond)
    BEGIN_COM_MAP(CTestSecond)
    COM_INTERFACE_ENTRY(ITestBar)
    END_COM_MAP()
    STDMETHOD(Bar)(LONG* p) override {
        *p = 2;
        return S_OK;
    }
};

// Has no method beyond IUnknown to implement, as the tests create it only to see whether creation
// is allowed.
class ATL_NO_VTABLE CTestThird : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CTestThird, &CLSID_TestThird>,
                                 public ITestOther {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_ONLY_AGGREGATABLE(CTestThird)
    BEGIN_COM_MAP(CTestThird)
    COM_INTERFACE_ENTRY(ITestOther)
    END_COM_MAP()
};

// Declared out of alphabetical and class-id order on purpose: the map keeps this order.
OBJECT_ENTRY_AUTO(CLSID_TestSecond, CTestSecond)
OBJECT_ENTRY_AUTO(CLSID_TestThird, CTestThird)
OBJECT_ENTRY_AUTO(CLSID_TestFirst, CTestFirst)

class CTestModule : public CAtlDllModuleT<CTestModule> {};
// One instance serves the tests in this program, so its lock count and cached factories carry over
// from one test to the next.
CTestModule g_module;

// The returned pointer counts as a client holding the factory and so keeps the module locked. Used
// as a temporary, it lets go at the end of the full statement.
CComPtr<IClassFactory> FactoryOf(REFCLSID clsid) {
    CComPtr<IClassFactory> factory;
    EXPECT_EQ(S_OK, g_module.DllGetClassObject(clsid, IID_IClassFactory,
                                               reinterpret_cast<void**>(&factory)));
    return factory;
}

// The DWORD_PTR carries the address of the test's vector, which must therefore still exist when
// the function runs. TermA adds 1 and TermB adds 2, so the vector shows the order of the calls.
void WINAPI TermA(DWORD_PTR dw) {
    reinterpret_cast<std::vector<int>*>(dw)->push_back(1);
}
void WINAPI TermB(DWORD_PTR dw) {
    reinterpret_cast<std::vector<int>*>(dw)->push_back(2);
}

}  // namespace

TEST(ModuleTest, ObjectMapKeepsTheDeclaredOrder) {
    std::vector<CLSID> order;
    for (const _ATL_OBJMAP_ENTRY* e : platform::atl::ObjectMap()) order.push_back(*e->pclsid);
    EXPECT_EQ((std::vector<CLSID>{CLSID_TestSecond, CLSID_TestThird, CLSID_TestFirst}), order);
}

TEST(ModuleTest, ClassFactoryIsMadeOnceAndUnknownClassesAreNotAvailable) {
    CComPtr<IClassFactory> a = FactoryOf(CLSID_TestFirst);
    CComPtr<IClassFactory> b = FactoryOf(CLSID_TestFirst);
    // The module keeps the factory after making it, so the second request returns the same object.
    EXPECT_EQ(a.p, b.p);
    EXPECT_NE(a.p, FactoryOf(CLSID_TestSecond).p);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              g_module.DllGetClassObject(CLSID_NotInMap, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    // The class is in the map, but the request goes to its factory, which does not offer the
    // object's own ITestFoo.
    EXPECT_EQ(E_NOINTERFACE, g_module.DllGetClassObject(CLSID_TestFirst, IID_ITestFoo, &p));
}

TEST(ModuleTest, LockCountFollowsObjectsHeldFactoriesAndServerLocks) {
    // A failure here points to an object or lock left over from an earlier test.
    ASSERT_EQ(S_OK, g_module.DllCanUnloadNow());
    {
        CComPtr<IClassFactory> factory = FactoryOf(CLSID_TestFirst);
        EXPECT_EQ(S_FALSE, g_module.DllCanUnloadNow());  // a client holds the factory
        CComPtr<ITestFoo> object;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ITestFoo,
                                                reinterpret_cast<void**>(&object)));
        // One for the factory held by the client and one for the object it created.
        EXPECT_EQ(2, g_module.GetLockCount());
        factory.Release();
        EXPECT_EQ(S_FALSE, g_module.DllCanUnloadNow());  // the object alone keeps it
        object.Release();
        EXPECT_EQ(S_OK, g_module.DllCanUnloadNow());  // the module's cached factory does not
    }
    CComPtr<IClassFactory> factory = FactoryOf(CLSID_TestFirst);
    // A server lock is counted in the module and not in the factory pointer, so it outlasts the
    // release below. It can then be undone through a newly fetched pointer.
    factory->LockServer(TRUE);
    factory.Release();
    EXPECT_EQ(S_FALSE, g_module.DllCanUnloadNow());
    FactoryOf(CLSID_TestFirst)->LockServer(FALSE);
    EXPECT_EQ(S_OK, g_module.DllCanUnloadNow());
}

TEST(ModuleTest, AggregatedObjectsCountInTheLockToo) {
    CComPtr<ITestFoo> outer;
    ASSERT_EQ(S_OK, FactoryOf(CLSID_TestFirst)
                        ->CreateInstance(nullptr, IID_ITestFoo, reinterpret_cast<void**>(&outer)));
    CComPtr<IUnknown> inner;
    ASSERT_EQ(S_OK, FactoryOf(CLSID_TestFirst)
                        ->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
    // The inner object's non-delegating unknown does not hold the outer one, so the outer object
    // goes here and the inner alone keeps the module locked.
    outer.Release();
    EXPECT_EQ(S_FALSE, g_module.DllCanUnloadNow());
    inner.Release();
    EXPECT_EQ(S_OK, g_module.DllCanUnloadNow());
}

TEST(ModuleTest, DeclaredAggregationRulesAreHonouredByTheFactory) {
    CComPtr<ITestFoo> outer;
    ASSERT_EQ(S_OK, FactoryOf(CLSID_TestFirst)
                        ->CreateInstance(nullptr, IID_ITestFoo, reinterpret_cast<void**>(&outer)));
    struct Case {
        CLSID clsid;
        bool aggregated;
        HRESULT expected;
    } cases[] = {
        {CLSID_TestSecond, false, S_OK},
        {CLSID_TestSecond, true, CLASS_E_NOAGGREGATION},  // DECLARE_NOT_AGGREGATABLE
        {CLSID_TestThird, false, E_FAIL},                 // DECLARE_ONLY_AGGREGATABLE
        {CLSID_TestThird, true, S_OK},
    };
    // In each round object is declared inside the loop and released at its end, before the outer
    // object that it may belong to.
    for (const Case& c : cases) {
        CComPtr<IUnknown> object;
        EXPECT_EQ(c.expected,
                  FactoryOf(c.clsid)->CreateInstance(c.aggregated ? outer.p : nullptr, IID_IUnknown,
                                                     reinterpret_cast<void**>(&object)))
            << c.clsid.Data4[7] << " aggregated " << c.aggregated;
        // A refused creation must leave the pointer null, and a successful one must fill it.
        EXPECT_EQ(SUCCEEDED(c.expected), object != nullptr);
    }
}

TEST(ModuleTest, CoClassCreateInstanceUsesTheClassCreator) {
    CComPtr<ITestFoo> foo;
    // Goes straight to the class's own creator, without a factory or a lookup in the object map.
    ASSERT_EQ(S_OK, CTestFirst::CreateInstance(&foo));
    LONG value = 0;
    foo->Foo(&value);
    EXPECT_EQ(1, value);
    EXPECT_EQ(CLSID_TestFirst, CTestFirst::GetObjectCLSID());
}

TEST(ModuleTest, TerminationFunctionsRunOnceLatestFirst) {
    struct LocalModule : CAtlModuleT<LocalModule> {};
    // Declared outside the block because the module's destructor could still write to it through
    // the registered functions.
    std::vector<int> order;
    {
        LocalModule module;  // not the process's module object: only its own functions
        ASSERT_EQ(S_OK, module.AddTermFunc(&TermA, reinterpret_cast<DWORD_PTR>(&order)));
        ASSERT_EQ(S_OK, module.AddTermFunc(&TermB, reinterpret_cast<DWORD_PTR>(&order)));
        // A null function is refused when it is added, so Term never has to call one.
        EXPECT_EQ(E_INVALIDARG, module.AddTermFunc(nullptr, 0));
        module.Term();
        // The first call used up the list, so this one must add nothing.
        module.Term();
        EXPECT_EQ((std::vector<int>{2, 1}), order);
    }
    // The module has been destroyed by now; an unchanged vector shows that its destructor did not
    // run the functions again.
    EXPECT_EQ((std::vector<int>{2, 1}), order);
}
