#pragma once
// Strict JSON reading and safe writing over nlohmann/json.
// nlohmann is lenient where outside input must not be: it keeps the last of two equal keys,
// and it throws when dumping invalid UTF-8. These helpers close both gaps. They also bound
// the nesting, since nlohmann copies, compares and writes documents recursively.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nk::json {

using ordered = nlohmann::ordered_json;

// Deepest nesting read (the root container is level 1). Real documents stay below 10 levels;
// at 512, nlohmann's recursive copies, comparisons and writes of a document need under
// 128 KiB of stack (about 1 MiB with the sanitizers), far below a thread's 8 MiB.
inline constexpr std::size_t kMaxDepth = 512;

// Longest outside text quoted whole in an error text; longer ones are cut, with "…".
inline constexpr std::size_t kMaxQuotedChars = 200;

// Parses `text` as one JSON value followed only by white space. A key given twice in one
// object fails with "duplicate field `key`". Invalid UTF-8 inside strings fails, and so does
// nesting deeper than kMaxDepth.
[[nodiscard]] std::expected<ordered, std::string> parse_strict(std::string_view text);

// Parses like nlohmann (the last of two equal keys wins) but leaves a marker member in every
// object that had a key twice, so that record readers can refuse it (`first_duplicate`).
[[nodiscard]] std::expected<ordered, std::string> parse_marking_duplicates(std::string_view text);
// The first key given twice in `object` (as marked by parse_marking_duplicates), if any.
[[nodiscard]] std::optional<std::string> first_duplicate(ordered const& object);
// "duplicate field `key`", the key cut as quoted outside text.
[[nodiscard]] std::string duplicate_field(std::string_view key);

// An outside text as error texts quote it: at most kMaxQuotedChars characters, then "…".
[[nodiscard]] std::string quoted_part(std::string_view text);

// Replaces each maximal invalid UTF-8 part with one U+FFFD, so that the text can be parsed.
[[nodiscard]] std::string sanitize_utf8(std::string_view text);

// True when `text` is valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Compact JSON; invalid UTF-8 in strings is replaced instead of throwing.
[[nodiscard]] std::string dump(ordered const& value);
[[nodiscard]] std::string dump(nlohmann::json const& value);
// Appends `text` as a JSON string, exactly as `dump` writes it; for hot paths that build
// JSON text without a document.
void append_quoted(std::string& out, std::string_view text);

namespace detail {

// The end of the leading bytes of [p, end) that a JSON string holds as they are: printable
// ASCII other than '"' and '\\'. Looks at eight bytes at a time, since strings are mostly such
// bytes.
inline char const* plain_end(char const* p, char const* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        std::uint64_t const quote = word ^ (kOnes * '"');
        std::uint64_t const backslash = word ^ (kOnes * '\\');
        // A byte's high bit is set here when that byte, or a lower one, is a stop.
        std::uint64_t const stops = ((quote - kOnes) & ~quote) |
                                    ((backslash - kOnes) & ~backslash) |
                                    ((word - kOnes * 0x20) & ~word) | word;
        if ((stops & kHighs) != 0) {
            // The lowest flagged byte is a stop for certain; higher ones may not be.
            if constexpr (std::endian::native == std::endian::little) {
                return p + std::countr_zero(stops & kHighs) / 8;
            }
            break;
        }
        p += 8;
    }
    while (p != end) {
        auto const c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
    }
    return p;
}

}  // namespace detail

// A JSON integer within the signed 64-bit range; nothing for floats (1.0 included), strings,
// booleans, null, and integers past the range.
[[nodiscard]] std::optional<std::int64_t> as_i64(ordered const& value);

// Short description of a value's kind for "invalid type: {}, expected {}" texts; a string is
// quoted as quoted_part.
[[nodiscard]] std::string describe(ordered const& value);

}  // namespace nk::json
