#include "download/queue.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "config.hpp"
#include "db/files_repo.hpp"
#include "db/orders_repo.hpp"
#include "db/sqlite.hpp"
#include "download/folder_check.hpp"
#include "download/own_names.hpp"

namespace nk::download::queue {

namespace files_repo = db::files_repo;
namespace sql = db::sql;

namespace {

void put_optional(nlohmann::ordered_json& j, char const* key,
                  std::optional<std::string> const& value) {
    if (value) j[key] = *value;
}

Result<QueueItem> read_item(sql::Stmt const& row) {
    QueueItem item;
    auto order_id = row.text(0);
    if (!order_id) return fail(order_id.error());
    item.order_id = std::move(*order_id);
    auto name = row.text(1);
    if (!name) return fail(name.error());
    item.order_name = std::move(*name);
    auto cart = row.int64(2);
    if (!cart) return fail(cart.error());
    item.cart = *cart;
    auto status = row.text(3);
    if (!status) return fail(status.error());
    item.status = std::move(*status);
    auto done = row.int64(4);
    if (!done) return fail(done.error());
    item.bytes_done = *done;
    auto total = row.int64_opt(5);
    if (!total) return fail(total.error());
    item.bytes_total = *total;
    auto retry = row.text_opt(6);
    if (!retry) return fail(retry.error());
    item.next_retry_at = std::move(*retry);
    auto error = row.text_opt(7);
    if (!error) return fail(error.error());
    item.error = std::move(*error);
    return item;
}

struct OrderRow {
    std::optional<std::string> deleted_at;
    std::optional<std::string> downloaded_at;
    std::string status;
    std::int64_t size = 0;
    std::string created_at;
};

// The order's row, or nothing when it cannot be read (missing included).
std::optional<OrderRow> read_order(sqlite3* conn, std::string const& order_id) {
    auto stmt = sql::Stmt::prepare(
        conn,
        "SELECT deleted_at, downloaded_at, status, size, created_at FROM orders WHERE id = ?1");
    if (!stmt) return std::nullopt;
    if (!stmt->bind(1, order_id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto deleted = stmt->text_opt(0);
    auto downloaded = stmt->text_opt(1);
    auto status = stmt->text(2);
    auto size = stmt->int64(3);
    auto created = stmt->text(4);
    if (!deleted || !downloaded || !status || !size || !created) return std::nullopt;
    return OrderRow{std::move(*deleted), std::move(*downloaded), std::move(*status), *size,
                    std::move(*created)};
}

// Binds `cutoff` and then the licence ids to the anonymous placeholders from `first` on.
Status bind_selection(sql::Stmt& stmt, int first, std::string const& cutoff,
                      std::vector<std::string> const& licenses) {
    if (auto st = stmt.bind(first, cutoff); !st) return st;
    return db::orders_repo::bind_licenses(stmt, first + 1, licenses);
}

Result<std::int64_t> count_with(sqlite3* conn, std::string const& clause, std::string const& cutoff,
                                std::vector<std::string> const& licenses) {
    auto stmt =
        sql::Stmt::prepare(conn, fmt::format("SELECT COUNT(*) FROM orders o WHERE {}", clause));
    if (!stmt) return fail(stmt.error());
    if (auto st = bind_selection(*stmt, 1, cutoff, licenses); !st) return fail(st.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(AppError::db("COUNT(*) returned no row"));
    return stmt->int64(0);
}

}  // namespace

// ---- JSON ----

nlohmann::ordered_json QueueItem::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["orderId"] = order_id;
    j["orderName"] = order_name;
    j["cart"] = cart;
    j["status"] = status;
    j["bytesDone"] = bytes_done;
    j["bytesTotal"] = bytes_total ? nlohmann::ordered_json(*bytes_total) : nullptr;
    put_optional(j, "nextRetryAt", next_retry_at);
    put_optional(j, "error", error);
    return j;
}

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

// ---- Helpers ----

Status requeue_row(sqlite3* conn, std::string const& order_id, std::int64_t cart, bool reset) {
    auto stmt = sql::Stmt::prepare(
        conn, fmt::format("UPDATE order_files SET status = 'queued', error = NULL, "
                          "next_retry_at = NULL, bytes_done = 0{}, updated_at = ?1 "
                          "WHERE order_id = ?2 AND cart = ?3",
                          reset ? ", attempts = 0, zip_path = NULL" : ""));
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, db::now_utc()); !st) return st;
    if (auto st = stmt->bind(2, order_id); !st) return st;
    if (auto st = stmt->bind(3, cart); !st) return st;
    return stmt->run();
}

std::pair<std::string, std::string> backlog_query(std::size_t n) {
    auto clause = fmt::format(
        "o.deleted_at IS NULL AND o.status != 'canceled' AND o.size > 0 AND o.created_at >= ? "
        "AND o.downloaded_at IS NULL{} AND NOT EXISTS ( SELECT 1 FROM order_files f WHERE "
        "f.order_id = o.id AND f.status != 'pending' )",
        db::orders_repo::license_filter(n));
    return {std::move(clause), config::retention_cutoff()};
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
    auto items = inner_->db.call([&](sqlite3* conn) -> Result<std::vector<QueueItem>> {
        auto stmt = sql::Stmt::prepare(
            conn,
            "SELECT f.order_id, o.name, f.cart, f.status, f.bytes_done, f.bytes_total, "
            "f.next_retry_at, f.error FROM order_files f JOIN orders o ON o.id = f.order_id "
            "WHERE f.status IN ('queued', 'downloading', 'extracting', 'throttled', "
            "'failed_retryable', 'failed_terminal', 'extract_failed') "
            "ORDER BY f.updated_at DESC LIMIT 100");
        if (!stmt) return fail(stmt.error());
        std::vector<QueueItem> out;
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto item = read_item(*stmt);
            if (!item) return fail(item.error());
            // Its job has started but not claimed the row yet.
            if (item->status == files_repo::kQueued &&
                std::binary_search(keys.begin(), keys.end(), JobKey{item->order_id, item->cart})) {
                item->status = std::string(files_repo::kDownloading);
            }
            out.push_back(std::move(*item));
        }
        return out;
    });
    if (!items) return fail(items.error());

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
                    if (auto st = requeue_row(conn, id, row.cart, *requeue_reset); !st) {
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

    auto updated = inner_->db.call([&](sqlite3* conn) -> Status {
        std::string const text =
            cart ? "UPDATE order_files SET status = 'canceled', updated_at = ?1 WHERE "
                   "order_id = ?2 AND cart = ?3 AND status IN ('queued', 'downloading', "
                   "'throttled', 'failed_retryable')"
                 : "UPDATE order_files SET status = 'canceled', updated_at = ?1 WHERE "
                   "order_id = ?2 AND status IN ('queued', 'downloading', 'throttled', "
                   "'failed_retryable')";
        auto stmt = sql::Stmt::prepare(conn, text);
        if (!stmt) return fail(stmt.error());
        if (auto st = stmt->bind(1, db::now_utc()); !st) return st;
        if (auto st = stmt->bind(2, order_id); !st) return st;
        if (cart) {
            if (auto st = stmt->bind(3, *cart); !st) return st;
        }
        return stmt->run();
    });
    if (!updated) return updated;
    cleanup_partials();
    emit_snapshot();
    return {};
}

Status DownloadManager::retry_single(std::string const& order_id, std::int64_t cart) const {
    auto updated = inner_->db.call([&](sqlite3* conn) -> Status {
        auto stmt = sql::Stmt::prepare(
            conn,
            "UPDATE order_files SET status = 'queued', error = NULL, next_retry_at = NULL, "
            "bytes_done = 0, attempts = 0, updated_at = ?1 WHERE order_id = ?2 AND cart = ?3 "
            "AND status IN ('failed_terminal', 'failed_retryable', 'extract_failed', 'canceled')");
        if (!stmt) return fail(stmt.error());
        if (auto st = stmt->bind(1, db::now_utc()); !st) return st;
        if (auto st = stmt->bind(2, order_id); !st) return st;
        if (auto st = stmt->bind(3, cart); !st) return st;
        return stmt->run();
    });
    if (!updated) return updated;
    inner_->wake.notify();
    emit_snapshot();
    return {};
}

Result<std::int64_t> DownloadManager::count_backlog() const {
    auto const licenses = inner_->settings.get().selected_licenses;
    return inner_->db.call([&](sqlite3* conn) -> Result<std::int64_t> {
        auto const [clause, cutoff] = backlog_query(licenses.size());
        return count_with(conn, clause, cutoff, licenses);
    });
}

Result<std::int64_t> DownloadManager::enqueue_backlog() const {
    auto const licenses = inner_->settings.get().selected_licenses;
    auto count = inner_->db.call([&](sqlite3* conn) -> Result<std::int64_t> {
        auto const [clause, cutoff] = backlog_query(licenses.size());
        auto counted = count_with(conn, clause, cutoff, licenses);
        if (!counted) return counted;
        auto stmt = sql::Stmt::prepare(
            conn, fmt::format("UPDATE order_files SET status = 'queued', updated_at = ? WHERE "
                              "status = 'pending' AND order_id IN (SELECT o.id FROM orders o "
                              "WHERE {})",
                              clause));
        if (!stmt) return fail(stmt.error());
        if (auto st = stmt->bind(1, db::now_utc()); !st) return fail(st.error());
        if (auto st = bind_selection(*stmt, 2, cutoff, licenses); !st) return fail(st.error());
        if (auto st = stmt->run(); !st) return fail(st.error());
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
