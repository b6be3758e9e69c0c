/*
 * Decides whether a caller may run a command by matching it against grants stored under the
 * command's name. check lets names without the plugin prefix through, then looks for a denial,
 * then collects the allowed grants that fit the caller's origin and labels. app_table supplies the
 * application's own table, which fills only the allowed side. Nothing here changes a table once it
 * is built, so the answer of check depends on its arguments alone.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

namespace nk::shell::permissions {
namespace {

constexpr std::string_view kPrefix = "plugin:";

// The page calls these and nothing else of the window's services; the process service's
// exit, the opener and every window-changing command stay refused.
constexpr std::string_view kPageCommands[] = {
    "plugin:event|listen",    "plugin:event|unlisten", "plugin:log|log",
    "plugin:dialog|open",     "plugin:updater|check",  "plugin:updater|download_and_install",
    "plugin:process|restart",
};

PermissionTable build_app_table() {
    PermissionTable table;
    for (auto const name : kPageCommands) {
        table.allowed[std::string(name)].push_back(CommandGrant{
            .local = true,
            .window_patterns = {"main"},
        });
    }
    return table;
}

bool applies(CommandGrant const& grant, Caller const& caller) {
    // Remote origins are never granted here; a remote grant needs a remote caller.
    if (grant.local != caller.local) return false;
    for (auto const& pattern : grant.window_patterns) {
        if (glob_match(pattern, caller.window_label)) return true;
    }
    for (auto const& pattern : grant.webview_patterns) {
        if (glob_match(pattern, caller.webview_label)) return true;
    }
    // A grant without patterns ends here and fits nobody; otherwise one matching window or webview
    // label is enough.
    return false;
}

}  // namespace

PermissionTable const& app_table() {
    // Built on the first call and shared afterwards; C++ runs this initialisation once even when
    // threads race to it.
    static PermissionTable const table = build_app_table();
    return table;
}

bool is_shell_command(std::string_view name) {
    return name.starts_with(kPrefix);
}

std::string refusal_text(std::string_view name) {
    return fmt::format("Command {} not allowed by ACL", name);
}

std::optional<std::vector<CommandGrant>> check(PermissionTable const& table, std::string_view name,
                                               Caller const& caller) {
    if (!is_shell_command(name)) return std::vector<CommandGrant>{};
    if (auto const denied = table.denied.find(name); denied != table.denied.end()) {
        for (auto const& grant : denied->second) {
            // One denial for the caller's kind of origin refuses the call, whatever the allowed
            // list holds.
            if (grant.local == caller.local) return std::nullopt;
        }
    }
    auto const allowed = table.allowed.find(name);
    if (allowed == table.allowed.end()) return std::nullopt;
    std::vector<CommandGrant> grants;
    for (auto const& grant : allowed->second) {
        if (applies(grant, caller)) grants.push_back(grant);
    }
    // An empty list must not leave here: callers would read it as the pass given to names without
    // the prefix.
    if (grants.empty()) return std::nullopt;
    return grants;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point for the last '*'.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and retries behind it. With "a*c" and
            // "abcc" the star first takes "b", then "bc", and the final "c" matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so a pattern with characters left fails: "main" does not match "ma".
    return p == pattern.size();
}

}  // namespace nk::shell::permissions
