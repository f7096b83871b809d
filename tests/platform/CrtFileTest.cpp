/*
 * Checks the descriptor-based file calls (open, read, write, seek, chmod, access) and the error
 * texts against Windows behaviour. The parameterised tests name a file in two ways: Path() gives
 * the form handed to the calls under test, Posix() the native path used to prepare or inspect the
 * same file directly. Failures are read from errno, which has to be looked at before another call
 * can change it. Some tests also mix descriptors with Win32 handles and attributes to show that
 * both see the same sharing rules and read-only state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "PathForms.h"
#include "platform/Win32.h"

namespace {

using testsupport::ReadBytes;
using testsupport::WriteBytes;

// lstat does not follow links, so a dangling link would still count as existing, while any failure
// counts as absent.
bool Exists(const std::string& posixPath) {
    struct stat st {};
    return ::lstat(posixPath.c_str(), &st) == 0;
}

class CrtFileTest : public testsupport::PathFormTest {};
CORVANE_ALL_PATH_FORMS(CrtFileTest);

TEST_P(CrtFileTest, OpenFlagsHaveTheirWindowsMeaning) {
    struct Case {
        const char* name;
        int oflag;
        bool exists;
        int expectedErrno;  // 0: opens
        // Null means the file must not exist afterwards. Where the open is refused nothing is
        // written, so "old" has to survive. Otherwise writing starts at offset 0 and turns "old"
        // into "ABd", into "AB" after truncation, or into "oldAB" when appending.
        const char* contentAfterWritingAB;
    } cases[] = {
        {"read missing", _O_RDONLY | _O_BINARY, false, ENOENT, nullptr},
        {"exclusive existing", _O_WRONLY | _O_CREAT | _O_EXCL, true, EEXIST, "old"},
        {"exclusive missing", _O_WRONLY | _O_CREAT | _O_EXCL, false, 0, "AB"},
        {"write and create keeps content", 0x8102, true, 0, "ABd"},
        {"truncate", _O_WRONLY | _O_TRUNC, true, 0, "AB"},
        {"append", _O_WRONLY | _O_APPEND, true, 0, "oldAB"},
        {"append and create", _O_WRONLY | _O_APPEND | _O_CREAT, false, 0, "AB"},
        {"write missing", _O_WRONLY, false, ENOENT, nullptr},
        {"both access modes", _O_WRONLY | _O_RDWR, true, EINVAL, "old"},
        {"truncate read-only", _O_RDONLY | _O_TRUNC, true, EINVAL, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the element's address, so c must stay a reference. It gives each
        // case its own file, and no content leaks into the next one.
        std::string file = std::string("crt-") + std::to_string(&c - cases);
        if (c.exists) WriteBytes(Posix(file), "old");
        errno = 0;
        int fd = _wopen(Path(file).c_str(), c.oflag, _S_IREAD | _S_IWRITE);
        // Saved at once, since the checks and messages below may change errno.
        int err = errno;
        if (c.expectedErrno) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err, c.expectedErrno);
        } else {
            ASSERT_GE(fd, 0) << std::strerror(err);
            EXPECT_EQ(_write(fd, "AB", 2), 2);
            EXPECT_EQ(_close(fd), 0);
        }
        if (c.contentAfterWritingAB)
            EXPECT_EQ(ReadBytes(Posix(file)), c.contentAfterWritingAB);
        else
            EXPECT_FALSE(Exists(Posix(file)));
    }
}

TEST_P(CrtFileTest, ExclusiveCreateOfAnExistingFileIsErrno17) {
    WriteBytes(Posix("there"), "");
    EXPECT_EQ(_wopen(Path("there").c_str(), _O_CREAT | _O_EXCL | _O_RDWR, _S_IREAD | _S_IWRITE),
              -1);
    int value = 0;
    // _get_errno returns its own status and delivers errno through the pointer, so the two values
    // are checked separately.
    EXPECT_EQ(_get_errno(&value), 0);
    EXPECT_EQ(value, 17);
    EXPECT_EQ(_get_errno(nullptr), EINVAL);
}

// The five bytes hold two line feeds. A translating text mode would expand each to CR LF and leave
// seven bytes on disk, so the direct read at the end catches what a symmetrical translation on
// reading would hide.
TEST_P(CrtFileTest, TextModeTranslatesNothing) {
    for (int mode : {_O_TEXT, _O_BINARY, _O_U8TEXT, _O_U16TEXT, _O_WTEXT}) {
        // _O_TRUNC lets every mode start from an empty file under the same name.
        int fd = _wopen(Path("text").c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | mode, _S_IWRITE);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(_write(fd, "a\nb\r\n", 5), 5);
        EXPECT_EQ(_lseek(fd, 0, SEEK_SET), 0);
        char buffer[16];
        EXPECT_EQ(_read(fd, buffer, sizeof buffer), 5);
        EXPECT_EQ(std::string(buffer, 5), "a\nb\r\n");
        EXPECT_EQ(_close(fd), 0);
        EXPECT_EQ(ReadBytes(Posix("text")), "a\nb\r\n") << std::hex << mode;
    }
}

TEST_P(CrtFileTest, SeeksLengthsAndCommitsThroughADescriptor) {
    int fd = _wopen(Path("seek").c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_write(fd, "0123456789", 10), 10);
    EXPECT_EQ(_filelengthi64(fd), 10);
    EXPECT_EQ(_filelength(fd), 10);
    // Ten bytes minus three gives position 7, so the next read gets only "789" although eight
    // bytes were asked for, and the one after it returns 0 for end of file.
    EXPECT_EQ(_lseek(fd, -3, SEEK_END), 7);
    char buffer[8] = {};
    EXPECT_EQ(_read(fd, buffer, 8), 3);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(_read(fd, buffer, 8), 0);
    EXPECT_EQ(_commit(fd), 0);

    // Past what a LONG holds only the 64-bit call answers; the position stays.
    EXPECT_EQ(_lseeki64(fd, 3ll << 30, SEEK_SET), 3ll << 30);
    // The position 3 << 30 is 3221225472, above the LONG maximum of 2147483647, so the 32-bit call
    // has to fail rather than return a wrapped value.
    EXPECT_EQ(_lseek(fd, 0, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_lseeki64(fd, 0, SEEK_CUR), 3ll << 30);
    // A target before the start of the file is refused, and so is an origin other than SEEK_SET,
    // SEEK_CUR or SEEK_END.
    EXPECT_EQ(_lseek(fd, -1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_lseek(fd, 0, 7), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_close(fd), 0);

    // Nothing may be opened between the two closes: the number could be handed out again and these
    // calls would hit another file.
    EXPECT_EQ(_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(_write(fd, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_P(CrtFileTest, ReadOnlyAttributeThroughChmodAndAccess) {
    // Created read-only, the new descriptor still writes.
    int fd = _wopen(Path("ro").c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _S_IREAD);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_write(fd, "abc", 3), 3);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_NE(GetFileAttributesW(Path("ro").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

    // The attribute is enforced on a new open, unlike on the descriptor that created the file.
    EXPECT_EQ(_wopen(Path("ro").c_str(), _O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    // Mode 2 asks for writing, 4 for reading, 6 for both and 0 only for existence.
    EXPECT_EQ(_waccess(Path("ro").c_str(), 2), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(_waccess(Path("ro").c_str(), 4), 0);
    EXPECT_EQ(_waccess(Path("").c_str(), 2), 0) << "a folder is never read-only for _access";

    EXPECT_EQ(_wchmod(Path("ro").c_str(), _S_IREAD | _S_IWRITE), 0);
    EXPECT_EQ(GetFileAttributesW(Path("ro").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(_waccess(Path("ro").c_str(), 6), 0);
    EXPECT_EQ(_wchmod(Path("ro").c_str(), _S_IREAD), 0);
    EXPECT_NE(GetFileAttributesW(Path("ro").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

    EXPECT_EQ(_wchmod(Path("missing").c_str(), _S_IREAD), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_waccess(Path("missing").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Mode 1 is rejected as an argument, even though the file exists.
    EXPECT_EQ(_waccess(Path("ro").c_str(), 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_P(CrtFileTest, DirectoriesDoNotOpenAndTemporaryFilesGoOnClose) {
    EXPECT_EQ(_wopen(Path("").c_str(), _O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    int fd = _wopen(Path("tmp").c_str(), _O_RDWR | _O_CREAT | _O_TEMPORARY, _S_IWRITE);
    ASSERT_GE(fd, 0);
    // The file stays visible by name while it is open; only the close removes it.
    EXPECT_TRUE(Exists(Posix("tmp")));
    EXPECT_EQ(_close(fd), 0);
    EXPECT_FALSE(Exists(Posix("tmp")));
}

TEST_P(CrtFileTest, DescriptorsAndHandlesShareOneTable) {
    WriteBytes(Posix("both"), "x");
    HANDLE reader = CreateFileW(Path("both").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The handle shares reading only, so a descriptor for writing is refused, with the sharing
    // conflict reported as EACCES. A read-only descriptor fits beside it.
    EXPECT_EQ(_wopen(Path("both").c_str(), _O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    int fd = _wopen(Path("both").c_str(), _O_RDONLY);
    EXPECT_GE(fd, 0);
    _close(fd);
    // Has to be closed before the read-write open below, which its share mode would refuse.
    CloseHandle(reader);

    fd = _wopen(Path("both").c_str(), _O_RDWR);
    ASSERT_GE(fd, 0);
    // The descriptor shares reading and writing, never deletion.
    EXPECT_EQ(CreateFileW(Path("both").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The open above fails on its own share mode: it tolerates only readers, while the descriptor
    // already holds write access.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(Path("both").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(_close(fd), 0);
    // Succeeds now because closing the descriptor also gave up its sharing claim.
    EXPECT_TRUE(DeleteFileW(Path("both").c_str()));
}

// Even _O_CREAT must not turn such a path into a new file; the error is ENOENT for opening and for
// changing the mode.
TEST(CrtFile, DriveAndUncPathsAreNotFound) {
    for (const wchar_t* path : {L"C:\\x", L"\\\\server\\share\\x", L"\\\\?\\UNC\\s\\x"}) {
        errno = 0;
        EXPECT_EQ(_wopen(path, _O_RDWR | _O_CREAT, _S_IWRITE), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(_wchmod(path, _S_IWRITE), -1);
        EXPECT_EQ(errno, ENOENT);
    }
}

TEST(CrtErrorText, GivesTheLibraryTextCutToTheBuffer) {
    char narrow[1024];
    ASSERT_EQ(strerror_s(narrow, sizeof narrow, ENOENT), 0);
    EXPECT_STREQ(narrow, std::strerror(ENOENT));
    WCHAR wide[1024];
    ASSERT_EQ(_wcserror_s(wide, 1024, EACCES), 0);
    EXPECT_EQ(platform::ToUtf8(wide), std::strerror(EACCES));
    EXPECT_EQ(platform::ToUtf8(_wcserror(EEXIST)), std::strerror(EEXIST));

    // Five bytes hold four characters and the terminator. Cutting the text still counts as
    // success, so a caller can't tell from the result that it is incomplete.
    char small[5];
    ASSERT_EQ(strerror_s(small, sizeof small, ENOENT), 0);
    EXPECT_EQ(std::string(small), std::string(std::strerror(ENOENT)).substr(0, 4));
    // With room for the terminator alone the result is an empty string, again without an error.
    WCHAR one[1];
    ASSERT_EQ(_wcserror_s(one, 1, ENOENT), 0);
    EXPECT_EQ(one[0], L'\0');

    // A null buffer or a size of zero leaves no place even for a terminator and is an argument
    // error.
    EXPECT_EQ(strerror_s(nullptr, 10, ENOENT), EINVAL);
    EXPECT_EQ(strerror_s(narrow, 0, ENOENT), EINVAL);
    EXPECT_EQ(_wcserror_s(nullptr, 10, ENOENT), EINVAL);
}

}  // namespace
