/*
 * Checks the queue kept in order_files: what the panel lists, how rows are queued, cancelled and
 * retried by hand, how whole orders are queued by selection, and which rows the scheduler picks
 * next. Tests write rows with chosen states, make one queue_repo call, then read the table back
 * directly, looking at updated_at as well as status to tell a rewritten row from one left alone.
 * The selection tests share one table of orders that supplies both the seeded rows and the
 * expected answers. Where a loop reuses the same keys, the tables are emptied at the start of each
 * pass.
 */
#include "db/queue_repo.hpp"

#include <gtest/gtest.h>

#include "support/memory_store.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace nk::db {
namespace {

using Strings = std::vector<std::string>;

// The selection table places one order exactly at this second, which is taken, and one a second
// earlier, which is not.
constexpr char const* kCutoff = "2026-01-15 00:00:00";

// A row that has been worked on: attempts, a failure, a retry time, bytes and both paths.
constexpr char const* kWorked =
    "attempts = 3, error = 'e', next_retry_at = '2030-01-01 00:00:00', bytes_done = 7, "
    "zip_path = '/d/o.zip', extracted_path = '/d/o'";

// Reads order_files with its own SQL, so the effect of a queue_repo call is judged by the stored
// row and not by another queue_repo function.
class QueueRepo : public test::MemoryStore {
  protected:
    // status|attempts|error|next_retry_at|bytes_done|zip_path|extracted_path of one file row.
    std::string file(std::string const& order, std::int64_t cart) {
        auto const r = rows(fmt::format(
            "SELECT status, attempts, error, next_retry_at, bytes_done, zip_path, extracted_path "
            "FROM order_files WHERE order_id = '{}' AND cart = {}",
            order, cart));
        // Anything but exactly one match gives the marker, so a duplicated key fails a comparison
        // just as a lost row does.
        return r.size() == 1 ? r[0] : "<no row>";
    }

    std::string status(std::string const& order, std::int64_t cart) {
        auto const f = file(order, cart);
        // With no '|' in the text, find returns npos and the whole marker "<no row>" comes back as
        // the status.
        return f.substr(0, f.find('|'));
    }

    bool touched(std::string const& order, std::int64_t cart) {
        // Rows added without an updated_at of their own start at kLongAgo, so any other value
        // means a write. Use it on rows that exist: a missing row gives an empty list, which also
        // differs and reads as touched.
        return rows(fmt::format("SELECT updated_at FROM order_files WHERE order_id = '{}' AND "
                                "cart = {}",
                                order, cart)) != Strings{kLongAgo};
    }

    // order_id/cart of every row in `status`, sorted.
    Strings in_status(std::string const& status) {
        return rows(
            fmt::format("SELECT order_id || '/' || cart FROM order_files WHERE status = "
                        "'{}' ORDER BY order_id, cart",
                        status));
    }

    // Keeps the order of the list, which the test of next_queued depends on; callers that don't
    // care about order sort the result.
    static Strings keys(std::vector<files_repo::FileKey> const& list) {
        Strings out;
        for (auto const& k : list) out.push_back(fmt::format("{}/{}", k.order_id, k.cart));
        return out;
    }
};

// ---- What the queue panel shows ----

TEST_F(QueueRepo, QueueItemsListTheWaitingWorkingAndFailedRowsNewestFirst) {
    add_order("o");
    // The index serves as both cart and second of updated_at, so later entries are newer and the
    // expected list runs backwards through this one, from "extract_failed" at 9 to "queued" at 1.
    // The unknown last state checks that unlisted states stay out.
    std::vector<std::string> const states = {
        "pending",         "queued",         "downloading", "downloaded",
        "extracting",      "done",           "throttled",   "failed_retryable",
        "failed_terminal", "extract_failed", "canceled",    "some_future_state"};
    for (std::size_t i = 0; i < states.size(); ++i) {
        add_file("o", static_cast<std::int64_t>(i), states[i],
                 fmt::format("updated_at = '2026-03-01 00:00:{:02}'", i));
    }
    add_file("gone", 0, "queued");  // its order row is missing

    auto const items = queue_repo::queue_items(conn);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    Strings listed;
    for (auto const& item : *items) listed.push_back(item.status);
    EXPECT_EQ(listed, (Strings{"extract_failed", "failed_terminal", "failed_retryable", "throttled",
                               "extracting", "downloading", "queued"}));
}

TEST_F(QueueRepo, QueueItemsKeepTheHundredLatestChanges) {
    add_order("o");
    // Row i changes i seconds after midnight, so row 149 gets 00:02:29. The hundred newest are
    // therefore carts 149 down to 50.
    for (int i = 0; i < 150; ++i) {
        add_file("o", i, "queued",
                 fmt::format("updated_at = '2026-03-01 00:{:02}:{:02}'", i / 60, i % 60));
    }
    auto const items = queue_repo::queue_items(conn);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    ASSERT_EQ(items->size(), 100u);
    EXPECT_EQ(items->front().cart, 149);
    EXPECT_EQ(items->back().cart, 50);
}

TEST_F(QueueRepo, QueueItemJsonWritesNullTotalsAndLeavesOutAbsentRetryAndError) {
    add_order("o");
    // The explicit time makes this row newer than cart 1, which keeps the default, and so fixes
    // which item comes first.
    add_file("o", 0, "queued", "bytes_done = 5, updated_at = '2026-03-01 00:00:02'");
    add_file("o", 1, "failed_retryable",
             "bytes_done = 7, bytes_total = 9, next_retry_at = '2026-03-02 00:00:00', "
             "error = 'Timeout'");
    auto const items = queue_repo::queue_items(conn);
    ASSERT_TRUE(items.has_value()) << items.error().message();
    ASSERT_EQ(items->size(), 2u);
    // Comparing the dumped text pins the key order too. An unknown total is written as null, while
    // an absent retry time or error has no key at all.
    EXPECT_EQ((*items)[0].to_json().dump(),
              R"({"orderId":"o","orderName":"Order o","cart":0,"status":"queued","bytesDone":5,)"
              R"("bytesTotal":null})");
    EXPECT_EQ((*items)[1].to_json().dump(),
              R"({"orderId":"o","orderName":"Order o","cart":1,"status":"failed_retryable",)"
              R"("bytesDone":7,"bytesTotal":9,"nextRetryAt":"2026-03-02 00:00:00",)"
              R"("error":"Timeout"})");

    // A row that does not read as a queue item fails the whole list.
    exec("UPDATE order_files SET bytes_done = 'lots' WHERE cart = 1");
    // Cart 0 is still readable, yet the call must report an error instead of returning a shortened
    // list.
    EXPECT_FALSE(queue_repo::queue_items(conn).has_value());
}

// ---- Queueing, cancelling and retrying by hand ----

TEST_F(QueueRepo, OrderStateReadsWhatQueueingByHandChecks) {
    // Deleted, canceled and empty all at once: order_state has to report such an order with its
    // values, not filter it out.
    add_order("o", "deleted_at = '2026-02-03 00:00:00', status = 'canceled', size = 0");
    auto const state = queue_repo::order_state(conn, "o");
    ASSERT_TRUE(state.has_value()) << state.error().message();
    ASSERT_TRUE(state->has_value());
    EXPECT_EQ((*state)->deleted_at, "2026-02-03 00:00:00");
    EXPECT_EQ((*state)->downloaded_at, std::nullopt);
    EXPECT_EQ((*state)->status, "canceled");
    EXPECT_EQ((*state)->size, 0);
    EXPECT_EQ((*state)->created_at, "2026-02-01 00:00:00");

    auto const missing = queue_repo::order_state(conn, "nope");
    // An unknown id is a success with an empty optional, so the outer check must pass before the
    // inner one means anything.
    ASSERT_TRUE(missing.has_value()) << missing.error().message();
    EXPECT_FALSE(missing->has_value());
}

TEST_F(QueueRepo, RequeueQueuesTheRowInAnyStateAndResetsOnlyWhenAsked) {
    for (bool const reset : {false, true}) {
        SCOPED_TRACE(reset ? "with reset" : "without reset");
        exec("DELETE FROM order_files");
        // The finished row carries old values in each column, which shows what requeue clears.
        // Cart 1 is the neighbour that must stay as it was.
        add_file("o", 0, "done", kWorked);
        add_file("o", 1, "done");
        ASSERT_TRUE(queue_repo::requeue(conn, "o", 0, reset).has_value());
        // Error, retry time and byte count are cleared either way. Reset also brings attempts from
        // 3 to 0 and drops the zip path; the extracted path survives both.
        EXPECT_EQ(file("o", 0),
                  reset ? "queued|0|NULL|NULL|0|NULL|/d/o" : "queued|3|NULL|NULL|0|/d/o.zip|/d/o");
        EXPECT_TRUE(touched("o", 0));
        EXPECT_FALSE(touched("o", 1));
    }
    // A key without a row is no error.
    EXPECT_TRUE(queue_repo::requeue(conn, "nope", 0, true).has_value());
}

TEST_F(QueueRepo, CancelTakesOnlyWaitingDownloadingAndFailedRowsOfTheCartOrOrder) {
    Strings const cancelable = {"queued",           "downloading",     "throttled",
                                "failed_retryable", "failed_terminal", "extract_failed"};
    for (std::string const state :
         {"pending", "queued", "downloading", "downloaded", "extracting", "done", "throttled",
          "failed_retryable", "failed_terminal", "extract_failed", "canceled"}) {
        SCOPED_TRACE(state);
        // "pending", "downloaded", "extracting", "done" and "canceled" are not in the list, so
        // those rows must come through unchanged.
        bool const taken = std::ranges::find(cancelable, state) != cancelable.end();
        auto const after = taken ? std::string("canceled") : state;
        exec("DELETE FROM order_files");
        add_file("o", 0, state);
        add_file("o", 1, state);
        add_file("other", 0, state);

        ASSERT_TRUE(queue_repo::cancel_waiting(conn, "o", 0).has_value());
        EXPECT_EQ(status("o", 0), after);
        // For a row that was already "canceled" the status looks the same either way; the
        // unchanged time is what shows it was skipped.
        EXPECT_EQ(touched("o", 0), taken);
        EXPECT_FALSE(touched("o", 1)) << "another cart";

        // Without a cart the call covers the whole order, so cart 1, spared by the first call, is
        // now taken, while the other order's row stays untouched.
        ASSERT_TRUE(queue_repo::cancel_waiting(conn, "o", std::nullopt).has_value());
        EXPECT_EQ(status("o", 1), after);
        EXPECT_EQ(touched("o", 1), taken);
        EXPECT_FALSE(touched("other", 0)) << "another order";
    }
}

TEST_F(QueueRepo, RetryQueuesOnlyFailedAndCanceledRowsAfreshKeepingTheirPaths) {
    for (std::string const state : {"failed_terminal", "failed_retryable", "extract_failed",
                                    "canceled", "done", "pending", "queued", "throttled"}) {
        SCOPED_TRACE(state);
        exec("DELETE FROM order_files");
        add_file("o", 1, state, kWorked);
        add_file("o", 2, state);
        ASSERT_TRUE(queue_repo::retry_failed(conn, "o", 1).has_value());
        // The prefix covers "failed_terminal" and "failed_retryable"; "extract_failed" does not
        // start with it and has to be named.
        bool const retried =
            state.starts_with("failed") || state == "extract_failed" || state == "canceled";
        // A retried row starts again from zero attempts and bytes but keeps its zip path, which
        // requeue with reset drops. A row in another state keeps even its error and retry time.
        EXPECT_EQ(file("o", 1), retried ? "queued|0|NULL|NULL|0|/d/o.zip|/d/o"
                                        : state + "|3|e|2030-01-01 00:00:00|7|/d/o.zip|/d/o");
        EXPECT_EQ(touched("o", 1), retried);
        EXPECT_FALSE(touched("o", 2));
    }
}

// ---- The backlog and the automatic queueing ----

// One order of the selection tables: its licence, its columns beyond the defaults, its file
// rows' states, and whether the backlog and the automatic queueing take it when its licence is
// selected.
struct SelectionCase {
    std::string id;
    char const* license;  // nullptr: none
    std::string set;
    // The position in the list becomes the cart number; an empty list gives an order without file
    // rows.
    Strings files;
    bool backlog;
    bool automatic;
};

// add_cases, expected and pending_rows each call this, so seeded data and expectations come from
// the same table. A new case needs both flags set correctly, and the tests then pick it up by
// themselves.
std::vector<SelectionCase> selection_cases() {
    std::string const a = "auto_eligible = 1";
    // The flags speak of the order, not its rows: a single "done" or "canceled" cart rules out the
    // whole order, even with another cart pending. "no_files" is marked true in both columns, and
    // the tests remove it where queued rows are compared.
    return {
        {"plain", "L1", a, {"pending", "pending"}, true, true},
        {"not_auto", "L1", "auto_eligible = 0", {"pending"}, true, false},
        {"at_cutoff", "L1", a + ", created_at = '2026-01-15 00:00:00'", {"pending"}, true, true},
        {"before_cutoff",
         "L1",
         a + ", created_at = '2026-01-14 23:59:59'",
         {"pending"},
         false,
         false},
        {"deleted", "L1", a + ", deleted_at = '2026-02-02 00:00:00'", {"pending"}, false, false},
        {"canceled", "L1", a + ", status = 'canceled'", {"pending"}, false, false},
        {"empty", "L1", a + ", size = 0", {"pending"}, false, false},
        // The service's download time keeps an order out of the backlog only.
        {"downloaded",
         "L1",
         a + ", downloaded_at = '2026-02-02 00:00:00'",
         {"pending"},
         false,
         true},
        {"one_cart_done", "L1", a, {"done", "pending"}, false, false},
        {"one_cart_canceled", "L1", a, {"pending", "canceled"}, false, false},
        {"no_files", "L1", a, {}, true, true},
        {"other_license", "L2", a, {"pending"}, true, true},
        {"no_license", nullptr, a, {"pending"}, true, true},
    };
}

struct LicenseCase {
    char const* name;
    Strings selected;  // none: every licence
};

std::vector<LicenseCase> license_cases() {
    // Two selected ids keep the L1 orders and drop those with L2 or no licence. The third id, if
    // pasted between quotes, would turn the condition true for every row; as a value it matches
    // nothing and the expected lists are empty.
    return {
        {"every licence", {}},
        {"two selected", {"L1", "L3"}},
        {"a selected id is a value, not SQL", {"x' OR '1'='1"}},
    };
}

// Adds the shared selection table to the queue fixture, with helpers that work out from it what a
// call should have queued.
class QueueSelection : public QueueRepo {
  protected:
    void add_cases() {
        for (auto const& c : selection_cases()) {
            // An order without a licence leaves the column out of its settings instead of passing
            // an empty string.
            add_order(c.id, c.license != nullptr
                                ? fmt::format("{}, license_id = '{}'", c.set, c.license)
                                : c.set);
            for (std::size_t i = 0; i < c.files.size(); ++i) {
                // queued_orders searches for these same four values, so the two must be changed
                // together.
                add_file(c.id, static_cast<std::int64_t>(i), c.files[i],
                         "attempts = 2, error = 'e', bytes_done = 4, zip_path = '/z'");
            }
        }
    }

    // The cases' orders that `chosen` picks and `license` keeps, sorted by id.
    static Strings expected(bool SelectionCase::*chosen, LicenseCase const& license) {
        // The member pointer picks which flag of the table to read, so one function serves both
        // the backlog and the automatic test.
        Strings out;
        for (auto const& c : selection_cases()) {
            // An empty selection keeps every order; otherwise an order without a licence is
            // dropped, whatever ids are selected.
            bool const kept =
                license.selected.empty() ||
                (c.license != nullptr &&
                 std::ranges::find(license.selected, c.license) != license.selected.end());
            if (c.*chosen && kept) out.push_back(c.id);
        }
        // Matches the ORDER BY in queued_orders, as the two lists are compared element by element.
        std::ranges::sort(out);
        return out;
    }

    // Orders of which at least one row left "pending", with every such row "queued" and only
    // its status and time changed.
    Strings queued_orders() {
        // A row whose attempts, error, bytes or zip path had been reset would not match, and its
        // order would be missing from the result. DISTINCT folds the two rows of "plain" into one
        // id.
        return rows(
            "SELECT DISTINCT order_id FROM order_files WHERE status = 'queued' AND attempts = 2 "
            "AND error = 'e' AND bytes_done = 4 AND zip_path = '/z' AND updated_at != '" +
            std::string(kLongAgo) + "' ORDER BY order_id");
    }

    // How many pending rows the orders `ids` have.
    std::int64_t pending_rows(Strings const& ids) {
        // Counts rows, not orders: "plain" adds 2, "at_cutoff" adds 1 and "no_files" adds 0.
        std::int64_t n = 0;
        for (auto const& c : selection_cases()) {
            if (std::ranges::find(ids, c.id) != ids.end()) {
                n += std::ranges::count(c.files, std::string("pending"));
            }
        }
        return n;
    }
};

TEST_F(QueueSelection, TheBacklogIsTheKeptNeverDownloadedOrdersWhoseRowsAllWait) {
    for (auto const& license : license_cases()) {
        SCOPED_TRACE(license.name);
        // Each pass inserts the same ids again, and rows queued by the pass before would spoil the
        // counts.
        exec("DELETE FROM order_files; DELETE FROM orders");
        add_cases();
        auto const want = expected(&SelectionCase::backlog, license);

        auto const count = queue_repo::count_backlog(conn, kCutoff, license.selected);
        ASSERT_TRUE(count.has_value()) << count.error().message();
        // This counts orders, including the one without files. With every licence it is 6: plain,
        // not_auto, at_cutoff, no_files, other_license and no_license.
        EXPECT_EQ(*count, static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(in_status("queued"), Strings{}) << "counting changed rows";

        ASSERT_TRUE(queue_repo::queue_backlog(conn, kCutoff, license.selected).has_value());
        Strings want_queued;
        std::ranges::copy_if(want, std::back_inserter(want_queued),
                             [](auto const& id) { return id != "no_files"; });
        EXPECT_EQ(queued_orders(), want_queued);
        // queued_orders is satisfied by one good row per order, so the total is checked too. With
        // every licence, 5 orders give 6 rows, because "plain" has two.
        EXPECT_EQ(static_cast<std::int64_t>(in_status("queued").size()), pending_rows(want_queued));

        // What is left of the backlog is its orders without rows.
        auto const again = queue_repo::count_backlog(conn, kCutoff, license.selected);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        // Queued orders no longer have all their rows pending and leave the backlog. That leaves
        // 1, "no_files", for the first two selections and 0 for the id that matches nothing.
        EXPECT_EQ(*again, static_cast<std::int64_t>(want.size() - want_queued.size()));
    }
}

TEST_F(QueueSelection, AutomaticQueueingTakesEligibleOrdersWhoseRowsAllWaitAndCountsRows) {
    for (auto const& license : license_cases()) {
        SCOPED_TRACE(license.name);
        exec("DELETE FROM order_files; DELETE FROM orders");
        add_cases();
        Strings want = expected(&SelectionCase::automatic, license);
        // An order without rows has nothing to queue, so it cannot show up among the queued ones.
        std::erase(want, "no_files");

        auto const queued = queue_repo::queue_automatic(conn, kCutoff, license.selected);
        ASSERT_TRUE(queued.has_value()) << queued.error().message();
        EXPECT_EQ(queued_orders(), want);
        // The return value counts rows, unlike count_backlog, which counts orders: with every
        // licence, 5 orders make 6 rows.
        EXPECT_EQ(*queued, pending_rows(want));
        EXPECT_EQ(static_cast<std::int64_t>(in_status("queued").size()), *queued);

        auto const again = queue_repo::queue_automatic(conn, kCutoff, license.selected);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        // The first call left no eligible order with all its rows pending, so repeating it must
        // change nothing.
        EXPECT_EQ(*again, 0);
    }
}

// ---- What the scheduler picks ----

TEST_F(QueueRepo, DueRetriesAreQueuedKeepingTheirFailure) {
    struct Case {
        std::string state;
        char const* retry_at;  // SQL literal
        bool due;
    };
    // A row is due when its state is "throttled" or "failed_retryable" and its retry time has
    // passed. The other cases break one of these: a time far ahead, no time, or a state that is
    // not retried by the clock.
    std::vector<Case> const cases = {
        {"throttled", "'2001-01-01 00:00:00'", true},
        {"failed_retryable", "'2001-01-01 00:00:00'", true},
        {"throttled", "'2999-01-01 00:00:00'", false},
        {"failed_retryable", "NULL", false},
        {"failed_terminal", "'2001-01-01 00:00:00'", false},
        {"canceled", "'2001-01-01 00:00:00'", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        add_file("o", static_cast<std::int64_t>(i), cases[i].state,
                 fmt::format("attempts = 2, error = 'e', next_retry_at = {}", cases[i].retry_at));
    }
    auto const n = queue_repo::requeue_due_retries(conn);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        auto const cart = static_cast<std::int64_t>(i);
        SCOPED_TRACE(fmt::format("{} {}", c.state, c.retry_at));
        // Turns the SQL literal into the stored text: substr(1, 19) skips the opening quote and
        // takes the 19 characters of the timestamp.
        auto const retry = std::string(c.retry_at) == "NULL"
                               ? std::string("NULL")
                               : std::string(c.retry_at).substr(1, 19);
        // Attempts, error and retry time stay on the row even once it is queued, whereas requeue
        // clears the error and the retry time.
        EXPECT_EQ(file("o", cart),
                  fmt::format("{}|2|e|{}|0|NULL|NULL", c.due ? "queued" : c.state, retry));
        EXPECT_EQ(touched("o", cart), c.due);
    }
}

TEST_F(QueueRepo, UnackedTakesUpToTenArrivedRowsTheServiceHasNotHeardOf) {
    add_file("a", 0, "downloaded");
    add_file("a", 1, "extracting");
    add_file("a", 2, "done");
    add_file("b", 0, "done", "acked = 1");
    add_file("b", 1, "downloading");
    add_file("b", 2, "extract_failed");
    add_file("b", 3, "queued");
    auto const few = queue_repo::unacked(conn);
    ASSERT_TRUE(few.has_value()) << few.error().message();
    auto got = keys(*few);
    std::ranges::sort(got);
    // Only "downloaded", "extracting" and "done" count as arrived here. b/0 is done but already
    // acked, and "extract_failed" is not reported either.
    EXPECT_EQ(got, (Strings{"a/0", "a/1", "a/2"}));

    for (int i = 0; i < 12; ++i) add_file("c", i, "done");
    auto const many = queue_repo::unacked(conn);
    ASSERT_TRUE(many.has_value()) << many.error().message();
    // The 3 rows from before and these 12 make 15 candidates, so the limit of 10 takes effect.
    EXPECT_EQ(many->size(), 10u);
}

TEST_F(QueueRepo, NextQueuedTakesUpTo32QueuedRowsLongestWaitingFirst) {
    for (int i = 0; i < 40; ++i) {
        // The seconds run against the cart number: cart 39 gets second 0 and has waited longest,
        // cart 0 gets second 39.
        add_file("q", i, "queued", fmt::format("updated_at = '2026-03-01 00:00:{:02}'", 39 - i));
    }
    // These two keep the old default time, so they would come out ahead of the "q" rows if the
    // state were ignored.
    add_file("p", 0, "pending");
    add_file("f", 0, "failed_retryable");
    auto const next = queue_repo::next_queued(conn);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_EQ(next->size(), 32u);
    EXPECT_EQ(keys(*next).front(), "q/39");
    // Counting 32 rows from cart 39 downwards ends at cart 8, so the limit must be applied after
    // sorting.
    EXPECT_EQ(keys(*next).back(), "q/8");
}

}  // namespace
}  // namespace nk::db
