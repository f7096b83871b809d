// The plaincom_broken module: registration entry points that fail and no class object,
// for the failure paths of regsvr and of activation.
#include "platform/Types.h"

#define PLAINCOM_EXPORT extern "C" __attribute__((visibility("default")))

PLAINCOM_EXPORT HRESULT DllRegisterServer() {
    return SELFREG_E_CLASS;
}
PLAINCOM_EXPORT HRESULT DllUnregisterServer() {
    return SELFREG_E_CLASS;
}
