#pragma once
// Session tokens as the service issues them: header.payload.signature, each part URL-safe
// Base64 without padding. The signature is filler; nothing here verifies it.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nk::test {

[[nodiscard]] std::string base64url(std::string_view bytes);

// A token whose payload is `payload` as compact JSON.
[[nodiscard]] std::string mint_jwt(nlohmann::ordered_json const& payload);
// A token expiring at Unix time `exp`, with a subject and a unique id.
[[nodiscard]] std::string mint_jwt_expiring_at(std::int64_t exp);
// A token whose payload segment is `segment` exactly (for unreadable payloads).
[[nodiscard]] std::string jwt_with_payload_segment(std::string_view segment);

// The `exp` claim of a token minted here; nothing when unreadable.
[[nodiscard]] std::int64_t jwt_exp_or(std::string_view token, std::int64_t fallback);

}  // namespace nk::test
