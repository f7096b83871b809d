// Creation of COM objects by class id, with a failure report that names the class.
#pragma once

#include "atl/Base.h"
#include "platform/Win32.h"

class CJCOMUtils {
public:
    // A new object's IUnknown, never empty. name ("KItemsLib::KItem") serves only the
    // failure report: "ClassID" (lower case, no braces) and "ProgID" go to the failure.
    static CComPtr<IUnknown> CreateObject(REFCLSID clsid, const wchar_t* name, DWORD dwClsContext = CLSCTX_ALL);
};
