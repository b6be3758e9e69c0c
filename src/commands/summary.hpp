#pragma once
// Order-card commands and the 28-day rule: the card of an order placed more than 28 days ago
// is no longer offered.

#include <string>

#include "lib.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace nk::commands::summary {

[[nodiscard]] Status ensure_not_expired(AppCtx const& ctx, std::string const& order_id);
// {"path"}: the cached card, fetched when needed (again when `refresh`).
[[nodiscard]] Result<json::ordered> fetch_summary_pdf(AppCtx const& ctx,
                                                      std::string const& order_id, bool refresh);
// Opens the cached (or fetched) card in the default PDF viewer and records its path.
[[nodiscard]] Status open_summary_pdf(AppCtx const& ctx, std::string const& order_id);

}  // namespace nk::commands::summary
