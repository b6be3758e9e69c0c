#include "platform/log.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"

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

// The message on one line: control characters (C0, DEL, C1) written as escapes, so that no
// text from outside can end the record early or forge another one; and at most
// kMaxMessageBytes of it, cut on a character boundary, so that every record fits a log file.
class OneLineMessage final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& msg, std::tm const&,
                spdlog::memory_buf_t& dest) override {
        std::string_view const text(msg.payload.data(), msg.payload.size());
        std::size_t written = 0;
        auto put = [&](std::string_view piece) {
            if (written + piece.size() > kMaxMessageBytes) return false;
            dest.append(piece.data(), piece.data() + piece.size());
            written += piece.size();
            return true;
        };
        std::size_t i = 0;
        while (i < text.size()) {
            auto const b = static_cast<unsigned char>(text[i]);
            auto const step = b < 0x80 ? utf8::Step{1, true, b} : utf8::next(text, i);
            auto const cp = step.code_point;
            bool const control = step.valid && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F));
            if (!(control ? put(escape(cp)) : put(text.substr(i, step.length)))) {
                static constexpr std::string_view kCut = "\xE2\x80\xA6";
                dest.append(kCut.data(), kCut.data() + kCut.size());
                return;
            }
            i += step.length;
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<OneLineMessage>();
    }

private:
    static std::string escape(char32_t cp) {
        switch (cp) {
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            default: return fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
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
    f->add_flag<OneLineMessage>('~');
    f->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %~");
    return f;
}

Status init(std::filesystem::path const& dir) {
    if (auto st = paths::create_private_dirs(dir); !st) return st;
    // Each file the sink opens (the first and each one after a rotation) is the owner's only.
    spdlog::file_event_handlers private_files;
    private_files.after_open = [](spdlog::filename_t const&, std::FILE* file) {
        (void)::fchmod(::fileno(file), 0600);
    };
    try {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (dir / "nubo-kesk-gui.log").string(), kMaxFileBytes, 3, false, private_files);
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
