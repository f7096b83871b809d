/*
 * Checks CComPtr and CComQIPtr by reading exact reference counts from CountingFoo objects. These
 * live on the stack, start at zero and survive a return to zero, so a count can be read even after
 * the last pointer is gone. A count that is too high means a leaked reference, and one that is too
 * low means a release too many.
 */
#include <gtest/gtest.h>

#include <utility>

#include "AtlTestSupport.h"
#include "atl/ComPtr.h"

using atltest::CountingFoo;

TEST(ComPtrTest, HoldsExactlyOneReferenceThroughCopiesMovesAndReset) {
    CountingFoo foo;
    {
        CComPtr<ITestFoo> a(foo.AsFoo());
        EXPECT_EQ(1u, foo.Refs());
        CComPtr<ITestFoo> b(a);
        EXPECT_EQ(2u, foo.Refs());
        // A move hands over b's reference, so the count stays at 2 and b ends up empty.
        CComPtr<ITestFoo> c(std::move(b));
        EXPECT_EQ(2u, foo.Refs());
        EXPECT_TRUE(b == nullptr);
        c = a;  // same pointer: no change
        EXPECT_EQ(2u, foo.Refs());
        c = nullptr;
        EXPECT_EQ(1u, foo.Refs());
        // The pointer holds the only reference here, so releasing before adding would take the
        // count to 0 in the middle of the assignment.
        a = a;
        EXPECT_EQ(1u, foo.Refs());
    }
    EXPECT_EQ(0u, foo.Refs());
}

TEST(ComPtrTest, AttachTakesOverAndDetachHandsOverWithoutCounting) {
    CountingFoo first, second;
    // Attach adds no reference, so each object first needs one for the pointer to take over.
    first.AddRef();
    second.AddRef();
    CComPtr<ITestFoo> p;
    p.Attach(first.AsFoo());
    EXPECT_EQ(1u, first.Refs());
    p.Attach(second.AsFoo());  // releases the first
    EXPECT_EQ(0u, first.Refs());
    EXPECT_EQ(1u, second.Refs());
    ITestFoo* raw = p.Detach();
    EXPECT_EQ(second.AsFoo(), raw);
    EXPECT_TRUE(!p);
    EXPECT_EQ(1u, second.Refs());
    // Gives back the reference that Detach left with the caller.
    raw->Release();
}

TEST(ComPtrTest, CopyToAndOutParameterGiveTheCallerItsOwnReference) {
    CountingFoo foo;
    CComPtr<ITestFoo> p(foo.AsFoo());
    ITestFoo* out = nullptr;
    EXPECT_EQ(S_OK, p.CopyTo(&out));
    EXPECT_EQ(2u, foo.Refs());
    out->Release();
    EXPECT_EQ(E_POINTER, p.CopyTo(nullptr));

    CComPtr<ITestFoo> filled;
    // QueryInterface has already added the reference it returns, so filled must store the pointer
    // without counting again: p and filled make 2.
    ASSERT_EQ(S_OK, foo.QueryInterface(IID_ITestFoo, reinterpret_cast<void**>(&filled)));
    EXPECT_EQ(2u, foo.Refs());
    filled.Release();
    EXPECT_EQ(1u, foo.Refs());
}

TEST(ComPtrTest, QueryInterfaceAndAssignmentAcrossInterfacesAsk) {
    CountingFoo foo;
    CComPtr<ITestFoo> p(foo.AsFoo());
    CComPtr<ITestBar> bar;
    EXPECT_EQ(S_OK, p.QueryInterface(&bar));
    EXPECT_EQ(foo.AsBar(), bar.p);
    EXPECT_EQ(2u, foo.Refs());
    CComPtr<ITestBar> assigned;
    // The interface types differ, so the assignment queries the object instead of copying the
    // pointer. With p, bar and assigned the count is 3.
    assigned = p;
    EXPECT_EQ(foo.AsBar(), assigned.p);
    EXPECT_EQ(3u, foo.Refs());

    // Built with false, the object refuses ITestBar.
    CountingFoo noBar(false);
    CComPtr<ITestFoo> q(noBar.AsFoo());
    assigned = q;  // the object lacks ITestBar: empty, old reference released
    EXPECT_TRUE(assigned == nullptr);
    EXPECT_EQ(2u, foo.Refs());
    EXPECT_EQ(1u, noBar.Refs());
}

TEST(ComPtrTest, IsEqualObjectComparesIdentitiesNotPointers) {
    CountingFoo foo, other;
    CComPtr<ITestFoo> p(foo.AsFoo());
    EXPECT_TRUE(p.IsEqualObject(foo.AsBar()));  // another interface of the same object
    EXPECT_FALSE(p.IsEqualObject(other.AsFoo()));
    EXPECT_FALSE(p.IsEqualObject(nullptr));
    EXPECT_TRUE(CComPtr<ITestFoo>().IsEqualObject(nullptr));
    EXPECT_EQ(1u, foo.Refs());  // the comparison keeps no references
    EXPECT_EQ(0u, other.Refs());
}

TEST(ComPtrTest, QIPtrAsksOnConstructionAndAssignment) {
    CountingFoo foo;
    {
        CComQIPtr<ITestBar> bar(foo.AsFoo());
        EXPECT_EQ(foo.AsBar(), bar.p);
        CComQIPtr<ITestFoo> same(foo.AsFoo());  // the same type: only counted
        EXPECT_EQ(foo.AsFoo(), same.p);
        EXPECT_EQ(2u, foo.Refs());
        // The source is the ITestBar side, yet the result must be the ITestFoo side: even an
        // IUnknown pointer is queried for the identity, not just copied.
        CComQIPtr<IUnknown> identity(static_cast<IUnknown*>(foo.AsBar()));
        EXPECT_EQ(static_cast<IUnknown*>(foo.AsFoo()), identity.p);
        EXPECT_EQ(3u, foo.Refs());
    }
    EXPECT_EQ(0u, foo.Refs());

    CountingFoo noBar(false);
    CComQIPtr<ITestBar> missing(noBar.AsFoo());
    EXPECT_TRUE(!missing);
    EXPECT_EQ(0u, noBar.Refs());
    CComQIPtr<ITestBar> later;
    later = static_cast<IUnknown*>(foo.AsFoo());
    EXPECT_EQ(foo.AsBar(), later.p);
    // The failed query must still drop the old reference, which is why foo is back at 0.
    later = static_cast<IUnknown*>(noBar.AsFoo());
    EXPECT_TRUE(!later);
    EXPECT_EQ(0u, foo.Refs());
}
