/*
 * Makes one process the first copy and lets later ones ask it to show its window. claim tries the
 * lock: the winner goes through listen_at and receives a Server that owns both lock and socket,
 * while a loser calls hand_over until it is answered or its time runs out. On the other side,
 * accept_one reads the request and sends the reply that hand_over waits for. The lock alone
 * decides who is first; the socket only carries the message. Both sides read through read_line, so
 * a silent peer costs a bounded wait.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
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

// The constructor of Server is private and this struct is its friend, so listen_at, hidden in the
// unnamed namespace, builds the object through it. std::make_unique could not reach that
// constructor.
struct Access {
    static std::unique_ptr<Server> make(platform::FileLock lock, platform::Fd listen,
                                        std::filesystem::path path) {
        return std::unique_ptr<Server>(
            new Server(std::move(lock), std::move(listen), std::move(path)));
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// The closing newline is what ends read_line early. Both messages are compared whole, so extra
// bytes in the same read make them fail.
constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kReply = "ok\n";

using platform::Fd;
using platform::io_error;

bool fill_address(std::filesystem::path const& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    auto const& text = path.native();
    // The terminating null must fit as well, hence ">=": with the 108 bytes Linux gives sun_path,
    // the longest path is 107.
    if (text.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Reads until a line ends, the peer closes or the time is up.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto const deadline = Clock::now() + limit;
    // The size is tested before each read of up to 64 bytes, so a peer that sends no newline can
    // bring the line to 127 bytes at most (63 + 64).
    while (line.size() < 64 && !line.ends_with('\n')) {
        // Worked out anew each round, so a peer that sends single bytes slowly, or a run of
        // signals, cannot stretch the limit.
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
        // send may take only part of the text, so the loop continues with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error; otherwise SIGPIPE could end the process.
        ssize_t const n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One attempt to hand over to the running copy.
bool hand_over(sockaddr_un const& addr, std::chrono::milliseconds limit) {
    Fd const fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    // The limit covers only the wait for the reply. A missing socket file or one nobody listens on
    // fails at connect, and claim tries again.
    return ::connect(fd.get(), reinterpret_cast<sockaddr const*>(&addr), sizeof addr) == 0 &&
           send_all(fd.get(), kRequest) && read_line(fd.get(), limit) == kReply;
}

Result<std::unique_ptr<Server>> listen_at(platform::FileLock lock,
                                          std::filesystem::path const& path,
                                          sockaddr_un const& addr) {
    // We hold the lock: whatever socket file is there was left by a copy that is gone.
    ::unlink(path.c_str());
    // Non-blocking, so that accept_one returns at once when the client behind a wake-up has
    // already gone, and does not hold up the main loop.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(io_error("socket", errno));
    // The mode is narrowed before listen: until then connections are refused, so nobody gets in
    // under the wider mode that bind may leave.
    if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
        return fail(io_error(path.string(), errno));
    }
    return Access::make(std::move(lock), std::move(fd), path);
}

}  // namespace

Result<std::filesystem::path> socket_dir() {
    // An empty or relative value is passed over as if the variable were not set.
    if (char const* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') {
        return std::filesystem::path(dir);
    }
    auto const state_dir = platform::paths::state_dir();
    if (!state_dir) return fail(state_dir.error());
    auto const dir = *state_dir / "run";
    if (auto st = platform::paths::create_private_dirs(dir); !st) return fail(st.error());
    if (::chmod(dir.c_str(), 0700) != 0) return fail(io_error(dir.string(), errno));
    return dir;
}

std::string socket_name(std::string_view identifier) {
    std::string name(identifier);
    for (char& c : name) {
        if (c == '.' || c == '-') c = '_';
    }
    return name + "_si.sock";
}

bool Server::accept_one() {
    Fd const fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) return false;
    // On Linux the accepted socket does not inherit the non-blocking flag; the poll in read_line
    // is what keeps this wait to about 500 ms.
    bool const show = read_line(fd.get(), std::chrono::milliseconds(500)) == kRequest;
    if (show) (void)send_all(fd.get(), kReply);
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
    auto lock = platform::FileLock::open(lock_path);
    if (!lock) return fail(io_error(lock_path.string(), lock.error().value()));

    auto const deadline = Clock::now() + wait;
    while (true) {
        // An empty error code means the lock was taken. It is tried first in every round, so if
        // the other copy ends during the wait, this one becomes the first.
        auto const locked = lock->try_lock();
        if (!locked) {
            // The lock moves into the Server, so the claim lasts as long as that object; the local
            // lock must not be used afterwards.
            auto server = listen_at(std::move(*lock), path, addr);
            if (!server) return fail(server.error());
            return Claim{.server = std::move(*server), .handed_over = false};
        }
        // Only "would block" means that another copy holds the lock; other errors would not pass
        // by waiting.
        if (locked != std::errc::operation_would_block) {
            return fail(io_error(lock_path.string(), locked.value()));
        }
        // A live copy holds the lock; it may not be listening yet.
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // The time left is handed on, so a copy that accepts but never replies uses up the rest of
        // the wait in one attempt.
        if (hand_over(addr, left)) return Claim{.server = nullptr, .handed_over = true};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Claim{};
}

}  // namespace nk::shell::single_instance
