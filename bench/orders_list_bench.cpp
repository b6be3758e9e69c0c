// Times orders_repo::list against the very statements it issues, run through bare
// sqlite3_prepare_v2/step into plain structs, on a store of 50,000 orders with 2 files each,
// then on one of 500,000 (how each cost grows with the store).
//
// Usage: orders_list_bench [folder]   (default: a fresh folder under /var/tmp, removed after)
// The folder must be on disk, not tmpfs: the point is the store as the application has it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/db.hpp"
#include "db/orders_list.hpp"
#include "db/orders_repo.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"

namespace {

using nk::db::Db;
using nk::db::orders_repo::ListParams;

// Each size must be a multiple of kBatch, because build_store always fills whole batches. run_all
// reads exactly these two entries, smaller first, to print the growth.
constexpr int kSizes[] = {50000, 500000};
constexpr int kBatch = 1000;
// Licences are drawn evenly, so a filter on one of them matches about 1 order in 25: some 2,000 of
// 50,000.
constexpr int kLicenses = 25;
constexpr int kWarmUps = 3;
// Keep this even and above zero: median averages the two middle values.
constexpr int kRuns = 30;

[[noreturn]] void die(std::string const& what) {
    std::fprintf(stderr, "orders_list_bench: %s\n", what.c_str());
    std::exit(1);
}

// Gives 3 to 8 lowercase letters. The letters are drawn as int because the standard distributions
// are not defined for char.
std::string word(std::mt19937& rng) {
    std::uniform_int_distribution<int> len(3, 8), letter('a', 'z');
    std::string w(static_cast<std::size_t>(len(rng)), ' ');
    for (auto& c : w) c = static_cast<char>(letter(rng));
    return w;
}

// Fills an empty store in batches, then spreads the file states with one SQL statement. The
// generator's seed is fixed, but dates count back from the current time and the file states come
// from SQLite's random(), so two stores are alike in shape, not byte for byte.
void build_store(Db const& db, int orders) {
    std::mt19937 rng(20260101);
    auto const now = nk::platform::clock::unix_now();
    // Creation times fall within the last 60 days, in seconds.
    std::uniform_int_distribution<std::int64_t> age(0, 60 * 86400);
    std::uniform_int_distribution<int> license(1, kLicenses), percent(0, 99);
    for (int first = 0; first < orders; first += kBatch) {
        std::vector<nk::api::types::ApiOrder> batch;
        for (int i = first; i < first + kBatch; ++i) {
            nk::api::types::ApiOrder o;
            // Ids run from 1000000 and keep seven digits even at 500,000 orders, so sorting them
            // as text gives the same order as sorting them as numbers.
            o.id = fmt::format("{}", 1000000 + i);
            o.name = word(rng) + " " + word(rng);
            // Makes the first letter a capital: 'k' - 'a' + 'A' is 'K'.
            o.name[0] = static_cast<char>(o.name[0] - 'a' + 'A');
            o.created_at = nk::platform::clock::format_utc(now - age(rng));
            o.status = percent(rng) < 70 ? "new" : "sent";
            o.size = 1000000 + i;
            o.total_photos = i % 40;
            auto const lic = license(rng);
            o.license_id = fmt::format("{}", lic);
            o.license_name = fmt::format("Shop {}", lic);
            // About 2 orders in 100 are marked deleted. The filter leaves them out, so the totals
            // in the report come out a little below the store's size.
            if (percent(rng) < 2) o.deleted_at = nk::platform::clock::format_utc(now - 3600);
            if (percent(rng) < 30) o.downloaded_at = o.created_at;
            o.carts = {1, 2};
            o.file_names = {o.id + "_1.zip", o.id + "_2.zip"};
            o.md5 = "d41d8cd98f00b204e9800998ecf8427e";
            batch.push_back(std::move(o));
        }
        // Each batch of 1,000 orders goes through one db.call, which also keeps just one batch in
        // memory at a time.
        auto r = db.call(
            [&](sqlite3* c) { return nk::db::orders_repo::upsert_orders(c, batch, false); });
        if (!r) die(r.error().message());
    }
    // Remainders 0 to 3 each set a status; 4 and 5 leave it, so about a third of the files keep
    // theirs. Every tenth order gets a local_meta row, which gives the LEFT JOIN both hits and
    // misses. ANALYZE comes last so that the planner's statistics describe the filled tables.
    auto r = db.call([](sqlite3* c) {
        return nk::db::sql::exec(
            c,
            "UPDATE order_files SET status = CASE abs(random()) % 6 WHEN 0 THEN 'done' "
            "WHEN 1 THEN 'downloaded' WHEN 2 THEN 'queued' WHEN 3 THEN 'failed_retryable' "
            "ELSE status END, bytes_total = 1000000, bytes_done = 500000;"
            "INSERT INTO local_meta(order_id, card_printed_at) "
            "SELECT id, created_at FROM orders WHERE CAST(id AS INTEGER) % 10 = 0;"
            "ANALYZE;");
    });
    if (!r) die(r.error().message());
}

// ---- The peer: the same statements with the bare C API ----

struct BareFile {
    // The fields stand in the column order of the order_files SELECT in bare_list, which fills
    // them by position; change both together.
    std::string order_id;
    std::int64_t cart = 0;
    std::string status;
    // Optional fields are those read with a NULL check; in the plain ones a NULL would turn into
    // an empty text or 0.
    std::optional<std::string> zip_path;
    std::optional<std::string> extracted_path;
    std::optional<std::int64_t> bytes_total;
    std::int64_t bytes_done = 0;
    std::int64_t attempts = 0;
    std::optional<std::string> next_retry_at;
    bool acked = false;
    std::optional<std::string> error;
};

// Filled by position from the main SELECT in bare_list, with files left empty until the inner
// query runs.
struct BareOrder {
    std::string id;
    std::string name;
    std::string created_at;
    std::string status;
    std::int64_t size = 0;
    std::optional<std::int64_t> total_photos;
    std::optional<std::string> downloaded_at;
    std::optional<std::string> license_id;
    std::optional<std::string> license_name;
    // Kept as the stored text; the bare side does not parse it.
    std::string carts;
    std::optional<std::string> card_printed_at;
    std::vector<BareFile> files;
};

struct BarePage {
    std::vector<BareOrder> orders;
    // Counts every order that matches the filter, not just those on this page.
    std::int64_t total = 0;
};

// The text is fetched before its length, because sqlite3_column_text may convert the value and so
// change the byte count. The copy is needed too: SQLite's pointer is valid only until the next
// step. NULL becomes an empty string.
std::string text(sqlite3_stmt* s, int col) {
    auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(s, col));
    return std::string(p != nullptr ? p : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

std::optional<std::string> text_opt(sqlite3_stmt* s, int col) {
    // The type is asked before the value is read, since a conversion by sqlite3_column_text would
    // make the answer unreliable.
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
    return text(s, col);
}

std::optional<std::int64_t> int_opt(sqlite3_stmt* s, int col) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, col);
}

// The caller must finalize the statement it gets. A failure to compile ends the program, so the
// result needs no check.
sqlite3_stmt* prepare(sqlite3* c, std::string const& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
        die(sqlite3_errmsg(c));
    }
    return s;
}

// The filter text and parameters list builds for these params.
std::pair<std::string, std::vector<std::string>> bare_filter(ListParams const& p) {
    // Each "?" is matched by one push onto params, in the same order, because bind_all binds by
    // position. Licence list {"7"} with search "ab" gives "... AND license_id IN (?) AND name LIKE
    // ?" and the values "7", "%ab%".
    std::string where = "WHERE deleted_at IS NULL";
    std::vector<std::string> params;
    // A filter that is set but empty counts as no filter, here and in the two like it below.
    if (p.status && !p.status->empty()) {
        where += " AND status = ?";
        params.push_back(*p.status);
    }
    if (p.license_id && !p.license_id->empty()) {
        where += " AND license_id = ?";
        params.push_back(*p.license_id);
    }
    // An empty list adds nothing, so all licences match.
    if (!p.license_ids.empty()) {
        where += " AND license_id IN (";
        for (std::size_t i = 0; i < p.license_ids.size(); ++i) {
            where += i == 0 ? "?" : ",?";
            params.push_back(p.license_ids[i]);
        }
        where += ")";
    }
    if (p.search && !p.search->empty()) {
        where += " AND name LIKE ?";
        // With a leading % the match can start anywhere in the name, so an ordinary index on name
        // cannot narrow the search.
        params.push_back("%" + *p.search + "%");
    }
    if (p.only_not_downloaded) where += " AND downloaded_at IS NULL";
    return {where, params};
}

BarePage bare_list(sqlite3* c, ListParams const& p) {
    // The page size is held to 1..200 and the page number to at least 1, so the offset cannot be
    // negative. Page 200 at 50 per page skips 199 * 50 = 9,950 orders.
    auto const limit = std::clamp<std::int64_t>(p.page_size, 1, 200);
    auto const offset = (std::max<std::int64_t>(p.page, 1) - 1) * limit;
    // The values are bound without copying, so params has to outlive both statements that use
    // them.
    auto const [where, params] = bare_filter(p);
    // Shared by the count and the page query, which carry the same filter text. SQLite numbers
    // parameters from 1, hence i + 1.
    auto bind_all = [&](sqlite3_stmt* s) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_STATIC);
        }
    };

    BarePage page;
    // The filter names its columns without a table alias, so the same text fits this query and the
    // join below.
    sqlite3_stmt* count = prepare(c, "SELECT COUNT(*) FROM orders " + where);
    bind_all(count);
    if (sqlite3_step(count) != SQLITE_ROW) die(sqlite3_errmsg(c));
    page.total = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);

    // Limit and offset are written in as numbers, which leaves the filter's values as the sole
    // parameters. The id breaks ties between equal creation times, so that pages have one definite
    // order.
    sqlite3_stmt* select = prepare(
        c, fmt::format("SELECT o.id, o.name, o.created_at, o.status, o.size, o.total_photos, "
                       "o.downloaded_at, o.license_id, o.license_name, o.carts, m.card_printed_at "
                       "FROM orders o LEFT JOIN local_meta m ON m.order_id = o.id {} "
                       "ORDER BY o.created_at DESC, o.id DESC LIMIT {} OFFSET {}",
                       where, limit, offset));
    bind_all(select);
    // Compiled once and run again for each order on the page; only the bound id changes.
    sqlite3_stmt* files =
        prepare(c,
                "SELECT order_id, cart, status, zip_path, extracted_path, bytes_total, bytes_done, "
                "attempts, next_retry_at, acked, error FROM order_files WHERE order_id = ?1 "
                "ORDER BY cart");
    // The last code is kept because the loop ends on an error as well as at the end of the rows;
    // SQLITE_DONE tells the two apart. The inner loop does the same with frc.
    int rc = 0;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        BareOrder o{text(select, 0),
                    text(select, 1),
                    text(select, 2),
                    text(select, 3),
                    sqlite3_column_int64(select, 4),
                    int_opt(select, 5),
                    text_opt(select, 6),
                    text_opt(select, 7),
                    text_opt(select, 8),
                    text(select, 9),
                    text_opt(select, 10),
                    {}};
        // A statement that has been stepped must be reset before it takes a new value. On the
        // first order this does nothing.
        sqlite3_reset(files);
        // Bound without a copy, so o.id must stay put while files is being stepped. o is moved
        // into the page only after that loop, and the next order binds its own id before stepping
        // again.
        sqlite3_bind_text(files, 1, o.id.data(), static_cast<int>(o.id.size()), SQLITE_STATIC);
        int frc = 0;
        while ((frc = sqlite3_step(files)) == SQLITE_ROW) {
            o.files.push_back(BareFile{text(files, 0), sqlite3_column_int64(files, 1),
                                       text(files, 2), text_opt(files, 3), text_opt(files, 4),
                                       int_opt(files, 5), sqlite3_column_int64(files, 6),
                                       sqlite3_column_int64(files, 7), text_opt(files, 8),
                                       sqlite3_column_int64(files, 9) != 0, text_opt(files, 10)});
        }
        if (frc != SQLITE_DONE) die(sqlite3_errmsg(c));
        page.orders.push_back(std::move(o));
    }
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(c));
    sqlite3_finalize(files);
    sqlite3_finalize(select);
    return page;
}

// ---- Timing ----

double median(std::vector<double> v) {
    // Averages the two middle values: with 30 runs, v[14] and v[15]. It is meant for an even,
    // non-empty list.
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs the two alternately, so that drift in the machine's load hits both alike; gives the
// median milliseconds of each.
std::pair<double, double> median_ms(std::function<void()> const& a,
                                    std::function<void()> const& b) {
    auto time = [](std::function<void()> const& f) {
        auto const t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    // These calls are not timed; they let the caches fill, so that the first measured runs do not
    // pay for cold reads.
    for (int i = 0; i < kWarmUps; ++i) {
        a();
        b();
    }
    std::vector<double> ta, tb;
    // Equal positions in the two lists were measured right after one another.
    for (int i = 0; i < kRuns; ++i) {
        ta.push_back(time(a));
        tb.push_back(time(b));
    }
    return {median(ta), median(tb)};
}

struct Case {
    char const* name;
    ListParams params;
};

struct Figures {
    // An owned string, because the figures outlive the cases they were measured from.
    std::string name;
    double list_ms = 0;
    double bare_ms = 0;
};

// Builds a fresh store of the given size, checks that both sides list the same page, then times
// them case by case. The figures come back in the order of the cases, which run_all relies on when
// it pairs the two sizes.
std::vector<Figures> run(std::filesystem::path const& folder, int orders) {
    auto const path = folder / "nk-downloader.db";
    std::error_code ec;
    // The write-ahead log and shared-memory file go with the database; a log left from an earlier
    // store must not meet a new one. Files that do not exist are no error here.
    for (auto const* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path.string() + suffix, ec);
    }

    auto db = Db::open(path);
    if (!db) die(db.error().message());
    auto const t0 = std::chrono::steady_clock::now();
    build_store(*db, orders);
    auto const built = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fmt::print("store: {} ({} orders, 2 files each, built in {:.1f} s)\n", path.string(), orders,
               built);

    // All cases list 50 orders per page and differ only in page, search text and licences.
    auto params = [](std::int64_t page, std::optional<std::string> search,
                     std::vector<std::string> licenses) {
        ListParams p;
        p.page = page;
        p.page_size = 50;
        p.search = std::move(search);
        p.license_ids = std::move(licenses);
        return p;
    };
    std::vector<Case> const cases = {
        {"page 1", params(1, std::nullopt, {})},
        {"page 200", params(200, std::nullopt, {})},
        {"search \"ab\"", params(1, "ab", {})},
        {"one licence", params(1, std::nullopt, {"7"})},
    };

    fmt::print("{:<14} {:>8} {:>7} {:>12} {:>12} {:>7}\n", "case", "total", "listed", "list ms",
               "bare ms", "ratio");
    // Turns false at the first case above the limit and stays so; it decides the printed verdict,
    // not the exit code.
    bool within = true;
    std::vector<Figures> figures;
    for (auto const& c : cases) {
        // Both sides go through db->call, so whatever that call costs falls on both.
        auto const ours =
            db->call([&](sqlite3* conn) { return nk::db::orders_repo::list(conn, c.params); });
        if (!ours) die(ours.error().message());
        auto const peer = db->call([&](sqlite3* conn) { return bare_list(conn, c.params); });
        if (!peer) die(peer.error().message());
        // Both must see the same page, or the comparison means nothing.
        bool same = ours->total == peer->total && ours->orders.size() == peer->orders.size();
        // Compares ids in order and the number of files of each order, not the other columns. The
        // sizes were compared first, so the index is valid in both lists.
        for (std::size_t i = 0; same && i < ours->orders.size(); ++i) {
            same = ours->orders[i].id == peer->orders[i].id &&
                   ours->orders[i].files.size() == peer->orders[i].files.size();
        }
        if (!same) die(fmt::format("{}: list and the bare statements disagree", c.name));

        // Each timed call also destroys its page before the clock stops, so freeing the strings
        // counts for both sides.
        auto const [list_ms, bare_ms] = median_ms(
            [&] {
                auto r = db->call(
                    [&](sqlite3* conn) { return nk::db::orders_repo::list(conn, c.params); });
                if (!r) die(r.error().message());
            },
            [&] {
                auto r = db->call([&](sqlite3* conn) { return bare_list(conn, c.params); });
                if (!r) die(r.error().message());
            });
        auto const ratio = list_ms / bare_ms;
        // Exactly 1.5 still passes: 3.0 ms against 2.0 ms meets the target.
        within = within && ratio <= 1.5;
        figures.push_back({c.name, list_ms, bare_ms});
        fmt::print("{:<14} {:>8} {:>7} {:>12.3f} {:>12.3f} {:>6.2f}x\n", c.name, ours->total,
                   ours->orders.size(), list_ms, bare_ms, ratio);
    }
    fmt::print("target: list within 1.5x of the bare statements: {}\n", within ? "met" : "NOT met");
    std::fflush(stdout);
    return figures;
}

// Both sizes, then how each case's cost grew with ten times the store.
int run_all(std::filesystem::path const& folder) {
    std::vector<std::vector<Figures>> sized;
    // Both runs use the same file name, so the second replaces the first store and only one is on
    // the disk at a time.
    for (int const orders : kSizes) sized.push_back(run(folder, orders));
    fmt::print("growth from {} to {} orders:\n{:<14} {:>12} {:>12}\n", kSizes[0], kSizes[1], "case",
               "list", "bare");
    // Divides the large store's time by the small one's: 2 ms growing to 6 ms prints 3.00x,
    // against ten times the orders.
    for (std::size_t i = 0; i < sized[0].size(); ++i) {
        fmt::print("{:<14} {:>11.2f}x {:>11.2f}x\n", sized[0][i].name,
                   sized[1][i].list_ms / sized[0][i].list_ms,
                   sized[1][i].bare_ms / sized[0][i].bare_ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A folder given by the user is kept along with the last store built in it; run first deletes
    // any nk-downloader.db already there.
    if (argc > 1) return run_all(argv[1]);
    std::string tmpl = "/var/tmp/nk-orders-list-bench-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so the same string names the folder for run_all and
    // for the removal.
    if (mkdtemp(tmpl.data()) == nullptr) die("cannot create a folder under /var/tmp");
    int const rc = run_all(tmpl);
    std::error_code ec;
    // run has closed its database by now, and a failure to remove the folder does not change the
    // exit code.
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
