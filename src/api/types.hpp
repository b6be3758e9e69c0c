#pragma once
// Records read from the service's replies, and the readers of its identifiers.
// Readers are strict: exact member names, no repairs, the first mismatch fails the read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace nk::api::types {

using json::ordered;

struct ApiOrder {
    std::string id;
    std::string name;
    std::string created_at;
    std::optional<std::string> deleted_at;
    std::int64_t size = 0;
    std::optional<std::int64_t> total_photos;
    std::optional<std::string> md5;
    std::string status;
    std::optional<std::string> downloaded_at;
    std::optional<std::string> license_id;
    std::optional<std::string> license_name;
    std::optional<std::string> file_name;
    std::optional<std::string> url;
    std::vector<std::string> file_names;
    std::vector<std::string> urls;
    std::vector<std::int64_t> carts;
    friend bool operator==(ApiOrder const&, ApiOrder const&) = default;
};

struct OrdersPage {
    std::vector<ApiOrder> orders;
    friend bool operator==(OrdersPage const&, OrdersPage const&) = default;
};

struct TokenPairDto {
    std::string jwt_token;
    std::string refresh_token;
};

struct SessionInfo {
    std::optional<std::int64_t> user_id;
    std::vector<std::int64_t> licenses;
    [[nodiscard]] ordered to_json() const;
};

struct License {
    std::string id;
    std::string name;
    [[nodiscard]] ordered to_json() const;
};

struct OrderStatusKv {
    std::string key;
    std::string value;
    [[nodiscard]] ordered to_json() const;
};

template <class T>
using Read = std::expected<T, std::string>;

[[nodiscard]] Read<ApiOrder> read_api_order(ordered const& value);
[[nodiscard]] Read<OrdersPage> read_orders_page(ordered const& value);
[[nodiscard]] Read<TokenPairDto> read_token_pair(ordered const& value);
[[nodiscard]] Read<SessionInfo> read_session_info(ordered const& value);
[[nodiscard]] Read<License> read_license(ordered const& value);
[[nodiscard]] Read<std::vector<License>> read_licenses(ordered const& value);
[[nodiscard]] Read<OrderStatusKv> read_order_status(ordered const& value);
[[nodiscard]] Read<std::vector<OrderStatusKv>> read_order_statuses(ordered const& value);

// A string as it is; any other value as its compact JSON text (objects with sorted keys).
[[nodiscard]] std::string opaque_id(ordered const& value);
// Null or missing: nothing; otherwise opaque_id.
[[nodiscard]] std::optional<std::string> opaque_id_opt(ordered const* value);

}  // namespace nk::api::types
