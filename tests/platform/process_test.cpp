/*
 * Runs real shell scripts through run() and checks what comes back: both output streams, the exit
 * status or signal, and whether the time limit struck. A child that starts and then fails still
 * gives a result, while a program that can't be found gives an error. Scripts that hang or leave a
 * process behind write process ids to a file in a temporary folder, and the tests follow those ids
 * through /proc or kill them.
 */
#include "platform/process.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace nk::platform::process {
namespace {

using namespace std::chrono_literals;
using test::read_file;

// The child is a shell here only because tests need a scriptable program.
Command sh(std::string const& script, std::vector<std::string> args = {},
           std::chrono::milliseconds timeout = 20s) {
    // With -c the word after the script becomes $0, so the filler "sh" keeps the caller's first
    // argument at $1.
    std::vector<std::string> argv = {"-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Command{"sh", argv, {}, timeout};
}

// Each item must end in NUL, the last one too, as the search resumes just after it. Empty items
// survive: a lone NUL, then "a" and NUL, give "" and "a".
std::vector<std::string> split_nul(std::string const& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto const end = s.find('\0', start);
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(ProcessRun, CapturesBothStreamsAndTheExitStatus) {
    auto const r = run(sh("printf 'to out'; printf 'to err' >&2; exit 3"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "to out");
    EXPECT_EQ(r->err, "to err");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->signal, 0);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
}

TEST(ProcessRun, ReportsTheSignalThatEndedTheChild) {
    auto const r = run(sh("printf partial; kill -TERM $$"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "partial");
    EXPECT_EQ(r->signal, SIGTERM);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(r->success());
}

TEST(ProcessRun, PassesEveryArgumentVerbatimWithoutAShell) {
    std::vector<std::string> const args = {"",      "two words", "-x", "$(touch pwned)",
                                           "a;b|c", "'\"",       "--", "ż\nł"};
    test::TempDir dir;
    auto const out = dir / "args";
    auto const r = run(Command{
        "sh",
        [&] {
            // The output path takes the place of $0, which leaves "$@" holding exactly the
            // arguments under test. They are parted by NUL because one of them contains a newline.
            std::vector<std::string> v = {"-c", "printf '%s\\0' \"$@\" > \"$0\"", out.string()};
            v.insert(v.end(), args.begin(), args.end());
            return v;
        }(),
        {},
        20s});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->success()) << r->err;
    EXPECT_EQ(split_nul(read_file(out)), args);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ProcessRun, InheritsTheEnvironmentAndSetsChosenVariablesOnTop) {
    test::ScopedEnv kept("NK_PROCESS_KEPT", "kept value");
    test::ScopedEnv replaced("NK_PROCESS_REPLACED", "old");
    // grep counts the entries of that name in the child's environment; an old entry left beside
    // the new one would print 2.
    Command cmd =
        sh("printf '%s|%s|%s' \"$NK_PROCESS_KEPT\" \"$NK_PROCESS_REPLACED\" \"$NK_NEW\"; "
           "env | grep -c '^NK_PROCESS_REPLACED=' >&2");
    cmd.env = {{"NK_PROCESS_REPLACED", "new"}, {"NK_NEW", "added"}};
    auto const r = run(cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "kept value|new|added");
    EXPECT_EQ(r->err, "1\n");  // replaced, not given twice
}

TEST(ProcessRun, MissingProgramIsAnErrorOfTheStart) {
    auto const r = run(Command{"nk-no-such-program-here", {}, {}, 5s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

// The child fills one pipe completely before it writes to the other: a reader that finishes
// one stream before the next would wait forever.
TEST(ProcessRun, DrainsMegabytesOnBothPipesWithoutStalling) {
    // The first 6,000,000 bytes far exceed what a pipe holds, so the child can't even begin on its
    // standard output until its error stream is being read.
    auto const r =
        run(sh("head -c 6000000 /dev/zero | tr '\\0' e >&2; "
               "head -c 5000000 /dev/zero | tr '\\0' o; "
               "head -c 3000000 /dev/zero | tr '\\0' E >&2",
               {}, 60s));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out, std::string(5000000, 'o'));
    EXPECT_EQ(r->err, std::string(6000000, 'e') + std::string(3000000, 'E'));
}

struct HangCase {
    char const* name;
    char const* script;
};

void PrintTo(HangCase const& c, std::ostream* os) {
    *os << c.name;
}

class ProcessTimeout : public ::testing::TestWithParam<HangCase> {};

// Whatever way the child hangs, the call ends soon after the limit and the child is gone.
TEST_P(ProcessTimeout, KillsTheChildAndWhatItStartedAtTheLimit) {
    test::TempDir dir;
    auto const pid_file = dir / "pids";
    auto const start = std::chrono::steady_clock::now();
    auto const r = run(sh(GetParam().script, {pid_file.string()}, 300ms));
    auto const elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_GE(elapsed, 290ms);  // the two clocks differ by a fraction of a millisecond
    EXPECT_LT(elapsed, 5s);
    // Every process the script recorded (itself and its background children) was killed.
    auto const pids = read_file(pid_file);
    std::istringstream in(pids);
    for (int pid = 0; in >> pid;) {
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            auto const stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // The state letter stands two places after the parenthesis that closes the program
            // name: in "123 (sleep) Z" these are positions 10 and 12. The last parenthesis is
            // taken because the name may contain one itself. Z is a dead process not yet reaped,
            // which counts as gone.
            auto const close = stat.rfind(')');
            gone = stat.empty() || (close != std::string::npos && stat.size() > close + 2 &&
                                    stat[close + 2] == 'Z');
            if (!gone) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(gone) << "process " << pid << " still runs";
    }
}

// Each script defeats a different shortcut. A background child keeps the pipes open after its
// parent is killed; closed outputs give end-of-file while the process still runs; endless output
// keeps the pipes readable, so the limit must also be checked while data arrives. With exec, the
// recorded id becomes that of sleep itself.
INSTANTIATE_TEST_SUITE_P(
    HangingChildren, ProcessTimeout,
    ::testing::Values(HangCase{"Sleeping", "echo $$ > \"$1\"; exec sleep 30"},
                      HangCase{"GrandchildHoldsPipes", "sleep 30 & echo $$ $! > \"$1\"; wait"},
                      HangCase{"ClosedItsOutputs", "echo $$ > \"$1\"; exec >&- 2>&-; sleep 30"},
                      HangCase{"WritingForever",
                               "echo $$ > \"$1\"; while :; do echo out; echo err >&2; done"}),
    [](auto const& test_info) { return std::string(test_info.param.name); });

// A tool that has ended is not reported as timed out because something it left behind keeps
// the pipes open; the call still ends at the limit.
TEST(ProcessRun, StragglerHoldingThePipesEndsTheWaitAtTheLimitWithTheToolsOwnStatus) {
    test::TempDir dir;
    auto const pid_file = dir / "pid";
    auto const start = std::chrono::steady_clock::now();
    auto const r =
        run(sh("sleep 30 & echo $! > \"$1\"; printf done; exit 4", {pid_file.string()}, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(r->out, "done");
    int pid = 0;
    std::istringstream(read_file(pid_file)) >> pid;
    // The straggler may still be asleep. An unread id stays 0, and kill with 0 would signal the
    // test's own process group.
    if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(ProcessRun, WithoutALimitWaitsForTheEnd) {
    // A limit of 0 means none; if it were taken literally, the child would be killed during its
    // sleep.
    auto const r = run(sh("sleep 0.4; printf late", {}, 0ms));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out, "late");
}

}  // namespace
}  // namespace nk::platform::process
