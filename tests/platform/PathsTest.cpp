/*
 * Checks how the platform layer translates and reports paths: Windows spellings to POSIX text,
 * full paths, short and long names, the temporary folder and the current directory. Tests on the
 * PathsTest fixture run once for each path spelling and work in a scratch folder, while the plain
 * tests are tables that need no files. The current directory and TMPDIR belong to the whole
 * process, so the fixture saves them before each test and puts them back afterwards. Many cases
 * also check the Windows size rule: a call that lacks room returns the length with the terminator,
 * a successful one the length without it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "PathForms.h"
#include "platform/Win32.h"

namespace {

using testsupport::InForm;
using testsupport::PathForm;
using testsupport::WriteBytes;

// Expected values use this form whatever spelling the test runs with, since the current directory
// is reported with backslashes and no long-path prefix.
std::wstring Backslashed(const std::string& posixPath) {
    return InForm(posixPath, PathForm::Windows);
}

// The system reports the current directory with symbolic links resolved, so a scratch folder
// reached through a link would not match its own name without this step.
std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    EXPECT_NE(::realpath(path.c_str(), buffer), nullptr) << path;
    return buffer;
}

// Restores the current directory and TMPDIR that a test changes.
class PathsTest : public testsupport::PathFormTest {
protected:
    void SetUp() override {
        char buffer[PATH_MAX];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        m_cwd = buffer;
        // Copies the text, as a test may replace the variable. If TMPDIR is unset the member stays
        // empty, which TearDown must tell apart from a variable set to "".
        if (const char* tmp = std::getenv("TMPDIR")) m_tmpdir = tmp;
    }
    // Runs after a failed assertion in the test body too, so the next test starts from the saved
    // state.
    void TearDown() override {
        EXPECT_EQ(::chdir(m_cwd.c_str()), 0);
        if (m_tmpdir)
            ::setenv("TMPDIR", m_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::string m_cwd;
    std::optional<std::string> m_tmpdir;
};
CORVANE_ALL_PATH_FORMS(PathsTest);

// The long-path prefix is removed before the rest is judged, so a drive letter or UNC behind it is
// refused just as without it. UNC is matched in either case and with either separator. Wildcards
// pass through unchanged, and a relative path stays relative.
TEST(ToPosixPath, MapsWindowsFormsAndRefusesDrivesAndServers) {
    struct Case {
        const wchar_t* input;
        DWORD error;
        const char* output;
    } cases[] = {
        {L"\\home\\u\\x", ERROR_SUCCESS, "/home/u/x"},
        {L"/home/u/x", ERROR_SUCCESS, "/home/u/x"},
        {L"\\home/u\\x", ERROR_SUCCESS, "/home/u/x"},
        {L"\\\\?\\\\home\\u", ERROR_SUCCESS, "/home/u"},
        {L"dir\\file", ERROR_SUCCESS, "dir/file"},
        {L"caf\u00e9", ERROR_SUCCESS, "caf\xC3\xA9"},
        {L"a*b?", ERROR_SUCCESS, "a*b?"},
        {L"", ERROR_PATH_NOT_FOUND, ""},
        {L"C:\\x", ERROR_PATH_NOT_FOUND, ""},
        {L"z:x", ERROR_PATH_NOT_FOUND, ""},
        {L"\\\\?\\C:\\x", ERROR_PATH_NOT_FOUND, ""},
        {L"\\\\server\\share", ERROR_BAD_NETPATH, ""},
        {L"//server/share", ERROR_BAD_NETPATH, ""},
        {L"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH, ""},
        {L"\\\\?\\unc/server/share", ERROR_BAD_NETPATH, ""},
    };
    for (const Case& c : cases) {
        // Starts with old content to show that a refusal empties the output.
        std::string out = "stale";
        EXPECT_EQ(platform::ToPosixPath(c.input, out), c.error) << platform::ToUtf8(c.input);
        EXPECT_EQ(out, c.output) << platform::ToUtf8(c.input);
    }
    std::string out;
    // The explicit length of 3 keeps the null inside the view; built from the bare literal it
    // would end after "a" and be a valid name.
    EXPECT_EQ(platform::ToPosixPath(std::wstring_view(L"a\0b", 3), out), DWORD(ERROR_INVALID_NAME));
}

// One ENOENT has two Windows meanings, so the function needs the path as well: if the parent
// folder exists the file is missing, otherwise the folder is. A bare name without a folder part
// counts as a missing file. The error number is passed in directly, so no file call has to fail
// first.
TEST_P(PathsTest, Win32ErrorForPathTellsAMissingFolderFromAMissingFile) {
    EXPECT_EQ(platform::Win32ErrorForPath(ENOENT, Posix("missing")), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(platform::Win32ErrorForPath(ENOENT, Posix("missing/file")),
              DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(platform::Win32ErrorForPath(ENOENT, "relative"), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(platform::Win32ErrorForPath(EACCES, Posix("x")), DWORD(ERROR_ACCESS_DENIED));
}

// Dots are resolved in the text, and ".." at the root stays at the root. A trailing separator is
// kept and means there is no file part, while "\a\b\.." ends without one and yields "a". The
// long-path prefix survives, unlike in ToPosixPath.
TEST(GetFullPathName, CollapsesDotsOfRootedPaths) {
    struct Case {
        const wchar_t* input;
        const wchar_t* full;
        const wchar_t* filePart;  // null: none
    } cases[] = {
        {L"\\a\\b\\..\\c", L"\\a\\c", L"c"},
        {L"/a/./b/", L"\\a\\b\\", nullptr},
        {L"\\a\\..\\..\\b", L"\\b", L"b"},
        {L"\\a\\b\\.", L"\\a\\b", L"b"},
        {L"\\a\\b\\..", L"\\a", L"a"},
        {L"\\a\\\\b", L"\\a\\b", L"b"},
        {L"\\", L"\\", nullptr},
        {L"/..", L"\\", nullptr},
        {L"\\\\?\\\\a\\x\\..\\b", L"\\\\?\\\\a\\b", L"b"},
    };
    for (const Case& c : cases) {
        WCHAR buffer[64];
        // A pointer that is neither null nor inside the buffer, so the null expected for paths
        // without a file part must have been written by the call.
        LPWSTR filePart = reinterpret_cast<LPWSTR>(1);
        DWORD n = GetFullPathNameW(c.input, 64, buffer, &filePart);
        std::string trace = platform::ToUtf8(c.input);
        ASSERT_EQ(n, std::wcslen(c.full)) << trace;
        EXPECT_EQ(std::wstring(buffer), c.full) << trace;
        if (c.filePart) {
            ASSERT_NE(filePart, nullptr) << trace;
            EXPECT_EQ(std::wstring(filePart), c.filePart) << trace;
            // The file part is no separate string: it points into the caller's buffer and lives as
            // long as that does.
            EXPECT_GE(filePart, buffer);
            EXPECT_LT(filePart, buffer + n);
        } else {
            EXPECT_EQ(filePart, nullptr) << trace;
        }
    }
}

TEST_P(PathsTest, GetFullPathNameJoinsRelativePathsToTheCurrentDirectory) {
    std::string real = RealPath(ScratchDir());
    // An empty name gives the scratch folder itself with a trailing separator.
    ASSERT_TRUE(SetCurrentDirectoryW(Path("").c_str()));
    std::wstring cwd = Backslashed(real);
    // Cuts off the last component, which is what ".." must resolve to.
    std::wstring parent = cwd.substr(0, cwd.rfind(L'\\'));
    struct Case {
        std::wstring input, full;
    } cases[] = {
        {L"x\\y", cwd + L"\\x\\y"},
        {L"x/./y/../z", cwd + L"\\x\\z"},
        {L".", cwd},
        {L"..", parent},
        {L"..\\scratch\\f", parent + L"\\scratch\\f"},
    };
    for (const Case& c : cases) {
        WCHAR buffer[1024];
        LPWSTR filePart = nullptr;
        DWORD n = GetFullPathNameW(c.input.c_str(), 1024, buffer, &filePart);
        EXPECT_EQ(std::wstring(buffer, n), c.full) << platform::ToUtf8(c.input);
    }
}

// The input has 12 characters, so 13 are needed with the terminator. A size of 12 returns 13 and
// writes nothing; a size of 13 returns 12. An empty path returns 0, which marks failure.
TEST(GetFullPathName, FollowsTheSizeContract) {
    const wchar_t* input = L"\\folder\\name";
    DWORD length = DWORD(std::wcslen(input));
    EXPECT_EQ(GetFullPathNameW(input, 0, nullptr, nullptr), length + 1);
    WCHAR buffer[32];
    std::wmemset(buffer, L'#', 32);
    EXPECT_EQ(GetFullPathNameW(input, length, buffer, nullptr), length + 1);
    EXPECT_EQ(buffer[0], L'#') << "a too small buffer is left alone";
    EXPECT_EQ(GetFullPathNameW(input, length + 1, buffer, nullptr), length);
    EXPECT_EQ(std::wstring(buffer), input);
    EXPECT_EQ(GetFullPathNameW(L"", 32, buffer, nullptr), 0u);
}

// Both functions give back the path in the spelling they received, prefix included, but only if
// the file exists.
TEST_P(PathsTest, ShortAndLongNamesAreThePathOfAnExistingFile) {
    WriteBytes(Posix("file.txt"), "x");
    std::wstring path = Path("file.txt");
    DWORD length = DWORD(path.size());
    for (auto query : {&GetShortPathNameW, &GetLongPathNameW}) {
        EXPECT_EQ(query(path.c_str(), nullptr, 0), length + 1);
        std::vector<WCHAR> buffer(length + 1, L'#');
        EXPECT_EQ(query(path.c_str(), buffer.data(), length), length + 1);
        EXPECT_EQ(buffer[0], L'#');
        EXPECT_EQ(query(path.c_str(), buffer.data(), length + 1), length);
        EXPECT_EQ(std::wstring(buffer.data()), path);

        std::vector<WCHAR> inPlace(path.begin(), path.end());
        inPlace.push_back(L'\0');
        // Input and output may be the same buffer, so the source must not be overwritten while it
        // is still being read.
        EXPECT_EQ(query(inPlace.data(), inPlace.data(), length + 1), length);
        EXPECT_EQ(std::wstring(inPlace.data()), path);

        EXPECT_EQ(query(Path("missing").c_str(), nullptr, 0), 0u);
        // A result of 0 means failure, and the reason is in the last error, with the same split
        // between missing file and missing folder as above.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(query(Path("missing/file").c_str(), nullptr, 0), 0u);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    }
}

// The result keeps forward slashes, and a separator is added only where TMPDIR lacks one. An empty
// TMPDIR counts as unset and gives "/tmp/": 5 characters, so 6 are needed.
TEST_P(PathsTest, TempPathComesFromTmpdirAndEndsWithASeparator) {
    struct Case {
        const char* tmpdir;  // null: unset
        const wchar_t* expected;
    } cases[] = {
        {"/var/spool/t", L"/var/spool/t/"},
        {"/var/spool/t/", L"/var/spool/t/"},
        {"", L"/tmp/"},
        {nullptr, L"/tmp/"},
    };
    for (const Case& c : cases) {
        if (c.tmpdir)
            ASSERT_TRUE(platform::SetEnvironmentValue("TMPDIR", std::string(c.tmpdir)));
        else
            ASSERT_TRUE(platform::SetEnvironmentValue("TMPDIR", std::nullopt));
        DWORD needed = GetTempPathW(0, nullptr);
        EXPECT_EQ(needed, std::wcslen(c.expected) + 1);
        std::vector<WCHAR> buffer(needed);
        // One character short: the call reports the needed size again instead of a cut-off path.
        EXPECT_EQ(GetTempPathW(needed - 1, buffer.data()), needed);
        EXPECT_EQ(GetTempPathW(needed, buffer.data()), needed - 1);
        EXPECT_EQ(std::wstring(buffer.data()), c.expected);
    }
}

TEST_P(PathsTest, CurrentDirectoryFollowsSetCurrentDirectory) {
    ASSERT_EQ(::mkdir(Posix("here").c_str(), 0755), 0);
    ASSERT_TRUE(SetCurrentDirectoryW(Path("here").c_str()));
    std::wstring expected = Backslashed(RealPath(Posix("here")));
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    EXPECT_EQ(needed, expected.size() + 1);
    std::vector<WCHAR> buffer(needed);
    EXPECT_EQ(GetCurrentDirectoryW(needed - 1, buffer.data()), needed);
    EXPECT_EQ(GetCurrentDirectoryW(needed, buffer.data()), needed - 1);
    EXPECT_EQ(std::wstring(buffer.data()), expected);

    // Relative names now land in that folder.
    HANDLE h = CreateFileW(L"made-here", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    struct stat st {};
    // Looks the file up by its absolute POSIX path, which proves that the relative name was
    // resolved against the new directory.
    EXPECT_EQ(::stat(Posix("here/made-here").c_str(), &st), 0);

    WriteBytes(Posix("plain"), "x");
    EXPECT_FALSE(SetCurrentDirectoryW(Path("plain").c_str()));
    // An existing plain file gives a different error from a name that does not exist.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
    EXPECT_FALSE(SetCurrentDirectoryW(Path("absent").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
