/*
 * Turns the window's geometry and modes into a small JSON object and back. Reading is forgiving:
 * it starts from the defaults and overrides them one member at a time, so a damaged value costs
 * only itself. Writing reports its failure to the caller through Status.
 */
#include "shell/window_state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"

namespace nk::shell::window_state {
namespace {

// Both limits are inclusive, and the upper one also keeps the cast to int from overflowing. With a
// low of 800, 800 is kept while 799 gives nullopt, as do a missing key and a value that is not an
// integer.
std::optional<int> int_member(json::ordered const& object, char const* key, int low) {
    auto const it = object.find(key);
    if (it == object.end()) return std::nullopt;
    auto const value = json::as_i64(*it);
    if (!value || *value < low || *value > 1'000'000) return std::nullopt;
    return static_cast<int>(*value);
}

// Leaves `out` as it was when the key is missing or not a boolean.
void bool_member(json::ordered const& object, char const* key, bool& out) {
    auto const it = object.find(key);
    if (it != object.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

WindowState load(std::filesystem::path const& file, int default_width, int default_height,
                 int min_width, int min_height) {
    WindowState state{.width = default_width, .height = default_height};
    std::ifstream in(file, std::ios::binary);
    if (!in) return state;
    std::ostringstream text;
    text << in.rdbuf();
    auto const parsed = json::parse_strict(text.str());
    if (!parsed || !parsed->is_object()) return state;
    auto const& object = *parsed;
    if (auto w = int_member(object, "width", min_width)) state.width = *w;
    if (auto h = int_member(object, "height", min_height)) state.height = *h;
    // Positions may be negative on multi-monitor layouts.
    state.x = int_member(object, "x", -1'000'000);
    state.y = int_member(object, "y", -1'000'000);
    // A position counts only as a pair: an x of 100 without a valid y is dropped as well.
    if (!state.x || !state.y) state.x = state.y = std::nullopt;
    bool_member(object, "maximized", state.maximized);
    bool_member(object, "fullscreen", state.fullscreen);
    bool_member(object, "decorated", state.decorated);
    return state;
}

Status save(std::filesystem::path const& file, WindowState const& state) {
    json::ordered object = {
        {"width", state.width},
        {"height", state.height},
    };
    // An unset position is left out of the file, so the next load finds none.
    if (state.x && state.y) {
        object["x"] = *state.x;
        object["y"] = *state.y;
    }
    object["maximized"] = state.maximized;
    object["fullscreen"] = state.fullscreen;
    object["decorated"] = state.decorated;

    // The folder must exist first, because the temporary file is created in it. Mode 0600 limits
    // the file to its owner.
    if (auto st = platform::paths::create_private_dirs(file.parent_path()); !st) return st;
    return platform::files::replace_file(file, json::dump(object), 0600);
}

}  // namespace nk::shell::window_state
