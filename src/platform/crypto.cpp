/*
 * Computes SHA-256 through OpenSSL and spells bytes as hexadecimal; the digest is raw bytes and
 * needs the second step before display.
 */
#include "platform/crypto.hpp"

#include <openssl/sha.h>

namespace nk::platform::crypto {

std::string sha256(std::string_view data) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<unsigned char const*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char const c : bytes) {
        // A signed char would shift to a negative index for bytes from 0x80; 0xAF must give "af".
        auto const b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace nk::platform::crypto
