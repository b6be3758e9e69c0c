#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace nk::platform::base64 {
namespace {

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

}  // namespace
}  // namespace nk::platform::base64
