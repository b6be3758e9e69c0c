/*
 * Makes JSON Web Tokens for tests and reads the expiry back out of them. A token is a fixed
 * header, a payload and a constant fake signature, each in base64url and joined by dots. The
 * minting functions build on one another down to jwt_with_payload_segment, while jwt_exp_or goes
 * the other way and never looks at the signature.
 */
#include "support/fake_jwt.hpp"

#include <atomic>
#include <optional>

namespace nk::test {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        char const* pos = std::char_traits<char>::find(kAlphabet, 64, c);
        if (pos == nullptr) return std::nullopt;
        // Old bits may shift out of the top: at most 13 are still needed. "TQ" is 19 and 16, so
        // 1232 with 12 bits; shifted right by 4 it gives 77, "M".
        buffer = (buffer << 6) | static_cast<unsigned>(pos - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits, fewer than 8, are ignored. A "=" is not in the alphabet, so padded text is
    // refused.
    return out;
}

}  // namespace

std::string base64url(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned const v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left makes two characters and two bytes make three, without "=" padding: "M"
    // becomes "TQ".
    if (bytes.size() - i == 1) {
        unsigned const v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned const v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Puts the segment in unchanged, so a test can pass one that is not valid base64url or JSON.
std::string jwt_with_payload_segment(std::string_view segment) {
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + std::string(segment) + "." +
           base64url("fake-signature");
}

std::string mint_jwt(nlohmann::ordered_json const& payload) {
    return jwt_with_payload_segment(base64url(payload.dump()));
}

std::string mint_jwt_expiring_at(std::int64_t exp) {
    // A new `jti` for each call keeps tokens with the same expiry different; atomic, so threads
    // may mint at once.
    static std::atomic<std::uint64_t> serial{1};
    nlohmann::ordered_json payload;
    payload["sub"] = "lab";
    payload["jti"] = serial.fetch_add(1);
    payload["exp"] = exp;
    return mint_jwt(payload);
}

std::int64_t jwt_exp_or(std::string_view token, std::int64_t fallback) {
    auto const first = token.find('.');
    if (first == std::string_view::npos) return fallback;
    auto const rest = token.substr(first + 1);
    // Without a second dot the segment runs to the end of the token.
    auto const segment = rest.substr(0, rest.find('.'));
    auto const bytes = base64url_decode(segment);
    if (!bytes) return fallback;
    auto const payload = nlohmann::json::parse(*bytes, nullptr, false);
    // The order matters: a failed parse is not an object, and `exp` must exist before the const
    // lookup. A fraction or a string as `exp` gives the fallback.
    if (!payload.is_object() || !payload.contains("exp") || !payload["exp"].is_number_integer()) {
        return fallback;
    }
    return payload["exp"].get<std::int64_t>();
}

}  // namespace nk::test
