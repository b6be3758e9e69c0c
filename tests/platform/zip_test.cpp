/*
 * Tests the ZIP reader from raw file bytes to entry contents. Archives come from command line
 * tools or from the test writer, which can also declare false sizes, offsets, checksums and
 * counts; they are written to a temporary folder, opened, and read through open_entry() and
 * read(). Good archives must give back the exact input. Damaged ones must fail at the expected
 * stage, when the archive opens, when the entry opens or while it is read, with a text that
 * contains a given Polish fragment. The parameterized suites take their cases from tables, and the
 * remaining tests cover Deflate64 limits, names, paths and reader lifetime.
 */
#include "platform/zip.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace nk::platform::zip {
namespace {

using nk::test::make_zip;
using nk::test::open_zip;
using nk::test::read_file;
using nk::test::run_in;
using nk::test::TempDir;
using nk::test::write_file;
using nk::test::ZipEntry;
using nk::test::ZipOptions;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Deterministic bytes that do not compress.
std::string noise(std::size_t n, std::uint64_t seed) {
    // A xorshift generator, so the same seed gives the same bytes on each run. Its state must not
    // be zero, or it would yield zeros for good; the added 1 keeps seed 0 from doing that.
    std::string out(n, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Compressible only through matches 48 KiB and 60 KiB back (distance codes 30 and 31 of
// Deflate64) and a run far longer than 258 bytes (its length code 285 with 16 extra bits).
std::string long_distance_content() {
    // The result is 3 * 48 + 3 * 60 + 100 = 424 KiB and 4 bytes, of which just 108 KiB is distinct
    // noise. Copies of a lie 49152 bytes apart and copies of b 61440, both beyond the 32 KiB reach
    // of plain Deflate.
    std::string const a = noise(48 * 1024, 1);
    std::string const b = noise(60 * 1024, 2);
    return a + a + a + b + b + b + std::string(100 * 1024, 'a') + "tail";
}

// Returns the failure instead of asserting, so that tests of refused archives can use it as well.
Expected<Archive> open_bytes(TempDir const& dir, std::string const& bytes) {
    write_file(dir / "t.zip", bytes);
    return open_zip(dir / "t.zip");
}

// Reads an entry with read sizes that change from call to call, so that every decoder has
// to stop and resume in odd places.
Expected<std::string> read_all(Archive const& archive, std::size_t index) {
    auto reader = archive.open_entry(index);
    if (!reader) return std::unexpected(reader.error());
    // The largest size equals the length of buf below and must not exceed it. No size may be 0,
    // because a zero count is taken as the end of the entry.
    static constexpr std::size_t kSizes[] = {1, 3, 65537, 4096, 7, 300000};
    std::string out;
    std::vector<char> buf(300000);
    for (std::size_t call = 0;; ++call) {
        // The sizes repeat after six calls: call 0 asks for 1 byte, call 5 for 300000 and call 6
        // for 1 again.
        auto const got = reader->read(buf.data(), kSizes[call % std::size(kSizes)]);
        // A failure midway discards the bytes gathered so far and gives the error alone.
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        out.append(buf.data(), *got);
    }
}

// Finds an entry by its exact name; with duplicates the first in directory order wins.
std::optional<std::size_t> find(Archive const& archive, std::string const& name) {
    for (std::size_t i = 0; i < archive.size(); ++i) {
        if (archive.entry(i).name == name) return i;
    }
    return std::nullopt;
}

// ---- archives made by other tools ----

struct ToolCase {
    char const* label;
    // GoogleTest finds this by argument lookup and prints the label in place of the raw bytes of
    // the struct.
    friend void PrintTo(ToolCase const& c, std::ostream* os) { *os << c.label; }
    char const* command;  // run inside the folder with the input files; writes ../a.zip
    // The method number expected in the directory for the big file.
    std::uint16_t method;
};

// The method is the name of a zipfile constant, passed as the script's argument; the trailing
// space separates the two. Sorting makes the order of entries independent of the file system.
constexpr char const* kPythonZip =
    "/usr/bin/python3 -c 'import sys,zipfile,os\n"
    "m=getattr(zipfile,sys.argv[1])\n"
    "with zipfile.ZipFile(\"../a.zip\",\"w\",m) as z:\n"
    "  for d,_,fs in sorted(os.walk(\".\")):\n"
    "    [z.write(os.path.join(d,f)) for f in sorted(fs)]' ";

class ToolArchives : public ::testing::TestWithParam<ToolCase> {};

// Packs a large, a small and an empty file with the tool under test, then compares what the reader
// returns with the files on disk.
TEST_P(ToolArchives, EveryEntryReadsBackAsWritten) {
    TempDir dir;
    fs::create_directories(dir / "in/photos/sub");
    std::string const big = long_distance_content();
    write_file(dir / "in/photos/big.bin", big);
    write_file(dir / "in/photos/sub/small.txt", "hello, zip\n");
    write_file(dir / "in/empty.txt", "");
    // "P <method>" stands for the Python script with that method.
    std::string command = GetParam().command;
    // Searching backwards from position 0 makes this a prefix test. For example, "P ZIP_LZMA"
    // becomes the script followed by ZIP_LZMA.
    if (command.rfind("P ", 0) == 0) command = kPythonZip + command.substr(2);
    // Running inside the input folder keeps the stored names relative and puts ../a.zip beside the
    // folder, outside the tree being packed. Standard output is dropped, while errors stay
    // visible.
    run_in(dir / "in", fmt::format("{} >/dev/null", command));

    auto const archive = open_zip(dir / "a.zip");
    ASSERT_TRUE(archive) << archive.error();
    // Tools differ in whether they store a leading "./", so both spellings are tried. A missing
    // name is recorded as a failure, and index 0 is returned so that the test can go on.
    auto const at = [&](std::string const& name) {
        for (auto const& prefix : {"", "./"}) {
            if (auto i = find(*archive, prefix + name)) return *i;
        }
        ADD_FAILURE() << "no entry " << name;
        return std::size_t{0};
    };
    std::size_t const big_i = at("photos/big.bin");
    // Makes sure the tool really used the method this case is about. Just the big file is checked,
    // since packers may store a tiny or empty file whatever method was asked for.
    EXPECT_EQ(archive->entry(big_i).method, GetParam().method);
    EXPECT_EQ(archive->entry(big_i).uncompressed_size, big.size());
    // The limit is about 169 KiB of the 424 KiB. With a 32 KiB window the repeats would be out of
    // reach and all 324 KiB of noise would remain.
    if (GetParam().method == 9) {
        // Only matches beyond 32 KiB can squeeze the repeated noise.
        EXPECT_LT(archive->entry(big_i).compressed_size, big.size() * 2 / 5);
    }
    for (std::string const name : {"photos/big.bin", "photos/sub/small.txt", "empty.txt"}) {
        auto const content = read_all(*archive, at(name));
        ASSERT_TRUE(content) << name << ": " << content.error();
        // Compared as a boolean so that a mismatch does not print hundreds of kilobytes.
        EXPECT_TRUE(*content == read_file(dir / "in" / name)) << name;
    }
}

// The label also becomes part of the test name, so it must be unique and made of letters, digits
// and underscores. The tools named in the commands have to be installed on the machine.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolArchives,
    ::testing::Values(ToolCase{"InfoZipStored", "zip -q -r -0 ../a.zip .", 0},
                      ToolCase{"InfoZipDeflate", "zip -q -r ../a.zip .", 8},
                      ToolCase{"InfoZipBzip2", "zip -q -r -Z bzip2 ../a.zip .", 12},
                      ToolCase{"InfoZipZip64", "zip -q -r -fz ../a.zip .", 8},
                      ToolCase{"PythonStored", "P ZIP_STORED", 0},
                      ToolCase{"PythonDeflate", "P ZIP_DEFLATED", 8},
                      ToolCase{"PythonBzip2", "P ZIP_BZIP2", 12},
                      ToolCase{"PythonLzma", "P ZIP_LZMA", 14},
                      ToolCase{"SevenZipDeflate64", "7z a -tzip -mm=Deflate64 ../a.zip .", 9},
                      ToolCase{"SevenZipXz", "7z a -tzip -mm=XZ ../a.zip .", 95},
                      ToolCase{"SevenZipLzma", "7z a -tzip -mm=LZMA ../a.zip .", 14}),
    [](auto const& test_info) { return std::string(test_info.param.label); });

// ---- archives of our own writer: methods no tool here writes, and the zip64 forms ----

TEST(ZipReader, OwnWriterMethodsAndZip64FormsReadBack) {
    TempDir dir;
    std::string const big = long_distance_content();
    // The two LZMA entries differ in flag bit 1, which says that the stream closes with an end
    // marker; without it the reader has to stop by the declared size. The last entry labels a
    // plain Deflate stream as method 9, which works because the two formats share all codes but
    // length 285 and distances 30 and 31.
    std::vector<ZipEntry> entries = {
        {.name = "zstd.bin", .content = big, .method = 93},
        {.name = "xz.bin", .content = big, .method = 95},
        {.name = "lzma-no-marker.bin", .content = big, .method = 14},
        {.name = "lzma-marker.bin", .content = big, .method = 14, .flags = 2},
        {.name = "zip64-deflate.bin", .content = big, .method = 8, .zip64 = true},
        {.name = "zstd-empty", .content = "", .method = 93},
        {.name = "deflate-as-deflate64",
         .content = "plain deflate without code 285 is Deflate64 too",
         .method = 9,
         .payload = nk::test::deflate_raw("plain deflate without code 285 is Deflate64 too")},
    };
    auto const archive = open_bytes(dir, make_zip(entries, {.zip64_end = true}));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entries must come out in the order in which they were written.
        EXPECT_EQ(archive->entry(i).name, entries[i].name);
        auto const content = read_all(*archive, i);
        ASSERT_TRUE(content) << entries[i].name << ": " << content.error();
        EXPECT_TRUE(*content == entries[i].content) << entries[i].name;
    }
}

// ---- entries that must be refused ----

struct EntryCase {
    char const* label;
    friend void PrintTo(EntryCase const& c, std::ostream* os) { *os << c.label; }
    // Describes one entry for the writer; a declared_ field, crc or payload replaces the value the
    // writer would work out from the content.
    ZipEntry entry;
    char const* error;  // part of the reader's text
    bool at_open;       // refused when opening (else while reading)
};

class BadEntries : public ::testing::TestWithParam<EntryCase> {};

// The directory itself must open, since the fault concerns a single entry. The error must carry
// the entry's name, so that a user with a large archive can tell which file failed.
TEST_P(BadEntries, AreRefusedWithATextNamingTheEntry) {
    TempDir dir;
    auto const archive = open_bytes(dir, make_zip({GetParam().entry}));
    ASSERT_TRUE(archive) << archive.error();
    auto reader = archive->open_entry(0);
    if (GetParam().at_open) {
        ASSERT_FALSE(reader);
        EXPECT_THAT(reader.error(), HasSubstr(GetParam().error));
        EXPECT_THAT(reader.error(), HasSubstr(GetParam().entry.name));
        return;
    }
    // This reader just proves that opening succeeds. read_all opens its own and returns open
    // failures too, so without this check a refusal at the wrong stage would pass.
    ASSERT_TRUE(reader) << reader.error();
    auto const content = read_all(*archive, 0);
    ASSERT_FALSE(content);
    EXPECT_THAT(content.error(), HasSubstr(GetParam().error));
    EXPECT_THAT(content.error(), HasSubstr(GetParam().entry.name));
}

// Text that shrinks to almost nothing beside noise that does not shrink at all. Compressed noise
// stays near 100000 bytes, so a payload cut to 5000 ends well inside the stream.
std::string const kText(100000, 'x');
std::string const kNoise = noise(100000, 7);

// Each case breaks one thing. The size cases sit right at the edge: 100000 bytes of content are
// declared as 99999 for "longer" and as 100001 for "shorter". An offset of 2^40 or a size of 2^62
// does not fit in 32 bits, hence the zip64 form; the size must not be reserved in advance, because
// no memory could hold it. The CRC cases run through several decoders, and their error can come
// only after the data has been decoded.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BadEntries,
    ::testing::Values(
        EntryCase{
            "Encrypted", {.name = "secret.jpg", .content = "x", .flags = 1}, "zaszyfrowany", true},
        EntryCase{"UnknownMethod",
                  {.name = "ppmd.jpg", .content = "x", .method = 98, .payload = "??"},
                  "nieobsługiwana metoda kompresji 98",
                  true},
        EntryCase{"StoredSizesDisagree",
                  {.name = "s.jpg", .content = "abc", .declared_size = 2},
                  "niezgodne rozmiary",
                  true},
        EntryCase{
            "DataPastFileEnd",
            {.name = "d.jpg", .content = "abc", .method = 8, .declared_compressed_size = 1000},
            "wykraczają poza plik",
            true},
        EntryCase{"LocalHeaderPastFileEnd",
                  {.name = "o.jpg", .content = "abc", .zip64 = true, .declared_offset = 1ULL << 40},
                  "wykracza poza plik",
                  true},
        EntryCase{"LzmaHeaderBroken",
                  {.name = "l.jpg",
                   .content = "abc",
                   .method = 14,
                   .payload = std::string("\x10\x02\x09\x00", 4)},
                  "LZMA",
                  true},
        EntryCase{"CrcStored", {.name = "c0.jpg", .content = kNoise, .crc = 1}, "CRC-32", false},
        EntryCase{"CrcDeflate",
                  {.name = "c8.jpg", .content = kText, .method = 8, .crc = 1},
                  "CRC-32",
                  false},
        EntryCase{"CrcZstd",
                  {.name = "c93.jpg", .content = kText, .method = 93, .crc = 1},
                  "CRC-32",
                  false},
        EntryCase{"CrcXz",
                  {.name = "c95.jpg", .content = kText, .method = 95, .crc = 1},
                  "CRC-32",
                  false},
        EntryCase{"CrcLzma",
                  {.name = "c14.jpg", .content = kText, .method = 14, .crc = 1},
                  "CRC-32",
                  false},
        EntryCase{"LongerThanDeclared",
                  {.name = "l8.jpg", .content = kText, .method = 8, .declared_size = 1000},
                  "dłuższe",
                  false},
        EntryCase{"LongerThanDeclaredZstd",
                  {.name = "l93.jpg", .content = kText, .method = 93, .declared_size = 99999},
                  "dłuższe",
                  false},
        EntryCase{"ShorterThanDeclared",
                  {.name = "s8.jpg", .content = kText, .method = 8, .declared_size = 100001},
                  "krótsze",
                  false},
        EntryCase{"Zip64SizeLie",
                  {.name = "z64.jpg",
                   .content = kText,
                   .method = 95,
                   .declared_size = 1ULL << 62,
                   .zip64 = true},
                  "krótsze",
                  false},
        EntryCase{
            "DeflateGarbage",
            {.name = "g8.jpg", .content = kText, .method = 8, .payload = std::string(64, '\xff')},
            "deflate",
            false},
        EntryCase{"DeflateTruncated",
                  {.name = "t8.jpg",
                   .content = kNoise,
                   .method = 8,
                   .payload = nk::test::deflate_raw(kNoise).substr(0, 5000)},
                  "ucięte",
                  false},
        EntryCase{"Deflate64Truncated",
                  {.name = "t9.jpg",
                   .content = kNoise,
                   .method = 9,
                   .payload = nk::test::deflate_raw(kNoise).substr(0, 5000)},
                  "ucięte",
                  false},
        EntryCase{
            "Deflate64Garbage",
            {.name = "g9.jpg", .content = kText, .method = 9, .payload = std::string(64, '\xff')},
            "Deflate64",
            false},
        EntryCase{"ZstdTruncated",
                  {.name = "t93.jpg",
                   .content = kNoise,
                   .method = 93,
                   .payload = nk::test::zstd_frame(kNoise).substr(0, 5000)},
                  "ucięte",
                  false}),
    [](auto const& test_info) { return std::string(test_info.param.label); });

// Deflate64 streams written bit by bit, for the parts no encoder here emits.
class BitWriter {
  public:
    // Appends the low count bits of value, lowest first, as Deflate packs them, adding a zero byte
    // whenever the last one is full. On an empty writer, bits(1, 1) and then bits(1, 2) give the
    // byte 0x03. The count may be at most 32.
    void bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (used_ % 8 == 0) out_.push_back('\0');
            out_.back() = static_cast<char>(out_.back() | (((value >> i) & 1U) << (used_ % 8)));
            ++used_;
        }
    }
    // Sends the bits in the reverse order of bits(): code(30, 5) emits 1, 1, 1, 1, 0, which lands
    // in the byte as 0x0F.
    void code(std::uint32_t value, unsigned length) {  // Huffman codes go most significant first
        for (unsigned i = length; i-- > 0;) bits((value >> i) & 1U, 1);
    }
    // Moves to the next byte boundary, leaving the skipped bits zero: after 3 bits the position
    // becomes 8. At a boundary it changes nothing.
    void align() { used_ = out_.size() * 8; }
    // The fixed literal and length table of Deflate, for symbols up to 287. Here 'z' (122) becomes
    // 0xAA in 8 bits, the end of block (256) seven zero bits, and length code 285 becomes 0xC5 in
    // 8 bits.
    void fixed_symbol(unsigned sym) {
        if (sym < 144) return code(0x30 + sym, 8);
        if (sym < 256) return code(0x190 + sym - 144, 9);
        if (sym < 280) return code(sym - 256, 7);
        code(0xC0 + sym - 280, 8);
    }
    // Writes an uncompressed block: the last-block bit, type 0, padding to a byte, then the length
    // and its complement in 16 bits each. For 32768 bytes these are 0x8000 and 0x7FFF. One block
    // holds at most 65535 bytes, so longer data must be split.
    void stored(std::string const& data, bool last) {
        bits(last ? 1 : 0, 1);
        bits(0, 2);
        align();
        bits(static_cast<std::uint32_t>(data.size()), 16);
        bits(static_cast<std::uint32_t>(~data.size() & 0xFFFF), 16);
        for (char const c : data) bits(static_cast<unsigned char>(c), 8);
    }
    [[nodiscard]] std::string const& bytes() const { return out_; }

  private:
    std::string out_;
    // Position of the next bit, counted from the start of out_; a multiple of 8 means that the
    // next bit needs a new byte.
    std::size_t used_ = 0;
};

TEST(ZipReader, Deflate64LongestLengthsAndDistances) {
    // 64 KiB of history in two stored blocks, then one fixed-Huffman block with matches that
    // use length code 285 (3 + 16 extra bits) and distance codes 30 and 31.
    std::string expected = noise(32768, 11) + noise(32768, 12);
    BitWriter w;
    w.stored(expected.substr(0, 32768), false);
    w.stored(expected.substr(32768), false);
    // Opens the final block: the last-block bit, then type 1, the fixed Huffman codes.
    w.bits(1, 1);
    w.bits(1, 2);
    // One match, with its distance given twice: dist must equal the base of dist_code plus
    // dist_extra. The bases are 32769 for code 30 and 49153 for code 31, so 31 with 16383 extra
    // gives 65536.
    struct Match {
        std::uint32_t length;
        unsigned dist_code;
        std::uint32_t dist_extra;
        std::uint32_t dist;
    };
    // The first match reaches back exactly to the first byte of the 65536 bytes of history. The
    // second has the greatest length there is, and the third the smallest.
    for (Match const m :
         {Match{300, 31, 16383, 65536}, Match{65538, 30, 0, 32769}, Match{3, 31, 0, 49153}}) {
        w.fixed_symbol(285);
        // Deflate64 reads code 285 as 3 plus a 16-bit number: 300 is written as 297, 65538 as
        // 65535 and 3 as 0.
        w.bits(m.length - 3, 16);
        w.code(m.dist_code, 5);
        w.bits(m.dist_extra, 14);
        // Copied byte by byte because a match may overlap its own output: 65538 bytes at distance
        // 32769 repeat the same stretch twice. The source index moves along as the string grows.
        for (std::uint32_t i = 0; i < m.length; ++i)
            expected.push_back(expected[expected.size() - m.dist]);
    }
    // A literal after the matches shows that the decoder is still in step with the bit stream.
    w.fixed_symbol('z');
    expected.push_back('z');
    w.fixed_symbol(256);

    TempDir dir;
    auto const archive = open_bytes(
        dir,
        make_zip({{.name = "d64.bin", .content = expected, .method = 9, .payload = w.bytes()}}));
    ASSERT_TRUE(archive) << archive.error();
    auto const content = read_all(*archive, 0);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->size(), expected.size());
    EXPECT_TRUE(*content == expected);
}

TEST(ZipReader, Deflate64DistanceBeforeTheStartIsRefused) {
    // One fixed-Huffman block: literal 'a', then length 3 at distance 2 (only one byte
    // exists), then end of block.
    std::string const payload("\x4b\x04\x42\x00", 4);
    TempDir dir;
    auto const archive = open_bytes(
        dir, make_zip({{.name = "far.bin", .content = "aaaa", .method = 9, .payload = payload}}));
    ASSERT_TRUE(archive) << archive.error();
    // The literal and the match would make 1 + 3 = 4 bytes, just the declared size, so the
    // distance is what has to be refused, not the length.
    auto const content = read_all(*archive, 0);
    ASSERT_FALSE(content);
    EXPECT_THAT(content.error(), HasSubstr("przed początek"));
}

// ---- central directories that must be refused ----

struct DirectoryCase {
    char const* label;
    friend void PrintTo(DirectoryCase const& c, std::ostream* os) { *os << c.label; }
    // The whole file as it is written to disk, possibly with bytes patched after the writer made
    // it.
    std::string bytes;
    char const* error;
};

std::string valid_archive() {
    return make_zip(
        {{.name = "a-rather-long-name-so-that-one-header-is-larger-than-the-minimum.jpg",
          .content = "abc"}});
}

// Overwrites patch.size() bytes starting from_end bytes before the end. The patch must not be
// longer than from_end, or the file would grow. For example, 6 with a 4-byte patch replaces the
// directory offset and leaves the 2-byte comment length alone.
std::string with(std::string bytes, std::size_t from_end, std::string const& patch) {
    bytes.replace(bytes.size() - from_end, patch.size(), patch);
    return bytes;
}

class BadDirectories : public ::testing::TestWithParam<DirectoryCase> {};

// Here the archive as a whole is refused, before any entry can be listed.
TEST_P(BadDirectories, FailToOpen) {
    TempDir dir;
    auto const archive = open_bytes(dir, GetParam().bytes);
    ASSERT_FALSE(archive);
    EXPECT_THAT(archive.error(), HasSubstr(GetParam().error));
}

// A directory header takes at least 46 bytes, so two need 92. With a one-letter name the directory
// has 47, and the count alone gives it away; with 60 letters it has 106, the count looks possible,
// and the fault shows when the second header is read. In Zip64CountLie the end record (22), the
// locator (20) and the zip64 record (56) put that record 98 bytes from the end, with the total
// count 32 bytes into it. The false count would overflow 64 bits if multiplied by the header size.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BadDirectories,
    ::testing::Values(
        DirectoryCase{"Empty", "", "za krótki"},
        DirectoryCase{"HtmlErrorPage", "<html><body>502 Bad Gateway</body></html>",
                      "końca katalogu"},
        DirectoryCase{"CutInsideEndRecord", valid_archive().substr(0, valid_archive().size() - 5),
                      "końca katalogu"},
        // The end record's directory offset (6 bytes before its end with no comment).
        DirectoryCase{"DirectoryPastEnd",
                      with(valid_archive(), 6, std::string("\xff\xff\x00\x00", 4)),
                      "wykracza poza plik"},
        DirectoryCase{"MoreEntriesThanFit",
                      make_zip({{.name = "a", .content = "x"}}, {.declared_count = 2}),
                      "liczba wpisów"},
        DirectoryCase{
            "CountPastTheHeaders",
            make_zip({{.name = std::string(60, 'n'), .content = "x"}}, {.declared_count = 2}),
            "katalog"},
        DirectoryCase{
            "Zip64EntryWithoutItsField",
            make_zip({{.name = "z.jpg", .content = "x", .zip64 = true, .central_extra = ""}}),
            "brak pola zip64"},
        DirectoryCase{"Zip64FieldTooShort",
                      make_zip({{.name = "z.jpg",
                                 .content = "x",
                                 .zip64 = true,
                                 .central_extra = std::string(
                                     "\x01\x00\x08\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12)}}),
                      "brak pola zip64"},
        // The locator's record offset sits 12 bytes into the locator (42 bytes from the end).
        DirectoryCase{"Zip64RecordPastEnd",
                      with(make_zip({{.name = "a", .content = "x"}}, {.zip64_end = true}), 34,
                           std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8)),
                      "zip64"},
        DirectoryCase{"Zip64CountLie",
                      with(make_zip({{.name = "a", .content = "x"}}, {.zip64_end = true}),
                           22 + 20 + 56 - 32, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)),
                      "liczba wpisów"},
        // Entries whose data overlap another entry's unpack the same bytes again and again
        // (a ZIP bomb): two entries on one local header, and data that runs over the next
        // entry's header.
        DirectoryCase{"TwoEntriesOnOneLocalHeader",
                      make_zip({{.name = "a.jpg", .content = std::string(100, 'a'), .method = 8},
                                {.name = "b.jpg",
                                 .content = std::string(100, 'a'),
                                 .method = 8,
                                 .declared_offset = 0}}),
                      "nachodzą na siebie"},
        DirectoryCase{
            "DataRunsOverTheNextEntry",
            make_zip(
                {{.name = "a.jpg", .content = "abc", .method = 8, .declared_compressed_size = 40},
                 {.name = "b.jpg", .content = "def"}}),
            "nachodzą na siebie"}),
    [](auto const& test_info) { return std::string(test_info.param.label); });

// The comment begins with the end record's own signature, so a search from the end of the file
// meets a false record first. Its comment length would read as "xx", or 30840, while just 12 bytes
// follow, so the search must go on to the real one.
TEST(ZipReader, TrailingCommentAndBytesBeforeTheRecordAreFound) {
    TempDir dir;
    auto const archive =
        open_bytes(dir, make_zip({{.name = "a.jpg", .content = "abc"}},
                                 {.comment = "PK\x05\x06" + std::string(30, 'x')}));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), 1U);
    EXPECT_EQ(read_all(*archive, 0).value_or("?"), "abc");
}

// ---- names ----

TEST(ZipReader, NamesAreUtf8WithFlag11AndCp437Otherwise) {
    TempDir dir;
    // Letters such as d, b and e are written as escapes because a hex escape would swallow a hex
    // digit that follows it. In CP437, 0x81 is ü and 0x9A is Ü.
    auto const archive =
        open_bytes(dir, make_zip({{.name = "Zam\xc3\xb3wienie/\xc5\x82\xc3\xb3\x64\xc5\xba.jpg",
                                   .content = "1",
                                   .flags = 1U << 11},
                                  {.name = "\x81\x62\x65r/\x9a.jpg", .content = "2"},
                                  {.name = "dir/", .content = ""},
                                  {.name = "win\\", .content = ""}}));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->entry(0).name, "Zamówienie/łódź.jpg");
    EXPECT_EQ(archive->entry(1).name, "über/Ü.jpg");
    EXPECT_FALSE(archive->entry(0).is_directory());
    EXPECT_TRUE(archive->entry(2).is_directory());
    // A trailing backslash marks a directory just as a slash does.
    EXPECT_TRUE(archive->entry(3).is_directory());
}

TEST(ZipReader, SafeRelativePath) {
    struct Case {
        std::string name;
        bool safe;
    };
    // A path is followed level by level and must not climb above its start: "a/b/../../c" goes
    // down two and up two, while "a/../../b" ends one above. A "." does not count as a level.
    // Backslashes and drive letters are ordinary characters here, and the empty name is accepted.
    // Absolute paths are refused, and so is a NUL byte, at which a C call would cut the name
    // short.
    std::vector<Case> const cases = {
        {"a.jpg", true},
        {"top/sub/a.jpg", true},
        {"top/", true},
        {"./a.jpg", true},
        {"a/../b.jpg", true},
        {"a/./../b", true},
        {"a/b/../../c", true},
        {"..\\..\\evil", true},
        {"C:\\evil", true},
        {"...", true},
        {"", true},
        {"../a.jpg", false},
        {"a/../../b", false},
        {"./../a", false},
        {"a/./../..", false},
        {"/etc/passwd", false},
        {"//x", false},
        {std::string("a\0b", 3), false},
        {"..", false},
    };
    for (auto const& c : cases) {
        auto const rel = safe_relative_path(c.name);
        EXPECT_EQ(rel.has_value(), c.safe) << c.name;
        if (rel) {
            // An accepted name comes back as it was, with its "." and ".." parts still in place.
            EXPECT_EQ(*rel, c.name);
        }
    }
}

TEST(ZipReader, ReadersOutliveTheArchiveAndStayIndependent) {
    TempDir dir;
    // Declared outside the block below so that the readers are still there once the archive has
    // been destroyed.
    std::optional<EntryReader> first;
    std::optional<EntryReader> second;
    {
        auto archive = open_bytes(dir, make_zip({{.name = "a", .content = kText, .method = 8},
                                                 {.name = "b", .content = kNoise, .method = 93}}));
        ASSERT_TRUE(archive) << archive.error();
        first.emplace(std::move(*archive->open_entry(0)));
        second.emplace(std::move(*archive->open_entry(1)));
    }
    std::string a, b;
    std::vector<char> buf(1000);
    // Alternates between a Deflate and a Zstandard reader, so state shared between them would
    // corrupt the output. The loop ends when both return 0 in the same round; a reader that
    // finishes first is called again and must keep returning 0.
    for (bool more = true; more;) {
        auto const x = first->read(buf.data(), buf.size());
        ASSERT_TRUE(x) << x.error();
        // The buffer serves both readers, so these bytes must be saved before the second read
        // overwrites them.
        a.append(buf.data(), *x);
        auto const y = second->read(buf.data(), buf.size());
        ASSERT_TRUE(y) << y.error();
        b.append(buf.data(), *y);
        more = *x > 0 || *y > 0;
    }
    EXPECT_TRUE(a == kText);
    EXPECT_TRUE(b == kNoise);
}

}  // namespace
}  // namespace nk::platform::zip
