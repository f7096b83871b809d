/*
 * Builds module paths and runs a module's registration export between loading and unloading the
 * library.
 */
#include "ModuleRegistration.h"

#include "platform/Win32.h"

namespace testsupport {

std::string ModulePath(const std::string& name) { return std::string(CORVANE_BUILD_LIB_DIR) + "/" + name + ".so"; }

HRESULT RegisterModule(const std::string& path, bool bRegister) {
    std::wstring wide = platform::FromUtf8(path);
    HMODULE module = LoadLibraryW(wide.c_str());
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    auto entry = reinterpret_cast<HRESULT (*)()>(
        GetProcAddress(module, bRegister ? "DllRegisterServer" : "DllUnregisterServer"));
    // Must run before FreeLibrary, since the entry's code lives in the module; a missing export
    // becomes an error HRESULT.
    HRESULT hr = entry ? entry() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(module);
    return hr;
}

}  // namespace testsupport
