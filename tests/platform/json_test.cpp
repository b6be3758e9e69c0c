#include "platform/json.hpp"

#include <gtest/gtest.h>

namespace nk::json {
namespace {

// An object of `count` keys k0, k1, ... followed by `tail`.
std::string many_keys(int count, std::string const& tail = "") {
    std::string text = "{";
    for (int i = 0; i < count; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + tail + "\"end\":0}";
}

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
             // Large objects: the first key, a middle one and the last one given again.
             {many_keys(1000), ""},
             {many_keys(1000, R"("k0":"again",)"), "k0"},
             {many_keys(1000, R"("k500":"again","k3":"again",)"), "k500"},
             {many_keys(1000, R"("k999":"again",)"), "k999"},
             {"[" + many_keys(40) + "," + many_keys(40, R"("k39":1,)") + "]", "k39"},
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

    // The same in a large object, with keys given again many times: one marker each. k250
    // comes long after the object outgrew a key-by-key search.
    std::string tail;
    for (int i = 0; i < 3; ++i) {
        tail +=
            R"("k7":")" + std::to_string(i) + R"(","k2":true,"k250":)" + std::to_string(i) + ",";
    }
    auto big = parse_marking_duplicates(many_keys(300, tail));
    ASSERT_TRUE(big.has_value()) << big.error();
    ASSERT_EQ(big->size(), 301u + 3u);
    auto it = big->begin();
    for (int i = 0; i < 300; ++i, ++it) EXPECT_EQ(it.key(), "k" + std::to_string(i));
    EXPECT_EQ(it.key(), "end");
    EXPECT_EQ((*big)["k7"], "2");
    EXPECT_EQ((*big)["k2"], true);
    EXPECT_EQ((*big)["k250"], 2);
    EXPECT_EQ(first_duplicate(*big), "k7");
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

// The part of the text a syntax error quotes is outside text too: cut like any quoted value.
TEST(StrictJson, ASyntaxErrorQuotesAtMost200CharactersOfTheText) {
    std::string const x199(199, 'x');
    std::string const zeros(199, '0');
    std::pair<std::string, std::string> const cases[] = {
        {"{\"v\":\"" + x199 + "yyyy\n\"}",
         "[json.exception.parse_error.101] parse error at line 2, column 0: syntax error while "
         "parsing value - invalid string: control character U+000A (LF) must be escaped to "
         "\\u000A or \\n; last read: '\"" +
             x199 + "…'"},
        {"[1" + zeros + std::string(300, '0') + "]",
         "[json.exception.out_of_range.406] number overflow parsing '1" + zeros + "…'"},
        // Exactly 200 characters: whole.
        {"\"" + std::string(191, 'x') + "\n\"",
         "[json.exception.parse_error.101] parse error at line 2, column 0: syntax error while "
         "parsing value - invalid string: control character U+000A (LF) must be escaped to "
         "\\u000A or \\n; last read: '\"" +
             std::string(191, 'x') + "<U+000A>'"},
    };
    for (auto const& [text, error] : cases) {
        SCOPED_TRACE(text.substr(0, 20));
        for (auto const& got : {parse_strict(text), parse_marking_duplicates(text)}) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), error);
        }
    }
}

// The same value as nlohmann's own reader, down to the kind of every number.
void expect_same_document(ordered const& got, ordered const& want) {
    ASSERT_EQ(got.type(), want.type()) << dump(got) << " vs " << dump(want);
    if (got.is_structured()) {
        ASSERT_EQ(got.size(), want.size());
        auto g = got.begin();
        for (auto w = want.begin(); w != want.end(); ++w, ++g) {
            if (got.is_object()) {
                EXPECT_EQ(g.key(), w.key());
            }
            expect_same_document(*g, *w);
        }
        return;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(dump(got), dump(want));
}

// Every text is read exactly as nlohmann reads it: the same values of the same kinds, and the
// same texts refused with the same error.
TEST(StrictJson, ReadsEveryTextAsNlohmannDoes) {
    std::string const accepted[] = {
        "0",
        "-0",
        "7",
        "-7",
        " \t\r\n[ 1 , 2 ]\n ",
        "true",
        "false",
        "null",
        "\"\"",
        "[]",
        "{}",
        "[[],{},[{}]]",
        R"({"a":{"b":[1,{"c":null}]},"d":"e"})",
        // Integers at and past the 64-bit limits, fractions and exponents.
        "9223372036854775807",
        "9223372036854775808",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1.0",
        "-0.0",
        "0.1",
        "1e2",
        "1E+2",
        "1e-2",
        "-1.5e-3",
        "123456789012345678901234567890",
        "2.2250738585072014e-308",
        "4.9e-324",
        "1.7976931348623157e308",
        // Escapes, surrogate pairs and encoded text.
        R"(["\"\\\/\b\f\n\r\t"])",
        R"("\u0000\u001f\u00e9\u20AC\ud83d\ude00\uDBFF\uDFFF")",
        "\"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
        "\"\xED\x9F\xBF \xEE\x80\x80 \xE0\xA0\x80 \xF0\x90\x80\x80\"",
        // Long strings, read eight bytes at a time, with a stop before, at and after a word's end.
        R"(["abcdefg\"", "abcdefgh\"", "abcdefghi\\", "abcdefghijklmnopqrstuvwxyz0123456789"])",
        "\"abcdefgh\xC5\xBCijklmnopqrstu\xE2\x82\xAC\"",
        "\"abcdefghijklmnop\\u0041qrstuvwx\\n\"",
        // A byte order mark, and a NUL after the value, which nlohmann takes as the end.
        "\xEF\xBB\xBF{\"a\":1}",
        std::string("{}\0x", 4),
    };
    for (auto const& text : accepted) {
        SCOPED_TRACE(text);
        auto const want = ordered::parse(text);
        for (auto const& got : {parse_strict(text), parse_marking_duplicates(text)}) {
            ASSERT_TRUE(got.has_value()) << got.error();
            expect_same_document(*got, want);
        }
    }
    std::string const refused[] = {
        "",
        " ",
        "01",
        "-",
        "-01",
        "+1",
        ".5",
        "1.",
        "1.e2",
        "1e",
        "1e+",
        "0x10",
        "1e400",
        "-1e400",
        "NaN",
        "tru",
        "nul",
        "truex",
        "[1 2]",
        "[1,]",
        "[,1]",
        R"({"a" 1})",
        R"({"a":1,})",
        R"({,})",
        R"({1:1})",
        "{'a':1}",
        "[1]]",
        "{}{}",
        "\"abc",
        "\"a\nb\"",
        std::string("\"a\0b\"", 5),
        R"("\x")",
        R"("\u12")",
        R"("\u12G4")",
        R"("\ud83d")",
        R"("\ud83d\u0041")",
        R"("\ude00")",
        "\"\xC0\xAF\"",
        "\"abcdefghijk\x01lmnop\"",
        "\"abcdefghijklmnop\x7Fqrst\xFF\"",
        "\"abcdefghijklmnopqrstuvwxyz",
        "\"\xC3\"",
        "\"\xE0\x9F\xBF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF0\x8F\xBF\xBF\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xF5\x80\x80\x80\"",
        "\"\x80\"",
        "\"\xFF\"",
        " \xEF\xBB\xBF"
        "1",
        "[1]\xEF\xBB\xBF",
        "/**/1",
    };
    for (auto const& text : refused) {
        SCOPED_TRACE(text);
        std::string want;
        try {
            auto const read = ordered::parse(text);
            FAIL() << "nlohmann reads it as " << dump(read);
        } catch (nlohmann::json::exception const& e) {
            want = e.what();
        }
        for (auto const& got : {parse_strict(text), parse_marking_duplicates(text)}) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), want);
        }
    }
}

TEST(StrictJson, LossyDecodingGivesOneReplacementPerMaximalIllFormedPart) {
    std::string const r = "\xEF\xBF\xBD";
    std::pair<std::string, std::string> const cases[] = {
        {"\xE2\x82\x41", r + "A"},              // a cut three-byte character
        {"a\xE2\x82", "a" + r},                 // cut at the end
        {"\xF0\x9F\x98", r},                    // a cut four-byte character
        {"\xF0\x80\x80\x41", r + r + r + "A"},  // F0 needs 90..BF next
        {"\xED\xA0\x80", r + r + r},            // a surrogate
        {"\xC0\xAF", r + r},                    // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},    // past U+10FFFF
        {"\x80\xBF", r + r},                    // lone continuation bytes
        {"\xFF", r},
        {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // a cut one, then a whole euro sign
        {"zaż\xC3\xB3łć", "zażółć"},
    };
    for (auto const& [in, out] : cases) {
        EXPECT_EQ(sanitize_utf8(in), out) << in;
        // The writer replaces the same way.
        EXPECT_EQ(dump(ordered(in)), dump(ordered(out))) << in;
    }
}

TEST(StrictJson, QuotedTextIsWrittenExactlyAsDumpWritesIt) {
    for (std::string const& text :
         {std::string(""), std::string("plain"), std::string("Zamówienie ąę €"),
          std::string("quote \" back \\ slash /"), std::string("\b\f\n\r\t"),
          std::string("\x01\x1f\x7f", 3), std::string("nul\0inside", 10),
          std::string("bad \xc3 utf8 \xff"),
          // Longer texts, read eight bytes at a time: stops before, at and after a word's end.
          std::string("abcdefg\""), std::string("abcdefgh\\"), std::string("abcdefghi\n"),
          std::string("abcdefghijklmnop\x01qrstuvwx\x7f"),
          std::string("abcdefghijklmnopzażółć gęślą jaźń €"),
          std::string("abcdefghijklmnopqrstuvw \xe2\x82 cut")}) {
        std::string out = "x";
        append_quoted(out, text);
        EXPECT_EQ(out, "x" + dump(ordered(text))) << text;
    }
}

}  // namespace
}  // namespace nk::json
