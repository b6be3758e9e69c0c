#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace nk::platform::files {
namespace {

AppError io_error(std::string const& what) {
    return AppError::io(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Removes the temporary file unless the rename has taken it over.
class TempFile {
  public:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::string const& path() const { return path_; }
    // Closes the descriptor; false (errno set) when the close reports a failed write.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
    void keep() { path_.clear(); }

  private:
    std::string path_;
    int fd_;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        auto const n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Status replace_file(std::filesystem::path const& path, std::string_view text,
                    std::optional<mode_t> wanted_mode) {
    mode_t mode = 0644;
    if (wanted_mode) {
        mode = *wanted_mode;
    } else if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    }
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // Beside the target, so that the rename stays on one file system.
    std::string name = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int const fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(io_error(dir.string()));
    TempFile temp(std::move(name), fd);
    if (!write_all(temp.fd(), text) || ::fchmod(temp.fd(), mode) != 0 || ::fsync(temp.fd()) != 0 ||
        !temp.close()) {
        return fail(io_error(temp.path()));
    }
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return fail(io_error(path.string()));
    temp.keep();
    int const dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || ::fsync(dir_fd) != 0) {
        log::get("nk_downloader_lib::files")
            ->warn("fsync {}: {}", dir.string(), std::strerror(errno));
    }
    if (dir_fd >= 0) ::close(dir_fd);
    return {};
}

}  // namespace nk::platform::files
