/*
 * Opens a lock file and takes an exclusive flock on it in two separate steps; the owned descriptor
 * keeps the lock alive.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace nk::platform {

std::expected<FileLock, std::error_code> FileLock::open(std::filesystem::path const& path) {
    // Existing content is not truncated, and programs started later do not inherit the descriptor
    // by default.
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return FileLock(Fd(fd));
}

std::error_code FileLock::try_lock() {
    if (held_) return {};
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return {errno, std::system_category()};
    }
    held_ = true;
    return {};
}

}  // namespace nk::platform
