/*
 * Holds the application's description as one constant built at compile time and hands out
 * references to it. Callers share that single object; it cannot change and exists as long as the
 * program, so the references may be kept and read from any thread.
 */
#include "shell/manifest.hpp"

#include <nk/version.hpp>

namespace nk::shell::manifest {
namespace {

// No `asset:` source: the window serves no local-file protocol. Plugins, <base> and form
// posts are shut off since the page uses none of them.
constexpr std::string_view kCsp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The designated names must follow the order of declaration in the structs, or it does not
// compile. The text views point at literals, so nothing here owns memory.
constexpr AppManifest kManifest{
    .product_name = "Nubo.Kesk GUI",
    .version = kVersion,
    .identifier = "kesk.nubo.gui",
    .windows = {WindowSettings{
        .label = "main",
        .create = true,
        .url = "index.html",
        .title = "Nubo.Kesk GUI",
        .width = 1200,
        .height = 800,
        .min_width = 960,
        .min_height = 640,
    }},
    .csp = kCsp,
    .updater =
        {
            .endpoints = {"https://nubokesk.example/gui3/latest.json"},
            .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzFFREJFNjQyNUNGMkQw"
                      "MQpSV1FCTGM4bFpMN3R3YVhOZW5sMkYrcm0wbWFOU0RNbzM3bGRpR3JnSEcrK3h1Y1JOZG5q"
                      "Ri9TKwo=",
        },
    .package =
        {
            .name = "Nubo.Kesk GUI",
            .version = kVersion,
            .description = "Aplikacja do pobierania zamówień z Nubo.Kesk",
            .package_name = "nubo_kesk_gui",
            .authors = {"Nubo.Kesk"},
        },
    .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
              "icons/icon.ico"},
    .frontend_dist = "dist",
    .dev_url = "http://localhost:1420",
    .scheme = "app",
    .origin = "app://localhost",
};

}  // namespace

AppManifest const& app_manifest() {
    return kManifest;
}

// Relies on the window labelled "main" being the first entry; the array has exactly one, so index
// 0 exists.
WindowSettings const& main_window() {
    return kManifest.windows[0];
}

}  // namespace nk::shell::manifest
