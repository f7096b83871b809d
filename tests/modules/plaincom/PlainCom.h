// The interface and class of the plaincom test module, a COM server written without a
// class library: what the tests create through the COM runtime and register with
// regsvr. The class is free-threaded and cannot be aggregated.
#pragma once

#include "platform/ComBase.h"

struct IPlainCalculator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) = 0;
    // The objects, class-object references and server locks alive in the module: what
    // DllCanUnloadNow waits for.
    virtual HRESULT STDMETHODCALLTYPE GetModuleLockCount(LONG* count) = 0;
};
CORVANE_DEFINE_IID(IPlainCalculator, "06B5EB34-948B-451D-BEAA-5E5F08E160EB");

inline constexpr CLSID CLSID_PlainCalculator = MakeGUID("4FD3879A-6ECC-4944-8BB3-CF5053E326E1");
inline constexpr wchar_t kPlainCalculatorClsidText[] = L"{4FD3879A-6ECC-4944-8BB3-CF5053E326E1}";
inline constexpr wchar_t kPlainCalculatorProgId[] = L"Corvane.PlainCalculator.1";

// The module files, in the build's library folder.
inline constexpr char kPlainComFileName[] = "plaincom.so";
// Exports DllRegisterServer and DllUnregisterServer, which fail with SELFREG_E_CLASS, and
// no DllGetClassObject; holds RCDATA 4 under the numeric type.
inline constexpr char kPlainComBrokenFileName[] = "plaincom_broken.so";
