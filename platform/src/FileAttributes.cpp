// File attributes and times from POSIX metadata. Win32's read-only attribute is
// modelled as "no write bit set", the only form that survives every tool on this side;
// clearing it gives back the write bits a newly created file would have had.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FilesInternal.h"
#include "platform/Error.h"

namespace platform::files {
namespace {

// 369 years with 89 leap days are 134774 days, times 86400 seconds.
constexpr ULONGLONG kSecondsFrom1601To1970 = 11644473600ull;

// FILETIME counts 100 ns ticks from 1601, split into two 32-bit halves. One second and 250 ns
// after 1970 gives 11644473601 * 10000000 + 2 ticks; the odd 50 ns are dropped. Times before 1601
// become 0, as the unsigned count cannot hold them.
FILETIME FileTimeFromParts(long long seconds, long long nanoseconds) {
    long long since1601 = seconds + static_cast<long long>(kSecondsFrom1601To1970);
    ULONGLONG ticks = since1601 < 0 ? 0
                                    : static_cast<ULONGLONG>(since1601) * 10000000ull +
                                          static_cast<ULONGLONG>(nanoseconds / 100);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

mode_t CurrentUmask() {
    // umask(2) can only be read by setting it, which would race with other threads.
    mode_t mask = 022;
    // The kernel prints the mask in octal in this file. If the file or its line is missing, the
    // usual 022 stands. The e in the mode closes the stream on exec, so a child started by another
    // thread does not inherit it.
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            unsigned value;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

// A mode with any write bit is returned unchanged, so clearing read-only on a writable file does
// not widen its permissions. With umask 022, 0444 gains 0200 and becomes 0644; with 002 it becomes
// 0664. The owner's bit is added regardless, since a umask of 0222 would otherwise leave the file
// read-only.
mode_t WritableMode(mode_t mode) {
    if (!IsReadOnlyMode(mode)) return mode;
    return mode | S_IWUSR | (0222 & ~CurrentUmask());
}

// Read-only is added on top of the type, so a regular file with mode 0444 yields ARCHIVE |
// READONLY, 0x21. Directories get it by the same rule.
DWORD AttributesFromMode(mode_t mode) {
    DWORD attributes = S_ISDIR(mode)   ? FILE_ATTRIBUTE_DIRECTORY
                       : S_ISREG(mode) ? FILE_ATTRIBUTE_ARCHIVE
                                       : FILE_ATTRIBUTE_DEVICE;  // a FIFO, socket or device node
    if (IsReadOnlyMode(mode)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

FILETIME FileTimeFromTimespec(const timespec& time) {
    return FileTimeFromParts(time.tv_sec, time.tv_nsec);
}

// Returns a Win32 error code and leaves the last error to the caller; info is filled only on
// success. Both calls follow symbolic links, so a link reports its target.
DWORD QueryFileInfo(const std::string& posixPath, FileInfo& info) {
    struct statx stx {};
    if (::statx(AT_FDCWD, posixPath.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0) {
        info.attributes = AttributesFromMode(stx.stx_mode);
        // A directory's POSIX size describes its own storage, so it is reported as 0.
        info.size = S_ISDIR(stx.stx_mode) ? 0 : stx.stx_size;
        info.lastAccess = FileTimeFromParts(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
        info.lastWrite = FileTimeFromParts(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
        // Without a birth time the last write is the closest stand-in.
        info.creation = (stx.stx_mask & STATX_BTIME)
                            ? FileTimeFromParts(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec)
                            : info.lastWrite;
        return ERROR_SUCCESS;
    }
    // ENOSYS means the kernel has no statx; then plain stat serves, which has no birth time. Any
    // other error is about the path itself.
    if (errno != ENOSYS) return Win32ErrorForPath(errno, posixPath);
    struct stat st {};
    if (::stat(posixPath.c_str(), &st) != 0) return Win32ErrorForPath(errno, posixPath);
    info.attributes = AttributesFromMode(st.st_mode);
    info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    info.lastAccess = FileTimeFromTimespec(st.st_atim);
    info.lastWrite = FileTimeFromTimespec(st.st_mtim);
    info.creation = info.lastWrite;
    return ERROR_SUCCESS;
}

}  // namespace platform::files

using namespace platform::files;

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path;
    FileInfo info;
    DWORD error = platform::ToPosixPath(lpFileName, path);
    // Runs only when the path could be mapped, so both failures share the exit below.
    if (error == ERROR_SUCCESS) error = QueryFileInfo(path, info);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    return info.attributes;
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation) {
    if (!lpFileName || !lpFileInformation || fInfoLevelId != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path;
    FileInfo info;
    DWORD error = platform::ToPosixPath(lpFileName, path);
    if (error == ERROR_SUCCESS) error = QueryFileInfo(path, info);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    data->dwFileAttributes = info.attributes;
    data->ftCreationTime = info.creation;
    data->ftLastAccessTime = info.lastAccess;
    data->ftLastWriteTime = info.lastWrite;
    // A size of 5 GiB, 0x140000000, is stored as high 1 and low 0x40000000.
    data->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(info.size);
    return TRUE;
}

// Only the read-only bit has an effect here; the other attributes are ignored and the call still
// succeeds.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path;
    if (DWORD error = platform::ToPosixPath(lpFileName, path); error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastError(platform::Win32ErrorForPath(errno, path));
        return FALSE;
    }
    // Drops the file type bits, leaving the permission and set-id bits that chmod takes.
    mode_t mode = st.st_mode & 07777;
    mode_t wanted =
        (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : WritableMode(mode);
    // An unchanged mode skips chmod, so a caller who does not own the file still succeeds when
    // there is nothing to change. Setting read-only turns 0644 into 0444.
    if (wanted != mode && ::chmod(path.c_str(), wanted) != 0) {
        SetLastError(platform::Win32ErrorForPath(errno, path));
        return FALSE;
    }
    return TRUE;
}
