/*
 * Replaces files through a synced temporary file and a rename, and asks the kernel to flush data.
 * The order in the replacement matters: write, set the mode, sync, close, rename, then sync the
 * folder.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/fd.hpp"
#include "platform/log.hpp"

namespace nk::platform::files {
namespace {

// Removes the temporary file unless the rename has taken it over.
class TempFile {
  public:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        fd_.reset();
        // An empty path marks a file that keep has released.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] std::string const& path() const { return path_; }
    // Closes the descriptor; reports a failed write that only the close shows.
    [[nodiscard]] std::error_code close() { return fd_.close(); }
    void keep() { path_.clear(); }

  private:
    std::string path_;
    Fd fd_;
};

}  // namespace

Status replace_file(std::filesystem::path const& path, std::string_view text,
                    std::optional<mode_t> wanted_mode) {
    mode_t mode = 0644;
    if (wanted_mode) {
        mode = *wanted_mode;
    } else if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        // Drops the file type bits: 0100640 becomes 0640.
        mode = st.st_mode & 07777;
    }
    auto dir = path.parent_path();
    // A bare name such as "a.json" has no parent, so the current folder is used.
    if (dir.empty()) dir = ".";
    // Beside the target, so that the rename stays on one file system.
    std::string name = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    // Replaces the six X characters in the name itself, which is why it needs a writable buffer.
    int const fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(io_error(dir.string(), errno));
    TempFile temp(std::move(name), fd);
    if (auto const ec = write_all(temp.fd(), text)) return fail(io_error(temp.path(), ec.value()));
    // mkostemp creates the file with mode 0600, and fchmod is not narrowed by the umask. Without
    // the sync before the rename, a power cut could leave the new name with incomplete data.
    if (::fchmod(temp.fd(), mode) != 0 || ::fsync(temp.fd()) != 0) {
        return fail(io_error(temp.path(), errno));
    }
    if (auto const ec = temp.close()) return fail(io_error(temp.path(), ec.value()));
    if (::rename(temp.path().c_str(), path.c_str()) != 0) {
        return fail(io_error(path.string(), errno));
    }
    temp.keep();
    // The rename is a change of the folder, so the folder needs its own sync to make it last.
    Fd const dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0) {
        log::get("nk_downloader_lib::files")->warn("fsync {}: {}", dir.string(), errno_text(errno));
    }
    return {};
}

Status sync_file_system(std::filesystem::path const& path) {
    // Any open descriptor on the file system will do; syncfs uses it only to find which one to
    // flush.
    Fd const fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(io_error(path.string(), errno));
    if (::syncfs(fd.get()) != 0) return fail(io_error(path.string(), errno));
    return {};
}

// Offset 0 with length 0 covers the file to its end. File metadata is not flushed, so a later sync
// is still needed.
void start_writeback(int fd) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace nk::platform::files
