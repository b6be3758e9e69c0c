/*
 * Keeps the print mark and card path of orders in local_meta and selects the orders whose cards
 * are due for printing. An order may have no local_meta row: the reads that start from orders use
 * a LEFT JOIN, and mark_printed and set_card_path create the row on first use. Each of these two
 * updates its own column alone, so they can run in either order.
 */
#include "db/print_repo.hpp"

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/orders_repo.hpp"
#include "db/sqlite.hpp"

namespace nk::db::print_repo {
namespace {

Result<CardState> read_card_state(sql::Stmt const& row) {
    auto deleted = row.text_opt(0);
    if (!deleted) return fail(deleted.error());
    auto printed = row.text_opt(1);
    if (!printed) return fail(printed.error());
    auto created = row.text(2);
    if (!created) return fail(created.error());
    return CardState{std::move(*deleted), std::move(*printed), std::move(*created)};
}

// The automatic selection's query for `n` selected licences.
std::string selection_query(std::size_t n) {
    // An order without a local_meta row passes the last null test as well, thanks to the LEFT
    // JOIN. The cutoff is parameter 1 and the licences follow from 2.
    return fmt::format(
        "SELECT o.id FROM orders o\n"
        "LEFT JOIN local_meta m ON m.order_id = o.id\n"
        "WHERE o.print_eligible = 1\n"
        "AND o.deleted_at IS NULL\n"
        "AND o.status != 'canceled'\n"
        "AND o.created_at >= ?{}\n"
        "AND m.card_printed_at IS NULL",
        orders_repo::license_filter(n));
}

// Runs a statement whose parameters are the order id and, when given, a text.
Status run_with_id(sqlite3* conn, char const* text, std::string_view order_id,
                   std::optional<std::string_view> second = std::nullopt) {
    auto stmt = sql::Stmt::prepare(conn, text);
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, order_id); !st) return st;
    // SQLite rejects a binding to a parameter number the statement does not have, so texts with ?1
    // alone must be run without a second value.
    if (second) {
        if (auto st = stmt->bind(2, *second); !st) return st;
    }
    return stmt->run();
}

}  // namespace

// An order without a local_meta row still gives a state, with printed_at empty.
Result<std::optional<CardState>> card_state(sqlite3* conn, std::string_view order_id) {
    auto stmt = sql::Stmt::prepare(conn,
                                   "SELECT o.deleted_at, m.card_printed_at, o.created_at\n"
                                   "FROM orders o LEFT JOIN local_meta m ON m.order_id = o.id\n"
                                   "WHERE o.id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, order_id); !st) return fail(st.error());
    return stmt->first_row(read_card_state);
}

Result<std::vector<std::string>> select_automatic(sqlite3* conn, std::string const& cutoff,
                                                  std::vector<std::string> const& licenses) {
    auto stmt = sql::Stmt::prepare(conn, selection_query(licenses.size()));
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, cutoff); !st) return fail(st.error());
    if (auto st = orders_repo::bind_licenses(*stmt, 2, licenses); !st) return fail(st.error());
    return stmt->rows(sql::read_text);
}

Result<bool> is_printed(sqlite3* conn, std::string_view order_id) {
    auto stmt = sql::Stmt::prepare(
        conn, "SELECT 1 FROM local_meta WHERE order_id = ?1 AND card_printed_at IS NOT NULL");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, order_id); !st) return fail(st.error());
    // Whether a row was found is the whole answer: a missing local_meta row and an empty mark both
    // give false.
    return stmt->step();
}

// Marking a card again replaces the earlier time with the present one.
Status mark_printed(sqlite3* conn, std::string_view order_id) {
    return run_with_id(conn,
                       "INSERT INTO local_meta(order_id, card_printed_at) VALUES(?1, ?2)\n"
                       "ON CONFLICT(order_id) DO UPDATE SET card_printed_at = ?2",
                       order_id, now_utc());
}

Status set_card_path(sqlite3* conn, std::string_view order_id, std::string_view path) {
    return run_with_id(conn,
                       "INSERT INTO local_meta(order_id, card_pdf_path) "
                       "VALUES(?1, ?2)\n                 ON CONFLICT(order_id) "
                       "DO UPDATE SET card_pdf_path = ?2",
                       order_id, path);
}

// A plain update: an order without a local_meta row gets none, and the print mark stays.
Status clear_card_path(sqlite3* conn, std::string_view order_id) {
    return run_with_id(conn, "UPDATE local_meta SET card_pdf_path = NULL WHERE order_id = ?1",
                       order_id);
}

}  // namespace nk::db::print_repo
