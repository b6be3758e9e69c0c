#pragma once
// Runs a child process (often this test binary again, inside an isolated environment) with a
// time limit. The child gets its own process group, killed whole when the time is up.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace nk::test {

struct ChildResult {
    int exit_code = -1;  // -1 when killed by a signal or the time limit
    bool timed_out = false;
    std::string output;  // standard output and error together
};

// `env` entries ("NAME=value") are added to this process's environment. With `until`, a child
// that goes on running (a server) is ended as soon as its output holds that text.
[[nodiscard]] ChildResult run_child(std::vector<std::string> const& argv,
                                    std::vector<std::string> const& env,
                                    std::chrono::milliseconds limit, std::string const& until = {});

// Path of the running executable.
[[nodiscard]] std::string self_exe();

// The running test's "--gtest_filter=Suite.Name" argument.
[[nodiscard]] std::string current_test_filter();

}  // namespace nk::test
