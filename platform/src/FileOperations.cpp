// Win32 operations on files and directories by name: creating and removing directories,
// deleting, moving and copying files. Deleting and renaming happen under the share
// table's lock, so a file that this process holds open without FILE_SHARE_DELETE cannot
// vanish under its handle, as on Windows.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "FilesInternal.h"
#include "platform/Error.h"

namespace {

// Any other flag, such as a move delayed until reboot, makes MoveFileExW fail up front.
constexpr DWORD kSupportedMoveFlags =
    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
// MoveFileExW must replace this value before it reports a result, since it is not a Win32 error.
constexpr DWORD kCrossDevice = 0xFFFFFFFFu;  // internal: the rename needs a copy

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Sets error on both outcomes, so callers may pass it uninitialised. A null path is caught here,
// before the conversion.
bool MapPath(LPCWSTR path, std::string& out, DWORD& error) {
    if (!path) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    error = platform::ToPosixPath(path, out);
    return error == ERROR_SUCCESS;
}

// Gives "." for a bare name, "/" for "/a" and "/tmp" for "/tmp/a". The root needs its own case
// because the text before its slash is empty.
std::string ParentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is a change to the folder, so the folder must be synced for it to survive a power loss.
// This is best effort: the move has already happened, and a failure here is not reported.
void SyncFolderOf(const std::string& path) {
    int fd = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Copies from the current offsets up to the end of the source, 64 KiB at a time.
DWORD CopyContent(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::Win32ErrorFromErrno(errno);
        if (n == 0) return ERROR_SUCCESS;
        // A write may take less than it was offered: if 40000 of 65536 bytes go out, the next
        // write starts at 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
            ssize_t m = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (m < 0 && errno == EINTR) continue;
            if (m < 0) return platform::Win32ErrorFromErrno(errno);
            done += m;
        }
    }
}

// The permission bits (and with them the read-only attribute) and the times of the
// source, as CopyFileW keeps them.
DWORD CopyMetadata(const struct stat& source, int to) {
    if (::fchmod(to, source.st_mode & 07777) != 0) return platform::Win32ErrorFromErrno(errno);
    // futimens expects access time first, then modification time. It has to follow the content,
    // because every write would set a new modification time.
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(to, times) != 0) return platform::Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

// On success the caller must close opened.fd. Other handles may read or delete the file during the
// copy, but the share mode does not let them write to it.
DWORD OpenSource(const std::string& path, platform::files::OpenedFile& opened, struct stat& st) {
    platform::files::OpenRequest request;
    request.posixFlags = O_RDONLY | O_CLOEXEC;
    request.access = GENERIC_READ;
    request.share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    if (DWORD error = platform::files::OpenShared(path, request, opened); error != ERROR_SUCCESS)
        return error;
    // Asking the descriptor and not the path ensures that the metadata belongs to the file being
    // copied, even if the name is given to another one meanwhile.
    if (::fstat(opened.fd, &st) != 0) {
        DWORD error = platform::Win32ErrorFromErrno(errno);
        ::close(opened.fd);
        return error;
    }
    return ERROR_SUCCESS;
}

// Moves a file to another file system: a complete copy under a temporary name beside the
// destination first, then a rename onto it, so the destination is never seen half
// written and a replaced one is replaced atomically.
DWORD MoveAcrossDevices(const std::string& source, const std::string& destination, DWORD flags) {
    platform::files::OpenedFile in;
    struct stat st {};
    if (DWORD error = OpenSource(source, in, st); error != ERROR_SUCCESS) return error;
    // The same folder means the same file system, which the final rename needs. mkostemp replaces
    // the six X characters in this string, so afterwards it holds the real name.
    std::string temporary = destination + ".~move-XXXXXX";
    int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        DWORD error = platform::Win32ErrorForPath(errno, destination);
        ::close(in.fd);
        return error;
    }
    DWORD error = CopyContent(in.fd, out);
    if (error == ERROR_SUCCESS) error = CopyMetadata(st, out);
    // The data must reach the disk before the rename makes it visible under the destination name.
    if (error == ERROR_SUCCESS && (flags & MOVEFILE_WRITE_THROUGH) && ::fsync(out) != 0)
        error = platform::Win32ErrorFromErrno(errno);
    ::close(out);
    ::close(in.fd);
    // Ends this function's own entry in the share table, after its descriptor is closed and before
    // delete access to the same path is requested.
    in.registration.reset();
    if (error == ERROR_SUCCESS) {
        error = platform::files::WithDeleteAccess({source, destination}, [&]() -> DWORD {
            bool replace = flags & MOVEFILE_REPLACE_EXISTING;
            // Without the replace flag the kernel itself refuses an existing destination, which
            // covers one that appeared during the copy.
            int rc = replace ? ::rename(temporary.c_str(), destination.c_str())
                             : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD,
                                           destination.c_str(), RENAME_NOREPLACE);
            if (rc != 0)
                return errno == EEXIST ? ERROR_ALREADY_EXISTS
                                       : platform::Win32ErrorFromErrno(errno);
            // The source goes last, so a failure at any step leaves at least one complete copy.
            if (::unlink(source.c_str()) != 0) return platform::Win32ErrorForPath(errno, source);
            return ERROR_SUCCESS;
        });
    }
    // Removes a copy that never reached its destination. After a successful rename the temporary
    // name no longer exists, and this does nothing.
    if (error != ERROR_SUCCESS) ::unlink(temporary.c_str());
    if (error == ERROR_SUCCESS && (flags & MOVEFILE_WRITE_THROUGH)) SyncFolderOf(destination);
    return error;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
    std::string path;
    DWORD error;
    if (!MapPath(lpPathName, path, error)) return Fail(error);
    // The umask reduces 0777, as for any new directory; the security attributes are ignored.
    if (::mkdir(path.c_str(), 0777) == 0) return TRUE;
    switch (errno) {
        case EEXIST:
            return Fail(ERROR_ALREADY_EXISTS);
        case ENOENT:  // a missing parent: Windows creates one level only
        case ENOTDIR:
            return Fail(ERROR_PATH_NOT_FOUND);
        default:
            return Fail(platform::Win32ErrorFromErrno(errno));
    }
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    std::string path;
    DWORD error;
    if (!MapPath(lpPathName, path, error)) return Fail(error);
    if (::rmdir(path.c_str()) == 0) return TRUE;
    // The lstat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // ENOTDIR can mean that the path names a file or that one of its parents is not a directory.
    // Only in the first case does lstat succeed, and Windows reports the two differently.
    if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    // POSIX allows either code for a directory that still has entries.
    if (err == EEXIST || err == ENOTEMPTY) return Fail(ERROR_DIR_NOT_EMPTY);
    return Fail(platform::Win32ErrorForPath(err, path));
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    std::string path;
    DWORD error;
    if (!MapPath(lpFileName, path, error)) return Fail(error);
    struct stat st {};
    // lstat looks at the name itself, so deleting a symbolic link is judged by the link and not by
    // its target.
    if (::lstat(path.c_str(), &st) != 0) return Fail(platform::Win32ErrorForPath(errno, path));
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // unlink checks the folder's permissions, not the file's, so the read-only rule of Windows has
    // to be enforced here.
    if (S_ISREG(st.st_mode) && platform::files::IsReadOnlyMode(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    error = platform::files::WithDeleteAccess({path}, [&]() -> DWORD {
        return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS
                                           : platform::Win32ErrorForPath(errno, path);
    });
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (dwFlags & ~kSupportedMoveFlags) return Fail(ERROR_INVALID_PARAMETER);
    std::string source, destination;
    DWORD error;
    if (!MapPath(lpExistingFileName, source, error) || !MapPath(lpNewFileName, destination, error))
        return Fail(error);
    struct stat from {
    }, to{};
    if (::lstat(source.c_str(), &from) != 0)
        return Fail(platform::Win32ErrorForPath(errno, source));
    bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
    bool destinationExists = ::lstat(destination.c_str(), &to) == 0;
    // Two names with the same device and inode are one file. A move onto itself is therefore not
    // rejected as an existing destination and needs no replace flag.
    bool sameFile = destinationExists && from.st_dev == to.st_dev && from.st_ino == to.st_ino;
    if (destinationExists && !sameFile) {
        if (!replace) return Fail(ERROR_ALREADY_EXISTS);
        // Replacement works between files only; a directory on either side is refused.
        if (S_ISDIR(to.st_mode) || S_ISDIR(from.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    }

    // Runs under the share table's lock. The cross-device case only returns a marker, so the long
    // copy happens later without the lock.
    error = platform::files::WithDeleteAccess({source, destination}, [&]() -> DWORD {
        int rc;
        if (replace || sameFile) {
            rc = ::rename(source.c_str(), destination.c_str());
        } else {
            // The kernel checks and renames in one step, so a destination created since the lstat
            // above is not overwritten.
            rc = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(),
                             RENAME_NOREPLACE);
            if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // A file system without RENAME_NOREPLACE: the check above must do.
                rc = ::rename(source.c_str(), destination.c_str());
            }
        }
        if (rc == 0) return ERROR_SUCCESS;
        switch (errno) {
            case EEXIST:
                return ERROR_ALREADY_EXISTS;
            case EXDEV:
                // Only a regular file can be copied across; a directory, or a call without the
                // copy flag, gets the device error.
                return S_ISREG(from.st_mode) && (dwFlags & MOVEFILE_COPY_ALLOWED)
                           ? kCrossDevice
                           : ERROR_NOT_SAME_DEVICE;
            default:
                return platform::Win32ErrorForPath(errno, destination);
        }
    });
    // MoveAcrossDevices takes delete access and syncs the folder itself, so the branch below
    // serves the plain rename alone.
    if (error == kCrossDevice)
        error = MoveAcrossDevices(source, destination, dwFlags);
    else if (error == ERROR_SUCCESS && (dwFlags & MOVEFILE_WRITE_THROUGH))
        SyncFolderOf(destination);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    // Without the replace flag, an existing destination makes the move fail.
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    std::string source, destination;
    DWORD error;
    if (!MapPath(lpExistingFileName, source, error) || !MapPath(lpNewFileName, destination, error))
        return Fail(error);
    platform::files::OpenedFile in;
    struct stat st {};
    // The source is opened first, so a missing or unreadable one fails before the destination is
    // created or emptied.
    if (error = OpenSource(source, in, st); error != ERROR_SUCCESS) return Fail(error);

    platform::files::OpenRequest request;
    request.posixFlags = O_WRONLY | O_CLOEXEC;
    request.create = true;
    // With bFailIfExists the open itself refuses an existing file, leaving no gap between a check
    // and the creation.
    request.exclusive = bFailIfExists != FALSE;
    request.truncate = true;
    request.createMode = 0600;  // the source's bits follow once the content is there
    request.access = GENERIC_WRITE;
    request.share = 0;
    platform::files::OpenedFile out;
    error = platform::files::OpenShared(destination, request, out);
    if (error == ERROR_SUCCESS) {
        error = CopyContent(in.fd, out.fd);
        // Done through the open descriptor, so a read-only source can pass on its mode without
        // blocking the copy.
        if (error == ERROR_SUCCESS) error = CopyMetadata(st, out.fd);
        ::close(out.fd);
    }
    ::close(in.fd);
    // The share registrations in both OpenedFile objects end when they go out of scope, after the
    // descriptors are closed.
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}
