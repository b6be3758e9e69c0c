/*
 * Keeps the download and unpacking state of an order's archives in `order_files`, where order id
 * and cart together name one row. Changes that must respect the row's present state test it inside
 * the UPDATE itself and report through sqlite3_changes whether a row matched. The other writes go
 * through run_write, which reports database errors but not whether a row was hit. Where two writes
 * belong together, a wrapping function runs the smaller ones in a single transaction. Reads turn
 * columns into values by position and stop at the first column that fails.
 */
#include "db/files_repo.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/db.hpp"

namespace nk::db::files_repo {
namespace {

// Both branches are built as the same JSON type because the conditional operator needs one common
// type; an absent value becomes JSON null rather than a missing key.
nlohmann::ordered_json opt_json(std::optional<std::string> const& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json opt_json(std::optional<std::int64_t> const& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Prepares one write, lets `bind_values` bind its parameters, and runs it.
template <class Bind>
Status run_write(sqlite3* conn, std::string_view text, Bind&& bind_values) {
    auto stmt = sql::Stmt::prepare(conn, text);
    if (!stmt) return fail(stmt.error());
    if (auto st = bind_values(*stmt); !st) return st;
    return stmt->run();
}

// Order id and cart take two neighbouring parameter numbers, so the SQL has to number them that
// way: with `first` = 4 they fill ?4 and ?5.
Status bind_key(sql::Stmt& stmt, int first, std::string_view order_id, std::int64_t cart) {
    if (auto st = stmt.bind(first, order_id); !st) return st;
    return stmt.bind(first + 1, cart);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output. The folder's device, inode and placed files are not part of the view and do not appear
// here.
nlohmann::ordered_json FileView::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["orderId"] = order_id;
    j["cart"] = cart;
    j["status"] = status;
    j["zipPath"] = opt_json(zip_path);
    j["extractedPath"] = opt_json(extracted_path);
    j["bytesTotal"] = opt_json(bytes_total);
    j["bytesDone"] = bytes_done;
    j["attempts"] = attempts;
    j["nextRetryAt"] = opt_json(next_retry_at);
    j["acked"] = acked;
    j["error"] = opt_json(error);
    return j;
}

// Testing the old state and writing the new one in a single UPDATE leaves no gap in which another
// connection could change the row between the two. False covers both a missing row and a row in
// some other state.
Result<bool> transition(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                        std::vector<std::string_view> const& from, std::string_view to) {
    auto const text = fmt::format(
        "UPDATE order_files SET status = ?1, updated_at = ?2 WHERE order_id = ?3 AND cart = ?4 "
        "AND status IN ({})",
        sql::placeholders(from.size()));
    auto stmt = sql::Stmt::prepare(conn, text);
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, to); !st) return fail(st.error());
    if (auto st = stmt->bind(2, std::string_view(now_utc())); !st) return fail(st.error());
    if (auto st = bind_key(*stmt, 3, order_id, cart); !st) return fail(st.error());
    // The fixed parameters use numbers 1 to 4, so the states start at 5: two states are bound as 5
    // and 6. Adding a fixed parameter to the SQL means moving this base too.
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (auto st = stmt->bind(static_cast<int>(5 + i), from[i]); !st) return fail(st.error());
    }
    if (auto st = stmt->run(); !st) return fail(st.error());
    // sqlite3_changes describes the latest completed write on this connection, so nothing may
    // write between run and this call. It counts matched rows, not differing values: moving
    // "queued" to "queued" also gives true.
    return sqlite3_changes(conn) > 0;
}

// Overwrites both counters whatever the row's state. An absent `bytes_total` stores NULL and so
// drops a total known earlier, unlike set_paths, where absent means keep.
Status set_progress(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                    std::int64_t bytes_done, std::optional<std::int64_t> bytes_total) {
    return run_write(conn,
                     "UPDATE order_files SET bytes_done = ?1, bytes_total = ?2, updated_at = ?3 "
                     "WHERE order_id = ?4 AND cart = ?5",
                     [&](sql::Stmt& s) -> Status {
                         if (auto st = s.bind(1, bytes_done); !st) return st;
                         if (auto st = s.bind(2, bytes_total); !st) return st;
                         if (auto st = s.bind(3, std::string_view(now_utc())); !st) return st;
                         return bind_key(s, 4, order_id, cart);
                     });
}

// The column list comes from FILE_COLUMNS because row_to_view reads by position; a hand-written
// list here could drift from it. The primary key (order_id, cart) serves both the lookup and the
// sort.
Result<sql::Stmt> prepare_files_for_order(sqlite3* conn) {
    return sql::Stmt::prepare(
        conn,
        fmt::format("SELECT {} FROM order_files WHERE order_id = ?1 ORDER BY cart", FILE_COLUMNS));
}

Result<std::vector<FileView>> files_for_order(sqlite3* conn, std::string_view order_id) {
    auto stmt = prepare_files_for_order(conn);
    if (!stmt) return fail(stmt.error());
    return files_for_order(*stmt, order_id);
}

// The reset has to come first: SQLite refuses to bind to a statement that has been stepped and not
// reset, which is how the previous order's read can leave it. The new order id then replaces the
// old binding.
Result<std::vector<FileView>> files_for_order(sql::Stmt& prepared, std::string_view order_id) {
    prepared.reset();
    if (auto st = prepared.bind(1, order_id); !st) return fail(st.error());
    return prepared.rows(row_to_view);
}

// Columns declared NOT NULL in the schema use the plain readers and the nullable ones use the
// `_opt` readers, so a NULL is a normal absent value only where the table permits it. The first
// failing column ends the read, so a half-filled view is not returned.
Result<FileView> row_to_view(sql::Stmt const& row) {
    FileView v;
    auto order_id = row.text(0);
    if (!order_id) return fail(order_id.error());
    v.order_id = std::move(*order_id);
    auto cart = row.int64(1);
    if (!cart) return fail(cart.error());
    v.cart = *cart;
    auto status = row.text(2);
    if (!status) return fail(status.error());
    v.status = std::move(*status);
    auto zip = row.text_opt(3);
    if (!zip) return fail(zip.error());
    v.zip_path = std::move(*zip);
    auto extracted = row.text_opt(4);
    if (!extracted) return fail(extracted.error());
    v.extracted_path = std::move(*extracted);
    auto total = row.int64_opt(5);
    if (!total) return fail(total.error());
    v.bytes_total = *total;
    auto done = row.int64(6);
    if (!done) return fail(done.error());
    v.bytes_done = *done;
    auto attempts = row.int64(7);
    if (!attempts) return fail(attempts.error());
    v.attempts = *attempts;
    auto retry = row.text_opt(8);
    if (!retry) return fail(retry.error());
    v.next_retry_at = std::move(*retry);
    auto acked = row.int64(9);
    if (!acked) return fail(acked.error());
    // SQLite has no boolean type; the flag is stored as an integer and anything but 0 counts as
    // set.
    v.acked = *acked != 0;
    auto error = row.text_opt(10);
    if (!error) return fail(error.error());
    v.error = std::move(*error);
    return v;
}

// Has to run before any download or unpacking starts, since it cannot tell a row left over from an
// earlier run from one being worked on now. The steps are separate writes without a shared
// transaction, so an error leaves the earlier ones in place. Running it again is harmless to rows
// already moved, as they no longer match the old state.
Status recover_interrupted(sqlite3* conn, bool auto_extract) {
    std::vector<char const*> steps = {
        "UPDATE order_files SET status = 'queued', updated_at = ?1 WHERE status = 'downloading'",
        "UPDATE order_files SET status = 'extract_failed', updated_at = ?1 "
        "WHERE status = 'extracting'",
    };
    // Requeues archives that were fetched but not unpacked. A "downloaded" row with a zip path,
    // acked = 1 and no extracted path becomes "queued"; the same row with acked = 0 stays as it
    // is, and so does one that already holds a folder.
    if (auto_extract) {
        steps.push_back(
            "UPDATE order_files SET status = 'queued', updated_at = ?1 WHERE status = 'downloaded' "
            "AND extracted_path IS NULL AND acked = 1 AND zip_path IS NOT NULL");
    }
    for (auto const* text : steps) {
        // One binder serves all the steps because each text has the time as its sole parameter,
        // ?1; a step with more parameters would need its own.
        auto st = run_write(conn, text, [](sql::Stmt& s) -> Status {
            return s.bind(1, std::string_view(now_utc()));
        });
        if (!st) return st;
    }
    return {};
}

// Deleted orders stay in `orders` with `deleted_at` set, which is what the subquery looks for.
// Rows in "downloading" or "extracting" are left alone, so work under way is not cancelled from
// here.
Status cancel_for_deleted_orders(sqlite3* conn) {
    return run_write(
        conn,
        "UPDATE order_files SET status = 'canceled', updated_at = ?1 WHERE status IN "
        "('queued', 'throttled', 'failed_retryable') AND order_id IN (SELECT id FROM orders "
        "WHERE deleted_at IS NOT NULL)",
        [](sql::Stmt& s) -> Status { return s.bind(1, std::string_view(now_utc())); });
}

// The answer describes the moment of the read. A write that depends on the state should go through
// transition, whose check and change are one statement.
Result<bool> is_in(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                   std::vector<std::string_view> const& states) {
    auto stmt = sql::Stmt::prepare(
        conn, "SELECT status FROM order_files WHERE order_id = ?1 AND cart = ?2");
    if (!stmt) return fail(stmt.error());
    if (auto st = bind_key(*stmt, 1, order_id, cart); !st) return fail(st.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto status = stmt->text_view(0);
    if (!status) return fail(status.error());
    return std::find(states.begin(), states.end(), *status) != states.end();
}

// The row's state is not considered: a row whose unpacking failed after claim_folder still holds
// its folder and is listed like a finished one.
Result<std::vector<FolderHolder>> folder_holders(sqlite3* conn) {
    auto stmt =
        sql::Stmt::prepare(conn,
                           "SELECT order_id, cart, extracted_path, extracted_dev, "
                           "extracted_ino FROM order_files WHERE extracted_path IS NOT NULL");
    if (!stmt) return fail(stmt.error());
    return stmt->rows([](sql::Stmt const& row) -> Result<FolderHolder> {
        auto id = row.text(0);
        if (!id) return fail(id.error());
        auto cart = row.int64(1);
        if (!cart) return fail(cart.error());
        auto path = row.text(2);
        if (!path) return fail(path.error());
        auto dev = row.int64_opt(3);
        if (!dev) return fail(dev.error());
        auto ino = row.int64_opt(4);
        if (!ino) return fail(ino.error());
        FolderHolder out{FileKey{std::move(*id), *cart}, std::move(*path), std::nullopt};
        // An inode number means something only together with its device, so the id is set only
        // when both columns are present; otherwise the holder is known by its path alone.
        if (*dev && *ino) {
            out.id = FolderId{static_cast<std::uint64_t>(**dev), static_cast<std::uint64_t>(**ino)};
        }
        return out;
    });
}

// A missing row and a NULL column give the same absent result, so a caller cannot use this to
// learn whether the row exists.
Result<std::optional<std::string>> placed_files(sqlite3* conn, std::string_view order_id,
                                                std::int64_t cart) {
    auto stmt = sql::Stmt::prepare(
        conn, "SELECT placed_files FROM order_files WHERE order_id = ?1 AND cart = ?2");
    if (!stmt) return fail(stmt.error());
    if (auto st = bind_key(*stmt, 1, order_id, cart); !st) return fail(st.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    return stmt->text_opt(0);
}

// Path, device, inode and file list change in one UPDATE, so the row cannot pair a new folder with
// an old list. `placed` replaces the stored list instead of adding to it, so a repeated claim must
// pass the complete list. The state stays "extracting"; finish_unpacking makes the final move.
Result<bool> claim_folder(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                          std::string const& path, FolderId id, std::string const& placed) {
    auto stmt = sql::Stmt::prepare(
        conn,
        "UPDATE order_files SET extracted_path = ?1, extracted_dev = ?2, extracted_ino = ?3, "
        "placed_files = ?4, updated_at = ?5 WHERE order_id = ?6 AND cart = ?7 "
        "AND status = 'extracting'");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, path); !st) return fail(st.error());
    // SQLite integers are signed 64-bit, so the unsigned ids are stored with the same bits and
    // folder_holders casts them back: 2^64 - 1 is stored as -1 and read as 2^64 - 1 again.
    if (auto st = stmt->bind(2, static_cast<std::int64_t>(id.dev)); !st) return fail(st.error());
    if (auto st = stmt->bind(3, static_cast<std::int64_t>(id.ino)); !st) return fail(st.error());
    if (auto st = stmt->bind(4, placed); !st) return fail(st.error());
    if (auto st = stmt->bind(5, std::string_view(now_utc())); !st) return fail(st.error());
    if (auto st = bind_key(*stmt, 6, order_id, cart); !st) return fail(st.error());
    if (auto st = stmt->run(); !st) return fail(st.error());
    return sqlite3_changes(conn) > 0;
}

// Leaves the device, inode and file list from claim_folder in place, so the finished row still
// knows which files are its own. False means the row was missing or had left "extracting"
// meanwhile, for instance through set_error.
Result<bool> finish_unpacking(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                              std::string const& extracted_path) {
    auto stmt = sql::Stmt::prepare(
        conn,
        "UPDATE order_files SET status = 'done', extracted_path = ?1, error = NULL, "
        "updated_at = ?2 WHERE order_id = ?3 AND cart = ?4 AND status = 'extracting'");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, extracted_path); !st) return fail(st.error());
    if (auto st = stmt->bind(2, std::string_view(now_utc())); !st) return fail(st.error());
    if (auto st = bind_key(*stmt, 3, order_id, cart); !st) return fail(st.error());
    if (auto st = stmt->run(); !st) return fail(st.error());
    return sqlite3_changes(conn) > 0;
}

// Clearing needs its own statement because set_paths reads an absent path as "keep the stored
// one".
Status forget_zip_path(sqlite3* conn, std::string_view order_id, std::int64_t cart) {
    return run_write(conn,
                     "UPDATE order_files SET zip_path = NULL, updated_at = ?1 "
                     "WHERE order_id = ?2 AND cart = ?3",
                     [&](sql::Stmt& s) -> Status {
                         if (auto st = s.bind(1, std::string_view(now_utc())); !st) return st;
                         return bind_key(s, 2, order_id, cart);
                     });
}

// Sets the flag that recover_interrupted requires before it requeues a downloaded archive.
Status set_acked(sqlite3* conn, std::string_view order_id, std::int64_t cart) {
    return run_write(
        conn, "UPDATE order_files SET acked = 1, updated_at = ?1 WHERE order_id = ?2 AND cart = ?3",
        [&](sql::Stmt& s) -> Status {
            if (auto st = s.bind(1, std::string_view(now_utc())); !st) return st;
            return bind_key(s, 2, order_id, cart);
        });
}

Status set_error(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                 std::string_view status, std::optional<std::string> const& error,
                 std::optional<std::string> const& next_retry_at, bool counts_as_attempt) {
    // The database does the addition, so no count is read first and possibly outdated by the time
    // it is written. With `counts_as_attempt` a stored 2 becomes 3; without it the text adds 0 and
    // the count stays.
    auto const text = fmt::format(
        "UPDATE order_files SET status = ?1, error = ?2, next_retry_at = ?3, "
        "attempts = attempts + {}, updated_at = ?4 WHERE order_id = ?5 AND cart = ?6",
        counts_as_attempt ? 1 : 0);
    return run_write(conn, text, [&](sql::Stmt& s) -> Status {
        if (auto st = s.bind(1, status); !st) return st;
        if (auto st = s.bind(2, error); !st) return st;
        if (auto st = s.bind(3, next_retry_at); !st) return st;
        if (auto st = s.bind(4, std::string_view(now_utc())); !st) return st;
        return bind_key(s, 5, order_id, cart);
    });
}

// Opens no transaction of its own; store_download supplies one. Clearing the other rows first
// means that a failure between the two writes leaves the path with no owner rather than with two.
// If A/0 and B/1 both recorded the same path and B/1 claims it, A/0 ends with NULL.
Status claim_zip_path(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                      std::string const& zip_path) {
    auto forget = run_write(conn,
                            "UPDATE order_files SET zip_path = NULL, updated_at = ?1 "
                            "WHERE zip_path = ?2 AND NOT (order_id = ?3 AND cart = ?4)",
                            [&](sql::Stmt& s) -> Status {
                                if (auto st = s.bind(1, std::string_view(now_utc())); !st) {
                                    return st;
                                }
                                if (auto st = s.bind(2, zip_path); !st) return st;
                                return bind_key(s, 3, order_id, cart);
                            });
    if (!forget) return forget;
    // The absent second path keeps the row's stored extracted path.
    return set_paths(conn, order_id, cart, zip_path, std::nullopt);
}

Status store_download(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                      std::int64_t bytes_done, std::int64_t bytes_total,
                      std::string const& zip_path) {
    // Neither write touches `status`, so moving the row on from "downloading" is a separate step
    // for the caller. BEGIN IMMEDIATE takes the write lock at the start instead of at the first
    // UPDATE. SQLite does not nest BEGIN, so this must not be called inside an open transaction.
    return sql::in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Status {
        if (auto st = set_progress(conn, order_id, cart, bytes_done, bytes_total); !st) return st;
        return claim_zip_path(conn, order_id, cart, zip_path);
    });
}

Status set_extract_failed(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                          std::string const& message, bool forget_zip) {
    return sql::in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Status {
        // The absent retry time clears any stored one, and the final `false` keeps the attempt
        // count unchanged, so an unpacking failure does not use up a download attempt.
        if (auto st = set_error(conn, order_id, cart, kExtractFailed, message, std::nullopt, false);
            !st) {
            return st;
        }
        // An empty Status is success, so the transaction ends here with the error recorded and the
        // zip path still stored.
        if (!forget_zip) return {};
        return forget_zip_path(conn, order_id, cart);
    });
}

Status set_paths(sqlite3* conn, std::string_view order_id, std::int64_t cart,
                 std::optional<std::string> const& zip_path,
                 std::optional<std::string> const& extracted_path) {
    // COALESCE takes its first non-NULL argument, so a parameter bound as NULL falls back to the
    // column's own value. Passing only a zip path changes that column and rewrites
    // `extracted_path` with what it already held.
    return run_write(conn,
                     "UPDATE order_files SET zip_path = COALESCE(?1, zip_path), "
                     "extracted_path = COALESCE(?2, extracted_path), updated_at = ?3 "
                     "WHERE order_id = ?4 AND cart = ?5",
                     [&](sql::Stmt& s) -> Status {
                         if (auto st = s.bind(1, zip_path); !st) return st;
                         if (auto st = s.bind(2, extracted_path); !st) return st;
                         if (auto st = s.bind(3, std::string_view(now_utc())); !st) return st;
                         return bind_key(s, 4, order_id, cart);
                     });
}

}  // namespace nk::db::files_repo
