/*
 * Lets one thread at a time hold a path: acquire blocks while the path is in held_, and the
 * lease's destructor takes it out and wakes the waiters.
 */
#include "download/path_leases.hpp"

#include <utility>

namespace nk::download {

PathLeases::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}

PathLeases::Lease::~Lease() {
    if (owner_ != nullptr) owner_->release(path_);
}

std::optional<PathLeases::Lease> PathLeases::acquire(std::string path,
                                                     std::stop_token const& stop) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, stop, [&] { return !held_.contains(path); });
    // A stop wins even when the path came free at the same moment.
    if (stop.stop_requested()) return std::nullopt;
    held_.insert(path);
    return Lease(this, std::move(path));
}

void PathLeases::release(std::string const& path) {
    {
        std::lock_guard lock(mu_);
        held_.erase(path);
    }
    freed_.notify_all();
}

}  // namespace nk::download
