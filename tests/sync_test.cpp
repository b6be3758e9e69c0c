/*
 * Runs the order sync against a fake service, with a real database and settings in a temporary
 * folder. A pass is full, with pages of 50, until initial_sync_done is stored, and then delta,
 * with pages of 100 from a time cursor. Pages queued with push_reply are served before the
 * account's own list. Results are read from request targets, events, sync_state, file statuses and
 * log lines. Several passes share one fixture, so tests clear the request log, events or leftover
 * replies before the pass they measure.
 */
#include "sync.hpp"

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/files_repo.hpp"
#include "db/orders_repo.hpp"
#include "db/sqlite.hpp"
#include "db/sync_state_repo.hpp"
#include "platform/clock.hpp"
#include "summary.hpp"
#include "support/fake_service.hpp"
#include "support/recording_emitter.hpp"
#include "support/signed_in_client.hpp"
#include "support/temp_dir.hpp"

namespace nk::sync {
namespace {

using json::ordered;
using test::FakeService;
using test::Reply;

// Relative to the present, because the sync drops old orders: fixed dates would make these tests
// fail as time goes by.
std::string ago(std::int64_t secs) {
    return platform::clock::format_utc(platform::clock::unix_now() - secs);
}

// Builds an order that the sync accepts, with one cart and so one file. Members of `extra` replace
// the defaults or are added, which is how tests make an invalid size, a license or a deletion
// date.
ordered order(std::string const& id, std::string const& created_at, ordered extra = {}) {
    ordered o = {{"id", id},
                 {"name", "Zamówienie " + id},
                 {"created_at", created_at},
                 {"status", "new"},
                 {"size", 100},
                 {"carts", {0}}};
    if (extra.is_object()) {
        for (auto const& [k, v] : extra.items()) o[k] = v;
    }
    return o;
}

// Orders prefix+first .. prefix+(first+count-1), created an hour ago.
ordered orders_of(std::string const& prefix, int first, int count) {
    ordered list = ordered::array();
    for (int i = first; i < first + count; ++i) {
        list.push_back(order(prefix + std::to_string(i), ago(3600)));
    }
    return list;
}

// One scripted reply with `count` orders. Whether it counts as a full page depends on the limit of
// the pass that receives it: 50 or 100.
Reply page_of(std::string const& prefix, int first, int count) {
    return Reply::ok({{"orders", orders_of(prefix, first, count)}});
}

// The member order matters: make() uses dir, service and events, so deps must come after them. It
// is also destroyed before them, so its database handle goes before the folder is removed.
struct SyncFixture : ::testing::Test {
    test::TempDir dir;
    FakeService service;
    std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
    Deps deps = make();

    Deps make() {
        auto client = test::signed_in_client(service);
        auto db = db::Db::open(dir / "data" / "nk-downloader.db");
        auto settings = settings::SettingsHandle::load(dir / "config");
        EXPECT_TRUE(db && settings);
        return Deps{events, client, *db, *settings, dir / "data"};
    }

    // Nothing means that the key has no row, which differs from a row with an empty value.
    std::optional<std::string> state(std::string const& key) {
        return *deps.db.call([&](sqlite3* c) { return db::sync_state_repo::get_state(c, key); });
    }
    // Writes the table directly, so a test can start from a state that no pass has produced, such
    // as a malformed cursor.
    void put_state(std::string const& key, std::string const& value) {
        ASSERT_TRUE(deps.db.call([&](sqlite3* c) -> Status {
            auto s = db::sql::Stmt::prepare(
                c, "INSERT OR REPLACE INTO sync_state(key, value) VALUES(?1, ?2)");
            if (!s) return fail(s.error());
            (void)s->bind(1, key);
            (void)s->bind(2, value);
            // A failure comes back as a Status to the assertion outside, since ASSERT macros
            // cannot be used in a lambda that returns a value.
            return s->run();
        }));
    }
    // A target reads orders/list/offset/limit/since, so the list shows both how a pass paged and
    // which kind it was.
    std::vector<std::string> list_targets() {
        std::vector<std::string> out;
        for (auto const& r : service.requests("orders/list")) out.push_back(r.target);
        return out;
    }
    std::string file_status(std::string const& id) {
        return *deps.db.call([&](sqlite3* c) -> Result<std::string> {
            auto files = db::files_repo::files_for_order(c, id);
            if (!files) return fail(files.error());
            return files->empty() ? std::string("<none>") : files->front().status;
        });
    }
};

// An empty list is a valid end of the full sync. No cursor is stored, as there is no order to take
// a time from, so the delta pass that follows asks with since 0.
TEST_F(SyncFixture, AnEmptyAccountEndsTheFullSyncAndTheNextPassIsDelta) {
    ASSERT_TRUE(run_pass(deps));
    EXPECT_EQ(state("initial_sync_done"), "1");
    EXPECT_FALSE(state("last_delta_ts").has_value());
    EXPECT_TRUE(state("last_sync_at").has_value());
    EXPECT_EQ(events->count("orders-updated"), 0u);
    auto const statuses = events->named("sync-status");
    // A pass that succeeds sends two statuses, syncing and then idle.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].payload, R"({"state":"syncing"})");
    auto const idle = statuses[1].json();
    EXPECT_EQ(idle["state"], "idle");
    EXPECT_EQ(idle["lastSyncAt"], *state("last_sync_at"));
    // The next pass is due 120 seconds after this one; the tolerance of 2 covers the time between
    // the two clock reads.
    EXPECT_NEAR(idle["nextSyncAt"].get<std::int64_t>(), platform::clock::unix_now() + 120, 2);
    EXPECT_FALSE(idle.contains("error"));

    ASSERT_TRUE(run_pass(deps));
    EXPECT_EQ(list_targets(),
              (std::vector<std::string>{"orders/list/0/50/0", "orders/list/0/100/0"}));
}

// A hundred orders fill two pages of 50 exactly. A full page does not tell that the list has
// ended, so a third request at offset 100 is needed to get the empty page.
TEST_F(SyncFixture, FullPagingByFiftiesAndDeltaPagingByPageLength) {
    std::vector<ordered> orders;
    for (int i = 0; i < 100; ++i) orders.push_back(order("F" + std::to_string(i), ago(3600 + i)));
    service.set_orders(orders);
    ASSERT_TRUE(run_pass(deps));
    EXPECT_EQ(list_targets(), (std::vector<std::string>{"orders/list/0/50/0", "orders/list/50/50/0",
                                                        "orders/list/100/50/0"}));
    auto const updated = events->named("orders-updated");
    ASSERT_EQ(updated.size(), 1u);
    // A full pass announces its orders once, after the last page, and counts none of them as new.
    EXPECT_EQ(updated[0].payload, R"({"newCount":0,"changedIds":[]})");

    // A delta page longer than the limit moves the offset by its own length.
    service.clear_log();
    std::vector<ordered> page;
    // 120 orders are more than the 100 asked for. The next offset must be 120; with 100, the last
    // 20 orders would be requested again.
    for (int i = 0; i < 120; ++i) page.push_back(order("D" + std::to_string(i), ago(10)));
    service.push_reply("orders/list", Reply::ok({{"orders", page}}));
    service.push_reply("orders/list", Reply::ok({{"orders", ordered::array()}}));
    ASSERT_TRUE(run_pass(deps));
    auto const targets = list_targets();
    ASSERT_EQ(targets.size(), 2u);
    // The since part is left out of the comparison because it comes from the clock.
    EXPECT_TRUE(targets[1].starts_with("orders/list/120/100/")) << targets[1];
}

// A reply whose status is false, without any data, is taken as an empty page and not as a failure.
TEST_F(SyncFixture, AFalseFirstPageStillEndsTheFullSync) {
    service.push_reply("orders/list", Reply::json(200, {{"status", false}}));
    ASSERT_TRUE(run_pass(deps));
    EXPECT_EQ(state("initial_sync_done"), "1");
}

// With license 7 selected, one of the three orders counts as new. With nothing selected all three
// count, including the one that has no license. The selection holds strings while the orders carry
// numbers, so the comparison must bridge the two.
TEST_F(SyncFixture, NewCountFollowsTheSelectedLicenses) {
    ASSERT_TRUE(run_pass(deps));  // full pass of an empty account
    service.set_orders({order("a", ago(60), {{"license_id", 7}}),
                        order("b", ago(60), {{"license_id", 8}}), order("c", ago(60))});
    for (auto const& [selected, expected] :
         {std::pair{ordered::array({"7"}), 1}, std::pair{ordered::array(), 3}}) {
        events->clear();
        ASSERT_TRUE(deps.db.call([](sqlite3* c) {
            // Removes the orders so that they are new again in the next round. sync_state stays,
            // so the pass is still a delta one.
            return db::sql::exec(c, "DELETE FROM orders; DELETE FROM order_files");
        }));
        ASSERT_TRUE(deps.settings.update({{"selectedLicenses", selected}}));
        ASSERT_TRUE(run_pass(deps));
        auto const updated = events->named("orders-updated");
        ASSERT_EQ(updated.size(), 1u);
        EXPECT_EQ(updated[0].json()["newCount"], expected) << selected.dump();
    }
}

// The cursor becomes the newest order's time minus 2 seconds, unless the stored one is already
// later. Taking t as 1000: a stored 900 is sent as 900 and becomes 998, while a stored "+1300" is
// sent as 1300 and stays 1300. Text that is not a whole number is sent as 0 and replaced by 998.
TEST_F(SyncFixture, TheCursorOnlyMovesForward) {
    auto const t = platform::clock::unix_now() - 3600;
    auto const created = platform::clock::format_utc(t);
    service.set_orders({order("a", created), order("b", "2025-03-01T10:00:00Z")});
    // Makes the passes below delta ones from the start, as the cursor is sent by those.
    put_state("initial_sync_done", "1");
    struct Case {
        std::optional<std::string> stored;
        std::string since;
        std::int64_t after;
    };
    std::vector<Case> const cases = {
        {std::nullopt, "0", t - 2},
        {"abc", "0", t - 2},
        {"1.5", "0", t - 2},
        {std::to_string(t - 100), std::to_string(t - 100), t - 2},
        {"+" + std::to_string(t + 300), std::to_string(t + 300), t + 300},
    };
    for (auto const& c : cases) {
        service.clear_log();
        ASSERT_TRUE(deps.db.call([](sqlite3* conn) {
            // Removes the value the previous case left, so that the case without a stored cursor
            // really has none.
            return db::sql::exec(conn, "DELETE FROM sync_state WHERE key = 'last_delta_ts'");
        }));
        if (c.stored) put_state("last_delta_ts", *c.stored);
        // The fake filters by `since`; a cursor ahead of every order must still see one.
        service.push_reply("orders/list", Reply::ok({{"orders", {order("a", created)}}}));
        ASSERT_TRUE(run_pass(deps));
        EXPECT_EQ(list_targets().front(), "orders/list/0/100/" + c.since) << c.stored.value_or("-");
        EXPECT_EQ(state("last_delta_ts"), std::to_string(c.after)) << c.stored.value_or("-");
    }
    // One sign is accepted, plus or minus. Two signs, empty text and a number beyond 64 bits all
    // give 0, which asks for everything.
    EXPECT_EQ(parse_cursor(std::string("-7")), -7);
    EXPECT_EQ(parse_cursor(std::string("+-7")), 0);
    EXPECT_EQ(parse_cursor(std::string("")), 0);
    EXPECT_EQ(parse_cursor(std::string("99999999999999999999")), 0);
}

// Covers two clean-ups of a pass: cancelling the files of a deleted order, and removing an order
// created 31 days ago together with its files and its card.
TEST_F(SyncFixture, DeletedOrdersLoseTheirWaitingFilesAndOldOnesArePrunedWithTheirCards) {
    ASSERT_TRUE(run_pass(deps));
    ordered deleted = order("del", ago(3600), {{"deleted_at", ago(60)}, {"carts", {1, 2}}});
    service.set_orders({deleted, order("old/1", ago(31 * 86400)), order("fresh", ago(60))});
    // The slash in the ID must not simply vanish from the file name: the card would then be
    // old1.pdf, and pruning this order would delete the card of another one.
    auto const card = summary::card_path(deps.data_dir, "old/1");
    std::filesystem::create_directories(card.parent_path());
    test::write_file(card, "%PDF-");
    test::write_file(deps.data_dir / "summaries" / "old1.pdf", "another order's card");

    // Created after the first pass, so that the single expected prune line can come from the
    // second alone.
    test::LogCapture logs;
    ASSERT_TRUE(run_pass(deps));  // stores all three, then prunes the old one
    EXPECT_EQ(file_status("old/1"), "<none>");
    EXPECT_FALSE(std::filesystem::exists(card));
    EXPECT_TRUE(std::filesystem::exists(deps.data_dir / "summaries" / "old1.pdf"));
    EXPECT_EQ(logs.matching("Prune: usunięto 1 zamówień z lokalnej bazy").size(), 1u);

    ASSERT_TRUE(deps.db.call([](sqlite3* c) {
        // Gives the deleted order one waiting and one running file before the next pass.
        return db::sql::exec(c,
                             "UPDATE order_files SET status = 'queued' WHERE order_id = 'del' AND "
                             "cart = 1; UPDATE order_files SET status = 'downloading' WHERE "
                             "order_id = 'del' AND cart = 2");
    }));
    ASSERT_TRUE(run_pass(deps));
    auto const carts =
        *deps.db.call([](sqlite3* c) { return db::files_repo::files_for_order(c, "del"); });
    ASSERT_EQ(carts.size(), 2u);
    // The waiting file is canceled, while the download already under way keeps its status.
    EXPECT_EQ(carts[0].status, "canceled");
    EXPECT_EQ(carts[1].status, "downloading");
}

// The page holds a good order before a bad one. The good one must not be stored either, so the
// whole page has to be read and checked before anything is written.
TEST_F(SyncFixture, ABadPageFailsThePassStoresNothingOfItAndReportsTheError) {
    ASSERT_TRUE(run_pass(deps));
    service.push_reply(
        "orders/list",
        Reply::ok(
            {{"orders", {order("ok", ago(60)), order("bad", ago(60), {{"size", nullptr}})}}}));
    test::LogCapture logs;
    events->clear();
    // Unlike the direct run_pass calls, this turn is judged by the error status it sends and the
    // warning it logs.
    loop_turn(deps);
    EXPECT_EQ(file_status("ok"), "<none>");
    auto const statuses = events->named("sync-status");
    ASSERT_EQ(statuses.size(), 2u);
    auto const error = statuses[1].json();
    EXPECT_EQ(error["state"], "error");
    EXPECT_EQ(error["error"],
              "Nieprawidłowa odpowiedź orders/list: invalid type: null, expected i64");
    // Left out although an earlier pass succeeded, so a reader of an error status cannot count on
    // this member.
    EXPECT_FALSE(error.contains("lastSyncAt"));
    EXPECT_EQ(logs.matching("[nk_downloader_lib::sync][WARN] sync: Nieprawidłowa odpowiedź").size(),
              1u);
}

// The brackets are balanced, so the nesting depth is the problem: a parser that calls itself for
// each level would need 100,000 stack frames. The pass must fail with an ordinary error and leave
// the full sync unfinished.
TEST_F(SyncFixture, ADeeplyNestedPageIsAnInvalidReply) {
    auto const nested = std::string(100000, '[') + std::string(100000, ']');
    service.set_reply("orders/list",
                      Reply{.body = R"({"status":true,"data":{"orders":[],"x":)" + nested + "}}"});
    auto const pass = run_pass(deps);
    ASSERT_FALSE(pass.has_value());
    EXPECT_EQ(pass.error(), AppError::api("Nieprawidłowa odpowiedź serwera (HTTP 200)."));
    EXPECT_FALSE(state("initial_sync_done").has_value());
}

// The page's own reader and the general one both keep the members they skip in a hash once
// an object has many: 100,000 unknown members in the envelope, in `data` and in an order.
TEST_F(SyncFixture, AHundredThousandUnknownMembersAtEachLevelAreReadInLinearTime) {
    // Names differ by number and the level's letter, as in "e0":0,"e1":1, and so on. The trailing
    // comma means that a known member must follow.
    auto const unknown = [](char level) {
        std::string members;
        for (int i = 0; i < 100000; ++i) members += fmt::format(R"("{}{}":{},)", level, i, i);
        return members;
    };
    std::string const body = "{" + unknown('e') + R"("status":true,"data":{)" + unknown('d') +
                             R"("orders":[{)" + unknown('o') +
                             R"("id":"wide","name":"n","created_at":")" + ago(60) +
                             R"(","status":"new","size":1,"carts":[0]}]}})";
    service.set_reply("orders/list", Reply{.body = body});
    timespec start{};
    // Counts the CPU time of this thread, so waiting for the reply and other load on the machine
    // do not affect the limit.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    auto const pass = run_pass(deps);
    timespec end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    ASSERT_TRUE(pass.has_value()) << pass.error().message();
    EXPECT_EQ(file_status("wide"), "pending");
    // Comparing each of 100,000 names with those before it takes about 5 billion comparisons at
    // one level, which is what the limit is there to catch.
    double const spent = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    // Generous: a member-by-member search takes minutes here, a hashed one about a second.
    EXPECT_LT(spent, 10.0);
}

// Two failing passes: the first quotes a huge value from the service, the second carries the
// service's own message with line breaks in it. The event keeps that message as it came, while the
// log writes the breaks as visible escapes.
TEST_F(SyncFixture, AQuotedServiceValueIsCutAndEveryReportStaysOneLogLine) {
    ASSERT_TRUE(run_pass(deps));
    // The 200th character takes two bytes: the cut must not split it.
    std::string const value = std::string(199, 'x') + "ż" + std::string(5'000'000, 'y');
    service.push_reply("orders/list",
                       Reply::ok({{"orders", {order("big", ago(60), {{"size", value}})}}}));
    // The text after the line break imitates a log record; written raw, it would look like a
    // separate entry.
    std::string const forged = "awaria\n[2026-01-01][00:00:00][nk_downloader_lib::sync][INFO] x\r";
    service.push_reply("orders/list", Reply::error(500, forged));
    test::LogCapture logs;
    events->clear();
    loop_turn(deps);
    loop_turn(deps);

    auto const statuses = events->named("sync-status");
    // Two turns send two statuses each, so the errors are at positions 1 and 3.
    ASSERT_EQ(statuses.size(), 4u);
    // 199 letters and the two-byte one make 200 characters but 201 bytes, so the limit counts
    // characters. The ellipsis marks the cut.
    std::string const cut = "Nieprawidłowa odpowiedź orders/list: invalid type: string \"" +
                            std::string(199, 'x') + "ż…\", expected i64";
    EXPECT_EQ(statuses[1].json()["error"], cut);
    EXPECT_EQ(statuses[3].json()["error"], forged);  // the service's own text, unchanged
    auto const lines = logs.matching("[nk_downloader_lib::sync][WARN] sync: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("sync: " + cut)) << lines[0].substr(0, 300);
    // In the raw string \n and \r are a backslash and a letter, which is how the log must show the
    // breaks.
    EXPECT_TRUE(lines[1].ends_with(
        R"(sync: awaria\n[2026-01-01][00:00:00][nk_downloader_lib::sync][INFO] x\r)"))
        << lines[1];
    for (auto const& line : logs.lines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 300);
    }
}

// The next page is asked for only once the current one is stored.
TEST_F(SyncFixture, APageIsStoredOrRefusedWholeBeforeTheNextIsAskedFor) {
    // The store refuses one order of the first page.
    ASSERT_TRUE(deps.db.call([](sqlite3* c) {
        // Makes the database itself fail on one order, which a check of the reply cannot foresee.
        return db::sql::exec(c,
                             "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.id = 'boom' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    auto full_page = [](std::string const& prefix, bool with_boom) {
        ordered list = ordered::array();
        for (int i = 0; i < 50; ++i) list.push_back(order(prefix + std::to_string(i), ago(60)));
        // The refused order comes last, after 49 good ones, so finding A0 missing proves that the
        // earlier inserts of the page were undone.
        if (with_boom) list[49] = order("boom", ago(60));
        return Reply::ok({{"orders", list}});
    };
    auto const bad_page = Reply::ok({{"orders", {order("bad", ago(60), {{"size", "x"}})}}});
    struct Case {
        bool first_fails;
        std::string error;
        bool first_stored;
        std::size_t requests;
    };
    // In the first case the store fails on page one, so the second page must not be requested: one
    // request. In the second case page one is kept, and the bad page two fails the pass after two
    // requests.
    for (auto const& c : {Case{true, "Błąd bazy danych: refused", false, 1},
                          Case{false,
                               "Nieprawidłowa odpowiedź orders/list: invalid type: string "
                               "\"x\", expected i64",
                               true, 2}}) {
        SCOPED_TRACE(c.error);
        service.push_reply("orders/list", full_page(c.first_fails ? "A" : "B", c.first_fails));
        service.push_reply("orders/list", bad_page);
        auto const pass = run_pass(deps);
        ASSERT_FALSE(pass);
        EXPECT_EQ(pass.error().message(), c.error);
        // The cases use different prefixes, so a row from one cannot be mistaken for a row from
        // the other.
        EXPECT_EQ(file_status(c.first_fails ? "A0" : "B0"), c.first_stored ? "pending" : "<none>");
        EXPECT_EQ(file_status("bad"), "<none>");
        EXPECT_EQ(state("initial_sync_done"), std::nullopt);
        EXPECT_EQ(list_targets().size(), c.requests);
        // The first case leaves the bad page in the queue, where it would become the next case's
        // first reply.
        service.clear_replies("orders/list");
        service.clear_log();
    }
}

// A service that answers every offset with the same full page would keep the pass paging
// for ever. A few copies are scripted, then the account's (empty) list: a pass that does not
// notice the repeat ends after them instead of hanging the test.
TEST_F(SyncFixture, AServiceThatRepeatsItsPageFailsThePassAndTheNextPassRunsAsUsual) {
    struct Case {
        bool delta;
        int limit;
        std::string prefix;
    };
    // The limits match the kind of pass, so the repeated page is a full one; a shorter page would
    // end the pass normally.
    for (auto const& c : {Case{false, 50, "F"}, Case{true, 100, "D"}}) {
        SCOPED_TRACE(c.prefix);
        if (c.delta) put_state("initial_sync_done", "1");
        for (int i = 0; i < 5; ++i)
            service.push_reply("orders/list", page_of(c.prefix, 0, c.limit));
        test::LogCapture logs;
        events->clear();
        service.clear_log();
        loop_turn(deps);

        auto const text =
            fmt::format("Serwis powtórzył stronę zamówień (orders/list, offset {})", c.limit);
        // The second copy reveals the repeat, so its offset, 50 or 100, is the one in the message.
        EXPECT_EQ(list_targets().size(), 2u);
        auto const statuses = events->named("sync-status");
        ASSERT_EQ(statuses.size(), 2u);
        auto const error = statuses[1].json();
        EXPECT_EQ(error["state"], "error");
        EXPECT_EQ(error.value("error", std::string()), text);
        // Orders were stored, but a failed pass does not announce them.
        EXPECT_EQ(events->count("orders-updated"), 0u);
        EXPECT_EQ(logs.matching("[nk_downloader_lib::sync][WARN] sync: " + text).size(), 1u);
        // What the first copy stored stays; a full pass stays unfinished.
        EXPECT_EQ(file_status(c.prefix + "0"), "pending");
        // The delta case had the flag set beforehand; the full case must not gain it from a failed
        // pass.
        EXPECT_EQ(state("initial_sync_done").has_value(), c.delta);

        // The next pass pages as usual.
        service.clear_replies("orders/list");
        // Three of the five copies are still queued and were dropped above, so this pass gets the
        // empty list and needs one request.
        service.clear_log();
        ASSERT_TRUE(run_pass(deps));
        EXPECT_EQ(list_targets().size(), 1u);
        EXPECT_EQ(state("initial_sync_done"), "1");
    }

    // A page that overlaps the one before but brings one order more is no repeat.
    service.clear_log();
    // The pages hold S0 to S99 and S1 to S100: 99 orders in common and one new. Both are full, so
    // a third request follows and gets the empty list.
    service.push_reply("orders/list", page_of("S", 0, 100));
    service.push_reply("orders/list", page_of("S", 1, 100));
    ASSERT_TRUE(run_pass(deps));
    EXPECT_EQ(list_targets().size(), 3u);
    EXPECT_EQ(file_status("S100"), "pending");
}

// Orders that arrive during a pass push the list down, so its last page may hold only orders
// the pass already has: that is the list's end, not a repeat.
TEST_F(SyncFixture, AShortLastPageOfOrdersAlreadyReceivedEndsThePass) {
    // The full case must come first, because a finished full pass stores the flag that makes later
    // ones delta.
    for (bool const delta : {false, true}) {
        SCOPED_TRACE(delta ? "delta" : "full");
        int const limit = delta ? 100 : 50;
        std::string const prefix = delta ? "D" : "F";
        if (delta) put_state("initial_sync_done", "1");
        service.push_reply("orders/list", page_of(prefix, 0, limit));
        // Holds one order that the first page already had: F49 or D99. Being shorter than the
        // limit, it ends the pass before the repeat can count as an error.
        service.push_reply("orders/list", page_of(prefix, limit - 1, 1));
        events->clear();
        service.clear_log();
        loop_turn(deps);

        EXPECT_EQ(list_targets().size(), 2u);
        auto const statuses = events->named("sync-status");
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[1].json()["state"], "idle") << statuses[1].payload;
        EXPECT_EQ(events->count("orders-updated"), 1u);
        EXPECT_EQ(state("initial_sync_done"), "1");
        EXPECT_EQ(file_status(prefix + std::to_string(limit - 1)), "pending");
        service.clear_replies("orders/list");
    }
}

// A service that brings one new order among repeated ones on every full page repeats no page,
// yet would be paged for ever: a pass asks for at most its bound of pages.
TEST_F(SyncFixture, APassAsksForNoMorePagesThanItsBound) {
    // A low bound keeps the scripted lists short.
    deps.max_pages = 3;
    struct Case {
        bool delta;
        int full_pages;  // each: the same limit-1 orders and one new; then a short page
        bool ends_well;
    };
    // Two full pages and a short one are exactly the three allowed, so the pass succeeds: reaching
    // the bound is no error if the list ends there. With five full pages the third is still full,
    // and the pass fails instead of asking for a fourth.
    for (auto const& c : {Case{false, 2, true}, Case{false, 5, false}, Case{true, 5, false}}) {
        SCOPED_TRACE(
            fmt::format("{} pass, {} full pages", c.delta ? "delta" : "full", c.full_pages));
        ASSERT_TRUE(deps.db.call([](sqlite3* conn) {
            // Clears the flag and the cursor along with the orders, so a case does not inherit the
            // kind of pass or the rows of the one before.
            return db::sql::exec(conn,
                                 "DELETE FROM order_files; DELETE FROM orders; "
                                 "DELETE FROM sync_state");
        }));
        if (c.delta) put_state("initial_sync_done", "1");
        int const limit = c.delta ? 100 : 50;
        for (int p = 0; p < c.full_pages; ++p) {
            auto list = orders_of("R", 0, limit - 1);
            // The one new order keeps the page from counting as a repeat, leaving the page bound
            // as the only thing that can stop the pass.
            list.push_back(order("N" + std::to_string(p), ago(3600)));
            service.push_reply("orders/list", Reply::ok({{"orders", list}}));
        }
        service.push_reply("orders/list", page_of("S", 0, 1));
        test::LogCapture logs;
        events->clear();
        service.clear_log();
        loop_turn(deps);

        EXPECT_EQ(list_targets().size(), 3u);
        auto const statuses = events->named("sync-status");
        ASSERT_EQ(statuses.size(), 2u);
        auto const last = statuses[1].json();
        EXPECT_EQ(last["state"], c.ends_well ? "idle" : "error") << statuses[1].payload;
        // Comes from the second page, so it shows that pages received before the bound was hit
        // stay stored.
        EXPECT_EQ(file_status("N1"), "pending");
        if (c.ends_well) {
            EXPECT_EQ(state("initial_sync_done"), "1");
        } else {
            // The offset is that of the request not made: 3 * 50 = 150 for a full pass, 3 * 100 =
            // 300 for a delta one.
            auto const text = fmt::format(
                "Serwis przysłał zbyt wiele stron zamówień (orders/list, offset {})", 3 * limit);
            EXPECT_EQ(last.value("error", std::string()), text);
            EXPECT_EQ(logs.matching("[nk_downloader_lib::sync][WARN] sync: " + text).size(), 1u);
            EXPECT_EQ(events->count("orders-updated"), 0u);
            EXPECT_EQ(state("initial_sync_done").has_value(), c.delta);
        }
        service.clear_replies("orders/list");
    }
}

// Both calls are needed: with the refresh token still valid, the client could replace an expired
// JWT and the pass would go on. The first turn sends syncing and then neither idle nor error.
TEST_F(SyncFixture, AnExpiredSessionEndsThePassSilently) {
    service.revoke_all_tokens();
    service.expire_jwts();
    loop_turn(deps);
    auto const statuses = events->named("sync-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload, R"({"state":"syncing"})");
    events->clear();
    loop_turn(deps);  // no session any more: nothing at all
    EXPECT_TRUE(events->events().empty() || events->count("sync-status") == 0u);
}

// Wakes that arrive while a pass is running merge into one. The interval of an hour keeps the
// timer from starting a pass, so any pass after the first comes from the wakes.
TEST_F(SyncFixture, WakesDuringAPassCauseExactlyOneMorePass) {
    service.set_reply("orders/list", Reply{.status = 200,
                                           .body = R"({"status":true,"data":{"orders":[]}})",
                                           .delay = std::chrono::milliseconds(400)});
    auto started = start(deps, std::chrono::hours(1));
    ASSERT_TRUE(events->wait_for("sync-status", std::chrono::seconds(5)).has_value());
    started.wake->notify();
    started.wake->notify();
    // Two passes with two statuses each give the four awaited here.
    ASSERT_TRUE(events->wait_for("sync-status", std::chrono::seconds(10), 4).has_value());
    // Three times the reply delay, so that an unwanted third pass has time to send its request
    // before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(service.requests("orders/list").size(), 2u);
    started.task.abort();
    EXPECT_TRUE(started.task.join_for(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace nk::sync
