#include "download/path_leases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>

#include "platform/runtime.hpp"

namespace nk::download {
namespace {

TEST(PathLeases, ASecondLeaseOfAHeldPathWaitsUntilTheFirstGoes) {
    PathLeases leases;
    auto first = leases.acquire("/d/a.zip", {});
    ASSERT_TRUE(first);

    // Another path is free at once.
    EXPECT_TRUE(leases.acquire("/d/b.zip", {}));

    std::atomic<bool> got{false};
    auto const waiter = platform::spawn([&](std::stop_token) {
        auto second = leases.acquire("/d/a.zip", {});
        got = second.has_value();
    });
    EXPECT_FALSE(waiter.join_for(std::chrono::milliseconds(100)));
    EXPECT_FALSE(got);
    first.reset();
    EXPECT_TRUE(waiter.join_for(std::chrono::seconds(10)));
    EXPECT_TRUE(got);
    // The second lease is gone too: the path is free.
    EXPECT_TRUE(leases.acquire("/d/a.zip", {}));
}

TEST(PathLeases, AStopEndsTheWaitWithoutALease) {
    PathLeases leases;
    auto held = leases.acquire("/d/a.zip", {});
    ASSERT_TRUE(held);

    std::stop_source already;
    already.request_stop();
    EXPECT_FALSE(leases.acquire("/d/b.zip", already.get_token()));

    std::atomic<bool> got{true};
    auto const waiter = platform::spawn(
        [&](std::stop_token stop) { got = leases.acquire("/d/a.zip", stop).has_value(); });
    EXPECT_FALSE(waiter.join_for(std::chrono::milliseconds(50)));
    waiter.abort();
    EXPECT_TRUE(waiter.join_for(std::chrono::seconds(10)));
    EXPECT_FALSE(got);
    // The refused wait took nothing: the path is free once the holder lets go.
    held.reset();
    EXPECT_TRUE(leases.acquire("/d/a.zip", {}));
}

}  // namespace
}  // namespace nk::download
