/*
 * Checks who may call which command, by asking check with a table, a command name and a Caller.
 * Its answer has three forms: no value means refused, a list of grants means the table allows the
 * call, and an empty list means the table does not apply to that name. The tests cover the
 * application's own table, a small handmade one for precedence, the refusal message and the glob
 * matching for window patterns.
 */
#include "shell/permissions.hpp"

#include <string>

#include <gtest/gtest.h>

namespace nk::shell::permissions {
namespace {

TEST(Permissions, ThePageMayCallExactlyTheServicesItUses) {
    struct Case {
        std::string name;
        bool allowed;
    };
    // The refused rows are samples, so a newly granted command that is not among them fails
    // nothing here; add a row for it. The rows with a capital letter and a trailing space show
    // that names are not normalised before the lookup.
    Case const cases[] = {
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:log|log", true},
        {"plugin:dialog|open", true},
        {"plugin:updater|check", true},
        {"plugin:updater|download_and_install", true},
        {"plugin:process|restart", true},
        // The page must never end the process, open arbitrary paths or change the window.
        {"plugin:process|exit", false},
        {"plugin:opener|open_path", false},
        {"plugin:opener|open_url", false},
        {"plugin:window|set_title", false},
        {"plugin:window|close", false},
        {"plugin:event|emit", false},
        {"plugin:dialog|save", false},
        // Exact, case-sensitive names only.
        {"plugin:Event|listen", false},
        {"plugin:event|listen ", false},
        {"plugin:", false},
    };
    // A caller that satisfies the grants, so in this test the command name alone decides.
    Caller const main{.local = true, .window_label = "main", .webview_label = "main"};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(app_table(), c.name, main).has_value(), c.allowed);
    }
}

TEST(Permissions, GrantsHoldForTheLocalPageOfWindowMainOnly) {
    std::string const name = "plugin:process|restart";
    EXPECT_FALSE(check(app_table(), name,
                       {.local = true, .window_label = "other", .webview_label = "other"}));
    // The labels are right this time, so the refusal rests on local being false.
    EXPECT_FALSE(check(app_table(), name,
                       {.local = false, .window_label = "main", .webview_label = "main"}));
    // An empty webview label does not stand in the way: the matching window label is enough.
    auto const grants =
        check(app_table(), name, {.local = true, .window_label = "main", .webview_label = ""});
    ASSERT_TRUE(grants);
    ASSERT_EQ(grants->size(), 1U);
    // The grant carries no scope, so the table attaches no further limit to this command.
    EXPECT_FALSE(grants->front().scope_id);
}

TEST(Permissions, ApplicationCommandsAreNeverSubjectToTheTable) {
    Caller const anyone{.local = false, .window_label = "x", .webview_label = "y"};
    // These names lack the "plugin:" prefix and pass even for a caller that is neither local nor
    // in a known window. An unknown or empty name passes too, so a positive answer does not mean
    // that the command exists.
    for (auto const* name : {"list_orders", "get_app_version", "no_such_command", ""}) {
        SCOPED_TRACE(name);
        auto const grants = check(app_table(), name, anyone);
        // The optional must hold a value before its list is read; that the list is empty is what
        // tells this case from a grant.
        ASSERT_TRUE(grants);
        EXPECT_TRUE(grants->empty());
    }
}

TEST(Permissions, DeniedEntriesWinOverGrants) {
    // Both entries match the caller in the same way, so only the precedence of denied over allowed
    // can decide the result.
    PermissionTable table;
    table.allowed["plugin:x|y"].push_back({.local = true, .window_patterns = {"*"}});
    table.denied["plugin:x|y"].push_back({.local = true, .window_patterns = {"*"}});
    EXPECT_FALSE(
        check(table, "plugin:x|y", {.local = true, .window_label = "main", .webview_label = ""}));
}

TEST(Permissions, RefusalText) {
    EXPECT_EQ(refusal_text("plugin:process|exit"),
              "Command plugin:process|exit not allowed by ACL");
}

TEST(Permissions, WindowPatternsAreGlobs) {
    struct Case {
        char const* pattern;
        char const* text;
        bool match;
    };
    // "*" matches any run of characters, including none, and "?" exactly one, and the pattern must
    // cover the whole text. For "*-*-x" on "a-b-c-x" the second star first tries "b", fails at "c"
    // and has to grow to "b-c". "*a*b" must likewise pass over the first "b" in "xxaxxbxb", and
    // fails on "xxaxxbx" because an "x" is left over.
    Case const cases[] = {
        {"main", "main", true},     {"main", "main2", false},
        {"main", "mai", false},     {"*", "", true},
        {"*", "anything", true},    {"ma*", "main", true},
        {"m?in", "main", true},     {"m?in", "mn", false},
        {"*-*-x", "a-b-c-x", true}, {"*a*b", "xxaxxbxb", true},
        {"*a*b", "xxaxxbx", false}, {"", "", true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

}  // namespace
}  // namespace nk::shell::permissions
