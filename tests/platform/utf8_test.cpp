#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace nk::platform::utf8 {
namespace {

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    Case const cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b \t\r\n", "a b"},
        {"\u3000\u00A0x y\u2028\u202F", "x y"},      // ideographic, no-break, separators
        {"\xC2\x85\u1680\u2000x\u200A\u205F", "x"},  // NEL, ogham, the U+2000 block
        {"\u200Bx\u200B", "\u200Bx\u200B"},          // zero width space is not white space
        {"\u180Ex", "\u180Ex"},                      // nor the Mongolian vowel separator
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is no space
        {"\x85 a ", "\x85 a"},                       // a stray continuation byte is text
        {" a \xE2\x80", "a \xE2\x80"},               // so is a character cut at the end
        {"\xED\xA0\x80 ", "\xED\xA0\x80"},           // and a surrogate
        {"zażółć\u3000", "zażółć"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(std::string(c.in));
    }
}

TEST(Utf8, WhiteSpaceIsTheUnicodePropertysTwentyFiveCodePoints) {
    std::u32string found;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (is_white_space(cp)) found += cp;
    }
    EXPECT_EQ(found,
              U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
              U"\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000");
}

}  // namespace
}  // namespace nk::platform::utf8
