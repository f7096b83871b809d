// The e2ecom test module: four classes built with the ATL-style class library, exactly
// as a component would build them, so that the end-to-end tests can register the
// module with regsvr and drive every part of the platform across the module boundary.
#include <string>

#include "E2ECom.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"

namespace {

// Implements the four classes and exports them through a single ATL module object. A request for a
// class enters at DllGetClassObject, is looked up among the object entries and ends in a class
// whose COM map decides which interfaces a client can get. The classes show different behaviours:
// rich errors and a lock-free counter, a total under the object lock, events to connected sinks,
// and a construction that fails. State is kept per object, and the module object holds the lock
// count that decides on unloading.
class ATL_NO_VTABLE CE2ECalculator
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CE2ECalculator, &CLSID_E2ECalculator>,
      public IDispatchImpl<IE2ECalculator, &IID_IE2ECalculator, &LIBID_E2EComLib, 1, 0>,
      public ISupportErrorInfoImpl<&IID_IE2ECalculator> {
public:
    // ATL reads the registration script from the resource with this number, so the number and the
    // module's resources must change together.
    DECLARE_REGISTRY_RESOURCEID(101)
    BEGIN_COM_MAP(CE2ECalculator)
    COM_INTERFACE_ENTRY(IE2ECalculator)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    STDMETHOD(Multiply)(LONG nValue, VARIANT vFactor, LONG* pnProduct) override {
        // Each early return leaves *pnProduct untouched and the product uncounted.
        if (pnProduct == nullptr) return E_POINTER;
        LONG factor = 1;
        // Three cases: VT_EMPTY is refused, the missing VARIANT (VT_ERROR with
        // DISP_E_PARAMNOTFOUND) keeps the factor 1, and the rest is converted. With nValue 6, a
        // left-out factor gives 6 and the string "7" gives 42.
        if (vFactor.vt == VT_EMPTY) {
            // Left out means the missing VARIANT; an empty one is a caller's mistake.
            return Error(L"The factor is empty", IID_IE2ECalculator, E_INVALIDARG);
        } else if (vFactor.vt != VT_ERROR || vFactor.scode != DISP_E_PARAMNOTFOUND) {
            // The conversion goes to a second VARIANT because vFactor still belongs to the caller.
            // A VT_I4 owns no memory, so number needs no VariantClear.
            VARIANT number;
            VariantInit(&number);
            if (FAILED(VariantChangeType(&number, &vFactor, 0, VT_I4)))
                return Error(L"The factor is no number", IID_IE2ECalculator, DISP_E_TYPEMISMATCH);
            factor = number.lVal;
        }
        *pnProduct = nValue * factor;
        // Calls may come from several threads and no lock is taken, so the counter is changed
        // atomically here and read through atomic_ref in get_Products.
        CComMultiThreadModel::Increment(&m_products);
        return S_OK;
    }
    STDMETHOD(get_Products)(LONG* pnProducts) override {
        if (pnProducts == nullptr) return E_POINTER;
        *pnProducts = std::atomic_ref<LONG>(m_products).load();
        return S_OK;
    }
    STDMETHOD(Refuse)(BSTR strReason) override {
        // A null BSTR is a valid empty string in COM, and the text is then just the prefix. Error
        // stores the text as the thread's error info and returns the code it was given.
        std::wstring text = L"Refused: ";
        text += strReason ? strReason : L"";
        return Error(text.c_str(), IID_IE2ECalculator, E2E_E_REFUSED);
    }

private:
    LONG m_products = 0;
};

class ATL_NO_VTABLE CE2ETally : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CE2ETally, &CLSID_E2ETally>,
                                public IE2ETally {
public:
    DECLARE_REGISTRY_RESOURCEID(102)
    DECLARE_AGGREGATABLE(CE2ETally)
    BEGIN_COM_MAP(CE2ETally)
    COM_INTERFACE_ENTRY(IE2ETally)
    END_COM_MAP()

    STDMETHOD(Add)(LONG nAmount, LONG* pnTotal) override {
        if (pnTotal == nullptr) return E_POINTER;
        // The lock covers the addition and the copy to *pnTotal. Two threads adding 5 and 7 to a
        // new tally get 5 and 12, or 12 and 7, never 12 twice.
        CComObjectLockT<CComMultiThreadModel> lock(this);
        m_total += nAmount;
        *pnTotal = m_total;
        return S_OK;
    }

private:
    LONG m_total = 0;  // guarded by the object's lock
};

class ATL_NO_VTABLE CE2ESource : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CE2ESource, &CLSID_E2ESource>,
                                 public IE2ESource,
                                 public IConnectionPointContainerImpl<CE2ESource>,
                                 public IConnectionPointImpl<CE2ESource, &IID_IE2EEvents> {
public:
    DECLARE_REGISTRY_RESOURCEID(103)
    DECLARE_NOT_AGGREGATABLE(CE2ESource)
    BEGIN_COM_MAP(CE2ESource)
    COM_INTERFACE_ENTRY(IE2ESource)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CE2ESource)
    CONNECTION_POINT_ENTRY(IID_IE2EEvents)
    END_CONNECTION_POINT_MAP()

    STDMETHOD(Raise)(LONG nValue, LONG* pnSinks) override {
        if (pnSinks == nullptr) return E_POINTER;
        // Counts the calls made, not those that succeeded: the result of OnRaised is ignored, so
        // one failing sink does not keep the event from the others. Without sinks the answer is 0
        // and S_OK.
        LONG called = 0;
        // The sinks were queried for IE2EEvents when they were advised.
        for (CComPtr<IUnknown>& sink : CopySinks()) {
            static_cast<IE2EEvents*>(sink.p)->OnRaised(nValue);
            ++called;
        }
        *pnSinks = called;
        return S_OK;
    }
};

class ATL_NO_VTABLE CE2EUnbuildable : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CE2EUnbuildable, &CLSID_E2EUnbuildable>,
                                      public IE2ETally {
public:
    DECLARE_REGISTRY_RESOURCEID(104)
    BEGIN_COM_MAP(CE2EUnbuildable)
    COM_INTERFACE_ENTRY(IE2ETally)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        // ATL gives up the new object when FinalConstruct fails and returns this code from the
        // creation, so the client gets no pointer.
        return Error(L"An unbuildable tally is never made", IID_IE2ETally, E2E_E_UNBUILDABLE);
    }
    // Makes the class concrete; no client gets an object to call it on.
    STDMETHOD(Add)(LONG, LONG*) override { return E_UNEXPECTED; }
};

// These entries tie each CLSID to its class in the module's object map, which serves both
// activation and registration.
OBJECT_ENTRY_AUTO(CLSID_E2ECalculator, CE2ECalculator)
OBJECT_ENTRY_AUTO(CLSID_E2ETally, CE2ETally)
OBJECT_ENTRY_AUTO(CLSID_E2ESource, CE2ESource)
OBJECT_ENTRY_AUTO(CLSID_E2EUnbuildable, CE2EUnbuildable)

class CE2EComModule : public CAtlDllModuleT<CE2EComModule> {
public:
    DECLARE_LIBID(LIBID_E2EComLib)
};

CE2EComModule _AtlModule;

}  // namespace

STDAPI DllCanUnloadNow() {
    return _AtlModule.DllCanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// The classes' scripts, then the type library.
STDAPI DllRegisterServer() {
    return _AtlModule.DllRegisterServer(TRUE);
}

// TRUE takes in the type library, as in DllRegisterServer, so that both undo the same set of
// entries.
STDAPI DllUnregisterServer() {
    return _AtlModule.DllUnregisterServer(TRUE);
}

// Exported under its plain C name, so a host can look it up and watch the count by which
// DllCanUnloadNow decides.
extern "C" __attribute__((visibility("default"))) LONG E2EComLockCount() {
    return _AtlModule.GetLockCount();
}
