// ATL's class factory. The module makes one per class, cached (CComObjectCached), with
// the class's instance creator. CreateInstance follows the aggregation rule of COM: an
// outer unknown may only ask for IID_IUnknown (else CLASS_E_NOAGGREGATION); LockServer
// counts in the module's lock. Safe to call from any thread.
#pragma once

#include "atl/ComObject.h"
#include "atl/Config.h"
#include "platform/ComBase.h"

CORVANE_ATL_BEGIN_MODULE_LOCAL

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) override {
        if (ppvObj == nullptr) return E_POINTER;
        *ppvObj = nullptr;
        if (m_pfnCreateInstance == nullptr) return E_UNEXPECTED;
        if (pUnkOuter != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }
    STDMETHOD(LockServer)(BOOL fLock) override {
        if (fLock)
            platform::atl::ModuleLock();
        else
            platform::atl::ModuleUnlock();
        return S_OK;
    }
    // pv points at the instance creator (the module passes the object map entry's).
    void SetVoid(void* pv) {
        if (pv) m_pfnCreateInstance = *static_cast<_ATL_CREATORFUNC**>(pv);
    }

    _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

#define DECLARE_CLASSFACTORY_EX(cf) \
public:                             \
    typedef ::CComCreator<::CComObjectCached<cf>> _ClassFactoryCreatorClass;

#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(::CComClassFactory)

CORVANE_ATL_END_MODULE_LOCAL
