/*
 * Starts a child with its output redirected into pipes, then gathers that output in a poll loop
 * until both pipes are closed and the child is reaped, or the time limit passes. The child's
 * process id may be signalled only until it is reaped, which the loop tracks in one flag. Failures
 * come back as system error codes, and a child already started is killed and reaped first.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "platform/fd.hpp"

extern char** environ;

namespace nk::platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// Must be called straight after the failed call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Both ends close-on-exec: a child started by another thread at the same moment must not
// inherit them, or our reads would wait for its end too.
std::error_code make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return {};
}

// Leaves out inherited entries that cmd.env replaces, so the child does not see two values:
// PATH=/bin with {"PATH", "/x"} gives only PATH=/x. No other thread may change the environment
// while this reads it.
std::vector<std::string> child_environment(Command const& cmd) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view const entry(*e);
        auto const name = entry.substr(0, entry.find('='));
        bool const replaced = std::any_of(cmd.env.begin(), cmd.env.end(),
                                          [&](auto const& kv) { return kv.first == name; });
        if (!replaced) env.emplace_back(entry);
    }
    for (auto const& [name, value] : cmd.env) env.push_back(name + "=" + value);
    return env;
}

// The result points into the given strings, which must outlive it and stay unmodified. The closing
// null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The flags record what was initialised, so an early return destroys just that.
struct SpawnState {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnState() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

std::expected<pid_t, std::error_code> spawn(Command const& cmd, int out_fd, int err_fd) {
    SpawnState st;
    // The posix_spawn functions return the error number instead of setting errno.
    if (int rc = posix_spawn_file_actions_init(&st.actions); rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    st.actions_ready = true;
    if (int rc = posix_spawnattr_init(&st.attr); rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    st.attr_ready = true;

    // The descriptors made by dup2 are not close-on-exec, so the child keeps 1 and 2 while the
    // original pipe ends close at exec.
    int rc = posix_spawn_file_actions_adddup2(&st.actions, out_fd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&st.actions, err_fd, STDERR_FILENO);
    // Own process group: a time-out kills the child together with what it started. An
    // ignored SIGPIPE of ours must not carry over into the tool.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(
            &st.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // Zero makes the child's own pid the group id, which kill_group relies on.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&st.attr, 0);
    // The empty mask keeps signals blocked in the calling thread from staying blocked in the
    // child.
    if (rc == 0) rc = posix_spawnattr_setsigmask(&st.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&st.attr, &defaults);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

    std::vector<std::string> argv_texts;
    argv_texts.reserve(cmd.args.size() + 1);
    argv_texts.push_back(cmd.program);
    argv_texts.insert(argv_texts.end(), cmd.args.begin(), cmd.args.end());
    // Taken only once argv_texts is complete, since growing the vector could move the strings.
    auto argv = pointers(argv_texts);
    auto env_texts = child_environment(cmd);
    auto envp = pointers(env_texts);

    pid_t pid = 0;
    rc = posix_spawnp(&pid, cmd.program.c_str(), &st.actions, &st.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    return pid;
}

// The negative id addresses the whole group. Call this only before the child is reaped, as its id
// may be reused afterwards.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Sets one of the two fields; the other keeps its default, -1 for the exit code or 0 for the
// signal.
void decode_status(int status, Output& out) {
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
}

// Reaps the child, blocking; the caller made sure it ends.
void reap(pid_t pid, Output* out) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out != nullptr) decode_status(status, *out);
}

}  // namespace

std::expected<Output, std::error_code> run(Command const& cmd) {
    Fd out_read, out_write, err_read, err_write;
    // Without capture, out_read stays invalid, so the loop skips it and result.out stays empty.
    bool const capture_out = cmd.stdout_fd < 0;
    if (capture_out) {
        if (auto ec = make_pipe(out_read, out_write)) return std::unexpected(ec);
    }
    if (auto ec = make_pipe(err_read, err_write)) return std::unexpected(ec);

    auto const spawned = spawn(cmd, capture_out ? out_write.get() : cmd.stdout_fd, err_write.get());
    if (!spawned) return std::unexpected(spawned.error());
    pid_t const pid = *spawned;
    // Our copies of the write ends must be closed, or the reads below would never see the end of
    // the data.
    out_write.reset();
    err_write.reset();

    bool const limited = cmd.timeout.count() > 0;
    auto const deadline = Clock::now() + cmd.timeout;
    Output result;
    bool exited = false;
    std::array<char, 65536> buf{};
    // Poll step while both pipes are closed but the child has not been seen to exit yet.
    std::chrono::milliseconds idle_step{1};

    // Ends and reaps a child that is still ours, so an error leaves no zombie behind.
    auto fail_now = [&](std::error_code ec) -> std::expected<Output, std::error_code> {
        if (!exited) {
            kill_group(pid);
            reap(pid, nullptr);
        }
        return std::unexpected(ec);
    };

    for (;;) {
        bool const pipes_open = out_read.valid() || err_read.valid();
        // The child is checked here only after both pipes have closed. A descendant holding a pipe
        // keeps the loop in poll even after the child itself has exited.
        if (!pipes_open && !exited) {
            int status = 0;
            pid_t const r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                decode_status(status, result);
                exited = true;
            } else if (r < 0 && errno != EINTR) {
                return fail_now(last_error());
            }
        }
        if (!pipes_open && exited) break;

        int wait_ms = -1;
        if (limited) {
            // The cast truncates, so less than a millisecond left already counts as expired.
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                // A child that has ended keeps its own status; then only something it left
                // behind holds the pipes, and its id, once reaped, may be someone else's.
                int status = 0;
                if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
                    decode_status(status, result);
                    exited = true;
                }
                if (!exited) {
                    kill_group(pid);
                    // The status is dropped: timed_out tells of the kill, and signal stays 0.
                    // Output read so far is still returned.
                    reap(pid, nullptr);
                    result.timed_out = true;
                }
                return result;
            }
            // The added 1 makes up for the truncation, so that poll does not wake just before the
            // deadline: 1.7 ms left waits 2. The cap keeps the value within int; with 90000 ms
            // left, poll waits 60000 and the rest is computed anew.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
        }
        if (!pipes_open) {
            wait_ms = wait_ms < 0 ? static_cast<int>(idle_step.count())
                                  : std::min(wait_ms, static_cast<int>(idle_step.count()));
            // Grows 1, 2, 4, 8, 16, 32, then stays at 50 ms. With no descriptors left, poll serves
            // only as this sleep.
            idle_step = std::min(idle_step * 2, std::chrono::milliseconds(50));
        }

        // The three arrays share an index and are packed from 0, so a closed pipe takes no slot.
        std::array<pollfd, 2> fds{};
        std::array<Fd*, 2> owners{};
        std::array<std::string*, 2> sinks{};
        nfds_t n = 0;
        if (out_read.valid()) {
            fds[n] = pollfd{out_read.get(), POLLIN, 0};
            owners[n] = &out_read;
            sinks[n++] = &result.out;
        }
        if (err_read.valid()) {
            fds[n] = pollfd{err_read.get(), POLLIN, 0};
            owners[n] = &err_read;
            sinks[n++] = &result.err;
        }
        int const ready = ::poll(fds.data(), n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail_now(last_error());
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Takes a hang-up as well as data: read then returns what is still buffered, and 0 at
            // the end.
            if (fds[i].revents == 0) continue;
            ssize_t const got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got > 0) {
                sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
            } else if (got == 0) {
                // Closing makes the descriptor invalid, which removes the pipe from the next round
                // and lets the loop finish.
                owners[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return fail_now(last_error());
            }
        }
    }
    return result;
}

}  // namespace nk::platform::process
