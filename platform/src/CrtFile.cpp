// The C runtime's descriptor calls with the Windows flag values, over POSIX descriptors.
// Opening goes through the same share table and read-only rule as CreateFileW, so a
// descriptor and a handle on one file see each other as on Windows; the runtime keeps,
// per descriptor, the share entry and the name of an _O_TEMPORARY file.
#include "platform/CrtFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "FilesInternal.h"
#include "platform/Error.h"
#include "platform/Host.h"

namespace {

// Translates wide paths and Windows open flags into a request for OpenShared, and records what
// must be undone at closing in a process-wide table keyed by descriptor. _wopen fills that table
// and _close empties it; reading, writing, seeking and length queries go straight to the
// descriptor without consulting it. The path calls share MapPath, and the error texts share
// MessageText. Failing descriptor and path calls return -1 with errno set, by the system call or
// through FailWith.
constexpr int kAccessMask = _O_RDONLY | _O_WRONLY | _O_RDWR;

// A default-constructed entry means no share entry and nothing to remove, which is what _close
// works with for a descriptor missing from the table.
struct Descriptor {
    std::unique_ptr<platform::files::ShareRegistration> registration;
    std::string removeOnClose;
};

struct DescriptorTable {
    std::mutex mutex;  // guards descriptors; a leaf lock
    std::map<int, Descriptor> descriptors;
};

DescriptorTable& Descriptors() {
    static auto* table = new DescriptorTable;  // never destroyed: descriptors may outlive statics
    return *table;
}

int FailWith(int err) {
    errno = err;
    return -1;
}

// Maps a path or sets errno as the runtime does for a path it cannot use (ENOENT).
bool MapPath(const wchar_t* path, std::string& out) {
    // A null path is a bad argument (EINVAL), kept apart from a path that cannot be mapped.
    if (!path) {
        errno = EINVAL;
        return false;
    }
    if (DWORD error = platform::ToPosixPath(path, out); error != ERROR_SUCCESS) {
        errno = platform::ErrnoFromWin32Error(error);
        return false;
    }
    return true;
}

// The message of the C library for an error number, whichever strerror_r it offers.
[[maybe_unused]] const char* PickMessage(int result, const char* buffer) {
    // The XSI strerror_r returns a status and fills the buffer. Overload resolution on the return
    // type picks the matching helper at compile time, leaving the other unused.
    return result == 0 ? buffer : nullptr;
}
// The GNU strerror_r returns the text itself, which need not be in the buffer.
[[maybe_unused]] const char* PickMessage(const char* result, const char*) {
    return result;
}

std::string MessageText(int errnum) {
    char buffer[1024] = {};
    const char* text = PickMessage(::strerror_r(errnum, buffer, sizeof buffer), buffer);
    return text ? std::string(text) : std::string();
}

}  // namespace

int _wopen(const wchar_t* filename, int oflag, int pmode) {
    std::string path;
    if (!MapPath(filename, path)) return -1;
    int accessMode = oflag & kAccessMask;
    // The access mode is a value, not a set of flags, so both write bits together name no mode.
    if (accessMode == (_O_WRONLY | _O_RDWR)) return FailWith(EINVAL);
    // Read-only is the absence of the write bits, so _O_CREAT | _O_TRUNC alone is refused here
    // too.
    if ((oflag & _O_TRUNC) && accessMode == _O_RDONLY) return FailWith(EINVAL);

    platform::files::OpenRequest request;
    request.posixFlags = accessMode == _O_RDWR     ? O_RDWR
                         : accessMode == _O_WRONLY ? O_WRONLY
                                                   : O_RDONLY;
    if (oflag & _O_APPEND) request.posixFlags |= O_APPEND;
    if (oflag & _O_NOINHERIT) request.posixFlags |= O_CLOEXEC;
    request.create = (oflag & _O_CREAT) != 0;
    // _O_EXCL has a meaning only together with _O_CREAT; alone it is ignored.
    request.exclusive = (oflag & _O_CREAT) && (oflag & _O_EXCL);
    request.truncate = (oflag & _O_TRUNC) != 0;
    // Only the write bit of pmode counts: without it a new file is created read-only.
    request.createMode = (pmode & _S_IWRITE) ? 0666 : 0444;
    request.access = accessMode == _O_RDWR     ? GENERIC_READ | GENERIC_WRITE
                     : accessMode == _O_WRONLY ? GENERIC_WRITE
                                               : GENERIC_READ;
    // Delete access is not shared while the descriptor is open.
    request.share = FILE_SHARE_READ | FILE_SHARE_WRITE;

    platform::files::OpenedFile opened;
    if (DWORD error = platform::files::OpenShared(path, request, opened); error != ERROR_SUCCESS)
        return FailWith(platform::ErrnoFromWin32Error(error));
    DescriptorTable& table = Descriptors();
    std::lock_guard lock(table.mutex);
    // Assignment replaces an entry left under the same number, as happens when a descriptor was
    // closed without _close and the system reused its number.
    table.descriptors[opened.fd] =
        Descriptor{std::move(opened.registration), (oflag & _O_TEMPORARY) ? path : std::string()};
    return opened.fd;
}

int _write(int fd, const void* buffer, unsigned int count) {
    // The count must fit the int result; a null buffer is accepted only for zero bytes.
    if ((!buffer && count) || count > INT_MAX) return FailWith(EINVAL);
    const auto* bytes = static_cast<const char*>(buffer);
    unsigned int done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // Bytes already written take precedence over the error: if 4 of 10 went out before the
        // failure, the caller gets 4, and -1 only when nothing was written.
        if (n < 0) return done ? static_cast<int>(done) : -1;
        if (n == 0) break;
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

// Makes one successful read at most, so a short count is passed on as it is and 0 means end of
// file. Only an interrupted call is repeated.
int _read(int fd, void* buffer, unsigned int count) {
    if ((!buffer && count) || count > INT_MAX) return FailWith(EINVAL);
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int _close(int fd) {
    Descriptor entry;
    {
        DescriptorTable& table = Descriptors();
        std::lock_guard lock(table.mutex);
        auto it = table.descriptors.find(fd);
        if (it != table.descriptors.end()) {
            // The entry leaves the table before the descriptor is closed. Once closed, the number
            // may be reused at once by another thread's _wopen, and erasing afterwards would
            // remove that thread's entry.
            entry = std::move(it->second);
            table.descriptors.erase(it);
        }
    }
    // POSIX allows removing the name of an open file; the data goes with the last descriptor.
    if (!entry.removeOnClose.empty()) ::unlink(entry.removeOnClose.c_str());
    // The share entry goes with `entry`, after the descriptor is closed.
    return ::close(fd) == 0 ? 0 : -1;
}

LONG _lseek(int fd, LONG offset, int origin) {
    // Remembered so that the move can be undone; this also fails early on a descriptor that cannot
    // seek, such as a pipe.
    off_t before = ::lseek(fd, 0, SEEK_CUR);
    if (before < 0) return -1;
    INT64 position = _lseeki64(fd, offset, origin);
    if (position < 0) return -1;
    // With a 32-bit LONG, a move to 3000000000 lands here, since the largest position it can
    // report is 2147483647.
    if (position > std::numeric_limits<LONG>::max()) {
        ::lseek(fd, before, SEEK_SET);  // the runtime does not move when it cannot answer
        return FailWith(EINVAL);
    }
    return static_cast<LONG>(position);
}

INT64 _lseeki64(int fd, INT64 offset, int origin) {
    // Keeps out further origins that the system's lseek may accept, such as SEEK_DATA.
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) return FailWith(EINVAL);
    return ::lseek(fd, static_cast<off_t>(offset), origin);
}

int _commit(int fd) {
    return ::fsync(fd) == 0 ? 0 : -1;
}

LONG _filelength(int fd) {
    INT64 length = _filelengthi64(fd);
    // A failed query gives -1, which passes this test and is returned with errno as fstat set it.
    if (length > std::numeric_limits<LONG>::max()) return FailWith(EINVAL);
    return static_cast<LONG>(length);
}

INT64 _filelengthi64(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

int _wchmod(const wchar_t* filename, int pmode) {
    std::string path;
    if (!MapPath(filename, path)) return -1;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Drops the file type bits, which chmod does not take.
    mode_t mode = st.st_mode & 07777;
    mode_t wanted =
        (pmode & _S_IWRITE) ? platform::files::WritableMode(mode) : (mode & ~mode_t(0222));
    // A mode that already fits is not set again, so the call succeeds even for a caller who may
    // not change it.
    if (wanted != mode && ::chmod(path.c_str(), wanted) != 0) return -1;
    return 0;
}

int _waccess(const wchar_t* path, int mode) {
    // Accepts 0, 2, 4 and 6 (existence, write, read, both); 1 gives EINVAL.
    if (mode & ~6) return FailWith(EINVAL);
    std::string posix;
    if (!MapPath(path, posix)) return -1;
    struct stat st {};
    if (::stat(posix.c_str(), &st) != 0) return -1;
    // Write access is judged by the read-only rule on the mode bits and does not apply to
    // directories. For 0 and 4 a successful stat is enough.
    if (!S_ISDIR(st.st_mode) && (mode & 2) && platform::files::IsReadOnlyMode(st.st_mode))
        return FailWith(EACCES);
    return 0;
}

errno_t _get_errno(int* pValue) {
    if (!pValue) {
        errno = EINVAL;
        return EINVAL;
    }
    *pValue = errno;
    return 0;
}

errno_t _set_errno(int value) {
    errno = value;
    return 0;
}

errno_t strerror_s(char* buffer, std::size_t sizeInBytes, int errnum) {
    if (!buffer || sizeInBytes == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    std::string text = MessageText(errnum);
    // Leaves room for the terminator; a longer text is cut and still counts as success. A size of
    // 5 keeps 4 bytes.
    std::size_t n = std::min(text.size(), sizeInBytes - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return 0;
}

errno_t _wcserror_s(wchar_t* buffer, std::size_t sizeInWords, int errnum) {
    if (!buffer || sizeInWords == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    std::wstring text = platform::FromUtf8(MessageText(errnum));
    // Cut after the conversion, so the limit counts wide characters and not UTF-8 bytes.
    std::size_t n = std::min(text.size(), sizeInWords - 1);
    text.copy(buffer, n);
    buffer[n] = L'\0';
    return 0;
}

wchar_t* _wcserror(int errnum) {
    // One buffer per thread: the returned pointer holds until the same thread calls again, and the
    // caller does not free it.
    thread_local std::wstring text;
    text = platform::FromUtf8(MessageText(errnum));
    return text.data();
}
