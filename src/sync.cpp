/*
 * Keeps the local order database in step with the service, one pass at a time on a background
 * task. The first pass lists everything; later ones ask only for orders since a stored cursor.
 * Each pass pages and stores orders, moves the cursor, cleans up old data and then tells the
 * application through events. Progress is kept in the sync state table, written only after the
 * paging it describes has succeeded, so a failed pass is repeated from the earlier point.
 */
#include "sync.hpp"

#include <charconv>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "api/service.hpp"
#include "db/files_repo.hpp"
#include "db/orders_repo.hpp"
#include "db/sync_state_repo.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "summary.hpp"

namespace nk::sync {
namespace {

// Page sizes of the first, full listing and of the later delta passes.
constexpr std::int64_t kFullPage = 50;
constexpr std::int64_t kDeltaPage = 100;

auto logger() {
    return platform::log::get("nk_downloader_lib::sync");
}

Status write_state(db::Db const& db, std::string const& key, std::string const& value) {
    return db.call([&](sqlite3* conn) { return db::sync_state_repo::set_state(conn, key, value); });
}

Result<std::optional<std::string>> read_state(db::Db const& db, std::string const& key) {
    return db.call([&](sqlite3* conn) { return db::sync_state_repo::get_state(conn, key); });
}

// What one pass gathers over all its pages, used after paging for the cursor and the events.
struct PassState {
    std::vector<std::string> new_ids;
    std::vector<std::string> changed_ids;
    // Stays unset when no order arrived or no date could be parsed; the cursor is then left alone.
    std::optional<std::int64_t> newest_created;
};

Status store_page(Deps const& deps, std::vector<api::types::ApiOrder> const& orders, bool eligible,
                  PassState& state) {
    auto outcome = deps.db.call(
        [&](sqlite3* conn) { return db::orders_repo::upsert_orders(conn, orders, eligible); });
    if (!outcome) return fail(outcome.error());
    state.new_ids.insert(state.new_ids.end(), outcome->new_ids.begin(), outcome->new_ids.end());
    state.changed_ids.insert(state.changed_ids.end(), outcome->changed_ids.begin(),
                             outcome->changed_ids.end());
    return {};
}

// Whether a page brings no order that was not already received in this pass; remembers the
// page's ids.
bool brings_nothing_new(std::vector<api::types::ApiOrder> const& orders,
                        std::unordered_set<std::string>& received) {
    bool fresh = false;
    // The insert has to stand left of the `||`. The other way round, the first fresh order would
    // short-circuit the rest, and their ids would not be remembered for later pages.
    for (auto const& o : orders) fresh = received.insert(o.id).second || fresh;
    return !fresh;
}

// Pages through one mode, storing each page in one database step before the next page is
// asked for: a page that cannot be stored ends the paging without another request.
// A full page of orders already received is a service answering each offset with the same
// page; a short one is the list's end (orders that arrived during the pass pushed the list
// down). A service that brings one new order on every full page is stopped by the bound.
Status page_through(Deps const& deps, std::int64_t limit, std::int64_t since, bool eligible,
                    PassState& state) {
    std::int64_t offset = 0;
    std::unordered_set<std::string> received;
    for (std::int64_t pages = 1;; ++pages) {
        auto page = api::service::orders_list(*deps.api, offset, limit, since);
        if (!page) return fail(page.error());
        // An answer without a page ends the list successfully.
        if (!page->has_value()) return {};
        auto const& orders = (*page)->orders;
        auto const count = static_cast<std::int64_t>(orders.size());
        bool const full = count >= limit;
        // The call comes before `full` so that the ids of short pages are recorded as well. A
        // repeated full page is refused before it is stored.
        if (brings_nothing_new(orders, received) && full) {
            return fail(AppError::api(
                fmt::format("Serwis powtórzył stronę zamówień (orders/list, offset {})", offset)));
        }
        for (auto const& o : orders) {
            if (auto t = platform::clock::parse_utc(o.created_at)) {
                // The maximum over all pages, so the order in which the service lists them does
                // not matter. Unparseable dates are skipped.
                state.newest_created = std::max(state.newest_created.value_or(*t), *t);
            }
        }
        if (auto st = store_page(deps, orders, eligible, state); !st) return st;
        if (!full) return {};
        // Advances by what was received, which can be more than `limit`.
        offset += count;
        // Checked after storing, so the last permitted page is kept. With max_pages 3 and full
        // pages of 50, the third is stored and the error then names offset 150.
        if (pages >= deps.max_pages) {
            return fail(AppError::api(fmt::format(
                "Serwis przysłał zbyt wiele stron zamówień (orders/list, offset {})", offset)));
        }
    }
}

// The first sync reports 0, so filling an empty database does not announce its whole content as
// new. With no licences selected every new order counts; otherwise only those in the selected
// licences.
Result<std::uint64_t> count_new(Deps const& deps, PassState const& state, bool delta) {
    if (!delta) return 0;
    auto const selected = deps.settings.get().selected_licenses;
    if (state.new_ids.empty() || selected.empty()) return state.new_ids.size();
    auto n = deps.db.call([&](sqlite3* conn) {
        return db::orders_repo::count_in_licenses(conn, state.new_ids, selected);
    });
    if (!n) return fail(n.error());
    return static_cast<std::uint64_t>(*n);
}

// Without a data folder there are no cards to delete. Errors are ignored, since many orders never
// had a card and a leftover file must not fail the pass.
void delete_cards(std::filesystem::path const& data_dir, std::vector<std::string> const& ids) {
    if (data_dir.empty()) return;
    for (auto const& id : ids) {
        std::error_code ec;
        std::filesystem::remove(summary::card_path(data_dir, id), ec);
    }
}

}  // namespace

// Anything that is not wholly a number in range becomes 0, the same `since` the full listing uses.
// from_chars takes a minus but no plus, so the plus is removed by hand: "+5" gives 5, "-5" gives
// -5, and "5x" gives 0.
std::int64_t parse_cursor(std::optional<std::string> const& text) {
    if (!text || text->empty()) return 0;
    std::string_view s = *text;
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t value = 0;
    auto const* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, value);
    if (ec != std::errc() || ptr != end || s.empty() || (s.front() == '-' && s.size() == 1)) {
        return 0;
    }
    // "+-5" is not a number.
    if (text->front() == '+' && s.front() == '-') return 0;
    return value;
}

// Any failing step returns early and skips the rest, including the closing "idle" status. Pages
// stored before the failure stay in the database.
Status run_pass(Deps const& deps) {
    events::SyncStatus syncing;
    syncing.state = "syncing";
    events::emit(deps.app, "sync-status", syncing);

    auto initial = read_state(deps.db, "initial_sync_done");
    if (!initial) return fail(initial.error());
    // The presence of a value decides, not its content.
    bool const delta = initial->has_value();
    PassState state;

    if (!delta) {
        if (auto st = page_through(deps, kFullPage, 0, false, state); !st) return st;
        // Set only once every page is stored. An interrupted first sync therefore starts again
        // with the full listing.
        if (auto st = write_state(deps.db, "initial_sync_done", "1"); !st) return st;
    } else {
        auto cursor = read_state(deps.db, "last_delta_ts");
        if (!cursor) return fail(cursor.error());
        if (auto st = page_through(deps, kDeltaPage, parse_cursor(*cursor), true, state); !st) {
            return st;
        }
    }

    if (state.newest_created) {
        auto stored = read_state(deps.db, "last_delta_ts");
        if (!stored) return fail(stored.error());
        // The cursor stays 2 behind the newest order, so the next pass asks again for those at the
        // edge, and it never moves backwards. Stored 1000 and newest 1010 give 1008; newest 1001
        // leaves it at 1000. The first sync sets it too, as the start for the first delta.
        auto const next = std::max(parse_cursor(*stored), *state.newest_created - 2);
        if (auto st = write_state(deps.db, "last_delta_ts", std::to_string(next)); !st) return st;
    }

    auto canceled =
        deps.db.call([](sqlite3* conn) { return db::files_repo::cancel_for_deleted_orders(conn); });
    if (!canceled) return canceled;

    auto pruned =
        deps.db.call([](sqlite3* conn) { return db::orders_repo::prune(conn, kRetentionDays); });
    if (!pruned) return fail(pruned.error());
    if (!pruned->empty()) {
        logger()->info("Prune: usunięto {} zamówień z lokalnej bazy", pruned->size());
        // Cards go only after the prune has succeeded, and just for the orders it reports as
        // removed.
        delete_cards(deps.data_dir, *pruned);
    }

    // One timestamp serves both the stored state and the event, so the two agree.
    auto const last_sync_at = db::now_utc();
    if (auto st = write_state(deps.db, "last_sync_at", last_sync_at); !st) return st;

    // A pass that only pruned or cancelled sends no "orders-updated".
    if (!state.new_ids.empty() || !state.changed_ids.empty()) {
        auto new_count = count_new(deps, state, delta);
        if (!new_count) return fail(new_count.error());
        events::OrdersUpdated updated;
        updated.new_count = *new_count;
        updated.changed_ids = std::move(state.changed_ids);
        events::emit(deps.app, "orders-updated", updated);
    }

    events::SyncStatus idle;
    idle.state = "idle";
    idle.last_sync_at = last_sync_at;
    idle.next_sync_at = platform::clock::unix_now() + kInterval.count();
    events::emit(deps.app, "sync-status", idle);
    return {};
}

// Without a session the turn does nothing and emits nothing. After a success run_pass has already
// sent the "idle" status; failures other than an expired session are logged and sent as "error",
// and the loop carries on.
void loop_turn(Deps const& deps) {
    if (!deps.api->tokens().has_session()) return;
    auto result = run_pass(deps);
    if (result || result.error().is(AppError::Kind::AuthExpired)) return;
    auto const message = result.error().message();
    logger()->warn("sync: {}", message);
    events::SyncStatus status;
    status.state = "error";
    status.next_sync_at = platform::clock::unix_now() + kInterval.count();
    status.error = message;
    events::emit(deps.app, "sync-status", status);
}

// The first turn runs at once, and the interval counts from the end of a turn, so passes never
// overlap. The task owns its own `deps`, and the signal is shared with the caller, so it lives
// until both are done with it.
Started start(Deps deps, std::chrono::milliseconds interval) {
    auto wake = std::make_shared<platform::WakeSignal>();
    auto task = platform::spawn([deps = std::move(deps), wake, interval](std::stop_token stop) {
        while (!stop.stop_requested()) {
            loop_turn(deps);
            wake->wait_for(interval, stop);
        }
    });
    return Started{std::move(wake), std::move(task)};
}

}  // namespace nk::sync
