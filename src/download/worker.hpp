#pragma once
// One file job: claims a queued row, gets the archive through the service's redirect into
// the download folder, acknowledges it, checks or unpacks it, and turns every failure into a
// retry, a throttle wait, a return to the queue or a final failure.
//
// A job runs on a thread of its own. An abort (a stop request on its task) ends it at the next
// wait: it then sends neither "download-failed" nor "download-completed" and skips its end.
// It reaches the manager that started it only through `JobHost`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/orders_repo.hpp"
#include "download/job_host.hpp"
#include "platform/error.hpp"

namespace nk::download::worker {

using db::orders_repo::OrderBasic;

using download::JobHost;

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

// The unpacking branch: "extracting", unpack into the row's folder inside the partial folder,
// move the whole result into the order's folder, "done" (or "extract_failed", with nothing of
// the archive in the order's folder), and the optional removal of the archive.
[[nodiscard]] Status run_extract(JobHost& host, std::string const& order_id, std::int64_t cart,
                                 std::filesystem::path const& zip_path,
                                 std::filesystem::path const& download_folder,
                                 OrderBasic const& basic, bool delete_after, std::stop_token stop);

}  // namespace nk::download::worker
