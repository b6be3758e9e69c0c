#pragma once
// The window's size, position and modes between runs: a JSON file in the configuration folder.

#include <filesystem>
#include <optional>

#include "platform/error.hpp"

namespace nk::shell::window_state {

inline constexpr char const* kFileName = ".window-state.json";

struct WindowState {
    // The size when neither maximised nor full screen.
    int width = 0;
    int height = 0;
    // Unset: the system places the window.
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    // Visibility is not kept: the window is always shown at start.

    friend bool operator==(WindowState const&, WindowState const&) = default;
};

// The saved state, or the defaults (`default_width` × `default_height`, no position) when
// the file is missing or unreadable. Sizes below the minimum, or of the wrong type, give way to
// the defaults key by key.
[[nodiscard]] WindowState load(std::filesystem::path const& file, int default_width,
                               int default_height, int min_width, int min_height);

// Replaces the file atomically (a temporary file in the same folder, then a rename).
[[nodiscard]] Status save(std::filesystem::path const& file, WindowState const& state);

}  // namespace nk::shell::window_state
