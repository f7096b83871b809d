// Registration of the module into a fresh platform folder: what regsvr leaves in the
// registry (compared key by key and value by value with the scripts' table), what a
// second registration and an unregistration change, and how a registration that the
// registry refuses part way ends.
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <cwctype>
#include <set>

#include "ModuleTestSupport.h"

namespace moduletest {
namespace {

// One line per key ("hklm\software\classes\appid") and per value ("<key> : <name> = <data>",
// name empty for the default value); key and value names folded, as the registry compares
// them.
using Dump = std::set<std::wstring>;

std::wstring Fold(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

void DumpKey(HKEY key, const std::wstring& path, Dump& dump) {
    dump.insert(path);
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD nameLength = 512;
        DWORD type = 0;
        wchar_t data[1024] = {};
        DWORD size = sizeof data - sizeof(wchar_t);
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                          &size) != ERROR_SUCCESS)
            break;
        std::wstring text = type == REG_SZ ? std::wstring(data) : L"<type " + std::to_wstring(type) + L">";
        dump.insert(path + L" : " + Fold(name) + L" = " + text);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD nameLength = 512;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        DumpKey(child, path + L"\\" + Fold(name), dump);
        RegCloseKey(child);
    }
}

// The whole registry, without the type-library registration (the platform's own format,
// checked through LoadRegTypeLib instead).
Dump DumpRegistry() {
    Dump dump;
    DumpKey(HKEY_LOCAL_MACHINE, L"hklm", dump);
    DumpKey(HKEY_CURRENT_USER, L"hkcu", dump);
    std::erase_if(dump, [](const std::wstring& line) {
        return line.starts_with(L"hklm\\software\\classes\\typelib") ||
               line.starts_with(L"hklm\\software\\classes\\interface");
    });
    return dump;
}

Dump Minus(const Dump& a, const Dump& b) {
    Dump rest;
    for (const auto& line : a)
        if (!b.count(line)) rest.insert(line);
    return rest;
}

const std::wstring kClasses = L"hklm\\software\\classes";
const std::wstring kAppId = L"{B90BBE2E-6E02-46B9-A470-B76A0EF2C0C8}";
const std::wstring kLibId = L"{777286D3-672A-447B-89E6-23D87DB0F074}";
const std::wstring kClientSync = L"hklm\\software\\quarrin\\corvane\\clientsync";

struct ClassCase {
    const wchar_t* clsid;
    const wchar_t* progId;
    const wchar_t* independent;
    const wchar_t* description;
    bool programmable;
};

const ClassCase kClasses5[] = {
    {L"{1916FD5E-BE5A-4698-A99A-A77ADA18B491}", L"KSynchronizationService.KSynchronizat.1",
     L"KSynchronizationService.KSynchronizatio", L"KSynchronizationService Class", true},
    {L"{8282007E-6F8A-4143-9D2C-D462E76D255C}", L"KSynchronizationService.K2XService.1",
     L"KSynchronizationService.K2XService", L"K2XService Class", true},
    {L"{02870C92-3E1D-4AEE-9BF7-6CCD126A4FAB}", L"KSynchronizationService.KSingleClickS.1",
     L"KSynchronizationService.KSingleClickSyn", L"KSingleClickSync Class", true},
    {L"{CD2572D9-C513-4CDF-81AD-96DEC8B8ED86}", L"KSynchronizationService.KClientSyncPr.1",
     L"KSynchronizationService.KClientSyncProx", L"KClientSyncProxy Class", false},
    {L"{268F0F7B-3A90-421C-ADC9-24ADA314A62B}", L"KSynchronizationService.KMultimediaCl.1",
     L"KSynchronizationService.KMultimediaClie", L"KMultimediaClientSync Class", false},
};

// What one class's script writes (module: the module's full path).
Dump ClassRows(const ClassCase& c, const std::wstring& module) {
    const std::wstring p = kClasses + L"\\" + Fold(c.progId);
    const std::wstring v = kClasses + L"\\" + Fold(c.independent);
    const std::wstring k = kClasses + L"\\clsid\\" + Fold(c.clsid);
    Dump rows{
        p,
        p + L" :  = " + c.description,
        p + L"\\clsid",
        p + L"\\clsid :  = " + c.clsid,
        v,
        v + L" :  = " + c.description,
        v + L"\\clsid",
        v + L"\\clsid :  = " + c.clsid,
        v + L"\\curver",
        v + L"\\curver :  = " + c.progId,
        k,
        k + L" :  = " + c.description,
        k + L" : appid = " + kAppId,
        k + L"\\progid",
        k + L"\\progid :  = " + c.progId,
        k + L"\\versionindependentprogid",
        k + L"\\versionindependentprogid :  = " + c.independent,
        k + L"\\inprocserver32",
        k + L"\\inprocserver32 :  = " + module,
        k + L"\\inprocserver32 : threadingmodel = Free",
        k + L"\\typelib",
        k + L"\\typelib :  = " + kLibId,
    };
    if (c.programmable) rows.insert(k + L"\\programmable");
    return rows;
}

Dump AppIdRows() {
    const std::wstring a = kClasses + L"\\appid";
    return {a,
            a + L"\\" + Fold(kAppId),
            a + L"\\" + Fold(kAppId) + L" :  = KSynchronizationService",
            a + L"\\ksynchronizationservice.dll",
            a + L"\\ksynchronizationservice.dll : appid = " + kAppId};
}

Dump ClientSyncRows() {
    const std::wstring k = kClientSync + L"\\{268f0f7b-3a90-421c-adc9-24ada314a62b}";
    return {L"hklm\\software", L"hklm\\software\\quarrin", L"hklm\\software\\quarrin\\corvane",
            kClientSync, k, k + L" : name = Corvane Multimedia Synchronization"};
}

// The keys that unregistration keeps.
Dump NoRemoveRows() {
    return {kClasses + L"\\appid", kClasses + L"\\clsid", L"hklm\\software", L"hklm\\software\\quarrin",
            L"hklm\\software\\quarrin\\corvane", kClientSync};
}

// Compares line by line, naming only the lines that differ.
void ExpectSame(const Dump& actual, const Dump& expected) {
    EXPECT_EQ(Minus(actual, expected), Dump{}) << "lines not expected";
    EXPECT_EQ(Minus(expected, actual), Dump{}) << "lines missing";
}

void Insert(Dump& into, const Dump& rows) {
    into.insert(rows.begin(), rows.end());
}

class RegistrationTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        wchar_t path[4096] = {};
        GetModuleFileNameW(m_module, path, 4096);
        m_modulePath = path;
        m_baseline = DumpRegistry();
    }

    // regsvr of this build as a child process, in the test's platform folder.
    int RunRegsvr(const std::string& options = "") {
        std::string command = "'" + std::string(CORVANE_BUILD_BIN_DIR) + "/regsvr' -s " + options +
                              " '" + SyncModulePath() + "' >/dev/null 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Dump Registered() const {
        Dump rows = AppIdRows();
        rows.insert(kClasses + L"\\clsid");
        for (const ClassCase& c : kClasses5) Insert(rows, ClassRows(c, m_modulePath));
        Insert(rows, ClientSyncRows());
        // Keys the fresh registry already had are no news.
        Insert(rows, {kClasses, L"hklm\\software"});
        return Minus(rows, m_baseline);
    }

    bool TypeLibRegistered() {
        CComPtr<ITypeLib> lib;
        return LoadRegTypeLib(LIBID_KSynchronizationServiceLib, 1, 0, 0, &lib) == S_OK;
    }

    std::wstring m_modulePath;
    Dump m_baseline;
};

void SetString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& data) {
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(hkey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(hkey);
}

TEST_F(RegistrationTest, RegsvrWritesExactlyTheScriptsKeysAndValuesAndTheTypeLibrary) {
    ASSERT_EQ(RunRegsvr(), 0);
    ExpectSame(Minus(DumpRegistry(), m_baseline), Registered());
    EXPECT_TRUE(TypeLibRegistered());
}

TEST_F(RegistrationTest, SecondRegistrationRewritesEachClassKeyFromScratch) {
    ASSERT_EQ(RunRegsvr(), 0);
    const Dump first = DumpRegistry();
    for (const ClassCase& c : kClasses5) {
        const std::wstring key = std::wstring(L"CLSID\\") + c.clsid;
        SetString(HKEY_CLASSES_ROOT, key, L"Stale", L"by hand");
        SetString(HKEY_CLASSES_ROOT, key + L"\\Stale", nullptr, L"by hand");
    }
    SetString(HKEY_CLASSES_ROOT, L"AppID\\KSynchronizationService.DLL", L"AppID", L"{overwritten}");
    ASSERT_NE(DumpRegistry(), first);

    ASSERT_EQ(RunRegsvr(), 0);
    ExpectSame(DumpRegistry(), first);
    EXPECT_TRUE(TypeLibRegistered());
}

TEST_F(RegistrationTest, UnregistrationRemovesWhatItWroteAndKeepsNoRemoveKeysAndOtherClientSyncs) {
    ASSERT_EQ(RunRegsvr(), 0);
    const std::wstring other = L"SOFTWARE\\Quarrin\\Corvane\\ClientSync\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    SetString(HKEY_LOCAL_MACHINE, other, L"Name", L"Another client sync");

    ASSERT_EQ(RunRegsvr("-u"), 0);
    Dump expected = m_baseline;
    Insert(expected, NoRemoveRows());
    Insert(expected, {kClientSync + L"\\" + Fold(other.substr(other.rfind(L'\\') + 1)),
                      kClientSync + L"\\" + Fold(other.substr(other.rfind(L'\\') + 1)) +
                          L" : name = Another client sync"});
    ExpectSame(DumpRegistry(), expected);
    EXPECT_FALSE(TypeLibRegistered());
}

using DllServerFn = HRESULT();

// Refuses, inside the registry's own store, every new key (or every removal of a key) of
// the given name.
void Deny(const std::string& platformDir, const char* change, const char* name) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((platformDir + "/registry.db").c_str(), &db), SQLITE_OK);
    const bool insert = std::string(change) == "INSERT";
    const std::string sql = std::string("CREATE TRIGGER deny BEFORE ") + change + " ON keys WHEN " +
                            (insert ? "NEW" : "OLD") + ".name = '" + name +
                            "' BEGIN SELECT RAISE(ABORT, 'denied'); END;";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST_F(RegistrationTest, RefusedKeyEndsRegistrationWithItsFailureAndNothingAfterIt) {
    // The third class of the map (KMultimediaClientSync) cannot write its ClientSync key:
    // the AppID and the first two classes are registered, its own keys up to that one
    // stay, and neither the classes after it nor the type library are registered.
    Deny(PlatformDir(), "INSERT", "ClientSync");
    const HRESULT hr = Export<DllServerFn>("DllRegisterServer")();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED));

    Dump expected = AppIdRows();
    expected.insert(kClasses + L"\\clsid");
    for (const ClassCase& c : {kClasses5[1], kClasses5[3], kClasses5[4]}) Insert(expected, ClassRows(c, m_modulePath));
    Insert(expected, {kClasses, L"hklm\\software", L"hklm\\software\\quarrin", L"hklm\\software\\quarrin\\corvane"});
    ExpectSame(Minus(DumpRegistry(), m_baseline), Minus(expected, m_baseline));
    EXPECT_FALSE(TypeLibRegistered());
}

TEST_F(RegistrationTest, RefusedRemovalEndsUnregistrationWithItsFailureAndNothingAfterIt) {
    // The third class of the map cannot remove its class key: the first two classes and
    // its ProgIDs (removed before it) are unregistered; the classes after it, the type
    // library and the AppID stay.
    ASSERT_EQ(Export<DllServerFn>("DllRegisterServer")(), S_OK);
    const Dump registered = DumpRegistry();
    Deny(PlatformDir(), "DELETE", "{268F0F7B-3A90-421C-ADC9-24ADA314A62B}");
    const HRESULT hr = Export<DllServerFn>("DllUnregisterServer")();
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED));

    Dump gone;
    for (const ClassCase& c : {kClasses5[1], kClasses5[3]}) Insert(gone, ClassRows(c, m_modulePath));
    for (const std::wstring& row : ClassRows(kClasses5[4], m_modulePath))
        if (!row.starts_with(kClasses + L"\\clsid\\")) gone.insert(row);
    const Dump left = DumpRegistry();
    ExpectSame(Minus(registered, left), gone);
    for (const ClassCase& c : {kClasses5[0], kClasses5[2]})
        ExpectSame(Minus(ClassRows(c, m_modulePath), left), Dump{});
    ExpectSame(Minus(AppIdRows(), left), Dump{});
    EXPECT_TRUE(TypeLibRegistered());
}

}  // namespace
}  // namespace moduletest
