#pragma once
// Which of the window's own services ("plugin:<service>|<command>") the page may call.
// The application's own commands are not subject to this table.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nk::shell::permissions {

// Who sent the call.
struct Caller {
    // True for the page the window serves itself (app://localhost).
    bool local = true;
    std::string window_label;
    std::string webview_label;
};

struct CommandGrant {
    bool local = true;
    // Remote origins only: the URL pattern the caller's address must match.
    std::string remote_url;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<int> scope_id;
};

struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionTable {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<int, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> service_scopes;
};

// The grants of the window "main": exactly the window services the page uses.
[[nodiscard]] PermissionTable const& app_table();

// Shell commands are named "plugin:" + service + "|" + command.
[[nodiscard]] bool is_shell_command(std::string_view name);

// "Command {} not allowed by ACL"
[[nodiscard]] std::string refusal_text(std::string_view name);

// The grants that let `caller` run `name`; nothing when the call is refused. A name that is not
// a shell command always passes with no grants.
[[nodiscard]] std::optional<std::vector<CommandGrant>> check(PermissionTable const& table,
                                                             std::string_view name,
                                                             Caller const& caller);

// Glob match with '*' (any run of characters) and '?' (one character).
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace nk::shell::permissions
