#include "print/printers.hpp"

#include <fmt/format.h>

#include <cstdint>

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

}  // namespace

Result<std::string> run_capture(std::string const& program, std::vector<std::string> const& args,
                                std::chrono::milliseconds timeout) {
    platform::process::Command cmd{program, args, {{"LC_ALL", "C"}}, timeout};
    auto const ran = platform::process::run(cmd);
    if (!ran) {
        return fail(AppError::other(
            fmt::format("Nie udało się uruchomić {}: {}", program, ran.error().message())));
    }
    if (ran->timed_out) {
        return fail(
            AppError::other(fmt::format("{} zakończył się błędem: przekroczono limit czasu ({} s)",
                                        program, seconds_text(timeout))));
    }
    if (!ran->success()) {
        auto const err = json::sanitize_utf8(ran->err);
        return fail(
            AppError::other(fmt::format("{} zakończył się błędem: {}", program, trim(err))));
    }
    return json::sanitize_utf8(ran->out);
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
    auto const listed = run_capture("lpstat", {"-e"}, timeout);
    if (!listed) return fail(listed.error());
    PrinterList list;
    list.printers = parse_destinations(*listed);
    // No default, or one that cannot be read, is not an error of the list.
    if (auto const def = run_capture("lpstat", {"-d"}, timeout)) {
        list.default_printer = parse_default(*def);
    }
    return list;
}

Status print_pdf(std::string const& printer, std::filesystem::path const& path,
                 std::chrono::milliseconds timeout) {
    // "--" ends lp's options: neither the name nor the path can become one. The path goes as
    // its bytes are: any other text would name another file.
    auto const out = run_capture("lp", {"-d", printer, "--", path.native()}, timeout);
    if (!out) return fail(out.error());
    platform::log::get(kLogTarget)->info("lp: {}", trim(*out));
    return {};
}

}  // namespace nk::print
