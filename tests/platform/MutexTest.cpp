/*
 * Checks mutexes within one process and, for names under Global\, between processes. Other threads
 * are asked through OnAnotherThread, since the owner itself may acquire again; other processes are
 * asked through HolderProcess, which sends commands to a helper over pipes. Events and
 * platform::WaitForWaiters put the steps in order, so a test goes on only when the other side
 * holds the mutex or is blocked on it. The global tests also look at the lock files in the
 * platform folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFolder.h"
#include "ThreadHelpers.h"
#include "platform/Host.h"
#include "platform/Win32.h"

// Handed to the helper process, so that it runs with the same environment as the test.
extern char** environ;

namespace {

using kerneltest::JoinThread;
using kerneltest::kLongWait;
using kerneltest::ScopedHandle;
using kerneltest::StartThread;

// Runs body on another thread and gives its result; for questions such as "may another
// thread take the mutex now?".
DWORD OnAnotherThread(std::function<DWORD()> body) {
    // Joins before returning, so the body may capture the caller's locals by reference.
    ScopedHandle thread(StartThread(std::move(body)));
    return JoinThread(thread.get());
}

// Three acquisitions need three releases: the mutex stays closed to others before each of them and
// is free only after the last. A fourth release fails.
TEST(Mutex, OwnerMayAcquireAgainAndMustReleaseAsOften) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    // The probe releases what it acquires on its own thread. Otherwise the thread would end as
    // owner and leave the mutex abandoned.
    auto othersMayTakeIt = [&] {
        return OnAnotherThread([&] {
            DWORD result = WaitForSingleObject(mutex.get(), 0);
            if (result == WAIT_OBJECT_0) ReleaseMutex(mutex.get());
            return result;
        });
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(othersMayTakeIt(), WAIT_TIMEOUT);
        EXPECT_TRUE(ReleaseMutex(mutex.get()));
    }
    EXPECT_EQ(othersMayTakeIt(), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
}

TEST(Mutex, ReleaseByANonOwnerFailsAndLeavesTheOwnerHoldingIt) {
    ScopedHandle mutex(CreateMutexW(nullptr, TRUE, nullptr));
    // The last error belongs to a thread, so it is cleared and read on the one that makes the
    // failing call.
    EXPECT_EQ(OnAnotherThread([&] {
                  SetLastError(0);
                  return ReleaseMutex(mutex.get()) ? DWORD(0) : GetLastError();
              }),
              DWORD(ERROR_NOT_OWNER));
    EXPECT_EQ(OnAnotherThread([&] { return WaitForSingleObject(mutex.get(), 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    SetLastError(0);
    // The temporary event lives until the end of the statement, so this is a live handle of the
    // wrong kind: ERROR_INVALID_HANDLE, not ERROR_NOT_OWNER.
    EXPECT_FALSE(ReleaseMutex(ScopedHandle(CreateEventW(nullptr, 0, 0, nullptr)).get()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Mutex, ThreadEndingWhileHoldingItAbandonsItToTheWaiter) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    ScopedHandle acquired(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle finish(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle owner(StartThread([&] {
        DWORD result = WaitForSingleObject(mutex.get(), 0);
        SetEvent(acquired.get());
        WaitForSingleObject(finish.get(), kLongWait);
        return result;  // ends without releasing
    }));
    ASSERT_EQ(WaitForSingleObject(acquired.get(), kLongWait), WAIT_OBJECT_0);
    ScopedHandle waiter(StartThread([&] {
        DWORD result = WaitForSingleObject(mutex.get(), kLongWait);
        ReleaseMutex(mutex.get());
        return result;
    }));
    // The waiter has to be blocked before the owner ends. Otherwise the test might only see a
    // later wait find an abandoned mutex, not a sleeping one being woken.
    ASSERT_TRUE(platform::WaitForWaiters(mutex.get(), 1, kLongWait));
    SetEvent(finish.get());
    EXPECT_EQ(JoinThread(owner.get()), WAIT_OBJECT_0);
    // WAIT_ABANDONED still gives ownership, which is why the waiter releases as usual.
    EXPECT_EQ(JoinThread(waiter.get()), WAIT_ABANDONED);
    // Reported once: the waiter released it properly.
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex.get());
}

TEST(Mutex, AbandonedByAThreadTheKernelDidNotStart) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    DWORD taken = WAIT_FAILED;
    // A plain std::thread instead of StartThread: its end has to be noticed as well. Nobody waits
    // at that moment, so the next wait learns of it.
    std::thread([&] { taken = WaitForSingleObject(mutex.get(), 0); }).join();
    ASSERT_EQ(taken, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(Mutex, NamedMutexIsOneObjectAndInitialOwnershipOnlyComesWithANewOne) {
    ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle created(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle owner(StartThread([&] {
        ScopedHandle mine(CreateMutexW(nullptr, TRUE, L"Shared.Mutex"));
        // Read before SetEvent, which could change the last error.
        DWORD error = GetLastError();
        SetEvent(created.get());
        WaitForSingleObject(release.get(), kLongWait);
        ReleaseMutex(mine.get());
        return error;
    }));
    ASSERT_EQ(WaitForSingleObject(created.get(), kLongWait), WAIT_OBJECT_0);

    ScopedHandle second(CreateMutexW(nullptr, TRUE, L"Shared.Mutex"));
    ASSERT_TRUE(second);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The call asked for initial ownership, but the mutex existed already, so the request is
    // ignored.
    EXPECT_FALSE(ReleaseMutex(second.get()));  // not given to this thread
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);
    SetEvent(release.get());
    // Making a new named mutex sets the last error to ERROR_SUCCESS, which tells it from opening
    // an existing one.
    EXPECT_EQ(JoinThread(owner.get()), DWORD(ERROR_SUCCESS));

    // The first owner's handle is closed by now; second alone keeps the object and its name alive.
    ScopedHandle opened(OpenMutexW(SYNCHRONIZE, FALSE, L"Shared.Mutex"));
    ASSERT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);  // same owner, again
    EXPECT_TRUE(ReleaseMutex(opened.get()));
    EXPECT_TRUE(ReleaseMutex(second.get()));
    // Both handles share one count, two acquisitions and two releases, so a third release fails.
    EXPECT_FALSE(ReleaseMutex(opened.get()));
}

TEST(Mutex, CreateMutexExGivesInitialOwnershipByFlag) {
    ScopedHandle mutex(CreateMutexExW(nullptr, nullptr, CREATE_MUTEX_INITIAL_OWNER, 0));
    ASSERT_TRUE(mutex);
    EXPECT_EQ(OnAnotherThread([&] { return WaitForSingleObject(mutex.get(), 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    // 2 is not a known flag, and the call refuses it instead of ignoring it.
    EXPECT_EQ(CreateMutexExW(nullptr, nullptr, 2, 0), nullptr);
}

// ---- System-wide mutexes ----------------------------------------------------------------

// A mutex_holder process on the same platform folder, driven line by line.
class HolderProcess {
public:
    explicit HolderProcess(const std::string& name) {
        int input[2], output[2];
        // Close-on-exec keeps the pipe ends out of the helper except for the two copies made by
        // dup2, which do not carry the flag. If the helper inherited the write end of its own
        // input, it would never see that input end.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::string program = std::string(CORVANE_TEST_HELPER_DIR) + "/mutex_holder";
        char* argv[] = {program.data(), const_cast<char*>(name.c_str()), nullptr};
        // posix_spawn returns an error number and leaves the process id unspecified on failure,
        // hence the reset.
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        // With the helper's ends closed on this side, a read sees the end of the output once the
        // helper is gone.
        m_input = input[1];
        m_output = output[0];
    }
    // The order matters: closing the input lets the helper end, and waiting for it first would
    // block forever. After Kill there is no process left to wait for.
    ~HolderProcess() {
        if (m_input >= 0) ::close(m_input);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);  // ends at the end of its input
        if (m_output >= 0) ::close(m_output);
    }

    bool Started() const { return m_pid > 0; }

    // Sends one command and gives the answer line, or "no answer" after ten seconds.
    std::string Ask(const std::string& command) {
        std::string line = command + "\n";
        if (::write(m_input, line.data(), line.size()) != ssize_t(line.size())) return "no write";
        // One deadline for the whole answer, however many reads it takes.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Looks in the buffer before reading, as an earlier read may have brought in this line
            // already.
            auto end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string answer = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return answer;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{m_output, POLLIN, 0};
            // Covers both a timeout, 0, and an error of poll, -1.
            if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0) return "no answer";
            char chunk[256];
            ssize_t got = ::read(m_output, chunk, sizeof chunk);
            // 0 means the helper has closed its output, most likely by ending.
            if (got <= 0) return "no answer";
            m_buffer.append(chunk, std::size_t(got));
        }
    }

    // Ends the process at once, as a crash would.
    void Kill() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // Already reaped, so the destructor must not wait for this process id again.
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    // What was read beyond the last answer handed out.
    std::string m_buffer;
};

// The helper answers a wait with the decimal result, such as "258" for WAIT_TIMEOUT.
std::string Answer(DWORD result) {
    return std::to_string(result);
}

// Works on the lock files that global mutexes leave in the locks folder of the platform folder.
class GlobalMutex : public testsupport::PlatformTest {
protected:
    std::string LocksDir() const { return PlatformDir() + "/locks"; }

    std::vector<std::filesystem::path> LockFiles() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(LocksDir()))
            files.push_back(entry.path());
        return files;
    }
};

// Mask 0 takes nothing away, so the mode asked for must be narrow already. Mask 0277 would turn
// 0600 into 0400, so the permissions have to be set whatever the mask.
TEST_F(GlobalMutex, LockFileIsTheOwnersAloneWhateverTheUmask) {
    for (mode_t mask : {mode_t(0), mode_t(0277)}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        // The mask holds for the whole process, so it is put back right after the creation, before
        // any check can leave the test.
        mode_t previous = ::umask(mask);
        // The mask is written in decimal, giving Mode0 and Mode191 and thus two lock files.
        std::wstring name = L"Global\\Mode" + std::to_wstring(mask);
        ScopedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
        ::umask(previous);
        ASSERT_TRUE(mutex);
        EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex.get()));
    }
    struct stat info {};
    ASSERT_EQ(::stat(LocksDir().c_str(), &info), 0);
    // The mask 0777 drops the bits for the file type.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto files = LockFiles();
    // Both mutexes are closed by now, so this also shows that lock files outlast their handles.
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(GlobalMutex, NamesCannotLeaveTheLocksFolder) {
    // The platform folder is one level down, so an escape would land in a folder the test
    // owns and can search.
    std::string root = PlatformDir();
    std::string inner = root + "/inner";
    ::setenv("CORVANE_PLATFORM_DIR", inner.c_str(), 1);
    // Becomes "/.." a hundred times over, far more steps up than the folder is deep.
    std::wstring longName(300, L'.');
    for (int i = 0; i < 300; i += 3) longName[std::size_t(i)] = L'/';
    // A slash is an ordinary character in an object name, so these are valid names that must not
    // act as paths. "%2E%2E" checks that a name that looks encoded does not share the file of
    // "..".
    const wchar_t* accepted[] = {
        L"Global\\..",
        L"Global\\.",
        L"Global\\../escape",
        L"Global\\../../escape",
        L"Global\\/tmp/escape",
        L"Global\\a/b",
        L"Global\\",
        L"Global\\%2E%2E",
        L"Global\\\u00e9t\u00e9/..",
    };
    std::vector<ScopedHandle> mutexes;
    for (const wchar_t* name : accepted) {
        mutexes.emplace_back(CreateMutexW(nullptr, FALSE, name));
        EXPECT_TRUE(mutexes.back()) << platform::ToUtf8(name);
    }
    // Two long names that differ only at their end, where a shortened file name would cut.
    for (wchar_t last : {L'a', L'b'}) {
        mutexes.emplace_back(CreateMutexW(nullptr, FALSE, (L"Global\\" + longName + last).c_str()));
        EXPECT_TRUE(mutexes.back());
    }
    // Only the backslash separates parts of an object name, so a second one names a folder that
    // does not exist.
    for (const wchar_t* name : {L"Global\\..\\escape", L"Global\\a\\..\\..\\b"}) {
        SetLastError(0);
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, name), nullptr) << platform::ToUtf8(name);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    }

    std::vector<std::string> outside;
    std::size_t inLocks = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_directory()) continue;
        if (entry.path().parent_path() == inner + "/locks")
            ++inLocks;
        else
            outside.push_back(entry.path().string());
    }
    // The message is built only if the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(outside.empty()) << outside.front();
    // Nine names from the table and the two long ones make eleven files. The count would also come
    // out short if two names shared a file or if one went to /tmp, where the search does not look.
    EXPECT_EQ(inLocks, std::size(accepted) + 2);  // and each name has a file of its own
}

TEST_F(GlobalMutex, IsSharedByNameInsideTheProcessAndHonoursTheTimeOut) {
    ScopedHandle mutex(CreateMutexW(nullptr, TRUE, L"Global\\InProcess"));
    ASSERT_TRUE(mutex);
    ScopedHandle timedOut(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle waiter(StartThread([&] {
        ScopedHandle same(CreateMutexW(nullptr, FALSE, L"Global\\InProcess"));
        // The early returns use values that are no wait result, one for each step.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return DWORD(0xBAD);
        auto start = std::chrono::steady_clock::now();
        if (WaitForSingleObject(same.get(), 60) != WAIT_TIMEOUT) return DWORD(0xBAD + 1);
        // The wait may last longer than asked, but not shorter.
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(60))
            return DWORD(0xBAD + 2);
        SetEvent(timedOut.get());
        DWORD result = WaitForSingleObject(same.get(), kLongWait);
        ReleaseMutex(same.get());
        return result;
    }));
    ASSERT_EQ(WaitForSingleObject(timedOut.get(), kLongWait), WAIT_OBJECT_0);
    // The waiter is in its second, long wait by now, so the release below has to wake it.
    ASSERT_TRUE(platform::WaitForWaiters(mutex.get(), 1, kLongWait));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(JoinThread(waiter.get()), WAIT_OBJECT_0);
}

// The mutex goes back and forth: this process holds it, then the helper, then this process again,
// and each time the other side has to time out.
TEST_F(GlobalMutex, ExcludesAnotherProcessAndHonoursTheTimeOut) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, L"Global\\Shared"));
    ASSERT_TRUE(mutex);
    HolderProcess other("Shared");
    ASSERT_TRUE(other.Started());

    ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(other.Ask("wait 50"), Answer(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    // The helper keeps the mutex between commands until it is told to release it.
    EXPECT_EQ(other.Ask("wait 0"), Answer(WAIT_OBJECT_0));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 80), WAIT_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(80));
    // Two seconds of room for a busy machine; a wait that overlooks its timeout still fails.
    EXPECT_LT(waited, std::chrono::milliseconds(80 + 2000));

    EXPECT_EQ(other.Ask("release"), "1");
    EXPECT_EQ(WaitForSingleObject(mutex.get(), kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(other.Ask("wait 0"), Answer(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST_F(GlobalMutex, ReleaseInAnotherProcessWakesABlockedWaiter) {
    HolderProcess other("Handover");
    ASSERT_TRUE(other.Started());
    ASSERT_EQ(other.Ask("wait 0"), Answer(WAIT_OBJECT_0));
    // Opened, not created: the helper made this mutex, so the name must be found across processes.
    ScopedHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Handover"));
    ASSERT_TRUE(mutex);
    ScopedHandle waiter(StartThread([&] {
        DWORD result = WaitForSingleObject(mutex.get(), kLongWait);
        ReleaseMutex(mutex.get());
        return result;
    }));
    ASSERT_TRUE(platform::WaitForWaiters(mutex.get(), 1, kLongWait));
    EXPECT_EQ(other.Ask("release"), "1");
    EXPECT_EQ(JoinThread(waiter.get()), WAIT_OBJECT_0);
}

TEST_F(GlobalMutex, ProcessDyingWhileHoldingItAbandonsIt) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, L"Global\\Crash"));
    {
        HolderProcess other("Crash");
        ASSERT_TRUE(other.Started());
        ASSERT_EQ(other.Ask("wait 0"), Answer(WAIT_OBJECT_0));
        // Kill waits for the end of the process, so the mutex has lost its owner before the wait
        // below begins.
        other.Kill();
    }
    EXPECT_EQ(WaitForSingleObject(mutex.get(), kLongWait), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));

    // A new process sees no trace of the crash: the abandonment was reported once and ended with
    // the release above.
    HolderProcess next("Crash");
    EXPECT_EQ(next.Ask("wait 0"), Answer(WAIT_OBJECT_0));  // released properly this time
    EXPECT_EQ(next.Ask("release"), "1");
}

// This process lives on and only its thread ends, so the helper has to learn of the abandonment
// without the end of a process.
TEST_F(GlobalMutex, ThreadEndingWhileHoldingItAbandonsItForOtherProcesses) {
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, L"Global\\ThreadEnd"));
    EXPECT_EQ(OnAnotherThread([&] { return WaitForSingleObject(mutex.get(), 0); }), WAIT_OBJECT_0);
    HolderProcess other("ThreadEnd");
    EXPECT_EQ(other.Ask("wait 5000"), Answer(WAIT_ABANDONED));
    EXPECT_EQ(other.Ask("release"), "1");
    // The helper released it properly, so the state is not reported a second time here.
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

// Opening must not create the mutex, unlike CreateMutexW with the same kind of name.
TEST_F(GlobalMutex, OpenFailsForANameNoProcessMade) {
    SetLastError(0);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\Never"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
