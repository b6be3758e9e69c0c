#include "print/job_record.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "platform/fd.hpp"
#include "platform/paths.hpp"

namespace nk::print::job_record {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".job";
// What lp answers once the print service has taken the job.
constexpr std::string_view kConfirmation = "request id is ";

// The order id spelled in hex: any id is a safe file name, and no two ids share one.
fs::path record_path(fs::path const& dir, std::string const& order_id) {
    std::string name;
    for (unsigned char const c : order_id) name += fmt::format("{:02x}", c);
    return dir / (name + std::string(kSuffix));
}

}  // namespace

fs::path folder(fs::path const& data_dir) {
    return data_dir / "print-jobs";
}

Result<Record> Record::begin(fs::path const& dir, std::string const& order_id) {
    if (auto st = platform::paths::create_private_dirs(dir); !st) return fail(st.error());
    auto const path = record_path(dir, order_id);
    auto lock = platform::FileLock::open(path);
    if (!lock) return fail(platform::io_error(path.string(), lock.error().value()));
    if (auto const err = lock->try_lock())
        return fail(platform::io_error(path.string(), err.value()));
    if (::ftruncate(lock->fd(), 0) != 0) return fail(platform::io_error(path.string(), errno));
    // The first line names the order; lp's answer follows.
    if (auto const err = platform::write_all(lock->fd(), order_id + "\n")) {
        return fail(platform::io_error(path.string(), err.value()));
    }
    return Record(std::move(*lock), path);
}

void Record::finish() {
    std::error_code ec;
    fs::remove(path_, ec);
}

std::vector<Left> settle(fs::path const& dir) {
    std::vector<Left> left;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto const& path = it->path();
        if (path.extension() != kSuffix) continue;
        auto lock = platform::FileLock::open(path);
        // Held: the lp of a cut-off run still runs.
        if (!lock || lock->try_lock()) continue;
        auto const text = platform::read_all(lock->fd());
        if (!text) continue;
        auto const newline = text->find('\n');
        // Cut off before the order was named: nothing was handed over.
        if (newline != std::string::npos) {
            left.push_back(Left{text->substr(0, newline),
                                text->find(kConfirmation, newline) != std::string::npos});
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    return left;
}

bool pending(fs::path const& dir, std::string const& order_id) {
    std::error_code ec;
    return fs::exists(record_path(dir, order_id), ec);
}

}  // namespace nk::print::job_record
