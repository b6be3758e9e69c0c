#pragma once
// Folder and queue commands: open the download folder or an order's folder, read the queue
// state, pause and resume it. The queue operations themselves live in the download manager.

#include <string>

#include "lib.hpp"
#include "platform/error.hpp"

namespace nk::commands::downloads {

[[nodiscard]] Status open_download_folder(AppCtx const& ctx);
[[nodiscard]] Status open_order_folder(AppCtx const& ctx, std::string const& order_id);

}  // namespace nk::commands::downloads
