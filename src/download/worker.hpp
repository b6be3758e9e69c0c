#pragma once
// One file job: claims a queued row, gets the archive through the service's redirect into
// the download folder, acknowledges it, checks or unpacks it, and turns every failure into a
// retry, a throttle wait, a return to the queue or a final failure.
//
// A job runs on a thread of its own. An abort (a stop request on its task) ends it at the next
// wait: it then sends neither "download-failed" nor "download-completed" and skips its end.
// It reaches the manager that started it only through `JobHost`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "db/db.hpp"
#include "db/orders_repo.hpp"
#include "download/path_leases.hpp"
#include "download/running_jobs.hpp"
#include "events.hpp"
#include "platform/error.hpp"
#include "settings.hpp"

namespace nk::download::worker {

using db::orders_repo::OrderBasic;

// What a job needs of the manager that runs it, and nothing more.
class JobHost {
  public:
    JobHost(events::AppHandle app_handle, std::shared_ptr<api::ApiClient> client, db::Db store,
            settings::SettingsHandle settings_handle, std::chrono::milliseconds rename_pause,
            std::chrono::milliseconds delete_pause)
        : app(std::move(app_handle)),
          api(std::move(client)),
          db(std::move(store)),
          settings(std::move(settings_handle)),
          rename_wait(rename_pause),
          delete_wait(delete_pause) {}
    JobHost(JobHost const&) = delete;
    JobHost& operator=(JobHost const&) = delete;
    virtual ~JobHost() = default;

    events::AppHandle const app;
    std::shared_ptr<api::ApiClient> const api;
    db::Db const db;
    settings::SettingsHandle const settings;
    // Between the attempts to rename a finished download, and to delete an unpacked archive.
    std::chrono::milliseconds const rename_wait;
    std::chrono::milliseconds const delete_wait;
    // The archive paths the jobs write.
    PathLeases leases;

    // The job's turn to write its row ("downloaded", "extracting", "done", "extract_failed",
    // "failure": the `moment`) and send the event that reports it; nothing once the job is
    // stopped. A cancel aborts jobs only between turns.
    [[nodiscard]] virtual std::optional<std::unique_lock<std::mutex>> write_turn(
        std::stop_token const& stop, std::string_view moment) = 0;
    // Job `job_id` for `key` ended by itself: its entry goes (only while it is still its own),
    // the scheduler wakes and a snapshot is broadcast.
    virtual void job_ended(JobKey const& key, std::uint64_t job_id) = 0;
};

// ---- Failure handling ----

[[nodiscard]] Result<std::int64_t> current_attempts(JobHost& host, std::string const& order_id,
                                                    std::int64_t cart);
// Writes the outcome of the failure table, logs it and broadcasts "download-failed". Never
// fails. Nothing at all once the job was stopped, or when its row is no longer in a state the
// job gave it.
void handle_failure(JobHost& host, std::string const& order_id, std::int64_t cart, AppError error,
                    std::stop_token stop = {});

// ---- The job ----

// The job's whole life: `run_job`, then (unless aborted) `JobHost::job_ended`.
void job_task(std::shared_ptr<JobHost> host, std::string order_id, std::int64_t cart,
              std::uint64_t job_id, std::stop_token stop);
// Claim, "download-started", execution and failure handling. True when the job was aborted.
[[nodiscard]] bool run_job(JobHost& host, std::string const& order_id, std::int64_t cart,
                           std::stop_token stop);

// Everything after the claim: reuse or download, "downloaded", "download-completed", the
// acknowledgement, then the unpacking or the check. Nothing when the row reached a resting
// state, else the error for `handle_failure`.
[[nodiscard]] Status execute(JobHost& host, std::string const& order_id, std::int64_t cart,
                             std::stop_token stop);

[[nodiscard]] Result<std::optional<OrderBasic>> load_order(JobHost& host,
                                                           std::string const& order_id);
[[nodiscard]] Result<bool> transition(JobHost& host, std::string const& order_id, std::int64_t cart,
                                      std::vector<std::string_view> const& from,
                                      std::string_view to);

// Tells the service the archive arrived and marks the row; true when the service accepted.
// Never fails: a refusal or failure is logged, and the scheduler sends it again later.
[[nodiscard]] bool ack_downloaded(JobHost& host, std::string const& order_id, std::int64_t cart);

// The unpacking branch: "extracting", unpack, "done" (or "extract_failed"), and the optional
// removal of the archive. `own_folder` is where the row's earlier unpacking went (empty: none);
// only there may files be replaced.
[[nodiscard]] Status run_extract(JobHost& host, std::string const& order_id, std::int64_t cart,
                                 std::filesystem::path const& zip_path,
                                 std::filesystem::path const& download_folder,
                                 std::filesystem::path const& own_folder, OrderBasic const& basic,
                                 bool delete_after, std::stop_token stop);

}  // namespace nk::download::worker
