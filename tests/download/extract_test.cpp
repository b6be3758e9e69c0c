/*
 * Writes small archives into a temporary sandbox, unpacks them with extract_zip and compares the
 * returned folder or error, and usually the tree left on disk, with what is expected. Archives
 * come from a zip writer that can declare wrong checksums, flags, offsets and methods, or from the
 * zip command line tool. The expectations fix one central rule: when the entries share a top
 * folder, that folder is the result, and otherwise everything goes below a folder with the
 * sanitized order name. Other tests pin down which failures are found before anything is written,
 * which leave earlier files behind, and when the archive itself is blamed. The last test runs the
 * same archives with one and with four threads and demands equal outcomes.
 */
#include "download/extract.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/file_flags.hpp"
#include "download/folder_check.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace nk::download::extract {
namespace {

using nk::download::testing::set_immutable;
using nk::test::compressible_text;
using nk::test::read_file;
using nk::test::run_in;
using nk::test::TempDir;
using nk::test::write_file;
using nk::test::write_zip;
using nk::test::ZipEntry;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Every path below `root`, relative, with "/" after folders and "@" after symbolic links.
std::set<std::string> tree(fs::path const& root) {
    std::set<std::string> out;
    // The iterator does not descend into linked folders by default, so a link shows up as one
    // entry and its target's files are not listed.
    for (auto const& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        // The link test has to come first: is_directory() follows links, so a link to a folder
        // would otherwise be listed as a plain folder.
        if (e.is_symlink()) {
            rel += "@";
        } else if (e.is_directory()) {
            rel += "/";
        }
        out.insert(rel);
    }
    return out;
}

// A destination root inside a sandbox folder, so that anything written beside the root
// (outside it) shows up.
struct Sandbox {
    // Must stay the first member: root and zip are built from it, and members are initialised in
    // the order of their declaration.
    TempDir dir;
    fs::path root = dir / "downloads";
    fs::path zip = dir / "a.zip";
    Sandbox() { fs::create_directories(root); }
    void archive(std::vector<ZipEntry> const& entries) { write_zip(zip, entries); }
    // What lies in the sandbox beyond the download root and the archive. An empty set means that
    // unpacking wrote nothing beside the root.
    [[nodiscard]] std::set<std::string> outside() const {
        auto all = tree(dir.path());
        std::set<std::string> rest;
        for (auto const& p : all) {
            // rfind with position 0 matches at the start only, which makes it a prefix test: it
            // drops "downloads/" itself and the paths below it.
            if (p.rfind("downloads", 0) != 0 && p != "a.zip") rest.insert(p);
        }
        return rest;
    }
};

TEST(SanitizeComponent, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Control characters below 0x20 and the reserved characters each become one underscore, so
    // "a:b?c\td" gives "a_b_c_d", while 0x7f and UTF-8 letters stay. Dots and spaces are cut from
    // the end but kept at the start. A name with nothing left, such as ". . ", falls back to
    // "zamowienie". The input with a NUL needs its explicit length of 4, or the string would end
    // after "x".
    std::vector<Case> const cases = {
        {"Zamówienie 12", "Zamówienie 12"},
        {"a:b?c\td", "a_b_c_d"},
        {"\"*/:<>?\\|", "_________"},
        {std::string("x\0y\x1f", 4), "x_y_"},
        {"del\x7f", "del\x7f"},
        {"name. . .", "name"},
        {"name.jpg ", "name.jpg"},
        {". . ", "zamowienie"},
        {"", "zamowienie"},
        {"..", "zamowienie"},
        {"  .lead", "  .lead"},
        {"łódź — żółć", "łódź — żółć"},
        {"a/b", "a_b"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(sanitize_component(c.in), c.out) << c.in;
        // Cleaning a name that is already clean must not change it, so a second pass over the same
        // name still leads to the same folder.
        EXPECT_EQ(sanitize_component(c.out), c.out) << "idempotent: " << c.out;
    }
}

TEST(ExtractZip, SharedTopFolderIsTheResultWhateverTheFolderName) {
    Sandbox s;
    // Bit 11 of the ZIP flags marks the name as UTF-8. Without it the name is read as CP437 and
    // the expected "Zdjęcia" would not match.
    std::uint16_t const utf8 = 1U << 11;
    // The entries mix method 8 (deflate) and method 93 (Zstandard), so both decoders run within
    // one archive.
    s.archive({{.name = "Zdjęcia/", .content = "", .flags = utf8},
               {.name = "Zdjęcia/a.jpg", .content = "A", .method = 8, .flags = utf8},
               {.name = "Zdjęcia/sub/b.jpg", .content = "B", .method = 93, .flags = utf8}});
    auto const out = extract_zip(s.zip, s.root, "Order 7");
    ASSERT_TRUE(out) << out.error().debug();
    // The order name "Order 7" appears nowhere in the result, because the entries already share a
    // folder.
    EXPECT_EQ(*out, s.root / "Zdjęcia");
    EXPECT_EQ(tree(s.root), (std::set<std::string>{"Zdjęcia/", "Zdjęcia/a.jpg", "Zdjęcia/sub/",
                                                   "Zdjęcia/sub/b.jpg"}));
    EXPECT_EQ(read_file(s.root / "Zdjęcia/sub/b.jpg"), "B");
}

TEST(ExtractZip, WithoutASharedTopFolderEverythingGoesBelowTheSanitizedName) {
    struct Case {
        char const* label;
        std::vector<ZipEntry> entries;
        std::set<std::string> files;
    };
    // The order name "Zam: 1?" is cleaned to "Zam_ 1_". A "." does not count as a shared top
    // folder, so "./a.jpg" lands directly below the order's folder. Names are resolved before
    // folders are made: "x/../a.jpg" becomes "a.jpg" and leaves no "x/" behind.
    std::vector<Case> const cases = {
        {"file at top level",
         {{.name = "dir/a.jpg", .content = "A"}, {.name = "b.jpg", .content = "B"}},
         {"Zam_ 1_/", "Zam_ 1_/dir/", "Zam_ 1_/dir/a.jpg", "Zam_ 1_/b.jpg"}},
        {"two top folders",
         {{.name = "x/a.jpg", .content = "A"}, {.name = "y/b.jpg", .content = "B"}},
         {"Zam_ 1_/", "Zam_ 1_/x/", "Zam_ 1_/x/a.jpg", "Zam_ 1_/y/", "Zam_ 1_/y/b.jpg"}},
        {"dot as top folder",
         {{.name = "./a.jpg", .content = "A"}, {.name = "./b.jpg", .content = "B"}},
         {"Zam_ 1_/", "Zam_ 1_/a.jpg", "Zam_ 1_/b.jpg"}},
        {"names that climb and come back",
         {{.name = "x/../a.jpg", .content = "A"}, {.name = "y/./b.jpg", .content = "B"}},
         {"Zam_ 1_/", "Zam_ 1_/a.jpg", "Zam_ 1_/y/", "Zam_ 1_/y/b.jpg"}},
    };
    for (auto const& c : cases) {
        Sandbox s;
        s.archive(c.entries);
        auto const out = extract_zip(s.zip, s.root, "Zam: 1?");
        ASSERT_TRUE(out) << c.label << ": " << out.error().debug();
        EXPECT_EQ(*out, s.root / "Zam_ 1_") << c.label;
        EXPECT_EQ(tree(s.root), c.files) << c.label;
    }
}

TEST(ExtractZip, BackslashNamesCountForTheTopFolderButStaySingleFiles) {
    Sandbox s;
    // Each name holds a single backslash. The search for a shared top folder takes it as a
    // separator and finds "top", but on disk it stays an ordinary character of the file name. The
    // result is therefore root/top, while the tree holds just two files directly in the root.
    s.archive({{.name = "top\\a.jpg", .content = "A"}, {.name = "top\\b.jpg", .content = "B"}});
    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, s.root / "top");
    EXPECT_EQ(tree(s.root), (std::set<std::string>{"top\\a.jpg", "top\\b.jpg"}));
    EXPECT_TRUE(s.outside().empty());
}

TEST(ExtractZip, HostileNamesAreRefusedAfterEarlierEntriesWereWritten) {
    // "a/../../evil.jpg" goes one level down and two up, so it ends above its start although it
    // begins harmlessly. The name with a NUL is given its length of 8, since the literal alone
    // would stop at "nul".
    std::vector<std::string> const names = {
        "../evil.jpg", "a/../../evil.jpg",  "/tmp/evil.jpg", std::string("nul\0.jpg", 8),
        "..",          "ok/../../evil.jpg",
    };
    for (auto const& name : names) {
        Sandbox s;
        // "first.jpg" lies at the top level, so there is no shared folder and the unpacking goes
        // into "order".
        s.archive({{.name = "first.jpg", .content = "1"}, {.name = name, .content = "evil"}});
        auto const out = extract_zip(s.zip, s.root, "order");
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error(), AppError::other("Archiwum zawiera niebezpieczną ścieżkę: " + name));
        // Names are judged as their turn comes, and a refusal does not roll back: the file written
        // before the refused entry stays.
        EXPECT_EQ(tree(s.root), (std::set<std::string>{"order/", "order/first.jpg"})) << name;
        EXPECT_TRUE(s.outside().empty()) << name;
    }
}

TEST(ExtractZip, AnEntryMayNotLeaveTheSharedTopFolder) {
    // Every name begins with "top/", but the second one resolves to the download folder.
    Sandbox s;
    s.archive({{.name = "top/a.jpg", .content = "A"}, {.name = "top/../b.jpg", .content = "B"}});
    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), AppError::other("Archiwum zawiera niebezpieczną ścieżkę: top/../b.jpg"));
    // The boundary is the result folder, not the download root: "b.jpg" would still have been
    // inside the root, yet it is refused. The file written before it stays.
    EXPECT_EQ(tree(s.root), (std::set<std::string>{"top/", "top/a.jpg"}));
}

// An archive, the folder its unpacking into "order" answers, and what it writes there.
struct UnpackCase {
    char const* label;
    std::vector<ZipEntry> entries;
    std::string result;
    std::set<std::string> files;
};

// A failing ASSERT returns from this function only, so the caller's loop still goes on to the
// remaining cases.
void expect_unpacks(UnpackCase const& c) {
    Sandbox s;
    s.archive(c.entries);
    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_TRUE(out) << c.label << ": " << out.error().debug();
    EXPECT_EQ(*out, s.root / c.result) << c.label;
    EXPECT_EQ(tree(s.root), c.files) << c.label;
    EXPECT_TRUE(s.outside().empty()) << c.label;
    // Checks that the root still passes the pipeline's own folder probe after unpacking. It runs
    // after the tree has been compared, so nothing the probe does can disturb that comparison.
    EXPECT_TRUE(folder_check::probe(s.root)) << c.label;
}

// The partial folder and the probe file belong to the pipeline: an archive that brought its
// own would have its photos swept by the cleanup, or make every later folder probe fail.
TEST(ExtractZip, NamesThePipelineUsesForItselfGetALeadingUnderscore) {
    // The underscore is added to path components at any depth, to files as well as folders. When
    // the shared top folder itself is renamed, the returned path has to carry the new name too.
    std::vector<UnpackCase> const cases = {
        {"partial folder as the top folder",
         {{.name = ".nk-partial/a.jpg", .content = "A"}},
         "_.nk-partial",
         {"_.nk-partial/", "_.nk-partial/a.jpg"}},
        {"probe file as the top folder",
         {{.name = ".nk-write-test/", .content = ""},
          {.name = ".nk-write-test/b.jpg", .content = "B"}},
         "_.nk-write-test",
         {"_.nk-write-test/", "_.nk-write-test/b.jpg"}},
        {"deeper names",
         {{.name = ".nk-partial", .content = "P"},
          {.name = "x/.nk-write-test/c.jpg", .content = "C"}},
         "order",
         {"order/", "order/_.nk-partial", "order/x/", "order/x/_.nk-write-test/",
          "order/x/_.nk-write-test/c.jpg"}},
    };
    for (auto const& c : cases) expect_unpacks(c);
}

// An entry that names the extraction folder itself ("." or nothing after the shared top
// folder) would be written as a file in place of the order's folder.
TEST(ExtractZip, AnEntryNamingTheExtractionFolderItselfIsSkipped) {
    // What counts is where a name resolves to, not how it is spelled: "top/x/.." is the folder
    // "top" again, so it is skipped and no "x/" is created. Content stored under such an entry is
    // dropped without an error.
    std::vector<UnpackCase> const cases = {
        {"dot without a top folder",
         {{.name = ".", .content = "dot"}, {.name = "a.jpg", .content = "A"}},
         "order",
         {"order/", "order/a.jpg"}},
        {"empty name",
         {{.name = "", .content = "empty"}, {.name = "a.jpg", .content = "A"}},
         "order",
         {"order/", "order/a.jpg"}},
        {"dot below the top folder first",
         {{.name = "top/.", .content = "dot"}, {.name = "top/a.jpg", .content = "A"}},
         "top",
         {"top/", "top/a.jpg"}},
        {"dot below the top folder last",
         {{.name = "top/a.jpg", .content = "A"},
          {.name = "top/./", .content = ""},
          {.name = "top/x/..", .content = "up"}},
         "top",
         {"top/", "top/a.jpg"}},
    };
    for (auto const& c : cases) expect_unpacks(c);
}

// 32 central-directory entries over one local header: 2 MiB of content from one compressed
// copy.
TEST(ExtractZip, EntriesSharingTheirDataAreRefusedBeforeAnythingIsWritten) {
    Sandbox s;
    std::string const content(64 * 1024, 'z');
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 32; ++i) {
        // The first entry keeps its real offset. The other 31 declare offset 0, where the first
        // local header lies, so they all point at the same compressed bytes.
        entries.push_back(
            {.name = fmt::format("bomb/{:02}.jpg", i),
             .content = content,
             .method = 8,
             .declared_offset = i == 0 ? std::nullopt : std::optional<std::uint64_t>(0)});
    }
    s.archive(entries);
    auto const checked = validate_zip(s.zip);
    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_FALSE(checked);
    ASSERT_FALSE(out);
    for (AppError const& e : {checked.error(), out.error()}) {
        EXPECT_TRUE(e.is(AppError::Kind::Other)) << e.debug();
        EXPECT_THAT(e.message(), StartsWith("Uszkodzone archiwum ZIP: ")) << e.debug();
    }
    // Not even the "bomb" folder exists, so the refusal comes before the first folder is made.
    EXPECT_TRUE(fs::is_empty(s.root));
}

TEST(ExtractZip, SymbolicLinksInTheDestinationAreNotFollowed) {
    struct Case {
        char const* label;
        char const* link;   // below downloads/order, pointing outside
        char const* entry;  // the entry that would write through it
    };
    std::vector<Case> const cases = {
        {"folder link", "dir", "dir/x.jpg"},
        {"file link", "x.jpg", "x.jpg"},
    };
    for (auto const& c : cases) {
        Sandbox s;
        fs::create_directories(s.dir / "elsewhere");
        // The file outside has known content, so a write through either link would show up as a
        // changed or an added file.
        write_file(s.dir / "elsewhere/x.jpg", "precious");
        fs::create_directories(s.root / "order");
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        fs::create_symlink(
            c.link == std::string("dir") ? s.dir / "elsewhere" : s.dir / "elsewhere/x.jpg",
            s.root / "order" / c.link);
        // "top.jpg" keeps the entries from sharing a top folder. With "dir/x.jpg" alone, "dir"
        // would be the result, directly below the root, and the link waiting in "order" would
        // never be met.
        s.archive({{.name = "top.jpg", .content = "T"}, {.name = c.entry, .content = "evil"}});
        auto const out = extract_zip(s.zip, s.root, "order");
        ASSERT_FALSE(out) << c.label;
        // The entry's name is harmless, so the refusal is a file system error and not the one for
        // a dangerous path.
        EXPECT_TRUE(out.error().is(AppError::Kind::Io)) << c.label << ": " << out.error().debug();
        EXPECT_EQ(tree(s.dir / "elsewhere"), (std::set<std::string>{"x.jpg"})) << c.label;
        EXPECT_EQ(read_file(s.dir / "elsewhere/x.jpg"), "precious") << c.label;
    }
}

TEST(ExtractZip, SymlinkEntriesBecomePlainFiles) {
    // Info-ZIP keeps the link itself with -y; a later entry tries to write through it.
    Sandbox s;
    fs::create_directories(s.dir / "elsewhere");
    fs::create_directories(s.dir / "in");
    // The archive is built in two runs. The first stores "link" as a symbolic link; then a real
    // folder takes its place on disk, and the second run adds "link/x.jpg" to the same archive.
    fs::create_symlink(s.dir / "elsewhere", s.dir / "in" / "link");
    run_in(s.dir / "in", "zip -q -y ../a.zip link");
    fs::remove(s.dir / "in" / "link");
    fs::create_directories(s.dir / "in" / "link");
    write_file(s.dir / "in" / "link" / "x.jpg", "evil");
    run_in(s.dir / "in", "zip -q ../a.zip link/x.jpg");
    fs::remove_all(s.dir / "in");

    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(AppError::Kind::Io)) << out.error().debug();
    // symlink_status() does not follow links, so a real link here would be reported as one and
    // fail the test.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.root / "order/link")));
    // A link entry's content is the path of its target, and that text is what the plain file
    // holds. Since "link" is now a file, the folder needed for "link/x.jpg" cannot be made, and
    // the unpacking ends with the Io error above.
    EXPECT_EQ(read_file(s.root / "order/link"), (s.dir / "elsewhere").string());
    EXPECT_TRUE(fs::is_empty(s.dir / "elsewhere"));
}

// Two entries of one archive at one path: the later one wins, as it always did.
TEST(ExtractZip, AnEntryMayReplaceAFileOfTheSameUnpacking) {
    Sandbox s;
    s.archive({{.name = "a.jpg", .content = "first"}, {.name = "a.jpg", .content = "second"}});
    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(read_file(s.root / "order/a.jpg"), "second");
}

TEST(ExtractZip, DestinationRootIsCreatedWhenMissing) {
    Sandbox s;
    s.archive({{.name = "a.jpg", .content = "A"}});
    // Neither "new" nor "deeper" exists, so more than one missing level has to be created.
    auto const out = extract_zip(s.zip, s.root / "new/deeper", "order");
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(read_file(s.root / "new/deeper/order/a.jpg"), "A");
}

TEST(ExtractZip, RealArchiveFromInfoZip) {
    Sandbox s;
    fs::create_directories(s.dir / "in/Zamówienie 12/karty");
    write_file(s.dir / "in/Zamówienie 12/karty/1.jpg", std::string(300000, 'j'));
    write_file(s.dir / "in/Zamówienie 12/opis.txt", "opis");
    run_in(s.dir / "in", "zip -q -r ../a.zip 'Zamówienie 12'");
    auto const out = extract_zip(s.zip, s.root, "ignored");
    ASSERT_TRUE(out) << out.error().debug();
    // Info-ZIP stores the UTF-8 bytes without flag 11, so the name is read as CP437.
    ASSERT_EQ(fs::directory_iterator(s.root)->path(), *out);
    // The names below the top folder are plain ASCII, which reads the same in CP437 and UTF-8, so
    // they can be looked up as they were written.
    EXPECT_EQ(read_file(*out / "karty/1.jpg"), std::string(300000, 'j'));
    EXPECT_EQ(read_file(*out / "opis.txt"), "opis");
}

// ---- failures shared by both operations ----

struct FailureCase {
    // Also serves as the suffix of the test's name, so it must be unique and made of letters,
    // digits or underscores.
    char const* label;
    std::function<void(fs::path const&)> make;  // writes the file at the zip path (or not)
    AppError::Kind kind;
    std::string message_start;
    // The archive's own content is at fault (a download afresh may mend it), not the file
    // system.
    bool archive_at_fault;
    // Lets GoogleTest print the label for a parameter; without it the raw bytes of the struct
    // would be dumped.
    friend void PrintTo(FailureCase const& c, std::ostream* os) { *os << c.label; }
};

class BothOperations : public ::testing::TestWithParam<FailureCase> {};

// validate_zip and extract_zip get the same file and must agree on the error's kind, on the start
// of its message and on whether the archive is to blame.
TEST_P(BothOperations, FailTheSameWay) {
    Sandbox s;
    GetParam().make(s.zip);
    // Both flags start at the opposite of the expected value. A function that failed without
    // setting its flag would be caught, whether the right answer is true or false.
    bool check_blamed = !GetParam().archive_at_fault;
    bool unpack_blamed = !GetParam().archive_at_fault;
    auto const checked = validate_zip(s.zip, &check_blamed);
    auto const unpacked = extract_zip(s.zip, s.root, "order", &unpack_blamed);
    ASSERT_FALSE(checked);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(check_blamed, GetParam().archive_at_fault);
    EXPECT_EQ(unpack_blamed, GetParam().archive_at_fault);
    for (AppError const& e : {checked.error(), unpacked.error()}) {
        EXPECT_EQ(e.kind(), GetParam().kind) << e.debug();
        EXPECT_THAT(e.message(), StartsWith(GetParam().message_start)) << e.debug();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BothOperations,
    ::testing::Values(
        FailureCase{"Missing", [](fs::path const&) {}, AppError::Kind::Io, "Błąd pliku: ", false},
        FailureCase{
            "ErrorPage",
            [](fs::path const& p) { write_file(p, "<html>503 Service Unavailable</html>"); },
            AppError::Kind::Other, "Uszkodzone archiwum ZIP: ", true},
        FailureCase{"EmptyArchive", [](fs::path const& p) { write_zip(p, {}); },
                    AppError::Kind::Other, "Archiwum ZIP jest puste.", true},
        FailureCase{"Encrypted",
                    [](fs::path const& p) {
                        // Bit 0 of the ZIP flags marks an entry as encrypted.
                        write_zip(p, {{.name = "a.jpg", .content = "x", .flags = 1}});
                    },
                    AppError::Kind::Other, "Błąd odczytu ZIP: ", true},
        FailureCase{"UnknownMethod",
                    [](fs::path const& p) {
                        write_zip(
                            p, {{.name = "a.jpg", .content = "x", .method = 99, .payload = "x"}});
                    },
                    AppError::Kind::Other, "Błąd odczytu ZIP: ", true},
        FailureCase{
            "FirstEntryBroken",
            [](fs::path const& p) {
                // The payload is not a Zstandard stream although method 93 promises one, so
                // decoding its data fails. The kind is Io and the archive is still to blame: the
                // kind alone does not tell whether a new download may help.
                write_zip(p,
                          {{.name = "a.jpg", .content = "x", .method = 93, .payload = "not zstd"}});
            },
            AppError::Kind::Io, "Błąd pliku: ", true}),
    [](auto const& test_info) { return std::string(test_info.param.label); });

TEST(ExtractZip, LaterEncryptedEntryFailsTheScanBeforeAnythingIsWritten) {
    Sandbox s;
    s.archive(
        {{.name = "top/a.jpg", .content = "A"}, {.name = "top/b.jpg", .content = "B", .flags = 1}});
    // The quick check passes because it does not notice the encrypted second entry. extract_zip
    // looks at the later entries too before it writes, so even "top/a.jpg" is missing afterwards.
    ASSERT_TRUE(validate_zip(s.zip));
    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              AppError::other("Błąd odczytu ZIP: wpis jest zaszyfrowany (wpis top/b.jpg)"));
    EXPECT_TRUE(fs::is_empty(s.root));
}

TEST(ExtractZip, DamageAfterTheFirst4096BytesPassesTheCheckButNotTheUnpacking) {
    Sandbox s;
    std::string content(10000, 'p');
    // The declared checksum is wrong, but it can only be compared once all 10000 bytes are
    // decoded. The check has stopped before that point; the unpacking gets there.
    s.archive({{.name = "a.jpg", .content = content, .crc = 12345}});
    EXPECT_TRUE(validate_zip(s.zip));
    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(AppError::Kind::Io));
    EXPECT_THAT(out.error().message(), HasSubstr("CRC-32"));
    // Half a photo is not left to pass for the whole one.
    EXPECT_FALSE(fs::exists(s.root / "order/a.jpg"));
    // Cleaning up after the failure removes the broken file, not the folder made for it.
    EXPECT_TRUE(fs::is_directory(s.root / "order"));
}

TEST(ExtractZip, UnwritableDestinationIsAnIoError) {
    Sandbox s;
    // A file already holds the name "order", so the folder for the entries cannot be created.
    write_file(s.root / "order", "a file where the folder must be");
    s.archive({{.name = "a.jpg", .content = "A"}});
    auto const out = extract_zip(s.zip, s.root, "order");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(AppError::Kind::Io)) << out.error().debug();
}

// Only a failure that a download afresh may mend blames the archive: its own names. The disk,
// and files that were there before, keep it blameless.
TEST(ExtractZip, OnlyTheArchivesOwnNamesBlameIt) {
    struct Case {
        char const* label;
        std::vector<ZipEntry> entries;
        std::function<bool(Sandbox&)> prepare;  // false: not possible here
        AppError::Kind kind;
        bool at_fault;
    };
    auto const none = [](Sandbox&) { return true; };
    // 300 bytes exceed the 255 that common Linux file systems allow for one name.
    std::string const too_long(300, 'n');
    // The same clash of a file and a folder appears twice with opposite answers. If both names
    // come from the archive, unpacking it again elsewhere would fail again and it is blamed; if
    // one of them was on disk before, it is not. The kind is Io both times.
    std::vector<Case> const cases = {
        {"dangerous path",
         {{.name = "../evil.jpg", .content = "x"}},
         none,
         AppError::Kind::Other,
         true},
        {"a file, then a folder of its name",
         {{.name = "x", .content = "1"}, {.name = "x/y", .content = "2"}},
         none,
         AppError::Kind::Io,
         true},
        {"a folder, then a file of its name",
         {{.name = "x/y", .content = "1"}, {.name = "x", .content = "2"}},
         none,
         AppError::Kind::Io,
         true},
        {"a folder entry, then a file of its name",
         {{.name = "x/", .content = ""}, {.name = "x", .content = "2"}},
         none,
         AppError::Kind::Io,
         true},
        {"a name longer than the file system takes",
         {{.name = too_long + ".jpg", .content = "1"}},
         none,
         AppError::Kind::Io,
         true},
        {"a folder name longer than the file system takes",
         {{.name = too_long + "/a.jpg", .content = "1"}, {.name = "b.jpg", .content = "2"}},
         none,
         AppError::Kind::Io,
         true},
        {"a file where the folder must be",
         {{.name = "x/y", .content = "1"}, {.name = "b.jpg", .content = "2"}},
         [](Sandbox& s) {
             // The entry "b.jpg" matters here: without it "x" would be the shared top folder, and
             // the file prepared at order/x would not be in the way.
             fs::create_directories(s.root / "order");
             write_file(s.root / "order" / "x", "was here before");
             return true;
         },
         AppError::Kind::Io,
         false},
        {"a folder where the file must be",
         {{.name = "x", .content = "1"}},
         [](Sandbox& s) {
             fs::create_directories(s.root / "order" / "x");
             return true;
         },
         AppError::Kind::Io,
         false},
        {"a folder that takes no files",
         {{.name = "a.jpg", .content = "1"}},
         [](Sandbox& s) {
             fs::create_directories(s.root / "order");
             // The immutable flag stops new files even for root, who would pass over missing write
             // permission. The return value tells whether the flag could be set.
             return set_immutable(s.root / "order", true);
         },
         AppError::Kind::Io,
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox s;
        s.archive(c.entries);
        // Where the flag cannot be set, the case is left out instead of failing the test.
        if (!c.prepare(s)) {
            std::cerr << c.label << ": no immutable flag on this file system, left out\n";
            continue;
        }
        bool at_fault = !c.at_fault;
        auto const out = extract_zip(s.zip, s.root, "order", &at_fault);
        (void)set_immutable(s.root / "order", false);
        // The immutable flag is cleared before this first ASSERT, which returns at once on
        // failure: a folder still marked immutable could not be deleted along with the sandbox.
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), c.kind) << out.error().debug();
        EXPECT_EQ(at_fault, c.at_fault) << out.error().debug();
        EXPECT_TRUE(s.outside().empty());
    }
}

// Every file below the sandbox with its content, and every folder.
std::map<std::string, std::string> snapshot(fs::path const& dir) {
    std::map<std::string, std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(dir)) {
        auto const rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_regular_file() ? read_file(e.path()) : std::string("<folder>");
    }
    return out;
}

TEST(ExtractZip, ThreadsChangeNothingButTheSpeed) {
    // Entry i gets text that depends on i, so contents swapped between entries would be noticed.
    // Every third entry is stored, the others are deflated; the names share no top folder, so the
    // files go into "order".
    auto many = [](std::size_t count, std::size_t size) {
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < count; ++i) {
            entries.push_back({.name = fmt::format("IMG_{:03}.jpg", i),
                               .content = compressible_text(size, static_cast<int>(i)),
                               .method = static_cast<std::uint16_t>(i % 3 == 0 ? 0 : 8)});
        }
        return entries;
    };
    struct Case {
        char const* label;
        std::vector<ZipEntry> entries;
    };
    std::vector<Case> cases = {{"all good", many(40, 100000)},
                               {"first entry fails", many(20, 200000)},
                               {"CRC mismatch in the middle", many(30, 200000)},
                               {"unknown method in the middle", many(30, 100000)},
                               {"unsafe name in the middle", many(30, 100000)},
                               {"large entries", many(3, 5 * 1024 * 1024)}};
    // The damage is set by index after the lists are built, so these numbers must follow the order
    // of the cases above. A wrong checksum shows only at the end of an entry, when other threads
    // may already be busy with later ones.
    cases[1].entries[0].crc = 7;
    cases[2].entries[11].crc = 7;
    // With entries 11 and 25 both broken, four threads must still report entry 11, as a single
    // thread does.
    cases[2].entries[25].crc = 8;  // a later failure never wins
    cases[3].entries[9] = {.name = "x.jpg", .content = "x", .method = 99, .payload = "x"};
    // Both runs must leave the same files behind when entry 17 is refused, however far the other
    // threads have come.
    cases[4].entries[17].name = "../evil.jpg";
    cases[5].entries[2].crc = 9;
    for (auto const& c : cases) {
        std::vector<std::map<std::string, std::string>> trees;
        std::vector<Result<fs::path>> results;
        std::vector<bool> blamed;  // the archive itself at fault
        // The run with one thread sets the standard that the run with four is measured by.
        for (unsigned const threads : {1U, 4U}) {
            Sandbox s;
            s.archive(c.entries);
            bool unreadable = false;
            results.push_back(extract_zip(s.zip, s.root, "order", &unreadable, threads));
            blamed.push_back(unreadable);
            // The archive is removed first, so the snapshot holds only what the unpacking left.
            fs::remove(s.zip);
            trees.push_back(snapshot(s.dir.path()));
        }
        ASSERT_EQ(results[0].has_value(), results[1].has_value()) << c.label;
        if (results[0]) {
            // Each run has its own sandbox, so the full paths differ; relative to its parent, each
            // result is reduced to the folder's name.
            EXPECT_EQ(fs::relative(*results[0], results[0]->parent_path()),
                      fs::relative(*results[1], results[1]->parent_path()))
                << c.label;
        } else {
            EXPECT_EQ(results[1].error(), results[0].error()) << c.label;
            EXPECT_EQ(blamed[1], blamed[0]) << c.label;
        }
        // EXPECT_EQ would print both maps on a mismatch, which here means megabytes of file
        // content.
        EXPECT_TRUE(trees[0] == trees[1]) << c.label;
    }
}

}  // namespace
}  // namespace nk::download::extract
