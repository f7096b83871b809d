// The process's list of type-library tables that modules have bound to their C++ code.
// A module registers its table from a static object, so the list changes only while
// modules load and unload; lookups (every IDispatch call that is not yet cached) take the
// shared side of the lock. Each entry is a copy of the module's table, so a type info
// handed out keeps its names even after the module is gone.
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "platform/TypeLib.h"

namespace platform::typelib {
namespace {

struct Registered {
    std::shared_mutex lock;
    std::vector<std::shared_ptr<const Library>> libraries;  // in registration order
};

Registered& Process() {
    // Never destroyed: modules unregister from their own static destructors, which may run
    // after this file's statics at process exit.
    static Registered* registered = new Registered;
    return *registered;
}

}  // namespace

LibraryRegistration::LibraryRegistration(const Library& library)
    : m_library(std::make_shared<const Library>(library)) {
    Registered& r = Process();
    std::unique_lock guard(r.lock);
    r.libraries.push_back(m_library);
}

LibraryRegistration::~LibraryRegistration() {
    Registered& r = Process();
    std::unique_lock guard(r.lock);
    std::erase(r.libraries, m_library);
}

std::shared_ptr<const Library> FindRegisteredLibrary(const GUID& libid, WORD major, WORD minor) {
    Registered& r = Process();
    std::shared_lock guard(r.lock);
    std::shared_ptr<const Library> best;
    for (const auto& lib : r.libraries) {
        if (lib->libid != libid || lib->major != major || lib->minor < minor) continue;
        if (!best || lib->minor > best->minor) best = lib;
    }
    return best;
}

std::shared_ptr<const Library> FindBindingLibrary(const IID& iid, const TypeDef** iface) {
    Registered& r = Process();
    std::shared_lock guard(r.lock);
    for (const auto& lib : r.libraries) {
        const TypeDef* t = FindInterface(*lib, iid);
        if (!t) continue;
        for (const Method& m : t->methods) {
            if (m.invoke) {
                *iface = t;
                return lib;
            }
        }
    }
    return nullptr;
}

std::shared_ptr<const Library> FindLibraryOfType(const GUID& guid, UINT* index) {
    if (guid == GUID_NULL) return nullptr;
    Registered& r = Process();
    std::shared_lock guard(r.lock);
    for (const auto& lib : r.libraries) {
        for (size_t i = 0; i < lib->types.size(); ++i) {
            if (lib->types[i].guid == guid) {
                *index = static_cast<UINT>(i);
                return lib;
            }
        }
    }
    return nullptr;
}

HRESULT GetInterfaceTypeInfo(const GUID& libid, WORD major, WORD minor, const IID& iid,
                             ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    ITypeLib* tlib = nullptr;
    HRESULT hr;
    if (auto lib = FindRegisteredLibrary(libid, major, minor))
        hr = CreateTypeLib(std::move(lib), &tlib);
    else
        hr = LoadRegTypeLib(libid, major, minor, LOCALE_NEUTRAL, &tlib);
    if (FAILED(hr)) return hr;
    hr = tlib->GetTypeInfoOfGuid(iid, ppTInfo);
    tlib->Release();
    return hr;
}

int GeneratorMain(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argc > 0 ? argv[0] : "typelibgen");
        return 2;
    }
    std::vector<std::shared_ptr<const Library>> libraries;
    {
        Registered& r = Process();
        std::shared_lock guard(r.lock);
        libraries = r.libraries;
    }
    if (libraries.size() != 1) {
        std::fprintf(stderr, "%s: expected one registered type library, found %zu\n", argv[0],
                     libraries.size());
        return 1;
    }
    if (!WriteLibraryFile(*libraries.front(), argv[1])) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}

}  // namespace platform::typelib
