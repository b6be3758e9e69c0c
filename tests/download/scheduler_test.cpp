/*
 * Runs scheduler passes against a Pipeline fixture and checks what a pass leaves behind. A test
 * seeds orders and file rows in chosen states, calls manager.tick() and reads back row status,
 * emitted events, service requests and the job registry. A pass returns while the jobs it started
 * may still be running, so join_jobs() comes before a check of a job's outcome, and slowly dripped
 * archives keep jobs alive while the registry is read. The loop around the passes has a test of
 * its own at the end, with a second manager over the fixture's store.
 */
#include "download/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download/pipeline_fixture.hpp"
#include "support/zip_writer.hpp"

namespace nk::download::testing {
namespace {

// Names stay in the order of emission, so a comparison checks the sequence as well as the set.
std::vector<std::string> event_names(test::RecordingEmitter const& e) {
    std::vector<std::string> out;
    for (auto const& ev : e.events()) out.push_back(ev.name);
    return out;
}

// Keys read "A1/0", order then cart. Their sequence is the one keys() gives, and callers compare
// it with ascending lists.
std::vector<std::string> running_keys(Pipeline const& p) {
    std::vector<std::string> out;
    for (auto const& key : p.seam().jobs().keys()) {
        out.push_back(fmt::format("{}/{}", key.order_id, key.cart));
    }
    return out;
}

TEST(SchedulerPass, WithoutSessionNothingHappens) {
    Pipeline p({.auto_download = true, .signed_in = false});
    // Each of the four rows would give a signed-in pass work: a due retry, a pending file for
    // automatic download, a downloaded file still to be acknowledged, and a queued one.
    p.add_order_with_files({.id = "A1"}, {0}, {.status = "throttled", .next_retry_at = utc_in(-5)});
    p.add_order_with_files({.id = "B2"}, {0}, {.status = "pending"});
    p.add_order_with_files({.id = "C3"}, {0}, {.status = "downloaded"});
    p.add_order_with_files({.id = "D4"}, {0}, {.status = "queued"});

    ASSERT_TRUE(p.manager.tick());

    EXPECT_EQ(p.status("A1", 0), "throttled");
    EXPECT_EQ(p.status("B2", 0), "pending");
    EXPECT_EQ(p.status("D4", 0), "queued");
    EXPECT_TRUE(p.emitter->events().empty());
    // Covers C3 as well: its acknowledgement was not sent.
    EXPECT_TRUE(p.service.requests().empty());
    EXPECT_EQ(p.running(), 0u);
}

TEST(SchedulerPass, DueRetriesAreQueuedAgainEvenWhilePaused) {
    Pipeline p;
    p.add_order({.id = "A1"});
    // A retry time equal to now is already due. Attempts and error are set to see them survive the
    // re-queueing.
    p.add_file("A1", 0,
               {.status = "throttled", .attempts = 2, .next_retry_at = utc_in(0), .error = "x"});
    p.add_file("A1", 1, {.status = "failed_retryable", .next_retry_at = utc_in(-100)});
    p.add_file("A1", 2, {.status = "failed_retryable", .next_retry_at = utc_in(60)});
    // A retryable row without a retry time is not due.
    p.add_file("A1", 3, {.status = "failed_retryable"});
    // A terminal row stays put although its retry time has passed.
    p.add_file("A1", 4, {.status = "failed_terminal", .next_retry_at = utc_in(-100)});
    p.manager.set_paused(true);
    p.emitter->clear();
    // With the folder gone, a folder check would have something to report, so the event list below
    // shows whether a paused pass makes one.
    p.update_settings({{"downloadFolder", nullptr}});

    ASSERT_TRUE(p.manager.tick());

    EXPECT_EQ(p.status("A1", 0), "queued");
    EXPECT_EQ(p.status("A1", 1), "queued");
    EXPECT_EQ(p.status("A1", 2), "failed_retryable");
    EXPECT_EQ(p.status("A1", 3), "failed_retryable");
    EXPECT_EQ(p.status("A1", 4), "failed_terminal");
    auto const row = p.file("A1", 0);
    EXPECT_EQ(row->attempts, 2);
    EXPECT_EQ(row->error, "x");
    // The retry time stays on the queued row; the second pass below shows that it has no effect
    // there.
    EXPECT_TRUE(row->next_retry_at);
    // Re-queueing stamps the row. Jobs are picked by updated_at, oldest first, so the row lines up
    // behind those that have waited longer.
    EXPECT_NE(p.column("A1", 0, "updated_at"), "2020-01-01 00:00:00");
    // Paused: one snapshot for the re-queued rows, no folder check, no job.
    EXPECT_EQ(event_names(*p.emitter), std::vector<std::string>{"queue-updated"});
    EXPECT_EQ(p.running(), 0u);

    ASSERT_TRUE(p.manager.tick());
    EXPECT_EQ(p.emitter->count("queue-updated"), 1u);  // nothing re-queued this time
}

TEST(SchedulerPass, FolderChangesAreReportedOnceAndHoldJobsBack) {
    Pipeline p({.with_folder = false});
    p.add_order_with_files({.id = "A1"}, {0});
    p.service.set_archive("A1", 0, {.content = small_zip()});

    // The first pass has no earlier folder state to compare with, so an unavailable folder itself
    // counts as a change.
    ASSERT_TRUE(p.manager.tick());
    EXPECT_EQ(event_names(*p.emitter),
              (std::vector<std::string>{"folder-status", "queue-updated"}));
    EXPECT_EQ(p.emitter->named("folder-status").at(0).payload, R"({"available":false,"path":""})");
    EXPECT_EQ(p.emitter->named("queue-updated").at(0).json()["pausedReason"], "folder");

    // Still unavailable: even a due retry brings no broadcast.
    p.add_order_with_files({.id = "B2"}, {0},
                           {.status = "failed_retryable", .next_retry_at = utc_in(-1)});
    p.emitter->clear();
    ASSERT_TRUE(p.manager.tick());
    EXPECT_TRUE(p.emitter->events().empty());
    EXPECT_EQ(p.running(), 0u);

    p.update_settings({{"downloadFolder", p.downloads.string()}});
    ASSERT_TRUE(p.manager.tick());
    auto const names = event_names(*p.emitter);
    // At least two, not exactly two: the job this pass starts adds events of its own from another
    // thread.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "folder-status");
    EXPECT_EQ(names[1], "queue-updated");
    EXPECT_EQ(p.emitter->named("folder-status").at(0).json()["available"], true);
    EXPECT_EQ(p.emitter->named("folder-status").at(0).json()["path"], p.downloads.string());
    // The field is left out, not set to null, once nothing holds the queue back.
    EXPECT_FALSE(p.emitter->named("queue-updated").at(0).json().contains("pausedReason"));
    p.join_jobs();
    EXPECT_EQ(p.status("A1", 0), "done");
    // Counted from the clear above: the job that followed brought no second report.
    EXPECT_EQ(p.emitter->count("folder-status"), 1u);
}

TEST(SchedulerPass, StartsJobsInPickOrderUpToTheConcurrency) {
    struct Case {
        std::uint32_t concurrency;
        // Only the length matters: the expected keys are worked out below, counting down from cart
        // 4.
        std::vector<std::string> first;
    };
    std::vector<Case> const cases = {
        {2, {"A1/0", "A1/1"}}, {0, {"A1/0"}},  // taken as 1
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.concurrency);
        Pipeline p({.concurrency = c.concurrency});
        p.add_order({.id = "A1", .carts = "[0,1,2,3,4]"});
        for (int cart = 0; cart < 5; ++cart) {
            p.add_file(
                "A1", cart,
                {.status = "queued", .updated_at = fmt::format("2020-01-01 00:00:0{}", 4 - cart)});
            // Dripping over 700 ms keeps the started jobs running through both passes.
            p.service.set_archive("A1", cart,
                                  {.content = small_zip(), .drip = std::chrono::milliseconds(700)});
        }
        // Updated_at runs backwards: cart 4 is oldest and goes first.
        ASSERT_TRUE(p.manager.tick());
        auto keys = running_keys(p);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            // Concurrency 2 gives A1/4 and then A1/3; sorting turns them into the registry's
            // order, A1/3 before A1/4.
            expected.push_back(fmt::format("A1/{}", 4 - static_cast<int>(i)));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(p.emitter->count("queue-updated"), 1u);
        auto const snap = p.emitter->named("queue-updated").at(0).json();
        // The snapshot already counts the jobs this pass started, so it must be taken after they
        // are registered.
        EXPECT_EQ(snap["active"], expected.size());

        // A second pass while they run starts nothing more.
        ASSERT_TRUE(p.manager.tick());
        EXPECT_EQ(running_keys(p), expected);

        p.join_jobs();
        EXPECT_TRUE(p.seam().take_wake());  // each end wakes the scheduler
        for (auto const& key : expected) {
            // The cart is read back from the key's last character, which works for single-digit
            // carts.
            EXPECT_EQ(p.status("A1", key.back() - '0'), "done") << key;
        }
    }
}

// Two orders whose archives share one name would write one file: the second waits in the
// queue, without a slot and without an event, until the first has ended.
TEST(SchedulerPass, NoJobStartsForAnArchivePathARunningJobWrites) {
    Pipeline p;
    // A1 and B2 take their archive name from this file_name and so compute one path; C3 is given
    // none and gets a path of its own.
    std::string const raw = R"({"file_name":"zdjecia.zip"})";
    p.add_order_with_files({.id = "A1", .name = "Anna", .raw_json = raw}, {0},
                           {.updated_at = "2020-01-01 00:00:01"});
    p.add_order_with_files({.id = "B2", .name = "Bartek", .raw_json = raw}, {0},
                           {.updated_at = "2020-01-01 00:00:02"});
    p.add_order_with_files({.id = "C3", .name = "Celina"}, {0},
                           {.updated_at = "2020-01-01 00:00:03"});
    for (auto const* id : {"A1", "B2", "C3"}) {
        p.service.set_archive(id, 0,
                              {.content = small_zip(), .drip = std::chrono::milliseconds(400)});
    }

    ASSERT_TRUE(p.manager.tick());
    // C3 is newer than B2 and still starts: a row held back by its path does not block the rows
    // behind it.
    EXPECT_EQ(running_keys(p), (std::vector<std::string>{"A1/0", "C3/0"}));
    p.join_jobs();
    EXPECT_EQ(p.status("B2", 0), "queued");
    for (auto const& ev : p.emitter->named("download-started")) {
        EXPECT_NE(ev.json()["orderId"], "B2");
    }
    EXPECT_EQ(p.service.requests("orders/zip").size(), 2u);

    ASSERT_TRUE(p.manager.tick());
    // A1's job has ended and released the path.
    EXPECT_EQ(running_keys(p), (std::vector<std::string>{"B2/0"}));
    p.join_jobs();
    EXPECT_EQ(p.status("B2", 0), "done");
}

TEST(SchedulerPass, RowWithARunningJobGetsNoSecondJob) {
    Pipeline p;
    p.add_order_with_files({.id = "A1"}, {0});
    // This task does no work and ends when stopped, so its registry entry outlasts both passes.
    auto const task = platform::spawn([](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true; the stop request alone ends the wait.
        cv.wait(lock, stop, [] { return false; });
    });
    // Registered directly under the row's key while the row stays "queued", so the registry entry
    // is what must keep a pass from starting a second job.
    auto const id = p.seam().jobs().start({"A1", 0}, "", 5, [&](std::uint64_t) { return task; });
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.manager.tick());
    ASSERT_TRUE(p.manager.tick());
    EXPECT_EQ(p.status("A1", 0), "queued");
    EXPECT_TRUE(p.service.requests().empty());
    // The same id as before: the entry was neither replaced nor removed.
    EXPECT_EQ(p.seam().jobs().id_of({"A1", 0}), id);
    task.abort();
}

TEST(SchedulerPass, PendingAcknowledgementsAreSentAgainEveryPass) {
    // Short, so that the stalled replies further down are given up after 400 ms.
    Pipeline p({.stall = std::chrono::milliseconds(400)});
    // A1 and B2 have finished downloads nobody acknowledged. C3 is acknowledged already, and D4's
    // download failed, so neither may be sent.
    p.add_order_with_files({.id = "A1"}, {0}, {.status = "downloaded"});
    p.add_order_with_files({.id = "B2"}, {3}, {.status = "done"});
    p.add_order_with_files({.id = "C3"}, {0}, {.status = "done", .acked = 1});
    p.add_order_with_files({.id = "D4"}, {0}, {.status = "failed_retryable"});
    test::LogCapture log;

    Pipeline::on_thread([&] { ASSERT_TRUE(p.manager.tick()); });
    auto acks = p.service.acks();  // in no defined order
    std::sort(acks.begin(), acks.end());
    EXPECT_EQ(acks, (std::vector<std::pair<std::string, std::string>>{{"A1", "0"}, {"B2", "3"}}));
    EXPECT_TRUE(p.file("A1", 0)->acked);
    EXPECT_TRUE(p.file("B2", 3)->acked);
    EXPECT_EQ(log.matching("Zaległy ack wysłany: A1/0").size(), 1u);
    EXPECT_EQ(log.matching("Zaległy ack wysłany: B2/3").size(), 1u);

    // A service that stalls costs each pass only the stall limit, and the ack stays pending.
    p.add_order_with_files({.id = "E5"}, {0}, {.status = "extracting"});
    p.service.set_reply("orders/downloaded", {.status = 200, .body = "{}", .stall = true});
    for (int pass = 0; pass < 2; ++pass) {
        auto const started = std::chrono::steady_clock::now();
        Pipeline::on_thread([&] { ASSERT_TRUE(p.manager.tick()); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    // Two requests from the first pass and one for E5 from each of the two stalled passes.
    EXPECT_EQ(p.service.requests("orders/downloaded").size(), 4u);
    EXPECT_FALSE(p.file("E5", 0)->acked);
    EXPECT_EQ(log.matching("Ack orders/downloaded E5/0: ").size(), 2u);
    // Lets the stub finish the replies it still holds.
    p.service.release_stalls();
}

// A run that ended while the service answered the acknowledgement leaves its archive
// "downloaded" and unacknowledged. Once the pass's acknowledgement goes through, the archive on
// disk is unpacked (with unpacking on), without a restart and without downloading it again.
TEST(SchedulerPass, AnArchiveAcknowledgedLateIsUnpackedWithoutARestart) {
    for (bool const auto_extract : {true, false}) {
        SCOPED_TRACE(auto_extract ? "unpacking on" : "unpacking off");
        Pipeline p({.auto_extract = auto_extract});
        auto const zip = p.downloads / "zipKowalska.zip";
        // The archive lies where the row's zip_path points, and the row is not acknowledged yet.
        test::write_file(zip, small_zip());
        p.add_order_with_files({.id = "A1", .name = "Kowalska"}, {0},
                               {.status = "downloaded", .zip_path = zip.string()});

        Pipeline::on_thread([&] { ASSERT_TRUE(p.manager.tick()); });
        p.join_jobs();

        EXPECT_TRUE(p.file("A1", 0)->acked);
        EXPECT_EQ(p.status("A1", 0), auto_extract ? "done" : "downloaded");
        EXPECT_EQ(fs::exists(p.downloads / "Kowalska" / "zdjecie.txt"), auto_extract);
        // No archive was requested: the photos came from the file already on disk.
        EXPECT_TRUE(p.service.requests("orders/zip").empty());
    }
}

TEST(SchedulerPass, AutomaticQueueingTakesOnlyEligibleUntouchedOrders) {
    // Gives a creation time `secs` after the retention cutoff: 60 is a minute inside the period,
    // -60 a minute outside. The minute leaves room for the time the test itself takes.
    auto const cutoff_plus = [](std::int64_t secs) {
        return platform::clock::format_utc(platform::clock::unix_now() - config::kRetentionSecs +
                                           secs);
    };
    struct Case {
        char const* what;
        bool auto_download;
        // An empty list sets no restriction by licence, as the last case shows.
        std::vector<std::string> licenses;
        std::vector<std::string> queued;
    };
    std::vector<Case> const cases = {
        {"off", false, {}, {}},
        {"two licences", true, {"7", "8"}, {"eligible/1", "eligible/2", "near-cutoff/0"}},
        {"every licence", true, {}, {"eligible/1", "eligible/2", "near-cutoff/0", "other-lab/0"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p({.auto_download = c.auto_download, .licenses = c.licenses});
        // No folder check, no jobs: only the queueing shows.
        p.manager.set_paused(true);
        p.emitter->clear();
        FileSpecRow const pending{.status = "pending"};
        p.add_order_with_files({.id = "eligible"}, {1, 2}, pending);
        p.add_order_with_files(
            {.id = "near-cutoff", .created_at = cutoff_plus(60), .license_id = std::string("8")},
            {0}, pending);
        p.add_order_with_files({.id = "other-lab", .license_id = std::string("9")}, {0}, pending);
        p.add_order_with_files({.id = "not-eligible", .auto_eligible = 0}, {0}, pending);
        p.add_order_with_files({.id = "empty", .size = 0}, {0}, pending);
        p.add_order_with_files({.id = "deleted", .deleted_at = utc_in(-9)}, {0}, pending);
        p.add_order_with_files({.id = "canceled", .status = "canceled"}, {0}, pending);
        p.add_order_with_files({.id = "expired", .created_at = cutoff_plus(-60)}, {0}, pending);
        // One canceled file marks the whole order as touched, so its pending file is left alone
        // too.
        p.add_order({.id = "touched"});
        p.add_file("touched", 0, {.status = "canceled"});
        p.add_file("touched", 1, pending);
        test::LogCapture log;

        ASSERT_TRUE(p.manager.tick());

        std::vector<std::string> queued;
        for (auto const* id : {"eligible", "near-cutoff", "other-lab", "not-eligible", "empty",
                               "deleted", "canceled", "expired", "touched"}) {
            // This also asks for carts that have no row; those simply do not read as "queued".
            for (std::int64_t cart = 0; cart < 3; ++cart) {
                if (p.status(id, cart) == "queued")
                    queued.push_back(fmt::format("{}/{}", id, cart));
            }
        }
        EXPECT_EQ(queued, c.queued);
        // One log line carries the total for the whole pass, and there is none when nothing was
        // added.
        EXPECT_EQ(log.matching("Auto-download: dodano").size(), c.queued.empty() ? 0u : 1u);
        if (!c.queued.empty()) {
            EXPECT_EQ(log.matching(fmt::format("Auto-download: dodano {} plików do kolejki",
                                               c.queued.size()))
                          .size(),
                      1u);
        }
        EXPECT_EQ(p.emitter->count("queue-updated"), 0u);
    }
}

TEST(SchedulerLoop, WakeEndsTheWaitAndFailedPassesAreLogged) {
    Pipeline p;
    p.service.set_archive("A1", 0, {.content = small_zip()});
    auto timings = Pipeline::fast_timings();
    // Far longer than the 10 s allowed below, so a second pass in that time must come from the
    // wake.
    timings.scheduler_wait = std::chrono::seconds(30);
    // The changed timings need a manager of their own. It shares the store, settings and emitter
    // with the fixture, so p's helpers see what it does.
    auto const manager =
        queue::DownloadManager::create(p.emitter, p.api, p.db, p.settings, timings);
    test::LogCapture log;
    auto const loop = platform::spawn(
        [manager](std::stop_token stop) { scheduler::run_loop(manager, std::move(stop)); });

    // The first pass runs at once; the next one only when woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.add_order_with_files({.id = "A1"}, {0}, {.status = "pending"});
    auto const result = manager.enqueue({"A1"}, false);
    ASSERT_TRUE(result);
    ASSERT_TRUE(p.emitter->wait_for("extract-completed", std::chrono::seconds(10)));
    EXPECT_EQ(p.status("A1", 0), "done");

    // Without its table the next pass fails in the store, and the loop has to log that.
    p.exec("DROP TABLE order_files");
    manager.test_seam().wake();
    // Polls for about 2 s at most (100 times 20 ms), because the failing pass runs on the loop's
    // thread.
    for (int i = 0; i < 100 && log.matching("scheduler: Błąd bazy danych: ").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(log.matching("scheduler: Błąd bazy danych: ").empty());

    // The stop must break the 30 s wait as well, or the 5 s join below would time out.
    loop.abort();
    EXPECT_TRUE(loop.join_for(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace nk::download::testing
