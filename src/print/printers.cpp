#include "print/printers.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdint>

#include "platform/fd.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace nk::print {
namespace {

constexpr char const* kLogTarget = "nk_downloader_lib::print";

using platform::utf8::trim;

std::string seconds_text(std::chrono::milliseconds timeout) {
    return fmt::format("{}", std::chrono::duration<double>(timeout).count());
}

struct Ran {
    Result<std::string> out;
    bool timed_out = false;
};

Ran run_tool(std::string const& program, std::vector<std::string> const& args,
             std::chrono::milliseconds timeout, int stdout_fd = -1) {
    platform::process::Command cmd{program, args, {{"LC_ALL", "C"}}, timeout, stdout_fd};
    auto const ran = platform::process::run(cmd);
    if (!ran) {
        return {fail(AppError::other(
            fmt::format("Nie udało się uruchomić {}: {}", program, ran.error().message())))};
    }
    if (ran->timed_out) {
        return {fail(AppError::other(
                    fmt::format("{} zakończył się błędem: przekroczono limit czasu ({} s)", program,
                                seconds_text(timeout)))),
                true};
    }
    if (!ran->success()) {
        auto const err = json::sanitize_utf8(ran->err);
        return {
            fail(AppError::other(fmt::format("{} zakończył się błędem: {}", program, trim(err))))};
    }
    return {json::sanitize_utf8(ran->out)};
}

// The print service's own error when it is stopped or hung; nothing while it runs.
std::optional<AppError> service_error(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped:
            return AppError::print_service_stopped();
        case ServiceState::NotResponding:
            return AppError::print_service_not_responding();
        case ServiceState::Running:
            break;
    }
    return std::nullopt;
}

// What was written to `fd` from `offset` on.
std::string written_since(int fd, off_t offset) {
    if (::lseek(fd, offset, SEEK_SET) < 0) return {};
    auto data = platform::read_all(fd);
    return data ? json::sanitize_utf8(*data) : std::string{};
}

}  // namespace

Result<std::string> run_capture(std::string const& program, std::vector<std::string> const& args,
                                std::chrono::milliseconds timeout) {
    return run_tool(program, args, timeout).out;
}

ServiceState service_state(std::chrono::milliseconds timeout) {
    auto const ran = run_tool("lpstat", {"-r"}, timeout);
    if (ran.timed_out) return ServiceState::NotResponding;
    if (ran.out && ran.out->find("scheduler is not running") != std::string::npos) {
        return ServiceState::Stopped;
    }
    // Anything else (an unknown answer included) leaves the judgement to the other tools.
    return ServiceState::Running;
}

nlohmann::ordered_json PrinterList::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["printers"] = printers;
    j["default"] = default_printer ? nlohmann::ordered_json(*default_printer) : nullptr;
    return j;
}

std::vector<std::string> parse_destinations(std::string_view output) {
    std::vector<std::string> names;
    while (!output.empty()) {
        auto const nl = output.find('\n');
        auto const line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        // A carriage return before the line feed is white space to the trim as well.
        auto const name = trim(line);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

std::optional<std::string> parse_default(std::string_view output) {
    auto const colon = output.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto piece = output.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));
    auto const name = trim(piece);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

Result<PrinterList> list_printers(std::chrono::milliseconds timeout) {
    auto const listed = run_tool("lpstat", {"-e"}, timeout);
    if (listed.timed_out) return fail(AppError::print_service_not_responding());
    if (!listed.out) return fail(listed.out.error());
    PrinterList list;
    list.printers = parse_destinations(*listed.out);
    // A stopped service lists nothing, just as a system without printers does.
    if (list.printers.empty()) {
        if (auto const error = service_error(service_state(timeout))) return fail(*error);
    }
    // No default, or one that cannot be read, is not an error of the list.
    if (auto const def = run_capture("lpstat", {"-d"}, timeout)) {
        list.default_printer = parse_default(*def);
    }
    return list;
}

Status print_pdf(std::string const& printer, std::filesystem::path const& path,
                 std::chrono::milliseconds timeout, std::chrono::milliseconds query_timeout,
                 int answer_fd) {
    off_t const answer_at = answer_fd < 0 ? 0 : ::lseek(answer_fd, 0, SEEK_END);
    // "--" ends lp's options: neither the name nor the path can become one. The path goes as
    // its bytes are: any other text would name another file.
    auto const ran = run_tool("lp", {"-d", printer, "--", path.native()}, timeout, answer_fd);
    if (ran.timed_out) return fail(AppError::print_service_not_responding());
    if (!ran.out) {
        // Without a running service lp only says that the printer does not exist.
        return fail(service_error(service_state(query_timeout)).value_or(ran.out.error()));
    }
    auto const answer = answer_fd < 0 ? *ran.out : written_since(answer_fd, answer_at);
    platform::log::get(kLogTarget)->info("lp: {}", trim(answer));
    return {};
}

}  // namespace nk::print
