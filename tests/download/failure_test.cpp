/*
 * Runs classify() over a table of errors, each with the attempt count stored before the failure,
 * at one fixed time. The rows fall into three kinds: waits that end as queued or throttled
 * whatever the count, a terminal error that is final at once, and the other errors, whose delay is
 * picked by the count until the attempts run out. Each outcome is compared as one value, so a
 * change in a single field fails its row.
 */
#include "download/failure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/clock.hpp"

namespace nk::download::failure {
namespace {

TEST(FailureTable, ClassifyFollowsTheFailureTableAndTheRetrySchedule) {
    std::int64_t const now = 1'700'000'000;
    // The longest wait a throttled row may get: 31,536,000 seconds pass unchanged, one second more
    // comes out as exactly this, and so does the largest unsigned value, which a signed sum with
    // the time could not hold.
    std::int64_t const kYear = 365 * 24 * 3600;
    // Lets rows state a delay and not a date: at(60) is the text for 1,700,000,060.
    auto const at = [&](std::int64_t secs) { return platform::clock::format_utc(now + secs); };
    struct Case {
        char const* what;
        AppError error;
        // Counts 0, 1, 2 and 3 give delays of 5, 15, 60 and 300 seconds, and 4 or more is final
        // with no time. A negative count acts as 0. The row with the largest count matters because
        // adding one to it would overflow.
        std::int64_t stored;
        FailureOutcome expected;
    };
    std::vector<Case> const cases = {
        {"session gone", AppError::auth_expired(), 3, {"queued", std::nullopt, false, "network"}},
        {"no folder",
         AppError::folder_unavailable("x"),
         0,
         {"queued", std::nullopt, false, "network"}},
        // Waits that are not failures of the transfer never reach the retry schedule.
        {"session gone at the last attempt",
         AppError::auth_expired(),
         4,
         {"queued", std::nullopt, false, "network"}},
        {"no folder at the last attempt",
         AppError::folder_unavailable("x"),
         4,
         {"queued", std::nullopt, false, "network"}},
        {"throttled at the last attempt",
         AppError::throttled(60),
         4,
         {"throttled", at(60), false, "throttled"}},
        {"throttled", AppError::throttled(3600), 2, {"throttled", at(3600), false, "throttled"}},
        {"throttled now", AppError::throttled(0), 0, {"throttled", at(0), false, "throttled"}},
        {"throttled for exactly a year",
         AppError::throttled(kYear),
         0,
         {"throttled", at(kYear), false, "throttled"}},
        {"throttled a second beyond a year",
         AppError::throttled(kYear + 1),
         0,
         {"throttled", at(kYear), false, "throttled"}},
        {"throttled beyond any date",
         AppError::throttled(std::numeric_limits<std::uint64_t>::max()),
         0,
         {"throttled", at(kYear), false, "throttled"}},
        {"terminal",
         AppError::terminal("x"),
         0,
         {"failed_terminal", std::nullopt, true, "terminal"}},
        {"first", AppError::http("x"), 0, {"failed_retryable", at(5), true, "network"}},
        {"negative count as first",
         AppError::io("x"),
         -3,
         {"failed_retryable", at(5), true, "network"}},
        {"second", AppError::api("x"), 1, {"failed_retryable", at(15), true, "network"}},
        {"third", AppError::db("x"), 2, {"failed_retryable", at(60), true, "network"}},
        {"fourth", AppError::other("x"), 3, {"failed_retryable", at(300), true, "network"}},
        {"fifth is final",
         AppError::http("x"),
         4,
         {"failed_terminal", std::nullopt, true, "network"}},
        {"count at the top",
         AppError::http("x"),
         std::numeric_limits<std::int64_t>::max(),
         {"failed_terminal", std::nullopt, true, "network"}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(classify(c.error, c.stored, now), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace nk::download::failure
