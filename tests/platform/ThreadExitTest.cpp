// Threads that end right before the process exits. A signalled thread still tears down
// (thread_local destructors, the runtime's own), and the exit must not meet it half done:
// the address sanitizer's leak checker, for one, stops the world at exit and reads each
// thread's stack and thread-local blocks. Each round runs thread_exit in a process of its
// own; under the sanitizer presets a report, or a leak checker that crashed, fails the
// round through its exit code.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Command.h"

namespace {

struct ExitCase {
    const char* mode;
    int rounds;
};
void PrintTo(const ExitCase& exitCase, std::ostream* out) {
    *out << exitCase.mode;
}

class ThreadExitTest : public testing::TestWithParam<ExitCase> {};

TEST_P(ThreadExitTest, TheProcessExitsCleanlyRightAfterItsThreadsEnd) {
    const ExitCase& exitCase = GetParam();
    const std::string command =
        testsupport::ShellQuoted(CORVANE_TEST_HELPER_DIR "/thread_exit") + " " + exitCase.mode;
    for (int round = 0; round < exitCase.rounds; ++round) {
        testsupport::CommandResult run = testsupport::RunCommand(command);
        ASSERT_EQ(run.exitCode, 0) << "round " << round << ":\n" << run.output;
        ASSERT_EQ(run.output, "") << "round " << round;
    }
}

// ended: every thread has returned when main does. running: one more thread still waits,
// which the exit neither joins nor waits for.
INSTANTIATE_TEST_SUITE_P(Modes, ThreadExitTest,
                         testing::Values(ExitCase{"ended", 20}, ExitCase{"running", 5}),
                         [](const testing::TestParamInfo<ExitCase>& info) {
                             return std::string(info.param.mode);
                         });

}  // namespace
