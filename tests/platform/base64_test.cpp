/*
 * Checks the two strict Base64 decoders and the standard encoder against fixed tables, then feeds
 * the encoder's output back to the decoder. Refusal is an empty optional, which keeps it distinct
 * from a successful decode to an empty string.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace nk::platform::base64 {
namespace {

// Trailing bits show why "YR" is refused: Y is 24 and R is 17, or 011000 010001, giving the byte
// 01100001 ("a") with 0001 left over. "YQ" leaves 0000, so each byte string has one accepted
// spelling. Empty input is valid here and decodes to nothing.
TEST(Base64, DecodesUrlSafeUnpaddedAndRefusesEverythingElse) {
    struct Case {
        char const* in;
        std::optional<std::string> out;
    };
    Case const cases[] = {
        {"", std::string()},
        {"eyJleHAiOjF9", std::string(R"({"exp":1})")},
        {"-_8", std::string("\xfb\xff")},
        {"YQ", std::string("a")},
        {"YWI", std::string("ab")},
        {"YQ==", std::nullopt},  // padding
        {"+/8", std::nullopt},   // standard alphabet
        {"Y", std::nullopt},     // one character over
        {"YR", std::nullopt},    // non-zero trailing bits
        {"YW I", std::nullopt},  // blank
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decode_url_nopad(c.in), c.out) << c.in;
    }
}

// Unlike the URL-safe decoder, this one refuses empty input.
TEST(Base64, DecodesStandardPaddedAndRefusesEverythingElse) {
    struct Case {
        char const* in;
        std::optional<std::string> out;
    };
    Case const cases[] = {
        {"YQ==", std::string("a")},   {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")}, {"+/8=", std::string("\xfb\xff")},
        {"", std::nullopt},      // nothing
        {"YQ", std::nullopt},    // padding missing
        {"Y===", std::nullopt},  // three "="
        {"Y=Q=", std::nullopt},  // "=" inside
        {"-_8=", std::nullopt},  // URL-safe alphabet
        {"YR==", std::nullopt},  // non-zero trailing bits
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decode_standard(c.in), c.out) << c.in;
    }
}

TEST(Base64, EncodesStandardPaddedAsTheDecoderReadsIt) {
    // RFC 4648, section 10.
    std::pair<char const*, char const*> const vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto const& [in, out] : vectors) EXPECT_EQ(encode_standard(in), out) << in;
    EXPECT_EQ(encode_standard("\xfb\xff\xbf"), "+/+/");

    // All 256 byte values are covered, at lengths 256, 255 and 254. Divided by 3 these leave 1, 0
    // and 2, so the endings "==", no padding and "=" each occur. Empty input is not tried, as the
    // decoder refuses it.
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    for (std::size_t n = 1; n <= 3; ++n) {
        auto const bytes = every_byte.substr(0, every_byte.size() - n + 1);
        EXPECT_EQ(decode_standard(encode_standard(bytes)), bytes) << bytes.size() << " bytes";
    }
}

}  // namespace
}  // namespace nk::platform::base64
