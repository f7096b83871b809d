/*
 * Exercises registry access by textual path: how a path is split into root and keys, how typed
 * values come back, and which failures turn into a default, a null handle or a CJException. The
 * value tests first write under kKey with SetValue and then read with the typed getters, so each
 * one builds the keys it needs. The failure tests walk the exception's error entries from the
 * first cause outwards, which fixes both the codes and their order.
 */
#include "common/JRegistry.h"

#include <gtest/gtest.h>

#include "PlatformFolder.h"
#include "common/JException.h"

namespace {

class CJRegistryTest : public testsupport::PlatformTest {};

const wchar_t kKey[] = L"HKEY_CURRENT_USER\\Software\\Quarrin\\Test";

TEST_F(CJRegistryTest, RootsAreNamedExactly) {
    // The second argument decides what a key that cannot be opened does: true throws, false
    // returns a null handle. A bare root name gives back the predefined handle itself.
    HKEY root = CJRegistry::RegOpenRegKey(L"HKEY_CURRENT_USER", true, false, false);
    EXPECT_EQ(root, HKEY_CURRENT_USER);
    try {
        // Root names are matched case-sensitively, and a bad root throws even though the flag here
        // asks for no exception.
        CJRegistry::RegOpenRegKey(L"hkey_current_user\\Software", false, false, false);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_PARAMETER));
    }
    EXPECT_EQ(CJRegistry::RegOpenRegKey(L"HKEY_CURRENT_USER\\Missing", false, false, false), nullptr);
    try {
        CJRegistry::RegOpenRegKey(L"HKEY_CURRENT_USER\\Missing", true, false, false);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_OPEN_REGISTRY_KEY));
        // Both the library code and the underlying Win32 error are in the same chain, so a caller
        // can test for either.
        EXPECT_TRUE(e.HasErrorCode(L"errorcode", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
        EXPECT_EQ(e.GetLastEntry(true)->FindChildren(L"Registrykey")[0]->value, L"HKEY_CURRENT_USER\\Missing");
    }
}

TEST_F(CJRegistryTest, ValuesRoundTripAndPathsIgnoreEmptyParts) {
    // None of these keys has to exist beforehand, because SetValue creates the whole path,
    // including the intermediate Deep.
    CJRegistry::SetValue(std::wstring(kKey) + L"\\Deep\\er", L"Name", L"text");
    CJRegistry::SetValue(kKey, L"Number", DWORD(42));
    EXPECT_EQ(CJRegistry::GetStringValue(L"HKEY_CURRENT_USER\\\\Software\\Quarrin\\Test\\Deep\\er\\", L"Name"), L"text");
    EXPECT_EQ(CJRegistry::GetDWORDValue(kKey, L"Number", 7), 42u);
    EXPECT_EQ(CJRegistry::GetDWORDValue(kKey, L"Missing", 7), 7u);
    EXPECT_EQ(CJRegistry::GetStringValue(kKey, L"Missing", L"fallback"), L"fallback");
    // Number holds a DWORD, so the string getter returns the fallback rather than the text 42.
    EXPECT_EQ(CJRegistry::GetStringValue(kKey, L"Number", L"fallback"), L"fallback");
    // Value names ignore case, unlike root names.
    EXPECT_TRUE(CJRegistry::Exists(kKey, L"NUMBER"));
    EXPECT_FALSE(CJRegistry::Exists(kKey, L"None"));
    EXPECT_TRUE(CJRegistry::Exists(kKey));
    // Only direct children are listed, so er below Deep does not appear.
    EXPECT_EQ(CJRegistry::GetSubKeyNames(kKey), std::vector<std::wstring>{L"Deep"});
    auto values = CJRegistry::GetValueNames(kKey, REG_DWORD);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].first, L"Number");
    EXPECT_TRUE(CJRegistry::GetSubKeyNames(L"HKEY_CURRENT_USER\\Nothing").empty());
}

TEST_F(CJRegistryTest, FailureChainsOfValuesOfTheWrongType) {
    CJRegistry::SetValue(kKey, L"Text", L"not a number");
    EXPECT_EQ(CJRegistry::GetDWORDValue(kKey, L"Text", 5), 5u);
    try {
        // The fourth argument turns the quiet fallback of the call above into an exception for the
        // same stored value.
        CJRegistry::GetDWORDValue(kKey, L"Text", 5, true);
        FAIL();
    } catch (const CJException& e) {
        auto entries = e.Root().FindChildren(L"errorentry");
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(CJException::GetErrorCode(entries[0]), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        EXPECT_EQ(CJException::GetErrorCode(entries[1]), ERR_READ_REGISTRY_VALUE);
        EXPECT_EQ(entries[1]->FindChildren(L"Registrykey")[0]->value, std::wstring(kKey) + L"\\Text");
    }
    try {
        CJRegistry::GetStringValue(L"HKEY_CURRENT_USER\\Absent", L"V");
        FAIL();
    } catch (const CJException& e) {
        // System entry, the key's 2004 entry, its 1005, then 2014 with both contexts, then 1005.
        auto entries = e.Root().FindChildren(L"errorentry");
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(CJException::GetErrorCode(entries[1]), ERR_OPEN_REGISTRY_KEY);
        EXPECT_EQ(CJException::GetErrorCode(entries[3]), ERR_READ_REGISTRY_VALUE);
        EXPECT_EQ(entries[3]->FindChildren(L"bUse64bitHive")[0]->value, L"0");
        EXPECT_EQ(CJException::GetErrorCode(entries[4]), ERR_STACKTRACE);
    }
}

}  // namespace
