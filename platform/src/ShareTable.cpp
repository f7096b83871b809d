// The process-wide table of open files by device and inode, which gives the Win32 share
// modes their meaning within the process, and the single open routine that every file
// function of the platform goes through so that the table, the read-only attribute and
// the Win32 results of the creation dispositions are honoured the same way everywhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "FilesInternal.h"
#include "platform/Error.h"

namespace platform::files {
namespace {

constexpr DWORD kReadRights =
    GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kDeleteRights = GENERIC_ALL | DELETE;

bool Reads(DWORD access) {
    return (access & kReadRights) != 0;
}
bool Writes(DWORD access) {
    return (access & kWriteRights) != 0;
}
bool Deletes(DWORD access) {
    return (access & kDeleteRights) != 0;
}
bool HasDataAccess(DWORD access) {
    return Reads(access) || Writes(access) || Deletes(access);
}

struct Opener {
    ULONGLONG serial;
    DWORD access;
    DWORD share;
};

// A new opener conflicts when one side wants what the other does not share.
bool Conflicts(DWORD access, DWORD share, const Opener& existing) {
    auto denies = [](DWORD wanted, DWORD granted) {
        return (Reads(wanted) && !(granted & FILE_SHARE_READ)) ||
               (Writes(wanted) && !(granted & FILE_SHARE_WRITE)) ||
               (Deletes(wanted) && !(granted & FILE_SHARE_DELETE));
    };
    return denies(access, existing.share) || denies(existing.access, share);
}

using FileKey = std::pair<dev_t, ino_t>;

struct Table {
    std::mutex mutex;  // guards files and next; a leaf lock, held across unlink and rename
    std::map<FileKey, std::vector<Opener>> files;
    ULONGLONG next = 1;
};

Table& TheTable() {
    static auto* table = new Table;  // never destroyed: handles may outlive statics
    return *table;
}

// Files here are regular files and folders: a FIFO or a device (which Windows paths
// cannot name) is refused, and opened without blocking so that a FIFO planted where a
// file was expected cannot hang the caller.
int OpenRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

ShareRegistration::~ShareRegistration() {
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    auto it = table.files.find({m_dev, m_ino});
    if (it == table.files.end()) return;
    std::erase_if(it->second, [&](const Opener& o) { return o.serial == m_serial; });
    if (it->second.empty()) table.files.erase(it);
}

ShareTableLock::ShareTableLock() {
    TheTable().mutex.lock();
}
ShareTableLock::~ShareTableLock() {
    TheTable().mutex.unlock();
}

bool ShareTableLock::DeleteAllowed(const std::string& posixPath) const {
    struct stat st {};
    // The name itself goes away: a symbolic link is not its target.
    if (::lstat(posixPath.c_str(), &st) != 0) return true;
    const Table& table = TheTable();
    auto it = table.files.find({st.st_dev, st.st_ino});
    if (it == table.files.end()) return true;
    for (const Opener& o : it->second)
        if (!(o.share & FILE_SHARE_DELETE)) return false;
    return true;
}

DWORD OpenShared(const std::string& posixPath, const OpenRequest& request, OpenedFile& out) {
    out = OpenedFile{};
    const char* path = posixPath.c_str();
    int fd = -1;
    bool existed = false;
    // Creating exclusively first tells an existing file from a new one without a race,
    // which the ERROR_ALREADY_EXISTS result and the read-only check both need.
    for (int attempt = 0;; ++attempt) {
        if (request.create) {
            fd = OpenRetrying(path, request.posixFlags | O_CREAT | O_EXCL, request.createMode);
            if (fd >= 0) break;
            if (errno != EEXIST) return Win32ErrorForPath(errno, posixPath);
            if (request.exclusive) return ERROR_FILE_EXISTS;
        }
        int flags = request.posixFlags;
        if (request.metadataOnly) flags = O_PATH | (flags & O_CLOEXEC);
        fd = OpenRetrying(path, flags, 0);
        if (fd >= 0) {
            existed = true;
            break;
        }
        // Removed between the two opens: try creating again.
        if (errno == ENOENT && request.create && attempt < 16) continue;
        return Win32ErrorForPath(errno, posixPath);
    }

    auto fail = [&](DWORD error) {
        ::close(fd);
        return error;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Win32ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode) && !request.allowDirectory) return fail(ERROR_ACCESS_DENIED);
    if (existed && !S_ISDIR(st.st_mode) && IsReadOnlyMode(st.st_mode) &&
        (Writes(request.access) || request.truncate))
        return fail(ERROR_ACCESS_DENIED);

    std::unique_ptr<ShareRegistration> registration;
    if (HasDataAccess(request.access)) {
        Table& table = TheTable();
        std::lock_guard lock(table.mutex);
        std::vector<Opener>& openers = table.files[{st.st_dev, st.st_ino}];
        for (const Opener& o : openers)
            if (Conflicts(request.access, request.share, o)) return fail(ERROR_SHARING_VIOLATION);
        ULONGLONG serial = table.next++;
        openers.push_back({serial, request.access, request.share});
        registration = std::make_unique<ShareRegistration>(st.st_dev, st.st_ino, serial);
    }

    // Only now, with the share check passed, may an existing file lose its content.
    if (existed && request.truncate && st.st_size != 0) {
        int rc;
        do {
            rc = ::ftruncate(fd, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            DWORD error = Win32ErrorFromErrno(errno);
            ::close(fd);
            return error;  // the registration leaves the table after the close
        }
    }
    out.fd = fd;
    out.existed = existed;
    out.registration = std::move(registration);
    return ERROR_SUCCESS;
}

}  // namespace platform::files
