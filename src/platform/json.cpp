#include "platform/json.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nk::json {
namespace {

constexpr std::string_view kDuplicateMarker{"\0dup\0", 5};

// Builds the document from nlohmann's SAX events, as its own DOM parser does (a repeated key
// keeps its first place and takes the last value), and either stops at the first repeated
// key or marks it in its object. Faster than the callback parser, and iterative: no depth
// limit is needed against deeply nested input.
class DomBuilder {
  public:
    enum class OnDuplicate { Fail, Mark };

    DomBuilder(ordered& root, OnDuplicate mode) : root_(root), mode_(mode) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(ordered::number_integer_t value) { return put(value); }
    bool number_unsigned(ordered::number_unsigned_t value) { return put(value); }
    bool number_float(ordered::number_float_t value, ordered::string_t const& /*text*/) {
        return put(value);
    }
    bool string(ordered::string_t& value) { return put(std::move(value)); }
    // JSON text has no binary values.
    bool binary(ordered::binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*elements*/) {
        stack_.push_back({place(ordered::object()), {}});
        return true;
    }
    bool key(ordered::string_t& key) {
        auto& object = stack_.back().container->get_ref<ordered::object_t&>();
        if (auto it = object.find(key); it != object.end()) {
            if (mode_ == OnDuplicate::Fail) {
                duplicate_ = std::move(key);
                return false;
            }
            stack_.back().duplicates.push_back(std::move(key));
            element_ = &it->second;
            return true;
        }
        // Not found above: append without the map's own second search.
        element_ = &object.emplace_back(std::move(key), nullptr).second;
        return true;
    }
    bool end_object() {
        auto& frame = stack_.back();
        for (auto const& key : frame.duplicates) {
            (*frame.container)[std::string(kDuplicateMarker) + key] = nullptr;
        }
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*elements*/) {
        stack_.push_back({place(ordered::array()), {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t /*position*/, std::string const& /*last_token*/,
                     nlohmann::detail::exception const& ex) {
        error_ = ex.what();
        return false;
    }

    [[nodiscard]] std::string failure() const {
        return duplicate_ ? fmt::format("duplicate field `{}`", *duplicate_) : error_;
    }

  private:
    struct Frame {
        ordered* container;
        std::vector<std::string> duplicates;
    };

    ordered* place(ordered value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        auto* top = stack_.back().container;
        if (top->is_array()) {
            auto& array = top->get_ref<ordered::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *element_ = std::move(value);
        return element_;
    }
    template <class T>
    bool put(T&& value) {
        place(ordered(std::forward<T>(value)));
        return true;
    }

    ordered& root_;
    OnDuplicate mode_;
    std::vector<Frame> stack_;
    ordered* element_ = nullptr;
    std::optional<std::string> duplicate_;
    std::string error_ = "invalid JSON";
};

std::expected<ordered, std::string> parse_with(std::string_view text,
                                               DomBuilder::OnDuplicate mode) {
    ordered root;
    DomBuilder builder(root, mode);
    bool ok = false;
    try {
        ok = ordered::sax_parse(text.begin(), text.end(), &builder,
                                nlohmann::detail::input_format_t::json, /*strict=*/true,
                                /*ignore_comments=*/false);
    } catch (std::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(builder.failure());
    return root;
}

}  // namespace

std::expected<ordered, std::string> parse_strict(std::string_view text) {
    return parse_with(text, DomBuilder::OnDuplicate::Fail);
}

std::expected<ordered, std::string> parse_marking_duplicates(std::string_view text) {
    return parse_with(text, DomBuilder::OnDuplicate::Mark);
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

void append_quoted(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        out += dump(ordered(std::string(text)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the characters not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text, run);
    out += '"';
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
        case ordered::value_t::null:
            return "null";
        case ordered::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case ordered::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case ordered::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case ordered::value_t::number_float:
            return fmt::format("floating point `{}`", dump(value));
        case ordered::value_t::string:
            return fmt::format("string {}", dump(value));
        case ordered::value_t::array:
            return "sequence";
        case ordered::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace nk::json
