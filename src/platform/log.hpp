#pragma once
// Logging: one logger per target text (e.g. "nk_downloader_lib::db::migrations"), all writing
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC to standard output and a log file.
// A record is always one line: control characters in the message are escaped ("\n").

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "platform/error.hpp"

namespace nk::platform::log {

inline constexpr std::size_t kMaxFileBytes = 40000;
// Longest message of one record, in bytes as written; a longer one is cut, with "…".
inline constexpr std::size_t kMaxMessageBytes = 8192;

// Adds standard output and a rotating file "<dir>/nubo-kesk-gui.log" (40000 bytes a file).
// Records below Info are dropped. Until it is called, records go nowhere (tests).
[[nodiscard]] Status init(std::filesystem::path const& dir);

// The logger of a target; created on first use and shared by every caller.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string const& target);

// Extra sinks (tests capture records through this). The sink gets the house format.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(std::shared_ptr<spdlog::sinks::sink> const& sink);

// A formatter with the house pattern, for sinks made elsewhere.
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace nk::platform::log
