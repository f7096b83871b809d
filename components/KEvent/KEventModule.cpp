// The KEvent module: its two classes, its type library and the four entry points. The
// module may unload only when no object is left and every delivery thread has ended,
// since a dispatcher's thread can outlive the dispatcher.
#include "DeliveryThreads.h"
#include "KEventLib.h"
#include "atl/Atl.h"

namespace {

class CKEventModule : public CAtlDllModuleT<CKEventModule> {
public:
    DECLARE_LIBID(LIBID_KEventLib)
};

CKEventModule _AtlModule;

}  // namespace

#define KEVENT_EXPORT extern "C" __attribute__((visibility("default")))

KEVENT_EXPORT HRESULT DllCanUnloadNow() {
    // Objects first: while none is left, no new thread can start.
    HRESULT hr = _AtlModule.DllCanUnloadNow();
    if (hr != S_OK) return hr;
    return kevent::JoinFinishedDeliveryThreads() ? S_OK : S_FALSE;
}

KEVENT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

KEVENT_EXPORT HRESULT DllRegisterServer() {
    return _AtlModule.DllRegisterServer(TRUE);
}

KEVENT_EXPORT HRESULT DllUnregisterServer() {
    return _AtlModule.DllUnregisterServer(TRUE);
}
