/*
 * Tracks the running jobs with two locks: `mu_` guards the map and the id counter, while
 * `writes_mu_` orders a job's writes against a cancel. Where both are needed, `writes_mu_` comes
 * first; the reverse order could deadlock with `abort`. Ids are not reused, so a job's id tells it
 * from a later one under the same key.
 */
#include "download/running_jobs.hpp"

#include <algorithm>

namespace nk::download {

std::optional<std::uint64_t> RunningJobs::start(JobKey const& key, std::string const& zip_path,
                                                std::size_t limit, Spawn const& spawn) {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= limit || jobs_.contains(key)) return std::nullopt;
    // Unknown (empty) paths are exempt, otherwise two jobs without a path would block each other.
    bool const path_busy =
        !zip_path.empty() && std::any_of(jobs_.begin(), jobs_.end(), [&](auto const& entry) {
            return entry.second.zip_path == zip_path;
        });
    if (path_busy) return std::nullopt;
    std::uint64_t const id = next_id_++;
    // `spawn` runs before the entry is inserted, with `mu_` held, so it must not call back into
    // this object on the same thread. If it throws, no entry is left and the id is merely skipped.
    jobs_.emplace(key, Job{spawn(id), id, zip_path});
    return id;
}

bool RunningJobs::remove_own(JobKey const& key, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto const it = jobs_.find(key);
    // If job 5 was aborted and its key restarted as job 6, a late call with id 5 leaves job 6's
    // entry alone.
    if (it == jobs_.end() || it->second.id != id) return false;
    jobs_.erase(it);
    return true;
}

bool RunningJobs::abort(JobKey const& key, std::function<bool()> const& still_stoppable) {
    // The turn before the entry: a job takes the turn alone, never under `mu_`.
    std::lock_guard turn(writes_mu_);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        auto const it = jobs_.find(key);
        if (it == jobs_.end()) return false;
        id = it->second.id;
    }
    // Asked without `mu_`, so the callback may query the jobs, but it must not take the write
    // turn, which this thread already holds. Meanwhile the job can end and its key be started
    // anew, hence the second lookup and id comparison below.
    if (still_stoppable && !still_stoppable()) return false;
    std::lock_guard lock(mu_);
    auto const it = jobs_.find(key);
    if (it == jobs_.end() || it->second.id != id) return false;
    it->second.task.abort();
    jobs_.erase(it);
    return true;
}

std::optional<std::unique_lock<std::mutex>> RunningJobs::write_turn(std::stop_token const& stop) {
    std::unique_lock turn(writes_mu_);
    // Checked only once the turn is held, so a stop made while this job waited for it still
    // counts.
    if (stop.stop_requested()) return std::nullopt;
    return turn;
}

std::vector<JobKey> RunningJobs::keys() const {
    std::lock_guard lock(mu_);
    std::vector<JobKey> out;
    out.reserve(jobs_.size());
    for (auto const& [key, job] : jobs_) out.push_back(key);
    return out;
}

std::vector<JobKey> RunningJobs::keys_of(std::string const& order_id,
                                         std::optional<std::int64_t> cart) const {
    std::lock_guard lock(mu_);
    std::vector<JobKey> out;
    for (auto const& [key, job] : jobs_) {
        if (key.order_id == order_id && (!cart || key.cart == *cart)) out.push_back(key);
    }
    return out;
}

std::size_t RunningJobs::size() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

std::optional<std::uint64_t> RunningJobs::id_of(JobKey const& key) const {
    std::lock_guard lock(mu_);
    auto const it = jobs_.find(key);
    if (it == jobs_.end()) return std::nullopt;
    return it->second.id;
}

std::vector<platform::TaskHandle> RunningJobs::tasks() const {
    std::lock_guard lock(mu_);
    std::vector<platform::TaskHandle> out;
    out.reserve(jobs_.size());
    // Copies the handles, so the caller can use them without holding `mu_`.
    for (auto const& [key, job] : jobs_) out.push_back(job.task);
    return out;
}

}  // namespace nk::download
