#pragma once
// The download queue's side of the store: the rows the queue panel shows, the operator's
// queueing, cancelling and retrying, the backlog, the automatic queueing, due retries, and the
// rows the scheduler picks or acknowledges again. The state changes of a single job are in
// files_repo.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "db/files_repo.hpp"
#include "platform/error.hpp"

namespace nk::db::queue_repo {

using files_repo::FileKey;

// One row of the queue as the page shows it.
struct QueueItem {
    std::string order_id;
    std::string order_name;
    std::int64_t cart = 0;
    std::string status;
    std::int64_t bytes_done = 0;
    std::optional<std::int64_t> bytes_total;   // null
    std::optional<std::string> next_retry_at;  // left out
    std::optional<std::string> error;          // left out
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The latest 100 rows that are queued, at work or failed, the most recently changed first.
[[nodiscard]] Result<std::vector<QueueItem>> queue_items(sqlite3* conn);

// What queueing an order by hand looks at.
struct OrderState {
    std::optional<std::string> deleted_at;
    std::optional<std::string> downloaded_at;
    std::string status;
    std::int64_t size = 0;
    std::string created_at;
};

// The order's OrderState; nothing when it has no row.
[[nodiscard]] Result<std::optional<OrderState>> order_state(sqlite3* conn,
                                                            std::string const& order_id);

// Queues one row again; with `reset` the attempt count and the stored archive path go too.
[[nodiscard]] Status requeue(sqlite3* conn, std::string const& order_id, std::int64_t cart,
                             bool reset);

// Cancels the order's (or the one cart's) rows that wait, are downloading or failed.
[[nodiscard]] Status cancel_waiting(sqlite3* conn, std::string const& order_id,
                                    std::optional<std::int64_t> cart);

// Queues a failed or canceled row afresh, its attempts counted from zero.
[[nodiscard]] Status retry_failed(sqlite3* conn, std::string const& order_id, std::int64_t cart);

// The backlog: orders kept (created at `cutoff` or later), not deleted, canceled, empty or
// downloaded, of the selected `licenses` (none: every licence), whose rows all still wait.
[[nodiscard]] Result<std::int64_t> count_backlog(sqlite3* conn, std::string const& cutoff,
                                                 std::vector<std::string> const& licenses);
// Queues the backlog's pending rows.
[[nodiscard]] Status queue_backlog(sqlite3* conn, std::string const& cutoff,
                                   std::vector<std::string> const& licenses);

// Queues the pending rows of the orders eligible for automatic download that are kept, not
// deleted, canceled or empty, of the selected `licenses`, and whose rows all still wait; the
// number of rows queued.
[[nodiscard]] Result<std::int64_t> queue_automatic(sqlite3* conn, std::string const& cutoff,
                                                   std::vector<std::string> const& licenses);

// Queues the throttled and retryable rows whose retry time has come; how many.
[[nodiscard]] Result<std::int64_t> requeue_due_retries(sqlite3* conn);

// Up to 10 rows whose archive arrived but whose acknowledgement the service has not received.
[[nodiscard]] Result<std::vector<FileKey>> unacked(sqlite3* conn);

// Up to 32 queued rows, the longest waiting first.
[[nodiscard]] Result<std::vector<FileKey>> next_queued(sqlite3* conn);

}  // namespace nk::db::queue_repo
