#pragma once
// The local copy of the service's orders: storing pages from the sync, the few reads the
// download jobs and commands need, and pruning. The order screen's list is in orders_list.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "api/types.hpp"
#include "db/sqlite.hpp"
#include "platform/error.hpp"

namespace nk::db::orders_repo {

// Ids in input order: orders without a row before the call, and stored orders whose status,
// deletion time or download time changed.
struct UpsertOutcome {
    std::vector<std::string> new_ids;
    std::vector<std::string> changed_ids;
    friend bool operator==(UpsertOutcome const&, UpsertOutcome const&) = default;
};

struct OrderBasic {
    std::string name;
    std::vector<std::int64_t> carts;
    std::optional<std::string> file_name;
    std::vector<std::string> file_names;
    friend bool operator==(OrderBasic const&, OrderBasic const&) = default;
};

// Stores every order and one "pending" file row per cart, all in one transaction.
// `eligible` sets both automation flags of newly inserted orders only.
[[nodiscard]] Result<UpsertOutcome> upsert_orders(sqlite3* conn,
                                                  std::vector<api::types::ApiOrder> const& orders,
                                                  bool eligible);

[[nodiscard]] Result<std::optional<OrderBasic>> get_basic(sqlite3* conn, std::string_view order_id);

// The order's creation time; nothing when it has no row.
[[nodiscard]] Result<std::optional<std::string>> get_created_at(sqlite3* conn,
                                                                std::string_view order_id);

// How many of `order_ids` belong to one of `licenses` (both lists not empty).
[[nodiscard]] Result<std::int64_t> count_in_licenses(sqlite3* conn,
                                                     std::vector<std::string> const& order_ids,
                                                     std::vector<std::string> const& licenses);

// Takes every stored order out of the automatic downloading (`downloads`) and printing
// (`prints`), in one transaction: from now on only orders that arrive later are eligible.
[[nodiscard]] Status reset_eligibility(sqlite3* conn, bool downloads, bool prints);

// Stored status per id; ids without a row are left out.
[[nodiscard]] Result<std::map<std::string, std::string>> get_current_statuses(
    sqlite3* conn, std::vector<std::string> const& order_ids);

// Removes orders created more than `days` days ago or deleted more than a day ago, with their
// file rows and local_meta rows; returns their ids. Cached card files are the caller's.
[[nodiscard]] Result<std::vector<std::string>> prune(sqlite3* conn, std::int64_t days);

// Created before the retention cut-off (both UTC time texts, compared as text).
[[nodiscard]] bool is_expired(std::string_view created_at, std::string_view cutoff);

// A stored carts text as a list of integers; [0] when it is not a JSON integer array.
[[nodiscard]] std::vector<std::int64_t> parse_carts(std::string_view text);

// ---- The licence selection ----
// The automatic queueing, the backlog and the automatic printing take only orders of the
// selected licences; no selection takes every order.

// " AND o.license_id IN (?,?,...)" for `n` selected licences over `orders o`; empty for none.
[[nodiscard]] std::string license_filter(std::size_t n);
// Binds the selected licences to the filter's parameters, the first at `first`.
[[nodiscard]] Status bind_licenses(sql::Stmt& stmt, int first,
                                   std::vector<std::string> const& licenses);

}  // namespace nk::db::orders_repo
