/*
 * Moves file rows between the states of the download queue and reads the queue back. The state
 * lives in order_files, one row per order and cart: queue_backlog and queue_automatic turn pending
 * rows into queued ones, requeue, retry_failed and requeue_due_retries put rows back, and
 * cancel_waiting takes them out. Every status change here also sets updated_at, which doubles as
 * the place in the queue, since next_queued takes the oldest first. The backlog and the automatic
 * selection work on whole orders, and one file that is no longer pending rules its order out.
 */
#include "db/queue_repo.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/orders_repo.hpp"
#include "db/sqlite.hpp"

namespace nk::db::queue_repo {
namespace {

// A missing value leaves its key out altogether, unlike bytesTotal, which is written as null.
void put_optional(nlohmann::ordered_json& j, char const* key,
                  std::optional<std::string> const& value) {
    if (value) j[key] = *value;
}

// The column numbers follow the select list of queue_items, so the two must be changed together.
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

// Both the column numbers, which follow the query in order_state, and the order of the values in
// the braces have to match: several fields are texts, and a swap would still compile.
Result<OrderState> read_order_state(sql::Stmt const& row) {
    auto deleted = row.text_opt(0);
    if (!deleted) return fail(deleted.error());
    auto downloaded = row.text_opt(1);
    if (!downloaded) return fail(downloaded.error());
    auto status = row.text(2);
    if (!status) return fail(status.error());
    auto size = row.int64(3);
    if (!size) return fail(size.error());
    auto created = row.text(4);
    if (!created) return fail(created.error());
    return OrderState{std::move(*deleted), std::move(*downloaded), std::move(*status), *size,
                      std::move(*created)};
}

// Shared by unacked and next_queued, which both select the order id first and the cart second.
Result<FileKey> read_key(sql::Stmt const& row) {
    auto id = row.text(0);
    if (!id) return fail(id.error());
    auto cart = row.int64(1);
    if (!cart) return fail(cart.error());
    return FileKey{std::move(*id), *cart};
}

// The backlog's selection clause for n selected licences; its first parameter is the cutoff,
// the licences follow.
std::string backlog_clause(std::size_t n) {
    // The NOT EXISTS judges the order as a whole: with cart 1 pending and cart 2 done, the order
    // is no backlog and cart 1 is left alone. An order the service already reports as downloaded
    // is left out too. The clause uses plain placeholders, so that it can stand behind other
    // parameters, as in queue_backlog.
    return fmt::format(
        "o.deleted_at IS NULL AND o.status != 'canceled' AND o.size > 0 AND o.created_at >= ? "
        "AND o.downloaded_at IS NULL{} AND NOT EXISTS ( SELECT 1 FROM order_files f WHERE "
        "f.order_id = o.id AND f.status != 'pending' )",
        orders_repo::license_filter(n));
}

// Binds `cutoff` and then the licence ids to the anonymous placeholders from `first` on.
Status bind_selection(sql::Stmt& stmt, int first, std::string const& cutoff,
                      std::vector<std::string> const& licenses) {
    // The cutoff stands before the licences in the clause, so with first = 2 the licences start at
    // 3.
    if (auto st = stmt.bind(first, cutoff); !st) return st;
    return orders_repo::bind_licenses(stmt, first + 1, licenses);
}

// Runs a write and tells how many rows it changed.
Result<std::int64_t> run_counted(sqlite3* conn, sql::Stmt& stmt) {
    if (auto st = stmt.run(); !st) return fail(st.error());
    // The count belongs to the latest completed write on the connection, so nothing else may be
    // written between the run and this call.
    return static_cast<std::int64_t>(sqlite3_changes(conn));
}

}  // namespace

nlohmann::ordered_json QueueItem::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["orderId"] = order_id;
    j["orderName"] = order_name;
    j["cart"] = cart;
    j["status"] = status;
    j["bytesDone"] = bytes_done;
    // An unknown total keeps its key with a null value.
    j["bytesTotal"] = bytes_total ? nlohmann::ordered_json(*bytes_total) : nullptr;
    put_optional(j, "nextRetryAt", next_retry_at);
    put_optional(j, "error", error);
    return j;
}

// Shows the 100 rows changed last. Pending, downloaded, done and canceled files are not listed,
// and the join drops a file row whose order has no row.
Result<std::vector<QueueItem>> queue_items(sqlite3* conn) {
    auto stmt = sql::Stmt::prepare(
        conn,
        "SELECT f.order_id, o.name, f.cart, f.status, f.bytes_done, f.bytes_total, "
        "f.next_retry_at, f.error FROM order_files f JOIN orders o ON o.id = f.order_id "
        "WHERE f.status IN ('queued', 'downloading', 'extracting', 'throttled', "
        "'failed_retryable', 'failed_terminal', 'extract_failed') "
        "ORDER BY f.updated_at DESC LIMIT 100");
    if (!stmt) return fail(stmt.error());
    return stmt->rows(read_item);
}

// Deleted and canceled orders are returned too; the caller tells them apart by deleted_at and
// status.
Result<std::optional<OrderState>> order_state(sqlite3* conn, std::string const& order_id) {
    auto stmt = sql::Stmt::prepare(
        conn,
        "SELECT deleted_at, downloaded_at, status, size, created_at FROM orders WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, order_id); !st) return fail(st.error());
    return stmt->first_row(read_order_state);
}

// There is no condition on the present status, so a done or downloading file is queued as well; a
// caller that wants to spare those must check first. Progress goes back to 0 in either case, while
// `reset` also clears the attempt count and the stored zip_path.
Status requeue(sqlite3* conn, std::string const& order_id, std::int64_t cart, bool reset) {
    auto stmt = sql::Stmt::prepare(
        conn, fmt::format("UPDATE order_files SET status = 'queued', error = NULL, "
                          "next_retry_at = NULL, bytes_done = 0{}, updated_at = ?1 "
                          "WHERE order_id = ?2 AND cart = ?3",
                          reset ? ", attempts = 0, zip_path = NULL" : ""));
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, now_utc()); !st) return st;
    if (auto st = stmt->bind(2, order_id); !st) return st;
    if (auto st = stmt->bind(3, cart); !st) return st;
    return stmt->run();
}

// Without a cart, all matching files of the order are canceled. Files in the state extracting are
// not in the list and keep it, as do pending, downloaded and done ones.
Status cancel_waiting(sqlite3* conn, std::string const& order_id,
                      std::optional<std::int64_t> cart) {
    // Files failed for good too: they would wait in the queue for good otherwise.
    std::string const text =
        cart ? "UPDATE order_files SET status = 'canceled', updated_at = ?1 WHERE "
               "order_id = ?2 AND cart = ?3 AND status IN ('queued', 'downloading', "
               "'throttled', 'failed_retryable', 'failed_terminal', 'extract_failed')"
             : "UPDATE order_files SET status = 'canceled', updated_at = ?1 WHERE "
               "order_id = ?2 AND status IN ('queued', 'downloading', 'throttled', "
               "'failed_retryable', 'failed_terminal', 'extract_failed')";
    auto stmt = sql::Stmt::prepare(conn, text);
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, now_utc()); !st) return st;
    if (auto st = stmt->bind(2, order_id); !st) return st;
    // The text for the whole order has no ?3, and binding one would be an error.
    if (cart) {
        if (auto st = stmt->bind(3, *cart); !st) return st;
    }
    return stmt->run();
}

// Unlike requeue, this changes failed or canceled files alone, so a file that is queued, running
// or done in the meantime is left as it is. The attempt count starts again at 0, but zip_path is
// kept.
Status retry_failed(sqlite3* conn, std::string const& order_id, std::int64_t cart) {
    auto stmt = sql::Stmt::prepare(
        conn,
        "UPDATE order_files SET status = 'queued', error = NULL, next_retry_at = NULL, "
        "bytes_done = 0, attempts = 0, updated_at = ?1 WHERE order_id = ?2 AND cart = ?3 "
        "AND status IN ('failed_terminal', 'failed_retryable', 'extract_failed', 'canceled')");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, now_utc()); !st) return st;
    if (auto st = stmt->bind(2, order_id); !st) return st;
    if (auto st = stmt->bind(3, cart); !st) return st;
    return stmt->run();
}

// Counts orders and not files: an order with three pending carts adds 1 here, while queue_backlog
// queues three rows for it.
Result<std::int64_t> count_backlog(sqlite3* conn, std::string const& cutoff,
                                   std::vector<std::string> const& licenses) {
    auto stmt = sql::Stmt::prepare(conn, fmt::format("SELECT COUNT(*) FROM orders o WHERE {}",
                                                     backlog_clause(licenses.size())));
    if (!stmt) return fail(stmt.error());
    if (auto st = bind_selection(*stmt, 1, cutoff, licenses); !st) return fail(st.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(AppError::db("COUNT(*) returned no row"));
    return stmt->int64(0);
}

// Uses the same clause as count_backlog, so with equal arguments both select the same orders. It
// does not look at auto_eligible, so orders that reset_eligibility took out of the automatic
// downloading are queued here too.
Status queue_backlog(sqlite3* conn, std::string const& cutoff,
                     std::vector<std::string> const& licenses) {
    auto stmt = sql::Stmt::prepare(
        conn, fmt::format("UPDATE order_files SET status = 'queued', updated_at = ? WHERE "
                          "status = 'pending' AND order_id IN (SELECT o.id FROM orders o "
                          "WHERE {})",
                          backlog_clause(licenses.size())));
    if (!stmt) return fail(stmt.error());
    // The plain placeholders are numbered by position: the time in SET is 1, the cutoff 2, and the
    // licences start at 3.
    if (auto st = stmt->bind(1, now_utc()); !st) return st;
    if (auto st = bind_selection(*stmt, 2, cutoff, licenses); !st) return st;
    return stmt->run();
}

// Differs from the backlog in two ways: the order must have auto_eligible set, and a download time
// reported by the service does not rule it out. The result counts file rows, so one order with two
// carts adds 2.
Result<std::int64_t> queue_automatic(sqlite3* conn, std::string const& cutoff,
                                     std::vector<std::string> const& licenses) {
    auto stmt = sql::Stmt::prepare(
        conn, fmt::format("UPDATE order_files SET status = 'queued', updated_at = ?1 WHERE status "
                          "= 'pending' AND order_id IN ( SELECT o.id FROM orders o WHERE "
                          "o.auto_eligible = 1 AND o.deleted_at IS NULL AND o.status != "
                          "'canceled' AND o.size > 0 AND o.created_at >= ?2{} AND NOT EXISTS ( "
                          "SELECT 1 FROM order_files f WHERE f.order_id = o.id AND f.status != "
                          "'pending' ) )",
                          orders_repo::license_filter(licenses.size())));
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, now_utc()); !st) return fail(st.error());
    if (auto st = stmt->bind(2, cutoff); !st) return fail(st.error());
    // The filter's plain placeholders come after ?2 in the text, so SQLite numbers them from 3.
    if (auto st = orders_repo::bind_licenses(*stmt, 3, licenses); !st) return fail(st.error());
    return run_counted(conn, *stmt);
}

// The one bound time serves both as the new updated_at and as the limit for due retries. A row
// without a next_retry_at does not match, since a comparison with null is not true, and stays
// where it is. Attempts and error are kept, so the history of failures survives the retry.
Result<std::int64_t> requeue_due_retries(sqlite3* conn) {
    auto stmt = sql::Stmt::prepare(
        conn,
        "UPDATE order_files SET status = 'queued', updated_at = ?1 WHERE status IN "
        "('throttled', 'failed_retryable') AND next_retry_at <= ?1");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, now_utc()); !st) return fail(st.error());
    return run_counted(conn, *stmt);
}

// Returns at most 10 files in no set order. Reading does not mark them, so a row can come back on
// later calls until its acked column or its status has changed.
Result<std::vector<FileKey>> unacked(sqlite3* conn) {
    auto stmt = sql::Stmt::prepare(conn,
                                   "SELECT order_id, cart FROM order_files WHERE acked = 0 AND "
                                   "status IN ('downloaded', 'extracting', 'done') LIMIT 10");
    if (!stmt) return fail(stmt.error());
    return stmt->rows(read_key);
}

// The files that have waited longest come first, at most 32 per call; one that is queued again
// gets a new updated_at and goes to the back. Nothing is claimed here: the caller must change a
// file's status before asking again, or it may get the same file twice.
Result<std::vector<FileKey>> next_queued(sqlite3* conn) {
    auto stmt = sql::Stmt::prepare(conn,
                                   "SELECT order_id, cart FROM order_files WHERE status = 'queued' "
                                   "ORDER BY updated_at LIMIT 32");
    if (!stmt) return fail(stmt.error());
    return stmt->rows(read_key);
}

}  // namespace nk::db::queue_repo
