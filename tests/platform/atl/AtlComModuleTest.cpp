// The atlcom test module, loaded as COM loads it: registration, activation by class id,
// the lock count, connection points and error information across the module boundary.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../../modules/atlcom/AtlCom.h"
#include "PlatformFolder.h"
#include "atl/Atl.h"
#include "platform/Com.h"
#include "platform/Host.h"
#include "platform/Module.h"
#include "platform/Registry.h"

namespace {

// Relative to HKEY_CLASSES_ROOT, as the two helpers below expect; tests append subkeys to it.
const std::wstring kCounterKey = L"CLSID\\{3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3B01}";

// Returns nullopt when the key or the value is missing, and also when the value does not fit the
// buffer. A null name reads the key's default value.
std::optional<std::wstring> ReadString(const std::wstring& path, const wchar_t* name = nullptr) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t buffer[1024];
    // The registry call takes the size in bytes, not characters.
    DWORD type = 0, size = sizeof buffer;
    LSTATUS status =
        RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the status is checked, so the failure path does not leak the key.
    RegCloseKey(h);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(buffer);
}

bool KeyExists(const std::wstring& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// An event receiver living in the test program. The class stays abstract: CComObject supplies the
// IUnknown methods, so instances are made through CComObject<CValueSink>::CreateInstance.
class ATL_NO_VTABLE CValueSink : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IAtlComEvents {
public:
    // Advising asks the sink for the event interface through this map; without the entry the
    // connection would be refused.
    BEGIN_COM_MAP(CValueSink)
    COM_INTERFACE_ENTRY(IAtlComEvents)
    END_COM_MAP()
    STDMETHOD(OnValue)(LONG value) override {
        m_last = value;
        return S_OK;
    }
    LONG m_last = 0;
};

// Loads the module afresh for each test and looks up its four COM exports. Registration is left to
// the tests, so each one that activates a class by its id calls m_register first.
class AtlComModuleTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        std::wstring path = platform::FromUtf8(CORVANE_BUILD_LIB_DIR "/libatlcom.so");
        m_module = LoadLibraryW(path.c_str());
        ASSERT_NE(nullptr, m_module);
        m_register = Export("DllRegisterServer");
        m_unregister = Export("DllUnregisterServer");
        m_canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(m_module, "DllCanUnloadNow"));
        m_getClassObject =
            reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(m_module, "DllGetClassObject"));
        ASSERT_TRUE(m_register && m_unregister && m_canUnload && m_getClassObject);
    }
    // Runs even when SetUp failed, hence the null check. Smart pointers local to a test body are
    // already released by now, so no call goes into the module after it is freed.
    void TearDown() override {
        if (m_module) FreeLibrary(m_module);
        CoUninitialize();
    }
    typedef HRESULT(STDAPICALLTYPE* Entry)();
    Entry Export(const char* name) {
        return reinterpret_cast<Entry>(GetProcAddress(m_module, name));
    }
    // The path as the loader reports it, which is what registration must have written under
    // InprocServer32.
    std::wstring ModulePath() {
        wchar_t path[4096] = L"";
        GetModuleFileNameW(m_module, path, 4096);
        return path;
    }

    HMODULE m_module = nullptr;
    Entry m_register = nullptr;
    Entry m_unregister = nullptr;
    LPFNCANUNLOADNOW m_canUnload = nullptr;
    LPFNGETCLASSOBJECT m_getClassObject = nullptr;
};

}  // namespace

TEST_F(AtlComModuleTest, RegistersAppIdClassesAndProgIdsAndUnregistersThem) {
    ASSERT_EQ(S_OK, m_register());
    EXPECT_EQ(L"AtlCom", ReadString(L"AppID\\{3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3D01}"));
    EXPECT_EQ(L"{3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3D01}",
              ReadString(L"AppID\\libatlcom.so", L"AppID"));
    EXPECT_EQ(L"AtlComCounter Class", ReadString(kCounterKey));
    EXPECT_EQ(L"{3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3D01}", ReadString(kCounterKey, L"AppID"));
    EXPECT_EQ(ModulePath(), ReadString(kCounterKey + L"\\InprocServer32"));
    EXPECT_EQ(L"Free", ReadString(kCounterKey + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(L"AtlCom.Counter.1", ReadString(L"AtlCom.Counter\\CurVer"));
    EXPECT_TRUE(KeyExists(L"CLSID\\{3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3B02}\\InprocServer32"));

    // Unregistering must remove the module's own keys but leave the shared CLSID and AppID
    // parents, which hold other classes' entries.
    ASSERT_EQ(S_OK, m_unregister());
    EXPECT_FALSE(KeyExists(kCounterKey));
    EXPECT_FALSE(KeyExists(L"AtlCom.Counter"));
    EXPECT_FALSE(KeyExists(L"AppID\\libatlcom.so"));
    EXPECT_TRUE(KeyExists(L"CLSID"));
    EXPECT_TRUE(KeyExists(L"AppID"));
}

TEST_F(AtlComModuleTest, ServesItsClassesAndCountsLiveObjects) {
    ASSERT_EQ(S_OK, m_register());
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"AtlCom.Counter", &clsid));
    EXPECT_EQ(CLSID_AtlComCounter, clsid);
    CComPtr<IAtlComCounter> counter;
    ASSERT_EQ(S_OK, counter.CoCreateInstance(clsid));
    LONG value = 0;
    counter->Increment(&value);
    counter->Increment(&value);
    EXPECT_EQ(2, value);
    // The live counter object keeps the module in use; releasing the last reference turns the
    // answer to S_OK.
    EXPECT_EQ(S_FALSE, m_canUnload());
    counter.Release();
    EXPECT_EQ(S_OK, m_canUnload());

    // Starts non-null so that the check below proves the failing call cleared the pointer. The
    // library id is a valid GUID but names no class.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, m_getClassObject(LIBID_AtlComLib, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    CComPtr<IClassFactory> a, b;
    ASSERT_EQ(S_OK, m_getClassObject(CLSID_AtlComSource, IID_IClassFactory,
                                     reinterpret_cast<void**>(&a)));
    ASSERT_EQ(S_OK, m_getClassObject(CLSID_AtlComSource, IID_IClassFactory,
                                     reinterpret_cast<void**>(&b)));
    // Both requests must yield the same class factory instead of a new one per call.
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(S_FALSE, m_canUnload());  // held factories keep the module
}

TEST_F(AtlComModuleTest, EventsOfAnObjectInTheModuleReachASinkOutsideIt) {
    ASSERT_EQ(S_OK, m_register());
    CComPtr<IAtlComSource> source;
    ASSERT_EQ(S_OK, source.CoCreateInstance(CLSID_AtlComSource));
    CComObject<CValueSink>* sink = nullptr;
    ASSERT_EQ(S_OK, CComObject<CValueSink>::CreateInstance(&sink));
    // CreateInstance returns an object with a reference count of zero. This pointer takes the
    // first reference and keeps the raw sink valid until the end of the test.
    CComPtr<IUnknown> sinkUnk(sink->GetUnknown());
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, AtlAdvise(source, sinkUnk, IID_IAtlComEvents, &cookie));
    EXPECT_EQ(1u, cookie);
    source->Raise(42);
    EXPECT_EQ(42, sink->m_last);
    EXPECT_EQ(S_OK, AtlUnadvise(source, IID_IAtlComEvents, cookie));
    // After the unadvise this value must not arrive, so the sink still holds 42 rather than 7.
    source->Raise(7);
    EXPECT_EQ(42, sink->m_last);
}

TEST_F(AtlComModuleTest, ErrorInformationNamesTheClassProgID) {
    ASSERT_EQ(S_OK, m_register());
    CComPtr<IAtlComCounter> counter;
    ASSERT_EQ(S_OK, counter.CoCreateInstance(CLSID_AtlComCounter));
    // The failing call leaves an error object on the calling thread, so GetErrorInfo has to be
    // called from this same thread. It returns S_OK only if such an object was set.
    EXPECT_EQ(E_POINTER, counter->Increment(nullptr));
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    CComBSTR source, description;
    info->GetSource(&source);
    info->GetDescription(&description);
    EXPECT_EQ(CComBSTR(L"AtlCom.Counter.1"), source);
    EXPECT_EQ(CComBSTR(L"Increment needs a place for the value"), description);
}
