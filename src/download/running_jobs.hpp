#pragma once
// The file jobs that run now: one per archive key, each with an id of its own and the archive
// path it writes. The scheduler starts jobs here, a cancel aborts them, and a job that ends by
// itself removes its own entry (never the entry of a later job for the same key).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/files_repo.hpp"
#include "platform/runtime.hpp"

namespace nk::download {

// One archive: the key of its file row.
using JobKey = db::files_repo::FileKey;

class RunningJobs {
  public:
    // Starts the job: gets its id, returns its task.
    using Spawn = std::function<platform::TaskHandle(std::uint64_t id)>;

    // Starts a job for `key` that writes `zip_path` (empty: not known) and returns its id.
    // Nothing when `limit` jobs run already, `key` has a job, or a running job writes
    // `zip_path`. `spawn` runs under the lock, so a job that ends at once still finds its entry.
    [[nodiscard]] std::optional<std::uint64_t> start(JobKey const& key, std::string const& zip_path,
                                                     std::size_t limit, Spawn const& spawn);
    // Removes the entry of `key` while it is still job `id`'s; true when it went.
    bool remove_own(JobKey const& key, std::uint64_t id);
    // Stops the job of `key` and removes its entry, within its write turn and only when
    // `still_stoppable` (asked within that turn; absent: always) says so. So the decision
    // falls wholly between two of the job's writes. False when no job was stopped.
    bool abort(JobKey const& key, std::function<bool()> const& still_stoppable = {});

    // A job writes its row and sends the event that reports it within this turn, and only
    // while it is not stopped. `abort` stops jobs within the same turn, so a cancel falls
    // wholly before such a write (which is then skipped) or wholly after its event.
    [[nodiscard]] std::optional<std::unique_lock<std::mutex>> write_turn(
        std::stop_token const& stop);

    // The keys that have a job, sorted.
    [[nodiscard]] std::vector<JobKey> keys() const;
    // The keys of the order's jobs, or of the one cart's.
    [[nodiscard]] std::vector<JobKey> keys_of(std::string const& order_id,
                                              std::optional<std::int64_t> cart) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::optional<std::uint64_t> id_of(JobKey const& key) const;
    [[nodiscard]] std::vector<platform::TaskHandle> tasks() const;

  private:
    struct Job {
        platform::TaskHandle task;
        std::uint64_t id = 0;
        std::string zip_path;
    };

    // Held only for in-memory work, never across a wait.
    mutable std::mutex mu_;
    std::map<JobKey, Job> jobs_;
    std::uint64_t next_id_ = 1;
    std::mutex writes_mu_;
};

}  // namespace nk::download
