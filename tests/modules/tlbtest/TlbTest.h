// The interface of the tlbtest module: one dual interface and the module's creation
// function, so that tests reach an object whose IDispatch lives in another module.
#pragma once

#include "platform/ComBase.h"

struct ITlbCounter : IDispatch {
    STDMETHOD(Add)(LONG nAmount, VARIANT nTimes, LONG* pnTotal) = 0;
    STDMETHOD(get_Name)(BSTR* pstrName) = 0;
};
CORVANE_DEFINE_IID(ITlbCounter, "7C2B9E40-1D3A-4B5C-8E6F-0A1B2C3D4E02");

inline constexpr GUID LIBID_TlbTestLib = MakeGUID("7C2B9E40-1D3A-4B5C-8E6F-0A1B2C3D4E01");
inline constexpr CLSID CLSID_TlbCounter = MakeGUID("7C2B9E40-1D3A-4B5C-8E6F-0A1B2C3D4E03");

// Exported with C linkage: a new counter, starting at 0.
typedef HRESULT (*PFN_TLBTESTCREATE)(ITlbCounter** ppCounter);
