/*
 * Checks how stored orders come back as pages: page arithmetic, sort order, filters, the derived
 * download state, the JSON text and the expiry flag. Rows go in through upsert_orders, get values
 * the helper cannot set through raw SQL, and are read back with orders_repo::list on the same
 * connection. Most rules live in case tables that pair parameters with the expected ids or counts,
 * so a new rule is usually one more row. derive_download_state and is_expired are also called
 * directly, as they take all their input as arguments.
 */
#include <gtest/gtest.h>

#include "support/memory_store.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "db/migrations.hpp"
#include "db/orders_list.hpp"
#include "db/orders_repo.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"

namespace nk::db {
namespace {

using orders_repo::ListParams;
using Ids = std::vector<std::string>;

// Fills ListParams by position, so the arguments must follow the order of its members. The closing
// {} selects no licences; a test that needs a selection sets license_ids on the result.
ListParams make(std::int64_t page, std::int64_t size, std::optional<std::string> status = {},
                std::optional<std::string> license = {}, std::optional<std::string> search = {},
                bool only = false) {
    return ListParams{page, size, std::move(status), std::move(license), std::move(search),
                      only, {}};
}

// ---- Listing ----

class OrdersList : public test::MemoryStore {
  protected:
    // The defaults describe a plain new order, so a test names only the fields it depends on.
    // Designated initialisers have to follow the declaration order here.
    struct Order {
        std::string id;
        std::string created_at = "2026-01-01 00:00:00";
        std::string name = "Order";
        std::string status = "new";
        std::optional<std::string> license_id = std::nullopt;
        std::optional<std::string> license_name = std::nullopt;
        std::optional<std::string> downloaded_at = std::nullopt;
        std::optional<std::string> deleted_at = std::nullopt;
    };

    // No carts are set, yet the upsert still creates one pending file row for cart 0, which later
    // tests count on. A failed ASSERT leaves only this helper, not the calling test.
    void add(Order const& o) {
        api::types::ApiOrder a;
        a.id = o.id;
        a.name = o.name;
        a.created_at = o.created_at;
        a.status = o.status;
        a.license_id = o.license_id;
        a.license_name = o.license_name;
        a.downloaded_at = o.downloaded_at;
        a.deleted_at = o.deleted_at;
        auto r = orders_repo::upsert_orders(conn, {a}, true);
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }

    // On an error this records a failure and hands back an empty page, so the test goes on; check
    // the size before indexing into orders.
    orders_repo::OrdersPageView list(ListParams const& p) {
        auto r = orders_repo::list(conn, p);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.value_or(orders_repo::OrdersPageView{});
    }

    // Keeps the order of the page, so one comparison checks both which orders were selected and
    // how they were sorted.
    static Ids ids(orders_repo::OrdersPageView const& page) {
        Ids out;
        for (auto const& o : page.orders) out.push_back(o.id);
        return out;
    }
};

// count is the number of orders on the page itself; the total is the same 205 in each case and is
// checked apart from it.
struct PageCase {
    char const* name;
    ListParams params;
    std::size_t count;
    std::string first;  // empty: no order listed
};

TEST_F(OrdersList, PagesAreClampedAndNumberedFromOne) {
    // o000 oldest ... o204 newest
    for (int i = 0; i < 205; ++i) {
        // Minute i of the day gives each order its own time, such as 03:24:00 for o204, so the
        // sort never has to fall back on the id.
        add({.id = fmt::format("o{:03}", i),
             .created_at = fmt::format("2026-01-01 {:02}:{:02}:00", i / 60, i % 60)});
    }
    // With a page of 200, skipping (max - 1) * 200 rows does not fit in 64 bits; with a page of 1
    // the product still fits. Both have to give an empty page.
    auto const max = std::numeric_limits<std::int64_t>::max();
    // Newest first, page 3 of 10 skips o204 to o185 and starts at o184. A size of 500 becomes 200,
    // so its second page holds the remaining five, o004 to o000. A size of -1 becomes 1, so page 2
    // is o203 alone.
    std::vector<PageCase> const cases = {
        {"nothing given: one order", make(0, 0), 1, "o204"},
        {"page 0 is page 1", make(0, 10), 10, "o204"},
        {"page 1", make(1, 10), 10, "o204"},
        {"negative page is page 1", make(-5, 10), 10, "o204"},
        {"page 3 skips 20", make(3, 10), 10, "o184"},
        {"size above 200 gives 200", make(1, 500), 200, "o204"},
        {"second page of 200", make(2, 500), 5, "o004"},
        {"negative size gives 1", make(2, -1), 1, "o203"},
        {"past the end", make(100, 10), 0, ""},
        {"huge page", make(max, 200), 0, ""},
        {"huge page, size 1", make(max, 1), 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const page = list(c.params);
        // The total does not depend on the page: it stays 205 even past the end, where no order is
        // listed.
        EXPECT_EQ(page.total, 205);
        ASSERT_EQ(page.orders.size(), c.count);
        if (c.count > 0) {
            EXPECT_EQ(page.orders.front().id, c.first);
        }
    }
}

// Ids compare as text, so of the two orders with the same time "9" comes before "10" in descending
// order.
TEST_F(OrdersList, NewestFirstAndEqualTimesByIdDescending) {
    add({.id = "10", .created_at = "2026-01-02 00:00:00"});
    add({.id = "9", .created_at = "2026-01-02 00:00:00"});
    add({.id = "b", .created_at = "2026-01-03 00:00:00"});
    add({.id = "a", .created_at = "2026-01-01 00:00:00"});
    EXPECT_EQ(ids(list(make(1, 10))), (Ids{"b", "9", "10", "a"}));
}

struct FilterCase {
    char const* name;
    ListParams params;
    Ids expected;
};

TEST_F(OrdersList, FiltersCombineAndDeletedOrdersNeverShow) {
    // Creation times fall as the ids rise, so newest first lists the ids in ascending order and
    // the expected lists below read naturally.
    add({.id = "1",
         .created_at = "2026-01-06 00:00:00",
         .name = "ABC wedding",
         .status = "new",
         .license_id = "7",
         .license_name = "Shop"});
    // Holds "ab" in the licence name but not in its own name, which shows that the search leaves
    // licence names out.
    add({.id = "2",
         .created_at = "2026-01-05 00:00:00",
         .name = "xyz",
         .status = "sent",
         .license_id = "7",
         .license_name = "ab shop",
         .downloaded_at = "2026-01-05 01:00:00"});
    add({.id = "3",
         .created_at = "2026-01-04 00:00:00",
         .name = "a1c",
         .status = "new",
         .license_id = "8"});
    // Would match status "new", licence "7" and the search "abc"; deleted_at alone keeps it out of
    // the results.
    add({.id = "4",
         .created_at = "2026-01-03 00:00:00",
         .name = "abc deleted",
         .status = "new",
         .license_id = "7",
         .deleted_at = "2026-01-03 05:00:00"});
    // Has no licence, so any licence filter drops it. The search "0%o" finds "50% off" only if the
    // percent is a wildcard: taken literally, the space before "off" would break the match.
    add({.id = "5", .created_at = "2026-01-02 00:00:00", .name = "50% off", .status = "new"});

    // Takes the parameters by value and returns the changed copy, so it can wrap make() inside the
    // table.
    auto with = [](ListParams p, std::vector<std::string> selected) {
        p.license_ids = std::move(selected);
        return p;
    };
    std::vector<FilterCase> const cases = {
        {"no filter", make(1, 50), {"1", "2", "3", "5"}},
        {"empty texts filter nothing", make(1, 50, "", "", ""), {"1", "2", "3", "5"}},
        {"status", make(1, 50, "new"), {"1", "3", "5"}},
        {"status is exact", make(1, 50, "NEW"), {}},
        {"licence", make(1, 50, std::nullopt, "7"), {"1", "2"}},
        {"selected licences", with(make(1, 50), {"8", "7"}), {"1", "2", "3"}},
        {"licence and selected both hold",
         with(make(1, 50, std::nullopt, "7"), {"7", "8"}),
         {"1", "2"}},
        {"licence outside the selection", with(make(1, 50, std::nullopt, "7"), {"8"}), {}},
        {"search ignores ASCII case, name only",
         make(1, 50, std::nullopt, std::nullopt, "ab"),
         {"1"}},
        {"underscore is any one character",
         make(1, 50, std::nullopt, std::nullopt, "a_c"),
         {"1", "3"}},
        {"percent is a wildcard", make(1, 50, std::nullopt, std::nullopt, "0%o"), {"5"}},
        {"search is not trimmed", make(1, 50, std::nullopt, std::nullopt, " xyz"), {}},
        {"only not downloaded",
         make(1, 50, std::nullopt, std::nullopt, std::nullopt, true),
         {"1", "3", "5"}},
        {"all together", with(make(1, 50, "new", "7", "abc", true), {"7"}), {"1"}},
        {"quote in a value is data", make(1, 50, "x' OR '1'='1"), {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const page = list(c.params);
        EXPECT_EQ(ids(page), c.expected);
        // At most four orders match and the page holds 50, so here the total has to equal the
        // number listed.
        EXPECT_EQ(page.total, static_cast<std::int64_t>(c.expected.size()));
    }
    // total counts every match, not only the page.
    auto const small = list(make(1, 1));
    EXPECT_EQ(small.orders.size(), 1u);
    EXPECT_EQ(small.total, 4);
}

struct StateCase {
    std::vector<std::string_view> files;
    bool downloaded_at;
    std::string_view expected;
};

// An active or failed file decides the state even when others are done. "done" needs every file
// done, and done mixed with downloaded gives "downloaded". When no file rule applies, as with done
// plus canceled, downloaded_at chooses between "downloaded" and "none".
TEST(DownloadState, FirstMatchingRuleWins) {
    std::vector<StateCase> const cases = {
        {{}, false, "none"},
        {{}, true, "downloaded"},
        {{"done", "downloading", "extracting"}, false, "downloading"},
        {{"queued", "extracting"}, false, "extracting"},
        {{"throttled", "extracting"}, false, "extracting"},
        {{"done", "queued"}, false, "queued"},
        {{"throttled", "failed_terminal"}, false, "throttled"},
        {{"done", "failed_terminal"}, false, "failed"},
        {{"failed_retryable"}, true, "failed"},
        {{"extract_failed", "pending"}, false, "failed"},
        {{"done", "done"}, false, "done"},
        {{"done", "downloaded"}, false, "downloaded"},
        {{"downloaded"}, false, "downloaded"},
        {{"done", "canceled"}, false, "none"},
        {{"done", "canceled"}, true, "downloaded"},
        {{"pending"}, false, "none"},
        {{"pending"}, true, "downloaded"},
    };
    for (auto const& c : cases) {
        std::vector<files_repo::FileView> files;
        // The cases have no names, so the joined statuses identify a failing one.
        std::string trace;
        for (auto const s : c.files) {
            files_repo::FileView f;
            f.status = std::string(s);
            files.push_back(f);
            trace += std::string(s) + " ";
        }
        SCOPED_TRACE(trace + (c.downloaded_at ? "with downloaded_at" : "without downloaded_at"));
        std::optional<std::string> const at =
            c.downloaded_at ? std::optional<std::string>("2026-01-01 00:00:00") : std::nullopt;
        EXPECT_EQ(orders_repo::derive_download_state(files, at), c.expected);
    }
}

TEST_F(OrdersList, OrderViewCarriesFilesStateCardAndEveryKey) {
    // The years 2099 and 2000 keep the expired flags at false and true without depending on the
    // day the test runs.
    add({.id = "o1",
         .created_at = "2099-01-01 00:00:00",
         .name = "Wedding",
         .status = "ready",
         .license_id = "7",
         .license_name = "Shop"});
    add({.id = "o2",
         .created_at = "2000-01-01 00:00:00",
         .name = "Old",
         .downloaded_at = "2000-01-02 00:00:00"});
    exec("UPDATE orders SET total_photos = 12, size = 99, carts = '[0,1]' WHERE id = 'o1'");
    // Unreadable carts do not fail the listing; the expected JSON shows them read as [0].
    exec("UPDATE orders SET carts = 'garbage' WHERE id = 'o2'");
    // Only cart 1 is inserted, because add already made the pending row for cart 0. Pending plus
    // queued then gives the state "queued".
    exec(
        "INSERT INTO order_files(order_id, cart, status, updated_at) "
        "VALUES('o1', 1, 'queued', '2026-01-01 00:00:00')");
    // Without file rows the state of o2 rests on downloaded_at alone.
    exec("DELETE FROM order_files WHERE order_id = 'o2'");
    exec("INSERT INTO local_meta(order_id, card_printed_at) VALUES('o1', '2026-01-09 08:00:00')");

    auto const page = list(make(1, 10));
    // Comparing the whole text pins the key order too, and that absent values are written as null
    // instead of being left out.
    EXPECT_EQ(
        page.to_json().dump(),
        R"({"orders":[)"
        R"({"id":"o1","name":"Wedding","createdAt":"2099-01-01 00:00:00","status":"ready",)"
        R"("size":99,"totalPhotos":12,"downloadedAt":null,"licenseId":"7","licenseName":"Shop",)"
        R"("carts":[0,1],"files":[)"
        R"({"orderId":"o1","cart":0,"status":"pending","zipPath":null,"extractedPath":null,)"
        R"("bytesTotal":null,"bytesDone":0,"attempts":0,"nextRetryAt":null,"acked":false,)"
        R"("error":null},)"
        R"({"orderId":"o1","cart":1,"status":"queued","zipPath":null,"extractedPath":null,)"
        R"("bytesTotal":null,"bytesDone":0,"attempts":0,"nextRetryAt":null,"acked":false,)"
        R"("error":null}],)"
        R"("downloadState":"queued","cardPrintedAt":"2026-01-09 08:00:00","expired":false},)"
        R"({"id":"o2","name":"Old","createdAt":"2000-01-01 00:00:00","status":"new","size":0,)"
        R"("totalPhotos":null,"downloadedAt":"2000-01-02 00:00:00","licenseId":null,)"
        R"("licenseName":null,"carts":[0],"files":[],"downloadState":"downloaded",)"
        R"("cardPrintedAt":null,"expired":true}],"total":2})");
}

TEST_F(OrdersList, ExpiredStartsOneSecondBeforeTheCutOff) {
    EXPECT_FALSE(orders_repo::is_expired("2026-03-01 00:00:05", "2026-03-01 00:00:05"));
    EXPECT_TRUE(orders_repo::is_expired("2026-03-01 00:00:04", "2026-03-01 00:00:05"));
    EXPECT_FALSE(orders_repo::is_expired("2026-03-01 00:00:06", "2026-03-01 00:00:05"));

    // Through the list itself, with the cut-off of the moment; retried when the clock ticks
    // over a second between reading the cut-off and listing.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // An earlier attempt may have left its two orders behind.
        exec("DELETE FROM orders; DELETE FROM order_files");
        auto const cutoff = config::retention_cutoff();
        auto const secs = platform::clock::parse_utc(cutoff);
        ASSERT_TRUE(secs.has_value());
        add({.id = "at", .created_at = cutoff});
        add({.id = "before", .created_at = platform::clock::format_utc(*secs - 1)});
        auto const page = list(make(1, 10));
        // If the cut-off moved on, the listing may have used the later one, and "at" would rightly
        // count as expired. Such a round proves nothing and is repeated.
        if (config::retention_cutoff() != cutoff) continue;
        ASSERT_EQ(ids(page), (Ids{"at", "before"}));
        EXPECT_FALSE(page.orders[0].expired);
        EXPECT_TRUE(page.orders[1].expired);
        return;
    }
    FAIL() << "the clock kept moving";
}

TEST_F(OrdersList, AnUnreadableFileRowFailsTheWholePage) {
    add({.id = "o1"});
    // SQLite stores the text although a number is expected there, so the trouble appears only when
    // the row is read.
    exec("UPDATE order_files SET bytes_done = 'many'");
    // Calls the repository directly, as the list helper would report the expected error as a
    // failure.
    auto r = orders_repo::list(conn, make(1, 10));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(AppError::Kind::Db));
}

}  // namespace
}  // namespace nk::db
