/*
 * Compares SHA-256 digests, written as lowercase hex, with published values, and checks the hex
 * writer separately.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

namespace nk::platform::crypto {
namespace {

// The 56-byte message needs a second block because padding takes at least 9 more bytes; the
// million bytes fill exactly 15625 blocks.
TEST(Crypto, Sha256MatchesTheStandardsExamples) {
    // FIPS 180-2 appendix B, the empty message, and a message over one 64-byte block.
    std::pair<std::string, char const*> const vectors[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto const& [message, digest] : vectors) {
        auto const raw = sha256(message);
        EXPECT_EQ(raw.size(), 32u);
        EXPECT_EQ(hex(raw), digest) << message.substr(0, 16);
    }
    // The explicit length keeps the leading zero byte, and 0f must keep its leading zero.
    EXPECT_EQ(hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
}  // namespace nk::platform::crypto
