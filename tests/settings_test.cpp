/*
 * Checks the settings record and its file: reading, merging a patch, clamping, writing and sharing
 * between threads. A handle comes from loading a folder; get returns the record in memory, while
 * update checks the patch, runs an optional step, writes settings.json and only after that lets
 * get see the new record. Loading is lenient and updating strict: a bad file gives the defaults, a
 * bad patch gives an error and changes nothing. The update tests therefore compare the returned
 * record, the one in memory and the bytes of the file. The last tests resolve the locale "system"
 * from environment variables, which they set themselves.
 */
#include "settings.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/locale.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace nk::settings {
namespace {

using nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;

// The default record as the file holds it: two-space indent, fixed key order, no line break at the
// end. It is compared byte for byte, so a new field or a changed default has to be entered here
// too.
constexpr char const* kDefaultText = R"({
  "downloadFolder": null,
  "autoDownload": false,
  "autoExtract": true,
  "deleteZipAfterExtract": false,
  "concurrency": 3,
  "theme": "system",
  "locale": "system",
  "selectedLicenses": [],
  "printerName": null,
  "printingEnabled": false,
  "autoPrint": false
})";

// Lists the names directly in the folder, hidden ones included, so a temporary file left beside
// settings.json would show.
std::set<std::string> names_in(std::filesystem::path const& dir) {
    std::set<std::string> out;
    for (auto const& e : std::filesystem::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

SettingsHandle load_ok(std::filesystem::path const& dir) {
    auto h = SettingsHandle::load(dir);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().debug());
    return std::move(*h);
}

// The parser stores a non-negative whole number as unsigned, whereas a patch built in C++ from an
// int holds a signed one; the update cases below use both kinds.
ordered_json patch(char const* text) {
    return ordered_json::parse(text);
}

TEST(SettingsFile, WritesExactPrettyTextAndReadsItBack) {
    struct Case {
        char const* patch;
        char const* text;
    };
    // The first row shows that even an empty patch writes a complete file, as the folder starts
    // without one. The second changes every member from its default and covers the spelling:
    // Polish letters stay unescaped, quotes are escaped, and each list item gets its own line.
    std::vector<Case> const cases = {
        {"{}", kDefaultText},
        {R"({"downloadFolder":"/home/lab/Zdjęcia","autoDownload":true,"autoExtract":false,
            "deleteZipAfterExtract":true,"concurrency":4,"theme":"dark","locale":"pl",
            "selectedLicenses":["12","7"],"printerName":"NK \"PDF\"","printingEnabled":true,
            "autoPrint":true})",
         R"({
  "downloadFolder": "/home/lab/Zdjęcia",
  "autoDownload": true,
  "autoExtract": false,
  "deleteZipAfterExtract": true,
  "concurrency": 4,
  "theme": "dark",
  "locale": "pl",
  "selectedLicenses": [
    "12",
    "7"
  ],
  "printerName": "NK \"PDF\"",
  "printingEnabled": true,
  "autoPrint": true
})"},
    };
    for (auto const& c : cases) {
        TempDir dir;
        auto const h = load_ok(dir.path());
        auto const updated = h.update(patch(c.patch));
        ASSERT_TRUE(updated.has_value()) << updated.error().debug();
        // Three views have to agree: the bytes on disk, the text made from the returned record,
        // and the record a fresh handle loads from the same folder.
        EXPECT_EQ(read_file(dir / "settings.json"), c.text);
        EXPECT_EQ(to_file_text(*updated), c.text);
        EXPECT_EQ(load_ok(dir.path()).get(), *updated);
    }
}

TEST(SettingsLoad, NoFileGivesDefaultsAndCreatesOnlyTheFolder) {
    TempDir dir;
    // None of these nested folders exists yet, so load has to create the whole chain.
    auto const cfg = dir / "a" / "b" / "kesk.nubo.gui";
    auto const h = load_ok(cfg);
    auto const s = h.get();
    EXPECT_EQ(s, Settings{});
    // The defaults are spelled out as well, because the comparison with Settings{} would hold
    // whatever the defaults were.
    EXPECT_FALSE(s.download_folder.has_value());
    EXPECT_TRUE(s.auto_extract);
    EXPECT_EQ(s.concurrency, 3u);
    EXPECT_EQ(s.theme, "system");
    EXPECT_EQ(s.locale, "system");
    EXPECT_TRUE(s.selected_licenses.empty());
    EXPECT_FALSE(s.auto_download || s.delete_zip_after_extract || s.printing_enabled ||
                 s.auto_print || s.printer_name.has_value());
    EXPECT_EQ(h.path(), cfg / "settings.json");
    EXPECT_TRUE(std::filesystem::is_directory(cfg));
    // Loading writes no file; settings.json appears with the first successful update.
    EXPECT_TRUE(names_in(cfg).empty());
}

// One bad member discards the whole file, valid members included. Repeated keys count as bad even
// inside an unknown member, although nlohmann's plain parse accepts them. For concurrency,
// 4294967296 is one more than 32 unsigned bits hold, and 3.0 is refused because it is a
// floating-point number. The byte FF never occurs in UTF-8, and C3 before the closing quote is a
// sequence cut short.
TEST(SettingsLoad, BadFilesGiveDefaultsAndStayUntouched) {
    // Each also sets a valid key, so that a partial read would show.
    std::vector<std::string> const files = {
        "",
        "not json",
        "[]",
        "null",
        R"({"autoDownload":true,"autoPrint":"yes"})",
        R"({"autoDownload":true,"concurrency":3,"concurrency":4})",
        R"({"autoDownload":true,"extra":{"a":1,"a":2}})",
        R"({"autoDownload":true} x)",
        R"({"autoDownload":true}{})",
        "{\"autoDownload\":true,\"theme\":\"\xff\"}",
        "{\"autoDownload\":true,\"theme\":\"caf\xc3\"}",
        R"({"autoDownload":true,"concurrency":-1})",
        R"({"autoDownload":true,"concurrency":1.5})",
        R"({"autoDownload":true,"concurrency":3.0})",
        R"({"autoDownload":true,"concurrency":4294967296})",
        R"({"autoDownload":true,"concurrency":"3"})",
        R"({"autoDownload":true,"theme":null})",
        R"({"autoDownload":true,"locale":5})",
        R"({"autoDownload":true,"downloadFolder":5})",
        R"({"autoDownload":true,"printerName":false})",
        R"({"autoDownload":true,"selectedLicenses":["1",2]})",
        R"({"autoDownload":true,"selectedLicenses":null})",
        R"({"autoDownload":true,"selectedLicenses":"1"})",
    };
    for (auto const& text : files) {
        TempDir dir;
        write_file(dir / "settings.json", text);
        // Bad content is no error: load still returns a usable handle.
        auto const h = load_ok(dir.path());
        EXPECT_EQ(h.get(), Settings{}) << text;
        // The file keeps its text byte for byte, so a slip made by hand can still be corrected
        // until an update rewrites it.
        EXPECT_EQ(read_file(dir / "settings.json"), text);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
    }
}

// Loading treats a folder of that name like unreadable content, whereas an update fails with Io in
// the same situation.
TEST(SettingsLoad, FolderInPlaceOfTheFileGivesDefaults) {
    TempDir dir;
    std::filesystem::create_directory(dir / "settings.json");
    EXPECT_EQ(load_ok(dir.path()).get(), Settings{});
}

TEST(SettingsLoad, ReadsWhatIsThereWithoutClamping) {
    struct Case {
        std::string text;
        Settings expected;
    };
    // Builds an expected record as the defaults plus one change, so each case also checks that the
    // members it does not name keep their defaults.
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    // Values outside the range 1 to 5, which update enforces, are kept when read: 0, 9 and
    // 4294967295, the largest 32-bit number. An empty folder name stays an empty string and does
    // not become null, unknown members are skipped, white space around the object is allowed, and
    // licenses keep their order and duplicates.
    std::vector<Case> const cases = {
        {R"({"concurrency":9,"unknown":[1,{"x":null}]})",
         with([](Settings& s) { s.concurrency = 9; })},
        {R"({"concurrency":0})", with([](Settings& s) { s.concurrency = 0; })},
        {R"({"concurrency":4294967295})", with([](Settings& s) { s.concurrency = 4294967295u; })},
        {R"({"downloadFolder":"","printerName":null})",
         with([](Settings& s) { s.download_folder = ""; })},
        {" \n\t{\"autoPrint\":true,\"locale\":\"\"}\r\n ", with([](Settings& s) {
             s.auto_print = true;
             s.locale = "";
         })},
        {R"({"selectedLicenses":["b","a","b"]})", with([](Settings& s) {
             s.selected_licenses = {"b", "a", "b"};
         })},
    };
    for (auto const& c : cases) {
        TempDir dir;
        write_file(dir / "settings.json", c.text);
        EXPECT_EQ(load_ok(dir.path()).get(), c.expected) << c.text;
    }
}

TEST(SettingsLoad, FailsWithIoWhenAFileBlocksTheFolder) {
    TempDir dir;
    write_file(dir / "cfg", "x");
    // The first target is itself a regular file and the second lies below it, so neither can
    // become a folder. This is where load does fail, unlike with a bad settings file.
    for (auto const& target : {dir / "cfg", dir / "cfg" / "sub"}) {
        auto const h = SettingsHandle::load(target);
        ASSERT_FALSE(h.has_value()) << target;
        EXPECT_EQ(h.error().kind(), AppError::Kind::Io);
    }
    EXPECT_EQ(read_file(dir / "cfg"), "x");
}

// Starts from a file written by hand (compact), so that every rewrite shows.
class SettingsUpdate : public ::testing::Test {
  protected:
    // All four values differ from the defaults, so a silent fall back to the defaults would show
    // as well.
    static constexpr char const* kStart =
        R"({"downloadFolder":"/photos","concurrency":4,"theme":"dark","selectedLicenses":["1","2"]})";

    // The file must be in place before load, or the handle would start from the defaults.
    void SetUp() override {
        write_file(dir_ / "settings.json", kStart);
        handle_.emplace(load_ok(dir_.path()));
        start_ = handle_->get();
    }
    // A const handle is enough even for update, which changes the shared record behind the handle
    // and not the handle itself.
    SettingsHandle const& h() const { return *handle_; }
    std::string file() const { return read_file(dir_ / "settings.json"); }

    TempDir dir_;
    // Optional because it can be loaded only once the file is written; tests that repeat their
    // cases replace it with a freshly loaded one.
    std::optional<SettingsHandle> handle_;
    // The record as loaded, against which the tests check that nothing changed.
    Settings start_;
};

// Guards the fixture: an unreadable start text would load as defaults without any error, and the
// later tests would quietly start from the wrong record.
TEST_F(SettingsUpdate, StartsFromTheLoadedFile) {
    EXPECT_EQ(start_.download_folder, "/photos");
    EXPECT_EQ(start_.concurrency, 4u);
    EXPECT_EQ(start_.selected_licenses, (std::vector<std::string>{"1", "2"}));
}

// Only members named in the patch change, and each is replaced as a whole: licenses 1 and 2
// patched with ["9"] become just 9. Null clears an optional member, while "" is stored as an empty
// string.
TEST_F(SettingsUpdate, MergesTopLevelMembersClampsAndRewritesTheFile) {
    struct Case {
        ordered_json patch;
        std::function<void(Settings&)> change;
    };
    // Concurrency is clamped to 1 to 5: 0 becomes 1, while 9 and 4294967295 become 5. Zero comes
    // twice, once parsed (unsigned) and once built from an int (signed), and both must be taken.
    // Patches that are no object, such as null, a list or a text, succeed and change nothing.
    std::vector<Case> const cases = {
        {patch(R"({"concurrency":0})"), [](Settings& s) { s.concurrency = 1; }},
        {patch(R"({"concurrency":9})"), [](Settings& s) { s.concurrency = 5; }},
        {patch(R"({"concurrency":4294967295})"), [](Settings& s) { s.concurrency = 5; }},
        {ordered_json{{"concurrency", 0}}, [](Settings& s) { s.concurrency = 1; }},
        {patch(R"({"concurrency":1})"), [](Settings& s) { s.concurrency = 1; }},
        {patch(R"({"downloadFolder":null})"), [](Settings& s) { s.download_folder.reset(); }},
        {patch(R"({"downloadFolder":""})"), [](Settings& s) { s.download_folder = ""; }},
        {patch(R"({"selectedLicenses":[]})"), [](Settings& s) { s.selected_licenses.clear(); }},
        {patch(R"({"selectedLicenses":["9"]})"), [](Settings& s) { s.selected_licenses = {"9"}; }},
        {patch(R"({"unknownKey":{"a":1},"autoPrint":true})"),
         [](Settings& s) { s.auto_print = true; }},
        {patch(R"({"theme":"light","locale":"en","printerName":"P"})"),
         [](Settings& s) {
             s.theme = "light";
             s.locale = "en";
             s.printer_name = "P";
         }},
        {ordered_json(), [](Settings&) {}},
        {ordered_json::array({1, 2}), [](Settings&) {}},
        {ordered_json::object(), [](Settings&) {}},
        {ordered_json("text"), [](Settings&) {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.patch.dump());
        // Each case starts from the same state.
        write_file(dir_ / "settings.json", kStart);
        handle_.emplace(load_ok(dir_.path()));
        Settings expected = start_;
        c.change(expected);

        auto const got = h().update(c.patch);
        ASSERT_TRUE(got.has_value()) << got.error().debug();
        EXPECT_EQ(*got, expected);
        EXPECT_EQ(h().get(), expected);
        // Holds for the patches without effect too: the compact start text is replaced by the
        // indented one on every successful update.
        EXPECT_EQ(file(), to_file_text(expected));
        EXPECT_EQ(file().find("unknownKey"), std::string::npos);
    }
}

// Each patch pairs a valid autoPrint with one bad member, so applying the good half would show.
// Numbers that do not fit 32 unsigned bits, such as -1 and 4294967296, are refused, whereas
// 4294967295 fits and is only clamped.
TEST_F(SettingsUpdate, RefusesWrongTypesAndChangesNothing) {
    std::vector<char const*> const patches = {
        R"({"autoPrint":true,"concurrency":-1})",
        R"({"autoPrint":true,"concurrency":"3"})",
        R"({"autoPrint":true,"concurrency":2.5})",
        R"({"autoPrint":true,"concurrency":4294967296})",
        R"({"autoPrint":true,"theme":null})",
        R"({"autoPrint":true,"autoDownload":"true"})",
        R"({"autoPrint":true,"autoExtract":null})",
        R"({"autoPrint":true,"selectedLicenses":[1]})",
        R"({"autoPrint":true,"selectedLicenses":"1"})",
        R"({"autoPrint":true,"printerName":3})",
        R"({"autoPrint":true,"downloadFolder":["/x"]})",
    };
    for (auto const* p : patches) {
        auto const got = h().update(patch(p));
        ASSERT_FALSE(got.has_value()) << p;
        EXPECT_EQ(got.error(), AppError::other("Nieprawidłowe ustawienia.")) << p;
        EXPECT_EQ(h().get(), start_) << p;
        // Equal to the compact start text, so the file was not even rewritten with the same
        // values.
        EXPECT_EQ(file(), kStart) << p;
    }
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsUpdate, FolderInPlaceOfTheFileFailsWithIoAndKeepsMemory) {
    std::filesystem::remove(dir_ / "settings.json");
    // A folder with something in it can neither be replaced by a file nor be removed by a plain
    // remove, so the new settings cannot take its place.
    std::filesystem::create_directories(dir_ / "settings.json" / "inside");

    auto const got = h().update(patch(R"({"autoPrint":true})"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(h().get(), start_);
    // The temporary file is gone too.
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"settings.json"});

    // A failed write leaves the handle usable: once the obstacle is gone, the same patch goes
    // through on the same handle.
    std::filesystem::remove_all(dir_ / "settings.json");
    auto const again = h().update(patch(R"({"autoPrint":true})"));
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    EXPECT_TRUE(h().get().auto_print);
    EXPECT_EQ(file(), to_file_text(*again));
}

// Only load creates the folder. An update that finds it missing reports the failure and keeps the
// old record in memory.
TEST_F(SettingsUpdate, RemovedFolderFailsWithIo) {
    std::filesystem::remove_all(dir_.path());
    auto const got = h().update(patch(R"({"autoPrint":true})"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(h().get(), start_);
    std::filesystem::create_directory(dir_.path());  // for TempDir's clean-up
}

// A change made through one copy must be visible through the other; with separate records, each
// would later write its own stale values over the other's.
TEST_F(SettingsUpdate, CopiesOfTheHandleShareOneRecord) {
    SettingsHandle const copy = h();
    ASSERT_TRUE(copy.update(patch(R"({"theme":"light"})")).has_value());
    EXPECT_EQ(h().get().theme, "light");
}

// Each patch sets a different member to a value other than the starting one. If two updates read
// the same old record and wrote one after the other, the first one's member would fall back to its
// start value and be caught below.
TEST_F(SettingsUpdate, ConcurrentUpdatesLoseNoPatch) {
    std::vector<char const*> const patches = {
        R"({"autoDownload":true})",
        R"({"autoExtract":false})",
        R"({"deleteZipAfterExtract":true})",
        R"({"concurrency":2})",
        R"({"theme":"light"})",
        R"({"locale":"pl"})",
        R"({"selectedLicenses":["5"]})",
        R"({"printerName":"P"})",
        R"({"printingEnabled":true})",
        R"({"autoPrint":true})",
        R"({"downloadFolder":null})",
    };
    for (int round = 0; round < 3; ++round) {
        write_file(dir_ / "settings.json", kStart);
        handle_.emplace(load_ok(dir_.path()));
        // Holds every thread until the last has arrived, so that the updates really overlap.
        std::latch go(static_cast<std::ptrdiff_t>(patches.size()));
        std::vector<std::thread> threads;
        for (auto const* p : patches) {
            // The pointer is captured by value because the loop variable moves on before the
            // thread may run; the rest, the latch included, is used by reference and must outlive
            // the join.
            threads.emplace_back([&, p] {
                go.arrive_and_wait();
                EXPECT_TRUE(h().update(patch(p)).has_value());
            });
        }
        for (auto& t : threads) t.join();

        auto const s = h().get();
        EXPECT_TRUE(s.auto_download && !s.auto_extract && s.delete_zip_after_extract &&
                    s.printing_enabled && s.auto_print);
        EXPECT_EQ(s.concurrency, 2u);
        EXPECT_EQ(s.theme, "light");
        EXPECT_EQ(s.locale, "pl");
        EXPECT_EQ(s.selected_licenses, std::vector<std::string>{"5"});
        EXPECT_EQ(s.printer_name, "P");
        EXPECT_FALSE(s.download_folder.has_value());
        // The file has to match memory as well, so the last write must carry the whole merged
        // record and not an older one.
        EXPECT_EQ(parse(file()), s);
        EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"settings.json"});
    }
}

TEST_F(SettingsUpdate, StepSeesTheCheckedRecordBeforeItIsWritten) {
    Settings seen_before, seen_after, visible_during;
    std::string file_during;
    // The step runs between the check and the write. It gets the old record and the new one
    // already clamped, 9 having become 5, which is the very record that update returns.
    auto const got = h().update(patch(R"({"concurrency":9,"autoDownload":true})"),
                                [&](Settings const& before, Settings const& after) -> Status {
                                    seen_before = before;
                                    seen_after = after;
                                    // Reading the handle inside a step is allowed: get does not
                                    // wait for the lock that update holds, and it still answers
                                    // with the old record.
                                    visible_during = h().get();
                                    file_during = file();
                                    return {};
                                });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(seen_before, start_);
    EXPECT_EQ(seen_after, *got);
    EXPECT_EQ(seen_after.concurrency, 5u);
    EXPECT_TRUE(seen_after.auto_download);
    EXPECT_EQ(visible_during, start_);
    EXPECT_EQ(file_during, kStart);
}

// The step can veto the update: its error comes back unchanged, and neither memory nor the file
// has moved by then.
TEST_F(SettingsUpdate, FailedStepWritesAndPublishesNothing) {
    auto const got = h().update(patch(R"({"autoDownload":true})"),
                                [](Settings const&, Settings const&) -> Status {
                                    return fail(AppError::db("database is locked"));
                                });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AppError::db("database is locked"));
    EXPECT_EQ(h().get(), start_);
    EXPECT_EQ(file(), kStart);

    // A refused patch never reaches the step.
    bool ran = false;
    auto const refused =
        h().update(patch(R"({"theme":null})"), [&](Settings const&, Settings const&) -> Status {
            ran = true;
            return {};
        });
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(ran);
}

TEST_F(SettingsUpdate, StepsNeverOverlapAndGetDoesNotWaitForThem) {
    // One update holds its step until released; get() must still answer at once.
    std::promise<void> entered, release;
    auto release_f = release.get_future().share();
    // A real thread is required. With the default policy the call might be deferred until its
    // result is asked for, and the wait for the step below would never end.
    auto holder = std::async(std::launch::async, [&] {
        return h().update(patch(R"({"theme":"light"})"), [&](Settings const&, Settings const&) {
            entered.set_value();
            release_f.wait();
            return Status{};
        });
    });
    // From here on the first update is known to be inside its step and to hold the lock.
    entered.get_future().wait();
    auto reader = std::async(std::launch::async, [&] { return h().get(); });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), start_);

    // A second update waits for the first one's lock: its step cannot start yet.
    std::atomic<bool> second_ran{false};
    auto second = std::async(std::launch::async, [&] {
        return h().update(patch(R"({"locale":"pl"})"),
                          [&](Settings const& before, Settings const&) {
                              second_ran = true;
                              // The second update merges into the result of the first, so it must
                              // take its starting record after getting the lock and not when it
                              // was called.
                              EXPECT_EQ(before.theme, "light");
                              return Status{};
                          });
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(second_ran.load());
    // Must come before either result is fetched: the first update waits for this signal and the
    // second for the first.
    release.set_value();
    ASSERT_TRUE(holder.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    EXPECT_TRUE(second_ran.load());
    EXPECT_EQ(h().get().theme, "light");
    EXPECT_EQ(h().get().locale, "pl");
}

using ResolvedLocale = test::LocaleEnv;

// Only the exact word "system" looks at the environment; "System", the empty string and any other
// value come back as they are. For "system", a language beginning with pl in either case gives pl,
// and everything else gives en, an unset LANG and C included.
TEST_F(ResolvedLocale, FollowsTheSystemOnlyForSystem) {
    struct Case {
        char const* locale;
        char const* lang;  // nullptr: unset
        char const* expected;
    };
    std::vector<Case> const cases = {
        {"system", "pl_PL.UTF-8", "pl"}, {"system", "PL_pl", "pl"}, {"system", "en_US.UTF-8", "en"},
        {"system", "de_DE", "en"},       {"system", nullptr, "en"}, {"system", "C", "en"},
        {"de", "pl_PL.UTF-8", "de"},     {"", "pl_PL", ""},         {"System", "pl_PL", "System"},
        {"pl", "en_US", "pl"},
    };
    for (auto const& c : cases) {
        if (c.lang) {
            ::setenv("LANG", c.lang, 1);
        } else {
            ::unsetenv("LANG");
        }
        Settings s;
        s.locale = c.locale;
        EXPECT_EQ(resolved_locale(s), c.expected)
            << "locale=" << c.locale << " LANG=" << (c.lang ? c.lang : "-");
    }
    ::unsetenv("LANG");
    ::setenv("LANGUAGE", "pl_PL:en", 1);
    // With LANG unset, LANGUAGE decides by the first entry of its colon-separated list: pl_PL:en
    // gives pl.
    EXPECT_EQ(resolved_locale(Settings{}), "pl");
}

// The page resolves "system" from the web view's first language by the same prefix rule.
TEST_F(ResolvedLocale, TheWebViewsLanguageResolvesAsTheBackendResolvesSystem) {
    // The names probe the edges of the prefix: pl1 and plx_PL begin with pl, whereas polish begins
    // with po and p is too short.
    for (char const* lang : {"pl_PL.UTF-8", "PL_pl", "pl", "polish", "Polish", "pl1", "plx_PL",
                             "pl_PL_extra", "de_DE", "deutsch", "english", "C", "p"}) {
        ::setenv("LANG", lang, 1);
        // Taking the first entry relies on the list having one for every LANG tried here, even C.
        auto const page_language = platform::locale::web_view_languages().front();
        std::string lower = page_language;
        // The cast is needed because std::tolower is undefined for negative values, which a plain
        // char may hold.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.starts_with("pl") ? "pl" : "en", resolved_locale(Settings{}))
            << "LANG=" << lang << " web view: " << page_language;
    }
}

}  // namespace
}  // namespace nk::settings
