/*
 * Checks the waiting and threading helpers with real threads and short sleeps. A wake signal is
 * tested for its stored permit, its time-out and its stop request; a pool is tested by blocking
 * its jobs on a latch, then releasing them and fetching a result.
 */
#include "platform/runtime.hpp"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

namespace nk::platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, StoresOnePermitAndCountsSeveralNotifiesAsOne) {
    WakeSignal wake;
    EXPECT_FALSE(wake.wait_for(10ms));  // time-out
    wake.notify();
    wake.notify();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wake.wait_for(10s));  // the stored permit ends it at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(wake.wait_for(10ms));  // the second notify did not count
}

TEST(WakeSignal, WakesAWaiterAndStopsOnRequest) {
    WakeSignal wake;
    auto waiter = spawn([&](std::stop_token) { EXPECT_TRUE(wake.wait_for(30s)); });
    std::this_thread::sleep_for(20ms);
    wake.notify();
    EXPECT_TRUE(waiter.join_for(5s));

    // Starts as true, so the false checked below can only come from the wait.
    std::atomic<bool> woken{true};
    auto stopped = spawn([&](std::stop_token st) { woken = wake.wait_for(30s, st); });
    std::this_thread::sleep_for(20ms);
    stopped.abort();
    EXPECT_TRUE(stopped.join_for(5s));
    EXPECT_FALSE(woken);
}

TEST(TaskPool, NeverMakesAJobWaitBehindABusyOne) {
    TaskPool pool(100ms);
    std::latch release(1);
    // Reaches zero only if all four jobs have begun, and each then blocks on release; a pool with
    // fewer threads would leave it above zero.
    std::latch started(4);
    for (int i = 0; i < 4; ++i) {
        pool.submit([&] {
            started.count_down();
            release.wait();
        });
    }
    // All four run at once even though none has finished.
    EXPECT_TRUE(started.try_wait() || (std::this_thread::sleep_for(500ms), started.try_wait()));
    release.count_down();
    auto f = pool.run([] { return 7; });
    EXPECT_EQ(f.get(), 7);
}

}  // namespace
}  // namespace nk::platform
