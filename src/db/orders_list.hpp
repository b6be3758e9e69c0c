#pragma once
// The paged order list of the order screen: one page of stored orders with their file rows, a
// download state derived from them and whether each is past the retention window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "db/files_repo.hpp"
#include "platform/error.hpp"

namespace nk::db::orders_repo {

struct ListParams {
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    std::optional<std::string> status;
    std::optional<std::string> license_id;
    std::optional<std::string> search;
    bool only_not_downloaded = false;
    std::vector<std::string> license_ids;  // the selected licences; none: every licence
    friend bool operator==(ListParams const&, ListParams const&) = default;
};

struct OrderView {
    std::string id;
    std::string name;
    std::string created_at;
    std::string status;
    std::int64_t size = 0;
    std::optional<std::int64_t> total_photos;
    std::optional<std::string> downloaded_at;
    std::optional<std::string> license_id;
    std::optional<std::string> license_name;
    std::vector<std::int64_t> carts;
    std::vector<files_repo::FileView> files;
    std::string download_state;
    std::optional<std::string> card_printed_at;
    bool expired = false;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct OrdersPageView {
    std::vector<OrderView> orders;
    std::int64_t total = 0;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// One page of undeleted orders, newest first, with the count of all matching orders.
[[nodiscard]] Result<OrdersPageView> list(sqlite3* conn, ListParams const& params);

// The order's download state from its file rows and the service's download time.
[[nodiscard]] std::string_view derive_download_state(
    std::vector<files_repo::FileView> const& files,
    std::optional<std::string> const& downloaded_at);

}  // namespace nk::db::orders_repo
