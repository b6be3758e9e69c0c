#pragma once
// Records read from the service's replies, and the readers of its identifiers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace nk::api::types {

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
};

}  // namespace nk::api::types
