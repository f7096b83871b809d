// KTransfer.so: the transfer component, serving the transfer factory and, through it,
// the transfers of the simulated devices configured in the registry.
#include "TransferFactory.h"
#include "atl/Atl.h"

namespace ktransfer {

OBJECT_ENTRY_AUTO(CLSID_KTransferFactory, CKTransferFactory)

class CKTransferModule : public CAtlDllModuleT<CKTransferModule> {
public:
    DECLARE_LIBID(LIBID_KTransferLib)
};

CKTransferModule _AtlModule;

}  // namespace ktransfer

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return ktransfer::_AtlModule.DllCanUnloadNow();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid,
                                                                            REFIID riid,
                                                                            LPVOID* ppv) {
    return ktransfer::_AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return ktransfer::_AtlModule.DllRegisterServer(FALSE);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return ktransfer::_AtlModule.DllUnregisterServer(FALSE);
}
