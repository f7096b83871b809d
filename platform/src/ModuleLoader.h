// The loader beneath LoadLibraryW and COM activation: both open libraries the same way
// and report failures with the same Win32 errors. Callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/Types.h"

namespace platform::detail {

// The POSIX form of a module path given in Windows or POSIX form, mapped as the file
// functions map paths (platform::ToPosixPath); empty for a path that names no file here.
std::string PosixModulePath(std::wstring_view path);

// dlopen(RTLD_NOW | RTLD_LOCAL). On failure: null, the thread's last error set as the
// module header tells and the loader's text kept for LastLoadLibraryError.
// Closes a library under the loader lock.
void CloseLibrary(void* library);
void* OpenLibrary(const std::string& posixPath);

// The module handle of a library that dlopen returned.
HMODULE ModuleOfLibrary(void* library);

// A symbol that the library itself defines (dlsym alone also searches the libraries it
// depends on), or null.
void* OwnSymbol(void* library, HMODULE module, const char* name);

// The program's own module handle.
HMODULE ProgramModule();

}  // namespace platform::detail
