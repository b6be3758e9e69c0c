#pragma once
// The print manager: the in-memory print queue, the set of failed prints, and the print loop
// that prints one order card at a time (a pass at once, then one after every wait of 10 s,
// ended early by a wake).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "db/db.hpp"
#include "events.hpp"
#include "platform/error.hpp"
#include "print/printers.hpp"
#include "settings.hpp"
#include "summary.hpp"

namespace nk::print {

// Waits and time limits of the loop; tests shorten them.
struct PrintTimings {
    std::chrono::milliseconds loop_wait{10000};
    // A `lp` still running after this long fails the print.
    std::chrono::milliseconds tool_timeout{kPrintTimeout};
    // The same for `lpstat`, asked why a print failed.
    std::chrono::milliseconds query_timeout{kQueryTimeout};
    // Between the two download attempts of a card.
    std::chrono::milliseconds card_retry_pause{summary::kRetryPause};
    // A card whose print failed waits this long before the automatic selection takes it
    // again, so that a broken printer is not asked again and again.
    std::chrono::milliseconds retry_after{std::chrono::minutes(1)};
};

struct QueueEntry {
    std::string order_id;
    bool force = false;
    friend bool operator==(QueueEntry const&, QueueEntry const&) = default;
};

// A card whose last print failed, until it prints.
struct PrintFailure {
    std::string order_id;
    std::string order_name;
    AppError error;
    // {"orderId", "orderName", "code", "message"}
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The manager's shared state (defined with its methods in manager.cpp): what it was created
// with, the queue, the set of failed prints and the loop's wake.
class PrintInner;

// The answer of `print_cards`: every requested id in exactly one list, in request order.
struct PrintEnqueueResult {
    std::vector<std::string> queued;
    std::vector<std::string> skipped_printed;
    std::vector<std::string> skipped_unavailable;
    // {"queued": [...], "skippedPrinted": [...], "skippedUnavailable": [...]}
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Printing is configured: enabled and a printer named (an empty name counts).
[[nodiscard]] bool printing_configured(settings::Settings const& settings);

class PrintManager {
  public:
    // Creates the manager and starts its loop on a thread of its own, for good.
    [[nodiscard]] static std::shared_ptr<PrintManager> start(events::AppHandle app,
                                                             std::shared_ptr<api::ApiClient> api,
                                                             db::Db db,
                                                             settings::SettingsHandle settings,
                                                             std::filesystem::path data_dir,
                                                             PrintTimings timings = {});
    // The manager without its loop; tests drive passes themselves.
    [[nodiscard]] static std::shared_ptr<PrintManager> create(events::AppHandle app,
                                                              std::shared_ptr<api::ApiClient> api,
                                                              db::Db db,
                                                              settings::SettingsHandle settings,
                                                              std::filesystem::path data_dir,
                                                              PrintTimings timings = {});

    // The manual request (`print_cards`): sorts the ids by the store, queues the printable
    // ones, takes them out of the failed set and wakes the loop.
    [[nodiscard]] Result<PrintEnqueueResult> enqueue(std::vector<std::string> const& order_ids,
                                                     bool force) const;
    // Makes the loop run a pass at once (or right after the running one).
    void wake() const;

    // ---- The loop ----
    // Passes until `stop`, with the wait between them.
    void run_loop(std::stop_token stop) const;
    // One turn without its wait: the session test, a pass, and "print: {}" when it fails.
    void loop_turn() const;
    // One pass: settles the cards cut off by an earlier run, clears the queue when printing is
    // not configured, runs the automatic selection, then prints the queue to its end. Once the
    // print service has not answered in time, the rest of the pass fails at once.
    [[nodiscard]] Status tick() const;
    // The automatic selection: queues the eligible unprinted orders, but not one whose print
    // failed less than `retry_after` ago.
    [[nodiscard]] Status queue_automatic(settings::Settings const& settings) const;
    // Prints one queue entry; every outcome is handled (and reported) inside.
    void process_one(std::string const& order_id, bool force) const;
    // The cached or downloaded card to `printer`, recorded while `lp` runs; once the print
    // service has it, the order is marked printed and the card file goes.
    [[nodiscard]] Status fetch_and_print(std::string const& order_id,
                                         std::string const& printer) const;

    // ---- Inspection ----
    [[nodiscard]] std::vector<QueueEntry> queued() const;
    [[nodiscard]] bool has_failed(std::string const& order_id) const;
    // The cards whose last print failed, oldest failure first (`get_print_failures`).
    [[nodiscard]] std::vector<PrintFailure> failures() const;
    // The tests' seam: takes a pending wake, true when there was one (the loop then waits its
    // full time).
    [[nodiscard]] bool take_wake() const;

  private:
    explicit PrintManager(std::shared_ptr<PrintInner> inner) : inner_(std::move(inner)) {}

    // process_one; with `cut_short`, the entry fails with it at once. The error when it failed.
    [[nodiscard]] std::optional<AppError> process(std::string const& order_id, bool force,
                                                  AppError const* cut_short) const;
    // Stores what the records of cut-off runs say: a card the print service took is printed.
    void settle_records() const;
    // The order's card is printed: the mark, the failure and the kept card go.
    void record_printed(std::string const& order_id) const;

    std::shared_ptr<PrintInner> inner_;
};

}  // namespace nk::print
