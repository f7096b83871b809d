/*
 * Exercises COM maps, creators and aggregation with small objects whose methods write different
 * numbers, so that a test can tell which object answered. The classes only list their interfaces
 * and do their work; wrappers such as CComObject, CComAggObject and CComPolyObject add the
 * IUnknown methods and the lifetime. A creator builds the wrapper, runs FinalConstruct and then
 * asks for the wanted interface, and the last release runs FinalRelease. The aggregation tests put
 * a CInner inside a COuter and check identity and counts from both sides.
 */
#include <gtest/gtest.h>

#include "AtlTestSupport.h"
#include "atl/Com.h"
#include "atl/ComPtr.h"

namespace {

// Counts FinalRelease calls on CFooBar and on what derives from it. It is not reset between tests,
// so a test must compare against a value read beforehand.
LONG g_finalReleases = 0;

// ITestFoo stands first in the map, and the first entry supplies the object's IUnknown. Reordering
// the entries would break the identity check against foo.p.
class ATL_NO_VTABLE CFooBar : public CComObjectRootEx<CComMultiThreadModel>,
                              public ITestFoo,
                              public ITestBar {
public:
    BEGIN_COM_MAP(CFooBar)
    COM_INTERFACE_ENTRY(ITestFoo)
    COM_INTERFACE_ENTRY(ITestBar)
    END_COM_MAP()

    void FinalRelease() { ++g_finalReleases; }
    STDMETHOD(Foo)(LONG* p) override {
        *p = 10;
        return S_OK;
    }
    STDMETHOD(Bar)(LONG* p) override {
        *p = 20;
        return S_OK;
    }
};

// Fails FinalConstruct with a code of its own.
class ATL_NO_VTABLE CFailing : public CComObjectRootEx<CComMultiThreadModel>, public ITestFoo {
public:
    BEGIN_COM_MAP(CFailing)
    COM_INTERFACE_ENTRY(ITestFoo)
    END_COM_MAP()
    HRESULT FinalConstruct() { return E_ACCESSDENIED; }
    STDMETHOD(Foo)(LONG*) override { return E_NOTIMPL; }
};

// Takes and drops a reference to itself inside FinalConstruct.
class ATL_NO_VTABLE CSelfReferencing : public CComObjectRootEx<CComMultiThreadModel>,
                                       public ITestFoo {
public:
    // Holds an extra reference while FinalConstruct runs. Without it the count would go from 0 to
    // 1 and back to 0 when self is destroyed, and that release would delete the object during its
    // own construction.
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    BEGIN_COM_MAP(CSelfReferencing)
    COM_INTERFACE_ENTRY(ITestFoo)
    END_COM_MAP()
    HRESULT FinalConstruct() {
        CComPtr<ITestFoo> self;
        return QueryInterface(&self);  // released again when self goes
    }
    STDMETHOD(Foo)(LONG* p) override {
        *p = 1;
        return S_OK;
    }
};

// Chains to CFooBar's map and adds an interface of its own.
class ATL_NO_VTABLE CDerived : public CFooBar, public ITestOther {
public:
    // The object's own entries are searched first and the chained map after them, so ITestFoo and
    // ITestBar are found through CFooBar while ITestOther supplies the identity.
    BEGIN_COM_MAP(CDerived)
    COM_INTERFACE_ENTRY(ITestOther)
    COM_INTERFACE_ENTRY_CHAIN(CFooBar)
    END_COM_MAP()
};

// The inner object of the aggregation tests.
class ATL_NO_VTABLE CInner : public CComObjectRootEx<CComMultiThreadModel>, public ITestBar {
public:
    DECLARE_GET_CONTROLLING_UNKNOWN()
    BEGIN_COM_MAP(CInner)
    COM_INTERFACE_ENTRY(ITestBar)
    END_COM_MAP()
    STDMETHOD(Bar)(LONG* p) override {
        *p = 7;
        return S_OK;
    }
};

// An outer object that aggregates a CInner created with the given creator.
template <class InnerCreator>
class ATL_NO_VTABLE COuter : public CComObjectRootEx<CComMultiThreadModel>, public ITestFoo {
public:
    // Creating the inner object can add and drop references on this one while its count is still
    // zero. The extra reference keeps such a pair from deleting the outer object halfway through.
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()
    BEGIN_COM_MAP(COuter)
    COM_INTERFACE_ENTRY(ITestFoo)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_ITestBar, m_pInner)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        // An aggregated object must be asked for IUnknown, since only that request returns its
        // non-delegating unknown. Its other interfaces forward their IUnknown calls to the
        // controlling unknown passed here.
        return InnerCreator::CreateInstance(GetControllingUnknown(), IID_IUnknown,
                                            reinterpret_cast<void**>(&m_pInner));
    }
    // Lets the inner object go while the outer one is still whole, rather than in the member's
    // destructor, because the inner may still call its controlling unknown while it shuts down.
    void FinalRelease() { m_pInner.Release(); }
    STDMETHOD(Foo)(LONG* p) override {
        *p = 3;
        return S_OK;
    }

    // The inner object's non-delegating unknown. This reference keeps the inner alive, and the
    // aggregate entry in the map passes requests for ITestBar on to it.
    CComPtr<IUnknown> m_pInner;
};

// COM requires that a query for IUnknown gives the same pointer from every interface of an object,
// so two interfaces belong to one object exactly when these results are equal.
template <class I>
CComPtr<IUnknown> IdentityOf(I* p) {
    CComPtr<IUnknown> unk;
    EXPECT_EQ(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)));
    return unk;
}

// Release returns the count left after the added reference is gone, which is the count before the
// call. The caller must hold a reference, or the pair would destroy the object. On an interface of
// an aggregated object this reads the outer count.
ULONG CountOf(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

}  // namespace

TEST(ComObjectTest, MapAnswersListedInterfacesAndRefusesOthers) {
    CComObject<CFooBar>* raw = nullptr;
    ASSERT_EQ(S_OK, CComObject<CFooBar>::CreateInstance(&raw));
    // CreateInstance on CComObject returns an object with a count of zero, so this pointer takes
    // the first reference and its release ends the object's life.
    CComPtr<ITestFoo> foo(raw);
    CComPtr<ITestBar> bar;
    EXPECT_EQ(S_OK, foo->QueryInterface(IID_ITestBar, reinterpret_cast<void**>(&bar)));
    LONG value = 0;
    bar->Bar(&value);
    EXPECT_EQ(20, value);
    // Starts non-null so that the check below proves the failed query wrote null.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, foo->QueryInterface(IID_ITestOther, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(E_POINTER, foo->QueryInterface(IID_ITestBar, nullptr));
}

TEST(ComObjectTest, IUnknownIsTheSamePointerFromEveryInterface) {
    CComPtr<ITestFoo> foo;
    ASSERT_EQ(S_OK, CComCreator<CComObject<CFooBar>>::CreateInstance(
                        nullptr, IID_ITestFoo, reinterpret_cast<void**>(&foo)));
    CComPtr<ITestBar> bar;
    ASSERT_EQ(S_OK, foo.QueryInterface(&bar));
    EXPECT_EQ(IdentityOf(foo.p), IdentityOf(bar.p));
    EXPECT_EQ(static_cast<IUnknown*>(foo.p), IdentityOf(foo.p).p);  // the first entry
}

TEST(ComObjectTest, LastReleaseRunsFinalReleaseOnce) {
    LONG before = g_finalReleases;
    CComPtr<ITestFoo> foo;
    ASSERT_EQ(S_OK, CComCreator<CComObject<CFooBar>>::CreateInstance(
                        nullptr, IID_ITestFoo, reinterpret_cast<void**>(&foo)));
    CComPtr<ITestBar> bar;
    foo.QueryInterface(&bar);
    foo.Release();
    // bar still holds the object, so releasing foo must not run FinalRelease.
    EXPECT_EQ(before, g_finalReleases);
    bar.Release();
    EXPECT_EQ(before + 1, g_finalReleases);
}

TEST(ComObjectTest, FailedFinalConstructDestroysTheObjectAndReturnsItsCode) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_ACCESSDENIED,
              CComCreator<CComObject<CFailing>>::CreateInstance(nullptr, IID_ITestFoo, &p));
    EXPECT_EQ(nullptr, p);
    CComObject<CFailing>* raw = reinterpret_cast<CComObject<CFailing>*>(1);
    // This static function is a second way to create the object, without a query for an interface,
    // so its failure path is checked separately.
    EXPECT_EQ(E_ACCESSDENIED, CComObject<CFailing>::CreateInstance(&raw));
    EXPECT_EQ(nullptr, raw);
    // An IID the object lacks also destroys it (asan reports a leak otherwise).
    EXPECT_EQ(E_NOINTERFACE,
              CComCreator<CComObject<CFooBar>>::CreateInstance(nullptr, IID_ITestOther, &p));
    EXPECT_EQ(nullptr, p);
}

TEST(ComObjectTest, ProtectedFinalConstructSurvivesASelfReference) {
    CComPtr<ITestFoo> foo;
    ASSERT_EQ(S_OK, CComCreator<CComObject<CSelfReferencing>>::CreateInstance(
                        nullptr, IID_ITestFoo, reinterpret_cast<void**>(&foo)));
    // Only foo's reference is left: both the protecting one and the one taken by self are gone.
    EXPECT_EQ(1u, CountOf(foo));
}

TEST(ComObjectTest, ChainedMapAddsTheBaseInterfaces) {
    CComPtr<ITestOther> other;
    ASSERT_EQ(S_OK, CComCreator<CComObject<CDerived>>::CreateInstance(
                        nullptr, IID_ITestOther, reinterpret_cast<void**>(&other)));
    CComPtr<ITestBar> bar;
    EXPECT_EQ(S_OK, other.QueryInterface(&bar));
    EXPECT_EQ(IdentityOf(other.p), IdentityOf(bar.p));
}

TEST(ComObjectTest, FailCreatorAndCreator2PickByOuterUnknown) {
    // CComCreator2 uses its first creator when the outer unknown is null and its second otherwise.
    // The fail creator builds nothing and returns its fixed code.
    typedef CComCreator2<CComCreator<CComObject<CFooBar>>, CComFailCreator<CLASS_E_NOAGGREGATION>>
        NotAggregatable;
    CComPtr<IUnknown> plain;
    EXPECT_EQ(S_OK, NotAggregatable::CreateInstance(nullptr, IID_IUnknown,
                                                    reinterpret_cast<void**>(&plain)));
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_NOAGGREGATION, NotAggregatable::CreateInstance(plain.p, IID_IUnknown, &p));
    EXPECT_EQ(nullptr, p);
}

// The aggregation tests run once with CComAggObject and once with CComPolyObject.
template <class Creator>
class AggregationTest : public ::testing::Test {};
using InnerCreators =
    ::testing::Types<CComCreator<CComAggObject<CInner>>, CComCreator<CComPolyObject<CInner>>>;
// CComAggObject serves only aggregated objects, while CComPolyObject serves both cases and decides
// by the outer unknown it is given. Both must behave alike when there is one.
TYPED_TEST_SUITE(AggregationTest, InnerCreators);

TYPED_TEST(AggregationTest, InnerInterfacesShareTheOuterIdentityAndLifetime) {
    LONG value = 0;
    CComPtr<ITestFoo> outer;
    ASSERT_EQ(S_OK, CComCreator<CComObject<COuter<TypeParam>>>::CreateInstance(
                        nullptr, IID_ITestFoo, reinterpret_cast<void**>(&outer)));
    CComPtr<ITestBar> bar;
    ASSERT_EQ(S_OK, outer.QueryInterface(&bar));  // answered by the inner object
    bar->Bar(&value);
    EXPECT_EQ(7, value);
    EXPECT_EQ(IdentityOf(outer.p), IdentityOf(bar.p));
    CComPtr<ITestFoo> backToOuter;
    EXPECT_EQ(S_OK, bar.QueryInterface(&backToOuter));  // the inner delegates every IID
    EXPECT_EQ(outer.p, backToOuter.p);
    // Dropped here so that bar is the last pointer left once outer is released below.
    backToOuter.Release();

    // References taken through the inner interface count on the outer object.
    ULONG outerCount = CountOf(outer);
    // bar belongs to the inner object, but its AddRef is forwarded, so the outer count rises by
    // one.
    bar.p->AddRef();
    EXPECT_EQ(outerCount + 1, CountOf(outer));
    bar.p->Release();
    outer.Release();
    // The inner interface alone keeps the whole aggregate alive.
    bar->Bar(&value);
    EXPECT_EQ(7, value);
}

TYPED_TEST(AggregationTest, AnOuterUnknownMayOnlyAskForIUnknown) {
    CComPtr<ITestFoo> outer;
    ASSERT_EQ(S_OK, CComCreator<CComObject<CFooBar>>::CreateInstance(
                        nullptr, IID_ITestFoo, reinterpret_cast<void**>(&outer)));
    // The factory object receives its creator through the first argument of CreateInstance, which
    // here carries the address of this variable instead of an outer unknown. The variable is
    // declared before factory and so outlives it.
    _ATL_CREATORFUNC* creator = &TypeParam::CreateInstance;
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CComCreator<CComObject<CComClassFactory>>::CreateInstance(
                        &creator, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    void* p = reinterpret_cast<void*>(1);
    // Handing out ITestBar directly would leave the caller without the non-delegating unknown, the
    // only pointer that controls the inner object's own lifetime.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.p, IID_ITestBar, &p));
    EXPECT_EQ(nullptr, p);
    CComPtr<IUnknown> inner;
    EXPECT_EQ(S_OK,
              factory->CreateInstance(outer.p, IID_IUnknown, reinterpret_cast<void**>(&inner)));
    EXPECT_NE(IdentityOf(outer.p), inner);  // the non-delegating unknown is the inner's own
}

TEST(ComObjectTest, PolyObjectWithoutOuterIsItsOwnIdentity) {
    CComPtr<ITestBar> bar;
    // With a null outer the poly object is its own controlling unknown, so going to IUnknown and
    // back must end at the same ITestBar pointer.
    ASSERT_EQ(S_OK, CComCreator<CComPolyObject<CInner>>::CreateInstance(
                        nullptr, IID_ITestBar, reinterpret_cast<void**>(&bar)));
    CComPtr<IUnknown> unk = IdentityOf(bar.p);
    CComPtr<ITestBar> again;
    EXPECT_EQ(S_OK, unk.QueryInterface(&again));
    EXPECT_EQ(bar.p, again.p);
    EXPECT_EQ(unk, IdentityOf(again.p));
}
