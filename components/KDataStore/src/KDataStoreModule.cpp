// The data store's COM server module: its class, the module object and the four exports.
// Registration writes the class (ThreadingModel Free, ProgID KDataStore.KDataStore) and
// the type library embedded as TYPELIB 1.
#include "DataStore.h"
#include "atl/Atl.h"

namespace {

OBJECT_ENTRY_AUTO(CLSID_KDataStore, CKDataStore)

class CKDataStoreModule : public CAtlDllModuleT<CKDataStoreModule> {
public:
    DECLARE_LIBID(LIBID_KDataStoreLib)
};

CKDataStoreModule _AtlModule;

}  // namespace

#define KDATASTORE_EXPORT extern "C" __attribute__((visibility("default")))

KDATASTORE_EXPORT HRESULT DllCanUnloadNow() {
    return _AtlModule.DllCanUnloadNow();
}

KDATASTORE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

KDATASTORE_EXPORT HRESULT DllRegisterServer() {
    return _AtlModule.DllRegisterServer(TRUE);
}

KDATASTORE_EXPORT HRESULT DllUnregisterServer() {
    return _AtlModule.DllUnregisterServer(TRUE);
}
