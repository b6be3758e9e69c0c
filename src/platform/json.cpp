#include "platform/json.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace nk::json {
namespace {

constexpr std::string_view kDuplicateMarker{"\0dup\0", 5};

// Objects up to this size are searched key by key; larger ones get a hash index of their keys,
// so that reading an object costs time linear in its size.
constexpr std::size_t kIndexFrom = 16;

// Builds the document from nlohmann's SAX events, as its own DOM parser does (a repeated key
// keeps its first place and takes the last value), and either stops at the first repeated
// key or marks it in its object. Faster than the callback parser, and iterative; the depth
// limit protects the callers, whose copies and writes of a document recurse.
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

    bool start_object(std::size_t /*elements*/) { return open(ordered::object()); }
    bool key(ordered::string_t& key) {
        auto& frame = stack_.back();
        auto& object = frame.container->get_ref<ordered::object_t&>();
        if (auto const at = find(frame, object, key)) {
            if (mode_ == OnDuplicate::Fail) {
                duplicate_ = std::move(key);
                return false;
            }
            if (frame.marked.insert(key).second) frame.duplicates.push_back(std::move(key));
            element_ = &entry(object, *at).second;
            return true;
        }
        if (!frame.index.empty()) frame.index.emplace(key, object.size());
        // Not found above: append without the map's own second search.
        element_ = &object.emplace_back(std::move(key), nullptr).second;
        return true;
    }
    bool end_object() {
        auto& frame = stack_.back();
        auto& object = frame.container->get_ref<ordered::object_t&>();
        for (auto const& key : frame.duplicates) {
            object.emplace_back(std::string(kDuplicateMarker) + key, nullptr);
        }
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*elements*/) { return open(ordered::array()); }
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
        return duplicate_ ? duplicate_field(*duplicate_) : error_;
    }

  private:
    struct Frame {
        ordered* container;
        // Position of each key, once the object is large enough to need it.
        std::unordered_map<std::string, std::size_t> index;
        // Keys given again, each once, in the order of their first repetition.
        std::vector<std::string> duplicates;
        std::unordered_set<std::string> marked;
    };

    // ordered_map hides the vector's indexing behind its own key lookup.
    static ordered::object_t::value_type& entry(ordered::object_t& object, std::size_t i) {
        return *(object.begin() + static_cast<std::ptrdiff_t>(i));
    }

    static std::optional<std::size_t> find(Frame& frame, ordered::object_t& object,
                                           std::string const& key) {
        if (frame.index.empty()) {
            if (object.size() < kIndexFrom) {
                for (std::size_t i = 0; i < object.size(); ++i) {
                    if (entry(object, i).first == key) return i;
                }
                return std::nullopt;
            }
            frame.index.reserve(object.size() * 2);
            for (std::size_t i = 0; i < object.size(); ++i) {
                frame.index.emplace(entry(object, i).first, i);
            }
        }
        auto const it = frame.index.find(key);
        if (it == frame.index.end()) return std::nullopt;
        return it->second;
    }

    bool open(ordered container) {
        if (stack_.size() >= kMaxDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
            return false;
        }
        stack_.push_back({place(std::move(container)), {}, {}, {}});
        return true;
    }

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

// A reader of the same grammar as nlohmann's strict parser that feeds the same SAX events,
// several times faster: it takes runs of plain string bytes at once and keeps no token text
// for error messages. It gives up (false) on anything it does not read exactly as nlohmann
// does (a byte order mark, a number out of range, any error); nlohmann then reads the text
// again, so that what is accepted and every error text stay nlohmann's own.
template <class Sax>
class FastReader {
  public:
    FastReader(std::string_view text, Sax& sax)
        : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

    bool read() {
        skip_blanks();
        if (p_ == end_ || static_cast<unsigned char>(*p_) == 0xEF) return false;
        std::vector<bool> in_object;  // the open containers, innermost last
        std::string text;
        for (;;) {
            // A value.
            skip_blanks();
            if (p_ == end_) return false;
            switch (*p_) {
                case '{':
                    ++p_;
                    if (!sax_.start_object(static_cast<std::size_t>(-1))) return false;
                    skip_blanks();
                    if (p_ != end_ && *p_ == '}') {
                        ++p_;
                        if (!sax_.end_object()) return false;
                        break;
                    }
                    in_object.push_back(true);
                    if (!read_key(text)) return false;
                    continue;
                case '[':
                    ++p_;
                    if (!sax_.start_array(static_cast<std::size_t>(-1))) return false;
                    skip_blanks();
                    if (p_ != end_ && *p_ == ']') {
                        ++p_;
                        if (!sax_.end_array()) return false;
                        break;
                    }
                    in_object.push_back(false);
                    continue;
                case '"':
                    ++p_;
                    if (!read_string(text) || !sax_.string(text)) return false;
                    break;
                case 't':
                    if (!literal("true") || !sax_.boolean(true)) return false;
                    break;
                case 'f':
                    if (!literal("false") || !sax_.boolean(false)) return false;
                    break;
                case 'n':
                    if (!literal("null") || !sax_.null()) return false;
                    break;
                default:
                    if (!read_number()) return false;
            }
            // After a value: the next member or element, or the ends of containers.
            for (;;) {
                skip_blanks();
                if (in_object.empty()) return p_ == end_;
                if (p_ == end_) return false;
                char const c = *p_++;
                if (c == ',') {
                    if (in_object.back() && !read_key(text)) return false;
                    break;
                }
                if (c != (in_object.back() ? '}' : ']')) return false;
                if (!(in_object.back() ? sax_.end_object() : sax_.end_array())) return false;
                in_object.pop_back();
            }
        }
    }

  private:
    void skip_blanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // A key and its colon; the value follows.
    bool read_key(std::string& text) {
        skip_blanks();
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        if (!read_string(text) || !sax_.key(text)) return false;
        skip_blanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u".
    bool read_hex4(char32_t& unit) {
        if (end_ - p_ < 4) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            int const digit = hex(*p_++);
            if (digit < 0) return false;
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        return true;
    }

    // The rest of a string after its opening quote; well-formed UTF-8 only, as nlohmann.
    bool read_string(std::string& out) {
        out.clear();
        for (;;) {
            char const* run = p_;
            while (p_ != end_) {
                auto const c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            out.append(run, p_);
            if (p_ == end_) return false;
            auto const c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!copy_utf8(out)) return false;
                continue;
            }
            ++p_;  // the backslash
            if (p_ == end_) return false;
            switch (*p_++) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t unit = 0;
                    if (!read_hex4(unit)) return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        char32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    platform::utf8::append(out, unit);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    // One encoded character starting at a byte of 0x80 or more, checked as nlohmann does.
    bool copy_utf8(std::string& out) {
        auto const b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        auto const lead = b(0);
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        std::ptrdiff_t length = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end_ - p_ < length) return false;
        if (b(1) < low || b(1) > high) return false;
        for (std::ptrdiff_t i = 2; i < length; ++i) {
            if (b(i) < 0x80 || b(i) > 0xBF) return false;
        }
        out.append(p_, static_cast<std::size_t>(length));
        p_ += length;
        return true;
    }

    bool digits() {
        char const* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    // An integer becomes a signed (with a minus) or an unsigned value when it fits, anything
    // else a double, as nlohmann makes them.
    bool read_number() {
        char const* start = p_;
        bool const minus = *p_ == '-';
        if (minus) ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
            integer = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
            integer = false;
        }
        if (integer) {
            if (minus) {
                std::int64_t value = 0;
                auto const [at, ec] = std::from_chars(start, p_, value);
                if (ec == std::errc() && at == p_) return sax_.number_integer(value);
            } else {
                std::uint64_t value = 0;
                auto const [at, ec] = std::from_chars(start, p_, value);
                if (ec == std::errc() && at == p_) return sax_.number_unsigned(value);
            }
        }
        // strtod as nlohmann uses it, but in the "C" locale: the process's locale may write
        // its decimal point otherwise. Underflow and overflow are left to nlohmann.
        static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        if (c_locale == locale_t{}) return false;
        ordered::string_t const token(start, p_);
        char* stop = nullptr;
        errno = 0;
        double const value = strtod_l(token.c_str(), &stop, c_locale);
        if (errno != 0 || stop != token.c_str() + token.size() || !std::isfinite(value)) {
            return false;
        }
        return sax_.number_float(value, token);
    }

    char const* p_;
    char const* end_;
    Sax& sax_;
};

std::expected<ordered, std::string> parse_with(std::string_view text,
                                               DomBuilder::OnDuplicate mode) {
    try {
        ordered fast;
        DomBuilder builder(fast, mode);
        if (FastReader<DomBuilder>(text, builder).read()) return fast;
    } catch (std::exception const&) {
        // Read again below, where nlohmann gives the error.
    }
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

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", quoted_part(key));
}

std::string quoted_part(std::string_view text) {
    return platform::utf8::clip(text, kMaxQuotedChars);
}

bool is_valid_utf8(std::string_view s) {
    return platform::utf8::is_valid(s);
}

std::string sanitize_utf8(std::string_view s) {
    return platform::utf8::lossy(s);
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
            return fmt::format("string {}",
                               dump(ordered(quoted_part(value.get_ref<std::string const&>()))));
        case ordered::value_t::array:
            return "sequence";
        case ordered::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace nk::json
