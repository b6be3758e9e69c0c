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

// A query of the print service (`lpstat`) that is still running after this long is killed:
// a local service answers at once, and a hung one must not hold the caller.
inline constexpr std::chrono::milliseconds kQueryTimeout{std::chrono::seconds(5)};
// The same for handing a card over (`lp`), which sends the whole file.
inline constexpr std::chrono::milliseconds kPrintTimeout{std::chrono::seconds(30)};

// Runs `program` (looked up through PATH, no shell) with `args` and LC_ALL=C on top of the
// inherited environment; returns its standard output. Errors are AppError::Other:
// "Nie udało się uruchomić {program}: {os error}" or "{program} zakończył się błędem: {stderr}".
[[nodiscard]] Result<std::string> run_capture(std::string const& program,
                                              std::vector<std::string> const& args,
                                              std::chrono::milliseconds timeout = kQueryTimeout);

struct PrinterList {
    std::vector<std::string> printers;
    std::optional<std::string> default_printer;

    // {"printers": [...], "default": name or null}
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

enum class ServiceState { Running, Stopped, NotResponding };

// What `lpstat -r` says of the print service. A stopped service answers "not running" at
// once; a hung one accepts the connection and never answers.
[[nodiscard]] ServiceState service_state(std::chrono::milliseconds timeout = kQueryTimeout);

// `lpstat -e` for the destinations (its failure fails the call), `lpstat -d` for the default
// (its failure only leaves the default empty). A stopped service lists nothing and a hung one
// never answers: both fail the call with the print service's own error.
[[nodiscard]] Result<PrinterList> list_printers(std::chrono::milliseconds timeout = kQueryTimeout);

// `lp -d {printer} -- {path}`; logs the tool's confirmation on success. A failure while the
// print service is stopped, and a hand-over that does not end in time, are the print
// service's errors. With `answer_fd`, lp writes its confirmation there (and holds it open for
// as long as it runs) instead of into a pipe.
[[nodiscard]] Status print_pdf(std::string const& printer, std::filesystem::path const& path,
                               std::chrono::milliseconds timeout = kPrintTimeout,
                               std::chrono::milliseconds query_timeout = kQueryTimeout,
                               int answer_fd = -1);

// The parsing of the two `lpstat` answers.
[[nodiscard]] std::vector<std::string> parse_destinations(std::string_view output);
[[nodiscard]] std::optional<std::string> parse_default(std::string_view output);

}  // namespace nk::print
