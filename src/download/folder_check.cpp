/*
 * Tests a folder by really writing to it, and sweeps old files out of the partial folder. The
 * timed check runs the blocking probe on a spawned thread and shares just one atomic answer with
 * it, so a hanging disk holds the caller no longer than the limit. The sweep is separate and runs
 * in the caller's thread.
 */
#include "download/folder_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <system_error>

#include "platform/fd.hpp"
#include "platform/runtime.hpp"

namespace nk::download::folder_check {

bool probe(std::filesystem::path const& folder) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return false;
    auto const file = folder / kProbeFile;
    platform::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return false;
    bool ok = !platform::write_all(fd.get(), "nk");
    // A full disk may only show when the data is handed over.
    if (auto const closed = fd.close(); closed && closed != std::errc::interrupted) ok = false;
    (void)::unlink(file.c_str());
    return ok;
}

bool is_available(std::string const& folder, std::chrono::milliseconds limit) {
    // Shared with the probe's thread, which may outlive this call.
    auto answer = std::make_shared<std::atomic<bool>>(false);
    // The lambda owns a copy of the path, because the caller's string may be gone when a timed-out
    // probe is still running.
    platform::TaskHandle const task =
        platform::spawn([answer, path = std::filesystem::path(folder)](std::stop_token) {
            bool ok = false;
            // An exception counts as an unavailable folder and must not leave the thread.
            try {
                ok = probe(path);
            } catch (...) {
                ok = false;
            }
            answer->store(ok);
        });
    // The answer is read only after the task has ended, so a false there is the probe's own
    // result.
    if (!task.join_for(limit)) return false;
    return answer->load();
}

void cleanup_partials(std::filesystem::path const& partial_dir, std::chrono::seconds max_age) {
    std::error_code ec;
    // Never sweep a folder elsewhere that a link points to.
    if (std::filesystem::symlink_status(partial_dir, ec).type() !=
        std::filesystem::file_type::directory) {
        return;
    }
    std::filesystem::directory_iterator it(partial_dir, ec);
    if (ec) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With a max_age of 3600 s and a clock at 10000.5 s the cutoff is 6400.5 s: a file from 6400.4
    // goes, one from exactly 6400.5 stays.
    timespec const cutoff{now.tv_sec - max_age.count(), now.tv_nsec};
    auto const before_cutoff = [&](timespec const& t) {
        return t.tv_sec < cutoff.tv_sec ||
               (t.tv_sec == cutoff.tv_sec && t.tv_nsec < cutoff.tv_nsec);
    };
    for (auto const end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) return;
        auto const& path = it->path();
        struct stat st {};
        // An entry that cannot be examined, perhaps gone meanwhile, is skipped and the sweep goes
        // on.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (before_cutoff(st.st_mtim)) (void)::unlink(path.c_str());
    }
}

}  // namespace nk::download::folder_check
