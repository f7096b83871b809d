// Win32 mutexes: owned by one thread at a time, re-entrant for it, abandoned when their
// owner ends while holding them. A "Global\\" mutex is also system-wide: its process
// takes an flock on a lock file under <platform folder>/locks/ while a thread of the
// process owns it, and writes into the file whether it is held, so that when a process
// dies holding it (the system drops the flock, the record stays) the next owner learns
// that it was abandoned. Lock files are never removed: another process may be about to
// lock the file, and removing it would split the name between two files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "KernelObjects.h"
#include "platform/Host.h"

namespace platform::kernel {
namespace {

constexpr char kHeldRecord[] = "held";
constexpr char kFreeRecord[] = "free\n";

// The lock file's name for a mutex name: letters, digits, '-' and '_' stay, every other
// byte of the UTF-8 name becomes %XX, so no name can reach a separator or a dot file. A
// long name keeps its start and adds a hash of the whole, to stay within NAME_MAX.
std::string LockFileName(const std::wstring& name) {
    constexpr std::size_t kLongest = 200;
    constexpr std::size_t kKept = 120;
    static const char kHex[] = "0123456789ABCDEF";
    std::string utf8 = ToUtf8(name);
    std::string encoded;
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    if (encoded.size() > kLongest) {
        std::size_t cut = kKept;
        while (cut > 0 && (encoded[cut - 1] == '%' || (cut > 1 && encoded[cut - 2] == '%'))) --cut;
        // Two FNV-1a hashes with different bases: 128 bits, no accidental collision.
        std::uint64_t first = 14695981039346656037ull, second = 0x6c62272e07bb0142ull;
        for (unsigned char c : utf8) {
            first = (first ^ c) * 1099511628211ull;
            second = (second ^ c) * 1099511628211ull;
        }
        encoded.resize(cut);
        encoded += '~';  // never produced by the encoding above
        for (std::uint64_t part : {first, second})
            for (int shift = 60; shift >= 0; shift -= 4) encoded += kHex[(part >> shift) & 15];
    }
    return "mutex-" + encoded + ".lock";
}

// The lock file of a system-wide mutex, opened for reading and writing; -1 with the last
// error set when it cannot be (or, without create, when it does not exist).
int OpenLockFile(const std::wstring& name, bool create) {
    std::string folder;
    try {
        folder = PlatformDirectory() + "/locks";
    } catch (const std::exception&) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    std::string path = folder + "/" + LockFileName(name);
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    int fd = -1;
    if (create) {
        fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
        // The creation mode passes through the umask; the file must still be the
        // owner's alone, and it must be usable by the owner.
        if (fd >= 0) ::fchmod(fd, 0600);
    }
    if (fd < 0 && (!create || errno == EEXIST)) fd = ::open(path.c_str(), kFlags);
    if (fd < 0) SetLastErrorFromErrno(errno);
    return fd;
}

void WriteRecord(int fd, const char* record) {
    // A record that cannot be written only loses the abandonment report.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t written = ::pwrite(fd, record, std::strlen(record), 0);
    }
}

// Reads whether the last owner left the file held, then marks it held by this process.
bool TakeRecord(int fd) {
    char previous[sizeof kHeldRecord - 1] = {};
    bool abandoned = ::pread(fd, previous, sizeof previous, 0) == ssize_t(sizeof previous) &&
                     std::memcmp(previous, kHeldRecord, sizeof previous) == 0;
    std::string record = std::string(kHeldRecord) + " pid=" + std::to_string(::getpid()) + "\n";
    WriteRecord(fd, record.c_str());
    return abandoned;
}

}  // namespace

class Mutex final : public Waitable, public std::enable_shared_from_this<Mutex> {
public:
    // fd: the lock file of a system-wide mutex, owned from here on; -1 for others.
    Mutex(const ObjectName* name, int fd) : m_fd(fd) {
        if (name) m_name = name->key;
    }
    ~Mutex() override {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_name.empty()) ForgetObjectName(m_name);
    }

    // Before the mutex is shared: makes the calling thread its owner. For a system-wide
    // mutex held by another process, false and not owned.
    bool TakeInitialOwnership(ThreadState& thread) {
        if (m_fd >= 0) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) return false;
            TakeRecord(m_fd);
        }
        m_owner = &thread;
        m_count = 1;
        return true;
    }

    bool IsSignaledFor(const ThreadState& thread) const override {
        return !m_owner || m_owner == &thread;
    }
    bool TryAcquireOutside(ThreadState& thread) override {
        m_tookFile = false;
        if (m_fd < 0 || m_owner == &thread) return true;
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) return false;
        m_tookFile = true;
        return true;
    }
    void UndoAcquireOutside(ThreadState&) override {
        if (m_tookFile) ::flock(m_fd, LOCK_UN);
        m_tookFile = false;
    }
    bool Acquire(ThreadState& thread) override {
        if (m_owner == &thread) {
            ++m_count;
            return false;
        }
        bool abandoned = m_abandoned;
        m_abandoned = false;
        if (m_tookFile) abandoned = TakeRecord(m_fd) || abandoned;
        m_tookFile = false;
        m_owner = &thread;
        m_count = 1;
        thread.owned.push_back(shared_from_this());
        return abandoned;
    }
    bool NeedsPolling() const override { return m_fd >= 0; }

    // Under StateLock(): false when the thread is not the owner. The last release hands
    // back the owner's reference through dropped, to be released after the lock.
    bool Release(ThreadState& thread, std::shared_ptr<Mutex>& dropped) {
        if (m_owner != &thread) return false;
        if (--m_count > 0) return true;
        if (m_fd >= 0) {
            WriteRecord(m_fd, kFreeRecord);
            ::flock(m_fd, LOCK_UN);
        }
        m_owner = nullptr;
        dropped = Disown(thread);
        WakeWaiters(*this);
        return true;
    }

    // Under StateLock(), when the owner ends. A system-wide mutex keeps its record
    // "held", which tells the next owner in any process, this one included.
    void Abandon() {
        if (m_fd >= 0) ::flock(m_fd, LOCK_UN);
        m_owner = nullptr;
        m_count = 0;
        m_abandoned = m_fd < 0;
        WakeWaiters(*this);
    }

    // Registers the ownership of TakeInitialOwnership with the thread.
    void Adopt(ThreadState& thread) { thread.owned.push_back(shared_from_this()); }

private:
    std::shared_ptr<Mutex> Disown(ThreadState& thread) {
        auto& owned = thread.owned;
        for (auto it = owned.begin(); it != owned.end(); ++it) {
            if (it->get() == this) {
                std::shared_ptr<Mutex> reference = std::move(*it);
                owned.erase(it);
                return reference;
            }
        }
        return nullptr;
    }

    const int m_fd;
    std::wstring m_name;             // the name table's key; empty when unnamed
    ThreadState* m_owner = nullptr;  // these four are guarded by StateLock()
    LONG m_count = 0;
    bool m_abandoned = false;  // the next owner is told WAIT_ABANDONED
    bool m_tookFile = false;   // between TryAcquireOutside and Acquire or Undo
};

std::vector<std::shared_ptr<Mutex>> AbandonOwnedMutexes(ThreadState& thread) {
    std::vector<std::shared_ptr<Mutex>> owned = std::move(thread.owned);
    thread.owned.clear();
    for (const auto& mutex : owned) mutex->Abandon();
    return owned;
}

}  // namespace platform::kernel

using platform::kernel::Mutex;
using platform::kernel::ObjectName;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    auto& self = platform::kernel::CurrentThread();
    std::shared_ptr<Mutex> owned;
    bool heldElsewhere = false;
    bool existed = false;
    HANDLE handle = platform::kernel::CreateKernelObject<Mutex>(
        lpName,
        [&](const ObjectName* name) -> std::shared_ptr<Mutex> {
            int fd = -1;
            if (name && name->global) {
                fd = platform::kernel::OpenLockFile(name->rest, true);
                if (fd < 0) return nullptr;
            }
            std::shared_ptr<Mutex> made;
            try {
                made = std::make_shared<Mutex>(name, fd);
            } catch (...) {
                if (fd >= 0) ::close(fd);
                throw;
            }
            if (bInitialOwner) {
                if (made->TakeInitialOwnership(self))
                    owned = made;
                else
                    heldElsewhere = true;
            }
            return made;
        },
        existed);
    if (owned) {
        std::lock_guard lock(platform::kernel::StateLock());
        owned->Adopt(self);
    }
    // Another process's mutex of that name exists: it is opened, as under Windows.
    if (handle && heldElsewhere) SetLastError(ERROR_ALREADY_EXISTS);
    return handle;
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                      DWORD) {
    if (dwFlags & ~DWORD(CREATE_MUTEX_INITIAL_OWNER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateMutexW(lpMutexAttributes, (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0, lpName);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
    // A system-wide mutex that another process made is known by its lock file.
    return platform::kernel::OpenKernelObject<Mutex>(
        lpName, [](const ObjectName& name) -> std::shared_ptr<Mutex> {
            if (!name.global) return nullptr;
            int fd = platform::kernel::OpenLockFile(name.rest, false);
            if (fd < 0) return nullptr;
            try {
                return std::make_shared<Mutex>(&name, fd);
            } catch (...) {
                ::close(fd);
                throw;
            }
        });
}

BOOL ReleaseMutex(HANDLE hMutex) {
    auto mutex = platform::LookupHandleAs<Mutex>(hMutex);
    if (!mutex) return FALSE;
    std::shared_ptr<Mutex> dropped;
    std::lock_guard lock(platform::kernel::StateLock());
    if (!mutex->Release(platform::kernel::CurrentThread(), dropped)) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
