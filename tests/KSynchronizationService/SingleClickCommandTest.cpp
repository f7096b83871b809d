// corvane-sync, the command that runs one single-click sync: its one-line answers to bad
// arguments, an unregistered module and an unknown device, a run through the registered
// modules with its item lines, summary and exit code, and Ctrl-C ending a run cleanly.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "ClientSyncTestSupport.h"
#include "ModuleRegistration.h"
#include "common/JRegistry.h"

namespace clientsynctest {
namespace {

constexpr wchar_t kTestClientKey[] =
    L"HKEY_CURRENT_USER\\Software\\Quarrin\\Corvane\\TestClientSync";

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class SingleClickCommandUnregistered : public testsupport::PlatformTest {};

TEST_F(SingleClickCommandUnregistered, BadArgumentsGiveOneLineAndExitThree) {
    for (const char* arguments : {"", "--nonsense SN-1", "SN-1 SN-2"}) {
        SCOPED_TRACE(arguments);
        Result r = RunCommand("corvane-sync", arguments);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("corvane-sync: "), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(SingleClickCommandUnregistered, UnregisteredModuleGivesOneLineAndExitFive) {
    Result r = RunCommand("corvane-sync", "SN-1");
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err,
              "corvane-sync: the synchronization module is not registered "
              "(register KSynchronizationService.so with regsvr)\n");
}

class SingleClickCommandTest : public ClientSyncTest {
protected:
    void SetUp() override {
        ClientSyncTest::SetUp();
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("TestClientSync")));
    }
};

TEST_F(SingleClickCommandTest, UnknownSerialNumberGivesOneLineAndExitFour) {
    // Only the multimedia client sync: the test client is ready for any device.
    ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("TestClientSync"), false));
    Result r = RunCommand("corvane-sync", "NO-SUCH-DEVICE");
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_EQ(r.err, "corvane-sync: no device with serial number \"NO-SUCH-DEVICE\" is known\n");
    EXPECT_NE(
        r.out.find("client sync: Quarrin Multimedia Synchronization (no transfer for the device)"),
        std::string::npos);
}

TEST_F(SingleClickCommandTest, RunListsTheClientsPrintsEachItemAndASummary) {
    ASSERT_EQ(0,
              RunCommand("corvane-device", "create SN-CMD --name vistrane --transfer-type vistrane")
                  .exitCode);
    // The multimedia client sync is left out of this run: its engine answers for itself
    // in the end-to-end tests; here the test client alone makes the run.
    ASSERT_EQ(
        ERROR_SUCCESS,
        RegDeleteTreeW(
            HKEY_LOCAL_MACHINE,
            L"Software\\Quarrin\\Corvane\\ClientSync\\{268F0F7B-3A90-421C-ADC9-24ADA314A62B}"));
    Result r = RunCommand("corvane-sync", "SN-CMD");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The progress and the item line come from different sources, in no fixed order.
    std::vector<std::string> lines = SortedLines(r.out);
    EXPECT_EQ(lines, SortedLines("client sync: Test Client Sync (ready)\n"
                                 "progress 0% (client 1 of 1)\n"
                                 "progress 100% (client 1 of 1)\n"
                                 "unchanged to device    text/plain  \"test client note\"\n"
                                 "summary: 0 added, 0 updated, 0 deleted, 1 unchanged, 0 failed\n"
                                 "result: completed\n"))
        << r.out;
    EXPECT_EQ(r.out.rfind("result: completed\n"), r.out.size() - 18);
    EXPECT_EQ(CJRegistry::GetDWORDValue(kTestClientKey, L"Runs", 0), 1u);
    EXPECT_EQ(CJRegistry::GetStringValue(kTestClientKey, L"LastSerial", std::wstring_view(L"")),
              L"SN-CMD");
}

TEST_F(SingleClickCommandTest, CtrlCAbortsTheRunningClientAndExitsTwo) {
    ASSERT_EQ(
        ERROR_SUCCESS,
        RegDeleteTreeW(
            HKEY_LOCAL_MACHINE,
            L"Software\\Quarrin\\Corvane\\ClientSync\\{268F0F7B-3A90-421C-ADC9-24ADA314A62B}"));
    CJRegistry::SetValue(kTestClientKey, L"HoldUntilAbort", 1u);
    RunningCommand command({"SN-ANY"});
    std::string text, line;
    // The client has started (and holds its run) once its first progress is reported.
    while (command.ReadLine(line)) {
        text += line;
        if (line.rfind("progress 0%", 0) == 0) break;
    }
    ASSERT_NE(text.find("progress 0%"), std::string::npos) << text;
    command.Signal(SIGINT);
    while (command.ReadLine(line)) text += line;
    int status = command.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 2) << text;
    EXPECT_NE(text.find("aborting: asking the running client sync to stop"), std::string::npos)
        << text;
    EXPECT_NE(text.find("result: aborted"), std::string::npos) << text;
}

}  // namespace
}  // namespace clientsynctest
