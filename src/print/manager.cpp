/*
 * Sends order cards to a printer from a queue fed by manual requests and by the automatic
 * selection. A background loop makes pass after pass with a wait in between: it settles the
 * records of earlier runs, queues the selected orders, then takes entries off one by one to fetch,
 * print and mark them. Copies of the manager share one PrintInner, so an enqueue from another
 * thread reaches the loop through the same queue and wake signal. Failures are held in memory and
 * delay the next automatic try, while the printed mark goes to the database. Outcomes also go out
 * as events.
 */
#include "print/manager.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "config.hpp"
#include "db/orders_repo.hpp"
#include "db/print_repo.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "print/job_record.hpp"

namespace nk::print {

// The manager's shared state. The queue holds an order id at most once; a failed order waits
// out of the automatic selection for `retry_after`, or until a manual request. Lock order
// wherever both are needed: queue first, failed second; neither is held across a wait, a
// database call, a download or a child process.
class PrintInner {
  public:
    PrintInner(events::AppHandle app, std::shared_ptr<api::ApiClient> api, db::Db db,
               settings::SettingsHandle settings, std::filesystem::path data_dir,
               PrintTimings timings)
        : app_(std::move(app)),
          api_(std::move(api)),
          db_(std::move(db)),
          settings_(std::move(settings)),
          data_dir_(std::move(data_dir)),
          timings_(timings) {}

    [[nodiscard]] events::AppHandle const& app() const { return app_; }
    [[nodiscard]] api::ApiClient& api() const { return *api_; }
    [[nodiscard]] db::Db const& db() const { return db_; }
    [[nodiscard]] settings::Settings settings() const { return settings_.get(); }
    // Cached cards live below it.
    [[nodiscard]] std::filesystem::path const& data_dir() const { return data_dir_; }
    [[nodiscard]] PrintTimings const& timings() const { return timings_; }

    // A manual request: each id leaves the failed set and joins the queue unless it is there.
    void request(std::vector<std::string> const& ids, bool force) {
        // Both locks span the whole batch, so another thread cannot see an id that has left the
        // failed set but is not queued yet.
        std::lock_guard queue_lock(queue_mu_);
        std::lock_guard failed_lock(failed_mu_);
        for (auto const& id : ids) {
            failed_.erase(id);
            if (!queued_locked(id)) queue_.push_back(QueueEntry{id, force});
        }
    }

    // The automatic selection's ids join the queue, unless queued already or failed lately.
    void add_selected(std::vector<std::string> ids) {
        auto const now = Clock::now();
        std::lock_guard queue_lock(queue_mu_);
        std::lock_guard failed_lock(failed_mu_);
        for (auto& id : ids) {
            auto const failed = failed_.find(id);
            // With a retry_after of 10 minutes, a card that failed 4 minutes ago is passed over
            // and one that failed 12 minutes ago is queued again. Its entry stays in failed_
            // meanwhile, so failures() goes on listing it.
            if (failed != failed_.end() && now - failed->second.at < timings_.retry_after) continue;
            if (queued_locked(id)) continue;
            queue_.push_back(QueueEntry{std::move(id), false});
        }
    }

    // Leaves the failed set as it is, so failures are still listed and their wait still runs.
    void clear_queue() {
        std::lock_guard lock(queue_mu_);
        queue_.clear();
    }

    // The entry leaves the queue before it is processed, so the same id can be queued again while
    // its card prints. The is_printed test in process() then stops the second entry unless it is
    // forced.
    [[nodiscard]] std::optional<QueueEntry> pop_front() {
        std::lock_guard lock(queue_mu_);
        if (queue_.empty()) return std::nullopt;
        auto entry = std::move(queue_.front());
        queue_.pop_front();
        return entry;
    }

    [[nodiscard]] std::vector<QueueEntry> queued() const {
        std::lock_guard lock(queue_mu_);
        return {queue_.begin(), queue_.end()};
    }

    void set_failed(PrintFailure failure) {
        std::lock_guard lock(failed_mu_);
        // The key is copied out first: the call below moves `failure`, and the order in which its
        // arguments are evaluated is not fixed. An older failure of the same order is replaced,
        // which restarts its wait.
        auto id = failure.order_id;
        failed_.insert_or_assign(std::move(id), Failed{Clock::now(), std::move(failure)});
    }

    void clear_failed(std::string const& order_id) {
        std::lock_guard lock(failed_mu_);
        failed_.erase(order_id);
    }

    [[nodiscard]] bool has_failed(std::string const& order_id) const {
        std::lock_guard lock(failed_mu_);
        return failed_.contains(order_id);
    }

    [[nodiscard]] std::vector<PrintFailure> failures() const {
        // Copied under the lock and sorted after it, so the printing thread waits no longer than
        // the copy takes. The map has no order of its own; sorting by time puts the oldest failure
        // first.
        std::vector<Failed> all;
        {
            std::lock_guard lock(failed_mu_);
            for (auto const& entry : failed_) all.push_back(entry.second);
        }
        std::stable_sort(all.begin(), all.end(),
                         [](Failed const& a, Failed const& b) { return a.at < b.at; });
        std::vector<PrintFailure> out;
        for (auto& f : all) out.push_back(std::move(f.failure));
        return out;
    }

    void wake() { wake_.notify(); }
    // The result is dropped because run_loop tests the stop token itself and otherwise takes
    // another turn, whatever ended the wait.
    void wait(std::stop_token const& stop) { (void)wake_.wait_for(timings_.loop_wait, stop); }
    [[nodiscard]] bool take_wake() { return wake_.try_take(); }

  private:
    using Clock = std::chrono::steady_clock;
    struct Failed {
        Clock::time_point at;
        PrintFailure failure;
    };

    // Needs queue_mu_ held by the caller; locking it here would deadlock, as std::mutex is not
    // recursive.
    [[nodiscard]] bool queued_locked(std::string const& order_id) const {
        return std::any_of(queue_.begin(), queue_.end(),
                           [&](QueueEntry const& e) { return e.order_id == order_id; });
    }

    // Set in the constructor and const from then on, so these members are not covered by the
    // mutexes below, which guard queue_ and failed_.
    events::AppHandle const app_;
    std::shared_ptr<api::ApiClient> const api_;
    db::Db const db_;
    settings::SettingsHandle const settings_;
    std::filesystem::path const data_dir_;
    PrintTimings const timings_;

    platform::WakeSignal wake_;
    mutable std::mutex queue_mu_;
    std::deque<QueueEntry> queue_;
    mutable std::mutex failed_mu_;
    std::unordered_map<std::string, Failed> failed_;
};

namespace {

constexpr char const* kNotConfigured =
    "Drukowanie nie jest skonfigurowane — wybierz drukarkę w Ustawieniach.";

auto logger() {
    return platform::log::get("nk_downloader_lib::print");
}

enum class Sorted { Queued, Printed, Unavailable };

// Where one requested id goes. Any failure to read its row makes it unavailable.
Sorted sort_one(sqlite3* conn, std::string const& order_id, std::string const& cutoff, bool force) {
    auto const state = db::print_repo::card_state(conn, order_id);
    if (!state || !*state) return Sorted::Unavailable;
    auto const& card = **state;
    // Deleted and expired are tested before printed, and force lifts the last test alone: a
    // printed card past the cutoff stays unavailable even when forced.
    if (card.deleted_at) return Sorted::Unavailable;
    if (db::orders_repo::is_expired(card.created_at, cutoff)) return Sorted::Unavailable;
    if (card.printed_at && !force) return Sorted::Printed;
    return Sorted::Queued;
}

}  // namespace

nlohmann::ordered_json PrintEnqueueResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["queued"] = queued;
    j["skippedPrinted"] = skipped_printed;
    j["skippedUnavailable"] = skipped_unavailable;
    return j;
}

nlohmann::ordered_json PrintFailure::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["orderId"] = order_id;
    j["orderName"] = order_name;
    j["code"] = std::string(error.code());
    j["message"] = error.message();
    return j;
}

// Both parts are needed: process() dereferences printer_name on the strength of this test.
bool printing_configured(settings::Settings const& settings) {
    return settings.printing_enabled && settings.printer_name.has_value();
}

// ---- Manager ----

std::shared_ptr<PrintManager> PrintManager::create(events::AppHandle app,
                                                   std::shared_ptr<api::ApiClient> api, db::Db db,
                                                   settings::SettingsHandle settings,
                                                   std::filesystem::path data_dir,
                                                   PrintTimings timings) {
    // Starts no thread; until start() or a caller's own run_loop, work happens when tick(),
    // loop_turn() or process_one() is called.
    return std::shared_ptr<PrintManager>(new PrintManager(
        std::make_shared<PrintInner>(std::move(app), std::move(api), std::move(db),
                                     std::move(settings), std::move(data_dir), timings)));
}

std::shared_ptr<PrintManager> PrintManager::start(events::AppHandle app,
                                                  std::shared_ptr<api::ApiClient> api, db::Db db,
                                                  settings::SettingsHandle settings,
                                                  std::filesystem::path data_dir,
                                                  PrintTimings timings) {
    auto manager = create(std::move(app), std::move(api), std::move(db), std::move(settings),
                          std::move(data_dir), timings);
    // The loop keeps its own copy of the handle and runs for the life of the process.
    (void)platform::spawn([loop = *manager](std::stop_token stop) { loop.run_loop(stop); });
    return manager;
}

Result<PrintEnqueueResult> PrintManager::enqueue(std::vector<std::string> const& order_ids,
                                                 bool force) const {
    auto& in = *inner_;
    // Refused before the queue is touched, since the next pass would clear it anyway while
    // printing is not configured.
    if (!printing_configured(in.settings())) return fail(AppError::other(kNotConfigured));

    auto sorted = in.db().call([&](sqlite3* conn) {
        // One cutoff for the whole batch, so that its ids are judged by the same moment.
        auto const cutoff = config::retention_cutoff();
        PrintEnqueueResult result;
        for (auto const& id : order_ids) {
            switch (sort_one(conn, id, cutoff, force)) {
                case Sorted::Queued:
                    // Tells how the id was sorted and not whether it is new: an id given twice is
                    // listed twice here but held once in the queue.
                    result.queued.push_back(id);
                    break;
                case Sorted::Printed:
                    result.skipped_printed.push_back(id);
                    break;
                case Sorted::Unavailable:
                    result.skipped_unavailable.push_back(id);
                    break;
            }
        }
        return result;
    });
    if (!sorted) return fail(sorted.error());

    // The ids go in before the wake-up. The other way round the loop could find the queue empty
    // and then sleep through a whole loop_wait.
    in.request(sorted->queued, force);
    in.wake();
    return sorted;
}

void PrintManager::wake() const {
    inner_->wake();
}

// The first turn comes before the first wait, so a start does not sit idle for loop_wait. The stop
// token is tested between turns; a pass in progress empties the queue first.
void PrintManager::run_loop(std::stop_token stop) const {
    while (!stop.stop_requested()) {
        loop_turn();
        inner_->wait(stop);
    }
}

void PrintManager::loop_turn() const {
    // Without a session the turn does nothing and queued entries stay for a later one. A failed
    // pass below is logged and goes no further, so the loop lives on.
    if (!inner_->api().tokens().has_session()) return;
    if (auto st = tick(); !st) logger()->warn("print: {}", st.error().message());
}

Status PrintManager::tick() const {
    // Comes first, and also when printing is switched off: cards that a cut-off run did hand over
    // are recorded as printed before anything is selected or printed.
    settle_records();
    auto const settings = inner_->settings();
    if (!printing_configured(settings)) {
        // Requests made before printing was switched off are dropped, so they do not print when it
        // is switched on again.
        inner_->clear_queue();
        return {};
    }
    if (settings.auto_print) {
        // A failed selection ends the pass before an entry is popped, so manual requests wait in
        // the queue for the next pass.
        if (auto st = queue_automatic(settings); !st) return st;
    }
    // One wait for a hung print service per pass: the cards behind it fail at once and are
    // tried again later.
    std::optional<AppError> unanswered;
    while (auto entry = inner_->pop_front()) {
        // With three cards due, the first gets PrintServiceNotResponding, which is kept in
        // unanswered; the second and third receive a pointer to it and fail with the same error,
        // without a fetch or a print attempt.
        auto const failed =
            process(entry->order_id, entry->force, unanswered ? &*unanswered : nullptr);
        if (failed && failed->is(AppError::Kind::PrintServiceNotResponding)) unanswered = failed;
    }
    return {};
}

Status PrintManager::queue_automatic(settings::Settings const& settings) const {
    auto selected = inner_->db().call([&](sqlite3* conn) {
        return db::print_repo::select_automatic(conn, config::retention_cutoff(),
                                                settings.selected_licenses);
    });
    if (!selected) return fail(selected.error());
    inner_->add_selected(std::move(*selected));
    return {};
}

// The returned error is dropped, as process() has already stored, logged and announced it. The
// null pointer means that the card gets a real attempt.
void PrintManager::process_one(std::string const& order_id, bool force) const {
    (void)process(order_id, force, nullptr);
}

std::optional<AppError> PrintManager::process(std::string const& order_id, bool force,
                                              AppError const* cut_short) const {
    auto& in = *inner_;
    // Read anew for each card, so a change of printer takes effect within a pass. The copy then
    // holds for this card, and `printer` below refers into it.
    auto const settings = in.settings();
    // An empty result means no failure and not that the card was printed: cards passed over here
    // and below give the same answer.
    if (!printing_configured(settings)) return std::nullopt;

    // The lp of a cut-off run may still be handing this card over.
    auto const records = job_record::folder(in.data_dir());
    // The record may be a leftover that nobody holds, so it is settled once and looked for again.
    // If it is still there, the card is passed over without counting as failed. If lp had
    // confirmed the job, settling records the card as printed and the test below stops an unforced
    // entry; if not, printing goes on.
    if (job_record::pending(records, order_id)) {
        settle_records();
        if (job_record::pending(records, order_id)) return std::nullopt;
    }

    // Asked here although the card was sorted earlier, because it may have been printed since it
    // was queued.
    if (!force) {
        auto printed =
            in.db().call([&](sqlite3* conn) { return db::print_repo::is_printed(conn, order_id); });
        // A failed test counts as not printed.
        if (printed && *printed) return std::nullopt;
    }

    // The id stands in when the order cannot be read; a missing name does not stop the print.
    std::string name = order_id;
    auto basic =
        in.db().call([&](sqlite3* conn) { return db::orders_repo::get_basic(conn, order_id); });
    if (basic && *basic) name = (*basic)->name;

    auto const& printer = *settings.printer_name;
    // cut_short is the error of an earlier card in the pass. It becomes this card's outcome too,
    // so both run through the same failure path below.
    auto const st = cut_short ? Status(fail(*cut_short)) : fetch_and_print(order_id, printer);
    if (!st) {
        auto const& error = st.error();
        // Stored before the event goes out, so a listener that asks failures() right away finds
        // it. The time taken here starts the retry_after wait.
        in.set_failed(PrintFailure{.order_id = order_id, .order_name = name, .error = error});
        auto const message = error.message();
        logger()->warn("Wydruk karty {}: {}", order_id, message);
        events::emit(in.app(), "print-failed",
                     events::PrintFailed{.order_id = order_id,
                                         .order_name = name,
                                         .message = message,
                                         .code = std::string(error.code())});
        // tick() looks at the kind of this error to decide whether the rest of the pass is cut
        // short.
        return error;
    }

    in.clear_failed(order_id);
    logger()->info("Karta {} ({}) wysłana na drukarkę „{}\"", order_id, name, printer);
    events::emit(in.app(), "print-completed",
                 events::PrintEvent{.order_id = order_id, .order_name = name});
    return std::nullopt;
}

Status PrintManager::fetch_and_print(std::string const& order_id,
                                     std::string const& printer) const {
    auto& in = *inner_;
    auto card = summary::fetch_summary(in.api(), in.data_dir(), order_id, false,
                                       in.timings().card_retry_pause);
    if (!card) return fail(card.error());
    // The record begins after the fetch, since a download that fails has handed nothing to the
    // print service.
    auto record = job_record::Record::begin(job_record::folder(in.data_dir()), order_id);
    if (!record) return fail(record.error());
    if (auto st = print_pdf(printer, *card, in.timings().tool_timeout, in.timings().query_timeout,
                            record->fd());
        !st) {
        // The outcome is known, so the record has nothing more to tell. Left in place, it would
        // make pending() true at the next attempt until a settle removed it.
        record->finish();
        return st;
    }
    // The print service has the card: from here on it counts as printed, also when this run
    // is cut off before the record goes.
    record_printed(order_id);
    record->finish();
    return {};
}

void PrintManager::record_printed(std::string const& order_id) const {
    auto& in = *inner_;
    (void)in.db().call([&](sqlite3* conn) { return db::print_repo::mark_printed(conn, order_id); });
    std::error_code ec;
    // Through `ec` a file that is already gone is no error, so this may run again for the same
    // order, as when a record is settled after the card was marked.
    std::filesystem::remove(summary::card_path(in.data_dir(), order_id), ec);
    (void)in.db().call(
        [&](sqlite3* conn) { return db::print_repo::clear_card_path(conn, order_id); });
}

void PrintManager::settle_records() const {
    auto& in = *inner_;
    // settle() removes the records it returns, so a card turns up here once per record; those
    // still held by an lp are not in the list.
    for (auto const& left : job_record::settle(job_record::folder(in.data_dir()))) {
        // A card that never reached the print service is printed again like any other.
        if (!left.reached_service) continue;
        record_printed(left.order_id);
        // From here on this follows the success path of process(), so listeners learn of the card
        // as if it had been printed in this run.
        in.clear_failed(left.order_id);
        std::string name = left.order_id;
        auto basic = in.db().call(
            [&](sqlite3* conn) { return db::orders_repo::get_basic(conn, left.order_id); });
        if (basic && *basic) name = (*basic)->name;
        logger()->info("Karta {} ({}) przyjęta przez usługę drukowania przed przerwaniem programu",
                       left.order_id, name);
        events::emit(in.app(), "print-completed",
                     events::PrintEvent{.order_id = left.order_id, .order_name = name});
    }
}

// A snapshot: the entry being processed at the moment has been popped and is not in it.
std::vector<QueueEntry> PrintManager::queued() const {
    return inner_->queued();
}

// Stays true after retry_after has passed, since the entry goes with a successful print, a settled
// record or a manual request and not with time.
bool PrintManager::has_failed(std::string const& order_id) const {
    return inner_->has_failed(order_id);
}

std::vector<PrintFailure> PrintManager::failures() const {
    return inner_->failures();
}

bool PrintManager::take_wake() const {
    return inner_->take_wake();
}

}  // namespace nk::print
