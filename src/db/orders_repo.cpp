#include "db/orders_repo.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "config.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"

namespace nk::db::orders_repo {
namespace {

using api::types::ApiOrder;
using files_repo::FileView;

constexpr std::int64_t kDaySecs = 86400;
constexpr std::int64_t kMaxPageSize = 200;

json::ordered opt_json(std::optional<std::string> const& v) {
    return v ? json::ordered(*v) : json::ordered(nullptr);
}

json::ordered opt_json(std::optional<std::int64_t> const& v) {
    return v ? json::ordered(*v) : json::ordered(nullptr);
}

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
    bool const same =
        *status == o.status && *deleted == o.deleted_at && *downloaded == o.downloaded_at;
    return same ? Stored::Same : Stored::Changed;
}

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
    std::string const& text() {
        auto const now = platform::clock::unix_now();
        if (now != seconds_) {
            seconds_ = now;
            text_ = platform::clock::format_utc(now);
        }
        return text_;
    }

  private:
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
    auto const details = json::ordered::parse(*raw, nullptr, /*allow_exceptions=*/false);
    if (details.is_object()) {
        if (auto it = details.find("file_name"); it != details.end() && it->is_string()) {
            basic.file_name = it->get<std::string>();
        }
        if (auto it = details.find("file_names"); it != details.end() && it->is_array()) {
            for (auto const& el : *it) {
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
        std::vector<std::int64_t> const whole_order{0};
        std::string carts_json;
        std::string raw_json;
        CurrentTime file_time;
        for (auto const& o : orders) {
            auto const& carts = o.carts.empty() ? whole_order : o.carts;
            carts_text(carts, carts_json);
            raw_json_text(o, raw_json);
            if (auto st = write_order(*insert, o, carts_json, raw_json, now, eligible); !st) {
                return fail(st.error());
            }
            auto state = Stored::None;
            if (sqlite3_changes(conn) == 0) {  // stored already
                auto const stored = compare_stored(*select, o);
                if (!stored) return fail(stored.error());
                state = *stored;
                if (auto st = write_order(*upsert, o, carts_json, raw_json, now, eligible); !st) {
                    return fail(st.error());
                }
            }
            // The file rows take the time at which they are written, not the batch's.
            if (auto st = add_file_rows(*files, o.id, carts, file_time.text()); !st) {
                return fail(st.error());
            }
            if (state == Stored::None) {
                out.new_ids.push_back(o.id);
            } else if (state == Stored::Changed) {
                out.changed_ids.push_back(o.id);
            }
        }
        return out;
    });
}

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

Result<std::int64_t> count_in_licenses(sqlite3* conn, std::vector<std::string> const& order_ids,
                                       std::vector<std::string> const& licenses) {
    auto const text =
        fmt::format("SELECT COUNT(*) FROM orders WHERE id IN ({}) AND license_id IN ({})",
                    sql::placeholders(order_ids.size()), sql::placeholders(licenses.size()));
    auto stmt = sql::Stmt::prepare(conn, text);
    if (!stmt) return fail(stmt.error());
    int index = 1;
    for (auto const& id : order_ids) {
        if (auto st = stmt->bind(index++, id); !st) return fail(st.error());
    }
    for (auto const& id : licenses) {
        if (auto st = stmt->bind(index++, id); !st) return fail(st.error());
    }
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return stmt->int64(0);
}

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
        if (*status) out.insert_or_assign(id, std::move(**status));
    }
    return out;
}

Result<std::vector<std::string>> prune(sqlite3* conn, std::int64_t days) {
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
        auto ids = select->rows(sql::read_text);
        if (!ids) return fail(ids.error());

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

// ---- The licence selection ----

std::string license_filter(std::size_t n) {
    if (n == 0) return {};
    return fmt::format(" AND o.license_id IN ({})", sql::placeholders(n));
}

Status bind_licenses(sql::Stmt& stmt, int first, std::vector<std::string> const& licenses) {
    for (std::size_t i = 0; i < licenses.size(); ++i) {
        if (auto st = stmt.bind(first + static_cast<int>(i), licenses[i]); !st) return st;
    }
    return {};
}

// ---- The order list ----

nlohmann::ordered_json OrderView::to_json() const {
    json::ordered j = json::ordered::object();
    j["id"] = id;
    j["name"] = name;
    j["createdAt"] = created_at;
    j["status"] = status;
    j["size"] = size;
    j["totalPhotos"] = opt_json(total_photos);
    j["downloadedAt"] = opt_json(downloaded_at);
    j["licenseId"] = opt_json(license_id);
    j["licenseName"] = opt_json(license_name);
    j["carts"] = carts;
    json::ordered file_list = json::ordered::array();
    for (auto const& f : files) file_list.push_back(f.to_json());
    j["files"] = std::move(file_list);
    j["downloadState"] = download_state;
    j["cardPrintedAt"] = opt_json(card_printed_at);
    j["expired"] = expired;
    return j;
}

nlohmann::ordered_json OrdersPageView::to_json() const {
    json::ordered list = json::ordered::array();
    for (auto const& o : orders) list.push_back(o.to_json());
    json::ordered j = json::ordered::object();
    j["orders"] = std::move(list);
    j["total"] = total;
    return j;
}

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

std::string_view derive_download_state(std::vector<FileView> const& files,
                                       std::optional<std::string> const& downloaded_at) {
    auto any = [&](std::initializer_list<std::string_view> states) {
        return std::any_of(files.begin(), files.end(), [&](FileView const& f) {
            return std::find(states.begin(), states.end(), f.status) != states.end();
        });
    };
    auto all = [&](std::initializer_list<std::string_view> states) {
        return !files.empty() && std::all_of(files.begin(), files.end(), [&](FileView const& f) {
            return std::find(states.begin(), states.end(), f.status) != states.end();
        });
    };
    using namespace files_repo;
    if (any({kDownloading})) return "downloading";
    if (any({kExtracting})) return "extracting";
    if (any({kQueued})) return "queued";
    if (any({kThrottled})) return "throttled";
    if (any({kFailedRetryable, kFailedTerminal, kExtractFailed})) return "failed";
    if (all({kDone})) return "done";
    if (all({kDownloaded, kDone})) return "downloaded";
    if (downloaded_at) return "downloaded";
    return "none";
}

bool is_expired(std::string_view created_at, std::string_view cutoff) {
    return created_at < cutoff;
}

namespace {

struct Filter {
    std::string text;
    std::vector<std::string> params;
};

Filter build_filter(ListParams const& p) {
    Filter f{"WHERE deleted_at IS NULL", {}};
    if (p.status && !p.status->empty()) {
        f.text += " AND status = ?";
        f.params.push_back(*p.status);
    }
    if (p.license_id && !p.license_id->empty()) {
        f.text += " AND license_id = ?";
        f.params.push_back(*p.license_id);
    }
    if (!p.license_ids.empty()) {
        f.text += " AND license_id IN (" + sql::placeholders(p.license_ids.size()) + ")";
        f.params.insert(f.params.end(), p.license_ids.begin(), p.license_ids.end());
    }
    if (p.search && !p.search->empty()) {
        f.text += " AND name LIKE ?";
        f.params.push_back("%" + *p.search + "%");
    }
    if (p.only_not_downloaded) f.text += " AND downloaded_at IS NULL";
    return f;
}

Status bind_all(sql::Stmt& stmt, std::vector<std::string> const& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (auto st = stmt.bind(static_cast<int>(i + 1), std::string_view(params[i])); !st) {
            return st;
        }
    }
    return {};
}

Result<OrderView> read_order_row(sql::Stmt const& row) {
    OrderView o;
    auto id = row.text(0);
    if (!id) return fail(id.error());
    o.id = std::move(*id);
    auto name = row.text(1);
    if (!name) return fail(name.error());
    o.name = std::move(*name);
    auto created = row.text(2);
    if (!created) return fail(created.error());
    o.created_at = std::move(*created);
    auto status = row.text(3);
    if (!status) return fail(status.error());
    o.status = std::move(*status);
    auto size = row.int64(4);
    if (!size) return fail(size.error());
    o.size = *size;
    auto photos = row.int64_opt(5);
    if (!photos) return fail(photos.error());
    o.total_photos = *photos;
    auto downloaded = row.text_opt(6);
    if (!downloaded) return fail(downloaded.error());
    o.downloaded_at = std::move(*downloaded);
    auto license_id = row.text_opt(7);
    if (!license_id) return fail(license_id.error());
    o.license_id = std::move(*license_id);
    auto license_name = row.text_opt(8);
    if (!license_name) return fail(license_name.error());
    o.license_name = std::move(*license_name);
    auto carts = row.text(9);
    if (!carts) return fail(carts.error());
    o.carts = parse_carts(*carts);
    auto printed = row.text_opt(10);
    if (!printed) return fail(printed.error());
    o.card_printed_at = std::move(*printed);
    return o;
}

}  // namespace

Result<OrdersPageView> list(sqlite3* conn, ListParams const& params) {
    auto const limit = std::clamp<std::int64_t>(params.page_size, 1, kMaxPageSize);
    auto const skipped_pages = std::max<std::int64_t>(params.page, 1) - 1;
    // A huge page number lists nothing rather than overflowing the offset.
    auto const offset = skipped_pages > std::numeric_limits<std::int64_t>::max() / limit
                            ? std::numeric_limits<std::int64_t>::max()
                            : skipped_pages * limit;
    auto const filter = build_filter(params);

    OrdersPageView page;
    {
        auto count =
            sql::Stmt::prepare(conn, fmt::format("SELECT COUNT(*) FROM orders {}", filter.text));
        if (!count) return fail(count.error());
        if (auto st = bind_all(*count, filter.params); !st) return fail(st.error());
        auto row = count->step();
        if (!row) return fail(row.error());
        if (!*row) return fail(AppError::db("Query returned no rows"));
        auto total = count->int64(0);
        if (!total) return fail(total.error());
        page.total = *total;
    }

    auto select = sql::Stmt::prepare(
        conn,
        fmt::format("SELECT o.id, o.name, o.created_at, o.status, o.size, o.total_photos, "
                    "o.downloaded_at, o.license_id, o.license_name, o.carts, m.card_printed_at "
                    "FROM orders o LEFT JOIN local_meta m ON m.order_id = o.id {} "
                    "ORDER BY o.created_at DESC, o.id DESC LIMIT {} OFFSET {}",
                    filter.text, limit, offset));
    if (!select) return fail(select.error());
    if (auto st = bind_all(*select, filter.params); !st) return fail(st.error());

    auto files_stmt = files_repo::prepare_files_for_order(conn);
    if (!files_stmt) return fail(files_stmt.error());
    auto const cutoff = config::retention_cutoff();
    auto orders = select->rows([&](sql::Stmt const& row) -> Result<OrderView> {
        auto order = read_order_row(row);
        if (!order) return order;
        auto files = files_repo::files_for_order(*files_stmt, order->id);
        if (!files) return fail(files.error());
        order->files = std::move(*files);
        order->download_state =
            std::string(derive_download_state(order->files, order->downloaded_at));
        order->expired = is_expired(order->created_at, cutoff);
        return order;
    });
    if (!orders) return fail(orders.error());
    page.orders = std::move(*orders);
    return page;
}

}  // namespace nk::db::orders_repo
