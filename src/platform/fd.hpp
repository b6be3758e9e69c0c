#pragma once
// File descriptors: an owned descriptor that closes once, whole writes and reads that survive
// short transfers and signals, and the one text for an errno value.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"

namespace nk::platform {

// Owns one descriptor: closed when replaced or destroyed, never twice. Move-only.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd();

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // Closes the one held (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept;
    // Closes now and reports what close said: a delayed write error of a file shows up here.
    [[nodiscard]] std::error_code close() noexcept;

  private:
    int fd_ = -1;
};

// Writes every byte, going on after short writes and EINTR. A write that accepts nothing
// fails with EIO rather than spinning.
[[nodiscard]] std::error_code write_all(int fd, std::string_view data);

// Reads until the end of the file, going on after EINTR.
[[nodiscard]] std::expected<std::string, std::error_code> read_all(int fd);
// Reads up to `n` bytes into `buf`, going on after short reads and EINTR; fewer only at the end
// of the file.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_full(int fd, void* buf,
                                                                    std::size_t n);

// The system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string errno_text(int err);
// "<what>: <text of err>".
[[nodiscard]] std::string errno_text(std::string_view what, int err);
// An Io error carrying "<what>: <text of err>".
[[nodiscard]] AppError io_error(std::string_view what, int err);

}  // namespace nk::platform
