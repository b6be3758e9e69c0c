// Entry names of archives made without the UTF-8 flag.

#include <zlib.h>

#include <gtest/gtest.h>

#include "platform/zip.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace nk::platform::zip {
namespace {

std::vector<std::string> names_of(std::filesystem::path const& path) {
    auto file = File::open_read(path);
    EXPECT_TRUE(file.has_value());
    auto archive = Archive::open(std::move(*file));
    EXPECT_TRUE(archive.has_value());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < archive->size(); ++i) names.push_back(archive->entry(i).name);
    return names;
}

// A Unicode Path extra field for `raw` naming it `utf8`, with the CRC of `crc_of`.
std::string unicode_field(std::string const& crc_of, std::string const& utf8) {
    auto const crc = static_cast<std::uint32_t>(::crc32(
        0L, reinterpret_cast<Bytef const*>(crc_of.data()), static_cast<uInt>(crc_of.size())));
    std::string f;
    auto put16 = [&](std::uint16_t v) {
        f += static_cast<char>(v & 0xFF);
        f += static_cast<char>(v >> 8);
    };
    put16(0x7075);
    put16(static_cast<std::uint16_t>(5 + utf8.size()));
    f += '\x01';
    for (int i = 0; i < 4; ++i) f += static_cast<char>((crc >> (8 * i)) & 0xFF);
    f += utf8;
    return f;
}

TEST(ZipNames, TheUnicodeFieldCountsOnlyWhileItMatchesTheHeaderName) {
    test::TempDir dir;
    std::string const raw = "\x82.jpg";  // CP437 é
    test::write_zip(dir / "ok.zip",
                    {{.name = raw, .content = "a", .central_extra = unicode_field(raw, "ż.jpg")}});
    EXPECT_EQ(names_of(dir / "ok.zip"), (std::vector<std::string>{"ż.jpg"}));
    test::write_zip(
        dir / "stale.zip",
        {{.name = raw, .content = "a", .central_extra = unicode_field("old", "ż.jpg")}});
    EXPECT_EQ(names_of(dir / "stale.zip"), (std::vector<std::string>{"é.jpg"}));
}

// A name that claims UTF-8 (the flag, or the Unicode Path field) but holds a byte that is not
// is read with U+FFFD in its place: the name it is unpacked under is the one it is shown by.
TEST(ZipNames, ANameThatIsNotTheUtf8ItClaimsIsReadWithReplacements) {
    test::TempDir dir;
    std::string const raw = "\x82.jpg";
    test::write_zip(
        dir / "bad.zip",
        {{.name = "Bad\xff/a.jpg", .content = "a", .flags = 1U << 11},
         {.name = "Bad\xff/\xc5\xbc.jpg", .content = "b", .flags = 1U << 11},
         {.name = raw, .content = "c", .central_extra = unicode_field(raw, "x\xfe.jpg")}});
    EXPECT_EQ(names_of(dir / "bad.zip"),
              (std::vector<std::string>{"Bad\xef\xbf\xbd/a.jpg", "Bad\xef\xbf\xbd/ż.jpg",
                                        "x\xef\xbf\xbd.jpg"}));
}

}  // namespace
}  // namespace nk::platform::zip
