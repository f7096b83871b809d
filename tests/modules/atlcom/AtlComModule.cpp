// The atlcom test module: an in-process server built with the ATL-style class library,
// so that the tests can register it, load it through COM and check the object map, the
// class factories, the lock count and connection points across a module boundary.
#include "AtlCom.h"
#include "atl/Atl.h"

namespace {

class ATL_NO_VTABLE CAtlComCounter : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CAtlComCounter, &CLSID_AtlComCounter>,
                                     public IAtlComCounter {
public:
    DECLARE_REGISTRY_RESOURCEID(102)
    BEGIN_COM_MAP(CAtlComCounter)
    COM_INTERFACE_ENTRY(IAtlComCounter)
    END_COM_MAP()

    STDMETHOD(Increment)(LONG* pValue) override {
        if (pValue == nullptr) return Error(L"Increment needs a place for the value",
                                            IID_IAtlComCounter, E_POINTER);
        *pValue = CComMultiThreadModel::Increment(&m_value);
        return S_OK;
    }

private:
    LONG m_value = 0;
};

class ATL_NO_VTABLE CAtlComSource
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CAtlComSource, &CLSID_AtlComSource>,
      public IAtlComSource,
      public IConnectionPointContainerImpl<CAtlComSource>,
      public IConnectionPointImpl<CAtlComSource, &IID_IAtlComEvents> {
public:
    DECLARE_REGISTRY_RESOURCEID(103)
    BEGIN_COM_MAP(CAtlComSource)
    COM_INTERFACE_ENTRY(IAtlComSource)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CAtlComSource)
    CONNECTION_POINT_ENTRY(IID_IAtlComEvents)
    END_CONNECTION_POINT_MAP()

    STDMETHOD(Raise)(LONG value) override {
        for (CComPtr<IUnknown>& sink : CopySinks())
            static_cast<IAtlComEvents*>(sink.p)->OnValue(value);
        return S_OK;
    }
};

OBJECT_ENTRY_AUTO(CLSID_AtlComCounter, CAtlComCounter)
OBJECT_ENTRY_AUTO(CLSID_AtlComSource, CAtlComSource)

class CAtlComModule : public CAtlDllModuleT<CAtlComModule> {
public:
    DECLARE_LIBID(LIBID_AtlComLib)
    DECLARE_REGISTRY_APPID_RESOURCEID(101, "{3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3D01}")
};

CAtlComModule _AtlModule;

}  // namespace

STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// This module has no type library to register.
STDAPI DllRegisterServer() { return _AtlModule.DllRegisterServer(FALSE); }

STDAPI DllUnregisterServer() { return _AtlModule.DllUnregisterServer(FALSE); }
