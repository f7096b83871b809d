// Running a program of this build as a child process, the way a user runs it: through
// the shell, in the test's environment (so it sees the test's platform folder).
#pragma once

#include <string>

namespace testsupport {

struct CommandResult {
    int exitCode;        // 128 + the signal when a signal ended it; -1 when it never ran
    std::string output;  // standard output and standard error together, in order
};

// Runs command (a shell command line) and collects what it prints.
CommandResult RunCommand(const std::string& command);

// text in single quotes for the shell, single quotes inside it escaped.
std::string ShellQuoted(const std::string& text);

}  // namespace testsupport
