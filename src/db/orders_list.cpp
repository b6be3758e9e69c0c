/*
 * Produces one page of the order list together with the total behind it, and turns both into JSON.
 * The request's filters become one WHERE clause with bound values, shared by the counting query
 * and the page query. For each order on the page its file rows are then read through a statement
 * prepared once, and the order's overall download state is derived from them. Orders marked as
 * deleted are left out of both the page and the total.
 */
#include "db/orders_list.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "config.hpp"
#include "db/orders_repo.hpp"
#include "db/sqlite.hpp"
#include "platform/json.hpp"

namespace nk::db::orders_repo {
namespace {

using files_repo::FileView;

// Also bounds the work behind a page, as list runs one file query for each order on it.
constexpr std::int64_t kMaxPageSize = 200;

json::ordered opt_json(std::optional<std::string> const& v) {
    return v ? json::ordered(*v) : json::ordered(nullptr);
}

json::ordered opt_json(std::optional<std::int64_t> const& v) {
    return v ? json::ordered(*v) : json::ordered(nullptr);
}

}  // namespace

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
    // Created as an array up front so that an order without files gives [] and not null.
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

// Sums up the files in one word; the checks run from most to least urgent and the first match
// wins. One "done" and one "downloading" file give "downloading"; one "done" and one
// "extract_failed" give "failed". The returned views point at string literals, so they outlive the
// arguments.
std::string_view derive_download_state(std::vector<FileView> const& files,
                                       std::optional<std::string> const& downloaded_at) {
    auto any = [&](std::initializer_list<std::string_view> states) {
        return std::any_of(files.begin(), files.end(), [&](FileView const& f) {
            return std::find(states.begin(), states.end(), f.status) != states.end();
        });
    };
    auto all = [&](std::initializer_list<std::string_view> states) {
        // std::all_of is true for an empty range; without the first test an order with no file
        // rows would count as "done".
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
    // Must precede the next check, whose wider set also accepts files that are all "done". A mix
    // of "done" and "downloaded" falls through to "downloaded".
    if (all({kDone})) return "done";
    if (all({kDownloaded, kDone})) return "downloaded";
    // Reached when there are no file rows or when some are, for example, "pending" or "canceled";
    // the order's own download time then decides.
    if (downloaded_at) return "downloaded";
    return "none";
}

namespace {

// `params` holds the values for the question marks in `text`, in the same order; whoever extends
// one must extend the other at the same place.
struct Filter {
    std::string text;
    std::vector<std::string> params;
};

// Column names carry no table prefix so that the clause fits both the plain count and the join
// with `local_meta`. That works while `local_meta` has no column of the same name; one called
// `status`, say, would make the page query ambiguous.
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
    // An empty list means no restriction, not "match nothing". With three ids the clause gains
    // three placeholders and three values.
    if (!p.license_ids.empty()) {
        f.text += " AND license_id IN (" + sql::placeholders(p.license_ids.size()) + ")";
        f.params.insert(f.params.end(), p.license_ids.begin(), p.license_ids.end());
    }
    if (p.search && !p.search->empty()) {
        f.text += " AND name LIKE ?";
        // The percent signs are part of the bound value, so the search text may stand anywhere in
        // the name.
        f.params.push_back("%" + *p.search + "%");
    }
    if (p.only_not_downloaded) f.text += " AND downloaded_at IS NULL";
    return f;
}

// SQLite numbers parameters from 1, so params[0] goes to parameter 1.
Status bind_all(sql::Stmt& stmt, std::vector<std::string> const& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (auto st = stmt.bind(static_cast<int>(i + 1), std::string_view(params[i])); !st) {
            return st;
        }
    }
    return {};
}

// Positions follow the SELECT in list, and the two must change together. The files, download state
// and expiry are not columns of that query; list fills them in afterwards.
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
    // NULL both when the card has no print time and when the LEFT JOIN found no `local_meta` row
    // for the order.
    auto printed = row.text_opt(10);
    if (!printed) return fail(printed.error());
    o.card_printed_at = std::move(*printed);
    return o;
}

}  // namespace

Result<OrdersPageView> list(sqlite3* conn, ListParams const& params) {
    // A page size of 0 becomes 1 and 500 becomes 200. The lower bound also keeps the division
    // below from dividing by zero.
    auto const limit = std::clamp<std::int64_t>(params.page_size, 1, kMaxPageSize);
    // Pages count from 1, and anything lower is treated as the first. Raising the value before
    // subtracting keeps even the smallest integer from overflowing. Page 3 with a limit of 50
    // skips 2 pages, an offset of 100.
    auto const skipped_pages = std::max<std::int64_t>(params.page, 1) - 1;
    // A huge page number lists nothing rather than overflowing the offset.
    auto const offset = skipped_pages > std::numeric_limits<std::int64_t>::max() / limit
                            ? std::numeric_limits<std::int64_t>::max()
                            : skipped_pages * limit;
    auto const filter = build_filter(params);

    OrdersPageView page;
    {
        // The count leaves out the join: `order_id` is the primary key of `local_meta`, so the
        // LEFT JOIN adds at most one match per order and cannot change the number of rows.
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

    // The id breaks ties between equal creation times; without it such orders could repeat or go
    // missing across pages. Limit and offset are integers computed above, so they are written into
    // the text, while the filter values stay bound.
    auto select = sql::Stmt::prepare(
        conn,
        fmt::format("SELECT o.id, o.name, o.created_at, o.status, o.size, o.total_photos, "
                    "o.downloaded_at, o.license_id, o.license_name, o.carts, m.card_printed_at "
                    "FROM orders o LEFT JOIN local_meta m ON m.order_id = o.id {} "
                    "ORDER BY o.created_at DESC, o.id DESC LIMIT {} OFFSET {}",
                    filter.text, limit, offset));
    if (!select) return fail(select.error());
    if (auto st = bind_all(*select, filter.params); !st) return fail(st.error());

    // A statement of its own, because it is reset and run again for each order while `select` is
    // still stepping through its rows.
    auto files_stmt = files_repo::prepare_files_for_order(conn);
    if (!files_stmt) return fail(files_stmt.error());
    // Taken once so that all orders on the page are measured against the same moment.
    auto const cutoff = config::retention_cutoff();
    auto orders = select->rows([&](sql::Stmt const& row) -> Result<OrderView> {
        auto order = read_order_row(row);
        if (!order) return order;
        auto files = files_repo::files_for_order(*files_stmt, order->id);
        // A failed file read fails the whole page instead of showing the order with an empty file
        // list.
        if (!files) return fail(files.error());
        order->files = std::move(*files);
        // Needs the files assigned just above; run earlier, it would see an empty list and judge
        // by `downloaded_at` alone.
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
