// KSyncProbe.so: the synchronization module's own module file (entry points, module
// object, object map and resources) with one more class of the tests', so that the
// module's factory, unload and logging rules can be watched on a class that exists.
#pragma once

#include "platform/ComBase.h"

inline constexpr CLSID CLSID_KSyncProbe = MakeGUID("5C0A4E1B-7D2F-4B8A-9E61-3F0C2D4B7A19");

struct IKSyncProbe : IUnknown {
    // Writes text through the module's logger at the given level (1 error to 4 debug).
    STDMETHOD(Log)(LONG nLevel, BSTR text) PURE;
    // The module's lock count as the module object holds it.
    STDMETHOD(GetModuleLockCount)(LONG* pnCount) PURE;
};
CORVANE_DEFINE_IID(IKSyncProbe, "A7E2B9C4-1F3D-4E6A-8B5C-0D9F2E1A3B47");
