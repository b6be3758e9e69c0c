/*
 * Checks how a language is picked from the environment and how that becomes the list handed to a
 * web view. Both tests walk a table: for each row they unset the variables in the fixture's kVars,
 * set just those the row gives, and compare the result. The environment belongs to the whole
 * process, so without the clearing a value from one row would leak into the next.
 */
#include "platform/locale.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace nk::platform::locale {
namespace {

using test::LocaleEnv;

// The inputs stand in the order they are consulted, so a row reads left to right: LANGUAGE
// "de_DE:pl_PL" beats LC_ALL "en_US.UTF-8" and gives "de-DE".
struct Case {
    char const* language;
    char const* lc_all;
    char const* lc_messages;
    char const* lang;
    std::optional<std::string> expected;
};

TEST_F(LocaleEnv, FirstVariableThatNamesALanguageDecides) {
    // nullptr: variable unset.
    std::vector<Case> const cases = {
        {nullptr, nullptr, nullptr, nullptr, std::nullopt},
        {nullptr, nullptr, nullptr, "pl_PL.UTF-8", "pl-PL"},
        {nullptr, nullptr, nullptr, "sr_RS@latin", "sr-RS"},
        {nullptr, nullptr, nullptr, "pl", "pl"},
        {"de_DE:pl_PL", "en_US.UTF-8", nullptr, "pl_PL.UTF-8", "de-DE"},
        // An empty LANGUAGE (or one starting with C) hands over to the locale variables.
        {"", nullptr, "en_GB.UTF-8", "pl_PL.UTF-8", "en-GB"},
        {"C:pl", nullptr, nullptr, "en_US", "en-US"},
        {nullptr, "pl_PL.UTF-8", "en_US.UTF-8", "de_DE", "pl-PL"},
        // The first variable that is set decides, even when it names no language.
        {nullptr, "C", nullptr, "pl_PL.UTF-8", std::nullopt},
        {nullptr, nullptr, "POSIX", "pl_PL.UTF-8", std::nullopt},
        {nullptr, "C.UTF-8", nullptr, "pl_PL.UTF-8", std::nullopt},
        // An empty one counts as unset.
        {nullptr, "", "", "pl_PL.UTF-8", "pl-PL"},
        {nullptr, nullptr, nullptr, "", std::nullopt},
    };
    for (auto const& c : cases) {
        for (auto const* var : kVars) ::unsetenv(var);
        // These conditions look at the pointer, not the text, so "" still sets an empty variable
        // and stays distinct from nullptr.
        if (c.language) set("LANGUAGE", c.language);
        if (c.lc_all) set("LC_ALL", c.lc_all);
        if (c.lc_messages) set("LC_MESSAGES", c.lc_messages);
        if (c.lang) set("LANG", c.lang);
        EXPECT_EQ(preferred_language(), c.expected)
            << "LANGUAGE=" << (c.language ? c.language : "-")
            << " LC_ALL=" << (c.lc_all ? c.lc_all : "-")
            << " LC_MESSAGES=" << (c.lc_messages ? c.lc_messages : "-")
            << " LANG=" << (c.lang ? c.lang : "-");
    }
}

TEST_F(LocaleEnv, WebViewGetsTheSystemLanguageOrEnglish) {
    struct WebCase {
        char const* lang;
        // Order counts: the full tag, then the bare language, as "zh-Hant-TW" before "zh". A plain
        // "pl" is not listed twice.
        std::vector<std::string> expected;
    };
    std::vector<WebCase> const cases = {
        {"pl_PL.UTF-8", {"pl-PL", "pl"}},
        {"pl", {"pl"}},
        {"de_DE", {"de-DE", "de"}},
        {"sr_RS@latin", {"sr-RS", "sr"}},
        {"es_419.UTF-8", {"es-419", "es"}},
        {"zh_Hant_TW", {"zh-Hant-TW", "zh"}},
        // Parts a web page could not take: the language alone.
        {"pl_PL_extra", {"pl"}},
        {"pl_Polska", {"pl"}},
        // No language.
        {nullptr, {"en"}},
        {"C.UTF-8", {"en"}},
        {"POSIX", {"en"}},
        {"polish", {"en"}},
        {"p", {"en"}},
    };
    for (auto const& c : cases) {
        for (auto const* var : kVars) ::unsetenv(var);
        // LANG alone varies; a LANGUAGE or LC_ALL left set would take precedence over it.
        if (c.lang) set("LANG", c.lang);
        EXPECT_EQ(web_view_languages(), c.expected) << "LANG=" << (c.lang ? c.lang : "-");
    }
}

}  // namespace
}  // namespace nk::platform::locale
