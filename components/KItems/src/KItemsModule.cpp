// The item library's COM server module: its two classes, the module object and the four
// exports. Registration writes both classes (ThreadingModel Free, ProgIDs KItems.KItem
// and KItems.KEnum) and the type library embedded as TYPELIB 1.
#include "KEnum.h"
#include "KItem.h"
#include "atl/Atl.h"

namespace {

OBJECT_ENTRY_AUTO(CLSID_KItem, CKItem)
OBJECT_ENTRY_AUTO(CLSID_KEnum, CKEnum)

class CKItemsModule : public CAtlDllModuleT<CKItemsModule> {
public:
    DECLARE_LIBID(LIBID_KItemsLib)
};

CKItemsModule _AtlModule;

}  // namespace

#define KITEMS_EXPORT extern "C" __attribute__((visibility("default")))

KITEMS_EXPORT HRESULT DllCanUnloadNow() {
    return _AtlModule.DllCanUnloadNow();
}

KITEMS_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

KITEMS_EXPORT HRESULT DllRegisterServer() {
    return _AtlModule.DllRegisterServer(TRUE);
}

KITEMS_EXPORT HRESULT DllUnregisterServer() {
    return _AtlModule.DllUnregisterServer(TRUE);
}
