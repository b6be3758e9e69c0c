#pragma once
// UTC time texts of the form "%Y-%m-%d %H:%M:%S", the one form the store writes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nk::platform::clock {

// Current Unix time in whole seconds (fraction cut off).
[[nodiscard]] std::int64_t unix_now();
// Unix seconds -> "%Y-%m-%d %H:%M:%S" in UTC.
[[nodiscard]] std::string format_utc(std::int64_t unix_seconds);
// Strict reading of "%Y-%m-%d %H:%M:%S" (exactly 19 characters, valid fields) as UTC.
[[nodiscard]] std::optional<std::int64_t> parse_utc(std::string_view text);

}  // namespace nk::platform::clock
