/*
 * Declares the order commands, whose results the dispatcher turns into answers: JSON, a Status, or
 * the counts of a batch.
 */
#pragma once
// Order and status commands: the order list, sync on demand, licences, statuses and status
// changes on the service.

#include <cstdint>
#include <string>
#include <vector>

#include "db/orders_list.hpp"
#include "lib.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace nk::commands::orders {

// Largest number of ids set_orders_status accepts in one call; a longer list is refused whole, not
// cut.
inline constexpr std::size_t kMaxBatch = 30;

// Each id of a completed batch lands in exactly one counter: five ids with two already at the
// status and one rejected give changed 2, skipped_same 2, failed 1.
struct BatchStatusResult {
    std::uint64_t changed = 0;
    std::uint64_t skipped_same = 0;
    std::uint64_t failed = 0;
    [[nodiscard]] json::ordered to_json() const;
};

[[nodiscard]] Result<json::ordered> list_orders(AppCtx const& ctx,
                                                db::orders_repo::ListParams params);
void sync_now(AppCtx const& ctx);
[[nodiscard]] Result<json::ordered> get_licenses(AppCtx const& ctx);
[[nodiscard]] Result<json::ordered> get_order_statuses(AppCtx const& ctx);
[[nodiscard]] Status set_order_status(AppCtx const& ctx, std::string const& order_id,
                                      std::string const& status);
[[nodiscard]] Result<BatchStatusResult> set_orders_status(AppCtx const& ctx,
                                                          std::vector<std::string> const& order_ids,
                                                          std::string const& status);

}  // namespace nk::commands::orders
