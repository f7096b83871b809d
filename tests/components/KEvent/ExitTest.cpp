// The module's delivery threads against the end of the modules they call into: a process
// that exits, or frees its modules, while deliveries still release items of another
// module. Each round runs kevent_exit in a process of its own; under the sanitizer
// presets a report fails the round through its exit code.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "EventTestSupport.h"

namespace keventtest {
namespace {

struct RunResult {
    int exitCode;
    std::string output;
};

RunResult RunHelper(const std::string& mode) {
    std::string command =
        "'" + std::string(CORVANE_TEST_HELPER_DIR) + "/kevent_exit' " + mode + " 2>&1";
    RunResult result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

class ProcessExitTest : public KEventTest {
protected:
    void SetUp() override {
        KEventTest::SetUp();
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KItems")));
    }
};

TEST_F(ProcessExitTest, TheProcessExitsCleanlyWhileDeliveriesStillReleaseItems) {
    for (int round = 0; round < 10; ++round) {
        RunResult run = RunHelper("exit");
        ASSERT_EQ(run.exitCode, 0) << "round " << round << ":\n" << run.output;
        EXPECT_EQ(run.output, "") << "round " << round;
    }
}

TEST_F(ProcessExitTest, ModulesUnloadCleanlyWhileTheLastDeliveriesReleaseTheirItems) {
    for (int round = 0; round < 5; ++round) {
        RunResult run = RunHelper("free");
        ASSERT_EQ(run.exitCode, 0) << "round " << round << ":\n" << run.output;
        EXPECT_EQ(run.output, "unloaded\n") << "round " << round;
    }
}

}  // namespace
}  // namespace keventtest
