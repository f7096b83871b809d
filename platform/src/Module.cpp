// Modules over the dynamic loader. A module handle is the library's load address as
// dladdr reports it (dli_fbase), which every way of reaching a module agrees on without
// keeping a table of its own; only the references that LoadLibraryW takes are counted
// here, so that FreeLibrary can drop exactly those.
#include "platform/Module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ModuleLoader.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/Text.h"

namespace platform {
namespace {

thread_local std::string t_loadError;

struct LibraryReferences {
    std::mutex mutex;  // guards references; a leaf lock, never held across the loader
    struct Entry {
        void* library;
        unsigned count;
    };
    std::map<HMODULE, Entry> references;
};

LibraryReferences& References() {
    static auto* references = new LibraryReferences;  // never destroyed: modules outlive statics
    return *references;
}

// The modules' process-exit handlers. exit() runs the functions given to atexit and the
// destructors of the statics of libraries, together, latest first; so after every load
// the runner is given to atexit once more, and the one given last runs before the
// destructors of every library loaded until then.
struct ExitHandlers {
    std::mutex mutex;  // guards handlers and ran; a leaf lock, never held over a handler
    std::vector<void (*)()> handlers;
    bool ran = false;
};

ExitHandlers& TheExitHandlers() {
    static auto* handlers = new ExitHandlers;  // never destroyed: used while statics go
    return *handlers;
}

void RunExitHandlers() {
    ExitHandlers& state = TheExitHandlers();
    for (;;) {
        void (*handler)() = nullptr;
        {
            std::lock_guard hold(state.mutex);
            state.ran = true;
            if (state.handlers.empty()) return;
            handler = state.handlers.back();
            state.handlers.pop_back();
        }
        handler();
    }
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    return path;
}

std::string ProgramPath() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The file of a module, or empty when the handle names no loaded module.
std::string ModuleFilePath(HMODULE module) {
    if (module == detail::ProgramModule()) return ProgramPath();
    Dl_info info{};
    if (!::dladdr(module, &info) || info.dli_fbase != module || !info.dli_fname) return {};
    return CanonicalPath(info.dli_fname);
}

struct LoadedModule {
    HMODULE module;
    std::string path;
};

std::vector<LoadedModule> LoadedModules() {
    // The loader's lock is held during the walk, so only addresses are collected there
    // and resolved into handles afterwards.
    struct Raw {
        const void* address;
        std::string name;
    };
    std::vector<Raw> raw;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
                auto* address =
                    reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                static_cast<std::vector<Raw>*>(data)->push_back(
                    {address, info->dlpi_name ? info->dlpi_name : ""});
                break;
            }
            return 0;
        },
        &raw);
    std::vector<LoadedModule> modules;
    for (const Raw& r : raw) {
        HMODULE module = ModuleOfAddress(r.address);
        if (!module) continue;
        std::string path =
            module == detail::ProgramModule() ? ProgramPath() : CanonicalPath(r.name);
        modules.push_back({module, std::move(path)});
    }
    return modules;
}

std::wstring_view BaseName(std::wstring_view path) {
    std::size_t slash = path.rfind(L'/');
    return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() &&
           CompareNoCase(text.substr(text.size() - suffix.size()), suffix) == 0;
}

// Whether a bare module name names a file: exactly, or with ".so" in place of a missing
// extension or of ".dll", as the system's own code names its modules.
bool BareNameMatches(std::wstring_view name, std::wstring_view fileName) {
    if (CompareNoCase(name, fileName) == 0) return true;
    std::wstring so;
    if (EndsWithNoCase(name, L".dll"))
        so = std::wstring(name.substr(0, name.size() - 4)) + L".so";
    else if (name.find(L'.') == std::wstring_view::npos)
        so = std::wstring(name) + L".so";
    else
        return false;
    return CompareNoCase(so, fileName) == 0;
}

}  // namespace

namespace detail {

std::string PosixModulePath(std::wstring_view path) {
    std::string posix;
    // A path the file functions refuse (a drive letter, a UNC share) names no module.
    if (ToPosixPath(path, posix) != ERROR_SUCCESS) return {};
    return posix;
}

// The dynamic loader's own lock is invisible to the thread sanitizer, so the loader's
// data (a library's link map, made by one thread's dlopen and read by another's dlinfo)
// is reached under a lock of ours as well, as under the loader lock of Windows.
std::mutex& LoaderLock() {
    static std::mutex lock;
    return lock;
}

void CloseLibrary(void* library) {
    std::lock_guard hold(LoaderLock());
    ::dlclose(library);
}

void* OpenLibrary(const std::string& posixPath) {
    ::dlerror();
    if (!posixPath.empty()) {
        void* opened;
        {
            std::lock_guard hold(LoaderLock());
            opened = ::dlopen(posixPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (void* library = opened) {
            std::atexit(RunExitHandlers);
            t_loadError.clear();
            return library;
        }
    }
    const char* text = ::dlerror();
    t_loadError = text ? text : "no module path, or one naming no file here (a drive or a share)";
    struct stat st {};
    bool isPath = posixPath.find('/') != std::string::npos;
    DWORD error;
    if (posixPath.empty() || (isPath && ::stat(posixPath.c_str(), &st) != 0))
        error = ERROR_MOD_NOT_FOUND;
    else if (Contains(t_loadError, "undefined symbol"))
        error = ERROR_PROC_NOT_FOUND;
    else if (Contains(t_loadError, "cannot open shared object file"))
        error = ERROR_MOD_NOT_FOUND;  // a bare name not found, or a missing dependency
    else
        error = ERROR_BAD_EXE_FORMAT;
    ::SetLastError(error);
    return nullptr;
}

HMODULE ModuleOfLibrary(void* library) {
    link_map* map = nullptr;
    {
        std::lock_guard hold(LoaderLock());
        if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
    }
    // The dynamic section lies inside the library's mapping on every target, unlike the
    // load bias, which is no address of the library when it is linked at a fixed address.
    return ModuleOfAddress(reinterpret_cast<const void*>(map->l_ld));
}

void* OwnSymbol(void* library, HMODULE module, const char* name) {
    void* symbol = ::dlsym(library, name);
    return symbol && ModuleOfAddress(symbol) == module ? symbol : nullptr;
}

HMODULE ProgramModule() {
    static HMODULE program = ModuleOfLibrary(::dlopen(nullptr, RTLD_NOW));
    return program;
}

}  // namespace detail

HMODULE ModuleOfAddress(const void* address) {
    Dl_info info{};
    if (!address || !::dladdr(address, &info)) return nullptr;
    return info.dli_fbase;
}

std::string LastLoadLibraryError() {
    return t_loadError;
}

}  // namespace platform

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return platform::detail::ProgramModule();
    std::string posix = platform::detail::PosixModulePath(lpModuleName);
    bool isPath = posix.find('/') != std::string::npos;
    std::string wanted = isPath ? platform::CanonicalPath(posix) : std::string();
    std::wstring name = platform::FromUtf8(posix);
    for (const auto& loaded : platform::LoadedModules()) {
        if (isPath ? loaded.path == wanted
                   : platform::BareNameMatches(name,
                                               platform::BaseName(platform::FromUtf8(loaded.path))))
            return loaded.module;
    }
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path =
        platform::ModuleFilePath(hModule ? hModule : platform::detail::ProgramModule());
    if (path.empty()) {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (nSize == 0 || !lpFilename) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wstring wide = platform::FromUtf8(path);
    if (wide.size() < nSize) {
        std::wmemcpy(lpFilename, wide.c_str(), wide.size() + 1);
        return static_cast<DWORD>(wide.size());
    }
    std::wmemcpy(lpFilename, wide.c_str(), nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* library = platform::detail::OpenLibrary(platform::detail::PosixModulePath(lpLibFileName));
    if (!library) return nullptr;
    HMODULE module = platform::detail::ModuleOfLibrary(library);
    if (!module) {
        ::dlclose(library);
        ::SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    auto& refs = platform::References();
    std::lock_guard lock(refs.mutex);
    auto& entry = refs.references[module];
    entry.library = library;  // dlopen hands out one handle per library
    ++entry.count;
    return module;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    void* library = nullptr;
    {
        auto& refs = platform::References();
        std::lock_guard lock(refs.mutex);
        auto it = refs.references.find(hLibModule);
        if (it == refs.references.end()) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        library = it->second.library;
        if (--it->second.count == 0) refs.references.erase(it);
    }
    // Outside the lock: the library's destructors may load or free modules themselves.
    ::dlclose(library);
    return TRUE;
}

void* GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    HMODULE module = hModule ? hModule : platform::detail::ProgramModule();
    if (!lpProcName || IS_INTRESOURCE(lpProcName)) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);  // no export ordinals here
        return nullptr;
    }
    void* library = nullptr;
    if (module == platform::detail::ProgramModule()) {
        library = ::dlopen(nullptr, RTLD_NOW);
    } else {
        Dl_info info{};
        if (::dladdr(module, &info) && info.dli_fbase == module && info.dli_fname)
            library = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    }
    if (!library) {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* symbol = platform::detail::OwnSymbol(library, module, lpProcName);
    ::dlclose(library);  // drops only the reference RTLD_NOLOAD took
    if (!symbol) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return symbol;
}

namespace platform {

void AddProcessExitHandler(void (*handler)()) {
    ExitHandlers& state = TheExitHandlers();
    std::lock_guard hold(state.mutex);
    if (!state.ran) state.handlers.push_back(handler);
}

void RemoveProcessExitHandler(void (*handler)()) {
    ExitHandlers& state = TheExitHandlers();
    std::lock_guard hold(state.mutex);
    std::erase(state.handlers, handler);
}

}  // namespace platform
