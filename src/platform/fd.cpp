/*
 * Manages the lifetime of file descriptors and wraps the raw read and write calls in loops that
 * finish the job. Ownership is tracked by one number, where -1 means nothing is held; handing a
 * descriptor on sets the source to -1, so one object closes it.
 */
#include "platform/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace nk::platform {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    // The source is emptied before the descriptor held here is closed and replaced.
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

Fd::~Fd() {
    reset();
}

void Fd::reset(int fd) noexcept {
    // Linux frees the descriptor even when close fails: retrying could close another's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int Fd::release() noexcept {
    return std::exchange(fd_, -1);
}

std::error_code Fd::close() noexcept {
    // Emptied before the system call, so the destructor does not close the number again even when
    // this close fails. With nothing held the result is success.
    int const fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0) return {};
    return {errno, std::system_category()};
}

std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t const n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        if (n == 0) return {EIO, std::system_category()};
        // After a short write of 60 out of 100 bytes, the next round offers the remaining 40.
        // Empty data succeeds without a system call.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, std::error_code> read_all(int fd) {
    std::string text;
    char buf[16384];
    while (true) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Text read before the failure is discarded with it.
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// The buffer must have room for n bytes. A result of 0 for a non-zero n means the file was already
// at its end.
std::expected<std::size_t, std::error_code> read_full(int fd, void* buf, std::size_t n) {
    auto* const out = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t const got = ::read(fd, out + done, n - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::string errno_text(int err) {
    // strerror_r through the library: std::strerror may share one buffer between threads.
    return std::generic_category().message(err);
}

std::string errno_text(std::string_view what, int err) {
    return fmt::format("{}: {}", what, errno_text(err));
}

AppError io_error(std::string_view what, int err) {
    return AppError::io(errno_text(what, err));
}

}  // namespace nk::platform
