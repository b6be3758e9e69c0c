/*
 * Checks how orders are written, read back and removed: sorting a batch into new and changed ids,
 * the stored columns and file rows, eligibility flags, licence selection and pruning. Tests call
 * the repository on the fixture's connection and then inspect the tables with plain SQL, so they
 * pin what is stored and not only what is returned. Triggers that raise an error or slow an insert
 * down force cases that ordinary data cannot reach, such as a batch that fails halfway. Tests that
 * loop over cases on shared tables empty them first, so that no case sees the rows of the one
 * before.
 */
#include "db/orders_repo.hpp"

#include <gtest/gtest.h>

#include "support/memory_store.hpp"
#include "support/sql_rows.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "platform/clock.hpp"

namespace nk::db {
namespace {

using api::types::ApiOrder;
using Ids = std::vector<std::string>;

// Builds an order with no licence, carts or archive details. created_at is a fixed date, so tests
// that depend on age replace it.
ApiOrder order(std::string const& id, std::string const& status = "new") {
    ApiOrder o;
    o.id = id;
    o.name = "Order " + id;
    o.created_at = "2026-01-01 10:00:00";
    o.status = status;
    return o;
}

// Gives the time in the text form the store uses, so it can be compared with stored times as it
// is.
std::string ago(std::int64_t secs) {
    return platform::clock::format_utc(platform::clock::unix_now() - secs);
}

class OrdersRepo : public test::MemoryStore {
  protected:
    // Expects a single row, with its columns joined by "|" and NULL spelled out. Any other number
    // of rows returns text such as "<0 rows>", which fails the comparison and shows the count.
    std::string one(std::string const& select) {
        auto r = rows(select);
        return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
    }

    // A failed upsert is recorded as a test failure and yields an empty outcome, so the test
    // continues. eligible sets the two automation flags of orders stored for the first time.
    orders_repo::UpsertOutcome upsert(std::vector<ApiOrder> const& orders, bool eligible = true) {
        auto r = orders_repo::upsert_orders(conn, orders, eligible);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.value_or(orders_repo::UpsertOutcome{});
    }
};

TEST_F(OrdersRepo, UpsertSortsIdsIntoNewAndChangedInInputOrder) {
    auto a = order("a"), b = order("b"), c = order("c"), d = order("d"), s = order("s");
    b.deleted_at = "2026-01-02 00:00:00";
    c.downloaded_at = "2026-01-03 00:00:00";
    auto const first = upsert({a, b, c, d, s});
    // The first sight of an order makes it new, even when it arrives already deleted, like b, or
    // downloaded, like c.
    EXPECT_EQ(first.new_ids, (Ids{"a", "b", "c", "d", "s"}));
    EXPECT_TRUE(first.changed_ids.empty());

    a.deleted_at = "2026-01-05 00:00:00";  // NULL -> text
    b.deleted_at = "2026-01-06 00:00:00";  // text -> other text
    c.downloaded_at.reset();               // text -> NULL
    s.status = "sent";                     // status
    d.name = "Renamed";                    // not a change that counts
    d.size = 77;
    auto e = order("e");
    auto const second = upsert({c, e, d, a, s, b});
    // Both lists follow the input c, e, d, a, s, b: e is new, d is left out, and c, a, s, b remain
    // as changed.
    EXPECT_EQ(second.new_ids, (Ids{"e"}));
    EXPECT_EQ(second.changed_ids, (Ids{"c", "a", "s", "b"}));
    // Unchanged for classification, yet every column is refreshed.
    EXPECT_EQ(one("SELECT name, size FROM orders WHERE id = 'd'"), "Renamed|77");

    // The same id twice in one call: each occurrence is judged against the row as it stands.
    auto x = order("x");
    auto x2 = order("x", "sent");
    // The first x is inserted and so is new; the second differs in status and so is changed; the
    // third equals the row just written and adds nothing.
    auto const dup = upsert({x, x2, x2});
    EXPECT_EQ(dup.new_ids, (Ids{"x"}));
    EXPECT_EQ(dup.changed_ids, (Ids{"x"}));

    // An empty batch is a success with nothing in either list.
    auto const empty = upsert({});
    EXPECT_TRUE(empty.new_ids.empty() && empty.changed_ids.empty());
}

// Batches of any size, and ids of any characters (a NUL, quotes, backslashes, a prefix of
// another id), are each judged against their own stored row.
TEST_F(OrdersRepo, EveryIdOfALargeBatchIsJudgedAgainstItsOwnRow) {
    std::vector<ApiOrder> batch;
    // The explicit length 3 keeps the NUL and what follows it. Built from the bare literal, the id
    // would end at the NUL and repeat the "a" before it.
    for (std::string const& id :
         {std::string("a"), std::string("a\0b", 3), std::string("q\"u\\o"), std::string("ą")}) {
        batch.push_back(order(id));
    }
    // Together with the four ids above this makes 251 orders, so position 200 holds N196.
    for (int i = 0; i < 247; ++i) batch.push_back(order(fmt::format("N{:03}", i)));
    auto const first = upsert(batch);
    EXPECT_EQ(first.new_ids.size(), batch.size());
    EXPECT_TRUE(first.changed_ids.empty());

    batch[1].status = "sent";    // the id with a NUL
    batch[200].status = "sent";  // in the third hundred
    batch.push_back(order("fresh"));
    auto const second = upsert(batch);
    EXPECT_EQ(second.new_ids, (Ids{"fresh"}));
    EXPECT_EQ(second.changed_ids, (Ids{std::string("a\0b", 3), batch[200].id}));
}

// The same row whether the order is new or overwrites a stored one that differed in every
// column.
TEST_F(OrdersRepo, UpsertWritesColumnsCartsAndArchiveDetails) {
    // Sets every optional field, with carts out of order, to show that [3,1] is stored as given
    // and not sorted.
    auto full = order("full", "ready");
    full.deleted_at = "2026-02-01 00:00:00";
    full.size = 1234;
    full.total_photos = 12;
    full.md5 = "abc";
    full.downloaded_at = "2026-01-02 00:00:00";
    full.license_id = "7";
    full.license_name = "Shop";
    full.file_name = "full.zip";
    full.url = "https://x/y";
    full.file_names = {"full_3.zip", "full_1.zip"};
    full.urls = {"u1", "u2"};
    full.carts = {3, 1};
    // The opposite case: no optional field is set, so the overwrite has to turn stored values back
    // into NULL and not merely skip them.
    auto bare = order("bare");
    // Differs from full in the columns that are compared, and already owns the file row for cart
    // 3, so the later upsert has to add only cart 1.
    auto stale_full = order("full", "new");
    stale_full.name = "Older name";
    stale_full.created_at = "2025-12-31 09:00:00";
    stale_full.size = 1;
    stale_full.md5 = "old";
    stale_full.license_id = "8";
    stale_full.license_name = "Old shop";
    stale_full.file_name = "old.zip";
    stale_full.url = "https://x/old";
    stale_full.file_names = {"old.zip"};
    stale_full.urls = {"u0"};
    stale_full.carts = {3};
    // Fills the fields that bare leaves empty. Its cart 0 is also what an order without carts
    // gets, so the overwrite adds no second file row.
    auto stale_bare = order("bare", "sent");
    stale_bare.name = "Older bare";
    stale_bare.deleted_at = "2026-03-01 00:00:00";
    stale_bare.total_photos = 3;
    stale_bare.downloaded_at = "2026-03-02 00:00:00";
    stale_bare.license_id = "9";
    stale_bare.license_name = "Shop";
    stale_bare.md5 = "m";
    stale_bare.file_name = "b.zip";
    stale_bare.url = "https://x/b";
    stale_bare.file_names = {"b.zip"};
    stale_bare.urls = {"ub"};
    stale_bare.carts = {0};

    // Both rounds share the same expectations: an insert and an overwrite must end in identical
    // rows.
    for (bool const stored_before : {false, true}) {
        SCOPED_TRACE(stored_before ? "overwriting stored orders" : "new orders");
        exec("DELETE FROM orders; DELETE FROM order_files");
        if (stored_before) upsert({stale_full, stale_bare});
        upsert({full, bare});

        // The archive details go into raw_json with their keys in alphabetical order, while
        // file_names and urls keep the order of their input.
        EXPECT_EQ(
            one("SELECT name, created_at, deleted_at, size, total_photos, status, downloaded_at,"
                " license_id, license_name, carts, raw_json FROM orders WHERE id = 'full'"),
            "Order full|2026-01-01 10:00:00|2026-02-01 00:00:00|1234|12|ready|"
            "2026-01-02 00:00:00|7|Shop|[3,1]|"
            R"({"file_name":"full.zip","file_names":["full_3.zip","full_1.zip"],"md5":"abc",)"
            R"("url":"https://x/y","urls":["u1","u2"]})");
        // Missing details are stored as explicit nulls and empty lists, and an order without carts
        // is stored with [0].
        EXPECT_EQ(
            one("SELECT name, deleted_at, total_photos, downloaded_at, license_id, license_name,"
                " carts, raw_json FROM orders WHERE id = 'bare'"),
            R"(Order bare|NULL|NULL|NULL|NULL|NULL|[0]|{"file_name":null,"file_names":[],)"
            R"("md5":null,"url":null,"urls":[]})");
        // One time for the whole call, in the store's time form.
        auto const seen = rows("SELECT DISTINCT last_seen_at FROM orders");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(platform::clock::parse_utc(seen[0]).has_value()) << seen[0];

        // One pending row per cart, in both rounds. In the second, the rows for full's cart 3 and
        // bare's cart 0 were already there from the older versions.
        EXPECT_EQ(rows("SELECT order_id, cart, status FROM order_files ORDER BY order_id, cart"),
                  (Ids{"bare|0|pending", "full|1|pending", "full|3|pending"}));
    }
}

TEST_F(OrdersRepo, EligibilityIsSetOnFirstInsertOnly) {
    struct Case {
        bool first;
        bool second;
    };
    for (auto const c :
         {Case{false, true}, Case{true, false}, Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(fmt::format("first {} then {}", c.first, c.second));
        exec("DELETE FROM orders; DELETE FROM order_files");
        upsert({order("a")}, c.first);
        // The new status makes sure that a really is updated, and still its flags stay as first
        // set. With false then true, a keeps 0|0 while b, inserted now, gets 1|1.
        upsert({order("a", "sent"), order("b")}, c.second);
        int const f = c.first ? 1 : 0, s = c.second ? 1 : 0;
        EXPECT_EQ(one("SELECT auto_eligible, print_eligible FROM orders WHERE id = 'a'"),
                  fmt::format("{}|{}", f, f));
        EXPECT_EQ(one("SELECT auto_eligible, print_eligible FROM orders WHERE id = 'b'"),
                  fmt::format("{}|{}", s, s));
    }
}

TEST_F(OrdersRepo, FileRowsAreCreatedOnceAndNeverTouchedByLaterUpserts) {
    auto o = order("o");
    o.carts = {1, 2};
    upsert({o});
    // The status and the old time mark the row: a later upsert that rewrote it would lose one or
    // the other.
    exec(
        "UPDATE order_files SET status = 'done', updated_at = '2000-01-01 00:00:00' "
        "WHERE cart = 1");
    o.carts = {1, 3};  // cart 2 gone, cart 3 new
    upsert({o});
    // A cart missing from the newer order keeps its file row, so cart 2 is still listed.
    EXPECT_EQ(rows("SELECT cart, status FROM order_files ORDER BY cart"),
              (Ids{"1|done", "2|pending", "3|pending"}));
    EXPECT_EQ(one("SELECT updated_at FROM order_files WHERE cart = 1"), "2000-01-01 00:00:00");
}

// The batch shares one last_seen_at; each order's new file rows are stamped when they are
// written. Storing an order takes over a second here, so every order sees another second.
TEST_F(OrdersRepo, EachOrdersNewFileRowsTakeTheTimeTheyAreWritten) {
    // Adds an SQL function that sleeps for the given milliseconds, so a trigger can hold the
    // upsert up from inside. The lambda captures nothing, as SQLite takes a plain function
    // pointer.
    ASSERT_EQ(sqlite3_create_function(
                  conn, "pause_ms", 1, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* ctx, int, sqlite3_value** argv) {
                      std::this_thread::sleep_for(
                          std::chrono::milliseconds(sqlite3_value_int64(argv[0])));
                      sqlite3_result_null(ctx);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    // The pause falls between the insert of an order and the writing of its file rows. Stored
    // times have whole seconds, so 1100 ms always reaches a later one: with the batch stamped at
    // second 0, a's files get second 1 or later, and b's later still.
    exec("CREATE TEMP TRIGGER slow AFTER INSERT ON orders BEGIN SELECT pause_ms(1100); END");
    auto a = order("a");
    a.carts = {1, 2};
    upsert({a, order("b")});
    auto const seen = rows("SELECT DISTINCT last_seen_at FROM orders");
    ASSERT_EQ(seen.size(), 1u);
    // DISTINCT folds the two carts of a into one row only if they share a time, so two rows mean
    // one stamp per order. Sorting by the first column puts a before b.
    auto const stamps = rows("SELECT DISTINCT order_id, updated_at FROM order_files ORDER BY 1");
    ASSERT_EQ(stamps.size(), 2u) << "one time per order, the same for both carts of a";
    auto const time_of = [](std::string const& row) { return row.substr(row.find('|') + 1); };
    // The time form runs from year to second with fixed widths, so comparing the texts compares
    // the times.
    EXPECT_GT(time_of(stamps[0]), seen[0]);
    EXPECT_GT(time_of(stamps[1]), time_of(stamps[0]));
}

TEST_F(OrdersRepo, AFailingOrderRollsTheWholeBatchBack) {
    upsert({order("kept")});
    // Refuses one id only, so the orders ahead of it in the batch are written before the failure
    // and have to be undone.
    exec(
        "CREATE TRIGGER no_bad BEFORE INSERT ON orders WHEN NEW.id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Covers the update side of the rollback: the stored row must go back to "new", while "first"
    // must vanish together with its file row.
    auto kept = order("kept", "changed");
    auto r = orders_repo::upsert_orders(conn, {order("first"), kept, order("bad")}, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(AppError::Kind::Db));
    // The text given to RAISE reaches the caller unchanged.
    EXPECT_EQ(r.error().text(), "refused");
    EXPECT_EQ(rows("SELECT id, status FROM orders"), (Ids{"kept|new"}));
    EXPECT_EQ(rows("SELECT order_id FROM order_files"), (Ids{"kept"}));
    // No transaction is left open.
    EXPECT_NE(sqlite3_get_autocommit(conn), 0);
    // The connection still takes a new batch after the rollback.
    EXPECT_EQ(upsert({order("after")}).new_ids, (Ids{"after"}));
}

// carts and raw_json are the column texts as stored. expected lists the name, the carts, the file
// name and the file names, in that order.
struct BasicCase {
    char const* name;
    std::string carts;
    std::string raw_json;
    orders_repo::OrderBasic expected;
};

TEST_F(OrdersRepo, GetBasicReadsWhatItCanAndNeverFailsOnContent) {
    // Bad content falls back piece by piece: unusable carts become {0}, a file name that is not
    // text becomes empty, and entries of file_names that are not text are skipped while the others
    // stay, so "a", 5, null, "b" gives a and b.
    std::vector<BasicCase> const cases = {
        {"well formed",
         "[0,2]",
         R"({"file_name":"a.zip","file_names":["a_0.zip","a_2.zip"]})",
         {"n", {0, 2}, "a.zip", {"a_0.zip", "a_2.zip"}}},
        {"mixed names",
         "[1]",
         R"({"file_name":null,"file_names":["a",5,null,"b"]})",
         {"n", {1}, std::nullopt, {"a", "b"}}},
        {"wrong kinds",
         "[1.5]",
         R"({"file_name":12,"file_names":"a.zip"})",
         {"n", {0}, std::nullopt, {}}},
        {"not json", "oops", "{not json", {"n", {0}, std::nullopt, {}}},
        {"carts object, raw array", "{}", R"(["a.zip"])", {"n", {0}, std::nullopt, {}}},
        {"carts of strings", R"(["1"])", "{}", {"n", {0}, std::nullopt, {}}},
        {"cart beyond 64 bits", "[18446744073709551615]", "{}", {"n", {0}, std::nullopt, {}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM orders");
        // Inserted directly, because upsert_orders builds both columns itself and would never
        // store broken JSON.
        auto stmt = sql::Stmt::prepare(
            conn,
            "INSERT INTO orders(id, name, created_at, status, carts, raw_json, last_seen_at) "
            "VALUES('o', 'n', 'c', 's', ?1, ?2, 'l')");
        ASSERT_TRUE(stmt.has_value());
        ASSERT_TRUE(stmt->bind(1, std::string_view(c.carts)).has_value());
        ASSERT_TRUE(stmt->bind(2, std::string_view(c.raw_json)).has_value());
        ASSERT_TRUE(stmt->run().has_value());
        auto basic = orders_repo::get_basic(conn, "o");
        ASSERT_TRUE(basic.has_value()) << basic.error().message();
        // Two layers: the outer one tells whether the read worked, the inner one whether the order
        // exists.
        ASSERT_TRUE(basic->has_value());
        EXPECT_EQ(**basic, c.expected);
    }
    // An unknown id is not an error: the read succeeds and the inner value is empty.
    auto missing = orders_repo::get_basic(conn, "nope");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

TEST_F(OrdersRepo, GetBasicReadsBackWhatUpsertStored) {
    auto o = order("o");
    o.file_name = "o.zip";
    o.file_names = {"o_4.zip"};
    o.carts = {4};
    upsert({o});
    auto basic = orders_repo::get_basic(conn, "o");
    ASSERT_TRUE(basic.has_value() && basic->has_value());
    EXPECT_EQ(**basic, (orders_repo::OrderBasic{"Order o", {4}, "o.zip", {"o_4.zip"}}));
}

TEST_F(OrdersRepo, CurrentStatusesLeaveMissingRowsOut) {
    upsert({order("a", "sent"), order("b")});
    // Asking for a twice still gives one entry, as the result is keyed by id.
    auto statuses = orders_repo::get_current_statuses(conn, {"a", "missing", "b", "a"});
    ASSERT_TRUE(statuses.has_value());
    EXPECT_EQ(*statuses, (std::map<std::string, std::string>{{"a", "sent"}, {"b", "new"}}));
}

// The filter of the selections and the count of the sync's new orders agree on what a
// selected licence takes.
TEST_F(OrdersRepo, LicenseSelectionKeepsTheSelectedLicensesOnly) {
    // Order c has licence "70", which would slip in if "7" were matched as a prefix; none has no
    // licence at all and appears only when nothing is selected.
    auto a = order("a"), b = order("b"), c70 = order("c"), none = order("none");
    a.license_id = "7";
    b.license_id = "8";
    c70.license_id = "70";
    upsert({a, b, c70, none});

    struct Case {
        Ids selected;
        Ids ids;
    };
    std::vector<Case> const cases = {
        {{}, {"a", "b", "c", "none"}},  // no selection: every licence, none included
        {{"7"}, {"a"}},
        {{"8", "7"}, {"a", "b"}},
        {{"9"}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.selected, ",")));
        // The filter follows a parameter of its own, as in the callers.
        auto stmt = sql::Stmt::prepare(conn, "SELECT o.id FROM orders o WHERE o.created_at >= ?" +
                                                 orders_repo::license_filter(c.selected.size()) +
                                                 " ORDER BY o.id");
        ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
        ASSERT_TRUE(stmt->bind(1, "2000-01-01 00:00:00").has_value());
        ASSERT_TRUE(orders_repo::bind_licenses(*stmt, 2, c.selected).has_value());
        Ids got;
        while (stmt->step().value_or(false)) got.push_back(stmt->text(0).value_or("?"));
        EXPECT_EQ(got, c.ids);

        if (c.selected.empty()) continue;  // the count is asked only with a selection
        // "missing" has no row and "none" no licence, so neither is counted. With 8 and 7 selected
        // only a and b remain, which gives 2, the same as the filter.
        auto const n =
            orders_repo::count_in_licenses(conn, {"a", "b", "missing", "c", "none"}, c.selected);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_EQ(*n, static_cast<std::int64_t>(c.ids.size()));
    }
}

// Each switch clears its own flag of every stored order and leaves the other one alone.
TEST_F(OrdersRepo, ResetEligibilityClearsTheFlagsOfTheSwitchedAutomation) {
    struct Case {
        bool downloads;
        bool prints;
        std::string flags;  // auto_eligible|print_eligible of both orders
    };
    for (auto const& c : {Case{true, false, "0|1"}, Case{false, true, "1|0"},
                          Case{true, true, "0|0"}, Case{false, false, "1|1"}}) {
        SCOPED_TRACE(fmt::format("downloads {} prints {}", c.downloads, c.prints));
        exec("DELETE FROM order_files; DELETE FROM orders");
        // Both orders start with 1|1, so a flag that reads 0 afterwards was cleared by the call
        // below.
        upsert({order("a"), order("b")}, true);
        ASSERT_TRUE(orders_repo::reset_eligibility(conn, c.downloads, c.prints));
        EXPECT_EQ(rows("SELECT auto_eligible, print_eligible FROM orders ORDER BY id"),
                  (Ids{c.flags, c.flags}));
    }
}

TEST_F(OrdersRepo, PruneRemovesOldAndLongDeletedOrdersWithTheirRows) {
    struct Case {
        std::string id;
        std::int64_t created_ago;
        std::optional<std::int64_t> deleted_ago;
        bool removed;
    };
    std::int64_t const day = 86400, hour = 3600;
    // Each limit is tested from both sides with a wide margin, so the running time of the test
    // cannot tip a case: 31 and 29 days around the 30 passed to prune, 25 and 23 hours around the
    // limit for deleted orders. The deleted ones are two days old, so their age alone would not
    // remove them.
    std::vector<Case> const cases = {
        {"created31d", 31 * day, std::nullopt, true}, {"created29d", 29 * day, std::nullopt, false},
        {"deleted25h", 2 * day, 25 * hour, true},     {"deleted23h", 2 * day, 23 * hour, false},
        {"fresh", hour, std::nullopt, false},
    };
    std::vector<ApiOrder> orders;
    for (auto const& c : cases) {
        auto o = order(c.id);
        o.created_at = ago(c.created_ago);
        if (c.deleted_ago) o.deleted_at = ago(*c.deleted_ago);
        // Two carts give two file rows, hence the "2" expected below for orders that stay.
        o.carts = {0, 1};
        orders.push_back(o);
        exec(fmt::format("INSERT INTO local_meta(order_id, card_printed_at) VALUES('{}', 'x')",
                         c.id));
    }
    upsert(orders);
    exec("UPDATE order_files SET status = 'downloading'");  // file states do not matter

    auto removed = orders_repo::prune(conn, 30);
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    // Sorted first, so the test does not depend on the order in which prune reports the ids.
    std::sort(removed->begin(), removed->end());
    EXPECT_EQ(*removed, (Ids{"created31d", "deleted25h"}));
    for (auto const& c : cases) {
        // The order, its local_meta row and its file rows must go together or stay together.
        auto const expected = c.removed ? "0" : "1";
        EXPECT_EQ(one("SELECT COUNT(*) FROM orders WHERE id = '" + c.id + "'"), expected) << c.id;
        EXPECT_EQ(one("SELECT COUNT(*) FROM local_meta WHERE order_id = '" + c.id + "'"), expected)
            << c.id;
        EXPECT_EQ(one("SELECT COUNT(*) FROM order_files WHERE order_id = '" + c.id + "'"),
                  c.removed ? "0" : "2")
            << c.id;
    }

    // A second run finds nothing left to remove, and the three remaining orders are untouched.
    auto again = orders_repo::prune(conn, 30);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(one("SELECT COUNT(*) FROM orders"), "3");
}

TEST_F(OrdersRepo, AFailedPruneRemovesNothing) {
    // Both orders are past the 30 days, so prune tries to remove both.
    auto a = order("a"), b = order("b");
    a.created_at = ago(40 * 86400);
    b.created_at = ago(50 * 86400);
    upsert({a, b});
    // Only b has a local_meta row, so the trigger below can fire only for b. Order a gives it no
    // reason to fail, and yet a must survive as well.
    exec("INSERT INTO local_meta(order_id) VALUES('b')");
    exec(
        "CREATE TRIGGER keep_meta BEFORE DELETE ON local_meta "
        "BEGIN SELECT RAISE(ABORT, 'locked'); END");
    auto r = orders_repo::prune(conn, 30);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "locked");
    // Both orders and both file rows are still there, so whatever was deleted before the failure
    // has been rolled back.
    EXPECT_EQ(one("SELECT COUNT(*) FROM orders"), "2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM order_files"), "2");
    // Non-zero means that SQLite is outside a transaction, so the failed prune has closed its own.
    EXPECT_NE(sqlite3_get_autocommit(conn), 0);
}

}  // namespace
}  // namespace nk::db
