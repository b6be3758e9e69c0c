#pragma once
// One running copy per user: the first copy listens on a Unix socket; a later copy asks it to
// show its window and ends. A per-user lock decides who is first, so a socket left behind by
// a killed copy never blocks a start.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file_lock.hpp"

namespace nk::shell::single_instance {

// $XDG_RUNTIME_DIR when set (absolute); otherwise "run" in the application's state folder,
// created with mode 0700. Never the shared /tmp.
[[nodiscard]] Result<std::filesystem::path> socket_dir();

// "kesk_nubo_gui_si.sock" for "kesk.nubo.gui": "." and "-" become "_".
[[nodiscard]] std::string socket_name(std::string_view identifier);

// The running copy's end: a listening socket (mode 0600) and the lock that makes it first.
class Server {
  public:
    // Watch this for readability; then call accept_one.
    [[nodiscard]] int fd() const { return listen_.get(); }
    // Takes one waiting connection: true when it was a show request (answered before return).
    // Never blocks for long: a client that says nothing within a moment is dropped.
    [[nodiscard]] bool accept_one();

    [[nodiscard]] std::filesystem::path const& path() const { return path_; }

  private:
    friend struct Access;
    Server(platform::FileLock lock, platform::Fd listen, std::filesystem::path path)
        : lock_(std::move(lock)), listen_(std::move(listen)), path_(std::move(path)) {}
    platform::FileLock lock_;
    platform::Fd listen_;
    std::filesystem::path path_;
};

struct Claim {
    // Set when this copy is the first one.
    std::unique_ptr<Server> server;
    // True when a running copy took the request: this copy should end.
    bool handed_over = false;
};

// Becomes the first copy, or hands over to the running one. A copy that holds the lock but
// does not answer within `wait` is treated as unreachable: this copy then starts on its own
// without a server (handed_over false, server empty).
[[nodiscard]] Result<Claim> claim(std::filesystem::path const& dir, std::string_view name,
                                  std::chrono::milliseconds wait);

}  // namespace nk::shell::single_instance
