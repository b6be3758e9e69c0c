#pragma once
// Per-application folders (XDG base directories) for the identifier kesk.nubo.gui.

#include <filesystem>
#include <string_view>

namespace nk::platform::paths {

inline constexpr std::string_view kAppIdentifier = "kesk.nubo.gui";

// $XDG_CONFIG_HOME/kesk.nubo.gui, default ~/.config/kesk.nubo.gui
[[nodiscard]] std::filesystem::path config_dir();
// $XDG_DATA_HOME/kesk.nubo.gui, default ~/.local/share/kesk.nubo.gui
[[nodiscard]] std::filesystem::path data_dir();
// $XDG_STATE_HOME/kesk.nubo.gui, default ~/.local/state/kesk.nubo.gui
[[nodiscard]] std::filesystem::path state_dir();
// state_dir()/logs
[[nodiscard]] std::filesystem::path log_dir();

}  // namespace nk::platform::paths
