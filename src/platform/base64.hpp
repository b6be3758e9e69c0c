#pragma once
// Strict Base64 decoding: the URL-safe alphabet without padding (tokens), and the standard
// alphabet with padding (signature files). Encoding in the standard alphabet with padding.

#include <optional>
#include <string>
#include <string_view>

namespace nk::platform::base64 {

// Nothing for "=", any character outside A-Z a-z 0-9 - _, a length that leaves one character
// over, or trailing bits that are not zero.
[[nodiscard]] std::optional<std::string> decode_url_nopad(std::string_view text);

// Nothing for an empty text, a length that is not a multiple of 4, more than two "=" at the
// end, any other character outside A-Z a-z 0-9 + /, or trailing bits that are not zero.
[[nodiscard]] std::optional<std::string> decode_standard(std::string_view text);

// The standard alphabet with "=" padding (RFC 4648 section 4).
[[nodiscard]] std::string encode_standard(std::string_view bytes);

}  // namespace nk::platform::base64
