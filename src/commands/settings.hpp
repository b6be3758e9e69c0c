#pragma once
// Settings commands: read, change (with what a change implies) and the folder check.

#include <chrono>

#include "lib.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace nk::commands::settings {

struct FolderCheck {
    bool available = false;
    std::optional<std::string> path;
    std::optional<std::string> reason;  // left out when available
    [[nodiscard]] json::ordered to_json() const;
};

[[nodiscard]] json::ordered get_settings(AppCtx const& ctx);
// Applies the patch; switching an automation on makes every stored order ineligible for it
// before the new settings take effect.
[[nodiscard]] Result<json::ordered> update_settings(AppCtx const& ctx, json::ordered const& patch);
[[nodiscard]] FolderCheck check_folder(
    AppCtx const& ctx, std::chrono::milliseconds limit = std::chrono::milliseconds(4000));

}  // namespace nk::commands::settings
