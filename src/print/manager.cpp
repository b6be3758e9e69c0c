#include "print/manager.hpp"

#include <algorithm>
#include <system_error>

#include "config.hpp"
#include "db/orders_repo.hpp"
#include "db/print_repo.hpp"
#include "platform/log.hpp"

namespace nk::print {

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
    if (card.deleted_at) return Sorted::Unavailable;
    if (db::orders_repo::is_expired(card.created_at, cutoff)) return Sorted::Unavailable;
    if (card.printed_at && !force) return Sorted::Printed;
    return Sorted::Queued;
}

bool in_queue(std::deque<QueueEntry> const& queue, std::string const& order_id) {
    return std::any_of(queue.begin(), queue.end(),
                       [&](QueueEntry const& e) { return e.order_id == order_id; });
}

}  // namespace

nlohmann::ordered_json PrintEnqueueResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["queued"] = queued;
    j["skippedPrinted"] = skipped_printed;
    j["skippedUnavailable"] = skipped_unavailable;
    return j;
}

bool printing_configured(settings::Settings const& settings) {
    return settings.printing_enabled && settings.printer_name.has_value();
}

// ---- Manager ----

std::shared_ptr<PrintManager> PrintManager::create(events::AppHandle app,
                                                   std::shared_ptr<api::ApiClient> api, db::Db db,
                                                   settings::SettingsHandle settings,
                                                   std::filesystem::path data_dir,
                                                   PrintTimings timings) {
    return std::make_shared<PrintManager>(
        std::make_shared<PrintInner>(std::move(app), std::move(api), std::move(db),
                                     std::move(settings), std::move(data_dir), timings));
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
    if (!printing_configured(in.settings.get())) return fail(AppError::other(kNotConfigured));

    auto sorted = in.db.call([&](sqlite3* conn) {
        auto const cutoff = config::retention_cutoff();
        PrintEnqueueResult result;
        for (auto const& id : order_ids) {
            switch (sort_one(conn, id, cutoff, force)) {
                case Sorted::Queued:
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

    {
        std::lock_guard queue_lock(in.queue_mu);
        std::lock_guard failed_lock(in.failed_mu);
        for (auto const& id : sorted->queued) {
            in.failed.erase(id);
            if (!in_queue(in.queue, id)) in.queue.push_back(QueueEntry{id, force});
        }
    }
    in.wake.notify();
    return sorted;
}

void PrintManager::wake() const {
    inner_->wake.notify();
}

void PrintManager::run_loop(std::stop_token stop) const {
    while (!stop.stop_requested()) {
        loop_turn();
        (void)inner_->wake.wait_for(inner_->timings.loop_wait, stop);
    }
}

void PrintManager::loop_turn() const {
    if (!inner_->api->tokens().has_session()) return;
    if (auto st = tick(); !st) logger()->warn("print: {}", st.error().message());
}

Status PrintManager::tick() const {
    auto& in = *inner_;
    auto const settings = in.settings.get();
    if (!printing_configured(settings)) {
        std::lock_guard lock(in.queue_mu);
        in.queue.clear();
        return {};
    }
    if (settings.auto_print) {
        if (auto st = queue_automatic(settings); !st) return st;
    }
    while (auto entry = pop_front()) process_one(entry->order_id, entry->force);
    return {};
}

Status PrintManager::queue_automatic(settings::Settings const& settings) const {
    auto& in = *inner_;
    auto selected = in.db.call([&](sqlite3* conn) {
        return db::print_repo::select_automatic(conn, config::retention_cutoff(),
                                                settings.selected_licenses);
    });
    if (!selected) return fail(selected.error());

    std::lock_guard queue_lock(in.queue_mu);
    std::lock_guard failed_lock(in.failed_mu);
    for (auto& id : *selected) {
        if (in.failed.contains(id) || in_queue(in.queue, id)) continue;
        in.queue.push_back(QueueEntry{std::move(id), false});
    }
    return {};
}

void PrintManager::process_one(std::string const& order_id, bool force) const {
    auto& in = *inner_;
    auto const settings = in.settings.get();
    if (!printing_configured(settings)) return;

    if (!force) {
        auto printed =
            in.db.call([&](sqlite3* conn) { return db::print_repo::is_printed(conn, order_id); });
        // A failed test counts as not printed.
        if (printed && *printed) return;
    }

    std::string name = order_id;
    auto basic =
        in.db.call([&](sqlite3* conn) { return db::orders_repo::get_basic(conn, order_id); });
    if (basic && *basic) name = (*basic)->name;

    auto const& printer = *settings.printer_name;
    if (auto st = fetch_and_print(order_id, printer); !st) {
        {
            std::lock_guard lock(in.failed_mu);
            in.failed.insert(order_id);
        }
        auto const message = st.error().message();
        logger()->warn("Wydruk karty {}: {}", order_id, message);
        events::emit(
            in.app, "print-failed",
            events::PrintFailed{.order_id = order_id, .order_name = name, .message = message});
        return;
    }

    (void)in.db.call([&](sqlite3* conn) { return db::print_repo::mark_printed(conn, order_id); });
    {
        std::lock_guard lock(in.failed_mu);
        in.failed.erase(order_id);
    }
    logger()->info("Karta {} ({}) wysłana na drukarkę „{}\"", order_id, name, printer);
    events::emit(in.app, "print-completed",
                 events::PrintEvent{.order_id = order_id, .order_name = name});
}

Status PrintManager::fetch_and_print(std::string const& order_id,
                                     std::string const& printer) const {
    auto& in = *inner_;
    auto card =
        summary::fetch_summary(*in.api, in.data_dir, order_id, false, in.timings.card_retry_pause);
    if (!card) return fail(card.error());
    if (auto st = print_pdf(printer, *card, in.timings.tool_timeout); !st) return st;

    std::error_code ec;
    std::filesystem::remove(*card, ec);
    (void)in.db.call(
        [&](sqlite3* conn) { return db::print_repo::clear_card_path(conn, order_id); });
    return {};
}

std::vector<QueueEntry> PrintManager::queued() const {
    std::lock_guard lock(inner_->queue_mu);
    return {inner_->queue.begin(), inner_->queue.end()};
}

bool PrintManager::has_failed(std::string const& order_id) const {
    std::lock_guard lock(inner_->failed_mu);
    return inner_->failed.contains(order_id);
}

std::optional<QueueEntry> PrintManager::pop_front() const {
    std::lock_guard lock(inner_->queue_mu);
    if (inner_->queue.empty()) return std::nullopt;
    auto entry = std::move(inner_->queue.front());
    inner_->queue.pop_front();
    return entry;
}

}  // namespace nk::print
