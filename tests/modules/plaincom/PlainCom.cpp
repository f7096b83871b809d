// The plaincom module: one class (a calculator), its class factory and the four entry
// points of an in-process server, written straight against the COM interfaces. Every
// object, every reference to the class object and every server lock counts towards the
// module's lock count, so the module never unloads under a reference it handed out.
#include "PlainCom.h"

#include <atomic>
#include <new>
#include <string>

#include "platform/Win32.h"

// Carries a class from the exported entry points down to the object. DllGetClassObject hands out
// the static factory, whose CreateInstance makes a Calculator that deletes itself at its last
// Release. One atomic counter links them: constructor, destructor, factory references and
// LockServer change it, and DllCanUnloadNow answers from it. The registration entry points stand
// apart from this path and write or remove the registry keys by which the COM runtime finds the
// module.
#define PLAINCOM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<LONG> g_moduleLocks{0};

// Looks up the module by the address of a function inside it, which yields this library and not
// the program that loaded it.
HMODULE ThisModule() {
    return platform::ModuleOfAddress(reinterpret_cast<const void*>(&ThisModule));
}

class Calculator final : public IPlainCalculator {
public:
    Calculator() { ++g_moduleLocks; }
    // A compiler-made copy would skip the increment but still run the decrement, and the module
    // could then unload under a living object.
    Calculator(const Calculator&) = delete;
    Calculator& operator=(const Calculator&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IPlainCalculator) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IPlainCalculator*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because m_refs is gone after delete this.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetModuleLockCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = g_moduleLocks.load();
        return S_OK;
    }

private:
    // Private, so that the object can end only through Release, and neither a stack object nor an
    // outside delete compiles.
    ~Calculator() { --g_moduleLocks; }

    // Starts at 1, the reference of the code that called new; CreateInstance gives it back.
    std::atomic<ULONG> m_refs{1};
};

// The one class object, a static of the module; its references are module locks.
class CalculatorFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The returned number is the module's whole count, objects and server locks included, so it
    // says nothing about the factory alone. Release deletes nothing, as the factory is a static.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_moduleLocks); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_moduleLocks); }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                             void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        auto* calculator = new (std::nothrow) Calculator;
        if (!calculator) return E_OUTOFMEMORY;
        // On success the count goes from 1 to 2 and back to 1, the caller's reference. If riid is
        // not supported it goes from 1 to 0, so the Release deletes the object and its module lock
        // goes too.
        HRESULT hr = calculator->QueryInterface(riid, ppv);
        calculator->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        if (fLock)
            ++g_moduleLocks;
        else
            --g_moduleLocks;
        return S_OK;
    }
};

CalculatorFactory g_factory;

// Creates the key or opens an existing one, so registering twice just overwrites. A null valueName
// writes the key's default value.
HRESULT WriteText(const std::wstring& keyName, LPCWSTR valueName, const std::wstring& text) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    // The size is in bytes and includes the terminating null: "Free" is stored as 5 times
    // sizeof(wchar_t).
    status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(status);
}

HRESULT DeleteTree(const std::wstring& keyName) {
    LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName.c_str());
    // A key that is already gone counts as deleted, so unregistering twice succeeds.
    return status == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(status);
}

}  // namespace

PLAINCOM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_PlainCalculator) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

PLAINCOM_EXPORT HRESULT DllCanUnloadNow() {
    return g_moduleLocks.load() == 0 ? S_OK : S_FALSE;
}

PLAINCOM_EXPORT HRESULT DllRegisterServer() {
    wchar_t path[4096];
    DWORD length = GetModuleFileNameW(ThisModule(), path, 4096);
    // 0 means failure and 4096 a path that filled the buffer and may be cut off; a cut path must
    // not reach the registry.
    if (length == 0 || length == 4096) return SELFREG_E_CLASS;
    std::wstring classKey = std::wstring(L"CLSID\\") + kPlainCalculatorClsidText;
    // Each later write runs only if the one before succeeded, and the first failure is returned.
    // Keys already written stay in place.
    HRESULT hr = WriteText(classKey + L"\\InprocServer32", nullptr, path);
    if (SUCCEEDED(hr)) hr = WriteText(classKey + L"\\InprocServer32", L"ThreadingModel", L"Free");
    if (SUCCEEDED(hr)) hr = WriteText(classKey + L"\\ProgID", nullptr, kPlainCalculatorProgId);
    // The reverse entry, from ProgID to CLSID, lets a client find the class by name.
    if (SUCCEEDED(hr))
        hr = WriteText(std::wstring(kPlainCalculatorProgId) + L"\\CLSID", nullptr,
                       kPlainCalculatorClsidText);
    return hr;
}

PLAINCOM_EXPORT HRESULT DllUnregisterServer() {
    // Both trees are tried even if the first deletion fails, so as little as possible stays
    // behind; the first failure is the one reported.
    HRESULT hr = DeleteTree(std::wstring(L"CLSID\\") + kPlainCalculatorClsidText);
    HRESULT progIdHr = DeleteTree(kPlainCalculatorProgId);
    return FAILED(hr) ? hr : progIdHr;
}
