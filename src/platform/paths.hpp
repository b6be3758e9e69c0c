#pragma once
// Per-application folders (XDG base directories) for the identifier kesk.nubo.gui.

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace nk::platform::paths {

inline constexpr std::string_view kAppIdentifier = "kesk.nubo.gui";

// Each folder fails (Other) when it would lie below the home folder and no home folder is
// known: neither an absolute HOME nor a passwd entry. There is no shared fallback such as
// /tmp, where another user could have made the folder first.

// $XDG_CONFIG_HOME/kesk.nubo.gui, default ~/.config/kesk.nubo.gui
[[nodiscard]] Result<std::filesystem::path> config_dir();
// $XDG_DATA_HOME/kesk.nubo.gui, default ~/.local/share/kesk.nubo.gui
[[nodiscard]] Result<std::filesystem::path> data_dir();
// $XDG_STATE_HOME/kesk.nubo.gui, default ~/.local/state/kesk.nubo.gui
[[nodiscard]] Result<std::filesystem::path> state_dir();
// state_dir()/logs
[[nodiscard]] Result<std::filesystem::path> log_dir();

// Creates `dir` and its missing parents with mode 0700, as the XDG rules ask of the folders an
// application creates; folders that exist keep their mode. Io on failure.
[[nodiscard]] Status create_private_dirs(std::filesystem::path const& dir);

}  // namespace nk::platform::paths
