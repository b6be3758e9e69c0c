/*
 * Turns an error and the attempts stored so far into the row's next state, its retry time and the
 * kind to report. The error's kind decides first; kinds without a rule of their own take their
 * wait from the retry table, which also settles when to give up. No state is kept here, so the
 * caller supplies both the count and the current time.
 */
#include "download/failure.hpp"

#include <algorithm>
#include <limits>

#include "db/files_repo.hpp"
#include "platform/clock.hpp"

namespace nk::download::failure {

namespace files_repo = db::files_repo;

std::optional<std::chrono::seconds> retry_delay(std::int64_t n) {
    if (n <= 1) return std::chrono::seconds(5);
    if (n == 2) return std::chrono::seconds(15);
    if (n == 3) return std::chrono::seconds(60);
    if (n == 4) return std::chrono::seconds(300);
    return std::nullopt;
}

FailureOutcome classify(AppError const& error, std::int64_t stored_attempts,
                        std::int64_t now_unix) {
    using K = AppError::Kind;
    switch (error.kind()) {
        case K::AuthExpired:
        case K::FolderUnavailable:
            // Back to the queue with no retry time and nothing counted, so these failures do not
            // use up the attempts.
            return {std::string(files_repo::kQueued), std::nullopt, false, "network"};
        case K::Throttled: {
            // Capped while still unsigned, so a huge wait cannot turn negative in the cast below.
            auto const secs = std::min(error.retry_after_secs(), kMaxThrottleSecs);
            return {std::string(files_repo::kThrottled),
                    platform::clock::format_utc(now_unix + static_cast<std::int64_t>(secs)), false,
                    "throttled"};
        }
        case K::Terminal:
            return {std::string(files_repo::kFailedTerminal), std::nullopt, true, "terminal"};
        case K::Api:
        case K::Http:
        case K::Db:
        case K::Io:
        case K::Other:
        case K::PrintServiceStopped:
        case K::PrintServiceNotResponding:
            break;
    }
    // Includes the present failure: 0 stored gives n = 1 and 5 s, 3 stored gives 300 s, 4 stored
    // gives n = 5, which has no delay and is final. The largest value stays put instead of
    // overflowing.
    std::int64_t const n = stored_attempts < std::numeric_limits<std::int64_t>::max()
                               ? stored_attempts + 1
                               : stored_attempts;
    auto const delay = retry_delay(n);
    if (!delay) return {std::string(files_repo::kFailedTerminal), std::nullopt, true, "network"};
    return {std::string(files_repo::kFailedRetryable),
            platform::clock::format_utc(now_unix + delay->count()), true, "network"};
}

AppError aborted() {
    return AppError::other("job aborted");
}

}  // namespace nk::download::failure
