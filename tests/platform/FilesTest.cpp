/*
 * Checks that the Win32 file calls give Windows results and error codes on a POSIX file system:
 * opening, sharing, attributes, moving, copying, finding and path handling. FilesTest runs its
 * tests for the different path forms, where Path gives the wide name for the tested call and Posix
 * the name for looking at the same file directly. Preparing and checking files by that second
 * route keeps an error in the tested calls from hiding itself. Tests that need no path forms use
 * ScratchTest and build their names from ScratchDir. The last error is overwritten by later calls,
 * so it is read right after the call it belongs to.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "PathForms.h"
#include "platform/Win32.h"

namespace {

using testsupport::PathFormTest;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any other lstat
// failure reads as a missing file.
bool Exists(const std::string& posixPath) {
    struct stat st {};
    return ::lstat(posixPath.c_str(), &st) == 0;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the test is marked as failed and the result is 0, because the structure starts
// zeroed.
mode_t ModeOf(const std::string& posixPath) {
    struct stat st {};
    EXPECT_EQ(::stat(posixPath.c_str(), &st), 0) << posixPath;
    return st.st_mode & 07777;
}

// Closes a handle at the end of a scope.
struct HandleCloser {
    // Owned from construction on, so the handle is closed even when a failed ASSERT leaves the
    // test early. A copy of the struct would close the same handle a second time.
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

using ScratchTest = testsupport::PlatformTest;

// Fixture for the tests that are repeated over the path forms; the name given to Open is relative
// to what Path builds on.
class FilesTest : public PathFormTest {
protected:
    // Returns the plain handle, which the caller must close, or INVALID_HANDLE_VALUE with the
    // reason in the last error.
    HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
        return CreateFileW(Path(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
    }
};
CORVANE_ALL_PATH_FORMS(FilesTest);

// Each row prepares a file or none, opens it, and checks the outcome, the last error and the
// content left behind. CREATE_NEW on an existing file, for example, must fail with
// ERROR_FILE_EXISTS and leave "old" in place.
TEST_P(FilesTest, CreationDispositionsGiveTheWin32Results) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        // Checked for successful opens too: CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing
        // file and still report ERROR_ALREADY_EXISTS.
        DWORD lastError;
        const char* contentAfter;  // null: no file afterwards
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A fresh name per row, so that a file left by an earlier row cannot change whether this
        // one exists.
        std::string name = "disposition" + std::to_string(index++);
        if (c.exists) WriteBytes(Posix(name), "old");
        // A value that no row expects. Rows with ERROR_SUCCESS thus prove that a successful open
        // resets the last error and does not merely leave it alone.
        SetLastError(0xDEAD);
        HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        // Saved at once, before the checks and the close below can change it.
        DWORD error = GetLastError();
        SCOPED_TRACE(name);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(error, c.lastError);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        if (c.contentAfter)
            EXPECT_EQ(ReadBytes(Posix(name)), c.contentAfter);
        else
            EXPECT_FALSE(Exists(Posix(name)));
    }
}

TEST_P(FilesTest, MissingFolderIsPathNotFoundAndMissingFileIsFileNotFound) {
    // The missing folder decides the error whether the call would open or create the file.
    for (DWORD disposition : {OPEN_EXISTING, CREATE_NEW, CREATE_ALWAYS}) {
        EXPECT_EQ(Open("no-such-folder/f", GENERIC_READ, 0, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND)) << disposition;
    }
    EXPECT_EQ(Open("missing", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_P(FilesTest, WritesSeeksReadsAndTruncatesThroughAHandle) {
    HANDLE h = Open("data", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HandleCloser closer{h};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &written, nullptr));
    EXPECT_EQ(written, 11u);

    // Offset 6 is the start of "world". The read asks for 16 bytes, gets the 5 that remain and
    // leaves the position at 11, the end.
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    char buffer[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "world");
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));  // at the end: success
    EXPECT_EQ(read, 0u);

    // Six back from the end at 11 is 5, and SetEndOfFile cuts the file at the current position,
    // which leaves "hello".
    EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_END), 5u);
    ASSERT_TRUE(SetEndOfFile(h));
    // Starts nonzero, so the zero expected below must have been written by GetFileSize.
    DWORD high = 0xFFFF;
    EXPECT_EQ(GetFileSize(h, &high), 5u);
    EXPECT_EQ(high, 0u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(ReadBytes(Posix("data")), "hello");
}

TEST_P(FilesTest, HandlesAllowOnlyTheirAccess) {
    WriteBytes(Posix("f"), "abc");
    // Both handles share reading and writing, so the two opens succeed and the refusals below come
    // from the access of each handle alone.
    HANDLE reader = Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    HANDLE writer = Open("f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    HandleCloser c1{reader}, c2{writer};
    char buffer[4];
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ReadFile(writer, buffer, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // Changing the length counts as writing, so it needs write access like WriteFile.
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

// The size query opens with attribute access only: it must see a file that a writer
// holds exclusively, and one that is read-only.
TEST_P(FilesTest, AttributeOnlyHandlesReadTheSizeOfAnyFile) {
    WriteBytes(Posix("held"), "1234567");
    // Share mode 0 refuses any other open that wants to read or write the data.
    HANDLE writer = Open("held", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    HandleCloser closer{writer};
    WriteBytes(Posix("ro"), "12");
    ::chmod(Posix("ro").c_str(), 0444);
    for (auto [name, size] : {std::pair{"held", 7u}, std::pair{"ro", 2u}}) {
        HANDLE h =
            Open(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        // Starts at 1 so that the zero checked below must come from the call.
        DWORD high = 1;
        EXPECT_EQ(GetFileSize(h, &high), size) << name;
        EXPECT_EQ(high, 0u);
        char buffer[4];
        DWORD n = 0;
        // The handle answers questions about the file but gives no right to its bytes.
        EXPECT_FALSE(ReadFile(h, buffer, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        CloseHandle(h);
    }
}

TEST_P(FilesTest, SetFilePointerFollowsTheHighPartRules) {
    HANDLE h = Open("seek", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HandleCloser closer{h};
    EXPECT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 10u);

    // Before the start: fails and stays where it was.
    EXPECT_EQ(SetFilePointer(h, -11, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    // A move by zero from the current position reports it without changing it.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);

    // 5 GiB: the low part is returned and the high part written back.
    LONG high = 1;
    // The position is the high part times 2^32 plus the low part: 4294967296 + 1073741824 =
    // 5368709120 bytes.
    EXPECT_EQ(SetFilePointer(h, 0x40000000, &high, FILE_BEGIN), 0x40000000u);
    EXPECT_EQ(high, 1);
    ASSERT_TRUE(SetEndOfFile(h));  // sparse
    DWORD sizeHigh = 0;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 0x40000000u);
    EXPECT_EQ(sizeHigh, 1u);

    // Without a high part a position past 32 bits cannot be answered.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // A low part of all ones is a success told by the cleared last error.
    high = 0;
    // An error is planted first, so that NO_ERROR afterwards proves the call cleared it.
    SetLastError(ERROR_GEN_FAILURE);
    // With a high part given, the low 32 bits count as unsigned, so this is position
    // 0x00000000FFFFFFFF and not a move by -1. The returned low part then equals
    // INVALID_SET_FILE_POINTER, and the last error is what tells success from failure.
    EXPECT_EQ(SetFilePointer(h, LONG(0xFFFFFFFF), &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));
    LARGE_INTEGER position{}, zero{};
    // The Ex form returns the full 64-bit position and so confirms it without that ambiguity.
    ASSERT_TRUE(SetFilePointerEx(h, zero, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 0xFFFFFFFFll);
}

// Sharing is checked in both directions: the second open must ask for no access that the first
// does not share, and must itself share the access that the first already has. Attribute access
// takes no part in this, and DELETE counts like reading and writing, so a holder of DELETE keeps
// out a second open without FILE_SHARE_DELETE.
TEST_P(FilesTest, ShareModesAreEnforcedWithinTheProcess) {
    constexpr DWORD R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
    struct Case {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } cases[] = {
        {GENERIC_READ, R, GENERIC_READ, R, true},
        {GENERIC_READ, R, GENERIC_WRITE, R | W, false},  // the first does not share writing
        {GENERIC_WRITE, R, GENERIC_READ, R, false},      // the second does not allow the writer
        {GENERIC_WRITE, R | W, GENERIC_READ, R | W, true},
        {GENERIC_READ | GENERIC_WRITE, 0, GENERIC_READ, R | W | D, false},
        {GENERIC_READ | GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0, true},  // no data access
        {FILE_READ_ATTRIBUTES, 0, GENERIC_READ | GENERIC_WRITE, 0, true},
        {DELETE, R | W, GENERIC_READ, R | W, false},
        {DELETE, R | W, GENERIC_READ, R | W | D, true},
    };
    WriteBytes(Posix("shared"), "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare
                                          << " then " << c.secondAccess << "/" << c.secondShare);
        HANDLE first = Open("shared", c.firstAccess, c.firstShare, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = Open("shared", c.secondAccess, c.secondShare, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
        if (second == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
            // Repeating the same open after the first handle is closed shows that only sharing
            // stood in the way, and that closing gives up the claim on the file.
            CloseHandle(first);
            second = Open("shared", c.secondAccess, c.secondShare, OPEN_EXISTING);
            EXPECT_NE(second, INVALID_HANDLE_VALUE) << "still refused after the first closed";
            CloseHandle(second);
        } else {
            CloseHandle(second);
            CloseHandle(first);
        }
    }
}

TEST_P(FilesTest, ARefusedTruncationLeavesTheContent) {
    WriteBytes(Posix("keep"), "content");
    HANDLE reader = Open("keep", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    HandleCloser closer{reader};
    // The sharing check has to come before the truncation. If the file were emptied while opening
    // and the conflict noticed afterwards, the call would fail as expected but the content would
    // be gone.
    EXPECT_EQ(Open("keep", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadBytes(Posix("keep")), "content");
}

TEST_P(FilesTest, DeletingAnOpenFileNeedsShareDelete) {
    WriteBytes(Posix("open"), "x");
    HANDLE h = Open("open", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Deleting and moving both take the name away, so both need every open handle to share
    // deletion; this one shares reading alone.
    EXPECT_FALSE(DeleteFileW(Path("open").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(Path("open").c_str(), Path("moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    CloseHandle(h);

    h = Open("open", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // With deletion shared, the name disappears at once although the handle is still open.
    EXPECT_TRUE(DeleteFileW(Path("open").c_str()));
    EXPECT_FALSE(Exists(Posix("open")));
    CloseHandle(h);
}

TEST_P(FilesTest, ReadOnlyAttributeRoundTripsAndProtectsTheFile) {
    WriteBytes(Posix("ro"), "keep");
    ::chmod(Posix("ro").c_str(), 0644);
    std::wstring path = Path("ro");
    // A plain writable file reports the archive attribute and nothing else.
    EXPECT_EQ(GetFileAttributesW(path.c_str()), DWORD(FILE_ATTRIBUTE_ARCHIVE));

    // Read-only is kept in the permission bits: removing write permission turns 0644 into 0444.
    // The archive attribute is still reported afterwards, although this call did not name it.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(ModeOf(Posix("ro")), mode_t(0444));
    EXPECT_EQ(GetFileAttributesW(path.c_str()),
              DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));

    // Honoured by the platform itself, whoever runs the test.
    EXPECT_EQ(Open("ro", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // Read access alone does not help here, because CREATE_ALWAYS would empty the file.
    EXPECT_EQ(Open("ro", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // POSIX unlink looks at the permissions of the folder and not of the file, so this refusal has
    // to come from a check of the attribute.
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadBytes(Posix("ro")), "keep");
    HANDLE reader = Open("ro", GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);

    // A known umask makes the expected mode independent of the environment. Write permission comes
    // back where the umask allows it: 0222 without 002 is 0220, which added to 0444 gives 0664.
    mode_t previous = ::umask(002);
    // The result is kept and asserted after the umask is restored, since a failed ASSERT returns
    // at once and would leave the changed umask to later tests.
    BOOL cleared = SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::umask(previous);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(ModeOf(Posix("ro")), mode_t(0664));  // owner and, by the umask, group write
    EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_FALSE(Exists(Posix("ro")));
}

TEST_P(FilesTest, AttributesTellFilesFromFoldersAndMissingFromMissingFolder) {
    WriteBytes(Posix("file"), "12345");
    ASSERT_EQ(::mkdir(Posix("folder").c_str(), 0755), 0);
    EXPECT_EQ(GetFileAttributesW(Path("folder").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(Path("file").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    // A missing last component gives ERROR_FILE_NOT_FOUND, a missing folder on the way to it
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetFileAttributesW(Path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(Path("missing/inner").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(Path("file").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(Posix("file").c_str(), &st), 0);
    // FILETIME holds its 64-bit count in two halves, which are joined here.
    ULONGLONG ticks =
        (ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    // A FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of seconds from
    // there to the POSIX epoch. A time of 1 s and 250 ns gives 11644473601 * 10000000 + 2 =
    // 116444736010000002, the odd 50 ns being dropped.
    EXPECT_EQ(ticks, (ULONGLONG(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                         ULONGLONG(st.st_mtim.tv_nsec) / 100);
}

TEST_P(FilesTest, DirectoriesAreCreatedOneLevelAndRemovedWhenEmpty) {
    std::wstring dir = Path("dir");
    EXPECT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(dir.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The missing parent is not created along the way.
    EXPECT_FALSE(CreateDirectoryW(Path("missing/dir").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    // The file makes the folder non-empty, and also serves to show that each removal call refuses
    // the other kind: RemoveDirectoryW a file, and DeleteFileW a folder.
    WriteBytes(Posix("dir/file"), "x");
    EXPECT_FALSE(RemoveDirectoryW(dir.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(RemoveDirectoryW(Path("dir/file").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
    EXPECT_FALSE(DeleteFileW(dir.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // Must go first, because the folder can be removed only once it is empty.
    EXPECT_TRUE(DeleteFileW(Path("dir/file").c_str()));
    EXPECT_FALSE(DeleteFileW(Path("dir/file").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
    EXPECT_FALSE(Exists(Posix("dir")));
}

TEST_P(FilesTest, DirectoryOpensOnlyWithBackupSemantics) {
    ASSERT_EQ(::mkdir(Posix("d").c_str(), 0755), 0);
    EXPECT_EQ(Open("d", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // Asking for attributes alone is no exemption: a folder still needs the backup flag.
    EXPECT_EQ(Open("d", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    HANDLE h = Open("d", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_P(FilesTest, ClosedHandlesFailAndDeleteOnCloseRemovesTheFile) {
    HANDLE h = Open("temp", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file is visible while the handle is open; the flag takes effect at the close.
    EXPECT_TRUE(Exists(Posix("temp")));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(Exists(Posix("temp")));
    DWORD n = 0;
    // Uses the old handle value on purpose. Nothing has been opened since the close, so it cannot
    // stand for a newer file.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(h));
}

// The attribute belongs to the file being created and does not limit the handle that creates it. A
// later open for writing is refused, as the read-only test above shows.
TEST_P(FilesTest, ReadOnlyCreationGivesAWritableHandleOnAReadOnlyFile) {
    HANDLE h = Open("made-ro", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(ReadBytes(Posix("made-ro")), "abc");
    EXPECT_NE(GetFileAttributesW(Path("made-ro").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_P(FilesTest, MoveReplacesOnlyWithTheFlagAndAlsoAReadOnlyDestination) {
    WriteBytes(Posix("src"), "new");
    WriteBytes(Posix("dst"), "old");
    std::wstring src = Path("src"), dst = Path("dst");

    // Neither form may replace a file without the flag, and a refused move must leave both files
    // as they were.
    EXPECT_FALSE(MoveFileExW(src.c_str(), dst.c_str(), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(MoveFileW(src.c_str(), dst.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(ReadBytes(Posix("src")), "new");
    EXPECT_EQ(ReadBytes(Posix("dst")), "old");

    ::chmod(Posix("dst").c_str(), 0444);
    // The 0444 mode set just before does not prevent the replacement, unlike DeleteFileW, which
    // refuses a read-only file.
    EXPECT_TRUE(
        MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_FALSE(Exists(Posix("src")));
    EXPECT_EQ(ReadBytes(Posix("dst")), "new");

    EXPECT_TRUE(MoveFileW(dst.c_str(), Path("renamed").c_str()));
    EXPECT_EQ(ReadBytes(Posix("renamed")), "new");
}

TEST_P(FilesTest, MoveReportsMissingSourceAndFolderAndRefusesUnsupportedFlags) {
    WriteBytes(Posix("src"), "x");
    EXPECT_FALSE(MoveFileExW(Path("missing").c_str(), Path("dst").c_str(), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(MoveFileExW(Path("src").c_str(), Path("no-folder/dst").c_str(), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    // The source exists and the destination is free, so the flag is the one thing that can cause
    // the refusal.
    for (DWORD flag :
         {MOVEFILE_DELAY_UNTIL_REBOOT, MOVEFILE_CREATE_HARDLINK, MOVEFILE_FAIL_IF_NOT_TRACKABLE}) {
        EXPECT_FALSE(MoveFileExW(Path("src").c_str(), Path("dst").c_str(), flag));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    // None of the failed moves may have consumed the source.
    EXPECT_TRUE(Exists(Posix("src")));
}

TEST_F(ScratchTest, MoveReplacesAtomicallyForAConcurrentReader) {
    std::string dst = ScratchDir() + "/target";
    // Written before the reader starts, so the target exists from its first open on.
    WriteBytes(dst, "v0");
    std::atomic<bool> done{false};
    std::atomic<int> misses{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
            // The target should exist throughout, so a failed open counts as a moment in which it
            // was gone, as would happen if the old file were removed before the new one took its
            // name.
            if (fd < 0) {
                misses.fetch_add(1);
                continue;
            }
            ::close(fd);
            reads.fetch_add(1);
        }
    });
    std::wstring target = platform::FromUtf8(dst);
    for (int i = 1; i <= 300; ++i) {
        // The same source name each time: a successful move has taken the previous file away, so
        // it is written anew.
        std::string src = ScratchDir() + "/next";
        WriteBytes(src, std::string("v").append(std::to_string(i)));
        // No ASSERT here: the reader must be joined whatever happens.
        if (!MoveFileExW(platform::FromUtf8(src).c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING)) {
            ADD_FAILURE() << "replacement " << i << " failed: " << GetLastError();
            break;
        }
    }
    // Must come before the join, which would otherwise wait forever for the reader's loop. The
    // break above leads here as well.
    done.store(true);
    reader.join();
    EXPECT_EQ(misses.load(), 0) << "the destination was missing during a replacement";
    // Zero misses would mean nothing if the reader had never managed to open the file.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(ReadBytes(dst), "v300");
}

TEST_F(ScratchTest, MoveAcrossFileSystemsCopiesOnlyWhenAllowed) {
    struct stat here {
    }, there{};
    std::string other = "/dev/shm";
    // The test needs a second file system that exists, is a different device and can be written
    // to; otherwise it is skipped and does not fail.
    if (::stat(ScratchDir().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev || ::access(other.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable file system";
    std::string src = ScratchDir() + "/cross";
    // This file lies outside the scratch folder, so the process id keeps test runs in parallel
    // from meeting on one name.
    std::string dst = other + "/corvane-cross-" + std::to_string(::getpid());
    WriteBytes(src, "payload");
    ::chmod(src.c_str(), 0444);
    std::wstring wsrc = platform::FromUtf8(src), wdst = platform::FromUtf8(dst);
    // A rename cannot cross file systems, and without MOVEFILE_COPY_ALLOWED the call has to say so
    // and not copy silently.
    EXPECT_FALSE(MoveFileExW(wsrc.c_str(), wdst.c_str(), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SAME_DEVICE));
    ASSERT_TRUE(MoveFileExW(wsrc.c_str(), wdst.c_str(), MOVEFILE_COPY_ALLOWED));
    // The copy stands in for a move, so the source must be gone and the read-only mode must have
    // come along with the content.
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(ReadBytes(dst), "payload");
    EXPECT_EQ(ModeOf(dst), mode_t(0444));
    ::unlink(dst.c_str());
}

TEST_P(FilesTest, CopyKeepsContentAndReadOnlyAndHonoursFailIfExists) {
    WriteBytes(Posix("orig"), "content");
    ::chmod(Posix("orig").c_str(), 0444);
    // Has other content than the source, so that a refused copy and an overwriting one can be told
    // apart.
    WriteBytes(Posix("existing"), "old");
    std::wstring orig = Path("orig");

    // The last argument makes an existing destination an error. This name is free, so the copy
    // goes through even with TRUE.
    EXPECT_TRUE(CopyFileW(orig.c_str(), Path("copy").c_str(), TRUE));
    EXPECT_EQ(ReadBytes(Posix("copy")), "content");
    EXPECT_NE(GetFileAttributesW(Path("copy").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

    EXPECT_FALSE(CopyFileW(orig.c_str(), Path("existing").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_EQ(ReadBytes(Posix("existing")), "old");
    // The same destination as in the refused call, now with overwriting allowed.
    EXPECT_TRUE(CopyFileW(orig.c_str(), Path("existing").c_str(), FALSE));
    EXPECT_EQ(ReadBytes(Posix("existing")), "content");

    EXPECT_FALSE(CopyFileW(Path("missing").c_str(), Path("x").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_P(FilesTest, FindFirstFileFindsOnlyTheExactName) {
    WriteBytes(Posix("data1.txt"), "abc");
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(Path("data1.txt").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(data.cFileName), L"data1.txt");
    EXPECT_EQ(data.nFileSizeLow, 3u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // An exact name has a single match, so the search is already at its end.
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    // The first close ended the search, so its handle is no longer valid.
    EXPECT_FALSE(FindClose(find));

    // Wildcards are ordinary characters: they match no other name...
    for (const char* pattern : {"data*.txt", "data?.txt", "*"}) {
        EXPECT_EQ(FindFirstFileW(Path(pattern).c_str(), &data), INVALID_HANDLE_VALUE) << pattern;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << pattern;
    }
    // ...but name a file that has them.
    WriteBytes(Posix("odd*name"), "");
    find = FindFirstFileW(Path("odd*name").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(data.cFileName), L"odd*name");
    FindClose(find);
}

TEST_P(FilesTest, FindFirstFileReportsFoldersAndMissingFolders) {
    ASSERT_EQ(::mkdir(Posix("sub").c_str(), 0755), 0);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(Path("sub").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(std::wstring(data.cFileName), L"sub");
    FindClose(find);

    // The folder exists, but a trailing slash leaves no name to look for, so even this is reported
    // as not found.
    EXPECT_EQ(FindFirstFileW((Path("sub") + L"/").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Here the folder before the last component is missing, which gives the other error.
    EXPECT_EQ(FindFirstFileW(Path("none/x").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_P(FilesTest, NamesReachTheFileSystemAsUtf8) {
    std::wstring name = Path("caf\u00e9 \U0001F600.txt");
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Looks the file up by its raw bytes: U+00E9 must become the two bytes C3 A9 and U+1F600 the
    // four bytes F0 9F 98 80.
    EXPECT_TRUE(Exists(Posix("caf\xC3\xA9 \xF0\x9F\x98\x80.txt")));
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(name.c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // Checks the way back, from the bytes in the folder to the wide name.
    EXPECT_EQ(std::wstring(data.cFileName), L"caf\u00e9 \U0001F600.txt");
    FindClose(find);
}

// Every function refuses what has no meaning here, with the error Windows gives a
// missing drive or an unreachable server.
TEST_F(ScratchTest, DriveLetterAndUncPathsAreRefusedEverywhere) {
    // Drive paths and server paths each have their own error. The spelling must not matter, so
    // both appear with either slash and with the long-path prefix.
    struct Form {
        const wchar_t* path;
        DWORD error;
    } forms[] = {
        {L"C:\\x\\file", ERROR_PATH_NOT_FOUND},
        {L"c:file", ERROR_PATH_NOT_FOUND},
        {L"C:/x/file", ERROR_PATH_NOT_FOUND},
        {L"\\\\?\\C:\\x\\file", ERROR_PATH_NOT_FOUND},
        {L"\\\\server\\share\\file", ERROR_BAD_NETPATH},
        {L"//server/share/file", ERROR_BAD_NETPATH},
        {L"\\\\?\\UNC\\server\\share\\file", ERROR_BAD_NETPATH},
    };
    // A real source file, so that in the "to" cases the destination path is the one reason to
    // fail.
    std::wstring existing = platform::FromUtf8(ScratchDir() + "/exists");
    WriteBytes(ScratchDir() + "/exists", "x");
    using Call = std::function<bool(const wchar_t*)>;  // true when the call failed
    // The functions signal failure differently, by INVALID_HANDLE_VALUE, INVALID_FILE_ATTRIBUTES,
    // FALSE or a zero length, and the lambdas turn this into one bool. Some of them capture the
    // existing path, which a plain function pointer could not hold.
    struct Function {
        const char* name;
        Call call;
    } functions[] = {
        {"CreateFileW",
         [](const wchar_t* p) {
             // OPEN_ALWAYS makes a mistake visible: "c:file" is a legal POSIX file name, so a call
             // that passed it through would create the file and succeed.
             return CreateFileW(p, GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr) ==
                    INVALID_HANDLE_VALUE;
         }},
        {"GetFileAttributesW",
         [](const wchar_t* p) { return GetFileAttributesW(p) == INVALID_FILE_ATTRIBUTES; }},
        {"SetFileAttributesW",
         [](const wchar_t* p) { return !SetFileAttributesW(p, FILE_ATTRIBUTE_NORMAL); }},
        {"FindFirstFileW",
         [](const wchar_t* p) {
             WIN32_FIND_DATAW d;
             return FindFirstFileW(p, &d) == INVALID_HANDLE_VALUE;
         }},
        {"CreateDirectoryW", [](const wchar_t* p) { return !CreateDirectoryW(p, nullptr); }},
        {"RemoveDirectoryW", [](const wchar_t* p) { return !RemoveDirectoryW(p); }},
        {"DeleteFileW", [](const wchar_t* p) { return !DeleteFileW(p); }},
        {"MoveFileExW from", [](const wchar_t* p) { return !MoveFileExW(p, L"/tmp/never", 0); }},
        {"MoveFileExW to", [&](const wchar_t* p) { return !MoveFileExW(existing.c_str(), p, 0); }},
        {"CopyFileW to", [&](const wchar_t* p) { return !CopyFileW(existing.c_str(), p, FALSE); }},
        {"GetFullPathNameW",
         [](const wchar_t* p) { return GetFullPathNameW(p, 0, nullptr, nullptr) == 0; }},
        {"GetLongPathNameW", [](const wchar_t* p) { return GetLongPathNameW(p, nullptr, 0) == 0; }},
        {"GetShortPathNameW",
         [](const wchar_t* p) { return GetShortPathNameW(p, nullptr, 0) == 0; }},
        {"SetCurrentDirectoryW", [](const wchar_t* p) { return !SetCurrentDirectoryW(p); }},
    };
    // Every function meets every form, 14 by 7, and must give the error of the form whichever
    // function it is.
    for (const Function& f : functions)
        for (const Form& form : forms) {
            SetLastError(0);
            EXPECT_TRUE(f.call(form.path)) << f.name << " accepted " << platform::ToUtf8(form.path);
            EXPECT_EQ(GetLastError(), form.error) << f.name << " " << platform::ToUtf8(form.path);
        }
    // A move that gave up its source before noticing the bad destination would show up here.
    EXPECT_TRUE(Exists(ScratchDir() + "/exists"));
}

}  // namespace

namespace {

// A FIFO where a file is expected: named as a device, refused at open, and never a
// reason to block.
TEST_F(ScratchTest, FifosAreDevicesThatCannotBeOpened) {
    std::string fifo = ScratchDir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::wstring path = platform::FromUtf8(fifo);
    // Asking for attributes has to work without opening the FIFO.
    DWORD attributes = GetFileAttributesW(path.c_str());
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DEVICE);
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_ARCHIVE);
    // Nothing ever opens the FIFO for writing, so a plain blocking POSIX open for reading would
    // hang the test here. The refusal has to come without waiting.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // The C runtime style open must refuse it in the same way, with its own failure value.
    EXPECT_EQ(_wopen(path.c_str(), _O_RDONLY, 0), -1);
}

}  // namespace
