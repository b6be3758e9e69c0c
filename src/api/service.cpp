/*
 * Wraps the service's endpoints in typed calls: each builds a path or a JSON body, sends it
 * through the given ApiClient and turns the answer into a value or an error. Nothing is kept
 * between calls; the session lives in the client. Errors of the client are passed on as they are,
 * and data a reader can't make out mostly becomes an API error of its own. What a false `status`
 * means is decided call by call.
 */
#include "api/service.hpp"

#include <fmt/format.h>

#include "api/endpoints.hpp"
#include "api/orders_reply.hpp"

namespace nk::api::service {
namespace {

// A false `status` in an accepted envelope: the service's "nothing" rather than an error.
bool false_status(json::ordered const& envelope) {
    // A missing `status`, or one that is not a boolean, does not count as false. The kind is
    // checked before the value is taken.
    if (!envelope.is_object()) return false;
    auto const status = envelope.find("status");
    return status != envelope.end() && status->is_boolean() && !status->get<bool>();
}

}  // namespace

Result<types::TokenPairDto> login(ApiClient& api, std::string const& login,
                                  std::string const& password) {
    nlohmann::json body = nlohmann::json::object();
    body["login"] = login;
    body["password"] = password;
    // Sent without a token, as there may be no session yet. The new pair is only returned; storing
    // it is up to the caller.
    auto envelope = api.post_public(endpoints::kLogin.name, body);
    if (!envelope) return fail(envelope.error());
    auto pair = types::read_token_pair(envelope_data(*envelope));
    if (!pair) return fail(AppError::api("Nieprawidłowa odpowiedź auth/login."));
    return std::move(*pair);
}

Result<types::SessionInfo> verify(ApiClient& api) {
    auto envelope = api.post_json(endpoints::kVerify.name, nlohmann::json::object());
    if (!envelope) return fail(envelope.error());
    auto info = types::read_session_info(envelope_data(*envelope));
    // Data that can't be read gives an empty SessionInfo and not an error, so a success alone does
    // not prove that the fields are filled.
    return info ? std::move(*info) : types::SessionInfo{};
}

Result<std::optional<types::OrdersPage>> orders_list(ApiClient& api, std::int64_t offset,
                                                     std::int64_t limit, std::int64_t since) {
    auto const& endpoint = endpoints::kOrdersList;
    // Offset 100, limit 50 and since 7 give "orders/list/100/50/7". `send_with_session` is used
    // because the one-pass reader needs the raw text, which `request` would already have decoded.
    auto response = api.send_with_session(
        endpoint.method, fmt::format("{}/{}/{}/{}", endpoint.name, offset, limit, since));
    if (!response) return fail(response.error());
    // The usual page in one pass over the text; any other reply as every reply is read.
    if (auto page = read_orders_reply(*response)) {
        return std::optional<types::OrdersPage>(std::move(*page));
    }
    auto reply = decode_envelope(*response);
    if (!reply) return fail(reply.error());
    // An empty optional stands for the service's "nothing" and differs from a page without orders.
    // It must be told before the data is read, which could otherwise fail.
    if (false_status(*reply)) return std::optional<types::OrdersPage>{};
    auto page = types::read_orders_page(envelope_data(*reply));
    if (!page) return fail(AppError::api("Nieprawidłowa odpowiedź orders/list: " + page.error()));
    return std::optional<types::OrdersPage>(std::move(*page));
}

Result<std::vector<types::License>> licenses(ApiClient& api) {
    auto envelope = api.request(endpoints::kLicenses.method, endpoints::kLicenses.name);
    if (!envelope) return fail(envelope.error());
    // Here "nothing" becomes an empty list, so the caller can't tell it from a service without
    // licenses.
    if (false_status(*envelope)) return std::vector<types::License>{};
    auto list = types::read_licenses(envelope_data(*envelope));
    if (!list) return fail(AppError::api("Nieprawidłowa odpowiedź licenses: " + list.error()));
    return std::move(*list);
}

Result<std::vector<types::OrderStatusKv>> order_statuses(ApiClient& api) {
    auto envelope = api.get_public(endpoints::kOrderStatuses.name);
    if (!envelope) return fail(envelope.error());
    auto list = types::read_order_statuses(envelope_data(*envelope));
    if (!list) {
        return fail(AppError::api("Nieprawidłowa odpowiedź order_statuses: " + list.error()));
    }
    return std::move(*list);
}

Status set_order_status(ApiClient& api, std::string const& order_id, std::string const& status) {
    // The nested braces make a JSON object, as each inner pair starts with a text. The accepted
    // envelope is not looked at further, unlike in `ack_downloaded`.
    auto reply = api.post_json(endpoints::kOrderStatus.name,
                               nlohmann::json{{"paloma_order_id", order_id}, {"status", status}});
    if (!reply) return fail(reply.error());
    return {};
}

Result<bool> ack_downloaded(ApiClient& api, std::string const& order_id, std::int64_t cart) {
    nlohmann::json body = nlohmann::json::object();
    body["paloma_order_id"] = order_id;
    // The cart goes out as a text: 3 is sent as "3".
    body["cart"] = fmt::format("{}", cart);
    auto reply = api.post_json(endpoints::kDownloaded.name, body);
    if (!reply) return fail(reply.error());
    // False means that the service answered but with a false `status`; a failed call is an error
    // instead.
    return !false_status(*reply);
}

Result<std::string> archive_location(ApiClient& api, std::string_view order_id, std::int64_t cart) {
    // The id is encoded before it joins the path: "a/b" becomes "a%2Fb" and stays one segment.
    auto const id = encode_path_segment(order_id);
    auto const& name = endpoints::kZip.name;
    // Cart 0 leaves the last segment out: "orders/zip/ID", while cart 2 gives "orders/zip/ID/2".
    return api.get_redirect_location(cart == 0 ? fmt::format("{}/{}", name, id)
                                               : fmt::format("{}/{}/{}", name, id, cart));
}

Result<Document> order_card(ApiClient& api, std::string_view order_id, std::size_t max_bytes) {
    // A card longer than `max_bytes` comes back shortened with `cut` set, so the caller should
    // check that before using the bytes.
    return api.get_bytes(
        fmt::format("{}/{}", endpoints::kSummary.name, encode_path_segment(order_id)), max_bytes);
}

}  // namespace nk::api::service
