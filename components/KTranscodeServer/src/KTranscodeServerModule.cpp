// The KTranscodeServer module: an in-process server with the transcoding handler as
// its one class.
#include "KTranscodeHandler.h"
#include "KTranscodeServerLib.h"
#include "atl/Atl.h"

namespace ktranscode {

OBJECT_ENTRY_AUTO(CLSID_KTranscodeHandler, CKTranscodeHandler)

class CKTranscodeServerModule : public CAtlDllModuleT<CKTranscodeServerModule> {
public:
    DECLARE_LIBID(LIBID_KTranscodeServerLib)
};

CKTranscodeServerModule _AtlModule;

}  // namespace ktranscode

#define KTRANSCODE_EXPORT extern "C" __attribute__((visibility("default")))

KTRANSCODE_EXPORT HRESULT DllCanUnloadNow() {
    return ktranscode::_AtlModule.DllCanUnloadNow();
}

KTRANSCODE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return ktranscode::_AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// IKTranscodeHandler is no automation interface: there is no type library to register.
KTRANSCODE_EXPORT HRESULT DllRegisterServer() {
    return ktranscode::_AtlModule.DllRegisterServer(FALSE);
}

KTRANSCODE_EXPORT HRESULT DllUnregisterServer() {
    return ktranscode::_AtlModule.DllUnregisterServer(FALSE);
}
