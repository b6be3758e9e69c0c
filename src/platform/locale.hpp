#pragma once
// The user's preferred system language.

#include <optional>
#include <string>

namespace nk::platform::locale {

// The first preferred language as a tag such as "pl-PL", from LANGUAGE (first entry),
// LC_ALL, LC_MESSAGES or LANG; nothing when none names a language ("C" and "POSIX" do not).
[[nodiscard]] std::optional<std::string> preferred_language();

}  // namespace nk::platform::locale
