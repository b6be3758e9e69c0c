#include "download/queue.hpp"

#include <algorithm>
#include <filesystem>

#include "config.hpp"
#include "db/files_repo.hpp"
#include "db/queue_repo.hpp"
#include "download/folder_check.hpp"
#include "download/own_names.hpp"

namespace nk::download::queue {

namespace files_repo = db::files_repo;
namespace queue_repo = db::queue_repo;

namespace {

void put_optional(nlohmann::ordered_json& j, char const* key,
                  std::optional<std::string> const& value) {
    if (value) j[key] = *value;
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
    put_optional(j, "pausedReason", paused_reason);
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

std::optional<std::unique_lock<std::mutex>> Inner::write_turn(std::stop_token const& stop,
                                                              std::string_view moment) {
    if (before_job_write) before_job_write(moment);
    return jobs.write_turn(stop);
}

void Inner::job_ended(JobKey const& key, std::uint64_t job_id) {
    (void)jobs.remove_own(key, job_id);
    wake.notify();
    DownloadManager(shared_from_this()).emit_snapshot();
}

// ---- Manager ----

DownloadManager DownloadManager::create(events::AppHandle app, std::shared_ptr<api::ApiClient> api,
                                        db::Db db, settings::SettingsHandle settings,
                                        Timings timings) {
    return DownloadManager(std::make_shared<Inner>(std::move(app), std::move(api), std::move(db),
                                                   std::move(settings), timings));
}

Result<QueueSnapshot> DownloadManager::snapshot() const {
    auto const keys = inner_->jobs.keys();
    auto items = inner_->db.call([](sqlite3* conn) { return queue_repo::queue_items(conn); });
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
    bool const user = inner_->user_paused.load();
    bool const folder = inner_->folder_ok.load();
    snap.active = inner_->jobs.size();
    snap.paused = user || !folder;
    if (user) {
        snap.paused_reason = "user";
    } else if (!folder) {
        snap.paused_reason = "folder";
    }
    return snap;
}

void DownloadManager::emit_snapshot() const {
    auto snap = snapshot();
    if (!snap) return;
    events::emit(inner_->app, "queue-updated", *snap);
}

Result<EnqueueResult> DownloadManager::enqueue(std::vector<std::string> const& order_ids,
                                               bool force) const {
    auto result = inner_->db.call([&](sqlite3* conn) -> Result<EnqueueResult> {
        auto const now = db::now_utc();
        auto const cutoff = config::retention_cutoff();
        EnqueueResult out;
        for (auto const& id : order_ids) {
            auto const order = read_order(conn, id);
            if (!order || order->deleted_at || order->status == "canceled" || order->size == 0 ||
                order->created_at < cutoff) {
                out.skipped_active.push_back(id);
                continue;
            }
            auto rows = files_repo::files_for_order(conn, id);
            if (!rows) return fail(rows.error());
            bool queued = false, downloaded = false, active = false;
            for (auto const& row : *rows) {
                auto const& s = row.status;
                std::optional<bool> requeue_reset;  // set: re-queue, with or without reset
                if (s == files_repo::kPending) {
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
                    if (!row.next_retry_at || *row.next_retry_at <= now) {
                        requeue_reset = false;
                    } else {
                        active = true;
                    }
                } else if (s == files_repo::kFailedTerminal) {
                    if (force) {
                        requeue_reset = true;
                    } else {
                        active = true;
                    }
                } else {
                    requeue_reset = false;
                }
                if (requeue_reset) {
                    if (auto st = queue_repo::requeue(conn, id, row.cart, *requeue_reset); !st) {
                        return fail(st.error());
                    }
                    queued = true;
                }
            }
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
    if (!result) return fail(result.error());
    inner_->wake.notify();
    emit_snapshot();
    return result;
}

Status DownloadManager::cancel(std::string const& order_id,
                               std::optional<std::int64_t> cart) const {
    for (auto const& key : inner_->jobs.keys_of(order_id, cart)) {
        // Read within the job's write turn: a job whose archive is already "downloaded" goes on
        // to unpack it, so that its row does not stay behind.
        (void)inner_->jobs.abort(key, [&] {
            auto const stoppable = inner_->db.call([&](sqlite3* conn) {
                return files_repo::is_in(conn, key.order_id, key.cart,
                                         {files_repo::kQueued, files_repo::kDownloading});
            });
            return stoppable && *stoppable;
        });
    }

    auto updated = inner_->db.call(
        [&](sqlite3* conn) { return queue_repo::cancel_waiting(conn, order_id, cart); });
    if (!updated) return updated;
    cleanup_partials();
    emit_snapshot();
    return {};
}

Status DownloadManager::retry_single(std::string const& order_id, std::int64_t cart) const {
    auto updated = inner_->db.call(
        [&](sqlite3* conn) { return queue_repo::retry_failed(conn, order_id, cart); });
    if (!updated) return updated;
    inner_->wake.notify();
    emit_snapshot();
    return {};
}

Result<std::int64_t> DownloadManager::count_backlog() const {
    auto const licenses = inner_->settings.get().selected_licenses;
    return inner_->db.call([&](sqlite3* conn) {
        return queue_repo::count_backlog(conn, config::retention_cutoff(), licenses);
    });
}

Result<std::int64_t> DownloadManager::enqueue_backlog() const {
    auto const licenses = inner_->settings.get().selected_licenses;
    auto count = inner_->db.call([&](sqlite3* conn) -> Result<std::int64_t> {
        auto const cutoff = config::retention_cutoff();
        auto counted = queue_repo::count_backlog(conn, cutoff, licenses);
        if (!counted) return counted;
        if (auto st = queue_repo::queue_backlog(conn, cutoff, licenses); !st) {
            return fail(st.error());
        }
        return counted;
    });
    if (!count) return count;
    inner_->wake.notify();
    emit_snapshot();
    return count;
}

void DownloadManager::set_paused(bool paused) const {
    inner_->user_paused.store(paused);
    inner_->wake.notify();
    emit_snapshot();
}

void DownloadManager::cleanup_partials() const {
    auto const folder = inner_->settings.get().download_folder;
    if (!folder) return;
    try {
        folder_check::cleanup_partials(std::filesystem::path(*folder) / kPartialDir);
    } catch (...) {
        // Nothing of the cleanup is reported.
    }
}

}  // namespace nk::download::queue
