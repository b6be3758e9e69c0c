#pragma once
// The fixed description of the application that the window is built from: identity, the one
// window, the page's security policy, the update settings and the package information.
// Compiled in; nothing is read at run time.

#include <array>
#include <string_view>

namespace nk::shell::manifest {

struct WindowSettings {
    std::string_view label;
    bool create = true;
    // Entry page of the embedded assets; the window opens the origin's root, which serves it.
    std::string_view url;
    std::string_view title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // No maximum size, no position: the system places the window.
};

struct UpdaterSettings {
    std::array<std::string_view, 1> endpoints;
    // Base64 of a minisign public-key file (untrusted comment line, key line).
    std::string_view pubkey;
};

struct PackageInfo {
    std::string_view name;
    std::string_view version;
    std::string_view description;
    std::string_view package_name;
    std::array<std::string_view, 1> authors;
};

struct AppManifest {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::array<WindowSettings, 1> windows;
    // The policy of every HTML page the window is served; the shell adds the script hashes.
    std::string_view csp;
    UpdaterSettings updater;
    PackageInfo package;
    std::array<std::string_view, 5> icons;
    // Build settings: the page's build output (beside the manifest in ui/), the development
    // server.
    std::string_view frontend_dist;
    std::string_view dev_url;
    // The scheme and origin the window serves the page from.
    std::string_view scheme;
    std::string_view origin;
};

[[nodiscard]] AppManifest const& app_manifest();

// The window "main".
[[nodiscard]] WindowSettings const& main_window();

}  // namespace nk::shell::manifest
