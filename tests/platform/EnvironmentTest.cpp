/*
 * Checks the wide-character environment calls against the C library's view of the same process: a
 * value written through SetEnvironmentVariableW must show up in std::getenv as UTF-8 and come back
 * unchanged through GetEnvironmentVariableW. Expansion of %NAME% references is tested on top of
 * the same variables, first for its text and then for its size results. The environment is shared
 * by the whole process, so the fixture clears the names after each test. The last test lets
 * several threads set, read and expand at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Host.h"
#include "platform/Win32.h"

namespace {

// Removes the variables a test sets, whatever the test does.
class EnvironmentTest : public ::testing::Test {
protected:
    // Passing null deletes a variable, and deleting one that was not set succeeds, so the whole
    // list can be cleared after each test. A test that sets a name outside this list has to remove
    // it itself, as the thread test does.
    void TearDown() override {
        for (const wchar_t* name : {L"CORVANE_ENV_A", L"CORVANE_ENV_B", L"CORVANE_ENV_EMPTY",
                                    L"CORVANE_ENV_WIDE", L"CORVANE_ENV_LONG"})
            SetEnvironmentVariableW(name, nullptr);
    }
};

// The count returned on success leaves out the terminator, so it serves directly as the string
// length. Values must be shorter than 256 characters: for a longer one the call returns the size
// it needs, and that would be read past the buffer.
std::wstring Get(const wchar_t* name) {
    WCHAR buffer[256];
    DWORD n = GetEnvironmentVariableW(name, buffer, 256);
    return std::wstring(buffer, n);
}

TEST_F(EnvironmentTest, SetGetAndRemoveFollowTheSizeContract) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_A", L"value"));
    EXPECT_STREQ(std::getenv("CORVANE_ENV_A"), "value");
    // The size query counts the terminator: "value" has 5 characters, so 6 are needed. A buffer of
    // 5 gets the same answer, while a buffer of 6 succeeds and returns 5, the length without the
    // terminator.
    EXPECT_EQ(GetEnvironmentVariableW(L"CORVANE_ENV_A", nullptr, 0), 6u);
    WCHAR buffer[8];
    std::wmemset(buffer, L'#', 8);
    EXPECT_EQ(GetEnvironmentVariableW(L"CORVANE_ENV_A", buffer, 5), 6u);
    EXPECT_EQ(GetEnvironmentVariableW(L"CORVANE_ENV_A", buffer, 6), 5u);
    EXPECT_EQ(std::wstring(buffer), L"value");

    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_A", nullptr));
    EXPECT_EQ(std::getenv("CORVANE_ENV_A"), nullptr);
    EXPECT_EQ(GetEnvironmentVariableW(L"CORVANE_ENV_A", buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_A", nullptr)) << "removing a missing one";
}

TEST_F(EnvironmentTest, AnEmptyValueIsNoFailure) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_EMPTY", L""));
    WCHAR buffer[4] = {L'#'};
    // A return of 0 can mean an empty value or a missing variable, and only the last error tells
    // them apart. Planting a different error first proves that the call itself stores
    // ERROR_SUCCESS.
    SetLastError(ERROR_GEN_FAILURE);
    EXPECT_EQ(GetEnvironmentVariableW(L"CORVANE_ENV_EMPTY", buffer, 4), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(buffer[0], L'\0');
}

TEST_F(EnvironmentTest, InvalidNamesAreRefused) {
    // An empty name or one containing '=' cannot be stored, so the setter reports a bad parameter.
    // The getter treats the same names as ones that do not exist.
    for (const wchar_t* name : {L"", L"A=B", L"=X"}) {
        EXPECT_FALSE(SetEnvironmentVariableW(name, L"v")) << platform::ToUtf8(name);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(GetEnvironmentVariableW(name, nullptr, 0), 0u);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
    }
    EXPECT_FALSE(SetEnvironmentVariableW(nullptr, L"v"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(EnvironmentTest, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_A", L"upper"));
    EXPECT_EQ(Get(L"corvane_env_a"), L"upper");
    // Setting under another spelling changes the existing entry and adds no second one.
    // std::getenv compares case exactly, so it finds the value under the first spelling and
    // nothing under the new one.
    ASSERT_TRUE(SetEnvironmentVariableW(L"Corvane_Env_A", L"changed"));
    EXPECT_STREQ(std::getenv("CORVANE_ENV_A"), "changed");
    EXPECT_EQ(std::getenv("Corvane_Env_A"), nullptr);
    ASSERT_TRUE(SetEnvironmentVariableW(L"corvane_env_a", nullptr));
    EXPECT_EQ(std::getenv("CORVANE_ENV_A"), nullptr);
}

TEST_F(EnvironmentTest, ValuesAreStoredAsUtf8) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_WIDE", L"caf\u00e9 \U0001F600"));
    EXPECT_STREQ(std::getenv("CORVANE_ENV_WIDE"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(Get(L"CORVANE_ENV_WIDE"), L"caf\u00e9 \U0001F600");
}

TEST_F(EnvironmentTest, ExpandsKnownReferencesAndKeepsTheRestAsWritten) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_A", L"alpha"));
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_B", L"be"));
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_EMPTY", L""));
    struct Case {
        const wchar_t* source;
        const wchar_t* expanded;
    } cases[] = {
        {L"%CORVANE_ENV_A%", L"alpha"},
        {L"x%CORVANE_ENV_A%y%CORVANE_ENV_B%z", L"xalphaybez"},
        {L"%corvane_env_b%", L"be"},
        {L"[%CORVANE_ENV_EMPTY%]", L"[]"},
        {L"%CORVANE_ENV_UNSET%", L"%CORVANE_ENV_UNSET%"},
        {L"%CORVANE_ENV_UNSET%%CORVANE_ENV_A%", L"%CORVANE_ENV_UNSET%alpha"},
        {L"100%", L"100%"},
        {L"%CORVANE_ENV_A", L"%CORVANE_ENV_A"},
        {L"%%", L"%%"},
        {L"a%%CORVANE_ENV_A%", L"a%%CORVANE_ENV_A%"},
        {L"no references", L"no references"},
        {L"", L""},
    };
    // The size must be right without a buffer and again with one.
    // "x%CORVANE_ENV_A%y%CORVANE_ENV_B%z" becomes "xalphaybez", 10 characters, so both calls
    // return 11. In "a%%CORVANE_ENV_A%" the first two percent signs pair up around an empty name,
    // which leaves the last one without a partner, so the text stays as written.
    for (const Case& c : cases) {
        std::string trace = platform::ToUtf8(c.source);
        DWORD needed = ExpandEnvironmentStringsW(c.source, nullptr, 0);
        EXPECT_EQ(needed, std::wcslen(c.expanded) + 1) << trace;
        // The '#' filler makes a missing or late terminator visible in the text comparison below.
        std::vector<WCHAR> buffer(needed + 4, L'#');
        EXPECT_EQ(ExpandEnvironmentStringsW(c.source, buffer.data(), DWORD(buffer.size())), needed)
            << trace;
        EXPECT_EQ(std::wstring(buffer.data()), c.expanded) << trace;
    }
}

TEST_F(EnvironmentTest, ExpansionIntoTooSmallABufferReturnsTheSizeAndNoPartialText) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_ENV_LONG", std::wstring(600, L'x').c_str()));
    WCHAR buffer[520];
    std::wmemset(buffer, L'#', 520);
    // The result would be 600 characters plus "\f" plus the terminator, 603 in all. With room for
    // 520 the call returns that size and leaves an empty string, and a buffer of exactly 603 is
    // enough.
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%CORVANE_ENV_LONG%\\f", buffer, 520), 603u);
    EXPECT_EQ(buffer[0], L'\0');
    std::vector<WCHAR> exact(603);
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%CORVANE_ENV_LONG%\\f", exact.data(), 603), 603u);
    EXPECT_EQ(std::wstring(exact.data()), std::wstring(600, L'x') + L"\\f");
}

// Setting grows and moves the environment array; readers must never see it half done.
TEST_F(EnvironmentTest, ThreadsReadAndChangeTheEnvironmentAtOnce) {
    constexpr int kThreads = 6, kRounds = 300;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            // Each thread has its own variable and its own failure counter, so the expected value
            // is known at every step and the environment itself is what they contend for.
            std::wstring name = L"CORVANE_ENV_THREAD_" + std::to_wstring(t);
            for (int i = 0; i < kRounds; ++i) {
                std::wstring value = std::to_wstring(t) + L"-" + std::to_wstring(i);
                if (!SetEnvironmentVariableW(name.c_str(), value.c_str())) ++failures[t];
                WCHAR buffer[64];
                DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 64);
                if (std::wstring(buffer, n) != value) ++failures[t];
                std::wstring reference = L"<%" + name + L"%>";
                n = ExpandEnvironmentStringsW(reference.c_str(), buffer, 64);
                if (n == 0 || std::wstring(buffer) != L"<" + value + L">") ++failures[t];
                // The result is not checked. The call overwrites buffer, so it has to come after
                // the comparisons.
                GetTempPathW(64, buffer);
            }
            SetEnvironmentVariableW(name.c_str(), nullptr);
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
