// Loading type libraries from files and modules, and their registration under
// HKEY_CLASSES_ROOT\TypeLib and \Interface with the keys and values Windows writes
// (version numbers in hexadecimal, the locale in hexadecimal, the platform as "win32" or
// "win64"), so that a registered library is found the same way by LIBID and version.
#include <sys/stat.h>

#include <cwchar>
#include <fstream>
#include <iterator>

#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/TypeLib.h"

namespace {

using platform::typelib::Library;

// The universal marshaller of dispinterfaces, registered for a pure dispinterface.
constexpr CLSID kPSDispatch = MakeGUID("00020420-0000-0000-C000-000000000046");

// Writes lowercase hexadecimal with no prefix or leading zeros, so 1033 becomes "409" and 0
// becomes "0". Registry key names are built from this, so a change in the format would stop
// existing keys from being found. A DWORD needs at most eight digits, which fits the buffer.
std::wstring Hex(DWORD value) {
    wchar_t buf[16];
    std::swprintf(buf, 16, L"%x", static_cast<unsigned>(value));
    return buf;
}

// The braced text form takes 38 characters and a terminator, so 40 is enough. The same form names
// the TypeLib and Interface keys and is stored as the interface's owner, which UnRegisterTypeLib
// compares later.
std::wstring GuidText(const GUID& guid) {
    wchar_t buf[40];
    StringFromGUID2(guid, buf, 40);
    return buf;
}

// Both halves are hexadecimal: version 1.10 gives "1.a", which ParseVersion reads back as 1 and
// 10.
std::wstring VersionText(WORD major, WORD minor) {
    return Hex(major) + L"." + Hex(minor);
}

// Every kind other than SYS_WIN64 is filed under "win32".
const wchar_t* PlatformKey(SYSKIND syskind) {
    return syskind == SYS_WIN64 ? L"win64" : L"win32";
}

// An empty result stands for a path that cannot be converted. IsFile tests for it before calling
// stat.
std::string HostPath(const std::wstring& path) {
    std::string out;
    return platform::ToPosixPath(path, out) == ERROR_SUCCESS ? out : std::string();
}

bool IsFile(const std::wstring& path) {
    std::string host = HostPath(path);
    struct stat st;
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts at the last separator of either kind: "C:\a\b.dll" gives "C:\a". A bare file name gives an
// empty string.
std::wstring FolderOf(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Reads the library from the module's TYPELIB resource with the given id. A missing module,
// resource or data all end as TYPE_E_CANTLOADLIBRARY; once bytes are found, the result is whatever
// Deserialize returns.
HRESULT LoadFromModule(const std::wstring& path, WORD id, Library& lib) {
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    HRESULT hr = TYPE_E_CANTLOADLIBRARY;
    if (HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), L"TYPELIB")) {
        HGLOBAL data = LoadResource(module, res);
        const void* bytes = data ? LockResource(data) : nullptr;
        if (bytes)
            hr = platform::typelib::Deserialize(static_cast<const BYTE*>(bytes),
                                                SizeofResource(module, res), lib);
    }
    // The resource bytes belong to the loaded module, so they must be parsed before this call and
    // no pointer to them may be kept after it.
    FreeLibrary(module);
    return hr;
}

HRESULT LoadFromFile(const std::wstring& path, Library& lib) {
    // The magic tells a type-library file from a module before anything else is read:
    // a module is loaded, never read through.
    std::ifstream file(HostPath(path), std::ios::binary);
    if (!file) return TYPE_E_CANTLOADLIBRARY;
    static const BYTE magic[4] = {'C', 'V', 'T', 'L'};
    BYTE head[4] = {};
    file.read(reinterpret_cast<char*>(head), 4);
    // A file shorter than four bytes also takes this branch. Without an explicit "\N" in the path,
    // the library is resource 1 of the module.
    if (file.gcount() != 4 || !std::equal(magic, magic + 4, head)) return LoadFromModule(path, 1, lib);
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    // tellg reports failure as -1, which this test catches before the size is used to allocate the
    // buffer.
    if (size < 4) return TYPE_E_CANTLOADLIBRARY;
    std::vector<BYTE> bytes(static_cast<std::size_t>(size));
    // The magic was already consumed, so reading restarts at the beginning: Deserialize gets the
    // whole file, magic included.
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) return TYPE_E_CANTLOADLIBRARY;
    return platform::typelib::Deserialize(bytes.data(), bytes.size(), lib);
}

// ---- Registry helpers ---------------------------------------------------------------------

class Key {
public:
    // Owns one registry handle and closes it on destruction. Call Open or Create only once on an
    // object, because a second success would overwrite the handle without closing the first.
    Key() = default;
    ~Key() {
        if (m_h) RegCloseKey(m_h);
    }
    // A copy would close the same handle a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool Open(HKEY parent, const std::wstring& sub) {
        return RegOpenKeyExW(parent, sub.c_str(), 0, KEY_READ | KEY_WRITE, &m_h) == ERROR_SUCCESS;
    }
    bool Create(HKEY parent, const std::wstring& sub) {
        return RegCreateKeyExW(parent, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &m_h, nullptr) == ERROR_SUCCESS;
    }
    HKEY get() const { return m_h; }

private:
    HKEY m_h = nullptr;
};

// Creates the key and any missing parents under HKEY_CLASSES_ROOT, then stores the text. A null
// name sets the key's default value.
bool SetString(const std::wstring& sub, const wchar_t* name, const std::wstring& value) {
    Key key;
    if (!key.Create(HKEY_CLASSES_ROOT, sub)) return false;
    // The size is in bytes and includes the terminator, as REG_SZ data requires.
    return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

// Asks first for the type and size, then for the data. A null name reads the default value. The
// output is left untouched on failure, including when the value is not a string type.
bool GetString(const std::wstring& sub, const wchar_t* name, std::wstring& value) {
    Key key;
    if (!key.Open(HKEY_CLASSES_ROOT, sub)) return false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // Stored registry strings need not end in a terminator. The extra zeroed character guarantees
    // one, so the wcslen below stays inside the buffer and also trims the terminators that were
    // stored.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &size) != ERROR_SUCCESS)
        return false;
    text.resize(std::wcslen(text.c_str()));
    value = std::move(text);
    return true;
}

// Collects all names before returning, so callers may delete keys without disturbing an
// enumeration in progress. A key that cannot be opened gives the same empty list as a key without
// subkeys.
std::vector<std::wstring> SubkeyNames(const std::wstring& sub) {
    std::vector<std::wstring> names;
    Key key;
    if (!key.Open(HKEY_CLASSES_ROOT, sub)) return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // RegEnumKeyExW replaces this with the length of the name it returned, so it has to be
        // reset to the full buffer size on each pass.
        DWORD length = 256;
        if (RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

bool KeyExists(const std::wstring& sub) {
    Key key;
    return key.Open(HKEY_CLASSES_ROOT, sub);
}

// Accepts exactly two hexadecimal numbers joined by a dot. "1.a" gives 1 and 10, while "1", "1."
// and "1.2.3" are refused, as is "10000.0", whose major exceeds 0xFFFF. The outputs are written
// only on success.
bool ParseVersion(const std::wstring& text, WORD& major, WORD& minor) {
    wchar_t* end = nullptr;
    unsigned long a = std::wcstoul(text.c_str(), &end, 16);
    if (end == text.c_str() || *end != L'.') return false;
    const wchar_t* second = end + 1;
    unsigned long b = std::wcstoul(second, &end, 16);
    if (end == second || *end != L'\0' || a > 0xFFFF || b > 0xFFFF) return false;
    major = static_cast<WORD>(a);
    minor = static_cast<WORD>(b);
    return true;
}

// The interfaces of a library that get an Interface key: dispinterfaces, dual and
// oleautomation interfaces (the ones a proxy could marshal).
template <class F>
void ForEachAutomationInterface(ITypeLib* tlib, F f) {
    // Calls f with the interface's GUID, its name and whether it is a pure dispinterface.
    // RegisterTypeLib and UnRegisterTypeLib both enumerate through here, so they agree on which
    // interfaces have keys. A type whose info or attributes cannot be read is skipped.
    UINT count = tlib->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(tlib->GetTypeInfo(i, &info))) continue;
        TYPEATTR* attr = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&attr))) {
            bool automation = attr->typekind == TKIND_DISPATCH ||
                              (attr->typekind == TKIND_INTERFACE &&
                               (attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
            if (automation) {
                BSTR name = nullptr;
                tlib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr);
                // A dual interface can also appear as TKIND_DISPATCH; the flag tells it from a
                // pure one, and that decides which marshaller RegisterTypeLib writes.
                bool pureDispatch =
                    attr->typekind == TKIND_DISPATCH && !(attr->wTypeFlags & TYPEFLAG_FDUAL);
                f(attr->guid, std::wstring(name ? name : L""), pureDispatch);
                SysFreeString(name);
            }
            // The attributes belong to the type info, so they are given back before it is
            // released.
            info->ReleaseTypeAttr(attr);
        }
        info->Release();
    }
}

}  // namespace

// Accepts a type-library file, a module, or a module path followed by a resource number. An
// existing file takes precedence over reading the last component as a number.
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
    if (!szFile || !pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    std::wstring path = szFile;
    auto lib = std::make_shared<Library>();
    HRESULT hr = TYPE_E_CANTLOADLIBRARY;
    if (IsFile(path)) {
        hr = LoadFromFile(path, *lib);
    } else {
        // "module\N": resource N of the module.
        size_t sep = path.find_last_of(L"\\/");
        // The difference counts the separator, so at most five digits pass, enough for 65535. For
        // "C:\x.dll\2" the separator is at 8 and the size is 10, which leaves "2" and the module
        // "C:\x.dll".
        if (sep != std::wstring::npos && sep + 1 < path.size() && path.size() - sep <= 6) {
            std::wstring digits = path.substr(sep + 1);
            bool numeric = true;
            for (wchar_t c : digits) numeric = numeric && platform::IsDigitChar(c);
            unsigned long id = numeric ? std::wcstoul(digits.c_str(), nullptr, 10) : 0;
            std::wstring module = path.substr(0, sep);
            // Zero and numbers above 0xFFFF, such as 70000, are refused before the cast to WORD
            // could change them.
            if (numeric && id > 0 && id <= 0xFFFF && IsFile(module))
                hr = LoadFromModule(module, static_cast<WORD>(id), *lib);
        }
    }
    if (FAILED(hr)) return hr;
    return platform::typelib::CreateTypeLib(std::move(lib), pptlib);
}

// Only REGKIND_REGISTER writes to the registry; the other kinds just load. If registration fails,
// the loaded library is released and the caller gets null with the error.
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    HRESULT hr = LoadTypeLib(szFile, pptlib);
    if (FAILED(hr) || regkind != REGKIND_REGISTER) return hr;
    hr = RegisterTypeLib(*pptlib, szFile, nullptr);
    if (FAILED(hr)) {
        (*pptlib)->Release();
        *pptlib = nullptr;
    }
    return hr;
}

// Picks the highest registered minor version that has the same major and is not below wMin. With
// 1.0, 1.3 and 1.a registered, a request for 1.2 selects 1.a. Locale and platform are then
// searched within that version alone.
HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid,
                              BSTR* lpbstrPathName) {
    if (!lpbstrPathName) return E_INVALIDARG;
    *lpbstrPathName = nullptr;
    const std::wstring libKey = L"TypeLib\\" + GuidText(guid);
    bool found = false;
    WORD best = 0;
    for (const std::wstring& name : SubkeyNames(libKey)) {
        WORD major, minor;
        if (!ParseVersion(name, major, minor) || major != wMaj || minor < wMin) continue;
        if (!found || minor > best) best = minor;
        found = true;
    }
    if (!found) return TYPE_E_LIBNOTREGISTERED;
    const std::wstring versionKey = libKey + L"\\" + VersionText(wMaj, best) + L"\\";
    // From the exact locale to its primary language to neutral: 0x409 tries the keys "409", "9"
    // and "0". Within each locale, win32 is tried before win64.
    const LCID tried[] = {lcid, static_cast<LCID>(lcid & 0x3FF), 0};
    for (LCID l : tried) {
        for (const wchar_t* platformKey : {L"win32", L"win64"}) {
            std::wstring path;
            if (GetString(versionKey + Hex(l) + L"\\" + platformKey, nullptr, path)) {
                *lpbstrPathName = SysAllocString(path.c_str());
                return *lpbstrPathName ? S_OK : E_OUTOFMEMORY;
            }
        }
    }
    return TYPE_E_LIBNOTREGISTERED;
}

// Resolves the path through the registry and loads from it. GetInterfaceTypeInfo comes here when
// no module in the process has registered a matching library.
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                       ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    BSTR path = nullptr;
    HRESULT hr = QueryPathOfRegTypeLib(rguid, wVerMajor, wVerMinor, lcid, &path);
    if (FAILED(hr)) return hr;
    hr = LoadTypeLib(path, pptlib);
    SysFreeString(path);
    return hr;
}

// Writes the version key with its path, flags and help folder, then the keys of each automation
// interface. A null szHelpDir means the folder of szFullPath.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    if (!ptlib || !szFullPath) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = ptlib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // Copied by value so that the attributes can be returned to the library at once while the
    // fields remain usable below.
    const TLIBATTR a = *attr;
    ptlib->ReleaseTLibAttr(attr);

    BSTR name = nullptr, doc = nullptr;
    ptlib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
    // The documentation string is preferred, with the library's name as fallback. The text is
    // copied here, before both BSTRs are freed.
    std::wstring description = doc && *doc ? doc : (name ? name : L"");
    SysFreeString(name);
    SysFreeString(doc);

    const std::wstring libid = GuidText(a.guid);
    const std::wstring versionKey =
        L"TypeLib\\" + libid + L"\\" + VersionText(a.wMajorVerNum, a.wMinorVerNum);
    const std::wstring helpDir = szHelpDir ? std::wstring(szHelpDir) : FolderOf(szFullPath);
    bool ok = SetString(versionKey, nullptr, description) &&
              SetString(versionKey + L"\\" + Hex(a.lcid) + L"\\" + PlatformKey(a.syskind), nullptr,
                        szFullPath) &&
              SetString(versionKey + L"\\FLAGS", nullptr, std::to_wstring(a.wLibFlags)) &&
              SetString(versionKey + L"\\HELPDIR", nullptr, helpDir);

    const std::wstring version = VersionText(a.wMajorVerNum, a.wMinorVerNum);
    ForEachAutomationInterface(
        ptlib, [&](const GUID& iid, const std::wstring& iname, bool pureDispatch) {
            const std::wstring key = L"Interface\\" + GuidText(iid);
            const std::wstring proxy = GuidText(pureDispatch ? kPSDispatch : CLSID_PSOAInterface);
            // After the first failure the remaining writes are skipped, though the enumeration
            // runs to its end.
            ok = ok && SetString(key, nullptr, iname) &&
                 SetString(key + L"\\ProxyStubClsid", nullptr, proxy) &&
                 SetString(key + L"\\ProxyStubClsid32", nullptr, proxy) &&
                 SetString(key + L"\\TypeLib", nullptr, libid) &&
                 SetString(key + L"\\TypeLib", L"Version", version);
        });
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Removes one locale and platform of a version, then each parent key that nothing else uses. A
// version key that cannot be opened at the start gives TYPE_E_REGISTRYACCESS, which ModuleTypeLib
// relies on to recognise a library already gone.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                          SYSKIND syskind) {
    const std::wstring libid = GuidText(libID);
    const std::wstring libKey = L"TypeLib\\" + libid;
    const std::wstring versionKey = libKey + L"\\" + VersionText(wVerMajor, wVerMinor);
    if (!KeyExists(versionKey)) return TYPE_E_REGISTRYACCESS;
    const std::wstring localeKey = versionKey + L"\\" + Hex(lcid);
    const std::wstring platformKey = localeKey + L"\\" + PlatformKey(syskind);

    // The interface keys go only when they still name this library: another library may
    // have registered the same interface since.
    std::wstring path;
    ITypeLib* tlib = nullptr;
    // The library has to be loaded to learn its interfaces, and its path is stored under
    // platformKey, so this must come before that key is deleted. If it cannot be loaded, the
    // interface keys stay and the rest of the removal goes on.
    if (GetString(platformKey, nullptr, path) && SUCCEEDED(LoadTypeLib(path.c_str(), &tlib))) {
        ForEachAutomationInterface(tlib, [&](const GUID& iid, const std::wstring&, bool) {
            const std::wstring key = L"Interface\\" + GuidText(iid);
            std::wstring owner;
            if (GetString(key + L"\\TypeLib", nullptr, owner) &&
                platform::CompareNoCase(owner, libid) == 0)
                RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
        });
        tlib->Release();
    }

    RegDeleteTreeW(HKEY_CLASSES_ROOT, platformKey.c_str());
    // The other platform may still be registered under the same locale, in which case the locale
    // key stays.
    if (SubkeyNames(localeKey).empty()) RegDeleteTreeW(HKEY_CLASSES_ROOT, localeKey.c_str());
    bool otherLocales = false;
    // FLAGS and HELPDIR sit beside the locale keys. Any other subkey counts as a locale still in
    // use and keeps the version.
    for (const std::wstring& name : SubkeyNames(versionKey))
        if (platform::CompareNoCase(name, L"FLAGS") != 0 &&
            platform::CompareNoCase(name, L"HELPDIR") != 0)
            otherLocales = true;
    if (!otherLocales && RegDeleteTreeW(HKEY_CLASSES_ROOT, versionKey.c_str()) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    // The LIBID key goes only with its last version.
    if (SubkeyNames(libKey).empty()) RegDeleteTreeW(HKEY_CLASSES_ROOT, libKey.c_str());
    return S_OK;
}

namespace {

// Shared by registration and unregistration. It finds the module's own file and loads the type
// library from it, so unregistering takes the LIBID, version, locale and platform from the module,
// not from the registry.
HRESULT ModuleTypeLib(HMODULE hModule, bool bRegister) {
    std::wstring path(1024, L'\0');
    DWORD length = GetModuleFileNameW(hModule, path.data(), static_cast<DWORD>(path.size()));
    // A length equal to the buffer size means that the path was cut off, so it is treated as a
    // failure. E_FAIL covers the case where no error code was set, which would otherwise turn into
    // a success value.
    if (length == 0 || length >= path.size()) {
        DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    path.resize(length);
    ITypeLib* tlib = nullptr;
    HRESULT hr = LoadTypeLib(path.c_str(), &tlib);
    if (FAILED(hr)) return hr;
    if (bRegister) {
        hr = RegisterTypeLib(tlib, path.c_str(), FolderOf(path).c_str());
    } else {
        TLIBATTR* attr = nullptr;
        hr = tlib->GetLibAttr(&attr);
        if (SUCCEEDED(hr)) {
            hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                   attr->syskind);
            // A module unregistered twice finds its library gone: that is what was asked,
            // as a registration script's keys that are gone already.
            if (hr == TYPE_E_REGISTRYACCESS &&
                !KeyExists(L"TypeLib\\" + GuidText(attr->guid) + L"\\" +
                           VersionText(attr->wMajorVerNum, attr->wMinorVerNum)))
                hr = S_OK;
            // Released only after the check above, which still reads the GUID and version from it.
            tlib->ReleaseTLibAttr(attr);
        }
    }
    tlib->Release();
    return hr;
}

}  // namespace

HRESULT platform::atl::RegisterModuleTypeLib(HMODULE hModule) {
    return ModuleTypeLib(hModule, true);
}

HRESULT platform::atl::UnregisterModuleTypeLib(HMODULE hModule) {
    return ModuleTypeLib(hModule, false);
}
