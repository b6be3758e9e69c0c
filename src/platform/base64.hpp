#pragma once
// Strict Base64 decoding with the URL-safe alphabet and no padding.

#include <optional>
#include <string>
#include <string_view>

namespace nk::platform::base64 {

// Nothing for "=", any character outside A-Z a-z 0-9 - _, a length that leaves one character
// over, or trailing bits that are not zero.
[[nodiscard]] std::optional<std::string> decode_url_nopad(std::string_view text);

}  // namespace nk::platform::base64
