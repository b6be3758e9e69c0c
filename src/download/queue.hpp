#pragma once
// The download queue: the manager, the queue snapshot, the operations the operator makes by
// hand (enqueue, cancel, retry, backlog, pause) and the scheduler's pass.
// The queue itself is the order_files table; only what must not be stored lives here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "db/db.hpp"
#include "db/queue_repo.hpp"
#include "download/job_host.hpp"
#include "download/running_jobs.hpp"
#include "events.hpp"
#include "platform/error.hpp"
#include "settings.hpp"

namespace nk::download::queue {

using download::JobKey;

// Waits and time limits of the pipeline; tests shorten them.
struct Timings {
    std::chrono::milliseconds scheduler_wait{3000};
    std::chrono::milliseconds probe_limit{4000};
    std::chrono::milliseconds rename_wait{1000};
    std::chrono::milliseconds delete_wait{1000};
};

// The manager's state, shared by its copies, its scheduler loop and its jobs (which see only
// the `JobHost` part of it). Defined with its methods in queue.cpp.
class Inner;

// One row of the queue as the page shows it.
using QueueItem = db::queue_repo::QueueItem;

struct QueueSnapshot {
    std::vector<QueueItem> items;
    std::uint64_t active = 0;
    bool paused = false;
    std::optional<std::string> paused_reason;  // "user" or "folder"; left out
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct EnqueueResult {
    std::vector<std::string> enqueued;
    std::vector<std::string> skipped_downloaded;
    std::vector<std::string> skipped_active;
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

class DownloadManager {
  public:
    // Creates the manager and starts its scheduler loop on a thread of its own, for good.
    [[nodiscard]] static DownloadManager start(events::AppHandle app,
                                               std::shared_ptr<api::ApiClient> api, db::Db db,
                                               settings::SettingsHandle settings,
                                               Timings timings = {});
    // The manager without its loop; tests drive single passes with `tick`.
    [[nodiscard]] static DownloadManager create(events::AppHandle app,
                                                std::shared_ptr<api::ApiClient> api, db::Db db,
                                                settings::SettingsHandle settings,
                                                Timings timings = {});

    // ---- Snapshot ----
    [[nodiscard]] Result<QueueSnapshot> snapshot() const;
    // "queue-updated" with a fresh snapshot; a snapshot that cannot be taken is dropped, and
    // so is one that would reach the page after a newer one.
    void emit_snapshot() const;

    // ---- Operations by hand ----
    [[nodiscard]] Result<EnqueueResult> enqueue(std::vector<std::string> const& order_ids,
                                                bool force) const;
    // Stops the order's (or cart's) jobs that are still queued or downloading and cancels
    // its waiting and failed rows.
    [[nodiscard]] Status cancel(std::string const& order_id,
                                std::optional<std::int64_t> cart) const;
    [[nodiscard]] Status retry_single(std::string const& order_id, std::int64_t cart) const;
    [[nodiscard]] Result<std::int64_t> count_backlog() const;
    [[nodiscard]] Result<std::int64_t> enqueue_backlog() const;
    void set_paused(bool paused) const;

    // Removes partial downloads older than an hour and the folders of unpackings that no longer
    // run; never fails.
    void cleanup_partials() const;

    // ---- Scheduler ----
    // One pass: due retries, pending acknowledgements, automatic queueing, folder check and
    // job starts.
    [[nodiscard]] Status tick() const;
    // Re-sends up to 10 acknowledgements the service has not received; with unpacking on, an
    // archive left "downloaded" goes back to the queue once its acknowledgement went through.
    void retry_pending_acks() const;

    // The scheduler loop's wait between passes: its time, ended early by a wake (an operation
    // by hand, a job's end) or by `stop`.
    void wait_for_work(std::stop_token const& stop) const;

    class Seam;
    // The tests' way in to the manager's state.
    [[nodiscard]] Seam test_seam() const;

  private:
    friend class Inner;
    explicit DownloadManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Inner> inner_;
};

// What tests reach besides the public interface: the manager as its jobs see it, the running
// jobs, the scheduler's wake, the folder state a pass found, a hook called by a job just
// before it takes its turn to write its row (to land a cancel at that very moment) or syncs the
// disk ("sync"), and one
// called between taking a snapshot and broadcasting it. The application never uses it.
class DownloadManager::Seam {
  public:
    [[nodiscard]] std::shared_ptr<JobHost> host() const;
    [[nodiscard]] RunningJobs& jobs() const;
    // Takes a pending wake; true when there was one.
    [[nodiscard]] bool take_wake() const;
    void wake() const;
    void set_folder_ok(bool ok) const;
    void set_before_job_write(std::function<void(std::string_view)> hook) const;
    // Called between taking a snapshot and broadcasting it.
    void set_before_snapshot_emit(std::function<void()> hook) const;

  private:
    friend class DownloadManager;
    explicit Seam(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Inner> inner_;
};

}  // namespace nk::download::queue
