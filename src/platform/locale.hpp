#pragma once
// The user's preferred system language.

#include <optional>
#include <string>
#include <vector>

namespace nk::platform::locale {

// The first preferred language as a tag such as "pl-PL", from LANGUAGE (first entry),
// LC_ALL, LC_MESSAGES or LANG; nothing when none names a language ("C" and "POSIX" do not).
[[nodiscard]] std::optional<std::string> preferred_language();

// The languages to hand the web view, most preferred first: the system's preferred language
// (then its bare language when it names a region, e.g. "pl-PL", "pl"), so that the page's date
// format and its "system" language follow the system whatever language the settings fix.
// A tag with parts the page's Intl could not take gives its language alone; "en" when the
// system names no language.
[[nodiscard]] std::vector<std::string> web_view_languages();

}  // namespace nk::platform::locale
