// The interfaces of the e2ecom test module, which proves the platform layer end to end:
// a dual calculator served through IDispatch from the module's type library, a tally
// that an outer object may aggregate, and an event source with a connection point for
// the module's own event interface, and a class that cannot be made. Tests reach the
// classes only by class id.
#pragma once

#include "platform/ComBase.h"

// Dual: the same methods through the vtable and through IDispatch.
struct IE2ECalculator : IDispatch {
    // nValue times vFactor. Only the missing VARIANT (VT_ERROR, DISP_E_PARAMNOTFOUND)
    // counts as a left-out factor, which is 1; an empty factor gives E_INVALIDARG and one
    // that is no number DISP_E_TYPEMISMATCH. Counts in Products when it succeeds.
    STDMETHOD(Multiply)(LONG nValue, VARIANT vFactor, LONG* pnProduct) = 0;
    // The number of products this object has made.
    STDMETHOD(get_Products)(LONG* pnProducts) = 0;
    // Fails with E2E_E_REFUSED and error information whose description names the reason.
    STDMETHOD(Refuse)(BSTR strReason) = 0;
};
CORVANE_DEFINE_IID(IE2ECalculator, "AD11746C-D103-43F8-9468-FCE9ADCECB04");

// A running total; its class may be aggregated.
struct IE2ETally : IUnknown {
    STDMETHOD(Add)(LONG nAmount, LONG* pnTotal) = 0;
};
CORVANE_DEFINE_IID(IE2ETally, "BC0A1DF5-3915-425A-BD6F-490A0503A378");

// The events of an E2ESource, implemented by its clients' sinks.
struct IE2EEvents : IUnknown {
    STDMETHOD(OnRaised)(LONG nValue) = 0;
};
CORVANE_DEFINE_IID(IE2EEvents, "7A89C92B-21AC-4B37-BD19-269ECEBB831D");

struct IE2ESource : IUnknown {
    // Calls OnRaised(nValue) on every sink advised when the call starts, outside the
    // source's lock (a sink may unadvise itself); *pnSinks is how many were called.
    STDMETHOD(Raise)(LONG nValue, LONG* pnSinks) = 0;
};
CORVANE_DEFINE_IID(IE2ESource, "0E0C9565-2147-4274-B3CB-6EDA1720D106");

inline constexpr GUID LIBID_E2EComLib = MakeGUID("22411306-8FE6-45D3-AEB8-09CB861BCC68");
inline constexpr CLSID CLSID_E2ECalculator = MakeGUID("614662BD-60B4-4359-A64D-7B38882A1410");
inline constexpr CLSID CLSID_E2ETally = MakeGUID("18B3F34D-F56F-43C2-9FFF-5DF372043723");
inline constexpr CLSID CLSID_E2ESource = MakeGUID("2540D034-EBE1-484C-BEE4-AC769897EF48");
// Offers IE2ETally, but its FinalConstruct always fails with E2E_E_UNBUILDABLE and error
// information for IE2ETally, as a class fails whose preparation goes wrong.
inline constexpr CLSID CLSID_E2EUnbuildable = MakeGUID("9261F9AB-DB7A-4160-87E0-40CC3B684E73");

inline constexpr HRESULT E2E_E_REFUSED = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0201);
inline constexpr HRESULT E2E_E_UNBUILDABLE = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0202);

// Exported with C linkage besides the four entry points: the module's lock count (live
// objects, class objects held beyond the module's own reference, server locks).
typedef LONG (*PFN_E2ECOMLOCKCOUNT)();
