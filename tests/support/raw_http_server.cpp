/*
 * Serves one loopback connection at a time on a single thread: read the request, send the current
 * answer bytes, close. The constructor has the socket listening and the port known before it
 * starts the thread, and answer swaps the bytes under a mutex. The destructor raises the stop
 * flag, wakes the thread, joins it and only then closes the listener, so the descriptor cannot be
 * reused while the thread still needs it. A failure during setup aborts the process.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nk::test {
namespace {

[[noreturn]] void die(char const* what) {
    std::perror(what);
    std::abort();
}

// Value of Content-Length in a request head, 0 when there is none.
std::size_t content_length(std::string_view head) {
    // Must be lower case, since only the request's side is lowered before comparing.
    constexpr std::string_view kName = "content-length:";
    std::size_t at = 0;
    // Starting at the first line break skips the request line.
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        auto const line = head.substr(at, head.find("\r\n", at) - at);
        if (line.size() < kName.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < kName.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
        }
        if (same) return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    }
    return 0;
}

}  // namespace

RawHttpServer::RawHttpServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(listener_, 16) != 0) die("listen");
    socklen_t len = sizeof addr;
    // The port was left at 0 for the system to choose, so the real one has to be read back.
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    // Set before the shutdown, so that the loop sees it once accept fails.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // ends the wait in accept
    thread_.join();
    ::close(listener_);
}

std::string RawHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

void RawHttpServer::answer(std::string bytes) {
    std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
}

void RawHttpServer::serve() {
    while (!stopping_) {
        int const connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        serve_one(connection);
        ::close(connection);
    }
}

void RawHttpServer::serve_one(int connection) {
    // The whole request is read first, so that closing the connection does not reset it.
    std::string request;
    std::size_t needed = std::string::npos;
    char buf[4096];
    while (needed == std::string::npos || request.size() < needed) {
        pollfd p{connection, POLLIN, 0};
        // The five seconds apply to each wait, not to the whole request. A time-out, an error or
        // an early close ends the connection with no answer.
        if (::poll(&p, 1, 5000) <= 0) return;
        auto const n = ::read(connection, buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
        if (needed == std::string::npos) {
            if (auto const end = request.find("\r\n\r\n"); end != std::string::npos) {
                // The blank line takes 4 bytes: with end at 50 and a Content-Length of 10, 64
                // bytes are needed. The head is passed with its last line break, which
                // content_length needs to delimit the last header.
                needed = end + 4 + content_length(std::string_view(request).substr(0, end + 2));
            }
        }
    }
    std::string bytes;
    {
        // Copying under the lock lets answer be called while a slow client is still receiving.
        std::lock_guard lock(mu_);
        bytes = answer_;
    }
    for (std::size_t sent = 0; sent < bytes.size();) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error instead of a SIGPIPE that would end the process.
        auto const n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(connection, SHUT_WR);
}

}  // namespace nk::test
