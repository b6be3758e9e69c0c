#pragma once
// One file job: claims a queued row, gets the archive through the service's redirect into
// the download folder, acknowledges it, checks or unpacks it, and turns every failure into a
// retry, a throttle wait, a return to the queue or a final failure.
//
// A job runs on a thread of its own. An abort (a stop request on its task) ends it at the next
// wait: it then sends neither "download-failed" nor "download-completed" and skips its end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/orders_repo.hpp"
#include "download/own_names.hpp"
#include "error.hpp"

namespace nk::download::queue {
struct Inner;
}

namespace nk::download::worker {

using db::orders_repo::OrderBasic;

using download::kPartialDir;

// ---- Names ----

// `extract::sanitize_component`, made sure to be one plain name inside the download folder:
// never "." or "..", never a separator, never one of the pipeline's own entries.
[[nodiscard]] std::string safe_component(std::string_view text);
// The archive's file name in the download folder.
[[nodiscard]] std::string zip_file_name(OrderBasic const& basic, std::int64_t cart);
// The folder name the unpacking falls back to when the archive has no single top folder.
[[nodiscard]] std::string extraction_folder_name(OrderBasic const& basic, std::int64_t cart);
// "orders/zip/{id}" or "orders/zip/{id}/{cart}", the id as one encoded path segment.
[[nodiscard]] std::string redirect_path(std::string_view order_id, std::int64_t cart);

// ---- Failure handling ----

// What a failure writes to the row and to "download-failed".
struct FailureOutcome {
    std::string state;
    std::optional<std::string> retry_at;
    bool counts_as_attempt = false;
    std::string kind;  // "network", "throttled" or "terminal"
    friend bool operator==(FailureOutcome const&, FailureOutcome const&) = default;
};

// Longest throttle wait honoured (a year); a longer Retry-After could leave the date form.
inline constexpr std::uint64_t kMaxThrottleSecs = 365ull * 24 * 3600;

// Delay before retry number n (1-based); nothing from the fifth failure on (final).
[[nodiscard]] std::optional<std::chrono::seconds> retry_delay(std::int64_t n);
// The failure table. `stored_attempts` is read before this failure is counted.
[[nodiscard]] FailureOutcome classify(AppError const& error, std::int64_t stored_attempts,
                                      std::int64_t now_unix);

[[nodiscard]] Result<std::int64_t> current_attempts(queue::Inner& state,
                                                    std::string const& order_id, std::int64_t cart);
// Writes the outcome, logs it and broadcasts "download-failed". Never fails. Nothing at all
// once the job was stopped, or when its row is no longer in a state the job gave it.
void handle_failure(queue::Inner& state, std::string const& order_id, std::int64_t cart,
                    AppError error, std::stop_token stop = {});

// ---- The job ----

// The job's whole life: `run_job`, then (unless aborted) the common end: its entry leaves the
// running-jobs map (only while it is still its own, `job_id`), the scheduler is woken and a
// snapshot is broadcast.
void job_task(std::shared_ptr<queue::Inner> state, std::string order_id, std::int64_t cart,
              std::uint64_t job_id, std::stop_token stop);
// Claim, "download-started", execution and failure handling. True when the job was aborted.
[[nodiscard]] bool run_job(queue::Inner& state, std::string const& order_id, std::int64_t cart,
                           std::stop_token stop);

// Everything after the claim: reuse or download, "downloaded", "download-completed", the
// acknowledgement, then the unpacking or the check. Nothing when the row reached a resting
// state, else the error for `handle_failure`.
[[nodiscard]] Status execute(queue::Inner& state, std::string const& order_id, std::int64_t cart,
                             std::stop_token stop);

[[nodiscard]] Result<std::optional<OrderBasic>> load_order(queue::Inner& state,
                                                           std::string const& order_id);
[[nodiscard]] Result<bool> transition(queue::Inner& state, std::string const& order_id,
                                      std::int64_t cart, std::vector<std::string_view> const& from,
                                      std::string_view to);

// Tells the service the archive arrived and marks the row; true when the service accepted.
// Never fails: a refusal or failure is logged, and the scheduler sends it again later.
[[nodiscard]] bool ack_downloaded(queue::Inner& state, std::string const& order_id,
                                  std::int64_t cart);

// The unpacking branch: "extracting", unpack, "done" (or "extract_failed"), and the optional
// removal of the archive.
[[nodiscard]] Status run_extract(queue::Inner& state, std::string const& order_id,
                                 std::int64_t cart, std::filesystem::path const& zip_path,
                                 std::filesystem::path const& download_folder,
                                 OrderBasic const& basic, bool delete_after, std::stop_token stop);

// Resolves the archive's address, streams it into ".nk-partial/<zip name>.part" with
// progress, checks its length and renames it to `zip_path`. Never changes the row's state.
[[nodiscard]] Status download_zip(queue::Inner& state, std::string const& order_id,
                                  std::filesystem::path const& download_folder,
                                  std::filesystem::path const& zip_path, std::int64_t cart,
                                  std::stop_token stop);

}  // namespace nk::download::worker
