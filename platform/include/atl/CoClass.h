// ATL's coclass base and COM error reporting. CComCoClass<T, &CLSID_T> gives a class its
// class id, its creators (aggregatable and with the standard class factory unless the
// class declares otherwise) and the static Error functions, which put error information
// on the calling thread (source: the class's registered ProgID, else none; the
// interface id; the description) and return the HRESULT to fail with: the one given,
// or DISP_E_EXCEPTION when it is 0 (for a string-table id, MAKE_HRESULT(1,
// FACILITY_ITF, id)). ISupportErrorInfoImpl answers for one interface.
#pragma once

#include <string>

#include "atl/ClassFactory.h"
#include "atl/ComObject.h"
#include "atl/ComPtr.h"
#include "atl/Config.h"
#include "atl/ModuleBase.h"
#include "platform/Com.h"
#include "platform/ComBase.h"
#include "platform/Host.h"
#include "platform/Module.h"

// Every reporting overload funnels into AtlSetErrorInfo, which fills a fresh error object and
// publishes it for the calling thread. The narrow and string-table forms first turn their input
// into wide text. CComCoClass adds the class id to each such call, so a method can end with return
// Error(...) and both describe and signal its failure. Object creation goes through the creator
// typedef that T ends up with. ISupportErrorInfoImpl and the registration macros stand apart from
// that path.
CORVANE_ATL_BEGIN_MODULE_LOCAL

inline HRESULT AtlSetErrorInfo(const CLSID& clsid, LPCOLESTR lpszDesc, DWORD dwHelpID,
                               LPCOLESTR lpszHelpFile, const IID& iid, HRESULT hRes) {
    // Only 0 is replaced: another success code such as S_FALSE (1) is returned unchanged, so
    // callers should pass a failure code or 0.
    if (hRes == 0) hRes = DISP_E_EXCEPTION;
    CComPtr<ICreateErrorInfo> pICEI;
    // Reporting is best effort. If the error object can't be created, hRes is still returned and
    // the thread's error information is left as it was.
    if (SUCCEEDED(::CreateErrorInfo(&pICEI)) && pICEI) {
        pICEI->SetGUID(iid);
        LPOLESTR progId = nullptr;
        // CLSID_NULL, the default of CComCoClass, skips the lookup. The ProgID string belongs to
        // this function once returned, hence the CoTaskMemFree.
        if (clsid != CLSID_NULL && SUCCEEDED(::ProgIDFromCLSID(clsid, &progId)) && progId) {
            pICEI->SetSource(progId);
            ::CoTaskMemFree(progId);
        }
        // Help context and help file are set together or not at all: an id of 0 or a null file
        // drops both.
        if (dwHelpID != 0 && lpszHelpFile != nullptr) {
            pICEI->SetHelpContext(dwHelpID);
            pICEI->SetHelpFile(const_cast<LPOLESTR>(lpszHelpFile));
        }
        pICEI->SetDescription(const_cast<LPOLESTR>(lpszDesc ? lpszDesc : L""));
        CComPtr<IErrorInfo> pErrorInfo;
        if (SUCCEEDED(pICEI->QueryInterface(&pErrorInfo))) ::SetErrorInfo(0, pErrorInfo);
    }
    return hRes;
}

inline HRESULT AtlReportError(const CLSID& clsid, LPCOLESTR lpszDesc, const IID& iid = GUID_NULL,
                              HRESULT hRes = 0) {
    return AtlSetErrorInfo(clsid, lpszDesc, 0, nullptr, iid, hRes);
}
inline HRESULT AtlReportError(const CLSID& clsid, LPCOLESTR lpszDesc, DWORD dwHelpID,
                              LPCOLESTR lpszHelpFile, const IID& iid = GUID_NULL,
                              HRESULT hRes = 0) {
    return AtlSetErrorInfo(clsid, lpszDesc, dwHelpID, lpszHelpFile, iid, hRes);
}
inline HRESULT AtlReportError(const CLSID& clsid, LPCSTR lpszDesc, const IID& iid = GUID_NULL,
                              HRESULT hRes = 0) {
    std::wstring wide = platform::FromUtf8(lpszDesc ? lpszDesc : "");
    return AtlSetErrorInfo(clsid, wide.c_str(), 0, nullptr, iid, hRes);
}
inline HRESULT AtlReportError(const CLSID& clsid, LPCSTR lpszDesc, DWORD dwHelpID,
                              LPCSTR lpszHelpFile, const IID& iid = GUID_NULL, HRESULT hRes = 0) {
    std::wstring wide = platform::FromUtf8(lpszDesc ? lpszDesc : "");
    std::wstring help = platform::FromUtf8(lpszHelpFile ? lpszHelpFile : "");
    // A null help file stays null instead of becoming an empty string, which would pass the null
    // test in AtlSetErrorInfo. Both wide strings outlive the call that borrows their pointers.
    return AtlSetErrorInfo(clsid, wide.c_str(), dwHelpID, lpszHelpFile ? help.c_str() : nullptr,
                           iid, hRes);
}
// The description is string nID of the module's string table.
inline HRESULT AtlReportError(const CLSID& clsid, UINT nID, const IID& iid = GUID_NULL,
                              HRESULT hRes = 0,
                              HINSTANCE hInst = _AtlBaseModule.GetResourceInstance()) {
    // Holds at most 1023 characters plus the terminator; longer strings are cut. Starting empty
    // gives an empty description when nothing is loaded.
    wchar_t text[1024] = L"";
    ::LoadStringW(hInst, nID, text, 1024);
    // Must come before AtlSetErrorInfo, which would turn 0 into DISP_E_EXCEPTION. For example, nID
    // 0x65 gives 0x80040065.
    if (hRes == 0) hRes = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, nID);
    return AtlSetErrorInfo(clsid, text, 0, nullptr, iid, hRes);
}

template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
public:
    // These are defaults: a DECLARE_ macro placed in T hides the typedef inherited from here.
    DECLARE_CLASSFACTORY()
    DECLARE_AGGREGATABLE(T)
    typedef T _CoClass;

    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
    static LPCWSTR WINAPI GetObjectDescription() { return nullptr; }

    // GetObjectCLSID is static and resolved in this base, so redeclaring it in T does not change
    // the class id reported.
    static HRESULT WINAPI Error(LPCOLESTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0) {
        return AtlReportError(GetObjectCLSID(), lpszDesc, iid, hRes);
    }
    static HRESULT WINAPI Error(LPCOLESTR lpszDesc, DWORD dwHelpID, LPCOLESTR lpszHelpFile,
                                const IID& iid = GUID_NULL, HRESULT hRes = 0) {
        return AtlReportError(GetObjectCLSID(), lpszDesc, dwHelpID, lpszHelpFile, iid, hRes);
    }
    static HRESULT WINAPI Error(LPCSTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0) {
        return AtlReportError(GetObjectCLSID(), lpszDesc, iid, hRes);
    }
    static HRESULT WINAPI Error(LPCSTR lpszDesc, DWORD dwHelpID, LPCSTR lpszHelpFile,
                                const IID& iid = GUID_NULL, HRESULT hRes = 0) {
        return AtlReportError(GetObjectCLSID(), lpszDesc, dwHelpID, lpszHelpFile, iid, hRes);
    }
    // The default hInst is evaluated at each call, so it follows the module's current resource
    // instance.
    static HRESULT WINAPI Error(UINT nID, const IID& iid = GUID_NULL, HRESULT hRes = 0,
                                HINSTANCE hInst = _AtlBaseModule.GetResourceInstance()) {
        return AtlReportError(GetObjectCLSID(), nID, iid, hRes, hInst);
    }

    template <class Q>
    static HRESULT CreateInstance(IUnknown* punkOuter, Q** pp) {
        // Naming the creator through T picks up T's own choice. With the default, a null punkOuter
        // builds a CComObject and a non-null one a CComAggObject; under DECLARE_NOT_AGGREGATABLE a
        // non-null one yields CLASS_E_NOAGGREGATION.
        return T::_CreatorClass::CreateInstance(punkOuter, IidOf<Q>(),
                                                reinterpret_cast<void**>(pp));
    }
    template <class Q>
    static HRESULT CreateInstance(Q** pp) {
        return T::_CreatorClass::CreateInstance(nullptr, IidOf<Q>(), reinterpret_cast<void**>(pp));
    }
};

template <const IID* piid>
class ISupportErrorInfoImpl : public ISupportErrorInfo {
public:
    // S_FALSE is also a success code, so callers must compare with S_OK rather than use SUCCEEDED.
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
        return riid == *piid ? S_OK : S_FALSE;
    }
};

// Registration of a class from resource x; UpdateRegistry(bRegister) is what the object
// map calls.
#define DECLARE_REGISTRY_RESOURCEID(x)                                                 \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                             \
        return ::_pAtlModule.load() ? ::_pAtlModule.load()->UpdateRegistryFromResource(x, bRegister) \
                             : E_UNEXPECTED;                                           \
    }

// Registering and unregistering both succeed without doing anything, so this class does not make a
// pass over the object map fail.
#define DECLARE_NO_REGISTRY()                                  \
    static HRESULT WINAPI UpdateRegistry(BOOL /*bRegister*/) { \
        return S_OK;                                           \
    }

CORVANE_ATL_END_MODULE_LOCAL
