#pragma once
// Reading JSON text as nlohmann's SAX events (null, boolean, number_integer, number_unsigned,
// number_float, string, start_object, key, end_object, start_array, end_array), for readers
// that build their own values.

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace nk::json {
namespace detail {

// A reader of the same grammar as nlohmann's strict parser that feeds the same SAX events,
// several times faster: it takes runs of plain string bytes at once and keeps no token text
// for error messages. It gives up (false) on anything it does not read exactly as nlohmann
// does (a byte order mark, a number out of range, any error); the caller then leaves the text
// to nlohmann, so that what is accepted and every error text stay nlohmann's own.
template <class Sax>
class EventReader {
  public:
    EventReader(std::string_view text, Sax& sax)
        : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

    bool read() {
        skip_blanks();
        if (p_ == end_ || static_cast<unsigned char>(*p_) == 0xEF) return false;
        std::string closers;  // the closing bracket of each open container, innermost last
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
                    closers.push_back('}');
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
                    closers.push_back(']');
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
                if (closers.empty()) return p_ == end_;
                if (p_ == end_) return false;
                char const c = *p_++;
                bool const in_object = closers.back() == '}';
                if (c == ',') {
                    if (in_object && !read_key(text)) return false;
                    break;
                }
                if (c != closers.back()) return false;
                if (!(in_object ? sax_.end_object() : sax_.end_array())) return false;
                closers.pop_back();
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
            p_ = plain_end(p_, end_);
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
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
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

    // One encoded character starting at a byte of 0x80 or more; nlohmann takes exactly the
    // well-formed ones.
    bool copy_utf8(std::string& out) {
        auto const step = platform::utf8::next(std::string_view(p_, end_), 0);
        if (!step.valid) return false;
        out.append(p_, step.length);
        p_ += step.length;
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

}  // namespace detail

// True when `text` is one JSON value, read to its end, and `sax` took every event. False
// tells nothing more: the text may still be one that nlohmann accepts.
template <class Sax>
[[nodiscard]] bool read_events(std::string_view text, Sax& sax) {
    return detail::EventReader<Sax>(text, sax).read();
}

}  // namespace nk::json
