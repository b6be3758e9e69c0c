#pragma once
// The service's endpoints as named calls: each builds its request from plain arguments and
// returns its reply decoded. The paths and bodies the service sees are written only here (the
// token refresh, part of the session rules, is the client's own).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/types.hpp"
#include "platform/error.hpp"

namespace nk::api::service {

// "auth/login", without a session: the new token pair (not yet stored).
[[nodiscard]] Result<types::TokenPairDto> login(ApiClient& api, std::string const& login,
                                                std::string const& password);
// "auth/verify": who the held session belongs to; an empty record when `data` cannot be read.
[[nodiscard]] Result<types::SessionInfo> verify(ApiClient& api);
// "orders/list/{offset}/{limit}/{since}": one page; nothing when the service sent none (a
// false `status`).
[[nodiscard]] Result<std::optional<types::OrdersPage>> orders_list(ApiClient& api,
                                                                   std::int64_t offset,
                                                                   std::int64_t limit,
                                                                   std::int64_t since);
// "licenses": the account's licenses; none when the service answers a false `status`.
[[nodiscard]] Result<std::vector<types::License>> licenses(ApiClient& api);
// "order_statuses", without a session: the names of the order statuses.
[[nodiscard]] Result<std::vector<types::OrderStatusKv>> order_statuses(ApiClient& api);
// "orders/status": sets one order's status.
[[nodiscard]] Status set_order_status(ApiClient& api, std::string const& order_id,
                                      std::string const& status);
// "orders/downloaded": acknowledges a downloaded cart; false when the service answered a false
// `status`.
[[nodiscard]] Result<bool> ack_downloaded(ApiClient& api, std::string const& order_id,
                                          std::int64_t cart);
// "orders/zip/{id}" (cart 0) or "orders/zip/{id}/{cart}": the archive's address on the file
// host, from the service's redirect.
[[nodiscard]] Result<std::string> archive_location(ApiClient& api, std::string_view order_id,
                                                   std::int64_t cart);
// "orders/summary/{id}": the order card as sent, read up to `max_bytes`.
[[nodiscard]] Result<Document> order_card(ApiClient& api, std::string_view order_id,
                                          std::size_t max_bytes);

}  // namespace nk::api::service
