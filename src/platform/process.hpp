#pragma once
// Running a child program to its end: no shell, an argument vector, the inherited environment
// with chosen variables set on top, standard output and standard error captured together, and
// an optional time-out after which the child and everything it started are killed.

#include <chrono>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace nk::platform::process {

struct Command {
    // Looked up through the inherited PATH.
    std::string program;
    // Passed one by one, never through a shell.
    std::vector<std::string> args;
    // Set (or replaced) on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Zero: no limit.
    std::chrono::milliseconds timeout{0};
    // When set, the child's standard output goes to this descriptor (which it then shares
    // with us, and keeps for as long as it runs) instead of being captured.
    int stdout_fd = -1;
};

struct Output {
    std::string out;
    std::string err;
    // The exit code when the child exited; -1 otherwise.
    int exit_code = -1;
    // The signal that ended the child; 0 when it exited.
    int signal = 0;
    // The child was still running at the time-out and was killed.
    bool timed_out = false;

    [[nodiscard]] bool success() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// Starts the program and waits for it, reading both pipes as data arrives so that a child
// writing much to both never stalls. Standard input is inherited. The child runs in a process
// group of its own, so a time-out also kills what it started. The error is that of the failed
// system call (the program cannot be found or started, a pipe cannot be read).
[[nodiscard]] std::expected<Output, std::error_code> run(Command const& cmd);

}  // namespace nk::platform::process
