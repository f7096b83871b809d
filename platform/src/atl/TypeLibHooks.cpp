// The class library's stand-ins for registering a module's type library. They are weak,
// so the platform's type-library support replaces them by defining the same functions;
// a platform without it registers modules without a type library and succeeds.
#include "atl/Module.h"

namespace platform::atl {

__attribute__((weak)) HRESULT RegisterModuleTypeLib(HMODULE /*hModule*/) {
    return S_OK;
}

__attribute__((weak)) HRESULT UnregisterModuleTypeLib(HMODULE /*hModule*/) {
    return S_OK;
}

}  // namespace platform::atl
