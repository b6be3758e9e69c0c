#pragma once
// Logging: one logger per target text (e.g. "nk_downloader_lib::db::migrations"), all writing
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC to standard output and a log file.
// A record is always one line: control characters in the message are escaped ("\n").
// The library behind it stays in log.cpp; callers see only the types below.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace nk::platform::log {

inline constexpr std::size_t kMaxFileBytes = 40000;
// Longest message of one record, in bytes as written; a longer one is cut, with "…".
inline constexpr std::size_t kMaxMessageBytes = 8192;

enum class Level { Trace, Debug, Info, Warn, Error };

class Logger {
  public:
    class Impl;
    explicit Logger(std::unique_ptr<Impl> impl);
    ~Logger();
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;

    template <class... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
        // The message is formatted only for a record that is written.
        if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void trace(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Trace, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Warn, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        log(Level::Error, format, std::forward<Args>(args)...);
    }

    [[nodiscard]] bool enabled(Level level) const;
    // One record with `message` as its text, as it is (no formatting).
    void write(Level level, std::string_view message);

  private:
    std::unique_ptr<Impl> impl_;
};

// Adds standard output and a rotating file "<dir>/nubo-kesk-gui.log" (40000 bytes a file).
// Records below Info are dropped. Until it is called, records go nowhere (tests).
[[nodiscard]] Status init(std::filesystem::path const& dir);

// The logger of a target; created on first use and shared by every caller.
[[nodiscard]] std::shared_ptr<Logger> get(std::string const& target);

// Writes out what the outputs hold (before the process ends or replaces itself).
void flush();

// Every record from now on, as the formatted line (no line end), until remove_capture. Tests
// read the records through this.
using Capture = std::function<void(std::string_view line)>;
[[nodiscard]] std::uint64_t add_capture(Capture capture);
void remove_capture(std::uint64_t id);

}  // namespace nk::platform::log
