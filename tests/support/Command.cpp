/*
 * Runs a shell line through popen, reads its output to the end and turns the wait status into one
 * exit code; ShellQuoted prepares arguments for such a line.
 */
#include "Command.h"

#include <sys/wait.h>

#include <cstdio>

namespace testsupport {

CommandResult RunCommand(const std::string& command) {
    CommandResult result{-1, {}};
    std::string line = command;
    line += " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return result;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
}

std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Single quotes know no escape, so the quote is closed, an escaped one added and a new one
        // opened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace testsupport
