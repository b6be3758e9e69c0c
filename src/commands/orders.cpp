#include "commands/orders.hpp"

#include <fmt/format.h>

#include "api/types.hpp"
#include "db/orders_repo.hpp"
#include "platform/utf8.hpp"

namespace nk::commands::orders {
namespace {

using platform::http::Method;

nlohmann::json status_body(std::string const& order_id, std::string const& status) {
    return nlohmann::json{{"paloma_order_id", order_id}, {"status", status}};
}

}  // namespace

json::ordered BatchStatusResult::to_json() const {
    json::ordered j = json::ordered::object();
    j["changed"] = changed;
    j["skippedSame"] = skipped_same;
    j["failed"] = failed;
    return j;
}

Result<json::ordered> list_orders(AppCtx const& ctx, db::orders_repo::ListParams params) {
    params.license_ids = ctx.settings.get().selected_licenses;
    auto page = ctx.db.call([&](sqlite3* conn) { return db::orders_repo::list(conn, params); });
    if (!page) return fail(page.error());
    return page->to_json();
}

void sync_now(AppCtx const& ctx) {
    ctx.sync_trigger->notify();
}

Result<json::ordered> get_licenses(AppCtx const& ctx) {
    auto envelope = ctx.api->request(Method::Get, "licenses");
    if (!envelope) return fail(envelope.error());
    auto const status = envelope->find("status");
    if (status != envelope->end() && status->is_boolean() && !status->get<bool>()) {
        return json::ordered::array();
    }
    auto licenses = api::types::read_licenses(api::envelope_data(*envelope));
    if (!licenses)
        return fail(AppError::api("Nieprawidłowa odpowiedź licenses: " + licenses.error()));
    json::ordered out = json::ordered::array();
    for (auto const& l : *licenses) out.push_back(l.to_json());
    return out;
}

Result<json::ordered> get_order_statuses(AppCtx const& ctx) {
    auto envelope = ctx.api->get_public("order_statuses");
    if (!envelope) return fail(envelope.error());
    auto statuses = api::types::read_order_statuses(api::envelope_data(*envelope));
    if (!statuses) {
        return fail(AppError::api("Nieprawidłowa odpowiedź order_statuses: " + statuses.error()));
    }
    json::ordered out = json::ordered::array();
    for (auto& kv : *statuses) {
        kv.key = std::string(platform::utf8::trim(kv.key));
        out.push_back(kv.to_json());
    }
    return out;
}

Status set_order_status(AppCtx const& ctx, std::string const& order_id, std::string const& status) {
    auto reply = ctx.api->post_json("orders/status", status_body(order_id, status));
    if (!reply) return fail(reply.error());
    ctx.sync_trigger->notify();
    return {};
}

Result<BatchStatusResult> set_orders_status(AppCtx const& ctx,
                                            std::vector<std::string> const& order_ids,
                                            std::string const& status) {
    if (order_ids.size() > kMaxBatch) {
        return fail(AppError::api(
            fmt::format("Jednorazowo można zmienić status maksymalnie {} zamówień.", kMaxBatch)));
    }
    auto stored = ctx.db.call(
        [&](sqlite3* conn) { return db::orders_repo::get_current_statuses(conn, order_ids); });
    if (!stored) return fail(stored.error());
    BatchStatusResult result;
    for (auto const& id : order_ids) {
        auto const it = stored->find(id);
        if (it != stored->end() && it->second == status) {
            ++result.skipped_same;
            continue;
        }
        auto reply = ctx.api->post_json("orders/status", status_body(id, status));
        if (reply) {
            ++result.changed;
        } else if (reply.error().is(AppError::Kind::AuthExpired)) {
            return fail(reply.error());
        } else {
            ++result.failed;
        }
    }
    ctx.sync_trigger->notify();
    return result;
}

}  // namespace nk::commands::orders
