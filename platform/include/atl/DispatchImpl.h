// ATL's IDispatchImpl: the IDispatch side of a dual interface T, served from the type
// library table the module registered (platform::typelib::LibraryRegistration) for
// LIBID *plibid and version wMajor.wMinor, else from that library as registered in the
// registry (where calls find no bindings and fail with DISP_E_MEMBERNOTFOUND). A null
// plibid takes the table of any module that binds T's interface id. The type info is
// fetched on first use and kept for every object of the class; any thread may call.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/ComBase.h"
#include "platform/TypeLib.h"

_Pragma("GCC visibility push(hidden)")

    // One interface's type info, shared by every object of the classes that name it.
    class CComTypeInfoHolder {
public:
    CComTypeInfoHolder(const GUID* pguid, const GUID* plibid, WORD wMajor, WORD wMinor)
        : m_pguid(pguid), m_plibid(plibid), m_wMajor(wMajor), m_wMinor(wMinor) {}
    ~CComTypeInfoHolder() {
        if (ITypeInfo* info = m_pInfo.load()) info->Release();
    }
    CComTypeInfoHolder(const CComTypeInfoHolder&) = delete;
    CComTypeInfoHolder& operator=(const CComTypeInfoHolder&) = delete;

    // A failure is not kept: the library may be registered later.
    HRESULT GetTI(ITypeInfo** ppInfo) {
        if (!ppInfo) return E_POINTER;
        *ppInfo = m_pInfo.load(std::memory_order_acquire);
        if (!*ppInfo) {
            std::lock_guard guard(m_lock);
            *ppInfo = m_pInfo.load(std::memory_order_relaxed);
            if (!*ppInfo) {
                ITypeInfo* info = nullptr;
                HRESULT hr = Fetch(&info);
                if (FAILED(hr)) return hr;
                m_pInfo.store(info, std::memory_order_release);
                *ppInfo = info;
            }
        }
        (*ppInfo)->AddRef();
        return S_OK;
    }

private:
    HRESULT Fetch(ITypeInfo** ppInfo) {
        if (m_plibid)
            return platform::typelib::GetInterfaceTypeInfo(*m_plibid, m_wMajor, m_wMinor, *m_pguid,
                                                           ppInfo);
        const platform::typelib::TypeDef* iface = nullptr;
        auto lib = platform::typelib::FindBindingLibrary(*m_pguid, &iface);
        if (!lib) return TYPE_E_ELEMENTNOTFOUND;
        return platform::typelib::GetInterfaceTypeInfo(lib->libid, lib->major, lib->minor, *m_pguid,
                                                       ppInfo);
    }

    const GUID* m_pguid;
    const GUID* m_plibid;
    WORD m_wMajor;
    WORD m_wMinor;
    std::mutex m_lock;  // serialises the first fetch
    std::atomic<ITypeInfo*> m_pInfo{nullptr};
};

template <class T, const IID* piid = &IidOf<T>(), const GUID* plibid = nullptr, WORD wMajor = 1,
          WORD wMinor = 0>
class IDispatchImpl : public T {
public:
    typedef CComTypeInfoHolder _tihclass;

    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT itinfo, LCID, ITypeInfo** pptinfo) override {
        if (!pptinfo) return E_POINTER;
        *pptinfo = nullptr;
        if (itinfo != 0) return DISP_E_BADINDEX;
        return TypeInfoHolder().GetTI(pptinfo);
    }
    STDMETHOD(GetIDsOfNames)
    (REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgdispid) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = nullptr;
        HRESULT hr = TypeInfoHolder().GetTI(&info);
        if (FAILED(hr)) return hr;
        hr = info->GetIDsOfNames(rgszNames, cNames, rgdispid);
        info->Release();
        return hr;
    }
    STDMETHOD(Invoke)
    (DISPID dispidMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pdispparams,
     VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = nullptr;
        HRESULT hr = TypeInfoHolder().GetTI(&info);
        if (FAILED(hr)) return hr;
        IUnknown* self = static_cast<T*>(this);
        hr =
            info->Invoke(self, dispidMember, wFlags, pdispparams, pvarResult, pexcepinfo, puArgErr);
        info->Release();
        return hr;
    }

protected:
    static CComTypeInfoHolder& TypeInfoHolder() {
        static CComTypeInfoHolder holder(piid, plibid, wMajor, wMinor);
        return holder;
    }
};

_Pragma("GCC visibility pop")
