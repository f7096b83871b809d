/*
 * Checks that COM objects are created from a registered class object, both directly through
 * CJCOMUtils and through a CJCOMClassFactory cache, and that failures arrive as CJException
 * chains. The fixture registers its own CountingFactory under CLSID_Fake before each test and
 * revokes it afterwards. That factory hands out Counted objects and tallies fetches and instances,
 * which is how the tests tell a fresh class object lookup from a reused one. CLSID_Unregistered
 * has no registration here and drives the error path.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "PlatformFolder.h"
#include "common/JCOMClassFactory.h"
#include "common/JCOMUtilities.h"
#include "common/JException.h"

namespace {

constexpr CLSID CLSID_Fake = MakeGUID("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
constexpr CLSID CLSID_Unregistered = MakeGUID("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F1");

class Counted : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    virtual ~Counted() = default;

private:
    // Starts at 1 for the reference held by whoever called new, who must therefore call Release
    // once.
    std::atomic<ULONG> m_refs{1};
};

// A class object that counts how often it is fetched and asked for instances.
class CountingFactory : public IClassFactory {
public:
    std::atomic<int> fetches{0}, instances{0};
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // A fetch is recognised by the request for IID_IClassFactory; a request for IID_IUnknown
        // succeeds but is not counted.
        if (riid == IID_IClassFactory) ++fetches;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;  // static lifetime: no counting needed
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        ++instances;
        auto* object = new Counted;
        HRESULT hr = object->QueryInterface(riid, ppv);
        // Gives up the reference from new. After a successful QueryInterface the count goes from 2
        // to 1 and the caller owns the object; after a failed one it goes from 1 to 0 and the
        // object deletes itself.
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

class CJCOMTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(CoRegisterClassObject(CLSID_Fake, &m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
    }
    void TearDown() override {
        // Must run while COM is still initialised and before the fixture, which holds m_factory,
        // is destroyed.
        CoRevokeClassObject(m_cookie);
        CoUninitialize();
    }
    CountingFactory m_factory;
    DWORD m_cookie = 0;
};

TEST_F(CJCOMTest, CreateObjectReturnsANewObject) {
    CComPtr<IUnknown> object = CJCOMUtils::CreateObject(CLSID_Fake, L"FakeLib::Fake", CLSCTX_ALL);
    EXPECT_TRUE(object);
    EXPECT_EQ(m_factory.instances, 1);
}

TEST_F(CJCOMTest, FailedCreationNamesTheClassAndPassesTwoStackEntries) {
    // The null name covers callers without a ProgID: the entry then has no ProgID element at all,
    // not an empty one.
    for (const wchar_t* name : {L"KItemsLib::KItem", static_cast<const wchar_t*>(nullptr)}) {
        try {
            CJCOMUtils::CreateObject(CLSID_Unregistered, name, CLSCTX_ALL);
            FAIL();
        } catch (const CJException& e) {
            auto entries = e.Root().FindChildren(L"errorentry");
            ASSERT_EQ(entries.size(), 3u);
            EXPECT_EQ(CJException::GetErrorCode(entries[0]), REGDB_E_CLASSNOTREG);
            EXPECT_EQ(entries[0]->FindChildren(L"ClassID")[0]->value, L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1");
            EXPECT_EQ(entries[0]->FindChildren(L"ProgID").size(), name ? 1u : 0u);
            for (int i : {1, 2}) {
                EXPECT_EQ(CJException::GetErrorCode(entries[i]), ERR_STACKTRACE);
                EXPECT_EQ(entries[i]->FindChildren(L"sourcefunction")[0]->value, L"CJCOMUtils::CreateObject");
            }
        }
    }
}

TEST_F(CJCOMTest, CacheFetchesTheClassObjectOnceUntilCleared) {
    CJCOMClassFactory cache;
    EXPECT_TRUE(cache.CreateObject(CLSID_Fake, L"FakeLib::Fake"));
    EXPECT_TRUE(cache.CreateObject(CLSID_Fake, L"FakeLib::Fake"));
    // Two creations share one fetch; only Clear makes the next creation look the class object up
    // again.
    EXPECT_EQ(m_factory.fetches, 1);
    EXPECT_EQ(m_factory.instances, 2);
    cache.Clear();
    EXPECT_TRUE(cache.CreateObject(CLSID_Fake, L"FakeLib::Fake"));
    EXPECT_EQ(m_factory.fetches, 2);
    try {
        cache.CreateObject(CLSID_Unregistered, L"KItemsLib::KEnum");
        FAIL();
    } catch (const CJException& e) {
        EXPECT_EQ(e.GetHRESULT(), REGDB_E_CLASSNOTREG);
        // One entry more than the three that CJCOMUtils::CreateObject leaves when called directly.
        EXPECT_EQ(e.Root().FindChildren(L"errorentry").size(), 4u);
    }
}

}  // namespace
