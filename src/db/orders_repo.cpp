/*
 * Stores batches of service orders in SQLite and answers small lookups on them. In upsert_orders
 * an order goes through a plain insert, a comparison with its stored row if the insert did
 * nothing, an overwriting upsert and the insert of its file rows, and its id is sorted into new or
 * changed on the way. Carts and archive details are kept as JSON text, which parse_carts and
 * read_basic turn back into values. Times are UTC texts compared as text, so prune and is_expired
 * depend on all of them sharing one sortable format.
 */
#include "db/orders_repo.hpp"

#include <array>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace nk::db::orders_repo {
namespace {

using api::types::ApiOrder;

constexpr std::int64_t kDaySecs = 86400;

// A missing value becomes a JSON null and its key stays in the object; read_basic accepts strings
// only, so it reads that null as no file name.
void append_text_or_null(std::string& out, std::optional<std::string> const& v) {
    if (v) {
        json::append_quoted(out, *v);
    } else {
        out += "null";
    }
}

void append_texts(std::string& out, std::vector<std::string> const& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        json::append_quoted(out, list[i]);
    }
    out += ']';
}

// The archive details kept with an order, written into `out`; keys sorted, as only get_basic
// reads them back. Written by hand into a buffer the batch reuses: it runs for every order of
// every sync page.
void raw_json_text(ApiOrder const& o, std::string& out) {
    // The buffer still holds the previous order's text, and everything below appends.
    out.clear();
    out += "{\"file_name\":";
    append_text_or_null(out, o.file_name);
    out += ",\"file_names\":";
    append_texts(out, o.file_names);
    out += ",\"md5\":";
    append_text_or_null(out, o.md5);
    out += ",\"url\":";
    append_text_or_null(out, o.url);
    out += ",\"urls\":";
    append_texts(out, o.urls);
    out += '}';
}

// The carts 1 and 2 give [1,2], the form parse_carts reads back.
void carts_text(std::vector<std::int64_t> const& carts, std::string& out) {
    out.clear();
    fmt::format_to(std::back_inserter(out), "[{}]", fmt::join(carts, ","));
}

// How the stored row of an order compares with the incoming order.
enum class Stored { None, Same, Changed };

// Reads the stored row of `o` and compares it with the incoming order. Runs before the order
// is overwritten, so that the same id again later in the batch is judged against the row as
// the earlier one left it.
Result<Stored> compare_stored(sql::Stmt& select, ApiOrder const& o) {
    // The statement is reused for every stored order of the batch; SQLite refuses new bindings
    // until the previous run has been reset.
    select.reset();
    if (auto st = select.bind_ref(1, std::string_view(o.id)); !st) return fail(st.error());
    auto row = select.step();
    if (!row) return fail(row.error());
    if (!*row) return Stored::None;
    auto status = select.text_view(0);
    if (!status) return fail(status.error());
    auto deleted = select.text_view_opt(1);
    if (!deleted) return fail(deleted.error());
    auto downloaded = select.text_view_opt(2);
    if (!downloaded) return fail(downloaded.error());
    // Two missing times compare equal and a missing one differs from a present one, so an order
    // that gains a deletion time counts as changed. A difference in name, size or carts alone
    // gives Same, though the upsert still writes it.
    bool const same =
        *status == o.status && *deleted == o.deleted_at && *downloaded == o.downloaded_at;
    return same ? Stored::Same : Stored::Changed;
}

// Serves both the insert and the upsert, which share one column list: the numbers bound here must
// stay in step with ?1 to ?14 there.
Status write_order(sql::Stmt& insert, ApiOrder const& o, std::string const& carts_text,
                   std::string const& raw_json, std::string const& now, bool eligible) {
    insert.reset();
    Status st;
    if (st = insert.bind_ref(1, std::string_view(o.id)); !st) return st;
    if (st = insert.bind_ref(2, std::string_view(o.name)); !st) return st;
    if (st = insert.bind_ref(3, std::string_view(o.created_at)); !st) return st;
    if (st = insert.bind_ref(4, o.deleted_at); !st) return st;
    if (st = insert.bind(5, o.size); !st) return st;
    if (st = insert.bind(6, o.total_photos); !st) return st;
    if (st = insert.bind_ref(7, std::string_view(o.status)); !st) return st;
    if (st = insert.bind_ref(8, o.downloaded_at); !st) return st;
    if (st = insert.bind_ref(9, o.license_id); !st) return st;
    if (st = insert.bind_ref(10, o.license_name); !st) return st;
    if (st = insert.bind_ref(11, std::string_view(carts_text)); !st) return st;
    if (st = insert.bind_ref(12, std::string_view(raw_json)); !st) return st;
    if (st = insert.bind_ref(13, std::string_view(now)); !st) return st;
    if (st = insert.bind(14, std::int64_t{eligible ? 1 : 0}); !st) return st;
    return insert.run();
}

// Where an order and cart already have a row, the statement's OR IGNORE keeps it with its status,
// so a repeated sync does not put a file back to pending. Rows of carts that the order no longer
// has are not removed here.
Status add_file_rows(sql::Stmt& insert, std::string const& id,
                     std::vector<std::int64_t> const& carts, std::string const& now) {
    for (auto const cart : carts) {
        insert.reset();
        if (auto st = insert.bind_ref(1, std::string_view(id)); !st) return st;
        if (auto st = insert.bind(2, cart); !st) return st;
        if (auto st = insert.bind_ref(3, std::string_view(now)); !st) return st;
        if (auto st = insert.run(); !st) return st;
    }
    return {};
}

// now_utc as it is at each call, formatted again only when the second has changed.
class CurrentTime {
  public:
    // The reference points at the member text, which a call in a later second overwrites; use it
    // before calling again.
    std::string const& text() {
        auto const now = platform::clock::unix_now();
        if (now != seconds_) {
            seconds_ = now;
            text_ = platform::clock::format_utc(now);
        }
        return text_;
    }

  private:
    // No clock reading has this value, so the first call formats the text.
    std::int64_t seconds_ = std::numeric_limits<std::int64_t>::min();
    std::string text_;
};

// The order's name, carts and archive names from the row of get_basic's query.
Result<OrderBasic> read_basic(sql::Stmt const& row) {
    auto name = row.text(0);
    if (!name) return fail(name.error());
    auto carts = row.text(1);
    if (!carts) return fail(carts.error());
    auto raw = row.text(2);
    if (!raw) return fail(raw.error());

    OrderBasic basic;
    basic.name = std::move(*name);
    basic.carts = parse_carts(*carts);
    // Without exceptions, broken JSON gives a discarded value, which is not an object: the order
    // then comes back with its name and carts but without archive names.
    auto const details = json::ordered::parse(*raw, nullptr, /*allow_exceptions=*/false);
    if (details.is_object()) {
        if (auto it = details.find("file_name"); it != details.end() && it->is_string()) {
            basic.file_name = it->get<std::string>();
        }
        if (auto it = details.find("file_names"); it != details.end() && it->is_array()) {
            for (auto const& el : *it) {
                // Elements that are not strings are skipped, so the list can be shorter than the
                // stored array.
                if (el.is_string()) basic.file_names.push_back(el.get<std::string>());
            }
        }
    }
    return basic;
}

}  // namespace

Result<UpsertOutcome> upsert_orders(sqlite3* conn, std::vector<ApiOrder> const& orders,
                                    bool eligible) {
    return sql::in_transaction(conn, "BEGIN DEFERRED", [&]() -> Result<UpsertOutcome> {
        auto const now = now_utc();  // last_seen_at of the whole batch
        // A new order is written by an insert that leaves a stored one alone, so that only
        // stored orders are read and compared before they are overwritten: the first sync of
        // a store inserts every order it pages through.
        constexpr std::string_view kColumns =
            "INSERT INTO orders (id, name, created_at, deleted_at, size, total_photos, status, "
            "downloaded_at, license_id, license_name, carts, raw_json, last_seen_at, "
            "auto_eligible, print_eligible) "
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?14) ";
        static std::string const insert_text = std::string(kColumns) + "ON CONFLICT(id) DO NOTHING";
        // The update list leaves out auto_eligible and print_eligible, which both come from ?14. A
        // stored order therefore keeps its flags whatever `eligible` says, and a later sync cannot
        // undo reset_eligibility.
        static std::string const upsert_text =
            std::string(kColumns) +
            "ON CONFLICT(id) DO UPDATE SET name=?2, created_at=?3, deleted_at=?4, size=?5, "
            "total_photos=?6, status=?7, downloaded_at=?8, license_id=?9, license_name=?10, "
            "carts=?11, raw_json=?12, last_seen_at=?13";
        auto insert = sql::Stmt::prepare_cached(conn, insert_text);
        if (!insert) return fail(insert.error());
        auto select = sql::Stmt::prepare_cached(
            conn, "SELECT status, deleted_at, downloaded_at FROM orders WHERE id = ?1");
        if (!select) return fail(select.error());
        auto upsert = sql::Stmt::prepare_cached(conn, upsert_text);
        if (!upsert) return fail(upsert.error());
        auto files = sql::Stmt::prepare_cached(
            conn,
            "INSERT OR IGNORE INTO order_files(order_id, cart, status, updated_at) "
            "VALUES(?1, ?2, 'pending', ?3)");
        if (!files) return fail(files.error());

        UpsertOutcome out;
        // An order without carts is treated as one file under cart 0. Its carts text is then [0]
        // and it gets one file row, so the text and the rows agree.
        std::vector<std::int64_t> const whole_order{0};
        std::string carts_json;
        std::string raw_json;
        CurrentTime file_time;
        for (auto const& o : orders) {
            // Both branches are const lists that outlive the loop step, so this binds a reference
            // and copies nothing.
            auto const& carts = o.carts.empty() ? whole_order : o.carts;
            carts_text(carts, carts_json);
            raw_json_text(o, raw_json);
            if (auto st = write_order(*insert, o, carts_json, raw_json, now, eligible); !st) {
                return fail(st.error());
            }
            auto state = Stored::None;
            // SQLite reports here the rows changed by the latest completed write, and the insert's
            // DO NOTHING gives 0. It has to be read before any other write on this connection.
            if (sqlite3_changes(conn) == 0) {  // stored already
                auto const stored = compare_stored(*select, o);
                if (!stored) return fail(stored.error());
                state = *stored;
                // Runs for an unchanged order as well, because last_seen_at and the fields that
                // compare_stored ignores must still be brought up to date.
                if (auto st = write_order(*upsert, o, carts_json, raw_json, now, eligible); !st) {
                    return fail(st.error());
                }
            }
            // The file rows take the time at which they are written, not the batch's.
            if (auto st = add_file_rows(*files, o.id, carts, file_time.text()); !st) {
                return fail(st.error());
            }
            // An order found the same goes into neither list. An id that comes twice in a batch is
            // new the first time and, if its second entry has another status, is listed as changed
            // too.
            if (state == Stored::None) {
                out.new_ids.push_back(o.id);
            } else if (state == Stored::Changed) {
                out.changed_ids.push_back(o.id);
            }
        }
        return out;
    });
}

// Deleted orders are found as well, since the query looks at the id alone.
Result<std::optional<OrderBasic>> get_basic(sqlite3* conn, std::string_view order_id) {
    auto stmt = sql::Stmt::prepare(conn, "SELECT name, carts, raw_json FROM orders WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, order_id); !st) return fail(st.error());
    return stmt->first_row(read_basic);
}

Result<std::optional<std::string>> get_created_at(sqlite3* conn, std::string_view order_id) {
    auto stmt = sql::Stmt::prepare(conn, "SELECT created_at FROM orders WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, order_id); !st) return fail(st.error());
    return stmt->first_row(sql::read_text);
}

// Counts rows and not list entries: an id given twice counts once, and an order whose license_id
// is null matches no licence. A caller that compares the result with the length of `order_ids`
// needs distinct ids.
Result<std::int64_t> count_in_licenses(sqlite3* conn, std::vector<std::string> const& order_ids,
                                       std::vector<std::string> const& licenses) {
    auto const text =
        fmt::format("SELECT COUNT(*) FROM orders WHERE id IN ({}) AND license_id IN ({})",
                    sql::placeholders(order_ids.size()), sql::placeholders(licenses.size()));
    auto stmt = sql::Stmt::prepare(conn, text);
    if (!stmt) return fail(stmt.error());
    // The placeholders are numbered from left to right across both lists, so the ids must be bound
    // before the licences: with 2 ids and 3 licences, the licences take 3 to 5.
    int index = 1;
    for (auto const& id : order_ids) {
        if (auto st = stmt->bind(index++, id); !st) return fail(st.error());
    }
    for (auto const& id : licenses) {
        if (auto st = stmt->bind(index++, id); !st) return fail(st.error());
    }
    // COUNT(*) without grouping gives exactly one row, so an error is the one case to check for.
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return stmt->int64(0);
}

// BEGIN IMMEDIATE takes the write lock up front, so a competing writer is met at the start and not
// between the two updates. With both switches off nothing is changed.
Status reset_eligibility(sqlite3* conn, bool downloads, bool prints) {
    return sql::in_transaction(conn, "BEGIN IMMEDIATE", [&]() -> Status {
        if (downloads) {
            if (auto st = sql::exec(conn, "UPDATE orders SET auto_eligible = 0"); !st) return st;
        }
        if (prints) {
            if (auto st = sql::exec(conn, "UPDATE orders SET print_eligible = 0"); !st) return st;
        }
        return {};
    });
}

Result<std::map<std::string, std::string>> get_current_statuses(
    sqlite3* conn, std::vector<std::string> const& order_ids) {
    auto stmt = sql::Stmt::prepare(conn, "SELECT status FROM orders WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    std::map<std::string, std::string> out;
    for (auto const& id : order_ids) {
        stmt->reset();
        if (auto st = stmt->bind(1, std::string_view(id)); !st) return fail(st.error());
        auto status = stmt->first_row(sql::read_text);
        if (!status) return fail(status.error());
        // The Result holds an optional: the first star reaches the optional, which is empty when
        // the id has no row, and the second the text. An id given twice ends up as one entry.
        if (*status) out.insert_or_assign(id, std::move(**status));
    }
    return out;
}

Result<std::vector<std::string>> prune(sqlite3* conn, std::int64_t days) {
    // For 30 days the cut-off lies 30 * 86400 = 2592000 seconds back. With 0 days it is the
    // present second, which takes in every order created before it.
    auto const days_cutoff =
        platform::clock::format_utc(platform::clock::unix_now() - days * kDaySecs);
    auto const deleted_cutoff = platform::clock::format_utc(platform::clock::unix_now() - kDaySecs);
    return sql::in_transaction(conn, "BEGIN DEFERRED", [&]() -> Result<std::vector<std::string>> {
        auto select = sql::Stmt::prepare(conn,
                                         "SELECT id FROM orders WHERE created_at < ?1 OR "
                                         "(deleted_at IS NOT NULL AND deleted_at < ?2)");
        if (!select) return fail(select.error());
        if (auto st = select->bind(1, std::string_view(days_cutoff)); !st) return fail(st.error());
        if (auto st = select->bind(2, std::string_view(deleted_cutoff)); !st) {
            return fail(st.error());
        }
        // All ids are collected before the first delete, so the query is not still walking the
        // table while its rows disappear. The same list is the return value.
        auto ids = select->rows(sql::read_text);
        if (!ids) return fail(ids.error());

        // The order's own row goes last, so at no step are there file or local_meta rows left
        // behind by an order already removed.
        std::array<char const*, 3> const deletes = {
            "DELETE FROM order_files WHERE order_id = ?1",
            "DELETE FROM local_meta WHERE order_id = ?1",
            "DELETE FROM orders WHERE id = ?1",
        };
        std::vector<sql::Stmt> stmts;
        for (auto const* text : deletes) {
            auto s = sql::Stmt::prepare(conn, text);
            if (!s) return fail(s.error());
            stmts.push_back(std::move(*s));
        }
        for (auto const& id : *ids) {
            for (auto& s : stmts) {
                s.reset();
                if (auto st = s.bind(1, std::string_view(id)); !st) return fail(st.error());
                if (auto st = s.run(); !st) return fail(st.error());
            }
        }
        return ids;
    });
}

// Anything but an array, and any element as_i64 does not accept, gives [0], which is also what
// upsert_orders stores for an order without carts. One bad element discards the whole list, since
// a partial one would pass for the complete set. The text [] gives an empty list and not [0].
std::vector<std::int64_t> parse_carts(std::string_view text) {
    auto const parsed = json::ordered::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return {0};
    std::vector<std::int64_t> carts;
    carts.reserve(parsed.size());
    for (auto const& el : parsed) {
        auto const n = json::as_i64(el);
        if (!n) return {0};
        carts.push_back(*n);
    }
    return carts;
}

// A time equal to the cut-off is not expired, which matches the strict comparison in prune.
bool is_expired(std::string_view created_at, std::string_view cutoff) {
    return created_at < cutoff;
}

// ---- The licence selection ----

std::string license_filter(std::size_t n) {
    // No selection must add no condition at all: an IN over an empty list would match no order.
    if (n == 0) return {};
    // For n = 2 this adds two placeholders. The text begins with AND, so it has to follow another
    // condition in a query that names the orders table o.
    return fmt::format(" AND o.license_id IN ({})", sql::placeholders(n));
}

// `first` must be the number after the last parameter ahead of the filter, because SQLite gives a
// plain ? the next free number. With first = 3, two licences go to 3 and 4. The list must have the
// length that was passed to license_filter; an empty one binds nothing.
Status bind_licenses(sql::Stmt& stmt, int first, std::vector<std::string> const& licenses) {
    for (std::size_t i = 0; i < licenses.size(); ++i) {
        if (auto st = stmt.bind(first + static_cast<int>(i), licenses[i]); !st) return st;
    }
    return {};
}

}  // namespace nk::db::orders_repo
