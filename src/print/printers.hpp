#pragma once
// The printers of the computer, reached through the CUPS tools `lpstat` and `lp`.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace nk::print {

// A tool still running after this long is killed and the call fails.
inline constexpr std::chrono::milliseconds kToolTimeout{std::chrono::seconds(120)};

// Runs `program` (looked up through PATH, no shell) with `args` and LC_ALL=C on top of the
// inherited environment; returns its standard output. Errors are AppError::Other:
// "Nie udało się uruchomić {program}: {os error}" or "{program} zakończył się błędem: {stderr}".
[[nodiscard]] Result<std::string> run_capture(std::string const& program,
                                              std::vector<std::string> const& args,
                                              std::chrono::milliseconds timeout = kToolTimeout);

struct PrinterList {
    std::vector<std::string> printers;
    std::optional<std::string> default_printer;

    // {"printers": [...], "default": name or null}
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// `lpstat -e` for the destinations (its failure fails the call), `lpstat -d` for the default
// (its failure only leaves the default empty).
[[nodiscard]] Result<PrinterList> list_printers(std::chrono::milliseconds timeout = kToolTimeout);

// `lp -d {printer} -- {path}`; logs the tool's confirmation on success.
[[nodiscard]] Status print_pdf(std::string const& printer, std::filesystem::path const& path,
                               std::chrono::milliseconds timeout = kToolTimeout);

// The parsing of the two `lpstat` answers.
[[nodiscard]] std::vector<std::string> parse_destinations(std::string_view output);
[[nodiscard]] std::optional<std::string> parse_default(std::string_view output);

}  // namespace nk::print
