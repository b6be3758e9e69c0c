#include "platform/json.hpp"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace nk::json {
namespace {

struct DuplicateKey {
    std::string key;
};

}  // namespace

std::expected<ordered, std::string> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int /*depth*/, ordered::parse_event_t event, ordered& parsed) {
        switch (event) {
            case ordered::parse_event_t::object_start: open_objects.emplace_back(); break;
            case ordered::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case ordered::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!open_objects.empty() && !open_objects.back().insert(key).second) {
                    throw DuplicateKey{std::move(key)};
                }
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return ordered::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                              /*ignore_comments=*/false);
    } catch (DuplicateKey const& d) {
        return std::unexpected(fmt::format("duplicate field `{}`", d.key));
    } catch (ordered::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {
constexpr std::string_view kDuplicateMarker{"\0dup\0", 5};
}  // namespace

std::expected<ordered, std::string> parse_marking_duplicates(std::string_view text) {
    struct Open {
        std::set<std::string> keys;
        std::vector<std::string> duplicates;
    };
    std::vector<Open> open_objects;
    auto callback = [&](int /*depth*/, ordered::parse_event_t event, ordered& parsed) {
        switch (event) {
            case ordered::parse_event_t::object_start: open_objects.emplace_back(); break;
            case ordered::parse_event_t::key: {
                if (open_objects.empty()) break;
                auto key = parsed.get<std::string>();
                auto& top = open_objects.back();
                if (!top.keys.insert(key).second) top.duplicates.push_back(std::move(key));
                break;
            }
            case ordered::parse_event_t::object_end:
                if (open_objects.empty()) break;
                if (parsed.is_object()) {
                    for (auto const& d : open_objects.back().duplicates) {
                        parsed[std::string(kDuplicateMarker) + d] = nullptr;
                    }
                }
                open_objects.pop_back();
                break;
            default: break;
        }
        return true;
    };
    try {
        return ordered::parse(text.begin(), text.end(), callback, true, false);
    } catch (ordered::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::optional<std::string> first_duplicate(ordered const& object) {
    if (!object.is_object()) return std::nullopt;
    for (auto const& [key, value] : object.items()) {
        if (key.size() > kDuplicateMarker.size() && key.starts_with(kDuplicateMarker)) {
            return key.substr(kDuplicateMarker.size());
        }
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    auto const n = s.size();
    while (i < n) {
        auto const c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto const cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    auto const n = s.size();
    while (i < n) {
        // Find the length of the longest valid sequence at i (1..4), else replace one byte.
        std::size_t good = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= n; ++len) {
            if (is_valid_utf8(s.substr(i, len))) {
                good = len;
                break;
            }
        }
        if (good == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, good));
            i += good;
        }
    }
    return out;
}

std::string dump(ordered const& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump(nlohmann::json const& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::optional<std::int64_t> as_i64(ordered const& value) {
    if (value.is_number_unsigned()) {
        auto const u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::string describe(ordered const& value) {
    switch (value.type()) {
        case ordered::value_t::null: return "null";
        case ordered::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case ordered::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case ordered::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case ordered::value_t::number_float:
            return fmt::format("floating point `{}`", dump(value));
        case ordered::value_t::string: return fmt::format("string {}", dump(value));
        case ordered::value_t::array: return "sequence";
        case ordered::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace nk::json
