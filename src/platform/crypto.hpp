#pragma once
// Hashes: SHA-256 for names derived from ids and for the page's script hashes.

#include <string>
#include <string_view>

namespace nk::platform::crypto {

// The 32-byte SHA-256 digest of `data`.
[[nodiscard]] std::string sha256(std::string_view data);

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string hex(std::string_view bytes);

}  // namespace nk::platform::crypto
