#pragma once
// Runs nk-devhost as a child process on temporary XDG folders, calls its commands and collects
// its event stream.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nk::test {

class DevhostProcess {
  public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    struct Launch {
        // Variables left out of the devhost's environment (the XDG folders too).
        std::vector<std::string> unset;
        // Runs the devhost through this command line (for example setpriv, as another user).
        std::vector<std::string> wrapper;
    };

    // Starts the devhost with the XDG folders below `home` and NK_API_BASE set to `api_base`.
    // Waits for its "devhost listening" line; ends the test's hopes (empty port) otherwise.
    DevhostProcess(std::filesystem::path const& home, std::string const& api_base,
                   Launch const& launch = {});
    ~DevhostProcess();
    DevhostProcess(DevhostProcess const&) = delete;
    DevhostProcess& operator=(DevhostProcess const&) = delete;

    [[nodiscard]] bool listening() const { return port_ > 0; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string const& token() const { return token_; }
    // Everything the process wrote so far.
    [[nodiscard]] std::string output() const;

    // POST /invoke/<name>: the whole reply {"ok", "value"|"error"}; null on transport failure.
    [[nodiscard]] nlohmann::ordered_json invoke(
        std::string const& name,
        nlohmann::ordered_json const& args = nlohmann::ordered_json::object(),
        std::optional<std::string> token = std::nullopt, int* status = nullptr) const;

    // POST /invoke/<name> with `body` sent as it is: the status and the reply's body; status 0
    // when nothing came back.
    [[nodiscard]] std::pair<int, std::string> invoke_text(std::string const& name,
                                                          std::string const& body) const;

    // Subscribes to GET /events (once); later calls are no-ops.
    void listen_events();
    [[nodiscard]] std::vector<Event> events() const;
    // Waits until an event named `name` matching `pred` arrived.
    [[nodiscard]] std::optional<Event> wait_event(
        std::string const& name, std::chrono::milliseconds limit,
        std::function<bool(nlohmann::ordered_json const&)> const& pred = {}) const;

    void kill_hard();
    // Waits for the process to end; its exit status, or nothing on time-out.
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds limit);

  private:
    void read_output();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::string token_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string output_;
    std::vector<Event> events_;
    std::thread reader_;
    std::thread events_thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> events_connected_{false};
};

}  // namespace nk::test
