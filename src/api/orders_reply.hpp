#pragma once
// The reply of "orders/list" read straight into its orders, in one pass over the text and
// without a JSON document in between: the sync reads hundreds of these in a row.

#include <optional>

#include "api/types.hpp"
#include "platform/http.hpp"

namespace nk::api {

// The page of an accepted reply whose `status` is true, read as decode_envelope and
// types::read_orders_page would read it. Nothing for every other reply (a false or missing
// `status`, a 509, a cut or malformed body, a repeated key, a value of an unexpected kind,
// a missing field): those take the general way, which gives their result or error.
[[nodiscard]] std::optional<types::OrdersPage> read_orders_reply(
    platform::http::Response const& response);

}  // namespace nk::api
