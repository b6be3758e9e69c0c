#include "platform/json_events.hpp"

#include <gtest/gtest.h>

#include "platform/utf8.hpp"

namespace nk::json {
namespace {

// Keeps the last string value and takes every other event.
struct LastString {
    std::string value;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, std::string const&) { return true; }
    bool string(std::string& s) {
        value = s;
        return true;
    }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
};

// The fast reader copies the raw bytes of a string: it must take exactly the texts the UTF-8
// layer calls well-formed. Every lead byte, with every second byte and the edges of the
// continuation range after it, cut after each byte by the closing quote.
TEST(JsonEvents, AStringIsTakenExactlyWhenItsBytesAreWellFormedUtf8) {
    std::vector<unsigned char> seconds;
    for (int b = 0x20; b <= 0xFF; ++b) {
        if (b != '"' && b != '\\') seconds.push_back(static_cast<unsigned char>(b));
    }
    unsigned char const edges[] = {'A', 0x7F, 0x80, 0xBF, 0xC0};
    std::size_t checked = 0;
    std::size_t taken = 0;
    auto const check = [&](std::string const& bytes) {
        LastString sax;
        bool const read = read_events("\"" + bytes + "\"", sax);
        bool const valid = platform::utf8::is_valid(bytes);
        ASSERT_EQ(read, valid) << testing::PrintToString(bytes);
        if (read) {
            ASSERT_EQ(sax.value, bytes);
            ++taken;
        }
        ++checked;
    };
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        std::string bytes(1, static_cast<char>(lead));
        check(bytes);
        for (auto const second : seconds) {
            bytes.resize(1);
            bytes += static_cast<char>(second);
            check(bytes);
            for (auto const third : edges) {
                bytes.resize(2);
                bytes += static_cast<char>(third);
                check(bytes);
                for (auto const fourth : edges) {
                    bytes.resize(3);
                    bytes += static_cast<char>(fourth);
                    check(bytes);
                }
            }
        }
    }
    // Both sides of the check were met.
    EXPECT_GT(taken, 1000U);
    EXPECT_GT(checked - taken, 1000U);
}

}  // namespace
}  // namespace nk::json
