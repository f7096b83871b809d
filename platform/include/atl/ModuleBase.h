// The base of every module object (ATL's CAtlModule) and the module's base data: the
// lock count that keeps a module loaded while objects or server locks are alive, the
// termination functions, the type library id, and the registration of scripts stored
// in the module's REGISTRY resources with the standard replacements %MODULE% and
// %MODULE_RAW% (the module's full path) plus the module's common ones (%APPID%). All of
// it may be called from any thread; registration is not guarded against a concurrent
// registration.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "atl/Config.h"
#include "atl/CriticalSection.h"
#include "atl/Registrar.h"
#include "platform/Module.h"
#include "platform/Types.h"

namespace platform::atl {
// Runs the script of resource nResID (type "REGISTRY") of the module, with the module
// path replacements, then `common`, then the map entries (null-terminated) as
// replacements.
HRESULT UpdateRegistryFromResource(HMODULE hModule, UINT nResID, BOOL bRegister,
                                   const std::vector<std::pair<std::wstring, std::wstring>>& common,
                                   const _ATL_REGMAP_ENTRY* pMapEntries);
}  // namespace platform::atl

CORVANE_ATL_BEGIN_MODULE_LOCAL

typedef void(WINAPI _ATL_TERMFUNC)(DWORD_PTR dw);

// The module's own handle, found from an address inside the module.
class CAtlBaseModule {
public:
    HINSTANCE GetModuleInstance() {
        HINSTANCE h = m_hInst.load(std::memory_order_acquire);
        if (h == nullptr) {
            h = platform::ModuleOfAddress(&m_hInst);
            m_hInst.store(h, std::memory_order_release);
        }
        return h;
    }
    HINSTANCE GetResourceInstance() { return GetModuleInstance(); }

private:
    std::atomic<HINSTANCE> m_hInst{nullptr};
};

inline CAtlBaseModule _AtlBaseModule;

class CAtlModule;
// The module object of the module being built (null until it is constructed). Objects
// count in its lock; without one (a test program) they count nowhere. Atomic: an object
// released on another thread while the process exits may read it as the module object
// goes away.
inline std::atomic<CAtlModule*> _pAtlModule{nullptr};

class CAtlModule {
public:
    CAtlModule() {
        CAtlModule* none = nullptr;
        _pAtlModule.compare_exchange_strong(none, this);
    }
    virtual ~CAtlModule() {
        Term();
        CAtlModule* self = this;
        _pAtlModule.compare_exchange_strong(self, nullptr);
    }
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    virtual LONG Lock() { return m_nLockCnt.fetch_add(1) + 1; }
    virtual LONG Unlock() { return m_nLockCnt.fetch_sub(1) - 1; }
    virtual LONG GetLockCount() { return m_nLockCnt.load(); }

    // Runs pFunc(dw) when the module terminates, the latest added first.
    HRESULT AddTermFunc(_ATL_TERMFUNC* pFunc, DWORD_PTR dw) {
        if (pFunc == nullptr) return E_INVALIDARG;
        CComCritSecLock<CComCriticalSection> lock(m_csStaticDataInitAndTypeInfo);
        m_termFuncs.emplace_back(pFunc, dw);
        return S_OK;
    }
    // Runs the termination functions once; the module object's destructor calls it.
    void Term() {
        std::vector<std::pair<_ATL_TERMFUNC*, DWORD_PTR>> funcs;
        {
            CComCritSecLock<CComCriticalSection> lock(m_csStaticDataInitAndTypeInfo);
            funcs.swap(m_termFuncs);
        }
        for (auto it = funcs.rbegin(); it != funcs.rend(); ++it) it->first(it->second);
    }

    // The replacements every script of the module gets (%APPID% in a module class).
    virtual HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) = 0;

    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                       _ATL_REGMAP_ENTRY* pMapEntries = nullptr) {
        struct Collector : IRegistrarBase {
            HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) override {
                if (key == nullptr || item == nullptr) return E_INVALIDARG;
                entries.emplace_back(key, item);
                return S_OK;
            }
            HRESULT ClearReplacements() override {
                entries.clear();
                return S_OK;
            }
            std::vector<std::pair<std::wstring, std::wstring>> entries;
        } common;
        HRESULT hr = AddCommonRGSReplacements(&common);
        if (FAILED(hr)) return hr;
        return platform::atl::UpdateRegistryFromResource(_AtlBaseModule.GetModuleInstance(), nResID,
                                                         bRegister, common.entries, pMapEntries);
    }
    HRESULT UpdateRegistryFromResourceS(UINT nResID, BOOL bRegister,
                                        _ATL_REGMAP_ENTRY* pMapEntries = nullptr) {
        return UpdateRegistryFromResource(nResID, bRegister, pMapEntries);
    }
    HRESULT UpdateRegistryFromResourceD(UINT nResID, BOOL bRegister,
                                        _ATL_REGMAP_ENTRY* pMapEntries = nullptr) {
        return UpdateRegistryFromResource(nResID, bRegister, pMapEntries);
    }

    inline static GUID m_libid{};
    // Guards the module's lazily made data (class factories, type information).
    CComCriticalSection m_csStaticDataInitAndTypeInfo;

private:
    std::atomic<LONG> m_nLockCnt{0};
    std::vector<std::pair<_ATL_TERMFUNC*, DWORD_PTR>> m_termFuncs;
};

namespace platform::atl {
inline void ModuleLock() {
    if (CAtlModule* module = _pAtlModule) module->Lock();
}
inline void ModuleUnlock() {
    if (CAtlModule* module = _pAtlModule) module->Unlock();
}
}  // namespace platform::atl

CORVANE_ATL_END_MODULE_LOCAL
