/*
 * Starts the devhost binary with its own environment and talks to it over HTTP on the loopback
 * interface. Its stdout and stderr run through one pipe to a reader thread, and the port and token
 * that requests need are picked out of that output by the constructor. A second thread, started by
 * listen_events, turns the event stream into Event records. Both threads fill their buffers under
 * mu_ and signal cv_, on which the constructor and wait_event sleep. wait_exit reaps the child and
 * resets pid_, so no later signal goes to a process id that may have been reused.
 */
#include "support/devhost_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <regex>

#include <httplib.h>

extern char** environ;

namespace nk::test {

DevhostProcess::DevhostProcess(std::filesystem::path const& home, std::string const& api_base,
                               Launch const& launch) {
    int pipefd[2];
    // Close-on-exec drops both pipe ends in the devhost, leaving just the copies that dup2 puts on
    // descriptors 1 and 2. If the pipe cannot be made, port_ stays 0 and listening() is false.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view const entry(*e);
        if (entry.starts_with("XDG_") || entry.starts_with("NK_API_BASE=") ||
            entry.starts_with("NK_DEVHOST_TOKEN=")) {
            continue;
        }
        env.emplace_back(entry);
    }
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_STATE_HOME=" + (home / "state").string());
    env.push_back("NK_API_BASE=" + api_base);
    // Runs after the additions above, so `unset` can take out the XDG folders just set. The "="
    // makes the whole name match: "NK_API" does not remove "NK_API_BASE=...".
    std::erase_if(env, [&](std::string const& entry) {
        return std::ranges::any_of(
            launch.unset, [&](std::string const& name) { return entry.starts_with(name + "="); });
    });
    // envp and argv point into the strings of env and command, so neither vector may change from
    // here on. Both are ready before the fork, which leaves the child nothing to allocate.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = launch.wrapper;
    command.emplace_back(NK_DEVHOST_PATH);
    std::vector<char*> argv;
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    // The parent's write end is closed by now; otherwise the reader would never see end of file
    // after the child ends.
    out_fd_ = pipefd[0];
    reader_ = std::thread([this] { read_output(); });

    std::unique_lock lock(mu_);
    std::regex const line(R"(devhost listening on http://127\.0\.0\.1:(\d+) token=([0-9a-f]+))");
    // Each new piece of output wakes this wait, and the whole text is searched again. A setup
    // failure ends it early with port_ still 0, instead of using up the 20 seconds.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
        std::smatch m;
        if (std::regex_search(output_, m, line)) {
            port_ = std::stoi(m[1]);
            token_ = m[2];
            return true;
        }
        return output_.find("Failed to setup app") != std::string::npos;
    });
}

DevhostProcess::~DevhostProcess() {
    // Set before the kill, so the events thread does not reconnect once the stream breaks.
    stopping_ = true;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)wait_exit(std::chrono::seconds(10));
    }
    // The reader ends at end of file, which needs the child gone; out_fd_ is closed only after the
    // join because the reader still uses it.
    if (reader_.joinable()) reader_.join();
    if (events_thread_.joinable()) events_thread_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

void DevhostProcess::read_output() {
    char buf[4096];
    for (;;) {
        // Reads without holding mu_, so output() and the waits are not blocked while the devhost
        // is silent.
        auto const n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
    cv_.notify_all();
}

std::string DevhostProcess::output() const {
    std::lock_guard lock(mu_);
    return output_;
}

nlohmann::ordered_json DevhostProcess::invoke(std::string const& name,
                                              nlohmann::ordered_json const& args,
                                              std::optional<std::string> token, int* status) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers headers = {{"Authorization", "Bearer " + token.value_or(token_)}};
    auto res = client.Post("/invoke/" + name, headers, args.dump(), "application/json");
    if (!res) return nullptr;
    // Written only when a reply came, so the caller's value stays untouched on a transport
    // failure.
    if (status != nullptr) *status = res->status;
    if (res->status != 200) return nullptr;
    // With exceptions off, a malformed body gives a discarded JSON value rather than a throw.
    return nlohmann::ordered_json::parse(res->body, nullptr, false);
}

std::pair<int, std::string> DevhostProcess::invoke_text(std::string const& name,
                                                        std::string const& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    auto res = client.Post("/invoke/" + name, {{"Authorization", "Bearer " + token_}}, body,
                           "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
}

// Needs the port and token from the constructor. The wait at the end lasts at most 200 x 25 ms, 5
// seconds.
void DevhostProcess::listen_events() {
    if (events_thread_.joinable()) return;
    events_thread_ = std::thread([this] {
        httplib::Client client("127.0.0.1", port_);
        // A silent stream ends the request after a second, which lets the loop look at stopping_
        // and connect again.
        client.set_read_timeout(std::chrono::seconds(1));
        std::string pending;
        while (!stopping_) {
            auto res = client.Get(
                "/events", {{"Authorization", "Bearer " + token_}},
                [&](char const* data, std::size_t len) {
                    events_connected_ = true;
                    pending.append(data, len);
                    // Chunks may end anywhere, so a frame is taken only once its blank line is
                    // there and the rest stays in pending. "event: a\ndata: {}\n\n" gives the name
                    // "a" and the payload {}.
                    for (auto end = pending.find("\n\n"); end != std::string::npos;
                         end = pending.find("\n\n")) {
                        std::string const frame = pending.substr(0, end);
                        pending.erase(0, end + 2);
                        std::string name, data_line;
                        std::size_t pos = 0;
                        while (pos < frame.size()) {
                            auto const nl = frame.find('\n', pos);
                            auto const line = frame.substr(
                                pos, nl == std::string::npos ? std::string::npos : nl - pos);
                            if (line.starts_with("event: ")) name = line.substr(7);
                            if (line.starts_with("data: ")) data_line = line.substr(6);
                            pos = nl == std::string::npos ? frame.size() : nl + 1;
                        }
                        // Comment frames carry no event name and are dropped here.
                        if (name.empty()) continue;
                        std::lock_guard lock(mu_);
                        events_.push_back(
                            {name, nlohmann::ordered_json::parse(data_line, nullptr, false)});
                        cv_.notify_all();
                    }
                    // Returning false makes httplib abandon the request.
                    return !stopping_.load();
                });
            (void)res;
            events_connected_ = true;  // a failed attempt must not hold the caller
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The stream sends a comment line at once: wait for it, so no event is missed.
    for (int i = 0; i < 200 && !events_connected_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

std::vector<DevhostProcess::Event> DevhostProcess::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::optional<DevhostProcess::Event> DevhostProcess::wait_event(
    std::string const& name, std::chrono::milliseconds limit,
    std::function<bool(nlohmann::ordered_json const&)> const& pred) const {
    // Looks through all events kept so far, including those that came before the call, and returns
    // the first match. Nothing is consumed, so the same call finds the same event again. `pred`
    // runs with mu_ held and must not call events(), output() or wait_event() on this object.
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, limit, [&] {
        for (auto const& e : events_) {
            if (e.name == name && (!pred || pred(e.payload))) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Sends the signal only; wait_exit must still collect the child.
void DevhostProcess::kill_hard() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// Polls every 20 ms. A limit of zero returns nothing without looking, and so does a call after the
// child was collected.
std::optional<int> DevhostProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        auto const r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // A death by signal follows the shell's convention: SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace nk::test
