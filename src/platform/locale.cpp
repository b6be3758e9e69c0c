#include "platform/locale.hpp"

#include <cctype>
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

bool all_of(std::string_view text, int (*test)(int)) {
    for (char const c : text) {
        if (test(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// A language of 2 or 3 letters, then at most a script (4 letters) and a region (2 letters or
// 3 digits): the forms locale names take, and every one of them a tag Intl accepts.
bool is_simple_tag(std::string_view tag) {
    auto const first = tag.find('-');
    auto const language = tag.substr(0, first);
    if (language.size() < 2 || language.size() > 3 || !all_of(language, std::isalpha)) return false;
    bool script_allowed = true;
    bool region_allowed = true;
    for (auto rest = first == std::string_view::npos ? std::string_view() : tag.substr(first + 1);
         first != std::string_view::npos;) {
        auto const cut = rest.find('-');
        auto const part = rest.substr(0, cut);
        if (script_allowed && part.size() == 4 && all_of(part, std::isalpha)) {
            script_allowed = false;
        } else if (region_allowed && ((part.size() == 2 && all_of(part, std::isalpha)) ||
                                      (part.size() == 3 && all_of(part, std::isdigit)))) {
            script_allowed = region_allowed = false;
        } else {
            return false;
        }
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    return true;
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

std::vector<std::string> web_view_languages() {
    auto const tag = preferred_language();
    if (!tag) return {"en"};
    auto const dash = tag->find('-');
    std::string const language = tag->substr(0, dash);
    // A tag with odd parts still gives its language, as the backend reads it.
    if (!is_simple_tag(language)) {
        // Not a language a page takes; the backend still reads Polish from a leading "pl".
        std::string start = language.substr(0, 2);
        for (char& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return {start == "pl" ? "pl" : "en"};
    }
    if (dash == std::string::npos || !is_simple_tag(*tag)) return {language};
    return {*tag, language};
}

}  // namespace nk::platform::locale
