#pragma once
// UTF-8 reading: validation, lossy decoding, white space and cutting texts on character
// boundaries.

#include <cstddef>
#include <string>
#include <string_view>

namespace nk::platform::utf8 {

// One step through a text: a well-formed character, or the maximal ill-formed part at that
// place (the longest start of a well-formed sequence, at least one byte).
struct Step {
    std::size_t length = 0;
    bool valid = false;
    char32_t code_point = 0;  // only when valid
};

// The step at byte `at`, which must be inside `text`.
[[nodiscard]] Step next(std::string_view text, std::size_t at);

[[nodiscard]] bool is_valid(std::string_view text);

// One U+FFFD for each maximal ill-formed part: "\xE2\x82" "A" gives U+FFFD then "A".
[[nodiscard]] std::string lossy(std::string_view text);

// Appends the code point, encoded.
void append(std::string& out, char32_t code_point);

// The first `max_chars` characters followed by "…" when the text is longer; else the text.
[[nodiscard]] std::string clip(std::string_view text, std::size_t max_chars);

// Unicode White_Space: tab to carriage return, space, U+0085, no-break spaces, the spaces of
// U+2000..U+200A, the line and paragraph separators and the ideographic space.
[[nodiscard]] bool is_white_space(char32_t code_point);

// `text` without white space at either end; an ill-formed byte is not white space.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace nk::platform::utf8
