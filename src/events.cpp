/*
 * Turns event payloads into JSON text and hands them to the application's emitter. The `to_json`
 * methods fill ordered objects, so keys come out in the order they are assigned here. `emit_json`
 * dumps the object and calls `broadcast`, which turns a null handle or an exception into an error
 * status; a failed delivery ends in the log.
 */
#include "events.hpp"

#include <exception>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace nk::events {
namespace {

using ordered = nlohmann::ordered_json;

Status broadcast(AppHandle const& app, std::string_view name, std::string const& text) {
    if (!app) return fail(AppError::other("no application handle"));
    // The shell is outside code: nothing it throws may reach the sender.
    try {
        return app->broadcast(name, text);
    } catch (std::exception const& e) {
        return fail(AppError::other(e.what()));
    } catch (...) {
        // Takes whatever is not derived from `std::exception` and so has no text to pass on.
        return fail(AppError::other("unknown failure"));
    }
}

}  // namespace

ordered SyncStatus::to_json() const {
    ordered j = ordered::object();
    j["state"] = state;
    // Optional keys are tested one by one: state "idle" with only `next_sync_at` = 100 gives
    // {"state":"idle","nextSyncAt":100}.
    if (last_sync_at) j["lastSyncAt"] = *last_sync_at;
    if (next_sync_at) j["nextSyncAt"] = *next_sync_at;
    if (error) j["error"] = *error;
    return j;
}

ordered OrdersUpdated::to_json() const {
    ordered j = ordered::object();
    j["newCount"] = new_count;
    // Created before the loop, so that an empty list is written as []; otherwise the key would be
    // missing.
    j["changedIds"] = ordered::array();
    for (auto const& id : changed_ids) j["changedIds"].push_back(id);
    return j;
}

ordered DownloadFileEvent::to_json() const {
    ordered j = ordered::object();
    j["orderId"] = order_id;
    j["cart"] = cart;
    if (path) j["path"] = *path;
    return j;
}

ordered DownloadProgress::to_json() const {
    ordered j = ordered::object();
    j["orderId"] = order_id;
    j["cart"] = cart;
    j["bytesDone"] = bytes_done;
    // Both branches are wrapped because the conditional operator needs one common type; a bare
    // nullptr and an integer have none.
    j["bytesTotal"] = bytes_total ? ordered(*bytes_total) : ordered(nullptr);
    j["speedBps"] = speed_bps;
    return j;
}

ordered DownloadFailed::to_json() const {
    ordered j = ordered::object();
    j["orderId"] = order_id;
    j["cart"] = cart;
    j["kind"] = kind;
    if (retry_at) j["retryAt"] = *retry_at;
    j["message"] = message;
    return j;
}

ordered FolderStatus::to_json() const {
    ordered j = ordered::object();
    j["available"] = available;
    j["path"] = path;
    return j;
}

ordered PrintEvent::to_json() const {
    ordered j = ordered::object();
    j["orderId"] = order_id;
    j["orderName"] = order_name;
    return j;
}

ordered PrintFailed::to_json() const {
    ordered j = ordered::object();
    j["orderId"] = order_id;
    j["orderName"] = order_name;
    j["message"] = message;
    j["code"] = code;
    return j;
}

void emit_json(AppHandle const& app, std::string_view name, ordered const& payload) {
    auto const st = broadcast(app, name, json::dump(payload));
    if (!st) {
        platform::log::get("nk_downloader_lib::events")
            ->error("emit {}: {}", name, st.error().message());
    }
}

}  // namespace nk::events
