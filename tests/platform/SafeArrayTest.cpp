/*
 * Exercises the SAFEARRAY functions: creation, bounds, element access, copying, locking, resizing
 * and destruction. Ownership is made visible by CountingObject, whose reference count rises and
 * falls as arrays, copies and variants take and give up references, and by comparing BSTR
 * pointers. ScopedArray destroys an array at the end of its scope and expects that to succeed, so
 * locks must be given back before then. Tests about destruction itself, and the one with threads,
 * hold the raw pointer and destroy the array by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Automation.h"
#include "platform/ComBase.h"
#include "platform/Error.h"

namespace {

// Counts its references.
class CountingObject final : public IUnknown {
public:
    ULONG Refs() const { return m_refs; }
    // The output is written in both outcomes, so a refused caller gets null. A successful call
    // adds a reference that the caller has to release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Reaching zero deletes nothing, because the tests keep the object on the stack. A count back
    // at 1 means that all references taken by arrays and variants were returned.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

private:
    std::atomic<ULONG> m_refs{1};  // the test's own reference
};

// Destroys the array at the end of the test.
class ScopedArray {
public:
    explicit ScopedArray(SAFEARRAY* psa) : m_psa(psa) {}
    // An array that is still locked answers DISP_E_ARRAYISLOCKED, so a forgotten unlock fails the
    // test here. A null pointer from a failed creation is accepted and adds no second failure.
    ~ScopedArray() { EXPECT_EQ(SafeArrayDestroy(m_psa), S_OK); }
    // Two owners of one pointer would destroy the array twice.
    ScopedArray(const ScopedArray&) = delete;
    ScopedArray& operator=(const ScopedArray&) = delete;
    SAFEARRAY* get() const { return m_psa; }
    SAFEARRAY* operator->() const { return m_psa; }

private:
    SAFEARRAY* m_psa;
};

TEST(SafeArray, RecordsElementTypeSizeAndOwnershipFeatures) {
    // The last column holds the feature flag for elements that own something, such as a string or
    // a reference. Plain numbers have 0, since nothing needs to be released for them. VT_BOOL
    // takes 2 bytes, unlike the C++ bool.
    struct Case {
        VARTYPE vt;
        ULONG size;
        USHORT ownership;
    } cases[] = {
        {VT_I1, 1, 0},
        {VT_UI1, 1, 0},
        {VT_I2, 2, 0},
        {VT_UI2, 2, 0},
        {VT_BOOL, 2, 0},
        {VT_I4, 4, 0},
        {VT_UI4, 4, 0},
        {VT_INT, 4, 0},
        {VT_UINT, 4, 0},
        {VT_R4, 4, 0},
        {VT_ERROR, 4, 0},
        {VT_I8, 8, 0},
        {VT_UI8, 8, 0},
        {VT_R8, 8, 0},
        {VT_DATE, 8, 0},
        {VT_CY, 8, 0},
        {VT_BSTR, sizeof(BSTR), FADF_BSTR},
        {VT_UNKNOWN, sizeof(IUnknown*), FADF_UNKNOWN},
        {VT_DISPATCH, sizeof(IDispatch*), FADF_DISPATCH},
        {VT_VARIANT, sizeof(VARIANT), FADF_VARIANT},
    };
    for (const auto& c : cases) {
        ScopedArray psa(SafeArrayCreateVector(c.vt, 0, 2));
        ASSERT_NE(psa.get(), nullptr) << c.vt;
        EXPECT_EQ(SafeArrayGetElemsize(psa.get()), c.size) << c.vt;
        VARTYPE vt = 0;
        ASSERT_EQ(SafeArrayGetVartype(psa.get(), &vt), S_OK);
        EXPECT_EQ(vt, c.vt);
        // Compared as a whole, so any extra feature bit fails too. For VT_BSTR the value must be
        // FADF_HAVEVARTYPE and FADF_BSTR together and nothing else.
        EXPECT_EQ(psa->fFeatures, FADF_HAVEVARTYPE | c.ownership) << c.vt;
        EXPECT_EQ(SafeArrayGetDim(psa.get()), 1u);
        // The element type sits in the four bytes in front of the descriptor.
        DWORD hidden = 0;
        std::memcpy(&hidden, reinterpret_cast<const char*>(psa.get()) - 4, 4);
        EXPECT_EQ(hidden, c.vt);
    }
}

TEST(SafeArray, RefusesTypesThatCannotBeElements) {
    // VT_I4 is a valid element type by itself, but not once it is combined with the VT_BYREF or
    // VT_ARRAY flag.
    const VARTYPE refused[] = {VT_EMPTY,         VT_NULL,          VT_RECORD, VT_VOID,
                               VT_I4 | VT_BYREF, VT_ARRAY | VT_I4, 0x7F};
    for (VARTYPE vt : refused) {
        SetLastError(0);
        EXPECT_EQ(SafeArrayCreateVector(vt, 0, 1), nullptr) << vt;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << vt;
    }
    SAFEARRAYBOUND bound{1, 0};
    // The type is valid here; the calls fail because there are no dimensions or no bounds to read.
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &bound), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
}

TEST(SafeArray, TooManyElementsFailWithoutAnArray) {
    // The product of the three counts is close to 2 to the power of 96 and does not fit in 64
    // bits. Unchecked multiplication would wrap to a much smaller number and could lead to an
    // array too small for its bounds.
    SAFEARRAYBOUND bounds[] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    SetLastError(0);
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 3, bounds), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(SafeArray, ReportsBoundsPerDimensionAndRefusesOthers) {
    // A bound is given as element count, then lower bound. {3, 5} therefore covers 5 to 5 + 3 - 1
    // = 7, and {2, -1} covers -1 to 0. Dimensions are numbered from 1, which is why 0 and 3 are
    // bad indices for this array.
    SAFEARRAYBOUND bounds[] = {{3, 5}, {2, -1}};
    ScopedArray psa(SafeArrayCreate(VT_I4, 2, bounds));
    ASSERT_NE(psa.get(), nullptr);
    struct Case {
        UINT dim;
        HRESULT hr;
        LONG lower, upper;
    } cases[] = {
        {1, S_OK, 5, 7}, {2, S_OK, -1, 0}, {0, DISP_E_BADINDEX, 0, 0}, {3, DISP_E_BADINDEX, 0, 0}};
    for (const auto& c : cases) {
        // 99 is not an expected bound, so a call that reports success without writing its result
        // is noticed.
        LONG lower = 99, upper = 99;
        EXPECT_EQ(SafeArrayGetLBound(psa.get(), c.dim, &lower), c.hr) << c.dim;
        EXPECT_EQ(SafeArrayGetUBound(psa.get(), c.dim, &upper), c.hr) << c.dim;
        if (c.hr == S_OK) {
            EXPECT_EQ(lower, c.lower) << c.dim;
            EXPECT_EQ(upper, c.upper) << c.dim;
        }
    }
    // The descriptor holds the last dimension first, as the automation library does.
    EXPECT_EQ(psa->rgsabound[0].cElements, 2u);
    EXPECT_EQ(psa->rgsabound[0].lLbound, -1);
    LONG bound;
    EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &bound), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetUBound(psa.get(), 1, nullptr), E_INVALIDARG);
}

TEST(SafeArray, EmptyArrayHasUpperBoundBelowItsLowerBound) {
    ScopedArray psa(SafeArrayCreateVector(VT_BSTR, 0, 0));
    ASSERT_NE(psa.get(), nullptr);
    LONG lower = 99, upper = 99;
    ASSERT_EQ(SafeArrayGetLBound(psa.get(), 1, &lower), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa.get(), 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    // The upper bound is lower + count - 1, here 0 + 0 - 1. A loop from lower to upper thus runs
    // zero times, and even index 0 is out of range.
    EXPECT_EQ(upper, -1);
    LONG index = 0;
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(psa.get(), &index, &out), DISP_E_BADINDEX);

    // Copying an empty array gives a real array with the same bounds, which has to be destroyed
    // like any other; only a null source gives a null copy.
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(psa.get(), &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(SafeArrayGetUBound(copy, 1, &upper), S_OK);
    EXPECT_EQ(upper, -1);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(SafeArray, ElementAccessChecksIndicesAndPointers) {
    // The arguments are lower bound 1 and count 3, so the valid indices are 1 to 3, not 0 to 2.
    ScopedArray psa(SafeArrayCreateVector(VT_I4, 1, 3));
    LONG value = 11;
    struct Case {
        LONG index;
        HRESULT hr;
    } cases[] = {{0, DISP_E_BADINDEX},
                 {1, S_OK},
                 {3, S_OK},
                 {4, DISP_E_BADINDEX},
                 {-1, DISP_E_BADINDEX},
                 {LONG(0x7FFFFFFF), DISP_E_BADINDEX}};
    for (const auto& c : cases) {
        LONG index = c.index;
        // Put and get must agree on each index. Where the put succeeds, read starts at 0 and has
        // to come back as 11.
        EXPECT_EQ(SafeArrayPutElement(psa.get(), &index, &value), c.hr) << c.index;
        LONG read = 0;
        EXPECT_EQ(SafeArrayGetElement(psa.get(), &index, &read), c.hr) << c.index;
        if (c.hr == S_OK) {
            EXPECT_EQ(read, 11);
        }
    }
    LONG index = 1;
    EXPECT_EQ(SafeArrayPutElement(psa.get(), &index, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetElement(psa.get(), &index, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetElement(psa.get(), nullptr, &value), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetElement(nullptr, &index, &value), E_INVALIDARG);
    EXPECT_EQ(psa->cLocks, 0u);  // element access gives back its temporary lock
}

TEST(SafeArray, StoresElementsWithTheFirstIndexVaryingFastest) {
    SAFEARRAYBOUND bounds[] = {{2, 0}, {3, 10}};
    ScopedArray psa(SafeArrayCreate(VT_I2, 2, bounds));
    for (LONG j = 10; j < 13; ++j) {
        for (LONG i = 0; i < 2; ++i) {
            LONG indices[] = {i, j};
            // The value encodes both indices, so the order in memory can be read from the data.
            // For i = 1 and j = 11 the position is 1 + 2 * (11 - 10) = 3 and the value is 111,
            // which matches expected[3].
            SHORT value = static_cast<SHORT>(100 * i + j);
            ASSERT_EQ(SafeArrayPutElement(psa.get(), indices, &value), S_OK);
        }
    }
    SHORT* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa.get(), reinterpret_cast<void**>(&data)), S_OK);
    const SHORT expected[] = {10, 110, 11, 111, 12, 112};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(data[k], expected[k]) << k;
    // The data pointer is for use only between access and unaccess, and the lock must be gone
    // before the array is destroyed.
    ASSERT_EQ(SafeArrayUnaccessData(psa.get()), S_OK);
}

TEST(SafeArray, StringElementsAreCopiedInAndOut) {
    ScopedArray psa(SafeArrayCreateVector(VT_BSTR, 0, 2));
    LONG index = 0;
    BSTR original = SysAllocString(L"first");
    // A BSTR is passed to put as the pointer itself, not as its address as for numbers.
    // SafeArrayGetElement takes the address of a BSTR variable in return.
    ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, original), S_OK);
    SysFreeString(original);  // the array holds its own copy

    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa.get(), &index, &out), S_OK);
    EXPECT_STREQ(out, L"first");
    BSTR* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa.get(), reinterpret_cast<void**>(&data)), S_OK);
    // The string handed out is a separate copy, so the caller frees it and the array keeps its
    // own.
    EXPECT_NE(out, data[0]);
    ASSERT_EQ(SafeArrayUnaccessData(psa.get()), S_OK);
    SysFreeString(out);

    // Putting again replaces (and frees) the old copy; a null BSTR is a value too.
    BSTR second = SysAllocString(L"second");
    ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, second), S_OK);
    SysFreeString(second);
    ASSERT_EQ(SafeArrayGetElement(psa.get(), &index, &out), S_OK);
    EXPECT_STREQ(out, L"second");
    SysFreeString(out);
    ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, nullptr), S_OK);
    // Starting from a non-null pointer proves that a null element is really written to out. The
    // old pointer is overwritten without being freed, so sentinel keeps it for the release below.
    BSTR sentinel = SysAllocString(L"overwritten");
    out = sentinel;
    ASSERT_EQ(SafeArrayGetElement(psa.get(), &index, &out), S_OK);
    EXPECT_EQ(out, nullptr);
    SysFreeString(sentinel);

    // An element put back from the array itself survives.
    index = 1;
    BSTR third = SysAllocString(L"third");
    ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, third), S_OK);
    SysFreeString(third);
    ASSERT_EQ(SafeArrayAccessData(psa.get(), reinterpret_cast<void**>(&data)), S_OK);
    BSTR own = data[1];
    ASSERT_EQ(SafeArrayUnaccessData(psa.get()), S_OK);
    // The source is the very string that the call replaces. It has to be copied before the old
    // element is freed, or the copy would read released memory.
    ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, own), S_OK);
    ASSERT_EQ(SafeArrayGetElement(psa.get(), &index, &out), S_OK);
    EXPECT_STREQ(out, L"third");
    SysFreeString(out);
}

TEST(SafeArray, InterfaceElementsHoldAReferenceEach) {
    CountingObject object;
    {
        // The inner block destroys the array before the last count is checked.
        ScopedArray psa(SafeArrayCreateVector(VT_UNKNOWN, 0, 2));
        LONG index = 0;
        ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, static_cast<IUnknown*>(&object)), S_OK);
        // One reference belongs to the test and one to the array. The get below adds a third for
        // out, which the test releases before it copies the array.
        EXPECT_EQ(object.Refs(), 2u);
        IUnknown* out = nullptr;
        ASSERT_EQ(SafeArrayGetElement(psa.get(), &index, &out), S_OK);
        EXPECT_EQ(out, &object);
        EXPECT_EQ(object.Refs(), 3u);
        out->Release();

        SAFEARRAY* copy = nullptr;
        ASSERT_EQ(SafeArrayCopy(psa.get(), &copy), S_OK);
        // The copy takes its own reference, so the count goes from 2 to 3 and falls back when the
        // copy is destroyed.
        EXPECT_EQ(object.Refs(), 3u);
        EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
        EXPECT_EQ(object.Refs(), 2u);

        ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, nullptr), S_OK);  // releases
        EXPECT_EQ(object.Refs(), 1u);
        index = 1;
        ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, static_cast<IUnknown*>(&object)), S_OK);
    }
    EXPECT_EQ(object.Refs(), 1u);  // destroying the array released its element
}

TEST(SafeArray, VariantElementsAreCopiedDeeply) {
    CountingObject object;
    {
        ScopedArray psa(SafeArrayCreateVector(VT_VARIANT, 0, 2));
        VARIANT in;
        in.vt = VT_BSTR;
        in.bstrVal = SysAllocString(L"inside");
        LONG index = 0;
        // A VARIANT element is passed by address, unlike a BSTR or an interface pointer. Clearing
        // the source afterwards frees only the source's string.
        ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, &in), S_OK);
        VariantClear(&in);

        in.vt = VT_UNKNOWN;
        // The variant is not cleared after this put, because that would release a reference it
        // never took.
        in.punkVal = &object;  // borrowed: the array takes a reference of its own
        index = 1;
        ASSERT_EQ(SafeArrayPutElement(psa.get(), &index, &in), S_OK);
        EXPECT_EQ(object.Refs(), 2u);

        VARIANT out;
        VariantInit(&out);
        index = 0;
        ASSERT_EQ(SafeArrayGetElement(psa.get(), &index, &out), S_OK);
        EXPECT_EQ(out.vt, VT_BSTR);
        EXPECT_STREQ(out.bstrVal, L"inside");
        VariantClear(&out);

        SAFEARRAY* copy = nullptr;
        ASSERT_EQ(SafeArrayCopy(psa.get(), &copy), S_OK);
        // The count is now one each for the test, the array and the copy.
        EXPECT_EQ(object.Refs(), 3u);
        VARIANT* original = nullptr;
        VARIANT* copied = nullptr;
        ASSERT_EQ(SafeArrayAccessData(psa.get(), reinterpret_cast<void**>(&original)), S_OK);
        ASSERT_EQ(SafeArrayAccessData(copy, reinterpret_cast<void**>(&copied)), S_OK);
        EXPECT_NE(copied[0].bstrVal, original[0].bstrVal);
        EXPECT_STREQ(copied[0].bstrVal, L"inside");
        // Both arrays were locked by the access calls and have to be unlocked before they can be
        // destroyed.
        SafeArrayUnaccessData(psa.get());
        SafeArrayUnaccessData(copy);
        EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
        EXPECT_EQ(object.Refs(), 2u);
    }
    EXPECT_EQ(object.Refs(), 1u);
}

TEST(SafeArray, LockedArrayCannotBeDestroyedOrResized) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 4);
    ASSERT_EQ(SafeArrayLock(psa), S_OK);
    // Locks are counted, so two locks need two unlocks; after the first unlock the array still
    // refuses to be destroyed.
    ASSERT_EQ(SafeArrayLock(psa), S_OK);
    SAFEARRAYBOUND bound{8, 0};
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayRedim(psa, &bound), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnlock(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnlock(psa), S_OK);
    // At zero a further unlock is an error instead of taking the count below zero.
    EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
    void* data = nullptr;
    // Accessing the data is a lock as well and blocks destruction until it is given back.
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    EXPECT_EQ(data, psa->pvData);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, LockCountStaysExactUnderConcurrentAccess) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([psa, t] {
            for (int i = 0; i < 5000; ++i) {
                ASSERT_EQ(SafeArrayLock(psa), S_OK);
                // Each thread writes only its own index, since the lock keeps the array from being
                // destroyed or resized but does not keep other threads out. The put takes a
                // temporary lock inside the explicit one, so the count is changed from four
                // threads at once and a lost update would leave it wrong at the end.
                LONG index = t, value = i;
                ASSERT_EQ(SafeArrayPutElement(psa, &index, &value), S_OK);
                ASSERT_EQ(SafeArrayUnlock(psa), S_OK);
            }
        });
    }
    // The count is final, and the array free to be destroyed, only after all threads have ended.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(psa->cLocks, 0u);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, RedimKeepsElementsAndReleasesThoseCutOff) {
    // Declared before the array so that it is destroyed after it; the array may still release
    // references in its destructor.
    CountingObject object;
    ScopedArray psa(SafeArrayCreateVector(VT_UNKNOWN, 0, 3));
    for (LONG i = 0; i < 3; ++i)
        ASSERT_EQ(SafeArrayPutElement(psa.get(), &i, static_cast<IUnknown*>(&object)), S_OK);
    EXPECT_EQ(object.Refs(), 4u);

    SAFEARRAYBOUND smaller{1, 0};
    ASSERT_EQ(SafeArrayRedim(psa.get(), &smaller), S_OK);
    // Of the three array references two were cut off and released, leaving one for the array and
    // one for the test.
    EXPECT_EQ(object.Refs(), 2u);
    LONG upper = 0;
    ASSERT_EQ(SafeArrayGetUBound(psa.get(), 1, &upper), S_OK);
    EXPECT_EQ(upper, 0);

    // Five elements starting at 1 end at 5. Elements keep their position and not their index, so
    // the object that was at index 0 is now found at index 1.
    SAFEARRAYBOUND larger{5, 1};
    ASSERT_EQ(SafeArrayRedim(psa.get(), &larger), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa.get(), 1, &upper), S_OK);
    EXPECT_EQ(upper, 5);
    LONG index = 1;
    IUnknown* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa.get(), &index, &out), S_OK);
    EXPECT_EQ(out, &object);
    out->Release();
    for (index = 2; index <= 5; ++index) {
        ASSERT_EQ(SafeArrayGetElement(psa.get(), &index, &out), S_OK);
        EXPECT_EQ(out, nullptr) << index;  // new elements start empty
    }

    SAFEARRAYBOUND none{0, 0};
    // Resizing to zero elements releases the last reference but leaves an array that can still be
    // used and destroyed.
    ASSERT_EQ(SafeArrayRedim(psa.get(), &none), S_OK);
    EXPECT_EQ(object.Refs(), 1u);
    EXPECT_EQ(SafeArrayRedim(psa.get(), nullptr), E_INVALIDARG);
}

TEST(SafeArray, RedimChangesOnlyTheLastDimension) {
    SAFEARRAYBOUND bounds[] = {{2, 0}, {2, 0}};
    ScopedArray psa(SafeArrayCreate(VT_I4, 2, bounds));
    LONG indices[] = {1, 1};
    LONG value = 42;
    ASSERT_EQ(SafeArrayPutElement(psa.get(), indices, &value), S_OK);
    // The first index varies fastest, so growing the last dimension only appends memory. The
    // element at {1, 1} stays at position 1 + 2 * 1 = 3, and its value is still found under the
    // same indices.
    SAFEARRAYBOUND last{3, 0};
    ASSERT_EQ(SafeArrayRedim(psa.get(), &last), S_OK);
    LONG upper = 0;
    ASSERT_EQ(SafeArrayGetUBound(psa.get(), 1, &upper), S_OK);
    EXPECT_EQ(upper, 1);
    // The new upper bound is 0 + 3 - 1 = 2, while the first dimension still ends at 1.
    ASSERT_EQ(SafeArrayGetUBound(psa.get(), 2, &upper), S_OK);
    EXPECT_EQ(upper, 2);
    LONG read = 0;
    ASSERT_EQ(SafeArrayGetElement(psa.get(), indices, &read), S_OK);
    EXPECT_EQ(read, 42);
}

TEST(SafeArray, CopyOfNullIsNull) {
    // A non-null start value, never dereferenced, shows that the copy call really writes null.
    SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(0x1);
    EXPECT_EQ(SafeArrayCopy(nullptr, &copy), S_OK);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(SafeArrayCopy(nullptr, nullptr), E_INVALIDARG);
    // These two return a plain number and have no error code to give, so a null array counts as 0.
    // SafeArrayGetVartype can report the bad argument.
    EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
    EXPECT_EQ(SafeArrayGetElemsize(nullptr), 0u);
    VARTYPE vt;
    EXPECT_EQ(SafeArrayGetVartype(nullptr, &vt), E_INVALIDARG);
}

TEST(SafeArray, VariantClearDestroysTheArrayAndItsElements) {
    CountingObject object;
    VARIANT v;
    // With the VT_ARRAY flag the variant owns the array. VariantClear destroys it together with
    // its elements, so the test must not call SafeArrayDestroy as well.
    v.vt = VT_ARRAY | VT_UNKNOWN;
    v.parray = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(v.parray, &index, static_cast<IUnknown*>(&object)), S_OK);
    EXPECT_EQ(object.Refs(), 2u);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(object.Refs(), 1u);
}

}  // namespace
