// The fuzz build's logging: what platform/log.hpp declares, writing nothing. The targets never
// add an output or a capture, so the real logger drops every record too; this spares the build
// the logging library. Records at Info and above still count as enabled, so callers format
// their messages (and their arguments are still checked by the sanitizers) as before.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/log.hpp"

namespace nk::platform::log {
namespace {

// A target that reads or writes the log needs the real logger (platform/log.cpp) instead.
[[noreturn]] void unsupported(char const* what) {
    std::fprintf(stderr, "fuzz build: log::%s is not available; link platform/log.cpp\n", what);
    std::abort();
}

}  // namespace

class Logger::Impl {};

Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Logger::~Logger() = default;

bool Logger::enabled(Level level) const {
    return level >= Level::Info;
}

void Logger::write(Level, std::string_view) {}

Status init(std::filesystem::path const&) {
    unsupported("init");
}

std::shared_ptr<Logger> get(std::string const& target) {
    static auto* loggers = new std::unordered_map<std::string, std::shared_ptr<Logger>>();
    static std::mutex mu;
    std::lock_guard lock(mu);
    auto& logger = (*loggers)[target];
    if (!logger) logger = std::make_shared<Logger>(std::make_unique<Logger::Impl>());
    return logger;
}

void flush() {}

std::uint64_t add_capture(Capture) {
    unsupported("add_capture");
}

void remove_capture(std::uint64_t) {
    unsupported("remove_capture");
}

}  // namespace nk::platform::log
