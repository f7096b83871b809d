/*
 * Runs registrar scripts through CRegObject against a registry of the test's own, then checks the
 * outcome with plain registry calls instead of asking the registrar. Register and Unregister both
 * go through Registrar(), which rebuilds the replacements first, so a script meets the same set on
 * each call. The small readers turn a missing key, a missing value and a value of another type
 * into an empty result, which lets a test compare in one step. Bad scripts are judged by the
 * HRESULT, by the absence of keys from an earlier valid block and by the thread's error
 * information.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PlatformFolder.h"
#include "atl/ComPtr.h"
#include "atl/Registrar.h"
#include "platform/Com.h"
#include "platform/Registry.h"

namespace {

// Opens for reading only, so the probe never creates the key it asks about. A failure to open for
// another reason also counts as absent.
bool KeyExists(HKEY root, const std::wstring& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// A null name reads the key's default value. The result is empty unless the value exists, is
// REG_SZ and fits the buffer, so a test that expects std::nullopt accepts a missing key as well as
// a missing value.
std::optional<std::wstring> ReadString(HKEY root, const std::wstring& path,
                                       const wchar_t* name = nullptr) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
    wchar_t buffer[512];
    // size goes in as the capacity in bytes, not in characters.
    DWORD type = 0, size = sizeof buffer;
    LSTATUS status =
        RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::wstring(buffer);
}

std::optional<DWORD> ReadDword(HKEY root, const std::wstring& path, const wchar_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0, type = 0, size = sizeof value;
    LSTATUS status =
        RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

// Creates the key with any missing parents, or opens it and leaves its other values alone; the
// tests use it to play another writer beside the registrar. ASSERT_EQ returns from this helper
// only, so a failed write is recorded but the calling test runs on.
void WriteString(HKEY root, const std::wstring& path, const wchar_t* name,
                 const std::wstring& text) {
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &h, nullptr));
    // The byte count includes the terminating null, so a one-character text is written as two
    // wchar_t.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
    RegCloseKey(h);
}

// The class script of the system's pattern, with the module's replacements.
const wchar_t* const kClassScript =
    LR"(
HKCR
{
    Corvane.Test.1 = s 'Test Class'
    {
        CLSID = s '{11111111-2222-3333-4444-555555555555}'
    }
    NoRemove CLSID
    {
        ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Test Class'
        {
            val AppID = s '%APPID%'
            ProgID = s 'Corvane.Test.1'
            Programmable
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
        }
    }
}
HKLM
{
    NoRemove SOFTWARE
    {
        NoRemove Quarrin
        {
            NoRemove ClientSync
            {
                ForceRemove {11111111-2222-3333-4444-555555555555} { val Name = s 'Test Sync' }
            }
        }
    }
}
)";

const std::wstring kClassKey = L"CLSID\\{11111111-2222-3333-4444-555555555555}";
const std::wstring kClientSync = L"SOFTWARE\\Quarrin\\ClientSync";

// The description of the thread's error information ("<none>" without any).
std::wstring ErrorDescription() {
    CComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) != S_OK || !info) return L"<none>";
    BSTR description = nullptr;
    info->GetDescription(&description);
    std::wstring text = description ? description : L"";
    SysFreeString(description);
    return text;
}

// m_registrar lives for one test, but its replacements only until the next Registrar() call.
class RegistrarTest : public testsupport::PlatformTest {
protected:
    HRESULT Register(const wchar_t* script) { return Registrar().StringRegister(script); }
    HRESULT Unregister(const wchar_t* script) { return Registrar().StringUnregister(script); }
    // A test that needs one more replacement adds it to the returned reference and calls
    // StringRegister itself, because going through Register would clear it again.
    CRegObject& Registrar() {
        m_registrar.ClearReplacements();
        m_registrar.AddReplacement(L"APPID", L"{AAAAAAAA-0000-0000-0000-000000000001}");
        m_registrar.AddReplacement(L"Module", L"/opt/corvane/libtest.so");
        return m_registrar;
    }
    CRegObject m_registrar;
};

}  // namespace

TEST_F(RegistrarTest, RegistersKeysDefaultValuesNamedValuesAndEmptyKeys) {
    ASSERT_EQ(S_OK, Register(kClassScript));
    EXPECT_EQ(L"Test Class", ReadString(HKEY_CLASSES_ROOT, L"Corvane.Test.1"));
    EXPECT_EQ(L"{11111111-2222-3333-4444-555555555555}",
              ReadString(HKEY_CLASSES_ROOT, L"Corvane.Test.1\\CLSID"));
    EXPECT_EQ(L"Test Class", ReadString(HKEY_CLASSES_ROOT, kClassKey));
    // %APPID% and %MODULE% are matched whatever the case the replacement was added in.
    EXPECT_EQ(L"{AAAAAAAA-0000-0000-0000-000000000001}",
              ReadString(HKEY_CLASSES_ROOT, kClassKey, L"AppID"));
    EXPECT_EQ(L"/opt/corvane/libtest.so",
              ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32"));
    EXPECT_EQ(L"Free",
              ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32", L"ThreadingModel"));
    // Programmable has no value in the script, so its existence is all there is to check.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kClassKey + L"\\Programmable"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + kClassKey));  // the view
    EXPECT_EQ(L"Test Sync",
              ReadString(HKEY_LOCAL_MACHINE,
                         kClientSync + L"\\{11111111-2222-3333-4444-555555555555}", L"Name"));
}

// Each case sets either text or number, and that decides which reader is used; a null value name
// means the default value of K. The numbers pin the accepted forms: '0x1F' is 1 * 16 + 15 = 31,
// and 4294967295 is the largest DWORD. In text, a doubled quote gives one quote and %% gives one
// percent sign.
TEST_F(RegistrarTest, ValueKindsQuotingAndReplacementsConvertAsWritten) {
    struct Case {
        const wchar_t* script;
        const wchar_t* value;
        std::optional<std::wstring> text;
        std::optional<DWORD> number;
    } cases[] = {
        {LR"(HKCU { K { val V = d '42' } })", L"V", {}, 42u},
        {LR"(HKCU { K { val V = d '0x1F' } })", L"V", {}, 31u},
        {LR"(HKCU { K { val V = d '4294967295' } })", L"V", {}, 0xFFFFFFFFu},
        {LR"(HKCU { K { val V = s 'it''s' } })", L"V", L"it's", {}},
        {LR"(HKCU { K { val V = s '100%%' } })", L"V", L"100%", {}},
        {LR"(HKCU { K { val V = s '%appid%-%Module_Raw%' } })",
         L"V",
         L"{AAAAAAAA-0000-0000-0000-000000000001}-raw",
         {}},
        {LR"(HKCU { K { val 'Spaced Name' = s 'x' } })", L"Spaced Name", L"x", {}},
        {LR"(HKEY_CURRENT_USER { 'K' { val V = s 'long root' } })", L"V", L"long root", {}},
        {LR"(hkcu { K = s 'default' {} })", nullptr, L"default", {}},
    };
    for (const Case& c : cases) {
        CRegObject& registrar = Registrar();
        // Has to come after Registrar(), which clears the set. %Module_Raw% must resolve to this
        // entry and not to the shorter Module.
        registrar.AddReplacement(L"MODULE_RAW", L"raw");
        EXPECT_EQ(S_OK, registrar.StringRegister(c.script)) << c.script;
        if (c.text) {
            EXPECT_EQ(c.text, ReadString(HKEY_CURRENT_USER, L"K", c.value)) << c.script;
        } else {
            EXPECT_EQ(c.number, ReadDword(HKEY_CURRENT_USER, L"K", c.value)) << c.script;
        }
        // K goes after each case, so that a value left by one case cannot satisfy the next.
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, L"K"));
    }
}

// Two hex digits of either case make one byte, in the order written: '00ff10Ab' gives the four
// bytes 00, FF, 10 and AB.
TEST_F(RegistrarTest, BinaryValuesAreHexBytes) {
    ASSERT_EQ(S_OK, Register(LR"(HKCU { K { val B = b '00ff10Ab' } })"));
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, L"K", 0, KEY_READ, &h));
    // Room for eight bytes where four are expected, so a value that came out somewhat too long is
    // still read and then caught by the size check.
    BYTE data[8] = {};
    DWORD type = 0, size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(h, L"B", nullptr, &type, data, &size));
    RegCloseKey(h);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    ASSERT_EQ(4u, size);
    EXPECT_EQ(0x00, data[0]);
    EXPECT_EQ(0xFF, data[1]);
    EXPECT_EQ(0x10, data[2]);
    EXPECT_EQ(0xAB, data[3]);
}

// The class key is marked ForceRemove, so the second run deletes it with its subtree and builds it
// anew, which loses ByHand and Extra. Corvane.Test.1 has no such mark and is written in place: its
// default value is put back and the foreign value ByHand stays.
TEST_F(RegistrarTest, SecondRegistrationRewritesForceRemoveKeysAndWritesOverOthers) {
    ASSERT_EQ(S_OK, Register(kClassScript));
    WriteString(HKEY_CLASSES_ROOT, kClassKey, L"ByHand", L"x");
    WriteString(HKEY_CLASSES_ROOT, kClassKey + L"\\Extra", nullptr, L"x");
    WriteString(HKEY_CLASSES_ROOT, L"Corvane.Test.1", L"ByHand", L"kept");
    WriteString(HKEY_CLASSES_ROOT, L"Corvane.Test.1", nullptr, L"changed by hand");
    ASSERT_EQ(S_OK, Register(kClassScript));
    EXPECT_EQ(std::nullopt, ReadString(HKEY_CLASSES_ROOT, kClassKey, L"ByHand"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey + L"\\Extra"));
    EXPECT_EQ(L"Test Class", ReadString(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_EQ(L"kept", ReadString(HKEY_CLASSES_ROOT, L"Corvane.Test.1", L"ByHand"));
    EXPECT_EQ(L"Test Class", ReadString(HKEY_CLASSES_ROOT, L"Corvane.Test.1"));
}

// The first two writes are neighbours under the NoRemove keys. They are made before registration,
// so the test also shows that registering leaves them alone.
TEST_F(RegistrarTest, UnregistrationKeepsNoRemoveKeysAndOtherWritersSubkeys) {
    WriteString(HKEY_CLASSES_ROOT, L"CLSID\\{99999999-0000-0000-0000-000000000000}", nullptr,
                L"another class");
    WriteString(HKEY_LOCAL_MACHINE, kClientSync + L"\\{99999999-0000-0000-0000-000000000000}",
                L"Name", L"another sync");
    ASSERT_EQ(S_OK, Register(kClassScript));
    // Someone else's subkey under a key the script would otherwise remove.
    WriteString(HKEY_CLASSES_ROOT, L"Corvane.Test.1\\Foreign", nullptr, L"x");
    ASSERT_EQ(S_OK, Unregister(kClassScript));

    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{99999999-0000-0000-0000-000000000000}"));
    EXPECT_FALSE(
        KeyExists(HKEY_LOCAL_MACHINE, kClientSync + L"\\{11111111-2222-3333-4444-555555555555}"));
    EXPECT_EQ(L"another sync",
              ReadString(HKEY_LOCAL_MACHINE,
                         kClientSync + L"\\{99999999-0000-0000-0000-000000000000}", L"Name"));
    // Corvane.Test.1 is not marked NoRemove, yet it must outlive the run because Foreign hangs
    // under it; only the script's own subkey goes.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Corvane.Test.1\\CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"Corvane.Test.1\\Foreign"));

    // Unregistering again, with nothing left to remove, succeeds and keeps the rest.
    EXPECT_EQ(S_OK, Unregister(kClassScript));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kClientSync));
}

// NoRemove protects the key, not the values the script put there: Mine goes, while Theirs, which
// the script does not mention, stays.
TEST_F(RegistrarTest, UnregistrationRemovesNamedValuesFromKeysItKeeps) {
    const wchar_t* script = LR"(HKCU { NoRemove Shared { val Mine = s 'x' } })";
    ASSERT_EQ(S_OK, Register(script));
    WriteString(HKEY_CURRENT_USER, L"Shared", L"Theirs", L"y");
    ASSERT_EQ(S_OK, Unregister(script));
    EXPECT_EQ(std::nullopt, ReadString(HKEY_CURRENT_USER, L"Shared", L"Mine"));
    EXPECT_EQ(L"y", ReadString(HKEY_CURRENT_USER, L"Shared", L"Theirs"));
}

// Old has a subkey, so deleting the bare key would not be enough. New follows on the same line to
// show that Delete takes one name and the script then goes on.
TEST_F(RegistrarTest, DeleteRemovesAKeyTreeAtRegistration) {
    WriteString(HKEY_CURRENT_USER, L"Software\\Old\\Deep", L"V", L"x");
    const wchar_t* script = LR"(HKCU { NoRemove Software { Delete Old  New = s 'n' } })";
    ASSERT_EQ(S_OK, Register(script));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Old"));
    EXPECT_EQ(L"n", ReadString(HKEY_CURRENT_USER, L"Software\\New"));
}

// The valid first block precedes the deep one, so finding Written would mean that keys were
// written before the whole script was checked. The root does not count as a level: 128 nested K
// keys inside HKCU pass and 129 fail.
TEST_F(RegistrarTest, KeysNestedBeyondTheLimitFailCleanlyAndTheLimitItselfRegisters) {
    // With levels = 2 the second block reads HKCU { K { K { } } }.
    auto nested = [](int levels) {
        std::wstring script = L"HKCU { Written = s 'x' }\nHKCU {";
        for (int i = 0; i < levels; ++i) script += L" K {";
        for (int i = 0; i < levels; ++i) script += L" }";
        return script + L" }";
    };
    for (int levels : {129, 10000, 20000}) {
        // Clears what an earlier round left, so that the description read below comes from this
        // call.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(DISP_E_EXCEPTION, Register(nested(levels).c_str())) << levels;
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Written")) << levels;
        std::wstring text = ErrorDescription();
        EXPECT_NE(std::wstring::npos, text.find(L"nested deeper than 128 levels")) << text;
    }
    EXPECT_EQ(S_OK, Register(nested(128).c_str()));
    std::wstring deepest;
    for (int i = 0; i < 128; ++i) deepest += i == 0 ? L"K" : L"\\K";
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, deepest.c_str()));
    EXPECT_EQ(S_OK, Unregister(nested(128).c_str()));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"K"));
}

TEST_F(RegistrarTest, BadScriptWritesNothingAndNamesTheLine) {
    const wchar_t* bad[] = {
        L"HKCU { Written = s 'x' }\nHKCU { Other = s 'y' ",             // missing brace
        L"HKCU { Written = s 'x' }\nHKXX { Other }",                    // unknown root
        L"HKCU { Written = s 'x' }\nHKCU { Other = q 'y' }",            // unknown type
        L"HKCU { Written = s 'x' }\nHKCU { Other = s '%NOPE%' }",       // unknown replacement
        L"HKCU { Written = s 'x' }\nHKCU { Other = s 'unterminated }",  // open quote
        L"HKCU { Written = s 'x' }\nHKCU { Other { val N = d '12a' } }",
        L"HKCU { Written = s 'x' }\nHKCU { Other { val N = d '0x100000000' } }",
        L"HKCU { Written = s 'x' }\nHKCU { Other { val N = b 'abc' } }",
        L"HKCU { Written = s 'x' }\nHKCU { Other { val = s 'x' } }",
    };
    for (const wchar_t* script : bad) {
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(DISP_E_EXCEPTION, Register(script)) << script;
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Written")) << script;
        std::wstring text = ErrorDescription();
        EXPECT_NE(std::wstring::npos, text.find(L"line 2")) << text;
    }
}
