/*
 * Checks how order data becomes names of archives and folders on disk. Archive names come from the
 * service or are built from the order and cart, folder names from the order and cart, and both are
 * cleaned so that they stay a single path component. Further tests cover the 255-byte limit with
 * multi-byte letters and feed hostile text straight to the cleaning step. The tables compare exact
 * results, while the hostile list checks properties that hold for each entry.
 */
#include "download/names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/placing.hpp"

namespace nk::download::names {
namespace {

namespace fs = std::filesystem;

TEST(Names, ZipFileNameFollowsServiceNamesOrBuildsOne) {
    struct Case {
        char const* what;
        // The fields are the order's name, its carts, an optional archive name for the whole
        // order, and archive names matched to carts by position: carts {1, 2} with names {a.zip,
        // b.zip} give b.zip for cart 2.
        OrderBasic basic;
        // Cart 0 is the whole order and adds nothing to a built archive name; another cart adds a
        // dash and its number, so 7 gives "zipA_B-7.zip" and -1 gives a double dash.
        std::int64_t cart;
        // Reserved characters become underscores one for one, text of only dots and blanks falls
        // back to "zamowienie", and the names the program uses itself get a leading underscore.
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"service name for the whole order",
         {"A/B", {0}, "Zamówienie 12.zip", {}},
         0,
         "Zamówienie 12.zip"},
        {"built name, slashes replaced", {"A/B", {0}, std::nullopt, {}}, 0, "zipA_B.zip"},
        {"blank service name", {"A", {0}, "  . ", {}}, 0, "zamowienie"},
        {"listed cart with a name", {"A", {1, 2}, std::nullopt, {"a.zip", "b.zip"}}, 2, "b.zip"},
        {"listed cart past the names",
         {"X", {1, 2, 3}, std::nullopt, {"a.zip", "b.zip"}},
         3,
         "zipX-3.zip"},
        {"unlisted cart", {"A/B", {1}, std::nullopt, {"a.zip"}}, 7, "zipA_B-7.zip"},
        {"negative cart keeps its sign", {"X", {}, std::nullopt, {}}, -1, "zipX--1.zip"},
        {"reserved characters", {"A", {0}, "a\\b:c?*.zip", {}}, 0, "a_b_c__.zip"},
        {"climbing service name", {"A", {0}, "../../etc/passwd", {}}, 0, ".._.._etc_passwd"},
        {"dots only", {"A", {0}, "..", {}}, 0, "zamowienie"},
        {"the partial folder's name", {"A", {0}, ".nk-partial", {}}, 0, "_.nk-partial"},
        {"the probe file's name", {"A", {0}, ".nk-write-test", {}}, 0, "_.nk-write-test"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(names::zip_file_name(c.basic, c.cart), c.expected) << c.what;
    }
}

// The suffix is dropped only when the cart list is exactly {0}. With {0, 5} or an empty list, cart
// 0 still gives "Nowak-0".
TEST(Names, ExtractionFolderGetsTheCartUnlessTheOrderIsOneWholeArchive) {
    struct Case {
        std::vector<std::int64_t> carts;
        std::int64_t cart;
        std::string name;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {{0}, 0, "Nowak: 5", "Nowak_ 5"}, {{1, 2}, 2, "Nowak", "Nowak-2"},
        {{0, 5}, 0, "Nowak", "Nowak-0"},  {{}, 0, "Nowak", "Nowak-0"},
        {{0}, 0, "..", "zamowienie"},     {{0}, 0, ".nk-partial", "_.nk-partial"},
    };
    for (auto const& c : cases) {
        OrderBasic const basic{c.name, c.carts, std::nullopt, {}};
        EXPECT_EQ(names::extraction_folder_name(basic, c.cart), c.expected) << c.name;
    }
}

// A name longer than a file name may be (255 bytes) is cut on a character boundary, keeping
// what tells carts apart and the archive's extension; a cut never leaves a trailing blank.
TEST(Names, NamesThatNeverFitAreCutOnACharacterBoundary) {
    std::string zet;  // 300 bytes
    for (int i = 0; i < 150; ++i) zet += "ż";
    auto const zets = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "ż";
        return out;
    };
    OrderBasic const whole{zet, {0}, std::nullopt, {}};
    OrderBasic const carts{zet, {1, 2}, std::nullopt, {}};
    // Byte 255 is the blank, so a plain cut at the limit would end in it; dropping it leaves the
    // 254 letters.
    OrderBasic const blank{std::string(254, 'a') + " bbbbbbbbbb", {0}, std::nullopt, {}};
    struct Case {
        char const* what;
        std::string got;
        std::string expected;
    };
    // Each letter takes two bytes. A folder fits 127 of them (254 bytes), or 126 beside "-2".
    // Archives have 250 bytes after the reserve for ".part": less "zip" and ".zip" that is 243, so
    // 121 letters. The suffix " (12)" takes five bytes and leaves room for 125.
    std::vector<Case> const cases = {
        {"folder of a whole order", names::extraction_folder_name(whole, 0), zets(127)},
        {"folder of a cart", names::extraction_folder_name(carts, 2), zets(126) + "-2"},
        {"cut before a blank", names::extraction_folder_name(blank, 0), std::string(254, 'a')},
        // Archives leave room for the partial download's ".part".
        {"archive of a whole order", names::zip_file_name(whole, 0), "zip" + zets(121) + ".zip"},
        {"archive of a cart", names::zip_file_name(carts, 2), "zip" + zets(120) + "-2.zip"},
        {"archive named by the service", names::zip_file_name({"A", {0}, zet + ".zip", {}}, 0),
         zets(123) + ".zip"},
        {"numbered", placing::numbered(zets(127), 12), zets(125) + " (12)"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
        // size() counts bytes, not letters, and the file name limit is in bytes too.
        EXPECT_LE(c.got.size(), 255u) << c.what;
    }
}

TEST(Names, SafeComponentIsAlwaysOnePlainName) {
    // The entry with an embedded NUL is built with an explicit length, since a plain literal would
    // end at the NUL and test only "a".
    std::vector<std::string> const hostile = {"",
                                              ".",
                                              "..",
                                              "...",
                                              "/",
                                              "/etc/passwd",
                                              "a/../../b",
                                              "..\\..\\x",
                                              std::string("a\0b", 3),
                                              "\n",
                                              " ..",
                                              ".. ",
                                              "C:\\Windows",
                                              "x/.",
                                              ".nk-write-test",
                                              ".nk-partial"};
    for (auto const& text : hostile) {
        auto const name = names::safe_component(text);
        fs::path const p(name);
        EXPECT_FALSE(name.empty()) << text;
        // Holds only when the name has no slash: for "a/b" the last component would be "b" and
        // differ.
        EXPECT_EQ(p.filename().string(), name) << text;
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        // An order with this name would otherwise share a folder with the partial downloads.
        EXPECT_NE(name, ".nk-partial");
        EXPECT_NE(name, ".nk-write-test");
        // A NUL would cut the name short wherever it is passed on as a C string.
        EXPECT_EQ(name.find('\0'), std::string::npos);
    }
}

}  // namespace
}  // namespace nk::download::names
