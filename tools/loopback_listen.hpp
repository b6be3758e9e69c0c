#pragma once
// Binding the helper programs' cpp-httplib servers to a loopback port of their own.

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <httplib.h>

namespace nk::tools {

// A --port value: a whole decimal number from 0 (any free port) to 65535. Anything else is
// refused, not read as a number: "99999" or "abc" would otherwise announce one port and
// listen on another, or on any free one.
inline std::expected<int, std::string> parse_port(std::string_view text) {
    int port = -1;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port < 0 ||
        port > 65535) {
        return std::unexpected(
            fmt::format("invalid port '{}': a port is 0 (any free one) to 65535", text));
    }
    return port;
}

// Binds `server` to 127.0.0.1:port (0: any free port): the port bound, or why not. Unlike
// cpp-httplib's default (SO_REUSEPORT), a port another server listens on is refused: two
// listeners on one port would split the requests between them.
inline std::expected<int, std::string> bind_loopback(httplib::Server& server, int port) {
    // SO_REUSEADDR only: a port left in TIME_WAIT by an earlier run can be taken at once.
    server.set_socket_options([](socket_t sock) {
        int const yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    errno = 0;
    int const bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    int const err = errno;
    if (bound > 0) return bound;
    if (err == EADDRINUSE) {
        return std::unexpected(fmt::format("127.0.0.1:{} is already in use", port));
    }
    return std::unexpected(
        fmt::format("cannot listen on 127.0.0.1:{}: {}", port,
                    err != 0 ? std::generic_category().message(err) : "unknown error"));
}

}  // namespace nk::tools
