#pragma once
// Configuration values read from the environment and the clock at every call.

#include <cstdint>
#include <string>

#include <nk/version.hpp>

namespace nk::config {

inline constexpr char const* kDefaultApiBase = "https://api.nubokesk.example/api/downloader2";
inline constexpr std::int64_t kRetentionSecs = 2419200;  // 28 days
inline constexpr char const* kAppVersion = kVersion;

// NK_API_BASE when set and not empty, unchanged; otherwise the built-in default.
[[nodiscard]] std::string api_base();
// The moment 28 days before now, as a UTC time text.
[[nodiscard]] std::string retention_cutoff();
[[nodiscard]] std::string retention_cutoff_at(std::int64_t unix_now);

}  // namespace nk::config
