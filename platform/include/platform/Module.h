// Modules and their resources. A module handle identifies one loaded shared library (or
// the program): it is the library's load address, so every way of reaching a module
// (LoadLibraryW, GetModuleHandleW, an address inside it) gives the same handle, valid
// while the library stays loaded. Resources are embedded at build time from a list per
// module (see corvane_add_resources in cmake/resources.cmake) and found by type, name and
// language. Every function may be called from any thread.
//
// Paths in Windows form are accepted: a "\\?\" prefix is dropped and "\" becomes "/".
// Load failures set ERROR_MOD_NOT_FOUND (no such file, or a library it needs is missing),
// ERROR_PROC_NOT_FOUND (a symbol it needs is missing) or ERROR_BAD_EXE_FORMAT (not a
// loadable library); platform::LastLoadLibraryError gives the loader's own text.
//
// Resource lookups fail with ERROR_RESOURCE_DATA_NOT_FOUND (the module has no resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND. A language is matched
// exactly, else the neutral language (0) is taken, else any language of that type and
// name. String types and names compare case-insensitively, and "#123" names the integer
// id 123. The bytes of a resource stay valid while its module is loaded.
//
// LoadStringW reads resources of type RT_STRING whose name is the string id itself (not
// the block of sixteen of Windows) and whose bytes are UTF-8 text; one final line break
// of the text is dropped.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Types.h"

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)

#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_VERSION MAKEINTRESOURCEW(16)

// Null names the program itself. A name with a "/" (or "\") is a path, matched against
// the module files' canonical paths; a bare name is matched, case-insensitively, against
// their file names, where a name without extension or with ".dll" also matches the
// same name with ".so". Takes no reference (ERROR_MOD_NOT_FOUND when none matches).
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// The absolute path of the module's file; a null module names the program. Too small a
// buffer receives the path cut to nSize - 1 characters and a terminator, and the call
// returns nSize with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Loads with dlopen (RTLD_NOW | RTLD_LOCAL); each call takes one reference, which
// FreeLibrary drops again (FreeLibrary fails with ERROR_INVALID_HANDLE for a module
// this process holds no LoadLibraryW reference to).
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
// Only symbols that the module itself defines are found, by their linker names (the
// entry points have C linkage; a C++ function has its mangled name), no ordinals; a
// null module names the program. ERROR_PROC_NOT_FOUND otherwise.
void* GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

namespace platform {

// The handle of the module that contains the given address (the caller's module when
// given the address of one of its own functions or variables); null when the address
// belongs to no loaded module.
HMODULE ModuleOfAddress(const void* address);

// Process exit as a module sees it. On Windows the other threads are gone before a module
// hears of the exit; here they still run while the static objects of the modules are
// destroyed. So a module whose threads call into other modules (event delivery, say)
// registers a handler that ends those threads, or waits for them, and the platform runs
// every handler, the latest registered first, on the exiting thread, before the static
// objects of any module loaded through LoadLibraryW or COM activation are destroyed (a
// static made on first use after the module loaded may go before). A module removes its
// handler before it unloads. Handlers run once; they must not call exit.
void AddProcessExitHandler(void (*handler)());
void RemoveProcessExitHandler(void (*handler)());

// The loader's message for the calling thread's last failed LoadLibraryW (empty when
// the last one succeeded).
std::string LastLoadLibraryError();

// One embedded resource as the generated code describes it. A type or a name is an
// integer id when its string is null.
struct ResourceEntry {
    const wchar_t* typeName;
    WORD typeId;
    const wchar_t* name;
    WORD nameId;
    WORD language;
    const BYTE* data;
    DWORD size;
};

// Called by the code that corvane_add_resources generates, when its module loads and
// unloads: the table, which lies inside that module, becomes part of the module's
// resources until it is unregistered.
void RegisterModuleResources(const ResourceEntry* entries, std::size_t count);
void UnregisterModuleResources(const ResourceEntry* entries);

}  // namespace platform
