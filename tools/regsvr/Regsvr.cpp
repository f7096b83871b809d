// regsvr: loads a COM server module and calls its DllRegisterServer (or, with /u, its
// DllUnregisterServer), so that the module writes or removes its registration in the
// registry of the platform folder. The exit codes follow the Windows tool's, so that
// scripts can tell the failures apart.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/Host.h"
#include "platform/Message.h"
#include "platform/Win32.h"

namespace {

enum ExitCode {
    kSuccess = 0,
    kUsage = 1,
    kComFailed = 2,
    kLoadFailed = 3,
    kEntryMissing = 4,
    kCallFailed = 5,
};

constexpr char kHelp[] =
    "Usage: regsvr [/u | -u] [/s | -s] <module path>\n"
    "\n"
    "Loads a COM server module and calls its DllRegisterServer, or with /u its\n"
    "DllUnregisterServer (unregistering a module that is not registered succeeds). A\n"
    "name without a \"/\" is the file of that name here, else a library on the library\n"
    "path. The registry lives in the platform folder\n"
    "($CORVANE_PLATFORM_DIR, else $XDG_DATA_HOME/corvane, else ~/.local/share/corvane).\n"
    "\n"
    "  /u, -u       unregister instead of register\n"
    "  /s, -s       silent: no message on success (failures are still reported)\n"
    "  /?, -h, --help  show this text\n"
    "\n"
    "Exit codes:\n"
    "  0  the call succeeded\n"
    "  1  wrong arguments\n"
    "  2  COM could not be initialised\n"
    "  3  the module could not be loaded\n"
    "  4  the module does not export the entry point\n"
    "  5  the entry point failed (its HRESULT is printed)\n";

// Results of registration that the system's message table has no text for.
struct KnownResult {
    HRESULT hr;
    const char* meaning;
};
constexpr KnownResult kRegistrationResults[] = {
    {SELFREG_E_TYPELIB, "Failed to register or unregister the type library"},
    {SELFREG_E_CLASS, "Failed to register or unregister a class"},
    {HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT), "The file is not a loadable library"},
};

// The system's text for an HRESULT, on one line.
std::string Meaning(HRESULT hr) {
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(hr), 0, text, 512, nullptr);
    if (n > 0) {
        std::string meaning = platform::ToUtf8(std::wstring_view(text, n));
        while (!meaning.empty() &&
               (meaning.back() == '\n' || meaning.back() == '\r' || meaning.back() == '.'))
            meaning.pop_back();
        return meaning;
    }
    for (const KnownResult& known : kRegistrationResults)
        if (known.hr == hr) return known.meaning;
    return "Unknown error";
}

// The module to load: a bare name that is a file here is that file (the loader would
// search the library path for it instead); anything else as given.
std::string ModulePath(const char* given) {
    std::string path = given;
    struct stat st {};
    if (path.find('/') == std::string::npos && ::stat(path.c_str(), &st) == 0) return "./" + path;
    return path;
}

bool IsOption(std::string_view arg, char letter) {
    return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') &&
           (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool silent = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "/?" || arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return kSuccess;
        }
        if (IsOption(arg, 'u')) {
            unregister = true;
        } else if (IsOption(arg, 's')) {
            silent = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A POSIX path starts with "/", so only "-" marks an option for certain.
            std::fprintf(stderr, "regsvr: unknown option %s (regsvr --help lists them)\n", argv[i]);
            return kUsage;
        } else if (!path) {
            path = argv[i];
        } else {
            std::fprintf(stderr, "regsvr: more than one module given (%s and %s)\n", path, argv[i]);
            return kUsage;
        }
    }
    if (!path) {
        std::fprintf(stderr, "regsvr: no module given (regsvr --help shows the usage)\n");
        return kUsage;
    }

    // The module's registration may itself create objects through COM.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr: CoInitializeEx failed: 0x%08X (%s)\n",
                     static_cast<unsigned>(hr), Meaning(hr).c_str());
        return kComFailed;
    }
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    int code = kSuccess;
    HMODULE module = LoadLibraryW(platform::FromUtf8(ModulePath(path)).c_str());
    if (!module) {
        HRESULT loadHr = HRESULT_FROM_WIN32(GetLastError());
        std::fprintf(stderr, "regsvr: cannot load %s: 0x%08X (%s; %s)\n", path,
                     static_cast<unsigned>(loadHr), Meaning(loadHr).c_str(),
                     platform::LastLoadLibraryError().c_str());
        code = kLoadFailed;
    } else if (auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entryName));
               !entry) {
        std::fprintf(stderr, "regsvr: %s does not export %s\n", path, entryName);
        code = kEntryMissing;
    } else if (hr = entry(); FAILED(hr)) {
        std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X (%s)\n", entryName, path,
                     static_cast<unsigned>(hr), Meaning(hr).c_str());
        code = kCallFailed;
    } else if (!silent) {
        std::printf("%s in %s succeeded.\n", entryName, path);
    }
    if (module) FreeLibrary(module);
    CoUninitialize();
    return code;
}
