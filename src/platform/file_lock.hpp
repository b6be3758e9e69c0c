#pragma once
// An exclusive lock on a file (flock), held by this process until the object goes away: the
// system drops it when the process ends, however it ends.

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/fd.hpp"

namespace nk::platform {

class FileLock {
  public:
    // Opens the lock file, creating it (0600) when missing. Not locked yet.
    [[nodiscard]] static std::expected<FileLock, std::error_code> open(
        std::filesystem::path const& path);

    // Takes the lock without waiting. Empty when held now; std::errc::operation_would_block
    // when another open of the file holds it (in this process or another); else what failed.
    [[nodiscard]] std::error_code try_lock();
    [[nodiscard]] bool held() const noexcept { return held_ && fd_.valid(); }
    // The open file. A child given it holds the lock too, for as long as it keeps it open.
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  private:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
    bool held_ = false;
};

}  // namespace nk::platform
