#pragma once
// The immutable flag: a file that even root cannot delete, a folder that even root cannot
// write into. Not every file system has it; callers skip when setting it fails.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace nk::download::testing {

// Sets or clears the flag; false when the file system refuses.
inline bool set_immutable(std::filesystem::path const& path, bool on) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

}  // namespace nk::download::testing
