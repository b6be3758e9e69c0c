/*
 * Drives the download queue's manager through a test pipeline and checks what a call leaves
 * behind: the statuses of the file rows, the "queue-updated" events held by the emitter, and the
 * wake flag held by the seam. A typical test seeds orders and rows, calls one manager method, then
 * reads those three places back. The wake flag is cleared by reading it, so a test that wants to
 * judge a later call has to take the earlier wake first. Running jobs are either real downloads
 * started by a tick or bare entries put straight into the job registry. The groups follow a file's
 * way through the queue: snapshot, enqueue, cancel, retry and backlog.
 */
#include "download/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/pipeline_fixture.hpp"

namespace nk::download::testing {
namespace {

// A task that only waits for its abort.
platform::TaskHandle idle_task() {
    // The predicate is constantly false and nobody notifies, so the wait can end only through the
    // stop token. It takes condition_variable_any because the plain condition_variable has no wait
    // that accepts a stop token. A test whose job survives must abort the handle itself.
    return platform::spawn([](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
    });
}

// Puts an entry into the job registry without starting a download. The limit is the largest
// size_t, so the configured concurrency cannot refuse it, and the path is left empty. With the
// default task the entry has an empty handle and no thread behind it. A failed ASSERT here returns
// from this helper alone; the calling test goes on.
void add_running(Pipeline& p, std::string const& id, std::int64_t cart,
                 platform::TaskHandle task = {}) {
    ASSERT_TRUE(p.seam().jobs().start({id, cart}, "", std::numeric_limits<std::size_t>::max(),
                                      [&](std::uint64_t) { return task; }));
}

// Gives a null value when no event was sent. Looking up a field in it then yields null, so the
// caller's comparison fails as an ordinary expectation instead of reading the back of an empty
// vector.
nlohmann::ordered_json last_snapshot(Pipeline const& p) {
    auto const all = p.emitter->named("queue-updated");
    return all.empty() ? nlohmann::ordered_json() : all.back().json();
}

// ---- Snapshot ----

TEST(QueueSnapshot, EmptyQueue) {
    Pipeline p;
    auto snap = p.manager.snapshot();
    ASSERT_TRUE(snap);
    // The whole text is compared, so the order of the keys counts too, and "pausedReason" must be
    // absent while the queue runs.
    EXPECT_EQ(snap->to_json().dump(), R"({"items":[],"active":0,"paused":false})");
}

TEST(QueueSnapshot, ListsWaitingWorkingAndFailedRowsNewestFirst) {
    Pipeline p;
    p.add_order({.id = "A1", .name = "Kowalska"});
    // The index in this list becomes the cart number and the times rise with it, so newest first
    // means from the highest cart down. Of the eleven statuses, pending, downloaded, done and
    // canceled are missing from the expected list; the other seven appear in reverse.
    std::vector<std::pair<std::string, std::string>> const rows = {
        {"pending", "2024-01-01 00:00:01"},         {"queued", "2024-01-01 00:00:02"},
        {"downloading", "2024-01-01 00:00:03"},     {"downloaded", "2024-01-01 00:00:04"},
        {"extracting", "2024-01-01 00:00:05"},      {"done", "2024-01-01 00:00:06"},
        {"throttled", "2024-01-01 00:00:07"},       {"failed_retryable", "2024-01-01 00:00:08"},
        {"failed_terminal", "2024-01-01 00:00:09"}, {"extract_failed", "2024-01-01 00:00:10"},
        {"canceled", "2024-01-01 00:00:11"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        p.add_file("A1", static_cast<std::int64_t>(i),
                   {.status = rows[i].first, .updated_at = rows[i].second});
    }
    // The expected states hold a single "queued", the one of cart 1 of A1, so a row whose order is
    // unknown must be left out of the snapshot.
    p.add_file("sierota", 0, {.status = "queued"});  // no order row
    // Cart 7 is the failed_retryable row. It stands third in the snapshot, after carts 9 and 8,
    // and is therefore items[2] below.
    p.exec(
        "UPDATE order_files SET bytes_total = 500, bytes_done = 20, next_retry_at = "
        "'2024-02-02 10:00:00', error = 'Błąd' WHERE cart = 7");

    auto snap = p.manager.snapshot();
    ASSERT_TRUE(snap);
    std::vector<std::string> states;
    for (auto const& item : snap->items) states.push_back(item.status);
    EXPECT_EQ(states,
              (std::vector<std::string>{"extract_failed", "failed_terminal", "failed_retryable",
                                        "throttled", "extracting", "downloading", "queued"}));
    auto const j = snap->to_json();
    // Cart 6 never got a total, a retry time or an error. The total is still written, as null,
    // while the other two keys are left out altogether.
    EXPECT_EQ(j["items"][3].dump(),
              R"({"orderId":"A1","orderName":"Kowalska","cart":6,"status":"throttled",)"
              R"("bytesDone":0,"bytesTotal":null})");
    EXPECT_EQ(j["items"][2].dump(),
              R"({"orderId":"A1","orderName":"Kowalska","cart":7,"status":"failed_retryable",)"
              R"("bytesDone":20,"bytesTotal":500,"nextRetryAt":"2024-02-02 10:00:00",)"
              R"("error":"Błąd"})");
}

TEST(QueueSnapshot, QueuedRowOfAStartedJobShowsAsDownloading) {
    Pipeline p;
    p.add_order_with_files({.id = "A1"}, {1, 2});
    // Cart 1 keeps its queued row in the table; the entry in the job registry alone makes the
    // snapshot show it as downloading. Cart 2 has the same kind of row but no job, and stays
    // queued.
    add_running(p, "A1", 1);
    // This job has no row at all. It adds nothing to the items but is counted as active, which is
    // why two items stand beside an active count of 2 with just one of them downloading.
    add_running(p, "Z9", 0);

    auto snap = p.manager.snapshot();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->items.size(), 2u);
    std::map<std::int64_t, std::string> by_cart;
    for (auto const& item : snap->items) by_cart[item.cart] = item.status;
    EXPECT_EQ(by_cart[1], "downloading");
    EXPECT_EQ(by_cart[2], "queued");
    EXPECT_EQ(snap->active, 2u);
}

TEST(QueueSnapshot, KeepsTheHundredMostRecentlyChangedRows) {
    Pipeline p;
    p.add_order({.id = "A1"});
    for (int i = 0; i < 150; ++i) {
        // Cart i is stamped i seconds after midnight, so cart 61 gets 00:01:01. All rows share one
        // status, which leaves the time as the only thing to choose by: of carts 0 to 149, the
        // hundred newest are 149 down to 50.
        p.add_file("A1", i,
                   {.status = "failed_terminal",
                    .updated_at = fmt::format("2024-01-01 00:{:02}:{:02}", i / 60, i % 60)});
    }
    auto snap = p.manager.snapshot();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->items.size(), 100u);
    EXPECT_EQ(snap->items.front().cart, 149);
    EXPECT_EQ(snap->items.back().cart, 50);
}

TEST(QueueSnapshot, PauseReasonPrefersTheOperator) {
    // The tail starts at "paused", the part of the text that the two flags decide. When both the
    // operator and the folder hold the queue, the reason given is "user".
    struct Case {
        bool user;
        bool folder_ok;
        std::string json_tail;
    };
    std::vector<Case> const cases = {
        {false, true, R"("paused":false})"},
        {true, true, R"("paused":true,"pausedReason":"user"})"},
        {false, false, R"("paused":true,"pausedReason":"folder"})"},
        {true, false, R"("paused":true,"pausedReason":"user"})"},
    };
    // One pipeline serves all four cases, so each round sets both flags anew; a flag left out
    // would carry over from the round before.
    Pipeline p;
    for (auto const& c : cases) {
        p.manager.set_paused(c.user);
        p.seam().set_folder_ok(c.folder_ok);
        auto const text = p.manager.snapshot()->to_json().dump();
        EXPECT_TRUE(text.ends_with(c.json_tail)) << text;
    }
}

TEST(QueueSnapshot, SetPausedStoresWakesAndBroadcasts) {
    Pipeline p;
    p.manager.set_paused(true);
    // Taking the wake clears it, so the check after the second call proves that resuming wakes the
    // queue as well, not just pausing.
    EXPECT_TRUE(p.seam().take_wake());
    EXPECT_EQ(last_snapshot(p)["pausedReason"], "user");
    p.manager.set_paused(false);
    EXPECT_TRUE(p.seam().take_wake());
    EXPECT_EQ(last_snapshot(p)["paused"], false);
    // One event for each of the two calls.
    EXPECT_EQ(p.emitter->count("queue-updated"), 2u);
}

// A snapshot taken before the queue paused, held up on its way out until the pause's own
// snapshot went, never reaches the page after it: the page is left showing the pause.
TEST(QueueSnapshot, AnOlderSnapshotNeverFollowsANewerOne) {
    Pipeline p;
    // Picks out the first emission. The exchange returns true once, so the older thread stops in
    // the hook while the pause's own emission passes straight through. If the hook held both,
    // set_paused would block this thread before it could reach the release.
    std::atomic<bool> first{true};
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future().share();
    p.seam().set_before_snapshot_emit([&, released] {
        if (!first.exchange(false)) return;
        held.set_value();
        released.wait();
    });
    std::thread older([&] { p.manager.emit_snapshot(); });
    // Waits until the older thread stands inside the hook. Its snapshot, which still says not
    // paused, has been taken by then, so the pause that follows is certain to be the newer one.
    held.get_future().wait();
    p.manager.set_paused(true);
    release.set_value();
    // Joined before the events are read, so the late emission has had its chance to go out. The
    // thread and the hook also use locals of this test by reference, which must outlive them.
    older.join();

    EXPECT_EQ(last_snapshot(p)["paused"], true);
    EXPECT_EQ(last_snapshot(p)["pausedReason"], "user");
}

// ---- Enqueue ----

struct RowRuleCase {
    char const* what;
    std::vector<FileSpecRow> rows;  // carts 0, 1, ...
    // True gives the order itself a download time one minute in the past, independent of what its
    // rows say.
    bool downloaded_at;
    bool force;
    // The one result list that must name the order; the other two must be empty. An empty string
    // means that no list names it.
    char const* list;                   // "enqueued", "skippedDownloaded", "skippedActive", ""
    // Expected statuses by cart, in the same order as the rows.
    std::vector<std::string> statuses;  // after
};

TEST(QueueEnqueue, RowRulesDecideWhatIsQueued) {
    // Two retry times around now: one an hour ahead, so a throttled row is still waiting, and one
    // a second ago, so its wait is over.
    auto const later = utc_in(3600);
    auto const due = utc_in(-1);
    // Neighboring cases change one input to show what it decides. A pending row of a downloaded
    // order is queued only with force, yet a row failed for good is queued beside a done one even
    // though the order counts as downloaded. Force does not touch rows in work or a throttled row
    // whose time has not come; those orders are reported as active.
    std::vector<RowRuleCase> const cases = {
        {"pending", {{.status = "pending"}}, false, false, "enqueued", {"queued"}},
        {"pending of a downloaded order",
         {{.status = "pending"}},
         true,
         false,
         "skippedDownloaded",
         {"pending"}},
        {"pending of a downloaded order, forced",
         {{.status = "pending"}},
         true,
         true,
         "enqueued",
         {"queued"}},
        {"all done",
         {{.status = "done"}, {.status = "downloaded"}},
         false,
         false,
         "skippedDownloaded",
         {"done", "downloaded"}},
        {"all done, forced",
         {{.status = "done"}, {.status = "downloaded"}},
         false,
         true,
         "enqueued",
         {"queued", "queued"}},
        {"done beside failed",
         {{.status = "done"}, {.status = "failed_retryable"}},
         false,
         false,
         "enqueued",
         {"done", "queued"}},
        {"downloaded wins over active",
         {{.status = "queued"}, {.status = "done"}},
         false,
         false,
         "skippedDownloaded",
         {"queued", "done"}},
        {"in work",
         {{.status = "downloading"}, {.status = "extracting"}},
         true,
         true,
         "skippedActive",
         {"downloading", "extracting"}},
        {"throttled, not yet due",
         {{.status = "throttled", .next_retry_at = later}},
         false,
         true,
         "skippedActive",
         {"throttled"}},
        {"throttled and due",
         {{.status = "throttled", .next_retry_at = due}},
         false,
         false,
         "enqueued",
         {"queued"}},
        {"throttled without a time",
         {{.status = "throttled"}},
         false,
         false,
         "enqueued",
         {"queued"}},
        // Queued again as a retry does, with its attempts counted afresh: neither running nor
        // unavailable, so never skipped as such.
        {"failed for good", {{.status = "failed_terminal"}}, false, false, "enqueued", {"queued"}},
        {"done beside failed for good",
         {{.status = "done"}, {.status = "failed_terminal"}},
         true,
         false,
         "enqueued",
         {"done", "queued"}},
        {"failed for good, forced",
         {{.status = "failed_terminal"}},
         false,
         true,
         "enqueued",
         {"queued"}},
        {"retryable, unpacking failed, canceled, unknown",
         {{.status = "failed_retryable"},
          {.status = "extract_failed"},
          {.status = "canceled"},
          {.status = "weird"}},
         false,
         false,
         "enqueued",
         {"queued", "queued", "queued", "queued"}},
        {"no rows", {}, false, false, "", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        OrderSpec order{.id = "A1"};
        if (c.downloaded_at) order.downloaded_at = utc_in(-60);
        p.add_order(order);
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            // Each row starts with old attempts, a path and an error, so the checks below can tell
            // a field that was cleared from one that was kept.
            auto row = c.rows[i];
            row.attempts = 3;
            row.zip_path = "/stary.zip";
            row.error = "stary błąd";
            p.add_file("A1", static_cast<std::int64_t>(i), row);
            // Matching on the cart alone is enough, as the pipeline is new for each case and holds
            // a single order.
            p.exec(fmt::format("UPDATE order_files SET bytes_done = 9 WHERE cart = {}", i));
        }
        auto result = p.manager.enqueue({"A1"}, c.force);
        ASSERT_TRUE(result);
        auto const j = result->to_json();
        for (auto const* key : {"enqueued", "skippedDownloaded", "skippedActive"}) {
            // The list named by the case must have one entry and the others none. With the empty
            // name no key matches, so all three must be empty.
            EXPECT_EQ(j[key].size(), std::string(c.list) == key ? 1u : 0u) << key;
        }
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            auto const cart = static_cast<std::int64_t>(i);
            auto const row = p.file("A1", cart);
            EXPECT_EQ(row->status, c.statuses[i]) << "cart " << i;
            // A row that was queued beforehand does not count as queued again. In "downloaded wins
            // over active" cart 0 is such a row, and its old values are not looked at.
            bool const requeued = row->status == "queued" && c.rows[i].status != "queued";
            if (!requeued) continue;
            auto const& was = c.rows[i].status;
            // Force starts finished rows and rows failed for good from scratch, which includes
            // forgetting the zip path. A row queued in the ordinary way keeps its path.
            bool const reset =
                c.force && (was == "done" || was == "downloaded" || was == "failed_terminal");
            // A failed_terminal row gets its attempts back to 0 with or without force, but loses
            // its path only with it. A failed_retryable row goes back with its 3 attempts and its
            // path, and a forced done row with 0 attempts and no path.
            EXPECT_EQ(row->attempts, reset || was == "failed_terminal" ? 0 : 3) << "cart " << i;
            EXPECT_EQ(row->zip_path.has_value(), !reset) << "cart " << i;
            EXPECT_EQ(row->bytes_done, 0);
            EXPECT_FALSE(row->error);
            EXPECT_FALSE(row->next_retry_at);
        }
    }
}

TEST(QueueEnqueue, OrderTestRefusesWholeOrdersEvenWhenForced) {
    // A time the given number of seconds inside the retention period. With -1 the order is one
    // second too old and is refused.
    auto const cutoff_plus = [](std::int64_t secs) {
        return platform::clock::format_utc(platform::clock::unix_now() - config::kRetentionSecs +
                                           secs);
    };
    Pipeline p;
    p.add_order_with_files({.id = "ok"}, {0}, {.status = "pending"});
    p.add_order_with_files({.id = "deleted", .deleted_at = utc_in(-5)}, {0}, {.status = "pending"});
    p.add_order_with_files({.id = "canceled", .status = "canceled"}, {0}, {.status = "pending"});
    p.add_order_with_files({.id = "empty", .size = 0}, {0}, {.status = "pending"});
    p.add_order_with_files({.id = "expired", .created_at = cutoff_plus(-1)}, {0},
                           {.status = "pending"});

    // The order "ok" is asked for twice. The first time its row goes from pending to queued; by
    // the second the row is already queued, so the same order also ends up among the active ones.
    // Unknown and refused orders share that list, in the order they were asked for.
    auto result =
        p.manager.enqueue({"ok", "missing", "deleted", "canceled", "empty", "expired", "ok"}, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->to_json().dump(),
              R"({"enqueued":["ok"],"skippedDownloaded":[],)"
              R"("skippedActive":["missing","deleted","canceled","empty","expired","ok"]})");
    // Force has no say over these orders: the refusal leaves their rows as they were.
    for (auto const* id : {"deleted", "canceled", "empty", "expired"}) {
        EXPECT_EQ(p.status(id, 0), "pending") << id;
    }
}

// The cutoff is taken inside the call; the order is created at the cutoff of the second the
// call runs in (a call that crossed into the next second is tried again).
TEST(QueueEnqueue, OrderCreatedExactlyAtTheCutoffPasses) {
    // Attempts 0 to 4 may be spoiled by a crossed second; the check at the top then fails the test
    // instead of letting it loop forever.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "every attempt crossed a second";
        Pipeline p;
        auto const second = platform::clock::unix_now();
        // Waits for the clock to tick over, so that nearly a full second is left for the setup and
        // the call.
        while (platform::clock::unix_now() == second) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto const now = platform::clock::unix_now();
        p.add_order_with_files({.id = "at-cutoff", .created_at = config::retention_cutoff_at(now)},
                               {0}, {.status = "pending"});
        auto result = p.manager.enqueue({"at-cutoff"}, false);
        // Looked at before the result is judged. If the second has changed, the call may have used
        // a cutoff one second later, for which this order is too old, and a refusal would say
        // nothing.
        if (platform::clock::unix_now() != now) continue;
        ASSERT_TRUE(result);
        EXPECT_EQ(result->enqueued, std::vector<std::string>{"at-cutoff"});
        EXPECT_EQ(p.status("at-cutoff", 0), "queued");
        return;
    }
}

TEST(QueueEnqueue, AlwaysWakesAndBroadcastsAfterTheDatabaseStep) {
    Pipeline p;
    // Even a request that names no order wakes the queue and sends a snapshot.
    auto result = p.manager.enqueue({}, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->to_json().dump(),
              R"({"enqueued":[],"skippedDownloaded":[],"skippedActive":[]})");
    EXPECT_TRUE(p.seam().take_wake());
    EXPECT_EQ(p.emitter->count("queue-updated"), 1u);

    p.add_order_with_files({.id = "A1"}, {0}, {.status = "pending"});
    // Without the table the database step has to fail, although the order itself is fine.
    p.exec("DROP TABLE order_files");
    auto broken = p.manager.enqueue({"A1"}, false);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Db);
    // The earlier wake was taken above, so a set flag could only come from the failed call. The
    // event count staying at 1 shows the same for the broadcast.
    EXPECT_FALSE(p.seam().take_wake());
    EXPECT_EQ(p.emitter->count("queue-updated"), 1u);
}

// ---- Cancel ----

TEST(QueueCancel, AbortsTheRunningDownloadAndCancelsWaitingRows) {
    // One slot, so the tick starts one download and the second queued row is still waiting when
    // the cancel comes. That covers a running and a waiting file in one call.
    Pipeline p({.concurrency = 1});
    p.add_order({.id = "A1", .name = "Kowalska", .carts = "[1,2,3]"});
    p.add_file("A1", 1, {.status = "queued", .updated_at = "2020-01-01 00:00:00"});
    p.add_file("A1", 2, {.status = "queued", .updated_at = "2020-01-01 00:00:01"});
    p.add_file("A1", 3, {.status = "done"});
    // The body is 300000 bytes but stalls after 100000, so the download cannot finish by itself
    // before it is canceled.
    p.service.set_archive("A1", 1, {.content = std::string(300000, 'z'), .stall_after = 100000});
    ASSERT_TRUE(p.manager.tick());
    // The handles have to be kept before the cancel, which drops the job from the registry. The
    // join below goes through this copy.
    p.remember_running();
    auto const partial = p.downloads / ".nk-partial" / "zipKowalska-1.zip.part";
    // Waits up to 5 seconds, 200 rounds of 25 ms, for the first bytes on disk, so the cancel meets
    // a transfer under way and not one about to start.
    for (int i = 0; i < 200 && !(fs::exists(partial) && fs::file_size(partial) > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(p.status("A1", 1), "downloading");
    (void)p.seam().take_wake();
    // Clears what the start has sent, as the wake was taken just before. What is checked from here
    // on belongs to the cancel.
    p.emitter->clear();

    auto const started = std::chrono::steady_clock::now();
    // Without a cart the cancel covers the whole order; the done file is still left alone.
    ASSERT_TRUE(p.manager.cancel("A1", std::nullopt));
    ASSERT_TRUE(p.extra_tasks.at(0).join_for(std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    EXPECT_EQ(p.status("A1", 1), "canceled");
    EXPECT_EQ(p.status("A1", 2), "canceled");
    EXPECT_EQ(p.status("A1", 3), "done");
    std::vector<std::string> names;
    for (auto const& e : p.emitter->events()) names.push_back(e.name);
    // The names of all events are compared, not just a count of one kind, so the stopped download
    // must not report a failure of its own.
    EXPECT_EQ(names, std::vector<std::string>{"queue-updated"});
    EXPECT_EQ(last_snapshot(p)["active"], 0);
    // Unlike enqueue and retry, a cancel does not wake the queue.
    EXPECT_FALSE(p.seam().take_wake());
    EXPECT_TRUE(fs::exists(partial));  // a later cleanup takes it
    EXPECT_EQ(p.running(), 0u);
}

TEST(QueueCancel, StopsOnlyJobsWhoseRowsAreQueuedOrDownloading) {
    // Every case has a running job for the cart; the row's status decides whether a cancel may
    // stop it. Once the file is downloaded or being extracted the job goes on, and so it does when
    // there is no row.
    struct Case {
        std::optional<std::string> row;  // nothing: no row
        bool aborted;
        std::string after;
    };
    std::vector<Case> const cases = {
        {"queued", true, "canceled"},
        {"downloading", true, "canceled"},
        {"downloaded", false, "downloaded"},
        {"extracting", false, "extracting"},
        {"done", false, "done"},
        {std::nullopt, false, "<no row>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.row.value_or("no row"));
        Pipeline p;
        p.add_order({.id = "A1"});
        if (c.row) p.add_file("A1", 1, {.status = *c.row});
        auto const task = idle_task();
        add_running(p, "A1", 1, task);

        ASSERT_TRUE(p.manager.cancel("A1", 1));

        // A job that should stop gets up to 2 seconds, and the join returns as soon as it ends.
        // One that should go on is watched for the full 200 ms.
        auto const wait =
            c.aborted ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(200);
        EXPECT_EQ(task.join_for(wait), c.aborted);
        EXPECT_EQ(p.running(), c.aborted ? 0u : 1u);
        EXPECT_EQ(p.status("A1", 1), c.after);
        // Ends the tasks that rightly survived the cancel; for the others it changes nothing.
        task.abort();
    }
}

TEST(QueueCancel, CartLimitsWhatIsCanceledAndOldPartialsAreCleaned) {
    Pipeline p;
    p.add_order({.id = "A1"});
    // Carts 0 to 5 and 10 to 15 get the same six statuses, so carts 1 and 11 are both throttled. A
    // cancel for one cart that reached too far would show in its twin.
    std::int64_t cart = 0;
    for (auto const* s :
         {"queued", "throttled", "failed_retryable", "failed_terminal", "extract_failed", "done"}) {
        p.add_file("A1", cart, {.status = s});
        p.add_file("A1", 10 + cart, {.status = s});
        ++cart;
    }
    auto const other = idle_task();
    // Cart 10 is queued, so its job could be stopped by a cancel. It must outlive the cancels for
    // carts 1 and 3 and end with the one for the whole order.
    add_running(p, "A1", 10, other);
    fs::create_directories(p.downloads / ".nk-partial");
    test::write_file(p.downloads / ".nk-partial" / "old.part", "x");
    // Dated three hours back to count as left over. The partial file of the test above was just
    // written, and stays after its cancel.
    fs::last_write_time(p.downloads / ".nk-partial" / "old.part",
                        fs::file_time_type::clock::now() - std::chrono::hours(3));

    ASSERT_TRUE(p.manager.cancel("A1", 1));
    EXPECT_EQ(p.status("A1", 0), "queued");
    EXPECT_EQ(p.status("A1", 1), "canceled");
    EXPECT_EQ(p.status("A1", 11), "throttled");
    EXPECT_EQ(p.running(), 1u);
    // A file failed for good leaves the queue by hand.
    ASSERT_TRUE(p.manager.cancel("A1", 3));
    EXPECT_EQ(p.status("A1", 3), "canceled");
    EXPECT_EQ(p.status("A1", 13), "failed_terminal");

    ASSERT_TRUE(p.manager.cancel("A1", std::nullopt));
    // All the waiting and failed statuses end as canceled; only the done row, last in each group,
    // keeps its own.
    std::vector<std::string> const expected = {"canceled", "canceled", "canceled",
                                               "canceled", "canceled", "done"};
    for (std::int64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(p.status("A1", i), expected[static_cast<std::size_t>(i)]);
        EXPECT_EQ(p.status("A1", 10 + i), expected[static_cast<std::size_t>(i)]);
    }
    EXPECT_TRUE(other.join_for(std::chrono::seconds(2)));
    EXPECT_FALSE(fs::exists(p.downloads / ".nk-partial" / "old.part"));
    // Three cancels, one event each, however many rows a call changed.
    EXPECT_EQ(p.emitter->count("queue-updated"), 3u);
}

// ---- Retry ----

TEST(QueueRetry, QueuesFailedOrCanceledRowsAfreshAndKeepsTheirPaths) {
    // A pending row is not taken by a retry, though enqueue would queue it.
    struct Case {
        std::string status;
        bool requeued;
    };
    std::vector<Case> const cases = {
        {"failed_terminal", true}, {"failed_retryable", true},
        {"extract_failed", true},  {"canceled", true},
        {"done", false},           {"pending", false},
        {"downloading", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        Pipeline p;
        // Every field starts filled, so the checks can tell the three that a retry clears from the
        // two paths it keeps.
        p.add_order_with_files({.id = "A1"}, {4},
                               {.status = c.status,
                                .zip_path = "/z.zip",
                                .extracted_path = "/z",
                                .attempts = 3,
                                .next_retry_at = utc_in(60),
                                .error = "x"});
        ASSERT_TRUE(p.manager.retry_single("A1", 4));
        auto const row = p.file("A1", 4);
        EXPECT_EQ(row->status, c.requeued ? "queued" : c.status);
        // A requeued row gets all its attempts back; a row that is passed over keeps its 3,
        // together with its error and retry time.
        EXPECT_EQ(row->attempts, c.requeued ? 0 : 3);
        EXPECT_EQ(row->error.has_value(), !c.requeued);
        EXPECT_EQ(row->next_retry_at.has_value(), !c.requeued);
        EXPECT_EQ(row->zip_path, "/z.zip");
        EXPECT_EQ(row->extracted_path, "/z");
        // The call succeeds, wakes and broadcasts in every case, also when the row was not one to
        // retry.
        EXPECT_TRUE(p.seam().take_wake());
        EXPECT_EQ(p.emitter->count("queue-updated"), 1u);
    }
}

// ---- Backlog ----

TEST(QueueBacklog, CountsAndQueuesRecentOrdersNeverAskedFor) {
    auto const cutoff_plus = [](std::int64_t secs) {
        return platform::clock::format_utc(platform::clock::unix_now() - config::kRetentionSecs +
                                           secs);
    };
    // Two licenses are selected. Orders with another license, or with none, stay out of the
    // backlog until the selection is emptied at the end.
    Pipeline p({.licenses = {"7", "8"}});
    // Being excluded from automatic download does not keep an order out of the backlog.
    p.add_order_with_files({.id = "in", .auto_eligible = 0}, {1, 2}, {.status = "pending"});
    p.add_order_with_files(
        {.id = "near-cutoff", .created_at = cutoff_plus(60), .license_id = std::string("8")}, {0},
        {.status = "pending"});
    p.add_order({.id = "no-rows"});
    // One done file is enough for the order to count as asked for, so its pending file is not
    // picked up.
    p.add_order({.id = "mixed"});
    p.add_file("mixed", 1, {.status = "done"});
    p.add_file("mixed", 2, {.status = "pending"});
    p.add_order_with_files({.id = "downloaded", .downloaded_at = utc_in(-9)}, {0},
                           {.status = "pending"});
    p.add_order_with_files({.id = "old", .created_at = cutoff_plus(-60)}, {0},
                           {.status = "pending"});
    p.add_order_with_files({.id = "empty", .size = 0}, {0}, {.status = "pending"});
    p.add_order_with_files({.id = "deleted", .deleted_at = utc_in(-9)}, {0}, {.status = "pending"});
    p.add_order_with_files({.id = "canceled", .status = "canceled"}, {0}, {.status = "pending"});
    p.add_order_with_files({.id = "other-lab", .license_id = std::string("9")}, {0},
                           {.status = "pending"});
    p.add_order_with_files({.id = "no-lab", .license_id = std::nullopt}, {0},
                           {.status = "pending"});

    // The three are "in", "near-cutoff" and "no-rows". Counting changes no row, sends no event and
    // wakes nobody, as the next lines check.
    EXPECT_EQ(p.manager.count_backlog(), 3);
    EXPECT_EQ(p.emitter->count("queue-updated"), 0u);
    EXPECT_FALSE(p.seam().take_wake());
    EXPECT_EQ(p.status("in", 1), "pending");

    // The result counts orders, not files: "in" has two files and adds one.
    EXPECT_EQ(p.manager.enqueue_backlog(), 3);
    EXPECT_EQ(p.status("in", 1), "queued");
    EXPECT_EQ(p.status("in", 2), "queued");
    EXPECT_EQ(p.status("near-cutoff", 0), "queued");
    EXPECT_EQ(p.status("mixed", 2), "pending");
    for (auto const* id :
         {"downloaded", "old", "empty", "deleted", "canceled", "other-lab", "no-lab"}) {
        EXPECT_EQ(p.status(id, 0), "pending") << id;
    }
    EXPECT_TRUE(p.seam().take_wake());
    EXPECT_EQ(p.emitter->count("queue-updated"), 1u);

    // Only the order without rows is left; it is counted but has nothing to queue.
    EXPECT_EQ(p.manager.enqueue_backlog(), 1);
    EXPECT_TRUE(p.seam().take_wake());
    EXPECT_EQ(p.emitter->count("queue-updated"), 2u);

    // An empty selection means no filter by license, so the two orders held back by it now count.
    // Those queued above are no longer pending and have dropped out.
    p.update_settings({{"selectedLicenses", nlohmann::ordered_json::array()}});
    EXPECT_EQ(p.manager.count_backlog(), 3);  // no-rows, other-lab, no-lab
}

}  // namespace
}  // namespace nk::download::testing
