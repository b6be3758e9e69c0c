/*
 * Checks the registry that holds one entry per running download, found by its key and told apart
 * from earlier jobs of that key by an id. Starting a job calls the given spawn function with the
 * new id and stores the handle it returns; the entry leaves when the job removes it itself or when
 * somebody aborts it. Most tests use empty handles, as they look at the entries alone, while the
 * abort tests need a real task that waits for its stop. The last test covers the write turn, which
 * a job and an abort cannot have at the same time.
 */
#include "download/running_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace nk::download {
namespace {

// Keeps the limit out of tests that are about something else.
constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();

// A task that runs until it is stopped.
platform::TaskHandle until_stopped() {
    return platform::spawn([](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
    });
}

// An empty handle makes an entry with no thread behind it, so nothing has to be stopped at the
// end.
RunningJobs::Spawn no_task() {
    return [](std::uint64_t) { return platform::TaskHandle(); };
}

TEST(RunningJobs, AJobRemovesItsOwnEntryButNeverALaterJobs) {
    RunningJobs jobs;
    JobKey const key{"A1", 0};
    auto const first = jobs.start(key, "", kNoLimit, no_task());
    ASSERT_TRUE(first);
    EXPECT_TRUE(jobs.remove_own(key, *first));
    EXPECT_FALSE(jobs.id_of(key));

    // The key is free again and can be reused, but with a new id. That id is what tells the two
    // jobs apart when the first one tries to clean up late.
    auto const later = jobs.start(key, "", kNoLimit, no_task());
    ASSERT_TRUE(later);
    EXPECT_NE(*later, *first);
    // The first job ends late: the later job's entry stays.
    EXPECT_FALSE(jobs.remove_own(key, *first));
    EXPECT_EQ(jobs.id_of(key), later);
    // Nor does a job remove the entry of another key with its own id.
    ASSERT_TRUE(jobs.start({"A1", 1}, "", kNoLimit, no_task()));
    // The id belongs to the job of cart 0, so it does not fit the entry of cart 1. Key and id must
    // both match.
    EXPECT_FALSE(jobs.remove_own({"A1", 1}, *later));
    EXPECT_EQ(jobs.size(), 2u);
}

TEST(RunningJobs, IdsAreDistinctAndReachTheSpawnedJob) {
    RunningJobs jobs;
    std::vector<std::uint64_t> spawned;
    std::vector<std::uint64_t> returned;
    for (auto const& key : {JobKey{"A1", 0}, JobKey{"A1", 1}, JobKey{"B2", 0}}) {
        auto const id = jobs.start(key, "", kNoLimit, [&](std::uint64_t job_id) {
            spawned.push_back(job_id);
            return platform::TaskHandle();
        });
        ASSERT_TRUE(id);
        returned.push_back(*id);
        EXPECT_EQ(jobs.id_of(key), id);
    }
    // The spawned job is given the same id that the caller gets back, which it needs to remove its
    // own entry later.
    EXPECT_EQ(spawned, returned);
    EXPECT_NE(returned[0], returned[1]);
    EXPECT_NE(returned[1], returned[2]);
    EXPECT_NE(returned[0], returned[2]);
    EXPECT_EQ(jobs.keys(), (std::vector<JobKey>{{"A1", 0}, {"A1", 1}, {"B2", 0}}));
    // No cart means all carts of the order; B2 must not slip in.
    EXPECT_EQ(jobs.keys_of("A1", std::nullopt), (std::vector<JobKey>{{"A1", 0}, {"A1", 1}}));
    EXPECT_EQ(jobs.keys_of("A1", 1), (std::vector<JobKey>{{"A1", 1}}));
    EXPECT_TRUE(jobs.keys_of("C3", std::nullopt).empty());
}

TEST(RunningJobs, StartIsRefusedWhenFullForARunningKeyOrForAPathBeingWritten) {
    struct Case {
        char const* what;
        JobKey key;
        std::string path;
        std::size_t limit;
        bool started;
    };
    // Two jobs are running before each case, so a limit of 3 leaves one place and a limit of 2
    // leaves none.
    std::vector<Case> const cases = {
        {"a free key and path", {"B2", 0}, "/d/b.zip", 3, true},
        {"the limit reached", {"B2", 0}, "/d/b.zip", 2, false},
        {"a key with a job", {"A1", 0}, "/d/other.zip", 3, false},
        {"a path a job writes", {"B2", 0}, "/d/a.zip", 3, false},
        {"an unknown path is never busy", {"B2", 0}, "", 3, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        RunningJobs jobs;
        ASSERT_TRUE(jobs.start({"A1", 0}, "/d/a.zip", kNoLimit, no_task()));
        // This job has an empty path as well, so the last case shows that two unknown paths do not
        // clash.
        ASSERT_TRUE(jobs.start({"A1", 1}, "", kNoLimit, no_task()));
        bool spawned = false;
        auto const id = jobs.start(c.key, c.path, c.limit, [&](std::uint64_t) {
            spawned = true;
            return platform::TaskHandle();
        });
        EXPECT_EQ(id.has_value(), c.started);
        // A refused start must not call the spawn function at all, or a job would run without an
        // entry.
        EXPECT_EQ(spawned, c.started);
        EXPECT_EQ(jobs.size(), c.started ? 3u : 2u);
    }
}

TEST(RunningJobs, AbortStopsTheJobAndRemovesItsEntry) {
    RunningJobs jobs;
    platform::TaskHandle task;
    // The handle is copied out of the spawn function, so the test can watch the task after its
    // entry is gone.
    ASSERT_TRUE(jobs.start({"A1", 0}, "", kNoLimit, [&](std::uint64_t) {
        task = until_stopped();
        return task;
    }));
    ASSERT_TRUE(jobs.start({"A1", 1}, "", kNoLimit, no_task()));

    EXPECT_FALSE(jobs.abort({"B2", 0}));
    // Asked whether the job may still be stopped, and told no: it goes on.
    EXPECT_FALSE(jobs.abort({"A1", 0}, [] { return false; }));
    EXPECT_FALSE(task.stop_token().stop_requested());
    EXPECT_TRUE(jobs.abort({"A1", 0}, [] { return true; }));
    EXPECT_TRUE(task.join_for(std::chrono::seconds(10)));
    EXPECT_EQ(jobs.keys(), (std::vector<JobKey>{{"A1", 1}}));
    EXPECT_FALSE(jobs.abort({"A1", 0}));
}

TEST(RunningJobs, AWriteTurnIsRefusedOnceTheJobIsStoppedAndHoldsOffAnAbort) {
    RunningJobs jobs;
    std::stop_source mine;
    // The token belongs to no job in the registry; the token alone decides. The turn is a
    // temporary here and is given back at the end of the statement.
    EXPECT_TRUE(jobs.write_turn(mine.get_token()));
    mine.request_stop();
    EXPECT_FALSE(jobs.write_turn(mine.get_token()));

    // An abort waits for a turn taken before it.
    platform::TaskHandle task;
    ASSERT_TRUE(jobs.start({"A1", 0}, "", kNoLimit, [&](std::uint64_t) {
        task = until_stopped();
        return task;
    }));
    auto turn = jobs.write_turn(task.stop_token());
    ASSERT_TRUE(turn);
    // The abort asks whether the job may still be stopped only once it has the turn.
    std::atomic<bool> asked = false;
    // Runs on its own thread because the abort has to block while this one holds the turn.
    auto const aborting = platform::spawn([&](std::stop_token) {
        (void)jobs.abort({"A1", 0}, [&] { return asked = true; });
    });
    // Still running after 100 ms: the abort is waiting, has not asked its question and has not
    // stopped the task.
    EXPECT_FALSE(aborting.join_for(std::chrono::milliseconds(100)));
    EXPECT_FALSE(asked);
    EXPECT_FALSE(task.stop_token().stop_requested());
    // Gives the turn back. It must come before the join, since the abort cannot finish while the
    // turn is held.
    turn.reset();
    EXPECT_TRUE(aborting.join_for(std::chrono::seconds(10)));
    EXPECT_TRUE(task.stop_token().stop_requested());
    EXPECT_FALSE(jobs.write_turn(task.stop_token()));
}

}  // namespace
}  // namespace nk::download
