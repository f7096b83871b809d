// Registering the project's COM server modules into the test's platform folder, as
// regsvr would, so that tests create their classes by class id through the registry.
#pragma once

#include <string>

#include "platform/Types.h"

namespace testsupport {

// The path of a module of this build ("KItems" gives <build>/lib/KItems.so).
std::string ModulePath(const std::string& name);

// Loads the module and calls DllRegisterServer (or DllUnregisterServer); returns its
// HRESULT, or the load failure as an HRESULT.
HRESULT RegisterModule(const std::string& path, bool bRegister = true);

}  // namespace testsupport
