/*
 * Runs a child program with its output captured through a pipe and a deadline on its life.
 * run_child builds the environment and argument arrays, spawns the child into its own process
 * group, reads until the output ends, the wanted text appears or time runs out, then reaps the
 * child under the same deadline. self_exe and current_test_filter give the path and argument with
 * which a test can run itself again as such a child.
 */
#include "support/fake_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace nk::test {

ChildResult run_child(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                      std::chrono::milliseconds limit, std::string const& until) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string const entry = *e;
        auto name = entry.substr(0, entry.find('='));
        // A child that runs this program again for one test must run that test, whichever
        // share of the tests this process runs.
        if (name.starts_with("GTEST_SHARD_") || name == "GTEST_TOTAL_SHARDS") continue;
        merged[std::move(name)] = entry;
    }
    // Entries are keyed by name but stored whole, so HOME=/tmp/x from env replaces the inherited
    // HOME. The shard filter above applies to inherited entries only.
    for (auto const& entry : env) merged[entry.substr(0, entry.find('='))] = entry;
    std::vector<char*> envp;
    // envp points into the strings held by merged, so merged must not change before the spawn.
    for (auto& [name, entry] : merged) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group numbered like the child's pid, so kill(-pid) below also reaches
    // processes the child started in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int const rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // If this process kept its write end open, read would never report the end of output.
    close(fds[1]);
    ChildResult result;
    if (rc != 0) {
        close(fds[0]);
        result.output = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }

    auto const deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    bool open = true;
    while (open) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Zero (time up) or an error such as an interrupting signal goes back to the deadline
        // check.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t const n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<std::size_t>(n));
            if (!until.empty() && result.output.find(until) != std::string::npos) {
                // Ending on the wanted text is no timeout: timed_out stays false, and exit_code
                // stays -1 when this kill is what ends the child.
                kill(-pid, SIGKILL);
                open = false;
            }
        } else {
            open = false;
        }
    }
    close(fds[0]);
    // Output closed; the child itself may linger: keep to the deadline.
    int status = 0;
    while (true) {
        pid_t const w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            // Reaps the killed child, which would otherwise stay behind as a zombie.
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

std::string self_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string current_test_filter() {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) throw std::runtime_error("no current test");
    return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

}  // namespace nk::test
