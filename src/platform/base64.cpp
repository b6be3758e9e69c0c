/*
 * Decodes base64 in the URL and the standard alphabet and encodes the standard one. Each public
 * decoder checks the length, then shares one loop that collects bits. Decoding is strict: a
 * foreign character, an impossible length or leftover bits that are not zero give no result
 * instead of partial bytes.
 */
#include "platform/base64.hpp"

#include <cstdint>

namespace nk::platform::base64 {
namespace {

// The two alphabets differ only in their last two characters.
int value_of(char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
}

// "TQ" gives 19 and 16, so `acc` is 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, "M", and
// the 4 bits left are zero.
std::optional<std::string> decode(std::string_view text, char c62, char c63) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char const c : text) {
        int const v = value_of(c, c62, c63);
        if (v < 0) return std::nullopt;
        // Old bits fall off the top of the unsigned value harmlessly: at most 12 are still unread
        // here.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits of the last character must be zero (canonical encoding).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> decode_url_nopad(std::string_view text) {
    // A single last character carries 6 bits, less than a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    return decode(text, '-', '_');
}

std::optional<std::string> decode_standard(std::string_view text) {
    // Empty text is refused here, while `decode_url_nopad` turns it into an empty string.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // Counts two at most; a third "=" stays in the text and `decode` refuses it.
    std::size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    return decode(text.substr(0, text.size() - pad), '+', '/');
}

std::string encode_standard(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through `unsigned char` keeps bytes from 0x80 up from being sign-extended over
        // their neighbours.
        std::uint32_t const v =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==".
    if (std::size_t const left = bytes.size() - i; left > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace nk::platform::base64
