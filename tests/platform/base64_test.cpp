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
        {"YQ==", std::nullopt},   // padding
        {"+/8", std::nullopt},    // standard alphabet
        {"Y", std::nullopt},      // one character over
        {"YR", std::nullopt},     // non-zero trailing bits
        {"YW I", std::nullopt},   // blank
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decode_url_nopad(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace nk::platform::base64
