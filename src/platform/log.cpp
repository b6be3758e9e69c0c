/*
 * Routes records from named loggers through one shared distributing sink to whatever outputs are
 * attached at that moment: standard output, the rotating file and captures. Loggers hold the
 * distributor, not the outputs, so a logger obtained before init still reaches outputs added
 * later. Each output gets its own formatter, which puts the target and the message through
 * append_one_line. The distributor, the logger table and the capture table are allocated once and
 * never freed, so code that runs while the process exits can still use them.
 */
#include "platform/log.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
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
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARN";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                name = "OFF";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // pattern_formatter copies its custom flags through clone when it is cloned itself; this flag
    // has no state, so a new object is an equal copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevel>();
    }
};

// `text` on one line: control characters (C0, DEL, C1) written as escapes, so that no text
// from outside can end the record early or forge another one; and at most kMaxMessageBytes of
// it, cut on a character boundary, so that every record fits a log file.
void append_one_line(std::string_view text, spdlog::memory_buf_t& dest) {
    auto const escape = [](char32_t cp) -> std::string {
        switch (cp) {
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            default:
                return fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
    };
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
        // ASCII bytes skip the decoder. The loop advances by the step's length, so a step must
        // cover at least one byte for the loop to end.
        auto const step = b < 0x80 ? utf8::Step{1, true, b} : utf8::next(text, i);
        auto const cp = step.code_point;
        bool const control = step.valid && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F));
        if (!(control ? put(escape(cp)) : put(text.substr(i, step.length)))) {
            static constexpr std::string_view kCut = "\xE2\x80\xA6";
            // Appended past put and its limit, so a cut text can reach 8192 + 3 = 8195 bytes.
            dest.append(kCut.data(), kCut.data() + kCut.size());
            return;
        }
        i += step.length;
    }
}

// One field of a record on one line: the message, or the logger's name (the page names its
// own).
template <spdlog::string_view_t spdlog::details::log_msg::*Field>
class OneLine final : public spdlog::custom_flag_formatter {
  public:
    // The field is chosen at compile time by the member pointer. The size limit applies to the
    // name and the message separately.
    void format(spdlog::details::log_msg const& msg, std::tm const&,
                spdlog::memory_buf_t& dest) override {
        auto const& text = msg.*Field;
        append_one_line(std::string_view(text.data(), text.size()), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<OneLine>();
    }
};
using OneLineMessage = OneLine<&spdlog::details::log_msg::payload>;
using OneLineName = OneLine<&spdlog::details::log_msg::logger_name>;

// dist_sink_mt locks itself, so outputs can be added or removed while other threads log.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& distributor() {
    static auto* sink = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(
        std::make_shared<spdlog::sinks::dist_sink_mt>());
    return *sink;
}

std::mutex& registry_mutex() {
    static std::mutex mu;
    return mu;
}

// The custom flags must be added before set_pattern, which compiles the pattern and looks them up
// then. A sink owns its formatter, hence a new one for each call.
std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<UpperLevel>('*');
    f->add_flag<OneLineMessage>('~');
    f->add_flag<OneLineName>('N');
    f->set_pattern("[%Y-%m-%d][%H:%M:%S][%N][%*] %~");
    return f;
}

// Formatter and level are set before the sink is attached, because another thread may send it a
// record as soon as the distributor holds it.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(make_formatter());
    sink->set_level(spdlog::level::info);
    distributor()->add_sink(std::move(sink));
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    // Reached only for a value outside the enumerators; as an error it still passes the Info
    // threshold.
    return spdlog::level::err;
}

// Hands each formatted record, without its line end, to a capture.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit CaptureSink(Capture capture) : capture_(std::move(capture)) {}

  protected:
    // Runs with the mutexes of this sink and of the distributor held, and neither is recursive: a
    // capture must not log, nor add or remove captures.
    void sink_it_(spdlog::details::log_msg const& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string_view line(buf.data(), buf.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        // The view points into buf and ends with this call; a capture that keeps the text must
        // copy it.
        capture_(line);
    }
    void flush_() override {}

  private:
    Capture capture_;
};

// mu guards both fields below. The sinks are kept by id so that remove_capture can hand the
// distributor the same pointer that was added.
struct Captures {
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<CaptureSink>> sinks;
};

Captures& captures() {
    static auto* all = new Captures();
    return *all;
}

}  // namespace

class Logger::Impl {
  public:
    explicit Impl(std::shared_ptr<spdlog::logger> target) : logger(std::move(target)) {}
    std::shared_ptr<spdlog::logger> logger;
};

Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Logger::~Logger() = default;

bool Logger::enabled(Level level) const {
    return impl_->logger->should_log(to_spdlog(level));
}

void Logger::write(Level level, std::string_view message) {
    // The string-view overload takes the text as the payload, so braces in it are not read as
    // placeholders.
    impl_->logger->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

// Builds both sinks before attaching either, so a log file that cannot be opened leaves the
// distributor unchanged. Meant to be called once: another call would attach a second pair and
// double the records.
Status init(std::filesystem::path const& dir) {
    if (auto st = paths::create_private_dirs(dir); !st) return st;
    // Each file the sink opens (the first and each one after a rotation) is the owner's only.
    spdlog::file_event_handlers private_files;
    private_files.after_open = [](spdlog::filename_t const&, std::FILE* file) {
        (void)::fchmod(::fileno(file), 0600);
    };
    try {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        // Keeps the current file and up to three rotated ones, about 4 x 40000 = 160000 bytes. The
        // false means an existing file is continued, not rotated at the start.
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (dir / "nubo-kesk-gui.log").string(), kMaxFileBytes, 3, false, private_files);
        add_sink(out);
        add_sink(file);
    } catch (std::exception const& e) {
        return fail(AppError::io(e.what()));
    }
    return {};
}

std::shared_ptr<Logger> get(std::string const& target) {
    static auto* loggers = new std::unordered_map<std::string, std::shared_ptr<Logger>>();
    // Lookup and insertion share one lock, so two threads asking for the same new target get the
    // same logger. Entries stay for the life of the process, so targets should come from a bounded
    // set.
    std::lock_guard lock(registry_mutex());
    if (auto const it = loggers->find(target); it != loggers->end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(target, distributor());
    logger->set_level(spdlog::level::info);
    // Flushes after each record that passes the threshold, so a crash does not lose records still
    // in a stdio buffer.
    logger->flush_on(spdlog::level::info);
    auto ours = std::make_shared<Logger>(std::make_unique<Logger::Impl>(std::move(logger)));
    loggers->emplace(target, ours);
    return ours;
}

void flush() {
    distributor()->flush();
}

std::uint64_t add_capture(Capture capture) {
    auto sink = std::make_shared<CaptureSink>(std::move(capture));
    auto& all = captures();
    // Held until the sink is attached, so an id found by remove_capture belongs to an attached
    // sink. Both functions take this lock before the distributor's; keep that order.
    std::lock_guard lock(all.mu);
    auto const id = all.next_id++;
    all.sinks.emplace(id, sink);
    add_sink(std::move(sink));
    return id;
}

// An unknown or already removed id does nothing. remove_sink waits for the distributor's mutex, so
// no call to the capture is running or follows once this returns.
void remove_capture(std::uint64_t id) {
    auto& all = captures();
    std::lock_guard lock(all.mu);
    auto const it = all.sinks.find(id);
    if (it == all.sinks.end()) return;
    distributor()->remove_sink(it->second);
    all.sinks.erase(it);
}

}  // namespace nk::platform::log
