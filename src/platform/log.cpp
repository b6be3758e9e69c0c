#include "platform/log.hpp"

#include <mutex>
#include <system_error>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace nk::platform::log {
namespace {

// Upper-case level names; the packaged spdlog ignores SPDLOG_LEVEL_NAMES.
class UpperLevel final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& msg, std::tm const&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARN"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: name = "OFF"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevel>();
    }
};

std::shared_ptr<spdlog::sinks::dist_sink_mt>& distributor() {
    static auto* sink = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(
        std::make_shared<spdlog::sinks::dist_sink_mt>());
    return *sink;
}

std::mutex& registry_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<UpperLevel>('*');
    f->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return f;
}

Status init(std::filesystem::path const& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec.message()));
    try {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (dir / "nubo-kesk-gui.log").string(), kMaxFileBytes, 3);
        add_sink(out);
        add_sink(file);
    } catch (std::exception const& e) {
        return fail(AppError::io(e.what()));
    }
    return {};
}

std::shared_ptr<spdlog::logger> get(std::string const& target) {
    std::lock_guard lock(registry_mutex());
    if (auto existing = spdlog::get(target)) return existing;
    auto logger = std::make_shared<spdlog::logger>(target, distributor());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(make_formatter());
    sink->set_level(spdlog::level::info);
    distributor()->add_sink(std::move(sink));
}

void remove_sink(std::shared_ptr<spdlog::sinks::sink> const& sink) {
    distributor()->remove_sink(sink);
}

}  // namespace nk::platform::log
