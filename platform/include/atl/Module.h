// ATL's DLL module: the object map, class objects and self-registration of an
// in-process server.
//
// A module defines one module object, `class CMyModule : public
// CAtlDllModuleT<CMyModule> { DECLARE_LIBID(LIBID_X) DECLARE_REGISTRY_APPID_RESOURCEID(
// 101, "{appid}") };`, lists its classes with OBJECT_ENTRY_AUTO(clsid, class) (or
// between BEGIN_OBJECT_MAP and END_OBJECT_MAP) and forwards its four exports to the
// module object. The object map keeps the declared order (entries written in one source
// file run in that order; entries in several files in their files' initialisation
// order); it is the order of registration, unregistration and lookup.
// - DllGetClassObject makes a class's factory once (under the module's critical
//   section) and keeps it until the module terminates; an unknown class gives
//   CLASS_E_CLASSNOTAVAILABLE.
// - DllCanUnloadNow answers S_OK only while the lock count is 0.
// - DllRegisterServer runs the AppID script, each class's script in map order, then
//   registers the type library; DllUnregisterServer does the reverse. The first failure
//   ends either.
// - The type library is registered through RegisterModuleTypeLib below, which the type
//   library support of the platform provides; without it linked, it does nothing.
// All of it may be called from any thread.
#pragma once

#include <cstdlib>
#include <vector>

#include "atl/ClassFactory.h"
#include "atl/CoClass.h"
#include "atl/ComObject.h"
#include "atl/Config.h"
#include "atl/ModuleBase.h"
#include "atl/Registrar.h"
#include "platform/ComBase.h"
#include "platform/Types.h"

namespace platform::atl {
// Register and unregister the type library stored in the module (resource TYPELIB 1)
// under the module's path; the platform's type-library support defines them. The
// definitions in the class library itself are weak and return S_OK, so a platform built
// without type-library support registers modules without one.
HRESULT RegisterModuleTypeLib(HMODULE hModule);
HRESULT UnregisterModuleTypeLib(HMODULE hModule);
}  // namespace platform::atl

CORVANE_ATL_BEGIN_MODULE_LOCAL

struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
    _ATL_CREATORFUNC* pfnGetClassObject;  // makes the class factory
    _ATL_CREATORFUNC* pfnCreateInstance;  // makes an instance (handed to the factory)
    IUnknown* pCF;                        // the cached factory, guarded by the module
    LPCWSTR(WINAPI* pfnGetObjectDescription)();
    void(WINAPI* pfnObjectMain)(bool bStarting);
};

namespace platform::atl {

template <class T>
constexpr _ATL_OBJMAP_ENTRY MakeObjectMapEntry(const CLSID* pclsid) {
    return _ATL_OBJMAP_ENTRY{pclsid,
                             &T::UpdateRegistry,
                             &T::_ClassFactoryCreatorClass::CreateInstance,
                             &T::_CreatorClass::CreateInstance,
                             nullptr,
                             &T::GetObjectDescription,
                             &T::ObjectMain};
}

// The module's object map, in the order entries were added. Made on first use, and the
// DLL module object asks for it while it is constructed, so that the map is destroyed
// after that object (whose destructor still walks it), when the module unloads; a map
// that is never destroyed would be lost with every unload of the module.
inline std::vector<_ATL_OBJMAP_ENTRY*>& ObjectMap() {
    static std::vector<_ATL_OBJMAP_ENTRY*> entries;
    return entries;
}

inline bool AddObjectMapEntry(_ATL_OBJMAP_ENTRY* entry) {
    ObjectMap().push_back(entry);
    if (entry->pfnObjectMain) entry->pfnObjectMain(true);
    return true;
}

inline _ATL_OBJMAP_ENTRY* AddObjectMap(_ATL_OBJMAP_ENTRY* entries) {
    for (_ATL_OBJMAP_ENTRY* e = entries; e->pclsid != nullptr; ++e) AddObjectMapEntry(e);
    return entries;
}

}  // namespace platform::atl

// The module's classes: their factories and registration.
class CAtlComModule {
public:
    CAtlComModule() = default;
    CAtlComModule(const CAtlComModule&) = delete;
    CAtlComModule& operator=(const CAtlComModule&) = delete;

    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        for (_ATL_OBJMAP_ENTRY* entry : platform::atl::ObjectMap()) {
            if (entry->pfnGetClassObject == nullptr || *entry->pclsid != rclsid) continue;
            CComPtr<IUnknown> factory;
            {
                CComCritSecLock<CComCriticalSection> lock(m_csObjMap);
                if (entry->pCF == nullptr) {
                    HRESULT hr = entry->pfnGetClassObject(&entry->pfnCreateInstance, IID_IUnknown,
                                                          reinterpret_cast<void**>(&entry->pCF));
                    if (FAILED(hr)) return hr;
                }
                factory = entry->pCF;
            }
            if (factory == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
            return factory->QueryInterface(riid, ppv);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

    // Each class's script (or only pCLSID's), then the type library when asked.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
        for (_ATL_OBJMAP_ENTRY* entry : platform::atl::ObjectMap()) {
            if (pCLSID != nullptr && *pCLSID != *entry->pclsid) continue;
            HRESULT hr = entry->pfnUpdateRegistry(TRUE);
            if (FAILED(hr)) return hr;
        }
        if (bRegTypeLib) return platform::atl::RegisterModuleTypeLib(TypeLibInstance());
        return S_OK;
    }
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr) {
        for (_ATL_OBJMAP_ENTRY* entry : platform::atl::ObjectMap()) {
            if (pCLSID != nullptr && *pCLSID != *entry->pclsid) continue;
            HRESULT hr = entry->pfnUpdateRegistry(FALSE);
            if (FAILED(hr)) return hr;
        }
        if (bUnRegTypeLib) return platform::atl::UnregisterModuleTypeLib(TypeLibInstance());
        return S_OK;
    }

    // Releases the cached class factories and runs each class's stop hook.
    void Term() {
        for (_ATL_OBJMAP_ENTRY* entry : platform::atl::ObjectMap()) {
            IUnknown* factory;
            {
                CComCritSecLock<CComCriticalSection> lock(m_csObjMap);
                factory = entry->pCF;
                entry->pCF = nullptr;
            }
            if (factory) factory->Release();
            if (entry->pfnObjectMain) entry->pfnObjectMain(false);
        }
    }

    // The module whose TYPELIB resource is the module's type library.
    HINSTANCE TypeLibInstance() {
        return m_hInstTypeLib ? m_hInstTypeLib : _AtlBaseModule.GetModuleInstance();
    }
    HINSTANCE m_hInstTypeLib = nullptr;

private:
    CComCriticalSection m_csObjMap;  // guards the entries' cached factories
};

inline CAtlComModule _AtlComModule;

template <class T>
class CAtlModuleT : public CAtlModule {
public:
    CAtlModuleT() { T::InitLibId(); }

    static void InitLibId() {}
    static LPCOLESTR GetAppId() { return L""; }
    static HRESULT WINAPI UpdateRegistryAppId(BOOL /*bRegister*/) { return S_OK; }

    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
        return _AtlComModule.RegisterServer(bRegTypeLib, pCLSID);
    }
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr) {
        return _AtlComModule.UnregisterServer(bUnRegTypeLib, pCLSID);
    }
    HRESULT RegisterAppId() { return T::UpdateRegistryAppId(TRUE); }
    HRESULT UnregisterAppId() { return T::UpdateRegistryAppId(FALSE); }

    HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) override {
        return pRegistrar->AddReplacement(L"APPID", T::GetAppId());
    }
};

template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
public:
    CAtlDllModuleT() { platform::atl::ObjectMap(); }
    ~CAtlDllModuleT() { _AtlComModule.Term(); }

    // Kept for the module's entry point; nothing to do on this platform.
    BOOL WINAPI DllMain(DWORD /*dwReason*/, LPVOID /*lpReserved*/) { return TRUE; }

    HRESULT DllCanUnloadNow() { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
        return static_cast<T*>(this)->GetClassObject(rclsid, riid, ppv);
    }
    HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) {
        T* pT = static_cast<T*>(this);
        HRESULT hr = pT->RegisterAppId();
        if (SUCCEEDED(hr)) hr = pT->RegisterServer(bRegTypeLib);
        return hr;
    }
    HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) {
        T* pT = static_cast<T*>(this);
        HRESULT hr = pT->UnregisterServer(bUnRegTypeLib);
        if (SUCCEEDED(hr)) hr = pT->UnregisterAppId();
        return hr;
    }
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
        return _AtlComModule.GetClassObject(rclsid, riid, ppv);
    }
};

#define DECLARE_LIBID(libid)           \
    static void InitLibId() {          \
        ::CAtlModule::m_libid = libid; \
    }

// The module's AppID script (resource resid) and the %APPID% replacement of every script.
#define DECLARE_REGISTRY_APPID_RESOURCEID(resid, appid)                                          \
    static LPCOLESTR GetAppId() {                                                                \
        return OLESTR(appid);                                                                    \
    }                                                                                            \
    static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {                                  \
        ::_ATL_REGMAP_ENTRY aMapEntries[] = {{OLESTR("APPID"), GetAppId()}, {nullptr, nullptr}}; \
        return ::_pAtlModule.load()->UpdateRegistryFromResource(resid, bRegister, aMapEntries);         \
    }

// One class of the object map, in the order of declaration.
#define OBJECT_ENTRY_AUTO(clsid, cls)                                                 \
    __attribute__((visibility("hidden"))) inline ::_ATL_OBJMAP_ENTRY CORVANE_ATL_CAT( \
        corvaneAtlObjMap_, cls) = ::platform::atl::MakeObjectMapEntry<cls>(&(clsid)); \
    __attribute__((visibility("hidden"))) inline const bool CORVANE_ATL_CAT(          \
        corvaneAtlObjMapAdded_, cls) =                                                \
        ::platform::atl::AddObjectMapEntry(&CORVANE_ATL_CAT(corvaneAtlObjMap_, cls));

// An explicit object map; x names its entries (a pointer to the first).
#define BEGIN_OBJECT_MAP(x)                                               \
    static ::_ATL_OBJMAP_ENTRY* CORVANE_ATL_CAT(x, _AtlEntries)();        \
    [[maybe_unused]] static ::_ATL_OBJMAP_ENTRY* const x =                \
        ::platform::atl::AddObjectMap(CORVANE_ATL_CAT(x, _AtlEntries)()); \
    static ::_ATL_OBJMAP_ENTRY* CORVANE_ATL_CAT(x, _AtlEntries)() {       \
        static ::_ATL_OBJMAP_ENTRY entries[] = {
#define OBJECT_ENTRY(clsid, cls) ::platform::atl::MakeObjectMapEntry<cls>(&(clsid)),
#define END_OBJECT_MAP()                                              \
    ::_ATL_OBJMAP_ENTRY {                                             \
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr \
    }                                                                 \
    }                                                                 \
    ;                                                                 \
    return entries;                                                   \
    }

CORVANE_ATL_END_MODULE_LOCAL
