/*
 * Checks basic helpers of the platform layer: UTF-8 conversion in both directions, the platform
 * folder, GUID parsing at compile time and the HRESULT macros.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "PlatformFolder.h"
#include "platform/Host.h"
#include "platform/Types.h"

namespace {

TEST(Utf8, RoundTripsEveryPlane) {
    // Holds characters of one, two, three and four UTF-8 bytes, so each encoded length is used
    // once.
    std::wstring text = L"a\u00e9\u20ac\U0001F600z";
    EXPECT_EQ(platform::ToUtf8(text), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_EQ(platform::FromUtf8(platform::ToUtf8(text)), text);
}

// Each byte that cannot belong to a valid sequence gives its own U+FFFD, but a valid start cut off
// by the end of the text, E2 82, gives just one.
TEST(Utf8, InvalidInputBecomesReplacementCharacters) {
    struct Case {
        const char* bytes;
        std::wstring expected;
    } cases[] = {
        {"a\xFF"
         "b",
         L"a\uFFFDb"},                    // never valid
        {"\xC0\xAF", L"\uFFFD\uFFFD"},    // overlong slash
        {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},  // overlong: every byte
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xE2\x82", L"\uFFFD"},          // truncated at the end
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FromUtf8(c.bytes), c.expected) << c.bytes;
    EXPECT_EQ(platform::ToUtf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(PlatformFolder, FollowsTheEnvironmentAndIsCreated) {
    testsupport::ScopedPlatformFolder folder;
    std::string nested = folder.Path() + "/a/b";
    ::setenv("CORVANE_PLATFORM_DIR", nested.c_str(), 1);
    EXPECT_EQ(platform::PlatformDirectory(), nested);
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    // The mask drops the file type bits; only the owner may have access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Guid, MakeGuidParsesRegistryText) {
    constexpr GUID g = MakeGUID("1916FD5E-BE5A-4698-A99A-A77ADA18B491");
    static_assert(g.Data1 == 0x1916FD5E && g.Data2 == 0xBE5A && g.Data3 == 0x4698);
    static_assert(g.Data4[0] == 0xA9 && g.Data4[7] == 0x91);
    EXPECT_NE(std::hash<GUID>{}(g), std::hash<GUID>{}(GUID_NULL));
    EXPECT_TRUE(GUID_NULL < g);
}

TEST(HResult, FromWin32) {
    // Failure bit, facility 7 and code 2 combine to 0x80070002. Zero must stay S_OK, without those
    // bits.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT(0x80070002u));
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_EQ(HRESULT_FROM_WIN32(0x80004005u), E_FAIL);  // already an HRESULT
    EXPECT_EQ(MAKE_HRESULT(1, FACILITY_ITF, 0x5D53), HRESULT(0x80045D53u));
}

}  // namespace
