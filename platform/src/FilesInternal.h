// What the file, search, path and C runtime sources of the platform share: the
// process-wide table of open files that enforces share modes, the one way of opening a
// file that honours it and the read-only attribute, the mapping of POSIX metadata to
// Win32 attributes and times, and the Win32 size contract of text results.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Types.h"

namespace platform::files {

// ---- Metadata ---------------------------------------------------------------------------

inline bool IsReadOnlyMode(mode_t mode) {
    return (mode & 0222) == 0;
}

// The process's umask, read without changing it.
mode_t CurrentUmask();

// The mode with the read-only attribute cleared: the owner's write bit and the group
// and other write bits the umask allows; a mode that has a write bit stays as it is.
mode_t WritableMode(mode_t mode);

DWORD AttributesFromMode(mode_t mode);
FILETIME FileTimeFromTimespec(const timespec& time);

// The metadata Win32 reports for a path, following symbolic links.
struct FileInfo {
    DWORD attributes = 0;
    FILETIME creation{};
    FILETIME lastAccess{};
    FILETIME lastWrite{};
    ULONGLONG size = 0;
};
// ERROR_SUCCESS or the Win32 error of the lookup.
DWORD QueryFileInfo(const std::string& posixPath, FileInfo& info);

// ---- Text results -----------------------------------------------------------------------

// Copies text with its terminator when size allows and returns its length; otherwise
// returns the size needed including the terminator and leaves the buffer alone.
DWORD CopyOut(std::wstring_view text, LPWSTR buffer, DWORD size);

// ---- Share modes ------------------------------------------------------------------------

// One open of a file with data access, entered in the share table; leaving the table
// when destroyed. Destroy it only after the descriptor is closed.
class ShareRegistration {
public:
    ShareRegistration(dev_t dev, ino_t ino, ULONGLONG serial)
        : m_dev(dev), m_ino(ino), m_serial(serial) {}
    ~ShareRegistration();
    ShareRegistration(const ShareRegistration&) = delete;
    ShareRegistration& operator=(const ShareRegistration&) = delete;

private:
    dev_t m_dev;
    ino_t m_ino;
    ULONGLONG m_serial;
};

struct OpenRequest {
    int posixFlags = 0;           // O_RDONLY/O_WRONLY/O_RDWR, O_APPEND, O_CLOEXEC, O_DSYNC
    bool create = false;          // create the file when missing
    bool exclusive = false;       // fail when the file exists
    bool truncate = false;        // empty an existing file (after the share check)
    mode_t createMode = 0666;     // before the umask
    DWORD access = 0;             // Win32 access rights, for the share check
    DWORD share = 0;              // FILE_SHARE_* granted to later opens
    bool allowDirectory = false;  // else a directory fails with ERROR_ACCESS_DENIED
    bool metadataOnly = false;    // no data access: opened with O_PATH unless created
};

struct OpenedFile {
    int fd = -1;
    bool existed = false;  // the file was there before this open
    std::unique_ptr<ShareRegistration> registration;
};

// Opens or creates a file, refusing a writing open of a read-only file
// (ERROR_ACCESS_DENIED) and an open that conflicts with the share table
// (ERROR_SHARING_VIOLATION). An exclusive open of an existing file fails with
// ERROR_FILE_EXISTS, an open of a missing one with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND.
DWORD OpenShared(const std::string& posixPath, const OpenRequest& request, OpenedFile& out);

// Runs action (an unlink or rename of the named files) with the share table locked,
// unless a file among them is open without FILE_SHARE_DELETE: then
// ERROR_SHARING_VIOLATION. Paths that name nothing are skipped.
template <class Action>
DWORD WithDeleteAccess(const std::vector<std::string>& posixPaths, Action&& action);

// The lock and the check behind WithDeleteAccess.
class ShareTableLock {
public:
    ShareTableLock();
    ~ShareTableLock();
    ShareTableLock(const ShareTableLock&) = delete;
    ShareTableLock& operator=(const ShareTableLock&) = delete;
    // Whether every open of the file at the path allows deletion (true when none).
    bool DeleteAllowed(const std::string& posixPath) const;
};

template <class Action>
DWORD WithDeleteAccess(const std::vector<std::string>& posixPaths, Action&& action) {
    ShareTableLock lock;
    for (const std::string& path : posixPaths)
        if (!lock.DeleteAllowed(path)) return ERROR_SHARING_VIOLATION;
    return action();
}

}  // namespace platform::files
