#include "platform/locale.hpp"

#include <cstdlib>
#include <string_view>

namespace nk::platform::locale {
namespace {

// "pl_PL.UTF-8@euro" -> "pl-PL"; nothing for "C", "POSIX" and empty values.
std::optional<std::string> to_tag(std::string_view value) {
    auto const cut = value.find_first_of(".@");
    if (cut != std::string_view::npos) value = value.substr(0, cut);
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    std::string tag(value);
    for (char& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

}  // namespace

std::optional<std::string> preferred_language() {
    if (char const* v = std::getenv("LANGUAGE"); v != nullptr) {
        std::string_view list(v);
        auto const first = list.substr(0, list.find(':'));
        if (auto tag = to_tag(first)) return tag;
    }
    for (char const* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        char const* v = std::getenv(var);
        if (v == nullptr || v[0] == '\0') continue;
        // The first variable that is set decides, as the C library does.
        return to_tag(v);
    }
    return std::nullopt;
}

}  // namespace nk::platform::locale
