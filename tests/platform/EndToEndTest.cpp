// The platform layer end to end: the e2ecom module is registered with the regsvr tool
// into a fresh platform folder and then used only as a client uses a component, by
// class id and interface: calls through the vtable and through IDispatch, aggregation,
// error information, connection points, its registered type library, and the unloading
// of the module once it is idle.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../modules/e2ecom/E2ECom.h"
#include "Command.h"
#include "PlatformFolder.h"
#include "atl/Atl.h"
#include "platform/Win32.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// An interface of the tests' own, which only the outer object of an aggregate answers.
struct IOuterMark : IUnknown {
    // The aggregation test asks the tally for this interface. A hit can come only from the outer
    // object, so it shows that the inner object's QueryInterface delegates outwards.
    // CreatesEachClass uses the same id the other way round, as an interface that a plain object
    // must refuse.
    STDMETHOD(Mark)(LONG* pnMark) = 0;
};
CORVANE_DEFINE_IID(IOuterMark, "5FAD7E21-5A0C-47B3-8029-17714B2DB6B1");

namespace {

// ---- The module, the tool and the registry ---------------------------------------------

std::string ModuleFile() {
    // canonical throws when the file does not exist, so a module that was not built fails here. It
    // also resolves links and dots, which matters because the registration tests compare this path
    // as text with what regsvr wrote.
    return std::filesystem::canonical(CORVANE_BUILD_LIB_DIR "/e2ecom.so").string();
}

std::wstring WideModuleFile() {
    return platform::FromUtf8(ModuleFile());
}

bool ModuleLoaded() {
    // GetModuleHandleW takes no reference on the module, so asking does not keep it loaded. The
    // unloading tests depend on that.
    return GetModuleHandleW(WideModuleFile().c_str()) != nullptr;
}

// The module's own count of what keeps it loaded; -1 when it is not loaded.
LONG ModuleLockCount() {
    HMODULE module = GetModuleHandleW(WideModuleFile().c_str());
    if (!module) return -1;
    auto count = reinterpret_cast<PFN_E2ECOMLOCKCOUNT>(GetProcAddress(module, "E2EComLockCount"));
    // A module without the export also gives -1, so a test that expects 0 proves both that the
    // module is loaded and that nothing locks it.
    return count ? count() : -1;
}

using RunResult = testsupport::CommandResult;

// regsvr of this build as a child process, in the test's environment (so it writes the
// registry of the test's platform folder), with the module as its last argument.
RunResult RunRegsvr(const std::string& options = "") {
    std::string command = testsupport::ShellQuoted(CORVANE_BUILD_BIN_DIR "/regsvr");
    command += ' ';
    // The options go in unquoted so that the shell splits them: "/u /s" reaches the tool as two
    // arguments. The two paths are quoted because they must each stay one argument.
    command += options;
    command += ' ';
    command += testsupport::ShellQuoted(ModuleFile());
    return testsupport::RunCommand(command);
}

std::wstring GuidText(REFGUID guid) {
    // The text form has 38 characters, braces included, so 40 leaves room for the terminator. The
    // braces are wanted: the registry key names are built from this text.
    wchar_t text[40] = L"";
    StringFromGUID2(guid, text, 40);
    return text;
}

// A string value under HKEY_CLASSES_ROOT (null: the default value), or "<missing>".
std::wstring ClassesRootText(const std::wstring& keyName, const wchar_t* valueName = nullptr) {
    // A key that cannot be opened, an absent value, a value of another type and one too long for
    // the buffer all give "<missing>", so a failed comparison prints something readable and needs
    // no separate status.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"<missing>";
    wchar_t buffer[1024] = {};
    // One character of the zeroed buffer is kept back from the query. Data stored without a
    // terminator therefore still ends in a null when the buffer is turned into a string.
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    LSTATUS status =
        RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the status is looked at, so the failing path does not leak the key.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return L"<missing>";
    return buffer;
}

// Tells whether the key itself is there. ClassesRootText cannot answer that, because a key without
// a default value reads as "<missing>" too.
bool ClassesRootKeyExists(const std::wstring& keyName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void WriteClassesRootText(const std::wstring& keyName, const wchar_t* valueName,
                          const std::wstring& text) {
    // ASSERT_EQ returns from the enclosing function, which is why this helper returns void.
    // RegCreateKeyExW makes missing parent keys as well, so callers can name a deep path at once.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminator: L"Other" is stored as 6 characters times
    // sizeof(wchar_t).
    EXPECT_EQ(RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Every key and value under HKEY_CLASSES_ROOT: "path\" for a key, "path:name" for a value
// with its type and bytes, so that two snapshots compare whole.
using RegistryTree = std::map<std::wstring, std::wstring>;

// Walks depth first, the values of a key before its subkeys. The path is empty for the root and
// otherwise ends in a backslash, so the default value of Other.Thing.1\CLSID is filed under
// "Other.Thing.1\CLSID\:" and the key itself under "Other.Thing.1\CLSID\".
void CollectTree(HKEY key, const std::wstring& path, RegistryTree& tree) {
    for (DWORD i = 0;; ++i) {
        wchar_t name[1024];
        // The enumeration overwrites the length and the size with what it stored, so both are set
        // again to the full buffer in each round. Carried over from a short entry, they would make
        // the next longer one fail and end the loop early.
        DWORD nameLength = 1024;
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof data;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        // The type number comes first and then each byte in decimal with a space after it. A
        // REG_SZ value (type 1) whose text starts with "0" therefore begins "1:48 ". Two values of
        // equal bytes but different type compare as different.
        std::wstring bytes = std::to_wstring(type) + L":";
        for (DWORD b = 0; b < size; ++b) bytes += std::to_wstring(data[b]) + L" ";
        tree[path + L":" + std::wstring(name, nameLength)] = bytes;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::wstring child = path + std::wstring(name, nameLength) + L"\\";
        // The key is entered before it is opened, so an empty key is part of the snapshot too. The
        // test that expects three bare parent keys after unregistering rests on this.
        tree[child] = L"";
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, std::wstring(name, nameLength).c_str(), 0, KEY_READ, &sub) ==
            ERROR_SUCCESS) {
            // The recursion uses the opened subkey as its root, while the path carries the full
            // name down, so entries from different branches cannot collide in the one map.
            CollectTree(sub, child, tree);
            RegCloseKey(sub);
        }
    }
}

RegistryTree ClassesRootTree() {
    RegistryTree tree;
    // HKEY_CLASSES_ROOT is a predefined handle and needs neither opening nor closing. The map
    // sorts its entries, so the order in which the registry lists them does not affect a
    // comparison.
    CollectTree(HKEY_CLASSES_ROOT, L"", tree);
    return tree;
}

// ---- The module's classes as the tests see them ----------------------------------------

struct ClassInfo {
    const CLSID* clsid;
    const wchar_t* progId;  // version-independent
    const IID* iid;         // its main interface
    // False for a class that registers like the others but whose construction fails. The
    // registration tests cover it, and the creation test skips it.
    bool creatable;
};
// The registration and creation tests loop over this table, so a class added to the module is
// covered by them once it has a row here. The version-dependent program id is not stored; the
// tests append ".1" to the one given.
const ClassInfo kClasses[] = {
    {&CLSID_E2ECalculator, L"E2ECom.Calculator", &IID_IE2ECalculator, true},
    {&CLSID_E2ETally, L"E2ECom.Tally", &IID_IE2ETally, true},
    {&CLSID_E2ESource, L"E2ECom.Source", &IID_IE2ESource, true},
    {&CLSID_E2EUnbuildable, L"E2ECom.Unbuildable", &IID_IE2ETally, false},
};

// Automation marks a left-out optional argument with VT_ERROR and this code. It is not the same as
// an empty VARIANT: the calculator multiplies by 1 for the first and returns E_INVALIDARG for the
// second.
VARIANT MissingArgument() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

std::wstring Text(BSTR text) {
    // The length comes from the BSTR and not from the first null, so embedded nulls take part in a
    // comparison. A null BSTR becomes "<null>", which keeps it apart from an empty string in
    // failure output.
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring(L"<null>");
}

// One IDispatch::Invoke with the arguments in parameter order (rgvarg holds them last
// first, as automation clients pass them).
struct InvokeResult {
    HRESULT hr;
    CComVariant result;
    // A plain struct whose three strings are not freed with the result. A test that provokes an
    // exception hands it to ClearExcepInfo after reading it.
    EXCEPINFO excep{};
    // Starts at a value that no argument index here can have, so a callee that never writes the
    // index cannot pass for one that reported 0 or 1.
    UINT argErr = ~0u;
};

InvokeResult Invoke(IDispatch* dispatch, DISPID id, WORD flags, std::vector<CComVariant> args) {
    // With {6, 7} the callee sees rgvarg[0] = 7 and rgvarg[1] = 6, so an argErr of 1 there means
    // the first parameter. The copies are plain VARIANTs that share strings with args; args owns
    // them and lives until the call is over.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    InvokeResult r;
    // The interface id is reserved and must be IID_NULL. The out members start empty, as
    // InvokeResult is fresh for each call, and the caller takes over whatever the callee puts in.
    r.hr = dispatch->Invoke(id, IID_NULL, 0, flags, &params, &r.result, &r.excep, &r.argErr);
    return r;
}

// SysFreeString accepts null, so this also suits an EXCEPINFO that was never filled. Resetting the
// struct afterwards makes a second call harmless.
void ClearExcepInfo(EXCEPINFO& excep) {
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    excep = EXCEPINFO{};
}

// The controlling object of an aggregate: it creates the module's tally with itself as
// the outer unknown, answers IE2ETally from the inner object and releases the inner
// object when its own last reference goes.
class Outer final : public IOuterMark {
public:
    // The count starts at 1, and that reference belongs to whoever wrote new Outer. The flag must
    // outlive the object, since the destructor writes through the pointer as its last step.
    explicit Outer(bool* destroyed) : m_destroyed(destroyed) {}
    HRESULT Aggregate(REFCLSID clsid) {
        // COM lets an aggregated object be created only with IID_IUnknown. What comes back is the
        // inner object's own unknown, which does not delegate to the outer one and is the one
        // handle on the inner object's lifetime.
        return CoCreateInstance(clsid, static_cast<IUnknown*>(this), CLSCTX_INPROC_SERVER,
                                IID_IUnknown, reinterpret_cast<void**>(&m_inner));
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Both ids get the same pointer, which gives the aggregate its one identity. The tests
        // compare it with the outer object directly.
        if (riid == IID_IUnknown || riid == IID_IOuterMark) {
            *ppv = static_cast<IOuterMark*>(this);
            AddRef();
            return S_OK;
        }
        // Only this interface is passed through; other unknown ids are refused and not forwarded.
        // The pointer that the inner object hands out counts on the outer object, so a successful
        // query raises m_refs, from 1 to 2 in the aggregation test.
        if (riid == IID_IE2ETally && m_inner) return m_inner->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override {
        // The decremented value is kept in a local. Reading m_refs again could see another
        // thread's change, and after delete the member is gone.
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP Mark(LONG* pnMark) override {
        *pnMark = 17;
        return S_OK;
    }

    ULONG Refs() const { return m_refs; }
    IUnknown* Inner() const { return m_inner; }

private:
    // Private, so that Release is the only way to destroy the object. With the count put back to
    // 1, a balanced AddRef and Release from the inner object runs 1, 2, 1 and does not reach zero,
    // which would start a second delete in the middle of this one.
    ~Outer() {
        // The inner object's last calls may come back through the outer unknown.
        m_refs = 1;
        // Null when nothing was aggregated, as in the tests where creation is refused. The flag is
        // set after this release, so a true flag also means that the outer object has let go of
        // the inner one.
        if (m_inner) m_inner->Release();
        *m_destroyed = true;
    }

    std::atomic<ULONG> m_refs{1};
    // Owned, and always the inner object's own unknown. Keeping an IE2ETally pointer here would
    // count on this very object, and the aggregate would hold itself alive.
    IUnknown* m_inner = nullptr;
    bool* m_destroyed;
};

// A sink owned by the test (its count starts at 0 and it is never deleted), which records
// every event and may act on it.
class RecordingSink final : public IE2EEvents {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The sink answers the event interface, which a connection point asks for before it
        // accepts a connection. NotASink below differs in exactly this answer.
        if (riid != IID_IUnknown && riid != IID_IE2EEvents) return E_NOINTERFACE;
        *ppv = static_cast<IE2EEvents*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    // Reaching 0 deletes nothing; the storage belongs to the test. Refs() can therefore still be
    // read afterwards, and 0 is how the tests see that a connection has dropped its sink.
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    STDMETHODIMP OnRaised(LONG nValue) override {
        {
            // The lock covers only the recording. The callback below runs outside it, so it may
            // call Values() or unadvise the sink without blocking on a mutex that is not
            // recursive.
            std::lock_guard lock(m_mutex);
            m_values.push_back(nValue);
        }
        if (m_onRaised) m_onRaised(nValue);
        return S_OK;
    }

    std::vector<LONG> Values() {
        // Returns a copy made under the lock, because events may arrive on other threads while the
        // caller looks at the result.
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    ULONG Refs() const { return m_refs; }
    // Read without the lock on each event, so it has to be set while no event is being delivered.
    std::function<void(LONG)> m_onRaised;

private:
    std::atomic<ULONG> m_refs{0};
    std::mutex m_mutex;
    std::vector<LONG> m_values;
};

// An object without the event interface.
class NotASink final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // Refusing the event interface is the point of this class: advising it must fail with
        // CONNECT_E_CANNOTCONNECT, and its count must be back at 0 afterwards.
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    ULONG Refs() const { return m_refs; }

private:
    std::atomic<ULONG> m_refs{0};
};

// ---- Fixtures --------------------------------------------------------------------------

// A fresh platform folder in which the module is not registered yet.
class EndToEndRegistration : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        // SUCCEEDED also accepts S_FALSE, which COM returns when the thread is already
        // initialised; that result needs a matching CoUninitialize as well. In the multithreaded
        // apartment, the threads that the tests start can use interface pointers directly, without
        // marshalling.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // Whatever an earlier test of this process left loaded goes, so that every test
        // starts with the module unloaded.
        CoFreeUnusedLibraries();
        ASSERT_FALSE(ModuleLoaded());
    }
    void TearDown() override { CoUninitialize(); }

    static void Register() {
        // regsvr runs in a process of its own, so registering does not load the module into the
        // test process. The tests that look at loading and unloading start from there.
        RunResult run = RunRegsvr();
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }
};

// The same, with the module registered by regsvr.
class EndToEndTest : public EndToEndRegistration {
protected:
    void SetUp() override {
        // An ASSERT in a called function ends only that function. The wrapper turns such a failure
        // into an early return here too, so that no registration runs on a failed setup.
        ASSERT_NO_FATAL_FAILURE(EndToEndRegistration::SetUp());
        ASSERT_NO_FATAL_FAILURE(Register());
    }

    static CComPtr<IE2ECalculator> NewCalculator() {
        CComPtr<IE2ECalculator> calculator;
        // A function that returns a value cannot use ASSERT, so a failure is recorded and the
        // pointer comes back null. Callers check it with ASSERT_TRUE before their first use.
        EXPECT_EQ(calculator.CoCreateInstance(CLSID_E2ECalculator), S_OK);
        return calculator;
    }
    static DISPID IdOf(IDispatch* dispatch, const wchar_t* name) {
        // The interface takes non-const names although it only reads them, hence the cast. After a
        // failed lookup the id is still DISPID_UNKNOWN, unless the callee wrote another, and the
        // failure message carries the name.
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << name;
        return id;
    }
};

// ---- Registration ----------------------------------------------------------------------

TEST_F(EndToEndTest, RegsvrWritesEveryClassWithItsProgIdsAndTheTypeLibrary) {
    const std::wstring module = WideModuleFile();
    // The class that cannot be constructed is part of this loop: registering needs only the
    // class's entries, not an object.
    for (const ClassInfo& c : kClasses) {
        const std::wstring key = L"CLSID\\" + GuidText(*c.clsid);
        // For the calculator this gives E2ECom.Calculator.1. The class key must point to this
        // name, and the name without a version must lead to it through CurVer.
        const std::wstring versioned = std::wstring(c.progId) + L".1";
        EXPECT_EQ(ClassesRootText(key + L"\\InprocServer32"), module) << c.progId;
        EXPECT_EQ(ClassesRootText(key + L"\\InprocServer32", L"ThreadingModel"), L"Free");
        EXPECT_EQ(ClassesRootText(key + L"\\ProgID"), versioned);
        EXPECT_EQ(ClassesRootText(key + L"\\VersionIndependentProgID"), c.progId);
        EXPECT_EQ(ClassesRootText(key + L"\\TypeLib"), GuidText(LIBID_E2EComLib));
        EXPECT_EQ(ClassesRootText(std::wstring(c.progId) + L"\\CurVer"), versioned);
        // Looks the class up by both names through the API, so the links from name to class id are
        // tested as a client follows them and not just as stored text.
        for (const std::wstring& progId : {std::wstring(c.progId), versioned}) {
            CLSID clsid = GUID_NULL;
            EXPECT_EQ(CLSIDFromProgID(progId.c_str(), &clsid), S_OK) << progId;
            EXPECT_EQ(clsid, *c.clsid) << progId;
        }
    }

    BSTR path = nullptr;
    ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_E2EComLib, 1, 0, 0, &path), S_OK);
    EXPECT_EQ(Text(path), module);
    SysFreeString(path);
    // The key names the library's version as major and minor number, here 1.0, matching the 1 and
    // 0 passed to the query above.
    const std::wstring version = L"TypeLib\\" + GuidText(LIBID_E2EComLib) + L"\\1.0";
    EXPECT_EQ(ClassesRootText(version), L"E2ECom 1.0 Type Library");
    EXPECT_EQ(ClassesRootText(version + L"\\FLAGS"), L"0");
    EXPECT_EQ(ClassesRootText(version + L"\\HELPDIR"),
              platform::FromUtf8(std::filesystem::path(ModuleFile()).parent_path().string()));
    // The automation interfaces, and only they, are registered for marshalling.
    const std::wstring libid = GuidText(LIBID_E2EComLib);
    EXPECT_EQ(ClassesRootText(L"Interface\\" + GuidText(IID_IE2ECalculator) + L"\\TypeLib"), libid);
    EXPECT_EQ(ClassesRootText(L"Interface\\" + GuidText(IID_IE2EEvents) + L"\\TypeLib"), libid);
    EXPECT_EQ(ClassesRootText(L"Interface\\" + GuidText(IID_IE2ECalculator)), L"IE2ECalculator");
    EXPECT_FALSE(ClassesRootKeyExists(L"Interface\\" + GuidText(IID_IE2ETally)));
    EXPECT_FALSE(ClassesRootKeyExists(L"Interface\\" + GuidText(IID_IE2ESource)));
}

TEST_F(EndToEndRegistration, RegisteringTwiceChangesNothingAndUnregisteringKeepsWhatOthersWrote) {
    // Another server's keys beside the module's, under the keys the scripts share.
    const std::wstring sibling = L"CLSID\\{0B5C9A62-7E21-4F0B-9D3A-5C1E2B3A4D01}";
    WriteClassesRootText(sibling + L"\\InprocServer32", nullptr, L"/elsewhere/other.so");
    WriteClassesRootText(sibling + L"\\ProgID", nullptr, L"Other.Thing.1");
    WriteClassesRootText(L"Other.Thing.1\\CLSID", nullptr,
                         L"{0B5C9A62-7E21-4F0B-9D3A-5C1E2B3A4D01}");
    WriteClassesRootText(L"TypeLib\\{0B5C9A62-7E21-4F0B-9D3A-5C1E2B3A4D02}\\1.0", nullptr,
                         L"Other");
    WriteClassesRootText(L"Interface\\{0B5C9A62-7E21-4F0B-9D3A-5C1E2B3A4D03}", nullptr, L"IOther");
    // Three states are compared: this one with the foreign keys alone, the one after registering,
    // and the one after unregistering, which must equal this one again.
    const RegistryTree before = ClassesRootTree();

    ASSERT_NO_FATAL_FAILURE(Register());
    const RegistryTree registered = ClassesRootTree();
    // Entries may have been added, but each one that was there before must still exist with the
    // same type and bytes.
    for (const auto& [name, value] : before) {
        auto it = registered.find(name);
        ASSERT_NE(it, registered.end()) << platform::ToUtf8(name);
        EXPECT_EQ(it->second, value) << platform::ToUtf8(name);
    }
    // Guards against a registration that writes nothing. The loop above and the final comparison
    // would both pass in that case.
    EXPECT_GT(registered.size(), before.size());

    ASSERT_NO_FATAL_FAILURE(Register());
    // Compares whole trees, so neither a new key nor a changed byte from the second run goes
    // unnoticed.
    EXPECT_EQ(ClassesRootTree(), registered);

    RunResult run = RunRegsvr("-u");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Equality covers both directions: nothing of the module's is left over, and nothing of the
    // other server's was removed, including the parent keys that both use.
    EXPECT_EQ(ClassesRootTree(), before);
}

TEST_F(EndToEndRegistration, UnregisteringAloneLeavesOnlyTheSharedParentKeys) {
    ASSERT_NO_FATAL_FAILURE(Register());
    // Uses the slash form of the options, where the test above uses the dash form. With /s the
    // tool must stay silent on success, which the empty output checks.
    RunResult run = RunRegsvr("/u /s");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "");
    // CLSID is a NoRemove key of the scripts; TypeLib and Interface hold every library's
    // and interface's keys.
    const RegistryTree expected = {{L"CLSID\\", L""}, {L"Interface\\", L""}, {L"TypeLib\\", L""}};
    // The platform folder held no registration before this test, so the whole tree can be compared
    // with a literal one. A leftover value would show up as an extra entry.
    EXPECT_EQ(ClassesRootTree(), expected);
    CComPtr<IUnknown> object;
    EXPECT_EQ(object.CoCreateInstance(CLSID_E2ECalculator), REGDB_E_CLASSNOTREG);
}

TEST_F(EndToEndTest, RegisteredTypeLibraryDescribesTheModuleAndCallsIntoIt) {
    CComPtr<ITypeLib> library;
    ASSERT_EQ(LoadRegTypeLib(LIBID_E2EComLib, 1, 0, 0, &library), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_E2EComLib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // The attribute block belongs to the library and is handed back through it; attr must not be
    // read after this line. The type attributes below follow the same rule.
    library->ReleaseTLibAttr(attr);
    // A newer minor version than the registered one is not there.
    CComPtr<ITypeLib> newer;
    EXPECT_EQ(LoadRegTypeLib(LIBID_E2EComLib, 1, 1, 0, &newer), TYPE_E_LIBNOTREGISTERED);

    CComPtr<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IE2ECalculator, &info), S_OK);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
    // A dual interface is reported with the kind of a dispatch interface; the dual flag checked
    // next is what tells it from a pure one.
    EXPECT_EQ(type->typekind, TKIND_DISPATCH);
    EXPECT_TRUE(type->wTypeFlags & TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(type);
    for (const ClassInfo& c : kClasses) {
        CComPtr<ITypeInfo> coclass;
        EXPECT_EQ(library->GetTypeInfoOfGuid(*c.clsid, &coclass), S_OK) << c.progId;
    }

    // The library read from the module calls the object through the module's bindings.
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Multiply")};
    MEMBERID id = MEMBERID_NIL;
    ASSERT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
    // In parameter order this is Multiply(4, 5), which gives 20.
    CComVariant args[] = {CComVariant(5), CComVariant(4)};  // last first
    DISPPARAMS params{args, nullptr, 2, 0};
    CComVariant result;
    // ITypeInfo::Invoke calls through the pointer it is given, so that must be the very interface
    // the type information describes. This passes the IE2ECalculator pointer and does not go
    // through the object's own IDispatch::Invoke.
    ASSERT_EQ(info->Invoke(calculator.p, id, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 20);
}

TEST_F(EndToEndTest, UnRegisterTypeLibRemovesTheLibraryAndItsInterfaceKeysOnly) {
    CComPtr<ITypeLib> library;
    ASSERT_EQ(LoadRegTypeLib(LIBID_E2EComLib, 1, 0, 0, &library), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    // Copied by value, because the block is released on the next line while its locale and system
    // kind are still needed to name the registration to remove.
    const TLIBATTR registered = *attr;
    library->ReleaseTLibAttr(attr);
    // Empties the pointer before its address is passed to LoadRegTypeLib again; a reference still
    // held there would be overwritten.
    library.Release();

    ASSERT_EQ(UnRegisterTypeLib(LIBID_E2EComLib, 1, 0, registered.lcid, registered.syskind), S_OK);
    EXPECT_EQ(LoadRegTypeLib(LIBID_E2EComLib, 1, 0, 0, &library), TYPE_E_LIBNOTREGISTERED);
    EXPECT_FALSE(ClassesRootKeyExists(L"TypeLib\\" + GuidText(LIBID_E2EComLib)));
    EXPECT_FALSE(ClassesRootKeyExists(L"Interface\\" + GuidText(IID_IE2ECalculator)));
    EXPECT_FALSE(ClassesRootKeyExists(L"Interface\\" + GuidText(IID_IE2EEvents)));
    // A second removal finds nothing and reports an error. The regsvr run at the end meets the
    // same situation and must still exit with 0.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_E2EComLib, 1, 0, registered.lcid, registered.syskind),
              TYPE_E_REGISTRYACCESS);

    // The classes stay registered, and IDispatch is served from the module's own table.
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    CComQIPtr<IDispatch> dispatch(calculator);
    ASSERT_TRUE(dispatch);
    InvokeResult r = Invoke(dispatch, IdOf(dispatch, L"Multiply"), DISPATCH_METHOD, {3, 3});
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.lVal, 9);
    calculator.Release();
    dispatch.Release();

    // Unregistering a server whose library is gone removes its classes and succeeds: what
    // is not registered is unregistered already, as with a script's keys.
    RunResult run = RunRegsvr("-u");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(ClassesRootKeyExists(L"CLSID\\" + GuidText(CLSID_E2ECalculator)));
    EXPECT_FALSE(ClassesRootKeyExists(L"E2ECom.Calculator"));
}

// ---- Creation and calls ----------------------------------------------------------------

TEST_F(EndToEndTest, CreatesEachClassByClassIdWithItsInterfacesAndOneIdentity) {
    for (const ClassInfo& c : kClasses) {
        if (!c.creatable) continue;
        // Both contexts must end at the in-process server. CLSCTX_ALL includes the in-process flag
        // and stands for clients that do not care where the object runs.
        for (DWORD context : {DWORD(CLSCTX_INPROC_SERVER), DWORD(CLSCTX_ALL)}) {
            IUnknown* object = nullptr;
            // The result is one of several interfaces held as IUnknown. That works because each
            // COM interface begins with the three IUnknown methods, and these are the only ones
            // called on it.
            ASSERT_EQ(CoCreateInstance(*c.clsid, nullptr, context, *c.iid,
                                       reinterpret_cast<void**>(&object)),
                      S_OK)
                << c.progId;
            CComPtr<IUnknown> viaInterface, viaUnknown;
            EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaInterface)),
                      S_OK);
            EXPECT_EQ(
                viaInterface->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaUnknown)),
                S_OK);
            // COM identity: asking for IUnknown gives the same pointer whichever interface of the
            // object is asked.
            EXPECT_EQ(viaInterface.p, viaUnknown.p) << c.progId;
            // Starts non-null so that the check below proves the failed query cleared it.
            void* none = reinterpret_cast<void*>(1);
            EXPECT_EQ(object->QueryInterface(IID_IOuterMark, &none), E_NOINTERFACE);
            EXPECT_EQ(none, nullptr);
            object->Release();
        }
    }
    // The object and both smart pointers are gone by now. The module is still loaded, because
    // nothing has asked for unused libraries to be freed, so the count reads 0 and not -1.
    EXPECT_EQ(ModuleLockCount(), 0);
}

TEST_F(EndToEndTest, VtableAndDispatchCallsReachTheSameObject) {
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    LONG product = 0;
    // A missing factor counts as 1, so the product is the value itself.
    EXPECT_EQ(calculator->Multiply(6, MissingArgument(), &product), S_OK);
    EXPECT_EQ(product, 6);
    EXPECT_EQ(calculator->Multiply(6, CComVariant(7), &product), S_OK);
    EXPECT_EQ(product, 42);
    EXPECT_EQ(calculator->Multiply(6, CComVariant(), &product), E_INVALIDARG);
    // The failed call leaves its error information on the thread. Clearing it keeps it from being
    // taken for the result of a later call.
    SetErrorInfo(0, nullptr);
    LONG products = 0;
    EXPECT_EQ(calculator->get_Products(&products), S_OK);
    // Three calls were made, and the one that failed is not counted.
    EXPECT_EQ(products, 2);

    CComQIPtr<IDispatch> dispatch(calculator);
    ASSERT_TRUE(dispatch);
    UINT count = 0;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    CComPtr<ITypeInfo> info;
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0, &info), S_OK);
    BSTR name = nullptr;
    EXPECT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), L"IE2ECalculator");
    SysFreeString(name);

    // Reads the counter through IDispatch after the vtable calls raised it; the Multiply below
    // goes the other way round. Agreement in both directions shows one object behind two routes.
    InvokeResult r = Invoke(dispatch, IdOf(dispatch, L"Products"), DISPATCH_PROPERTYGET, {});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.vt, VT_I4);
    EXPECT_EQ(r.result.lVal, 2);
    r = Invoke(dispatch, IdOf(dispatch, L"Multiply"), DISPATCH_METHOD, {2, 8});
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(calculator->get_Products(&products), S_OK);
    EXPECT_EQ(products, 3);
}

TEST_F(EndToEndTest, GetIDsOfNamesFindsMembersAndParametersByNameInAnyCase) {
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    CComQIPtr<IDispatch> dispatch(calculator);
    ASSERT_TRUE(dispatch);
    // The first name is a member and gets its dispatch id; names after it are parameters of that
    // member and get their position from 0. For Multiply, nValue is 0 and vFactor is 1, whatever
    // order they are asked in. An unknown name gets DISPID_UNKNOWN, while the names that were
    // found keep their ids.
    struct Case {
        std::vector<const wchar_t*> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    } cases[] = {
        {{L"Multiply"}, S_OK, {1}},
        {{L"MULTIPLY"}, S_OK, {1}},
        {{L"Products"}, S_OK, {2}},
        {{L"refuse"}, S_OK, {3}},
        {{L"Multiply", L"vFactor"}, S_OK, {1, 1}},
        {{L"Multiply", L"VFACTOR", L"nValue"}, S_OK, {1, 1, 0}},
        {{L"Divide"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{L"Add"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},  // the tally's, not the calculator's
        {{L"Multiply", L"nFactor"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN}},
    };
    for (const Case& c : cases) {
        std::vector<LPOLESTR> names;
        for (const wchar_t* n : c.names) names.push_back(const_cast<LPOLESTR>(n));
        // Filled with a number that no case expects, so an entry the callee leaves unwritten fails
        // the comparison.
        std::vector<DISPID> ids(names.size(), 12345);
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                          0, ids.data()),
                  c.hr)
            << platform::ToUtf8(c.names[0]) << " (" << c.names.size() << " names)";
        EXPECT_EQ(ids, c.ids) << platform::ToUtf8(c.names[0]);
    }
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Multiply")};
    DISPID id = 0;
    // The interface id is reserved here as well; anything other than IID_NULL is refused, even the
    // object's own interface.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_IE2ECalculator, names, 1, 0, &id),
              DISP_E_UNKNOWNINTERFACE);
}

TEST_F(EndToEndTest, InvokeHandsALeftOutOptionalArgumentOverAsTheMissingVariant) {
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    CComQIPtr<IDispatch> dispatch(calculator);
    ASSERT_TRUE(dispatch);
    const DISPID multiply = IdOf(dispatch, L"Multiply");
    LONG factor = 7;
    CComVariant byReference;
    byReference.vt = VT_BYREF | VT_I4;
    // The variant only points to factor and does not own it, so factor has to live as long as the
    // cases do.
    byReference.plVal = &factor;
    // A row sets just the fields that its result code uses, and the loop ignores the others. In
    // the row with "six" the arguments arrive as {7, "six"}, so the one that cannot be converted
    // sits at index 1.
    struct Case {
        const char* what;
        std::vector<CComVariant> args;  // in parameter order
        HRESULT hr;
        LONG product;  // for S_OK
        SCODE scode;   // for DISP_E_EXCEPTION
        UINT argErr;   // for DISP_E_TYPEMISMATCH: the index in rgvarg
    } cases[] = {
        // The module accepts only the missing VARIANT as a left-out factor.
        {"factor left out", {6}, S_OK, 6, 0, 0},
        {"factor passed as missing", {6, CComVariant(MissingArgument())}, S_OK, 6, 0, 0},
        {"factor given", {6, 7}, S_OK, 42, 0, 0},
        {"factor as text", {6, L"7"}, S_OK, 42, 0, 0},
        {"value as text", {L"6", 7}, S_OK, 42, 0, 0},
        {"factor by reference", {6, byReference}, S_OK, 42, 0, 0},
        {"empty factor", {6, CComVariant()}, DISP_E_EXCEPTION, 0, E_INVALIDARG, 0},
        {"value no number", {L"six", 7}, DISP_E_TYPEMISMATCH, 0, 0, 1},
        {"no value", {}, DISP_E_PARAMNOTOPTIONAL, 0, 0, 0},
        {"one argument too many", {6, 7, 8}, DISP_E_BADPARAMCOUNT, 0, 0, 0},
    };
    // Counts the rows that succeed, six in this table. The calculator's own counter must agree at
    // the end, which shows that the calls that were refused or failed did not add to it.
    LONG made = 0;
    for (Case& c : cases) {
        InvokeResult r = Invoke(dispatch, multiply, DISPATCH_METHOD, c.args);
        EXPECT_EQ(r.hr, c.hr) << c.what;
        if (c.hr == S_OK) {
            ++made;
            EXPECT_EQ(r.result.vt, VT_I4) << c.what;
            EXPECT_EQ(r.result.lVal, c.product) << c.what;
        } else if (c.hr == DISP_E_EXCEPTION) {
            EXPECT_EQ(r.excep.scode, c.scode) << c.what;
            EXPECT_EQ(Text(r.excep.bstrSource), L"E2ECom.Calculator.1") << c.what;
        } else if (c.hr == DISP_E_TYPEMISMATCH) {
            EXPECT_EQ(r.argErr, c.argErr) << c.what;
        }
        ClearExcepInfo(r.excep);
    }
    LONG products = 0;
    EXPECT_EQ(calculator->get_Products(&products), S_OK);
    EXPECT_EQ(products, made);

    // Named arguments belong to property puts only.
    CComVariant args[] = {CComVariant(7), CComVariant(6)};
    // Names the variant 7 as parameter 1, vFactor. The call is well formed as automation goes, so
    // the error is about the use of a name and not about the count or type of the arguments.
    DISPID named[] = {1};
    DISPPARAMS params{args, named, 2, 1};
    CComVariant result;
    EXPECT_EQ(dispatch->Invoke(multiply, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                               nullptr),
              DISP_E_NONAMEDARGS);
}

TEST_F(EndToEndTest, InvokeReadsTheRetvalPropertyAndCannotWriteIt) {
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    CComQIPtr<IDispatch> dispatch(calculator);
    ASSERT_TRUE(dispatch);
    const DISPID products = IdOf(dispatch, L"Products");
    // The getter's out parameter is not an argument for the client: the call passes none, and the
    // value arrives as the result of Invoke.
    InvokeResult r = Invoke(dispatch, products, DISPATCH_PROPERTYGET, {});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.vt, VT_I4);
    EXPECT_EQ(r.result.lVal, 0);

    LONG product = 0;
    calculator->Multiply(1, MissingArgument(), &product);
    calculator->Multiply(2, MissingArgument(), &product);
    // Scripting clients ask for a method or a property at once.
    r = Invoke(dispatch, products, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.lVal, 2);

    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(dispatch->Invoke(products, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr,
                               nullptr),
              S_OK);  // the caller may not want the value
    CComVariant value(5);
    // A property put names its new value with this reserved id. The call is therefore complete,
    // and the refusal can only mean that the property has no setter.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS putParams{&value, &put, 1, 1};
    EXPECT_EQ(dispatch->Invoke(products, IID_NULL, 0, DISPATCH_PROPERTYPUT, &putParams, nullptr,
                               nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // An id that belongs to no member gives the same error as a member that does not support the
    // kind of access asked for.
    EXPECT_EQ(Invoke(dispatch, 99, DISPATCH_METHOD, {}).hr, DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Invoke(dispatch, products, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}).result.lVal,
              2);
}

// ---- Error information -----------------------------------------------------------------

TEST_F(EndToEndTest, FailingCallLeavesItsErrorInformationOnTheCallingThread) {
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    CComQIPtr<ISupportErrorInfo> support(calculator);
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IE2ECalculator), S_OK);
    // S_FALSE for IDispatch although the object implements it: the object vouches for error
    // information on its own interface alone.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IE2ETally), S_FALSE);

    // Starts from an empty slot, so that what GetErrorInfo returns below was left by Refuse and
    // not by an earlier call.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(calculator->Refuse(CComBSTR(L"closed")), E2E_E_REFUSED);
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_TRUE(info);
    BSTR text = nullptr;
    EXPECT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(Text(text), L"Refused: closed");
    SysFreeString(text);
    text = nullptr;
    EXPECT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(Text(text), L"E2ECom.Calculator.1");
    SysFreeString(text);
    GUID guid = GUID_NULL;
    EXPECT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, IID_IE2ECalculator);
    // Releases the first object so that info is empty before its address goes out again, and so
    // that the check for null below says something about the second call.
    info.Release();
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);  // taken, so cleared
    EXPECT_FALSE(info);

    // Another thread's failure stays on that thread.
    std::wstring otherDescription;
    // The thread hands its finding back in a string and leaves the judging to the main thread.
    // join comes before the string is read, so it needs no lock.
    std::thread other([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (calculator->Refuse(CComBSTR(L"elsewhere")) == E2E_E_REFUSED) {
            // Declared in the inner block, so the reference is released before CoUninitialize ends
            // COM on this thread.
            CComPtr<IErrorInfo> mine;
            BSTR description = nullptr;
            if (GetErrorInfo(0, &mine) == S_OK && mine &&
                mine->GetDescription(&description) == S_OK)
                otherDescription = Text(description);
            SysFreeString(description);
        }
        CoUninitialize();
    });
    other.join();
    EXPECT_EQ(otherDescription, L"Refused: elsewhere");
    // The main thread's slot was emptied above and must still be empty, although another thread's
    // call on the same object failed in between.
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
}

TEST_F(EndToEndTest, FailingDispatchCallReportsItsErrorInformationAsAnException) {
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    CComQIPtr<IDispatch> dispatch(calculator);
    ASSERT_TRUE(dispatch);
    const DISPID refuse = IdOf(dispatch, L"Refuse");

    SetErrorInfo(0, nullptr);
    InvokeResult r = Invoke(dispatch, refuse, DISPATCH_METHOD, {L"late"});
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(r.excep.scode, E2E_E_REFUSED);
    EXPECT_EQ(Text(r.excep.bstrSource), L"E2ECom.Calculator.1");
    EXPECT_EQ(Text(r.excep.bstrDescription), L"Refused: late");
    // The strings in the EXCEPINFO belong to the caller once Invoke has returned.
    ClearExcepInfo(r.excep);
    CComPtr<IErrorInfo> info;
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);  // it went into the EXCEPINFO

    // A caller without an EXCEPINFO gets the method's own result and the information.
    CComVariant reason(L"later");
    DISPPARAMS params{&reason, nullptr, 1, 0};
    EXPECT_EQ(
        dispatch->Invoke(refuse, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
        E2E_E_REFUSED);
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR text = nullptr;
    info->GetDescription(&text);
    EXPECT_EQ(Text(text), L"Refused: later");
    SysFreeString(text);
}

TEST_F(EndToEndTest, FailedConstructionReachesTheCallerWithItsErrorInformation) {
    bool destroyed = false;
    // Aggregate is not called on it. It serves only as the outer unknown passed to a creation that
    // fails, and its count is checked for leftovers afterwards.
    Outer* outer = new Outer(&destroyed);
    // The aggregated row asks for IID_IUnknown, the one id that aggregation allows, so the failure
    // comes from the construction and not from the rules of aggregation.
    struct Case {
        const char* what;
        IUnknown* outer;
        const IID* iid;
    } cases[] = {
        {"plain", nullptr, &IID_IE2ETally},
        {"aggregated", outer, &IID_IUnknown},
    };
    for (const Case& c : cases) {
        SetErrorInfo(0, nullptr);
        // Non-null on purpose: the caller must find null after a failure, not whatever was in the
        // variable before.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(
            CoCreateInstance(CLSID_E2EUnbuildable, c.outer, CLSCTX_INPROC_SERVER, *c.iid, &object),
            E2E_E_UNBUILDABLE)
            << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
        CComPtr<IErrorInfo> info;
        // The failed object no longer exists at this point, so its description must have been
        // stored apart from it, on the thread.
        ASSERT_EQ(GetErrorInfo(0, &info), S_OK) << c.what;
        BSTR text = nullptr;
        info->GetDescription(&text);
        EXPECT_EQ(Text(text), L"An unbuildable tally is never made") << c.what;
        SysFreeString(text);
        text = nullptr;
        info->GetSource(&text);
        EXPECT_EQ(Text(text), L"E2ECom.Unbuildable.1") << c.what;
        SysFreeString(text);
        GUID guid = GUID_NULL;
        info->GetGUID(&guid);
        EXPECT_EQ(guid, IID_IE2ETally) << c.what;
        // The object that was never handed out holds no lock on its module.
        EXPECT_EQ(ModuleLockCount(), 0) << c.what;
    }
    // The failed construction left no reference behind on the outer object, so the Release below
    // destroys it.
    EXPECT_EQ(outer->Refs(), 1u);
    outer->Release();
    EXPECT_TRUE(destroyed);
    CoFreeUnusedLibraries();
    // A lock left by either failed construction would keep the module loaded here.
    EXPECT_FALSE(ModuleLoaded());
}

// ---- Aggregation -----------------------------------------------------------------------

TEST_F(EndToEndTest, AggregatedTallyTakesItsIdentityAndLifetimeFromTheOuterObject) {
    bool destroyed = false;
    Outer* outer = new Outer(&destroyed);
    ASSERT_EQ(outer->Aggregate(CLSID_E2ETally), S_OK);
    ASSERT_NE(outer->Inner(), nullptr);
    // The one lock is the inner tally's. The outer object is the test's own class and does not
    // count on the module.
    EXPECT_EQ(ModuleLockCount(), 1);
    EXPECT_EQ(outer->Refs(), 1u);  // the inner object holds no reference to its outer

    IE2ETally* tally = nullptr;
    ASSERT_EQ(outer->QueryInterface(IID_IE2ETally, reinterpret_cast<void**>(&tally)), S_OK);
    // One reference is the creator's and one is the tally pointer's, which the inner object passed
    // on to its outer.
    EXPECT_EQ(outer->Refs(), 2u);
    LONG total = 0;
    EXPECT_EQ(tally->Add(5, &total), S_OK);
    EXPECT_EQ(tally->Add(2, &total), S_OK);
    EXPECT_EQ(total, 7);

    // Every interface of the aggregate answers with the outer object's identity and
    // counts on the outer object.
    IUnknown* identity = nullptr;
    // Each pointer fetched in this part is released again at once, so the count is back at 2 for
    // the AddRef check below.
    ASSERT_EQ(tally->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(outer));
    identity->Release();
    IOuterMark* mark = nullptr;
    ASSERT_EQ(tally->QueryInterface(IID_IOuterMark, reinterpret_cast<void**>(&mark)), S_OK);
    EXPECT_EQ(mark, static_cast<IOuterMark*>(outer));
    mark->Release();
    EXPECT_TRUE(CComPtr<IE2ETally>(tally).IsEqualObject(outer));
    tally->AddRef();
    // AddRef through the tally moves the outer object's count from 2 to 3, so a client needs no
    // knowledge of the aggregate to keep it alive.
    EXPECT_EQ(outer->Refs(), 3u);
    tally->Release();
    EXPECT_EQ(outer->Refs(), 2u);
    // Only the outer object sees the inner object's own identity.
    IUnknown* inner = nullptr;
    ASSERT_EQ(outer->Inner()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(inner, outer->Inner());
    inner->Release();

    // The creator's reference goes; the tally keeps the whole aggregate alive.
    outer->Release();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(tally->Add(1, &total), S_OK);
    EXPECT_EQ(total, 8);
    // The inner object still locks the module, so this call must leave it loaded.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ModuleLoaded());
    EXPECT_EQ(ModuleLockCount(), 1);

    tally->Release();  // the last reference to the outer object: the inner one goes with it
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(ModuleLockCount(), 0);
}

TEST_F(EndToEndTest, AggregationIsRefusedForOtherInterfacesAndForClassesThatForbidIt) {
    bool destroyed = false;
    Outer* outer = new Outer(&destroyed);
    // Two different reasons to refuse: the tally can be aggregated but was asked for something
    // other than IUnknown, and the source does not allow aggregation even when asked correctly.
    struct Case {
        const char* what;
        const CLSID* clsid;
        const IID* iid;
    } cases[] = {
        {"tally asked for its interface", &CLSID_E2ETally, &IID_IE2ETally},
        {"source", &CLSID_E2ESource, &IID_IUnknown},
    };
    for (const Case& c : cases) {
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(*c.clsid, outer, CLSCTX_INPROC_SERVER, *c.iid, &object),
                  CLASS_E_NOAGGREGATION)
            << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
        // The module's own class factory decides the same.
        CComPtr<IClassFactory> factory;
        // Goes to the factory without CoCreateInstance in between, which shows that the refusal is
        // the class's own. The pointer is released at the end of each round, so it does not count
        // in the lock check after the loop.
        ASSERT_EQ(CoGetClassObject(*c.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  S_OK);
        object = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(outer, *c.iid, &object), CLASS_E_NOAGGREGATION) << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
    }
    EXPECT_EQ(outer->Refs(), 1u);
    EXPECT_EQ(ModuleLockCount(), 0);
    outer->Release();
    EXPECT_TRUE(destroyed);
}

// ---- Connection points -----------------------------------------------------------------

class EndToEndEvents : public EndToEndTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EndToEndTest::SetUp());
        ASSERT_EQ(m_source.CoCreateInstance(CLSID_E2ESource), S_OK);
    }
    void TearDown() override {
        // Released before the base class ends COM. A test that has already released the source
        // itself loses nothing, since releasing an empty CComPtr does nothing.
        m_source.Release();
        EndToEndTest::TearDown();
    }
    LONG Raise(LONG value) {
        // Raise reports how many sinks it called. The -1 shows up in a test's comparison if the
        // callee fails without writing a count.
        LONG sinks = -1;
        EXPECT_EQ(m_source->Raise(value, &sinks), S_OK);
        return sinks;
    }
    DWORD Advise(IUnknown* sink) {
        DWORD cookie = 12345;
        EXPECT_EQ(AtlAdvise(m_source, sink, IID_IE2EEvents, &cookie), S_OK);
        return cookie;
    }
    // A sink that outlives the source, which releases its connections when it goes.
    RecordingSink& NewSink() { return *m_sinks.emplace_back(std::make_unique<RecordingSink>()); }

    // Declared before m_source: members are destroyed in reverse order, so the source and its
    // connections go first.
    std::vector<std::unique_ptr<RecordingSink>> m_sinks;
    CComPtr<IE2ESource> m_source;
};

TEST_F(EndToEndEvents, ContainerFindsItsOneConnectionPoint) {
    CComQIPtr<IConnectionPointContainer> container(m_source);
    ASSERT_TRUE(container);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IE2EEvents, &point), S_OK);
    IID iid = GUID_NULL;
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IE2EEvents);
    CComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(&back), S_OK);
    EXPECT_TRUE(back.IsEqualObject(m_source));

    CComPtr<IConnectionPoint> none;
    EXPECT_EQ(container->FindConnectionPoint(IID_IE2ETally, &none), CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(none);

    CComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* listed[2] = {};
    ULONG fetched = 0;
    // Two were asked for and one exists, so the enumerator delivers that one and says S_FALSE. The
    // entry comes with a reference, released below.
    EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(listed[0], point.p);
    listed[0]->Release();
    // Everything that could hold the source apart from the connection point is released here and
    // in the lines that follow, so the lock count of 1 after m_source is gone is due to the point
    // alone.
    points.Release();
    container.Release();
    back.Release();

    // The connection point counts on its source: it alone keeps the source alive.
    m_source.Release();
    EXPECT_EQ(ModuleLockCount(), 1);
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    point.Release();
    EXPECT_EQ(ModuleLockCount(), 0);
}

TEST_F(EndToEndEvents, EventsReachEveryAdvisedSinkAndCookiesNameTheirSlots) {
    RecordingSink &a = NewSink(), &b = NewSink(), &c = NewSink(), &d = NewSink();
    // A cookie is the number of the slot counted from 1; the enumeration at the end of this test
    // depends on the same order.
    EXPECT_EQ(Advise(&a), 1u);
    EXPECT_EQ(Advise(&b), 2u);
    EXPECT_EQ(Advise(&c), 3u);
    EXPECT_EQ(b.Refs(), 1u);  // the connection holds the sink
    EXPECT_EQ(Raise(7), 3);

    EXPECT_EQ(AtlUnadvise(m_source, IID_IE2EEvents, 2), S_OK);
    EXPECT_EQ(b.Refs(), 0u);
    EXPECT_EQ(Raise(8), 2);
    EXPECT_EQ(a.Values(), (std::vector<LONG>{7, 8}));
    EXPECT_EQ(b.Values(), (std::vector<LONG>{7}));
    EXPECT_EQ(c.Values(), (std::vector<LONG>{7, 8}));

    // 2 was valid until just now, 0 lies before the first slot, 4 is the first one never used, and
    // 99 is far beyond. A stale cookie must not disconnect anything.
    for (DWORD stale : {DWORD(2), DWORD(0), DWORD(4), DWORD(99)})
        EXPECT_EQ(AtlUnadvise(m_source, IID_IE2EEvents, stale), CONNECT_E_NOCONNECTION) << stale;
    EXPECT_EQ(Advise(&d), 2u);  // the freed slot is taken again
    EXPECT_EQ(Raise(9), 3);
    EXPECT_EQ(d.Values(), (std::vector<LONG>{9}));

    NotASink notASink;
    DWORD cookie = 12345;
    EXPECT_EQ(AtlAdvise(m_source, &notASink, IID_IE2EEvents, &cookie), CONNECT_E_CANNOTCONNECT);
    // The failed call set the cookie to 0, a number that no connection has, so a caller that
    // unadvises it anyway hits nothing.
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(notASink.Refs(), 0u);
    cookie = 12345;
    EXPECT_EQ(AtlAdvise(m_source, nullptr, IID_IE2EEvents, &cookie), E_POINTER);
    // The source has no connection point for this interface, so the call fails before the sink
    // matters.
    EXPECT_EQ(AtlAdvise(m_source, &a, IID_IE2ETally, &cookie), CONNECT_E_NOCONNECTION);

    CComPtr<IConnectionPoint> point;
    CComQIPtr<IConnectionPointContainer> container(m_source);
    ASSERT_EQ(container->FindConnectionPoint(IID_IE2EEvents, &point), S_OK);
    CComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(&connections), S_OK);
    // Room for four where three are connected, so that Next runs out and returns S_FALSE with the
    // true number.
    CONNECTDATA data[4] = {};
    ULONG fetched = 0;
    EXPECT_EQ(connections->Next(4, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    // In slot order and not in order of connection: d came last but took slot 2, which b had left.
    const IUnknown* expected[] = {&a, &d, &c};
    for (ULONG i = 0; i < fetched; ++i) {
        EXPECT_EQ(data[i].dwCookie, i + 1);
        EXPECT_EQ(data[i].pUnk, expected[i]) << "cookie " << i + 1;
        // The enumerator hands out each sink with a reference. Keeping one would leave the counts
        // above 0 in the final checks.
        data[i].pUnk->Release();
    }
    // Enumerator, point and container may each keep the source alive. They go first, so that
    // releasing m_source ends it and with it the connections.
    connections.Release();
    point.Release();
    container.Release();

    // The source lets go of its sinks when it goes.
    m_source.Release();
    EXPECT_EQ(a.Refs(), 0u);
    EXPECT_EQ(c.Refs(), 0u);
    EXPECT_EQ(d.Refs(), 0u);
}

TEST_F(EndToEndEvents, SinkMayUnadviseItselfWhileAnEventIsDelivered) {
    RecordingSink &leaving = NewSink(), &staying = NewSink();
    DWORD cookie = Advise(&leaving);
    Advise(&staying);
    HRESULT unadvised = E_FAIL;
    // Runs inside Raise, on the same thread. An object that held a plain lock during delivery
    // would hang here.
    leaving.m_onRaised = [&](LONG) { unadvised = AtlUnadvise(m_source, IID_IE2EEvents, cookie); };
    // Both sinks still get this event; the disconnection takes effect from the next one, which
    // reaches one sink.
    EXPECT_EQ(Raise(1), 2);
    EXPECT_EQ(unadvised, S_OK);
    // The delivery may hold a reference of its own while it calls the sink. Once Raise has
    // returned, that one is gone as well.
    EXPECT_EQ(leaving.Refs(), 0u);
    EXPECT_EQ(Raise(2), 1);
    EXPECT_EQ(leaving.Values(), (std::vector<LONG>{1}));
    EXPECT_EQ(staying.Values(), (std::vector<LONG>{1, 2}));
}

TEST_F(EndToEndEvents, EventsRaisedOnSeveralThreadsReachEverySinkWhileOthersComeAndGo) {
    constexpr int kRaisers = 4;
    constexpr int kChurners = 2;
    constexpr int kRounds = 200;
    RecordingSink &first = NewSink(), &second = NewSink();
    Advise(&first);
    Advise(&second);
    RecordingSink* churning[kChurners];
    // The sinks are created here, before any thread starts, because NewSink changes a vector that
    // has no lock.
    for (RecordingSink*& sink : churning) sink = &NewSink();
    std::atomic<int> failures{0};
    // Holds the threads back until all six have started, so that raising and connecting really
    // overlap.
    std::latch start(kRaisers + kChurners);
    std::vector<std::thread> threads;
    for (int t = 0; t < kRaisers; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                LONG sinks = 0;
                // Each event has a number of its own: thread 3 in round 5 raises 3 * 200 + 5 =
                // 605. The two fixed sinks are always called, and each churner has at most one
                // connection at a time, so the count lies between 2 and 4.
                if (m_source->Raise(t * kRounds + i, &sinks) != S_OK || sinks < 2 ||
                    sinks > 2 + kChurners)
                    ++failures;
            }
        });
    }
    for (int t = 0; t < kChurners; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                DWORD cookie = 0;
                // The cookie is only used if the connection was made; after a failed AtlAdvise the
                // second call is skipped.
                if (AtlAdvise(m_source, churning[t], IID_IE2EEvents, &cookie) != S_OK ||
                    AtlUnadvise(m_source, IID_IE2EEvents, cookie) != S_OK)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The order between threads is open, so the values are sorted. They must then be exactly 0 to
    // 799, which rules out lost events as well as duplicates. The churning sinks are not checked
    // for values, since what they catch depends on timing.
    for (RecordingSink* sink : {&first, &second}) {
        std::vector<LONG> values = sink->Values();
        std::sort(values.begin(), values.end());
        ASSERT_EQ(values.size(), size_t(kRaisers * kRounds));
        for (LONG i = 0; i < kRaisers * kRounds; ++i) EXPECT_EQ(values[i], i);
    }
    for (RecordingSink* sink : churning) EXPECT_EQ(sink->Refs(), 0u);
}

// ---- Threads and unloading -------------------------------------------------------------

TEST_F(EndToEndTest, DispatchCallsFromSeveralThreadsShareOneObject) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 100;
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    CComQIPtr<IDispatch> dispatch(calculator);
    ASSERT_TRUE(dispatch);
    std::atomic<int> failures{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            start.arrive_and_wait();  // the first calls race for the module's type info
            for (int i = 0; i < kCalls; ++i) {
                LPOLESTR names[] = {const_cast<LPOLESTR>(L"Multiply")};
                DISPID id = DISPID_UNKNOWN;
                // Starts as a failure, so a name lookup that fails is counted even though Invoke
                // is then skipped.
                InvokeResult r{E_FAIL, {}};
                if (dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id) == S_OK)
                    r = Invoke(dispatch, id, DISPATCH_METHOD, {t, i});
                if (r.hr != S_OK || r.result.lVal != t * i) ++failures;
            }
            CoUninitialize();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    LONG products = 0;
    EXPECT_EQ(calculator->get_Products(&products), S_OK);
    // 8 threads with 100 calls each make 800. A counter that was not updated atomically could fall
    // short of that.
    EXPECT_EQ(products, kThreads * kCalls);
}

TEST_F(EndToEndTest, ModuleUnloadsOnlyOnceEveryObjectAndClassObjectIsReleased) {
    EXPECT_FALSE(ModuleLoaded());
    // Declared first and so destroyed last: the source keeps a reference to it until the source
    // itself goes.
    RecordingSink sink;  // outlives the source that holds it
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    EXPECT_TRUE(ModuleLoaded());

    bool outerDestroyed = false;
    Outer* outer = new Outer(&outerDestroyed);
    ASSERT_EQ(outer->Aggregate(CLSID_E2ETally), S_OK);

    CComPtr<IE2ESource> source;
    ASSERT_EQ(source.CoCreateInstance(CLSID_E2ESource), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(AtlAdvise(source, &sink, IID_IE2EEvents, &cookie), S_OK);

    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_E2ECalculator, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    // Gets the factory anew for each call and releases it on return. What keeps the module loaded
    // between the two calls is therefore the lock count from LockServer and not a factory pointer.
    auto serverLock = [](BOOL lock) {
        CComPtr<IClassFactory> tallyFactory;
        ASSERT_EQ(CoGetClassObject(CLSID_E2ETally, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&tallyFactory)),
                  S_OK);
        EXPECT_EQ(tallyFactory->LockServer(lock), S_OK);
    };
    serverLock(TRUE);

    // Each holder keeps the module loaded for a different reason. They are released one by one in
    // this order, so the class factory is the last and has to hold the module alone.
    struct Holder {
        const char* what;
        std::function<void()> release;
    } holders[] = {
        {"the calculator", [&] { calculator.Release(); }},
        {"the server lock", [&] { serverLock(FALSE); }},
        {"the aggregate", [&] { outer->Release(); }},
        {"the source", [&] { source.Release(); }},
        {"the class factory", [&] { factory.Release(); }},
    };
    LONG held = static_cast<LONG>(std::size(holders));
    // Five holders, five locks: the connection to the sink adds none of its own.
    EXPECT_EQ(ModuleLockCount(), held);
    for (Holder& h : holders) {
        // Asks for unloading while the current holder still exists. The count then has to fall by
        // exactly one with each release, from 5 down to 0.
        CoFreeUnusedLibraries();
        ASSERT_TRUE(ModuleLoaded()) << "unloaded while " << h.what << " was held";
        h.release();
        EXPECT_EQ(ModuleLockCount(), --held) << "after " << h.what;
    }
    EXPECT_TRUE(outerDestroyed);
    EXPECT_EQ(sink.Refs(), 0u);
    EXPECT_TRUE(ModuleLoaded());  // nothing unloads by itself
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ModuleLoaded());

    // The next request loads it again, with fresh state.
    calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    LONG products = -1;
    EXPECT_EQ(calculator->get_Products(&products), S_OK);
    // The counter belongs to the object, so a new calculator starts at 0 whatever the earlier one
    // had counted.
    EXPECT_EQ(products, 0);
    EXPECT_EQ(ModuleLockCount(), 1);
    calculator.Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ModuleLoaded());
}

TEST_F(EndToEndTest, UnloadedModuleLeavesNoneOfItsMemoryBehind) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the leak checker of the asan preset";
#else
    // Loads and unloads several times, so that memory lost on each load adds up before the check.
    for (int round = 0; round < 3; ++round) {
        CComPtr<IE2ECalculator> calculator = NewCalculator();
        ASSERT_TRUE(calculator);
        calculator.Release();
        CoFreeUnusedLibraries();
        ASSERT_FALSE(ModuleLoaded());
    }
    // What only the module pointed to is unreachable once it is gone.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(EndToEndTest, TypeInformationStaysUsableAfterTheModuleUnloads) {
    CComPtr<IE2ECalculator> calculator = NewCalculator();
    ASSERT_TRUE(calculator);
    CComPtr<ITypeInfo> info;
    ASSERT_EQ(calculator->GetTypeInfo(0, 0, &info), S_OK);
    CComPtr<ITypeLib> library;
    ASSERT_EQ(LoadRegTypeLib(LIBID_E2EComLib, 1, 0, 0, &library), S_OK);
    // The calculator was the only object of the module here. The type information and the library
    // stay referenced across the unloading.
    calculator.Release();
    // Type information belongs to the automation library, so it holds no module lock.
    CoFreeUnusedLibraries();
    ASSERT_FALSE(ModuleLoaded());

    BSTR name = nullptr;
    EXPECT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(name), L"IE2ECalculator");
    SysFreeString(name);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Products")};
    MEMBERID id = MEMBERID_NIL;
    EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
    // The same id that the object's own IDispatch gives for Products, now read with the module
    // gone.
    EXPECT_EQ(id, 2);
    CComPtr<ITypeInfo> tally;
    EXPECT_EQ(library->GetTypeInfoOfGuid(IID_IE2ETally, &tally), S_OK);
    EXPECT_EQ(library->GetTypeInfoCount(), 8u);  // four interfaces, four classes
}

}  // namespace
