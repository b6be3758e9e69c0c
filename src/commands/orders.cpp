/*
 * Implements the order commands on top of three parts of the context: the local database, the
 * remote service and the sync trigger. Lists are read from the database, whereas licences and
 * statuses are fetched from the service. A status change goes to the service only; nothing here
 * writes it to the local store, and the sync trigger is notified afterwards.
 */
#include "commands/orders.hpp"

#include <fmt/format.h>

#include "api/service.hpp"
#include "db/orders_repo.hpp"
#include "platform/utf8.hpp"

namespace nk::commands::orders {

json::ordered BatchStatusResult::to_json() const {
    json::ordered j = json::ordered::object();
    j["changed"] = changed;
    j["skippedSame"] = skipped_same;
    j["failed"] = failed;
    return j;
}

Result<json::ordered> list_orders(AppCtx const& ctx, db::orders_repo::ListParams params) {
    // Replaces any licence filter sent by the caller with the one in the settings.
    params.license_ids = ctx.settings.get().selected_licenses;
    auto page = ctx.db.call([&](sqlite3* conn) { return db::orders_repo::list(conn, params); });
    if (!page) return fail(page.error());
    return page->to_json();
}

void sync_now(AppCtx const& ctx) {
    ctx.sync_trigger->notify();
}

Result<json::ordered> get_licenses(AppCtx const& ctx) {
    auto licenses = api::service::licenses(*ctx.api);
    if (!licenses) return fail(licenses.error());
    json::ordered out = json::ordered::array();
    for (auto const& l : *licenses) out.push_back(l.to_json());
    return out;
}

Result<json::ordered> get_order_statuses(AppCtx const& ctx) {
    auto statuses = api::service::order_statuses(*ctx.api);
    if (!statuses) return fail(statuses.error());
    json::ordered out = json::ordered::array();
    for (auto& kv : *statuses) {
        // Keys are trimmed in place, hence the non-const loop. Statuses are compared exactly in
        // set_orders_status, where a stray blank would make two keys differ.
        kv.key = std::string(platform::utf8::trim(kv.key));
        out.push_back(kv.to_json());
    }
    return out;
}

Status set_order_status(AppCtx const& ctx, std::string const& order_id, std::string const& status) {
    // A refused change returns here, so no sync is requested for it.
    if (auto st = api::service::set_order_status(*ctx.api, order_id, status); !st) return st;
    ctx.sync_trigger->notify();
    return {};
}

Result<BatchStatusResult> set_orders_status(AppCtx const& ctx,
                                            std::vector<std::string> const& order_ids,
                                            std::string const& status) {
    // Checked before any request, so 31 ids change nothing while 30 pass.
    if (order_ids.size() > kMaxBatch) {
        return fail(AppError::api(
            fmt::format("Jednorazowo można zmienić status maksymalnie {} zamówień.", kMaxBatch)));
    }
    // Statuses are read once, and the database is released before the slow service calls. An id
    // listed twice is thus compared with the same stored status both times.
    auto stored = ctx.db.call(
        [&](sqlite3* conn) { return db::orders_repo::get_current_statuses(conn, order_ids); });
    if (!stored) return fail(stored.error());
    BatchStatusResult result;
    for (auto const& id : order_ids) {
        auto const it = stored->find(id);
        // An id without a stored status is not skipped but sent to the service.
        if (it != stored->end() && it->second == status) {
            ++result.skipped_same;
            continue;
        }
        auto reply = api::service::set_order_status(*ctx.api, id, status);
        if (reply) {
            ++result.changed;
        } else if (reply.error().is(AppError::Kind::AuthExpired)) {
            // Further requests would meet the same expired login, so the batch stops with the
            // error instead of counts.
            return fail(reply.error());
        } else {
            ++result.failed;
        }
    }
    ctx.sync_trigger->notify();
    return result;
}

}  // namespace nk::commands::orders
