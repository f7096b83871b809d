// The KItemPlugins module: an in-process server whose one creatable class is the
// plug-in factory; the plug-ins themselves are reached only through it.
#include "KItemPluginFactory.h"
#include "KItemPluginsLib.h"
#include "atl/Atl.h"

namespace kitemplugins {

OBJECT_ENTRY_AUTO(CLSID_KItemPluginFactory, CKItemPluginFactory)

class CKItemPluginsModule : public CAtlDllModuleT<CKItemPluginsModule> {
public:
    DECLARE_LIBID(LIBID_KItemPluginsLib)
};

CKItemPluginsModule _AtlModule;

}  // namespace kitemplugins

#define KITEMPLUGINS_EXPORT extern "C" __attribute__((visibility("default")))

KITEMPLUGINS_EXPORT HRESULT DllCanUnloadNow() {
    return kitemplugins::_AtlModule.DllCanUnloadNow();
}

KITEMPLUGINS_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return kitemplugins::_AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// The interfaces are not automation interfaces: there is no type library to register.
KITEMPLUGINS_EXPORT HRESULT DllRegisterServer() {
    return kitemplugins::_AtlModule.DllRegisterServer(FALSE);
}

KITEMPLUGINS_EXPORT HRESULT DllUnregisterServer() {
    return kitemplugins::_AtlModule.DllUnregisterServer(FALSE);
}
