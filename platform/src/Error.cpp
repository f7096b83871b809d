// The per-thread last-error slot and the errno mappings.
#include "platform/Error.h"

#include <cerrno>

namespace {
// Keeps one error code per thread and translates between errno values and Win32 codes in both
// directions. SetLastErrorFromErrno joins the two parts by mapping a code and storing it. The
// tables are not inverses, since several codes share one target: ELOOP becomes
// ERROR_PATH_NOT_FOUND, which maps back to ENOENT.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace platform {

// Anything unlisted becomes ERROR_GEN_FAILURE, so a nonzero errno never turns into ERROR_SUCCESS.
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EBUSY: return ERROR_BUSY;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
        case ENOSYS:
        // Linux gives EOPNOTSUPP the same value, so it is covered here and a case of its own would
        // not compile.
        case ENOTSUP: return ERROR_NOT_SUPPORTED;
        case EIO: return ERROR_GEN_FAILURE;
        case ELOOP: return ERROR_PATH_NOT_FOUND;
        default: return ERROR_GEN_FAILURE;
    }
}

// Unlisted codes become EINVAL. ERROR_BUSY is one of them, so EBUSY does not survive a round trip.
int ErrnoFromWin32Error(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_NO_MORE_FILES:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_ACCESS_DENIED:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_CANNOT_MAKE:
        case ERROR_LOCK_VIOLATION:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_INVALID_ADDRESS: return ENOMEM;
        case ERROR_BAD_ENVIRONMENT: return E2BIG;
        case ERROR_BAD_FORMAT: return ENOEXEC;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_BROKEN_PIPE: return EPIPE;
        case ERROR_DISK_FULL: return ENOSPC;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_NEGATIVE_SEEK:
        case ERROR_SEEK: return EINVAL;
        default: return EINVAL;
    }
}

// Takes the code as an argument, so the caller must read errno before another call can change it.
// The mapped code is also returned, which saves a GetLastError.
DWORD SetLastErrorFromErrno(int err) {
    DWORD error = Win32ErrorFromErrno(err);
    SetLastError(error);
    return error;
}

}  // namespace platform
