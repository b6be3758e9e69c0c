#pragma once
// The failure table of a file job: what a failure writes to the row and reports, from the
// error's kind and the attempts counted so far. Pure; the job writes the outcome.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace nk::download::failure {

// What a failure writes to the row and to "download-failed".
struct FailureOutcome {
    std::string state;
    std::optional<std::string> retry_at;
    bool counts_as_attempt = false;
    std::string kind;  // "network", "throttled" or "terminal"
    friend bool operator==(FailureOutcome const&, FailureOutcome const&) = default;
};

// Longest throttle wait honoured (a year); a longer Retry-After could leave the date form.
inline constexpr std::uint64_t kMaxThrottleSecs = 365ull * 24 * 3600;

// Delay before retry number n (1-based); nothing from the fifth failure on (final).
[[nodiscard]] std::optional<std::chrono::seconds> retry_delay(std::int64_t n);
// The failure table. `stored_attempts` is read before this failure is counted.
[[nodiscard]] FailureOutcome classify(AppError const& error, std::int64_t stored_attempts,
                                      std::int64_t now_unix);

// What a job returns when its stop was requested, or when its row was taken from it meanwhile
// (by a cancel or a queue operation); nobody reports it.
[[nodiscard]] AppError aborted();

}  // namespace nk::download::failure
