// The synchronization module KSynchronizationService.so: its module object, the object
// map of its five classes and the four exports. Registration runs the AppID script, each
// class's script in map order and registers the type library (TYPELIB 1); the map's
// order is also that of unregistration and of the lookup by DllGetClassObject. Loading
// the module names the application for logging and the event log.
#include "KSynchronizationService/K2XService.h"
#include "KSynchronizationService/KClientSyncProxy.h"
#include "KSynchronizationService/KMultimediaClientSync.h"
#include "KSynchronizationService/KSingleClickSync.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "KSynchronizationService/KSynchronizationServiceObj.h"
#include "atl/Atl.h"
#include "common/JLogConfig.h"
#include "resources/Resource.h"

namespace {

// From the module's load on, the log's registry key and the event-log source are the
// product's own. Set before the module object is built, and before anything can log.
[[maybe_unused]] const bool g_bApplicationNamed = [] {
    g_pszJApplicationName = L"Quarrin Corvane";
    g_pszJApplicationVersion = L"2.5.195";
    return true;
}();

class CKSynchronizationServiceModule : public CAtlDllModuleT<CKSynchronizationServiceModule> {
public:
    DECLARE_LIBID(LIBID_KSynchronizationServiceLib)
    DECLARE_REGISTRY_APPID_RESOURCEID(IDR_KSYNCHRONIZATIONSERVICEAPP,
                                      "{B90BBE2E-6E02-46B9-A470-B76A0EF2C0C8}")
};

BEGIN_OBJECT_MAP(KSyncObjectMap)
OBJECT_ENTRY(CLSID_K2XService, CK2XService)
OBJECT_ENTRY(CLSID_KClientSyncProxy, CKClientSyncProxy)
OBJECT_ENTRY(CLSID_KMultimediaClientSync, CKMultimediaClientSync)
OBJECT_ENTRY(CLSID_KSingleClickSync, CKSingleClickSync)
OBJECT_ENTRY(CLSID_KSynchronizationService, CKSynchronizationService)
END_OBJECT_MAP()

CKSynchronizationServiceModule _AtlModule;

}  // namespace

#define KSYNCHRONIZATIONSERVICE_EXPORT extern "C" __attribute__((visibility("default")))

KSYNCHRONIZATIONSERVICE_EXPORT HRESULT DllCanUnloadNow() {
    return _AtlModule.DllCanUnloadNow();
}

KSYNCHRONIZATIONSERVICE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                         LPVOID* ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

KSYNCHRONIZATIONSERVICE_EXPORT HRESULT DllRegisterServer() {
    return _AtlModule.DllRegisterServer(TRUE);
}

KSYNCHRONIZATIONSERVICE_EXPORT HRESULT DllUnregisterServer() {
    return _AtlModule.DllUnregisterServer(TRUE);
}
