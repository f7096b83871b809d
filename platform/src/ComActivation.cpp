// Activation by class id. Class objects registered in the process answer first; after
// them the class's InprocServer32 registration names a module, which is loaded once and
// kept until CoFreeUnusedLibraries finds it idle twice, a short delay apart. No lock is
// held while a module runs (its loading, DllGetClassObject, DllCanUnloadNow, AddRef and
// Release of registered objects), since module code may well come back into COM.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ComApartment.h"
#include "ComRegistry.h"
#include "ModuleLoader.h"
#include "platform/Automation.h"
#include "platform/Com.h"
#include "platform/Error.h"

namespace {

// How long an idle module is left loaded before CoFreeUnusedLibraries unloads it (see there).
constexpr std::chrono::milliseconds kUnloadDelay{50};

// A registered class object; the registration's reference is released when the last
// user of the record lets go, which may be after CoRevokeClassObject returned.
struct Registration {
    Registration(REFCLSID clsid, DWORD context, IUnknown* object)
        : clsid(clsid), context(context), object(object) {
        object->AddRef();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { object->Release(); }

    DWORD cookie = 0;
    CLSID clsid;
    DWORD context;
    IUnknown* object;
};

struct Server {
    void* library;
    LPFNGETCLASSOBJECT getClassObject;
    LPFNCANUNLOADNOW canUnloadNow;  // null: the module is never unloaded
    unsigned pins = 0;              // callers inside the module right now
    std::uint64_t uses = 0;         // every pin ever taken, to see a use that came and went
};

struct Activation {
    std::mutex mutex;  // guards everything below; a leaf lock, never held over module code
    std::vector<std::shared_ptr<Registration>> registrations;
    DWORD nextCookie = 1;
    std::map<void*, Server> servers;         // by dlopen handle
    std::map<std::string, void*> libraries;  // POSIX module path -> dlopen handle
};

Activation& State() {
    static auto* state = new Activation;  // never destroyed: modules outlive statics
    return *state;
}

std::shared_ptr<Registration> FindRegistration(REFCLSID clsid, DWORD context) {
    Activation& state = State();
    std::lock_guard lock(state.mutex);
    // The newest registration wins, so that a test can shadow a class for a while.
    for (auto it = state.registrations.rbegin(); it != state.registrations.rend(); ++it)
        if ((*it)->clsid == clsid && ((*it)->context & context) != 0) return *it;
    return nullptr;
}

// The module path registered for the class, or an empty one.
std::wstring InprocServerPath(REFCLSID clsid) {
    wchar_t text[40];
    if (StringFromGUID2(clsid, text, 40) == 0) return {};
    return platform::detail::ClassesRootText(std::wstring(L"CLSID\\") + text + L"\\InprocServer32");
}

// Pins the server of a module path, loading the module on first use.
HRESULT AcquireServer(const std::wstring& path, Server** server) {
    Activation& state = State();
    std::string posix = platform::detail::PosixModulePath(path);
    {
        std::lock_guard lock(state.mutex);
        if (auto it = state.libraries.find(posix); it != state.libraries.end()) {
            Server& s = state.servers.at(it->second);
            ++s.pins;
            ++s.uses;
            *server = &s;
            return S_OK;
        }
    }
    void* library = platform::detail::OpenLibrary(posix);
    if (!library) return HRESULT_FROM_WIN32(::GetLastError());
    HMODULE module = platform::detail::ModuleOfLibrary(library);
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(
        platform::detail::OwnSymbol(library, module, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(
        platform::detail::OwnSymbol(library, module, "DllCanUnloadNow"));
    if (!getClassObject) {
        platform::detail::CloseLibrary(library);
        return CO_E_ERRORINDLL;
    }
    bool duplicate = false;
    {
        std::lock_guard lock(state.mutex);
        // Another thread, or another spelling of the path, may have loaded it meanwhile.
        auto [it, inserted] = state.servers.try_emplace(library);
        if (inserted) {
            it->second.library = library;
            it->second.getClassObject = getClassObject;
            it->second.canUnloadNow = canUnloadNow;
        }
        duplicate = !inserted;
        state.libraries[posix] = library;
        ++it->second.pins;
        ++it->second.uses;
        *server = &it->second;
    }
    if (duplicate) platform::detail::CloseLibrary(library);  // the kept entry holds a reference of its own
    return S_OK;
}

void ReleaseServer(Server* server) {
    Activation& state = State();
    std::lock_guard lock(state.mutex);
    --server->pins;
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD,
                              LPDWORD lpdwRegister) {
    if (!pUnk || !lpdwRegister) return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!platform::detail::ComUsableOnThisThread()) return CO_E_NOTINITIALIZED;
    auto registration = std::make_shared<Registration>(rclsid, dwClsContext, pUnk);
    Activation& state = State();
    std::lock_guard lock(state.mutex);
    registration->cookie = state.nextCookie++;
    state.registrations.push_back(registration);
    *lpdwRegister = registration->cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    std::shared_ptr<Registration> revoked;
    {
        Activation& state = State();
        std::lock_guard lock(state.mutex);
        for (auto it = state.registrations.begin(); it != state.registrations.end(); ++it) {
            if ((*it)->cookie == dwRegister) {
                revoked = std::move(*it);
                state.registrations.erase(it);
                break;
            }
        }
    }
    return revoked ? S_OK : CO_E_OBJNOTREG;  // the object is released here, unlocked
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO*, REFIID riid,
                         LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if ((dwClsContext & CLSCTX_ALL) == 0) return E_INVALIDARG;
    if (!platform::detail::ComUsableOnThisThread()) return CO_E_NOTINITIALIZED;
    if (auto registration = FindRegistration(rclsid, dwClsContext))
        return registration->object->QueryInterface(riid, ppv);

    // No server runs out of process here, so every context is served in process.
    std::wstring path = InprocServerPath(rclsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    Server* server = nullptr;
    if (HRESULT hr = AcquireServer(path, &server); FAILED(hr)) return hr;
    HRESULT hr = server->getClassObject(rclsid, riid, ppv);
    ReleaseServer(server);
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object can only hand its controlling object the inner IUnknown.
    if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    Activation& state = State();
    struct Candidate {
        Server* server;
        std::uint64_t uses;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard lock(state.mutex);
        for (auto& [library, server] : state.servers) {
            if (server.pins != 0 || !server.canUnloadNow) continue;
            ++server.pins;  // keeps a concurrent call from asking or unloading it as well
            candidates.push_back({&server, server.uses});
        }
    }
    // A module answers S_OK as soon as its lock count is 0, which the last Release of one of
    // its objects makes so while that thread is still returning through the module's code.
    // As Windows does, an idle module goes only after a delay, in which such a release
    // ends, and if it still answers S_OK and nobody used it meanwhile.
    std::erase_if(candidates, [&](const Candidate& c) {
        if (c.server->canUnloadNow() == S_OK) return false;  // kept pinned for the second look
        std::lock_guard lock(state.mutex);
        --c.server->pins;
        return true;
    });
    if (candidates.empty()) return;
    std::this_thread::sleep_for(kUnloadDelay);
    std::vector<void*> unload;
    for (const Candidate& c : candidates) {
        HRESULT hr = c.server->canUnloadNow();
        std::lock_guard lock(state.mutex);
        --c.server->pins;
        // A class object fetched while the module answered would make the answer stale.
        if (hr != S_OK || c.server->pins != 0 || c.server->uses != c.uses) continue;
        void* library = c.server->library;
        for (auto it = state.libraries.begin(); it != state.libraries.end();)
            it = it->second == library ? state.libraries.erase(it) : std::next(it);
        state.servers.erase(library);
        unload.push_back(library);
    }
    for (void* library : unload) platform::detail::CloseLibrary(library);
}

// Every object lives in the process already, so there is nothing to start.
HRESULT OleRun(IUnknown* pUnknown) {
    return pUnknown ? S_OK : E_INVALIDARG;
}
