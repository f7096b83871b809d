// The module's delivery threads against the end of the modules they call into: a process
// that exits, or frees its modules, while deliveries still release items of another
// module. Each round runs kevent_exit in a process of its own; under the sanitizer
// presets a report fails the round through its exit code.
#include <string>

#include "Command.h"
#include "EventTestSupport.h"

namespace keventtest {
namespace {

testsupport::CommandResult RunHelper(const std::string& mode) {
    return testsupport::RunCommand(testsupport::ShellQuoted(CORVANE_TEST_HELPER_DIR "/kevent_exit") +
                                   " " + mode);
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
        testsupport::CommandResult run = RunHelper("exit");
        ASSERT_EQ(run.exitCode, 0) << "round " << round << ":\n" << run.output;
        EXPECT_EQ(run.output, "") << "round " << round;
    }
}

TEST_F(ProcessExitTest, ModulesUnloadCleanlyWhileTheLastDeliveriesReleaseTheirItems) {
    for (int round = 0; round < 5; ++round) {
        testsupport::CommandResult run = RunHelper("free");
        ASSERT_EQ(run.exitCode, 0) << "round " << round << ":\n" << run.output;
        EXPECT_EQ(run.output, "unloaded\n") << "round " << round;
    }
}

}  // namespace
}  // namespace keventtest
