/*
 * Gives each unpacking a folder of its own and deletes it when the lease ends. `held_` records the
 * folders in use, which is how `sweep` tells them from leftovers. Paths are compared as written,
 * so `take` and `sweep` need the same spelling of `partial_dir`.
 */
#include "download/staging.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.hpp"

namespace nk::download {
namespace fs = std::filesystem;

Staging::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}

Staging::Lease::~Lease() {
    if (owner_ != nullptr) owner_->release(path_);
}

bool Staging::is_row_folder(std::string_view name) {
    return name.starts_with(kPrefix);
}

Result<Staging::Lease> Staging::take(fs::path const& partial_dir, std::string const& name) {
    auto const path = partial_dir / name;
    {
        std::lock_guard const lock(mu_);
        // Registered before the folder exists, so a concurrent `sweep` can't delete it as a
        // leftover.
        held_.insert(path);
    }
    // Created ahead of the checks, so each failing return below also drops the registration.
    Lease lease(this, path);
    std::error_code ec;
    fs::create_directories(partial_dir, ec);
    if (ec) return fail(platform::io_error(partial_dir.string(), ec.value()));
    // A link would take the unpacking out of the download folder's file system.
    if (fs::symlink_status(partial_dir, ec).type() != fs::file_type::directory) {
        return fail(platform::io_error(partial_dir.string(), ENOTDIR));
    }
    fs::remove_all(path, ec);
    if (ec) return fail(platform::io_error(path.string(), ec.value()));
    // An entry that already exists can yield false without an error code, hence the EEXIST
    // fallback.
    if (!fs::create_directory(path, ec) || ec) {
        return fail(platform::io_error(path.string(), ec ? ec.value() : EEXIST));
    }
    return lease;
}

void Staging::release(fs::path const& path) {
    std::error_code ec;
    // Deleted first, so the path counts as held until the removal has finished.
    fs::remove_all(path, ec);
    std::lock_guard const lock(mu_);
    held_.erase(path);
}

void Staging::sweep(fs::path const& partial_dir) {
    std::error_code ec;
    if (fs::symlink_status(partial_dir, ec).type() != fs::file_type::directory) return;
    // Kept through the deletions, so `take` can't register a folder between the check and its
    // removal.
    std::lock_guard const lock(mu_);
    std::vector<fs::path> left;
    fs::directory_iterator it(partial_dir, ec);
    if (ec) return;
    for (fs::directory_iterator const end; it != end; it.increment(ec)) {
        if (ec) break;
        auto const& path = it->path();
        if (!is_row_folder(path.filename().string()) || held_.contains(path)) continue;
        if (fs::symlink_status(path, ec).type() == fs::file_type::directory) left.push_back(path);
    }
    // Deleted after the listing, so the iterator never walks a directory that is changing under
    // it; a failed removal doesn't stop the rest.
    for (auto const& path : left) fs::remove_all(path, ec);
}

}  // namespace nk::download
