// The registry and the event log shared by several processes, and the corvane-reg tool.
// Worker processes are this test program started again with CORVANE_REGISTRY_WORKER set:
// a static object sees the variable before main and runs the worker instead of the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PlatformFolder.h"
#include "platform/EventLog.h"
#include "platform/Host.h"
#include "platform/Registry.h"

// The program must declare this variable itself. Both functions that start a child pass its
// contents on.
extern char** environ;

namespace {

// Worker and parent are the same program, so both sides of the race agree on this count: two
// workers give 300 keys of their own, 300 shared values and 300 events.
constexpr int kWorkerWrites = 150;
constexpr const char* kWorkerVariable = "CORVANE_REGISTRY_WORKER";

// ---- the worker ---------------------------------------------------------------------

bool Fail(const char* what, LSTATUS status) {
    std::fprintf(stderr, "worker: %s failed with %d\n", what, static_cast<int>(status));
    return false;
}

// Enumerates every subkey and value of a key; any answer but data or the end fails.
bool EnumerateAll(HKEY key) {
    // The other worker may add names between two calls, so an index can stand for another entry
    // than a moment ago. Only the status is judged here, not which names come up.
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        LSTATUS status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return Fail("RegEnumKeyExW", status);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[256];
        // The counts go in as room and come out as length, so they are set afresh on each turn.
        // The longest entry in the shared key is "alpha-149" with its terminator: 10 characters,
        // or 40 bytes where wchar_t takes 4.
        DWORD length = 256, size = sizeof data, type = 0;
        LSTATUS status = RegEnumValueW(key, i, name, &length, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return Fail("RegEnumValueW", status);
    }
    return true;
}

// Writes kWorkerWrites keys of its own and as many values into a shared key,
// enumerating the shared key between writes, and reports one event per write.
bool RunWorker(const std::string& tag) {
    char go;
    // End of file gives 0 and is the normal signal, so only a negative result is a failure.
    if (::read(STDIN_FILENO, &go, 1) < 0) return false;  // returns when the parent lets go
    std::wstring wideTag = platform::FromUtf8(tag);
    HANDLE source = RegisterEventSourceW(nullptr, wideTag.c_str());
    if (!source) return Fail("RegisterEventSourceW", ::GetLastError());
    HKEY shared = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Race\\Shared", 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &shared, nullptr);
    if (status != ERROR_SUCCESS) return Fail("RegCreateKeyExW shared", status);
    for (int i = 0; i < kWorkerWrites; ++i) {
        std::wstring number = std::to_wstring(i);
        // For example Software\Race\alpha\k7. The tag level keeps the keys of the two workers
        // apart, so each key has one writer.
        std::wstring path = L"Software\\Race\\" + wideTag + L"\\k" + number;
        HKEY own = nullptr;
        status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &own, nullptr);
        if (status != ERROR_SUCCESS) return Fail("RegCreateKeyExW", status);
        DWORD value = static_cast<DWORD>(i);
        // The key's number is its value, so the parent can tell a key that merely exists from one
        // that was written correctly.
        status = RegSetValueExW(own, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
        RegCloseKey(own);
        if (status != ERROR_SUCCESS) return Fail("RegSetValueExW", status);
        std::wstring name = wideTag + L"-" + number;
        // The name is stored as its own data. The size is in bytes and counts the terminator:
        // "alpha-7" takes 8 characters.
        status = RegSetValueExW(shared, name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(name.c_str()),
                                static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) return Fail("RegSetValueExW shared", status);
        // This makes 15 enumerations per worker, at i = 0, 10 and so on to 140, so whole reads
        // fall among the writes.
        if (i % 10 == 0 && !EnumerateAll(shared)) return false;
        LPCWSTR strings[] = {name.c_str()};
        // The event ID and the single string carry the same number, which lets the parent spot a
        // record pieced together from two writes.
        if (!ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, DWORD(i), nullptr, 1, 0, strings,
                          nullptr))
            return Fail("ReportEventW", ::GetLastError());
    }
    RegCloseKey(shared);
    DeregisterEventSource(source);
    return true;
}

// The constructor runs during static initialization, so whatever RunWorker calls must work before
// main has started.
struct WorkerHook {
    WorkerHook() {
        // _exit leaves without static destructors or exit handlers, and main is not reached. The
        // parent sees 0 for success and 3 for failure.
        if (const char* tag = std::getenv(kWorkerVariable)) _exit(RunWorker(tag) ? 0 : 3);
    }
} g_workerHook;

// ---- processes ----------------------------------------------------------------------

// Waits for a child to end, at most timeoutMs; its exit code, or -1 on a time-out or
// an abnormal end.
int WaitForExit(pid_t pid, int timeoutMs) {
    // waitpid has no time limit, but a pidfd becomes readable when the process ends, so poll can
    // wait with one. When no pidfd can be had, the waitpid below does the waiting alone.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready = ::poll(&entry, 1, timeoutMs);
        ::close(pidfd);
        // Zero means that the time ran out, a negative value that poll failed; both kill the
        // child. The waitpid after the kill collects it, so no zombie stays behind.
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit code, hence -1, which no test here expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the null-terminated array that posix_spawn takes for arguments and environment. The
// pointers lead into the strings themselves, so the vector must outlive the array and stay
// unchanged meanwhile. One string gives two entries.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A file that cannot be opened reads as an empty string. Binary mode keeps the newlines as written
// for the test that counts them.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct ToolResult {
    int exitCode;
    std::string out;
    std::string err;
};

class RegistryProcessTest : public testsupport::PlatformTest {
protected:
    // Output goes to files, not pipes, so the tool cannot block on a full pipe while this process
    // waits for it. Both files are emptied on each call, so two runs must not overlap within a
    // test.
    ToolResult RunTool(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(CORVANE_BUILD_BIN_DIR) + "/corvane-reg");
        std::string out = ScratchDir() + "/out", err = ScratchDir() + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto argv = Pointers(args);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
            return {-1, "", ""};
        }
        int code = WaitForExit(pid, 60000);
        return {code, ReadFile(out), ReadFile(err)};
    }

    // Starts this program as a worker whose stdin is the read end of *gate.
    pid_t StartWorker(const std::string& tag, int gate) {
        std::vector<std::string> args = {"/proc/self/exe"};
        std::vector<std::string> env;
        // Working on a copy keeps the variable out of this process's own environment and gives
        // each worker its own tag.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kWorkerVariable) + "=" + tag);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on stdin stays open across exec, while the close-on-exec ends of the pipe
        // do not.
        posix_spawn_file_actions_adddup2(&actions, gate, STDIN_FILENO);
        auto argv = Pointers(args);
        auto envp = Pointers(env);
        pid_t pid = 0;
        // The child resolves this path before its exec, while it is still this program, so the
        // same binary starts again.
        int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The ASSERT macros need a function that returns void, so a failure is recorded here and
        // passed on as -1.
        EXPECT_EQ(rc, 0) << std::strerror(rc);
        return rc == 0 ? pid : -1;
    }

    // Collects names by rising index until a status other than success. Repeated names are kept,
    // so that the caller can count them.
    std::vector<std::wstring> ValueNames(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD length = 256;
            LSTATUS status =
                RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) {
                EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
                break;
            }
            names.emplace_back(name);
        }
        return names;
    }
};

TEST_F(RegistryProcessTest, TwoProcessesWritingAndEnumeratingAtOnceLoseNothing) {
    int gate[2];
    // Close-on-exec matters: a worker that inherited the write end would hold the pipe open itself
    // and wait without end for end of file.
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    // Both start on a registry that does not exist yet, so they also race to create it.
    pid_t first = StartWorker("alpha", gate[0]);
    // Both workers share the read end. End of file reaches both, whereas a single written byte
    // would release just one.
    pid_t second = StartWorker("beta", gate[0]);
    ::close(gate[0]);
    ::close(gate[1]);  // end of file on the gate: both workers go
    // A pid of -1 must not reach WaitForExit, where waitpid would take it as any child.
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitForExit(first, 100000), 0);
    EXPECT_EQ(WaitForExit(second, 100000), 0);

    HKEY shared = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Race\\Shared", 0, KEY_READ, &shared),
              ERROR_SUCCESS);
    auto names = ValueNames(shared);
    RegCloseKey(shared);
    std::set<std::wstring> expected;
    for (const wchar_t* tag : {L"alpha", L"beta"}) {
        for (int i = 0; i < kWorkerWrites; ++i) {
            expected.insert(std::wstring(tag) + L"-" + std::to_wstring(i));
            std::wstring path =
                L"Software\\Race\\" + std::wstring(tag) + L"\\k" + std::to_wstring(i);
            HKEY own = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &own),
                      ERROR_SUCCESS);
            DWORD value = 0, size = 4;
            EXPECT_EQ(RegQueryValueExW(own, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                       &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(value, DWORD(i));
            RegCloseKey(own);
        }
    }
    // Comparing sets shows lost or foreign names; the size check after it finds a name listed
    // twice, which a set would hide.
    EXPECT_EQ(std::set<std::wstring>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), expected.size());

    // Every event of both processes is one whole record.
    std::map<std::wstring, std::set<DWORD>> events;
    for (const auto& record : platform::ReadEventLog()) {
        ASSERT_EQ(record.strings.size(), 1u);
        // Source "alpha" with ID 7 must hold "alpha-7"; a record mixed from two writers breaks
        // this.
        EXPECT_EQ(record.strings[0], record.source + L"-" + std::to_wstring(record.eventId));
        events[record.source].insert(record.eventId);
    }
    EXPECT_EQ(events[L"alpha"].size(), std::size_t(kWorkerWrites));
    EXPECT_EQ(events[L"beta"].size(), std::size_t(kWorkerWrites));
    std::string log = ReadFile(platform::EventLogPath());
    // The log has one line per event: 300 lines for 300 distinct events leave no room for a
    // repeated or split record.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * kWorkerWrites);
}

// The tool writes in its own process and the test reads in this one, so the value must have
// reached the shared store. The key path contains a space and travels as a single argument.
TEST_F(RegistryProcessTest, ToolSetsWhatTheSystemReads) {
    ToolResult set = RunTool({"set", "HKCU\\Software\\Quarrin\\Logging\\Quarrin Corvane",
                              "FileLogLevel", "REG_DWORD", "4"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.err, "");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Quarrin\\Logging\\Quarrin Corvane", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"FileLogLevel", nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(value, 4u);
    RegCloseKey(key);
}

TEST_F(RegistryProcessTest, ToolWritesEveryTypeAsTheApiReadsIt) {
    DWORD dword = 0xFF;
    ULONGLONG qword = 0x100000000ull;
    const BYTE binary[] = {0xDE, 0xAD, 0x00, 0x01};
    // Copies the characters as raw bytes, with the terminators that the view counts. The lengths
    // below include them: "%TEMP%" has 6 + 1 = 7.
    auto wide = [](std::wstring_view text) {
        const auto* p = reinterpret_cast<const BYTE*>(text.data());
        return std::vector<BYTE>(p, p + text.size() * sizeof(wchar_t));
    };
    // The strings in data follow the type on the command line. For REG_MULTI_SZ a typed backslash
    // and zero split a string just as a new argument does: "a\0b" and "c" become a, b and c, each
    // terminated, plus one terminator for the list, 7 characters in all.
    struct Case {
        std::vector<std::string> data;
        const char* type;
        DWORD expectedType;
        std::vector<BYTE> expected;
        std::string shown;  // as "get" prints it
    } cases[] = {
        {{"C:\\logs\\\u00e9t\u00e9.log"},
         "REG_SZ",
         REG_SZ,
         wide(std::wstring(L"C:\\logs\\\u00e9t\u00e9.log\0", 16)),
         "C:\\logs\\\u00e9t\u00e9.log"},
        {{"%TEMP%"}, "REG_EXPAND_SZ", REG_EXPAND_SZ, wide(std::wstring(L"%TEMP%\0", 7)), "%TEMP%"},
        {{"a\\0b", "c"},
         "REG_MULTI_SZ",
         REG_MULTI_SZ,
         wide(std::wstring(L"a\0b\0c\0\0", 7)),
         "a\nb\nc"},
        {{"0xff"},
         "REG_DWORD",
         REG_DWORD,
         std::vector<BYTE>(reinterpret_cast<BYTE*>(&dword), reinterpret_cast<BYTE*>(&dword) + 4),
         "255"},
        {{"4294967296"},
         "REG_QWORD",
         REG_QWORD,
         std::vector<BYTE>(reinterpret_cast<BYTE*>(&qword), reinterpret_cast<BYTE*>(&qword) + 8),
         "4294967296"},
        {{"de ad,00:01"},
         "REG_BINARY",
         REG_BINARY,
         std::vector<BYTE>(binary, binary + 4),
         "dead0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The type's name serves as the value's name too, so the cases share a key without
        // overwriting one another.
        std::vector<std::string> args = {"set", "HKLM\\Software\\Tool", c.type, c.type};
        args.insert(args.end(), c.data.begin(), c.data.end());
        ToolResult set = RunTool(args);
        ASSERT_EQ(set.exitCode, 0) << set.err;

        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tool", 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        std::wstring name = platform::FromUtf8(c.type);
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size),
                  ERROR_SUCCESS);
        std::vector<BYTE> data(size);
        ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(type, c.expectedType);
        EXPECT_EQ(data, c.expected);

        // The long root name and the lower-case path must reach the key that was set through HKLM
        // and Software\Tool.
        ToolResult get = RunTool({"get", "HKEY_LOCAL_MACHINE\\software\\tool", c.type});
        EXPECT_EQ(get.exitCode, 0) << get.err;
        EXPECT_EQ(get.out, c.shown + "\n");
    }
}

TEST_F(RegistryProcessTest, ToolListsDeletesAndReadsWhatTheApiWrote) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{abc}\\InprocServer32", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t path[] = L"/opt/x.so";
    ASSERT_EQ(
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
        ERROR_SUCCESS);
    DWORD two = 2;
    ASSERT_EQ(RegSetValueExW(key, L"Threading", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);

    ToolResult list = RunTool({"list", "HKCR\\CLSID\\{ABC}\\InprocServer32"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "(Default)\tREG_SZ\t/opt/x.so\nThreading\tREG_DWORD\t2\n");
    ToolResult parent = RunTool({"list", "HKLM\\Software\\Classes\\CLSID\\{abc}"});
    // HKCR shows the same tree as HKLM\Software\Classes, and the tool marks a subkey by a trailing
    // backslash.
    EXPECT_EQ(parent.out, "InprocServer32\\\n");
    ToolResult byDefault = RunTool({"get", "HKCR\\CLSID\\{abc}\\InprocServer32"});
    EXPECT_EQ(byDefault.out, "/opt/x.so\n");

    EXPECT_EQ(RunTool({"delete", "HKCR\\CLSID\\{abc}\\InprocServer32", "threading"}).exitCode, 0);
    ToolResult deleted = RunTool({"get", "HKCR\\CLSID\\{abc}\\InprocServer32", "Threading"});
    EXPECT_EQ(deleted.exitCode, 1);
    EXPECT_EQ(deleted.err,
              "corvane-reg: cannot read HKCR\\CLSID\\{abc}\\InprocServer32 \"Threading\": no such "
              "value (error 2)\n");

    // Unlike RegDeleteKeyW, this command also removes a key that still has a subkey, here
    // InprocServer32.
    EXPECT_EQ(RunTool({"delete-key", "HKCR\\CLSID\\{abc}"}).exitCode, 0);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{abc}", 0, KEY_READ, &gone),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryProcessTest, ToolExitCodesTellUsageFromRegistryErrors) {
    // inMessage need only occur somewhere in the error text. Two cases sit just past a limit:
    // 4294967296 is one above the largest DWORD, and "abc" has three hex digits, one and a half
    // bytes.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* inMessage;
    } cases[] = {
        {{}, 2, "missing command"},
        {{"frobnicate", "HKCU"}, 2, "unknown command"},
        {{"list"}, 2, "wrong number of arguments"},
        {{"list", "HKEY_NOWHERE\\x"}, 2, "unknown root key"},
        {{"set", "HKCU\\Software\\X", "v", "REG_DWORD", "12z"}, 2, "not a number"},
        {{"set", "HKCU\\Software\\X", "v", "REG_DWORD", "4294967296"}, 2, "out of range"},
        {{"set", "HKCU\\Software\\X", "v", "REG_BINARY", "abc"}, 2, "odd number"},
        {{"set", "HKCU\\Software\\X", "v", "REG_SZ", "a", "b"}, 2, "exactly one"},
        {{"set", "HKCU\\Software\\X", "v", "REG_WHATEVER", "1"}, 2, "unknown value type"},
        {{"delete-key", "HKCU"}, 2, "root key cannot be deleted"},
        {{"list", "HKCU\\Software\\Missing"}, 1, "cannot open HKCU\\Software\\Missing: no such key"},
        {{"get", "HKCU\\Software\\Missing", "v"}, 1, "cannot open HKCU\\Software\\Missing: no such key"},
        {{"delete", "HKCU\\Software", "missing"}, 1, "\"missing\": no such value (error 2)"},
        {{"delete-key", "HKCU\\Software\\Missing"}, 1, "cannot delete HKCU\\Software\\Missing: no such key"},
        {{"set", "HKU\\x", "v", "REG_DWORD", "1"}, 1, "Access is denied."},
        {{"get", "HKCU\\Software"}, 1, "cannot read HKCU\\Software \"\": no such value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ToolResult result = RunTool(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.err.find(c.inMessage), std::string::npos) << result.err;
        // A failed "get" or "list" prints nothing to stdout, so a caller cannot take an error for
        // data.
        EXPECT_EQ(result.out, "");
        // One line: what failed and why, never the whole usage again.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        if (c.exitCode == 2) {
            EXPECT_NE(result.err.find("--help shows the usage"), std::string::npos);
        }
    }
    ToolResult help = RunTool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.find("usage: corvane-reg list KEY"), 0u) << help.out;
}

}  // namespace
