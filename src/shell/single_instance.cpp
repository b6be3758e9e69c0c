#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.hpp"

namespace nk::shell::single_instance {

struct Access {
    static std::unique_ptr<Server> make(int lock_fd, int listen_fd, std::filesystem::path path) {
        return std::unique_ptr<Server>(new Server(lock_fd, listen_fd, std::move(path)));
    }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kReply = "ok\n";

std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

bool fill_address(std::filesystem::path const& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    auto const& text = path.native();
    if (text.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Reads until a line ends, the peer closes or the time is up.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto const deadline = Clock::now() + limit;
    while (line.size() < 64 && !line.ends_with('\n')) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        int const ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[64];
        ssize_t const n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line;
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t const n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One attempt to hand over to the running copy.
bool hand_over(sockaddr_un const& addr, std::chrono::milliseconds limit) {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) == 0 &&
              send_all(fd, kRequest) && read_line(fd, limit) == kReply;
    ::close(fd);
    return ok;
}

Result<std::unique_ptr<Server>> listen_at(int lock_fd, std::filesystem::path const& path,
                                          sockaddr_un const& addr) {
    // We hold the lock: whatever socket file is there was left by a copy that is gone.
    ::unlink(path.c_str());
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(AppError::io(errno_text("socket")));
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        auto error = AppError::io(errno_text(path.string()));
        ::close(fd);
        return fail(std::move(error));
    }
    return Access::make(lock_fd, fd, path);
}

}  // namespace

Result<std::filesystem::path> socket_dir() {
    if (char const* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') {
        return std::filesystem::path(dir);
    }
    auto const state_dir = platform::paths::state_dir();
    if (!state_dir) return fail(state_dir.error());
    auto const dir = *state_dir / "run";
    if (auto st = platform::paths::create_private_dirs(dir); !st) return fail(st.error());
    if (::chmod(dir.c_str(), 0700) != 0) return fail(AppError::io(errno_text(dir.string())));
    return dir;
}

std::string socket_name(std::string_view identifier) {
    std::string name(identifier);
    for (char& c : name) {
        if (c == '.' || c == '-') c = '_';
    }
    return name + "_si.sock";
}

Server::~Server() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool Server::accept_one() {
    int const fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    bool const show = read_line(fd, std::chrono::milliseconds(500)) == kRequest;
    if (show) (void)send_all(fd, kReply);
    ::close(fd);
    return show;
}

Result<Claim> claim(std::filesystem::path const& dir, std::string_view name,
                    std::chrono::milliseconds wait) {
    auto const path = dir / std::string(name);
    sockaddr_un addr{};
    if (!fill_address(path, addr)) {
        return fail(AppError::io(fmt::format("{}: path too long for a socket", path.string())));
    }
    auto const lock_path = dir / (std::string(name) + ".lock");
    int const lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return fail(AppError::io(errno_text(lock_path.string())));

    auto const deadline = Clock::now() + wait;
    while (true) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            auto server = listen_at(lock_fd, path, addr);
            if (!server) {
                ::close(lock_fd);
                return fail(server.error());
            }
            return Claim{.server = std::move(*server), .handed_over = false};
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            auto error = AppError::io(errno_text(lock_path.string()));
            ::close(lock_fd);
            return fail(std::move(error));
        }
        // A live copy holds the lock; it may not be listening yet.
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (hand_over(addr, left)) {
            ::close(lock_fd);
            return Claim{.server = nullptr, .handed_over = true};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(lock_fd);
    return Claim{};
}

}  // namespace nk::shell::single_instance
