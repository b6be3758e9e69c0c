/*
 * Takes one archive of an order from a queued row to its resting state. `job_task` runs `run_job`,
 * which claims the row and calls `execute`; an error from there goes to `handle_failure`, while a
 * failed check or unpacking is recorded on the row and counts as handled. The database row is the
 * shared state: a step moves it only from the state the job last gave it, so a row taken away
 * meanwhile ends the job. Changes after the claim are written and announced under a write turn,
 * and the stop token is looked at between the long steps.
 */
#include "download/worker.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/service.hpp"
#include "db/files_repo.hpp"
#include "download/archive_download.hpp"
#include "download/extract.hpp"
#include "download/failure.hpp"
#include "download/names.hpp"
#include "download/own_names.hpp"
#include "download/placing.hpp"
#include "platform/clock.hpp"
#include "platform/fd.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace nk::download::worker {

namespace files_repo = db::files_repo;
using archive_download::pause_for;
using failure::aborted;
using names::path_text;

namespace {

constexpr char const* kTarget = "nk_downloader_lib::download::worker";
// Tries in total, not repeats: with 3 the loop in `run_extract` pauses at most twice.
constexpr int kDeleteAttempts = 3;

auto logger() {
    return platform::log::get(kTarget);
}

// A failed check or unpacking is recorded on the row (still in `job_state`) and reported, not
// returned: the job's failure handling must not retry it. An archive at fault is deleted and
// forgotten, so that a retry downloads it afresh.
Status record_extract_failure(JobHost& host, std::string const& order_id, std::int64_t cart,
                              std::string const& message, std::string_view job_state,
                              std::filesystem::path const* faulty_zip,
                              std::stop_token const& stop) {
    // Held until the function returns, so the row's change, the archive's removal and the event
    // fall within one turn.
    auto turn = host.write_turn(stop, "extract_failed");
    if (!turn) return fail(aborted());
    auto recorded = host.db().call([&](sqlite3* conn) -> Result<bool> {
        // Three outcomes stay apart: an error is a database failure, false means the row has left
        // `job_state`, true means the failure was written.
        auto ours = files_repo::is_in(conn, order_id, cart, {job_state});
        if (!ours || !*ours) return ours;
        if (auto st = files_repo::set_extract_failed(conn, order_id, cart, message,
                                                     faulty_zip != nullptr);
            !st) {
            return fail(st.error());
        }
        return true;
    });
    if (!recorded) return fail(recorded.error());
    // The row is no longer this job's, so the archive stays and the page hears nothing.
    if (!*recorded) return fail(aborted());
    if (faulty_zip != nullptr) {
        // With an error code `remove` does not throw, and a file already gone leaves `ec` clear. A
        // failed removal is only logged, since the row is written by now and the event must still
        // follow.
        std::error_code ec;
        std::filesystem::remove(*faulty_zip, ec);
        if (ec)
            logger()->warn("Nie udało się usunąć ZIP {}: {}", faulty_zip->string(), ec.message());
    }
    events::emit(host.app(), "download-failed",
                 events::DownloadFailed{order_id, cart, "extract", std::nullopt, message});
    return {};
}

// Within the job's write turn (named after `to`): moves the row from `from` to `to` and sends
// `event` with the archive's or folder's `path`. Aborted when the job was stopped or the row
// was taken from it meanwhile.
Status advance(JobHost& host, std::string const& order_id, std::int64_t cart, std::string_view from,
               std::string_view to, std::string_view event, std::optional<std::string> path,
               std::stop_token const& stop) {
    // Kept until the event is out, so that a cancel's snapshot comes after it.
    auto turn = host.write_turn(stop, to);
    if (!turn) return fail(aborted());
    auto moved = transition(host, order_id, cart, {from}, to);
    if (!moved) return fail(moved.error());
    if (!*moved) return fail(aborted());
    events::emit(host.app(), event, events::DownloadFileEvent{order_id, cart, std::move(path)});
    return {};
}

}  // namespace

// ---- Failure handling ----

Result<std::int64_t> current_attempts(JobHost& host, std::string const& order_id,
                                      std::int64_t cart) {
    // Goes through the order's rows for this cart. A missing row counts as 0 attempts, not as an
    // error.
    return host.db().call([&](sqlite3* conn) -> Result<std::int64_t> {
        auto rows = files_repo::files_for_order(conn, order_id);
        if (!rows) return fail(rows.error());
        for (auto const& row : *rows) {
            if (row.cart == cart) return row.attempts;
        }
        return 0;
    });
}

void handle_failure(JobHost& host, std::string const& order_id, std::int64_t cart, AppError error,
                    std::stop_token stop) {
    std::int64_t stored = 0;
    // These four kinds are classified with 0 stored attempts and without a database read; for the
    // others the row's own count is fetched.
    if (!error.is(AppError::Kind::AuthExpired) && !error.is(AppError::Kind::FolderUnavailable) &&
        !error.is(AppError::Kind::Throttled) && !error.is(AppError::Kind::Terminal)) {
        auto attempts = current_attempts(host, order_id, cart);
        // An unreadable count falls back to 0, so the failure is still classified and reported.
        stored = attempts ? *attempts : 0;
    }
    // The clock is read before the turn is awaited, so time spent waiting does not shift the
    // outcome.
    auto const outcome = failure::classify(error, stored, platform::clock::unix_now());
    auto const message = error.message();
    auto turn = host.write_turn(stop, "failure");
    if (!turn) return;
    auto written = host.db().call([&](sqlite3* conn) -> Result<bool> {
        // The failure may come at any point after the claim, hence the three states. A row in
        // another state is left as it is.
        auto ours = files_repo::is_in(
            conn, order_id, cart,
            {files_repo::kDownloading, files_repo::kDownloaded, files_repo::kExtracting});
        if (!ours || !*ours) return ours;
        if (auto st = files_repo::set_error(conn, order_id, cart, outcome.state, message,
                                            outcome.retry_at, outcome.counts_as_attempt);
            !st) {
            return fail(st.error());
        }
        return true;
    });
    // A row taken from the job meanwhile keeps what it was given; a failed write is reported
    // all the same.
    if (written && !*written) return;
    logger()->warn("Pobieranie {}/{}: {} → {}", order_id, cart, message, outcome.state);
    events::emit(host.app(), "download-failed",
                 events::DownloadFailed{order_id, cart, outcome.kind, outcome.retry_at, message});
}

// ---- The job ----

void job_task(std::shared_ptr<JobHost> host, std::string order_id, std::int64_t cart,
              std::uint64_t job_id, std::stop_token stop) {
    bool const was_aborted = run_job(*host, order_id, cart, stop);
    // The second test catches a stop that came after `run_job` last looked.
    if (was_aborted || stop.stop_requested()) return;
    host->job_ended(JobKey{std::move(order_id), cart}, job_id);
}

// True stands for a stop alone. A row that was not claimed, a handled failure and a row taken by
// someone else all give false, so `job_task` still reports the job's end.
bool run_job(JobHost& host, std::string const& order_id, std::int64_t cart, std::stop_token stop) {
    auto claimed = host.db().call([&](sqlite3* conn) {
        return files_repo::transition(conn, order_id, cart, {files_repo::kQueued},
                                      files_repo::kDownloading);
    });
    // Looked at before the claim's result: a stopped job counts as aborted even when the claim
    // failed.
    if (stop.stop_requested()) return true;
    // Without the claim the row is not this job's, so no event is sent and no failure is written.
    if (!claimed || !*claimed) return false;
    {
        // Under the write turn, as every event of the job: a cancel's snapshot comes last.
        auto const turn = host.write_turn(stop, "started");
        // The block gives the turn back before `execute`, which asks for turns of its own.
        if (!turn) return true;
        events::emit(host.app(), "download-started", events::DownloadFileEvent{order_id, cart, {}});
    }
    auto result = execute(host, order_id, cart, stop);
    if (stop.stop_requested()) return true;
    // `aborted` without a stop request means that the row was taken from the job; its new state
    // stands and nothing is recorded.
    if (!result && result.error() != aborted()) {
        handle_failure(host, order_id, cart, std::move(result.error()), stop);
    }
    return false;
}

// An order that is not stored comes back as an empty optional, which `execute` turns into a
// terminal error; a failed read keeps its own error.
Result<std::optional<OrderBasic>> load_order(JobHost& host, std::string const& order_id) {
    return host.db().call(
        [&](sqlite3* conn) { return db::orders_repo::get_basic(conn, order_id); });
}

// True when the row was in one of the `from` states and was moved. Callers read false as a sign
// that the row is no longer theirs.
Result<bool> transition(JobHost& host, std::string const& order_id, std::int64_t cart,
                        std::vector<std::string_view> const& from, std::string_view to) {
    return host.db().call(
        [&](sqlite3* conn) { return files_repo::transition(conn, order_id, cart, from, to); });
}

Status execute(JobHost& host, std::string const& order_id, std::int64_t cart,
               std::stop_token stop) {
    auto basic = load_order(host, order_id);
    if (stop.stop_requested()) return fail(aborted());
    if (!basic) return fail(basic.error());
    if (!*basic) return fail(AppError::terminal("Zamówienie nie istnieje w lokalnej bazie."));

    // One reading serves the whole run: the folder and both unpacking options come from the same
    // moment, even if the settings change during the download.
    auto const settings = host.settings().get();
    if (!settings.download_folder) return fail(AppError::folder_unavailable("nie wybrano folderu"));
    std::filesystem::path const folder(*settings.download_folder);
    std::string const zip_name = names::zip_file_name(**basic, cart);
    auto const zip_path = folder / zip_name;

    // Held to the end of `execute`, through unpacking and removal. The path is normalized so that
    // spellings of one place give one key: "/photos/./in/a.zip" and "/photos/in/a.zip" are the
    // same lease.
    auto const lease = host.placing().lease_archive(zip_path.lexically_normal().native(), stop);
    if (!lease) return fail(aborted());

    // Read only once the lease is held, so the row shows what an earlier holder of the same path
    // left behind.
    auto rows =
        host.db().call([&](sqlite3* conn) { return files_repo::files_for_order(conn, order_id); });
    if (stop.stop_requested()) return fail(aborted());
    if (!rows) return fail(rows.error());
    std::optional<files_repo::FileView> row;
    for (auto const& r : *rows) {
        if (r.cart == cart) {
            row = r;
            break;
        }
    }

    // With an error code `is_regular_file` answers false instead of throwing, and a path that
    // cannot be examined leads to a download.
    std::error_code ec;
    // Only an archive at the path this job works with: after a change of the download folder
    // the stored one lies elsewhere, and this job would go on without it.
    bool const reuse = row && row->zip_path && *row->zip_path == path_text(zip_path) &&
                       row->acked && std::filesystem::is_regular_file(zip_path, ec);
    // An archive on disk that was never acknowledged does not qualify and goes through
    // `download_zip` again.
    if (reuse) {
        logger()->info("ZIP {} już na dysku — pomijam pobieranie", zip_name);
    } else {
        auto downloaded =
            archive_download::download_zip(host, order_id, folder, zip_path, cart, stop);
        // Tested before the result, so that an error caused by the stop is not recorded as a
        // failed download.
        if (stop.stop_requested()) return fail(aborted());
        if (!downloaded) return fail(downloaded.error());
    }

    // Runs for a reused archive too: the page gets its "download-completed" and the later steps
    // find the row in the state they expect.
    if (auto st = advance(host, order_id, cart, files_repo::kDownloading, files_repo::kDownloaded,
                          "download-completed", path_text(zip_path), stop);
        !st) {
        return st;
    }

    // `row` dates from before the download, so a reused archive, which is acknowledged by
    // definition, sends nothing. A refusal does not hold up the job.
    if (!row || !row->acked) {
        (void)ack_downloaded(host, order_id, cart);
        if (stop.stop_requested()) return fail(aborted());
    }

    if (settings.auto_extract) {
        return run_extract(host, order_id, cart, zip_path, folder, **basic,
                           settings.delete_zip_after_extract, stop);
    }

    Status checked;
    bool at_fault = false;
    try {
        checked = extract::validate_zip(zip_path, &at_fault);
    } catch (std::exception const& e) {
        // An exception goes back as an ordinary error and through the failure table, unlike a
        // failed check that is returned, which is recorded as "extract".
        return fail(AppError::other(fmt::format("blocking task: {}", e.what())));
    }
    if (stop.stop_requested()) return fail(aborted());
    // Nothing more to write: `advance` has already put the row in the state where it rests without
    // unpacking.
    if (checked) return {};
    return record_extract_failure(host, order_id, cart, checked.error().message(),
                                  files_repo::kDownloaded, at_fault ? &zip_path : nullptr, stop);
}

// The result is the service's answer alone. An error and an answer of false both leave the row
// unmarked, and the outcome of marking it does not change the result.
bool ack_downloaded(JobHost& host, std::string const& order_id, std::int64_t cart) {
    auto accepted = api::service::ack_downloaded(*host.api(), order_id, cart);
    if (!accepted) {
        logger()->warn("Ack orders/downloaded {}/{}: {} — ponowię później", order_id, cart,
                       accepted.error().message());
        return false;
    }
    if (!*accepted) {
        logger()->warn("Ack orders/downloaded {}/{}: serwer odpowiedział status=false", order_id,
                       cart);
        return false;
    }
    (void)host.db().call(
        [&](sqlite3* conn) { return files_repo::set_acked(conn, order_id, cart); });
    return true;
}

// Failures of staging, unpacking, placing and syncing are gathered in `unpacked` instead of being
// returned at once. They share one way out: the staging folder goes, the stop is checked, and only
// then is the row written.
Status run_extract(JobHost& host, std::string const& order_id, std::int64_t cart,
                   std::filesystem::path const& zip_path,
                   std::filesystem::path const& download_folder, OrderBasic const& basic,
                   bool delete_after, std::stop_token stop) {
    if (auto st = advance(host, order_id, cart, files_repo::kDownloaded, files_repo::kExtracting,
                          "extract-started", std::nullopt, stop);
        !st) {
        return st;
    }

    auto const folder_name = names::extraction_folder_name(basic, cart);
    // The initial value is never read: either staging fails and stores its error, or `extract_zip`
    // assigns the result.
    Result<std::filesystem::path> unpacked;
    bool at_fault = false;
    // Optional so that the folder can be given up before the function ends.
    std::optional<StagingFolder> staging;
    {
        auto taken = host.placing().stage(download_folder / kPartialDir,
                                          names::unpack_folder_name(order_id, cart), stop);
        if (taken) {
            staging.emplace(std::move(*taken));
        } else {
            unpacked = fail(taken.error());
        }
    }
    if (staging) {
        try {
            unpacked = extract::extract_zip(zip_path, staging->path(), folder_name, &at_fault);
            if (unpacked) {
                // The archive has been unpacked in full, so a later failure to place or sync must
                // not get it deleted.
                at_fault = false;
                // From here on `unpacked` holds the path that `place` returned, the one stored on
                // the row and sent to the page.
                unpacked = host.placing().place(
                    host.db(), {order_id, cart, download_folder, staging->path(), *unpacked});
            }
            // "Done" outlives a power cut, and so do the photos once the archive goes.
            if (unpacked) {
                // A failed sync counts as a failed unpacking: the row does not become "done" and
                // the archive is kept.
                if (auto st = host.sync_disk(download_folder); !st) unpacked = fail(st.error());
            }
        } catch (std::exception const& e) {
            // The return destroys `staging` as well; `handle_failure` accepts the row while it is
            // still being extracted.
            return fail(AppError::other(fmt::format("blocking task: {}", e.what())));
        }
    }
    // What is left of the unpacking goes before anything is reported.
    staging.reset();
    if (stop.stop_requested()) return fail(aborted());
    if (!unpacked) {
        // An abort says nothing about the archive, so it is passed on without a record.
        if (unpacked.error() == aborted()) return fail(aborted());
        return record_extract_failure(host, order_id, cart, unpacked.error().message(),
                                      files_repo::kExtracting, at_fault ? &zip_path : nullptr,
                                      stop);
    }

    auto const extracted = path_text(*unpacked);
    {
        // The block ends the turn before the archive's removal, which may pause between tries.
        auto turn = host.write_turn(stop, "done");
        if (!turn) return fail(aborted());
        auto finished = host.db().call([&](sqlite3* conn) {
            return files_repo::finish_unpacking(conn, order_id, cart, extracted);
        });
        if (!finished) return fail(finished.error());
        if (!*finished) return fail(aborted());
        events::emit(host.app(), "extract-completed",
                     events::DownloadFileEvent{order_id, cart, extracted});
    }

    // Comes after "done" is stored, so an interruption in between leaves a spare archive, not a
    // row without its photos.
    if (delete_after) {
        for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
            std::error_code ec;
            if (std::filesystem::remove(zip_path, ec) && !ec) break;
            // `remove` returned false without an error because the file was not there; this gives
            // the warning a reason.
            if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
            // Failures 1 and 2 lead to a pause, failure 3 to a warning. The job still succeeds, as
            // the photos are in place.
            if (attempt == kDeleteAttempts) {
                logger()->warn("Nie udało się usunąć ZIP {}: {}", zip_path.string(), ec.message());
                break;
            }
            // A stop during the pause ends the job as aborted although the row is already done.
            if (!pause_for(host.delete_wait(), stop)) return fail(aborted());
        }
    }
    return {};
}

}  // namespace nk::download::worker
