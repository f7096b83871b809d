/*
 * Checks the Win32 resource functions against two loaded modules whose resources are known in
 * advance. The fixture loads both modules before a test and frees them after it; tests find a
 * resource by type, name and sometimes language, then compare its content through Bytes or
 * LoadStringW. Failed lookups are told apart by the last error, which is set to 0 first so that an
 * old code cannot pass for a new one. Handles of found resources are valid only while their module
 * stays loaded.
 */
#include <gtest/gtest.h>

#include <string>

#include "../modules/plaincom/PlainComTestSupport.h"
#include "platform/Win32.h"

namespace {

// The resources of the plaincom modules are listed in tests/modules/plaincom/*.list.
class ResourceTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs, possibly with one or
    // both handles null.
    void SetUp() override {
        m_module = LoadLibraryW(plaincom_test::WideLibraryPath(kPlainComFileName).c_str());
        ASSERT_NE(m_module, nullptr) << platform::LastLoadLibraryError();
        m_broken = LoadLibraryW(plaincom_test::WideLibraryPath(kPlainComBrokenFileName).c_str());
        ASSERT_NE(m_broken, nullptr) << platform::LastLoadLibraryError();
    }
    void TearDown() override {
        if (m_module) FreeLibrary(m_module);
        if (m_broken) FreeLibrary(m_broken);
    }

    // The bytes of a found resource, through the whole Win32 sequence.
    static std::string Bytes(HMODULE module, HRSRC found) {
        // The explicit size keeps zero bytes inside the string. The text "<no bytes>" separates a
        // null pointer from a resource of length zero, so the empty RCDATA 2 passes only if
        // LockResource returns a real pointer for it.
        HGLOBAL loaded = LoadResource(module, found);
        EXPECT_NE(loaded, nullptr);
        auto* bytes = static_cast<const char*>(LockResource(loaded));
        DWORD size = SizeofResource(module, found);
        return bytes ? std::string(bytes, size) : "<no bytes>";
    }

    HMODULE m_module = nullptr;
    HMODULE m_broken = nullptr;
};

std::string AllByteValues() {
    std::string bytes;
    // The 256 values include zero, carriage return and line feed, so data cut at a terminator or
    // changed by line break conversion would not match.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

TEST_F(ResourceTest, FindsResourcesByNumericAndStringTypesAndNames) {
    const std::string schema =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<schema>\r\n</schema>\r\n";
    // A string of the form "#10" means the number 10, which is RT_RCDATA, so the first two rows
    // reach the same resource. Other string types and names match without regard to letter case.
    struct Case {
        LPCWSTR type;
        LPCWSTR name;
        std::string bytes;
    } cases[] = {
        {RT_RCDATA, MAKEINTRESOURCEW(1), AllByteValues()},
        {L"#10", L"#1", AllByteValues()},
        {RT_RCDATA, MAKEINTRESOURCEW(2), ""},
        {L"RT_RCDATA", MAKEINTRESOURCEW(4), schema},
        {L"rt_rcdata", L"#4", schema},
        {L"GREETING", L"HELLO", "hello"},
        {L"greeting", L"Hello", "hello"},
        {L"GENERATED", MAKEINTRESOURCEW(7), "made by the build"},
    };
    for (const Case& c : cases) {
        // FindResourceW takes the name before the type, while FindResourceExW takes the type
        // first.
        HRSRC found = FindResourceW(m_module, c.name, c.type);
        ASSERT_NE(found, nullptr) << c.bytes;
        EXPECT_EQ(Bytes(m_module, found), c.bytes);
    }
}

TEST_F(ResourceTest, TypeNamedRtRcdataIsNotTheNumericType) {
    // plaincom has "RT_RCDATA" 4 and RCDATA 1 and 2; plaincom_broken has RCDATA 4 only.
    SetLastError(0);
    // The numeric type exists in this module, just not with number 4, so the error is about the
    // name. In the other module the string type is absent altogether, so there it is about the
    // type.
    EXPECT_EQ(FindResourceW(m_module, MAKEINTRESOURCEW(4), RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));

    EXPECT_NE(FindResourceW(m_broken, MAKEINTRESOURCEW(4), RT_RCDATA), nullptr);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(m_broken, MAKEINTRESOURCEW(4), L"RT_RCDATA"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

TEST_F(ResourceTest, MissingResourcesGiveTheirErrors) {
    // The error tells how far the search came: no resources in the module at all, no such type, or
    // no such name under a type that exists. "#abc" is not a number and ends as a name that is not
    // found.
    struct Case {
        HMODULE module;
        LPCWSTR type;
        LPCWSTR name;
        DWORD error;
    } cases[] = {
        {m_module, RT_VERSION, MAKEINTRESOURCEW(1), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {m_module, L"NOSUCHTYPE", MAKEINTRESOURCEW(1), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {m_module, RT_RCDATA, MAKEINTRESOURCEW(99), ERROR_RESOURCE_NAME_NOT_FOUND},
        {m_module, L"GREETING", L"NOSUCHNAME", ERROR_RESOURCE_NAME_NOT_FOUND},
        {m_module, L"GREETING", L"#abc", ERROR_RESOURCE_NAME_NOT_FOUND},
        {nullptr, RT_RCDATA, MAKEINTRESOURCEW(1), ERROR_RESOURCE_DATA_NOT_FOUND},  // the program
        {GetModuleHandleW(L"libcorvane_platform.so"), RT_RCDATA, MAKEINTRESOURCEW(1),
         ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The address of a local variable is a non-null handle that no lookup returned; it must be
    // refused with null and size 0.
    int notAResource = 0;
    EXPECT_EQ(LoadResource(m_module, reinterpret_cast<HRSRC>(&notAResource)), nullptr);
    EXPECT_EQ(SizeofResource(m_module, reinterpret_cast<HRSRC>(&notAResource)), 0u);
}

TEST_F(ResourceTest, LanguageIsExactElseNeutralElseAny) {
    // Asking for HELLO in 1031 finds that very entry, while 1033 has none and falls back to
    // language 0. BONJOUR has neither 1033 nor 0, so the 1036 entry is taken.
    struct Case {
        LPCWSTR name;
        WORD language;
        std::string bytes;
    } cases[] = {
        {L"HELLO", 1031, "hallo"},      // exact
        {L"HELLO", 1033, "hello"},      // neutral
        {L"HELLO", 0, "hello"},         // neutral asked for
        {L"BONJOUR", 1033, "bonjour"},  // only 1036 exists
    };
    for (const Case& c : cases) {
        HRSRC found = FindResourceExW(m_module, L"GREETING", c.name, c.language);
        ASSERT_NE(found, nullptr) << c.bytes;
        EXPECT_EQ(Bytes(m_module, found), c.bytes) << c.language;
    }
    HRSRC found = FindResourceW(m_module, L"BONJOUR", L"GREETING");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Bytes(m_module, found), "bonjour");
}

TEST_F(ResourceTest, LoadStringConvertsCutsAndLendsTheText) {
    wchar_t buffer[64];
    EXPECT_EQ(LoadStringW(m_module, 100, buffer, 64), 16);
    EXPECT_STREQ(buffer, L"Plain calculator");  // the file's final line break is dropped
    // The length counts wchar_t units without the terminator: five letters, a space, the euro
    // sign, a space and one emoji make 9. This needs a wchar_t that holds the emoji in one unit.
    EXPECT_EQ(LoadStringW(m_module, 101, buffer, 64), 9);
    EXPECT_STREQ(buffer, L"Gr\u00fc\u00dfe \u20ac \U0001F600");

    // Room for 6 characters means 5 of text and the terminator.
    EXPECT_EQ(LoadStringW(m_module, 100, buffer, 6), 5);
    EXPECT_STREQ(buffer, L"Plain");

    // With a buffer length of 0 the function stores a pointer to the module's own text instead of
    // copying. The caller must not free it and should go by the returned length, as the comparison
    // with 16 characters does.
    const wchar_t* lent = nullptr;
    EXPECT_EQ(LoadStringW(m_module, 100, reinterpret_cast<LPWSTR>(&lent), 0), 16);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(std::wstring(lent, 16), L"Plain calculator");
    EXPECT_EQ(LoadStringW(m_module, 100, reinterpret_cast<LPWSTR>(&lent), 0), 16);

    SetLastError(0);
    // The marker shows that a failed load still writes an empty string into the buffer.
    buffer[0] = L'x';
    EXPECT_EQ(LoadStringW(m_module, 999, buffer, 64), 0);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST_F(ResourceTest, ResourcesGoAwayWithTheirModule) {
    HRSRC found = FindResourceW(m_module, MAKEINTRESOURCEW(1), RT_RCDATA);
    ASSERT_NE(found, nullptr);
    HMODULE module = m_module;
    ASSERT_TRUE(FreeLibrary(m_module));
    // Cleared so that TearDown does not free the module a second time.
    m_module = nullptr;
    // Any other reference would keep the module loaded and make the checks below meaningless.
    ASSERT_EQ(GetModuleHandleW(L"plaincom.so"), nullptr);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
    EXPECT_EQ(LoadResource(module, found), nullptr);
}

}  // namespace
