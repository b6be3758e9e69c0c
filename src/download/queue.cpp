/*
 * Runs the download queue: it turns requests from the page and automatic rules into queued rows,
 * and starts jobs for those rows within a limit. The rows live in the store; `Inner` holds what
 * exists only in memory (running jobs, the pause flag, the last folder check, the wake signal),
 * and manager objects made from one `Inner` share it. A scheduler loop calls `tick`, which queues
 * what is due, checks the folder and starts jobs, while most calls from outside change rows or
 * flags, wake the loop and broadcast a snapshot. Change the state before waking, so that the woken
 * pass sees it.
 */
#include "download/queue.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>

#include "config.hpp"
#include "db/files_repo.hpp"
#include "db/orders_repo.hpp"
#include "db/queue_repo.hpp"
#include "download/folder_check.hpp"
#include "download/names.hpp"
#include "download/own_names.hpp"
#include "download/scheduler.hpp"
#include "download/worker.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace nk::download::queue {

namespace files_repo = db::files_repo;
namespace queue_repo = db::queue_repo;

namespace {

constexpr char const* kTarget = "nk_downloader_lib::download::queue";

auto logger() {
    return platform::log::get(kTarget);
}

// The order's state, or nothing when it cannot be read (missing included).
std::optional<queue_repo::OrderState> read_order(sqlite3* conn, std::string const& order_id) {
    auto order = queue_repo::order_state(conn, order_id);
    if (!order) return std::nullopt;
    return std::move(*order);
}

}  // namespace

// ---- JSON ----

nlohmann::ordered_json QueueSnapshot::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["items"] = nlohmann::ordered_json::array();
    for (auto const& item : items) j["items"].push_back(item.to_json());
    j["active"] = active;
    j["paused"] = paused;
    // The key is left out altogether while the queue is not paused, rather than sent as null.
    if (paused_reason) j["pausedReason"] = *paused_reason;
    return j;
}

nlohmann::ordered_json EnqueueResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["enqueued"] = enqueued;
    j["skippedDownloaded"] = skipped_downloaded;
    j["skippedActive"] = skipped_active;
    return j;
}

// ---- Shared state ----

class Inner final : public JobHost, public std::enable_shared_from_this<Inner> {
  public:
    // The two file waits go to the base class; the full timings stay here for the scheduler's own
    // wait and the folder probe. `pipeline_timings` is read in both places, so it must not be
    // moved from.
    Inner(events::AppHandle app_handle, std::shared_ptr<api::ApiClient> client, db::Db store,
          settings::SettingsHandle settings_handle, Timings pipeline_timings)
        : JobHost(std::move(app_handle), std::move(client), std::move(store),
                  std::move(settings_handle), pipeline_timings.rename_wait,
                  pipeline_timings.delete_wait),
          timings_(pipeline_timings) {}

    [[nodiscard]] Timings const& timings() const { return timings_; }
    [[nodiscard]] RunningJobs& jobs() { return jobs_; }

    void wake() { wake_.notify(); }
    [[nodiscard]] bool take_wake() { return wake_.try_take(); }
    // Returns on a wake, on a stop or after `scheduler_wait`, whichever is first; the result is
    // dropped because the loop makes no difference between them here.
    void wait(std::stop_token const& stop) { (void)wake_.wait_for(timings_.scheduler_wait, stop); }

    [[nodiscard]] bool user_paused() const { return user_paused_.load(); }
    void set_user_paused(bool paused) { user_paused_.store(paused); }
    [[nodiscard]] bool folder_ok() const { return folder_ok_.load(); }
    // Stores what the pass found; the state before.
    bool exchange_folder_ok(bool ok) { return folder_ok_.exchange(ok); }

    void set_before_job_write(std::function<void(std::string_view)> hook) {
        before_job_write_ = std::move(hook);
    }
    void set_before_snapshot_emit(std::function<void()> hook) {
        before_snapshot_emit_ = std::move(hook);
    }
    void before_snapshot_emit() const {
        if (before_snapshot_emit_) before_snapshot_emit_();
    }

    // Snapshots are numbered in the order they are read (under `snapshot_reading`), and one
    // read before the last one broadcast is dropped: the page never gets an older snapshot
    // after a newer one, and no lock is held while the store is read for one snapshot and
    // another is sent.
    [[nodiscard]] std::unique_lock<std::mutex> snapshot_reading() {
        return std::unique_lock(reading_mu_);
    }
    // `read_` is a plain integer: call this only while holding the lock from `snapshot_reading`,
    // and read the snapshot under that same lock.
    [[nodiscard]] std::uint64_t next_snapshot_number() { return ++read_; }
    void broadcast_if_newest(std::uint64_t number, QueueSnapshot const& snap) {
        std::lock_guard const lock(sending_mu_);
        // Example: one thread reads snapshot 4, another reads 5 and sends it first, so `sent_` is
        // 5. When 4 arrives, 4 < 5 and it is dropped.
        if (number < sent_) return;
        sent_ = number;
        // Sent with `sending_mu_` still held: released earlier, a newer snapshot could pass the
        // check and go out before this one.
        events::emit(app(), "queue-updated", snap);
    }

    [[nodiscard]] std::optional<std::unique_lock<std::mutex>> write_turn(
        std::stop_token const& stop, std::string_view moment) override {
        // The hook runs before the turn is asked for, so a test can hold a job here without
        // blocking others that want the turn.
        if (before_job_write_) before_job_write_(moment);
        return jobs_.write_turn(stop);
    }

    [[nodiscard]] Status sync_disk(std::filesystem::path const& folder) override {
        if (before_job_write_) before_job_write_("sync");
        return platform::files::sync_file_system(folder);
    }

    void job_ended(JobKey const& key, std::uint64_t job_id) override {
        (void)jobs_.remove_own(key, job_id);
        // The job is removed first, so that the woken pass finds its place free and the snapshot
        // no longer counts it. Needs this object to be owned by a shared_ptr, since the manager
        // made below shares ownership.
        wake_.notify();
        DownloadManager(shared_from_this()).emit_snapshot();
    }

  private:
    Timings const timings_;
    RunningJobs jobs_;
    platform::WakeSignal wake_;
    // Kept in memory only: a new `Inner` starts unpaused.
    std::atomic<bool> user_paused_{false};
    // Starts true, so the folder counts as available until a pass has probed it; a first probe
    // that succeeds then announces no change.
    std::atomic<bool> folder_ok_{true};
    // Empty in the application.
    std::function<void(std::string_view)> before_job_write_;
    std::function<void()> before_snapshot_emit_;
    std::mutex reading_mu_;
    std::uint64_t read_ = 0;  // under reading_mu_
    std::mutex sending_mu_;
    std::uint64_t sent_ = 0;  // under sending_mu_
};

namespace {

Status queue_automatic(Inner& state) {
    auto const settings = state.settings().get();
    // Switched off is a success with nothing done, so the pass goes on to rows that are already
    // queued.
    if (!settings.auto_download) return {};
    auto changed = state.db().call([&](sqlite3* conn) {
        return db::queue_repo::queue_automatic(conn, config::retention_cutoff(),
                                               settings.selected_licenses);
    });
    if (!changed) return fail(changed.error());
    if (*changed > 0) logger()->info("Auto-download: dodano {} plików do kolejki", *changed);
    return {};
}

// The archive path each picked row's job will write (empty when it cannot be told: the job
// then fails before writing anything).
Result<std::vector<std::string>> archive_paths(Inner& state, std::filesystem::path const& folder,
                                               std::vector<JobKey> const& keys) {
    // All rows are looked up in one store call. The result lines up with `keys` index by index,
    // which `tick` relies on, so a missing order gets an empty string instead of being left out. A
    // failed read fails the whole list.
    return state.db().call([&](sqlite3* conn) -> Result<std::vector<std::string>> {
        std::vector<std::string> paths;
        paths.reserve(keys.size());
        for (auto const& key : keys) {
            auto basic = db::orders_repo::get_basic(conn, key.order_id);
            if (!basic) return fail(basic.error());
            // Normalised because paths are compared as text to keep two jobs off one archive:
            // "a/./b.zip" and "a/b.zip" must come out the same.
            paths.push_back(
                *basic
                    ? (folder / names::zip_file_name(**basic, key.cart)).lexically_normal().native()
                    : std::string());
        }
        return paths;
    });
}

}  // namespace

// ---- Manager ----

DownloadManager DownloadManager::create(events::AppHandle app, std::shared_ptr<api::ApiClient> api,
                                        db::Db db, settings::SettingsHandle settings,
                                        Timings timings) {
    // Builds the shared state only; no loop runs, so passes happen only when the caller makes
    // them. `start` adds the loop.
    return DownloadManager(std::make_shared<Inner>(std::move(app), std::move(api), std::move(db),
                                                   std::move(settings), timings));
}

Result<QueueSnapshot> DownloadManager::snapshot() const {
    // Taken before the rows are read: a job that claims its row in between is then simply read
    // with its new status. The binary search below needs these keys in sorted order.
    auto const keys = inner_->jobs().keys();
    auto items = inner_->db().call([](sqlite3* conn) { return queue_repo::queue_items(conn); });
    if (!items) return fail(items.error());
    for (auto& item : *items) {
        // Its job has started but not claimed the row yet.
        if (item.status == files_repo::kQueued &&
            std::binary_search(keys.begin(), keys.end(), JobKey{item.order_id, item.cart})) {
            item.status = std::string(files_repo::kDownloading);
        }
    }

    QueueSnapshot snap;
    snap.items = std::move(*items);
    // Each flag is read once into a local, so that `paused` and its reason agree even if a flag
    // changes meanwhile. The user's pause wins when both apply: user and missing folder gives
    // "user".
    bool const user = inner_->user_paused();
    bool const folder = inner_->folder_ok();
    // Counts running jobs, not rows, and is read after the items, so for a moment it may differ
    // from the statuses listed.
    snap.active = inner_->jobs().size();
    snap.paused = user || !folder;
    if (user) {
        snap.paused_reason = "user";
    } else if (!folder) {
        snap.paused_reason = "folder";
    }
    return snap;
}

void DownloadManager::emit_snapshot() const {
    std::uint64_t number = 0;
    Result<QueueSnapshot> snap;
    {
        auto const reading = inner_->snapshot_reading();
        number = inner_->next_snapshot_number();
        snap = snapshot();
    }
    // A failed read sends nothing. Its number is used up, which does no harm: the numbers are only
    // compared, and gaps do not matter.
    if (!snap) return;
    inner_->before_snapshot_emit();
    inner_->broadcast_if_newest(number, *snap);
}

// Sorts each order by the state of its rows. A row is either re-queued, counted as downloaded or
// counted as active, and the order then lands in at most one list. `force` also re-queues what is
// already downloaded, with a reset.
Result<EnqueueResult> DownloadManager::enqueue(std::vector<std::string> const& order_ids,
                                               bool force) const {
    auto result = inner_->db().call([&](sqlite3* conn) -> Result<EnqueueResult> {
        auto const now = db::now_utc();
        auto const cutoff = config::retention_cutoff();
        EnqueueResult out;
        for (auto const& id : order_ids) {
            auto const order = read_order(conn, id);
            // Orders that cannot be read, are deleted, canceled, empty or older than the cutoff
            // are reported as `skipped_active` too, so that list does not mean only running ones.
            // An order created exactly at the cutoff still passes.
            if (!order || order->deleted_at || order->status == "canceled" || order->size == 0 ||
                order->created_at < cutoff) {
                out.skipped_active.push_back(id);
                continue;
            }
            auto rows = files_repo::files_for_order(conn, id);
            // Unlike an unreadable order, unreadable rows end the whole call with an error.
            if (!rows) return fail(rows.error());
            // Gathered over all carts of the order; one cart may set `queued` while another sets
            // `active`.
            bool queued = false, downloaded = false, active = false;
            for (auto const& row : *rows) {
                auto const& s = row.status;
                std::optional<bool> requeue_reset;  // set: re-queue, with or without reset
                bool retry = false;                 // queued afresh as a retry by hand does
                if (s == files_repo::kPending) {
                    // A pending row of an order already marked as downloaded is left alone unless
                    // forced, and counts as downloaded.
                    if (force || !order->downloaded_at) {
                        requeue_reset = false;
                    } else {
                        downloaded = true;
                    }
                } else if (s == files_repo::kDownloaded || s == files_repo::kDone) {
                    if (force) {
                        requeue_reset = true;
                    } else {
                        downloaded = true;
                    }
                } else if (s == files_repo::kQueued || s == files_repo::kDownloading ||
                           s == files_repo::kExtracting) {
                    active = true;
                } else if (s == files_repo::kThrottled) {
                    // A throttled row with no retry time, or one that is due (equal to now
                    // included), is queued at once and keeps its counts. One still waiting counts
                    // as active, and `force` does not shorten the wait.
                    if (!row.next_retry_at || *row.next_retry_at <= now) {
                        requeue_reset = false;
                    } else {
                        active = true;
                    }
                } else if (s == files_repo::kFailedTerminal) {
                    // Neither running nor unavailable: asked for again, it runs again, with its
                    // attempts counted afresh (else its next failure would end it at once).
                    if (force) {
                        requeue_reset = true;
                    } else {
                        retry = true;
                    }
                } else {
                    // Any status not named above ends here and is queued again without a reset, so
                    // a newly added status needs its own branch if that is wrong for it.
                    requeue_reset = false;
                }
                if (requeue_reset) {
                    if (auto st = queue_repo::requeue(conn, id, row.cart, *requeue_reset); !st) {
                        return fail(st.error());
                    }
                    queued = true;
                } else if (retry) {
                    if (auto st = queue_repo::retry_failed(conn, id, row.cart); !st) {
                        return fail(st.error());
                    }
                    queued = true;
                }
            }
            // Queued wins over downloaded, and downloaded over active. Example: cart 1 failed for
            // good and is retried while cart 2 is extracting, so the order is reported as
            // enqueued. An order without rows appears in no list.
            if (queued) {
                out.enqueued.push_back(id);
            } else if (downloaded) {
                out.skipped_downloaded.push_back(id);
            } else if (active) {
                out.skipped_active.push_back(id);
            }
        }
        return out;
    });
    // On an error the loop is not woken and no snapshot goes out.
    if (!result) return fail(result.error());
    inner_->wake();
    emit_snapshot();
    return result;
}

// Works in two steps: first it aborts the running jobs that may still be stopped, then it cancels
// the waiting rows in the store. With no cart given, `std::nullopt` is passed on to both steps.
Status DownloadManager::cancel(std::string const& order_id,
                               std::optional<std::int64_t> cart) const {
    for (auto const& key : inner_->jobs().keys_of(order_id, cart)) {
        // Read within the job's write turn: a job whose archive is already "downloaded" goes on
        // to unpack it, so that its row does not stay behind.
        (void)inner_->jobs().abort(key, [&] {
            auto const stoppable = inner_->db().call([&](sqlite3* conn) {
                return files_repo::is_in(conn, key.order_id, key.cart,
                                         {files_repo::kQueued, files_repo::kDownloading});
            });
            // A failed read counts as not stoppable, so the job goes on rather than being aborted
            // on a guess.
            return stoppable && *stoppable;
        });
    }

    auto updated = inner_->db().call(
        [&](sqlite3* conn) { return queue_repo::cancel_waiting(conn, order_id, cart); });
    if (!updated) return updated;
    // Runs after the aborts and the row update, so leftovers of what was just canceled can go too.
    // Folders that an unpacking still holds are left by the sweep.
    cleanup_partials();
    emit_snapshot();
    return {};
}

Status DownloadManager::retry_single(std::string const& order_id, std::int64_t cart) const {
    auto updated = inner_->db().call(
        [&](sqlite3* conn) { return queue_repo::retry_failed(conn, order_id, cart); });
    if (!updated) return updated;
    inner_->wake();
    emit_snapshot();
    return {};
}

Result<std::int64_t> DownloadManager::count_backlog() const {
    // The settings are copied out before the store call, so they are not read from inside it.
    auto const licenses = inner_->settings().get().selected_licenses;
    return inner_->db().call([&](sqlite3* conn) {
        return queue_repo::count_backlog(conn, config::retention_cutoff(), licenses);
    });
}

Result<std::int64_t> DownloadManager::enqueue_backlog() const {
    auto const licenses = inner_->settings().get().selected_licenses;
    auto count = inner_->db().call([&](sqlite3* conn) -> Result<std::int64_t> {
        // One cutoff serves both the count and the queueing, within a single store call; computed
        // twice, the cutoff could move between them and the number returned would not match the
        // rows queued. The count comes first because queueing changes the rows it looks at.
        auto const cutoff = config::retention_cutoff();
        auto counted = queue_repo::count_backlog(conn, cutoff, licenses);
        if (!counted) return counted;
        if (auto st = queue_repo::queue_backlog(conn, cutoff, licenses); !st) {
            return fail(st.error());
        }
        return counted;
    });
    if (!count) return count;
    inner_->wake();
    emit_snapshot();
    return count;
}

// Stops only the starting of new jobs: nothing here aborts those already running. The flag is set
// before the wake, so that the woken pass reads the new value.
void DownloadManager::set_paused(bool paused) const {
    inner_->set_user_paused(paused);
    inner_->wake();
    emit_snapshot();
}

void DownloadManager::cleanup_partials() const {
    auto const folder = inner_->settings().get().download_folder;
    // Without a download folder set there is no partial folder to clean.
    if (!folder) return;
    try {
        auto const partial = std::filesystem::path(*folder) / kPartialDir;
        folder_check::cleanup_partials(partial);
        // What unpackings that are no longer running left behind (a killed run's, say).
        inner_->placing().sweep(partial);
    } catch (...) {
        // Nothing of the cleanup is reported.
    }
}

// ---- Scheduler ----

DownloadManager DownloadManager::start(events::AppHandle app, std::shared_ptr<api::ApiClient> api,
                                       db::Db db, settings::SettingsHandle settings,
                                       Timings timings) {
    auto manager =
        create(std::move(app), std::move(api), std::move(db), std::move(settings), timings);
    // The loop runs for the life of the process; its handle is not kept.
    (void)platform::spawn(
        [manager](std::stop_token stop) { scheduler::run_loop(manager, std::move(stop)); });
    return manager;
}

// Sends again the acks the store still lists as missing and, with unpacking switched on, queues
// rows whose archive was left "downloaded" without a job. Called from `tick` before rows are
// picked, so what it queues can start in the same pass.
void DownloadManager::retry_pending_acks() const {
    auto keys = inner_->db().call([](sqlite3* conn) { return db::queue_repo::unacked(conn); });
    if (!keys) return;
    bool const unpack = inner_->settings().get().auto_extract;
    bool queued = false;
    for (auto const& key : *keys) {
        // A failed ack skips just this row and does not stop the others; the next pass asks the
        // store for the list again.
        if (!worker::ack_downloaded(*inner_, key.order_id, key.cart)) continue;
        logger()->info("Zaległy ack wysłany: {}/{}", key.order_id, key.cart);
        // A run that ended while the service answered left its archive "downloaded": its job
        // runs again now (and unpacks the archive on disk), not after the next start. Jobs
        // start only from the pass, so a row without one now gets none meanwhile.
        if (!unpack || inner_->jobs().id_of(key)) continue;
        auto const requeued = inner_->db().call([&](sqlite3* conn) {
            // The move is made only from "downloaded": a row that has changed state since the list
            // was read is left as it is.
            return files_repo::transition(conn, key.order_id, key.cart, {files_repo::kDownloaded},
                                          files_repo::kQueued);
        });
        if (requeued && *requeued) queued = true;
    }
    // One wake and one snapshot for the whole batch, however many rows were queued.
    if (queued) {
        inner_->wake();
        emit_snapshot();
    }
}

// One scheduler pass. Due retries, pending acks and automatic queueing come before the pause
// check, so they go on while the user has paused; only the folder probe and the starting of jobs
// are held back. Store errors go back to the caller, and the pass ends there.
Status DownloadManager::tick() const {
    Inner& state = *inner_;
    if (!state.api()->tokens().has_session()) return {};

    auto due =
        state.db().call([](sqlite3* conn) { return db::queue_repo::requeue_due_retries(conn); });
    if (!due) return fail(due.error());
    // Kept so that an early exit, or a pass that starts no job, can still show the page the
    // retries that became queued.
    std::int64_t const n = *due;

    retry_pending_acks();

    if (auto st = queue_automatic(state); !st) return st;

    if (state.user_paused()) {
        if (n > 0) emit_snapshot();
        return {};
    }

    auto picked = state.db().call([](sqlite3* conn) { return db::queue_repo::next_queued(conn); });
    if (!picked) return fail(picked.error());
    // With nothing queued the folder is not probed, and `folder_ok` keeps what an earlier pass
    // found.
    if (picked->empty()) {
        if (n > 0) emit_snapshot();
        return {};
    }

    auto const folder = state.settings().get().download_folder;
    // No folder set counts as unavailable, so `*folder` below is reached only when there is one.
    // The probe is given a time limit.
    bool const available =
        folder ? folder_check::is_available(*folder, state.timings().probe_limit) : false;
    bool const before = state.exchange_folder_ok(available);
    // Only a change is announced: available then missing sends the event once, and later passes
    // that still find it missing stay silent. The new state is stored first, so the snapshot
    // carries the matching pause reason.
    if (before != available) {
        events::emit(state.app(), "folder-status",
                     events::FolderStatus{available, folder.value_or(std::string())});
        emit_snapshot();
    }
    if (!available) return {};

    // Built from the same `folder` value that was probed; reading the setting again could give
    // another folder.
    auto const paths = archive_paths(state, *folder, *picked);
    if (!paths) return fail(paths.error());
    // A setting of 0 still lets one job run, else the queue would never move.
    std::uint32_t const limit = std::max<std::uint32_t>(state.settings().get().concurrency, 1);
    bool started = false;
    // The count is read again before each start. Example: limit 3, two jobs running, five rows
    // picked: the first that starts makes three and the loop ends. A refused row does not end it;
    // the next one is tried.
    for (std::size_t i = 0; i < picked->size() && state.jobs().size() < limit; ++i) {
        auto const& key = (*picked)[i];
        // A row whose key has a job, or whose archive a running job writes, waits queued for a
        // later pass: two jobs never write one archive.
        auto const id = state.jobs().start(key, (*paths)[i], limit, [&](std::uint64_t job_id) {
            // The task holds the shared state and its own copies of the key and id, because
            // `picked` is gone once this pass returns and the job outlives it.
            return platform::spawn([shared = inner_, key, job_id](std::stop_token stop) {
                worker::job_task(shared, key.order_id, key.cart, job_id, std::move(stop));
            });
        });
        if (id) started = true;
    }
    if (started || n > 0) emit_snapshot();
    return {};
}

void DownloadManager::wait_for_work(std::stop_token const& stop) const {
    inner_->wait(stop);
}

// ---- Test seam ----

DownloadManager::Seam DownloadManager::test_seam() const {
    // Shares the manager's own state rather than a copy, so what a test sets through it takes
    // effect in the manager.
    return Seam(inner_);
}

std::shared_ptr<JobHost> DownloadManager::Seam::host() const {
    return inner_;
}

RunningJobs& DownloadManager::Seam::jobs() const {
    return inner_->jobs();
}

bool DownloadManager::Seam::take_wake() const {
    return inner_->take_wake();
}

void DownloadManager::Seam::wake() const {
    inner_->wake();
}

// Changes the flag alone: no event and no snapshot, unlike a change found by `tick`.
void DownloadManager::Seam::set_folder_ok(bool ok) const {
    (void)inner_->exchange_folder_ok(ok);
}

// The hook gets the name of the moment, "sync" before a disk sync. It is stored without a lock
// while jobs read it, so set it before any job runs.
void DownloadManager::Seam::set_before_job_write(std::function<void(std::string_view)> hook) const {
    inner_->set_before_job_write(std::move(hook));
}

// Called between reading a snapshot and sending it, with neither snapshot lock held, so a test can
// let a newer one overtake. Set it while no snapshot is being sent.
void DownloadManager::Seam::set_before_snapshot_emit(std::function<void()> hook) const {
    inner_->set_before_snapshot_emit(std::move(hook));
}

}  // namespace nk::download::queue
