#include "platform/json.hpp"

#include <gtest/gtest.h>

namespace nk::json {
namespace {

TEST(StrictJson, RepeatedKeysFailOrAreMarkedAtAnyDepth) {
    struct Case {
        std::string text;
        std::string duplicate;  // "" when none
    };
    for (auto const& c : std::vector<Case>{
             {R"({"a":1,"b":2})", ""},
             {R"({"a":1,"a":2})", "a"},
             {R"({"x":{"a":1},"y":{"a":2}})", ""},
             {R"([{"a":1},{"b":{"c":1,"c":2}}])", "c"},
             {R"({"a":{"k":1},"a":[1,2]})", "a"},
         }) {
        SCOPED_TRACE(c.text);
        auto strict = parse_strict(c.text);
        auto marked = parse_marking_duplicates(c.text);
        ASSERT_TRUE(marked.has_value()) << marked.error();
        if (c.duplicate.empty()) {
            ASSERT_TRUE(strict.has_value()) << strict.error();
            EXPECT_EQ(*strict, ordered::parse(c.text));
            EXPECT_EQ(*marked, ordered::parse(c.text));
        } else {
            ASSERT_FALSE(strict.has_value());
            EXPECT_EQ(strict.error(), "duplicate field `" + c.duplicate + "`");
        }
    }
}

TEST(StrictJson, AMarkedObjectKeepsTheFirstPlaceAndTheLastValue) {
    auto v = parse_marking_duplicates(R"({"a":1,"b":{"c":true,"c":null},"a":"two","d":[]})");
    ASSERT_TRUE(v.has_value()) << v.error();
    // As nlohmann itself reads it, plus the marker member at the end.
    std::vector<std::string> keys;
    for (auto const& [k, value] : v->items()) keys.push_back(k);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{keys[0], keys[1], keys[2]}),
              (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ((*v)["a"], "two");
    EXPECT_EQ(first_duplicate(*v), "a");
    EXPECT_EQ((*v)["b"]["c"], nullptr);
    EXPECT_EQ(first_duplicate((*v)["b"]), "c");
    EXPECT_EQ(first_duplicate((*v)["d"]), std::nullopt);
}

TEST(StrictJson, MalformedTextFailsWithTheParserText) {
    for (std::string const text : {"", "{", R"({"a":1}x)", "[1,]", "1e999", "\"\xff\""}) {
        SCOPED_TRACE(text);
        auto strict = parse_strict(text);
        auto marked = parse_marking_duplicates(text);
        ASSERT_FALSE(strict.has_value());
        ASSERT_FALSE(marked.has_value());
        EXPECT_TRUE(strict.error().starts_with("[json.exception.")) << strict.error();
        EXPECT_EQ(strict.error(), marked.error());
    }
}

TEST(StrictJson, DeepNestingIsReadWithoutRecursion) {
    constexpr int kDepth = 200000;
    std::string const text = std::string(kDepth, '[') + std::string(kDepth, ']');
    auto v = parse_strict(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    ordered const* inner = &*v;
    for (int i = 0; i < kDepth - 1; ++i) inner = &(*inner)[0];
    EXPECT_EQ(*inner, ordered::array());
}

TEST(StrictJson, QuotedTextIsWrittenExactlyAsDumpWritesIt) {
    for (std::string const& text :
         {std::string(""), std::string("plain"), std::string("Zamówienie ąę €"),
          std::string("quote \" back \\ slash /"), std::string("\b\f\n\r\t"),
          std::string("\x01\x1f\x7f", 3), std::string("nul\0inside", 10),
          std::string("bad \xc3 utf8 \xff")}) {
        std::string out = "x";
        append_quoted(out, text);
        EXPECT_EQ(out, "x" + dump(ordered(text))) << text;
    }
}

}  // namespace
}  // namespace nk::json
