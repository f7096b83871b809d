// Win32 file handles over POSIX descriptors: CreateFileW with its dispositions and share
// modes, and the synchronous calls on an open handle. A handle names a FileObject in the
// handle table, so a thread reading through a handle keeps the descriptor alive even
// when another thread closes the handle meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "FilesInternal.h"
#include "platform/Error.h"
#include "platform/Handle.h"

namespace {

// The access mask is stored as the caller gave it, so these masks accept the generic rights as
// well as the specific ones.
constexpr DWORD kReadData = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteData = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// The dispositions run from CREATE_NEW, 1, to TRUNCATE_EXISTING, 5, so one range check covers
// them.
constexpr DWORD kKnownDispositionMax = TRUNCATE_EXISTING;

// Owns the descriptor, its entry in the share table and, for delete-on-close, the path to remove.
// The handle table and each call in progress share ownership, so cleanup waits for the last of
// them.
class FileObject : public platform::KernelObject {
public:
    FileObject(int fd, DWORD access,
               std::unique_ptr<platform::files::ShareRegistration> registration,
               std::string deleteOnClose)
        : m_fd(fd),
          m_access(access),
          m_registration(std::move(registration)),
          m_deleteOnClose(std::move(deleteOnClose)) {}

    ~FileObject() override {
        // An empty path means that the file stays. POSIX allows the unlink while the descriptor is
        // still open.
        if (!m_deleteOnClose.empty()) ::unlink(m_deleteOnClose.c_str());
        ::close(m_fd);
        m_registration.reset();  // leaves the share table only once the descriptor is gone
    }

    int Fd() const { return m_fd; }
    // ReadFile and WriteFile rely on these checks and not on the descriptor, which may have been
    // opened with more access than the handle was granted.
    bool CanRead() const { return (m_access & kReadData) != 0; }
    bool CanWrite() const { return (m_access & kWriteData) != 0; }

private:
    int m_fd;
    DWORD m_access;
    std::unique_ptr<platform::files::ShareRegistration> m_registration;
    std::string m_deleteOnClose;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The new position of a seek, checked before the descriptor moves.
DWORD Seek(const FileObject& file, LONGLONG distance, DWORD method, LONGLONG maximum,
           LONGLONG& position) {
    LONGLONG base = 0;
    if (method == FILE_CURRENT) {
        // A seek by 0 only reads the current position.
        off_t current = ::lseek(file.Fd(), 0, SEEK_CUR);
        if (current < 0) return platform::Win32ErrorFromErrno(errno);
        base = current;
    } else if (method == FILE_END) {
        struct stat st {};
        if (::fstat(file.Fd(), &st) != 0) return platform::Win32ErrorFromErrno(errno);
        base = st.st_size;
    } else if (method != FILE_BEGIN) {
        return ERROR_INVALID_PARAMETER;
    }
    // Only a positive distance can overflow, because base is not negative. The test subtracts
    // instead of adding, as signed overflow is undefined.
    if ((distance > 0 && base > std::numeric_limits<LONGLONG>::max() - distance))
        return ERROR_INVALID_PARAMETER;
    LONGLONG target = base + distance;
    // From position 10 a distance of -20 gives -10: the call fails and the file position stays at
    // 10. A target past the end of the file is allowed.
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    if (target > maximum) return ERROR_INVALID_PARAMETER;
    if (::lseek(file.Fd(), static_cast<off_t>(target), SEEK_SET) < 0)
        return platform::Win32ErrorFromErrno(errno);
    position = target;
    return ERROR_SUCCESS;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not with a null handle.
    auto fail = [](DWORD error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (!lpFileName || dwCreationDisposition == 0 || dwCreationDisposition > kKnownDispositionMax)
        return fail(ERROR_INVALID_PARAMETER);
    // Execute access opens the file for reading, but CanRead does not count it, so ReadFile still
    // refuses such a handle.
    bool reads = (dwDesiredAccess & (kReadData | GENERIC_EXECUTE | FILE_EXECUTE)) != 0;
    bool writes = (dwDesiredAccess & kWriteData) != 0;
    bool truncate =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    // Win32 demands write access for TRUNCATE_EXISTING, but not for CREATE_ALWAYS, which also
    // empties the file.
    if (dwCreationDisposition == TRUNCATE_EXISTING && !writes) return fail(ERROR_INVALID_PARAMETER);

    std::string path;
    if (DWORD error = platform::ToPosixPath(lpFileName, path); error != ERROR_SUCCESS)
        return fail(error);

    platform::files::OpenRequest request;
    // Emptying the file needs a writable descriptor even for a handle that may not write;
    // ReadFile and WriteFile check the handle's own access.
    bool posixWrite = writes || truncate;
    // GENERIC_READ with CREATE_ALWAYS, for example, gives O_RDWR, because the file is emptied. No
    // access at all gives O_RDONLY.
    request.posixFlags = reads && posixWrite ? O_RDWR : posixWrite ? O_WRONLY : O_RDONLY;
    // Append is the handle's only write right here, so O_APPEND sends every write to the end,
    // wherever the file pointer was set. With a broader right, writes follow the pointer.
    bool appendOnly = (dwDesiredAccess & FILE_APPEND_DATA) &&
                      !(dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
    if (appendOnly) request.posixFlags |= O_APPEND;
    // POSIX descriptors survive exec by default and Win32 handles are not inherited by default, so
    // the flag is set unless the caller asks for inheritance.
    if (!(lpSecurityAttributes && lpSecurityAttributes->bInheritHandle))
        request.posixFlags |= O_CLOEXEC;
    // Each write then returns only once its data has reached the device.
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) request.posixFlags |= O_DSYNC;
    request.create = dwCreationDisposition == CREATE_NEW ||
                     dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    request.exclusive = dwCreationDisposition == CREATE_NEW;
    request.truncate = truncate;
    // The mode applies to later opens, so the handle that creates a read-only file can still write
    // to it.
    request.createMode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    request.access = dwDesiredAccess;
    request.share = dwShareMode;
    // Win32 opens directories only when this flag is given.
    request.allowDirectory = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    // True for a handle that only queries, such as access 0 with OPEN_EXISTING. CREATE_ALWAYS with
    // access 0 still needs to write and does not count.
    request.metadataOnly = !reads && !posixWrite;

    platform::files::OpenedFile opened;
    if (DWORD error = platform::files::OpenShared(path, request, opened); error != ERROR_SUCCESS)
        return fail(error);
    std::string deleteOnClose =
        (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) ? path : std::string();
    // From here the FileObject owns the descriptor and the registration; nothing in this function
    // closes them.
    HANDLE handle = platform::InsertHandle(std::make_shared<FileObject>(
        opened.fd, dwDesiredAccess, std::move(opened.registration), std::move(deleteOnClose)));
    bool reportsExisting =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    // Set last, so that earlier calls cannot disturb it. The last error matters even on success:
    // it is how a caller learns that CREATE_ALWAYS or OPEN_ALWAYS found an existing file.
    SetLastError(opened.existed && reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    // Cleared first, so that every early failure reports zero bytes.
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    auto file = platform::LookupHandleAs<FileObject>(hFile);
    if (!file) return FALSE;
    // Calls are synchronous only, so an OVERLAPPED is refused. A null buffer is accepted for a
    // zero-byte read.
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
    if (!file->CanRead()) return Fail(ERROR_ACCESS_DENIED);
    auto* bytes = static_cast<char*>(lpBuffer);
    DWORD done = 0;
    // A single read may return less than asked, so the loop goes on until the buffer is full or
    // the file ends. Asking for 150 bytes of a 100-byte file reads 100, then 0, and succeeds with
    // 100.
    while (done < nNumberOfBytesToRead) {
        ssize_t n = ::read(file->Fd(), bytes + done, nNumberOfBytesToRead - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The bytes read before the error are in the buffer and the file pointer has moved
            // past them, so the count is still reported.
            if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
            return Fail(platform::Win32ErrorFromErrno(errno));
        }
        if (n == 0) break;  // the end of the file is success with fewer bytes
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    auto file = platform::LookupHandleAs<FileObject>(hFile);
    if (!file) return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) return Fail(ERROR_INVALID_PARAMETER);
    if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    const auto* bytes = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        ssize_t n = ::write(file->Fd(), bytes + done, nNumberOfBytesToWrite - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a fault too; otherwise the loop could spin without
        // progress.
        if (n <= 0) {
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
            return Fail(n < 0 ? platform::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    auto file = platform::LookupHandleAs<FileObject>(hFile);
    if (!file) return INVALID_SET_FILE_POINTER;
    // Without a high part the distance is a signed 32-bit number, so -1 moves back one byte.
    LONGLONG distance = lDistanceToMove;
    LONGLONG maximum = 0xFFFFFFFFll;  // without a high part the position must fit 32 bits
    if (lpDistanceToMoveHigh) {
        // The casts to DWORD stop sign extension: a low part of 0x80000000 would otherwise fill
        // the upper half with ones. High 1 and low 0 give 4294967296; high -1 and low -1 give -1.
        distance = static_cast<LONGLONG>(
            (static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<DWORD>(lDistanceToMove));
        maximum = std::numeric_limits<LONGLONG>::max();
    }
    LONGLONG position = 0;
    if (DWORD error = Seek(*file, distance, dwMoveMethod, maximum, position);
        error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
    SetLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is then no failure
    return static_cast<DWORD>(position);
}

// Shares Seek with SetFilePointer but has no 32-bit limit. Failure shows in the return value, so
// the last error needs no clearing on success.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    auto file = platform::LookupHandleAs<FileObject>(hFile);
    if (!file) return FALSE;
    LONGLONG position = 0;
    if (DWORD error = Seek(*file, liDistanceToMove.QuadPart, dwMoveMethod,
                           std::numeric_limits<LONGLONG>::max(), position);
        error != ERROR_SUCCESS)
        return Fail(error);
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = position;
    return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    auto file = platform::LookupHandleAs<FileObject>(hFile);
    if (!file) return INVALID_FILE_SIZE;
    struct stat st {};
    if (::fstat(file->Fd(), &st) != 0) {
        platform::SetLastErrorFromErrno(errno);
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<ULONGLONG>(st.st_size);
    // Without this pointer the caller receives only the low 32 bits of the size.
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is then no failure
    return static_cast<DWORD>(size);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto file = platform::LookupHandleAs<FileObject>(hFile);
    if (!file) return FALSE;
    if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    // The size comes from the descriptor, so it stays right after the file is renamed.
    if (::fstat(file->Fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile) {
    auto file = platform::LookupHandleAs<FileObject>(hFile);
    if (!file) return FALSE;
    if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    // The file pointer becomes the new end. At position 100 a 40-byte file grows to 100 bytes, the
    // added ones reading as zero, and a 200-byte file loses its second half. The pointer itself
    // does not move.
    off_t position = ::lseek(file->Fd(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->Fd(), position) != 0)
        return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    auto file = platform::LookupHandleAs<FileObject>(hFile);
    if (!file) return FALSE;
    // Win32 requires write access for a flush, although fsync would accept a read-only descriptor.
    if (!file->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    if (::fsync(file->Fd()) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}
