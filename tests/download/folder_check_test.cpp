/*
 * Tests the writability check of a download folder and the removal of stale partial downloads on
 * real temporary folders. The probe tests look both at the answer and at what stays on disk, and
 * one makes the probe hang on a FIFO. The cleanup tests backdate entries with age() first, since
 * modification time decides what goes, and then compare what is left. The last test goes through
 * the manager, which picks the folder to clean from the settings.
 */
#include "download/folder_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download/pipeline_fixture.hpp"
#include "support/temp_dir.hpp"

namespace nk::download {
namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no set order. It lists one level only, and a link appears
// under its own name.
std::vector<std::string> entries(fs::path const& dir) {
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Sets the entry's own modification time (a link itself, not its target) to `age` ago.
void age(fs::path const& p, std::chrono::seconds age) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    // A fatal assertion needs a function returning void, and it ends only this helper: the calling
    // test runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(FolderProbe, AnswersWhetherAFileCanBeWrittenAndLeavesNothing) {
    test::TempDir tmp;
    test::write_file(tmp / "plik", "x");
    fs::create_directories(tmp / "stary-test");
    // A probe file left by an earlier run must not make the folder look unwritable, and it must be
    // gone afterwards.
    test::write_file(tmp / "stary-test" / folder_check::kProbeFile, "old");
    // The folder itself can be written, but a subfolder holds the probe's name, so the probe file
    // cannot be opened for writing and the answer is false.
    fs::create_directories(tmp / "katalog-testu" / folder_check::kProbeFile);
    fs::create_directories(tmp / "pusty");
    fs::create_symlink(tmp / "pusty", tmp / "link");

    struct Case {
        char const* what;
        fs::path path;
        bool expected;
    };
    std::vector<Case> const cases = {
        {"missing", tmp / "brak", false},
        {"a regular file", tmp / "plik", false},
        {"empty path", fs::path(), false},
        {"writable folder", tmp / "pusty", true},
        {"link to a folder", tmp / "link", true},
        {"old probe file", tmp / "stary-test", true},
        {"probe name taken by a folder", tmp / "katalog-testu", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(folder_check::probe(c.path), c.expected) << c.what;
        // The variant with a time limit must agree with the bare probe. Running second on the same
        // folder, it also shows that the first probe left nothing in its way.
        EXPECT_EQ(folder_check::is_available(c.path.string()), c.expected) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(tmp / "pusty"));
    EXPECT_TRUE(fs::is_empty(tmp / "stary-test"));
    // Probing a missing folder must not create it.
    EXPECT_FALSE(fs::exists(tmp / "brak"));
    EXPECT_EQ(test::read_file(tmp / "plik"), "x");
}

TEST(FolderProbe, HungProbeCountsAsUnavailableAfterTheLimit) {
    test::TempDir tmp;
    // Opening a FIFO for writing blocks until someone reads it: a folder that never answers.
    auto const fifo = tmp / folder_check::kProbeFile;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto const started = std::chrono::steady_clock::now();
    EXPECT_FALSE(folder_check::is_available(tmp.path().string(), std::chrono::milliseconds(300)));
    auto const took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the limit was really waited out, the upper one that the caller
    // did not stay stuck behind the blocked open.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));

    // Let the abandoned probe finish.
    int const fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Opening the read end releases the blocked writer. The pause keeps that end open while the
    // probe finishes, before the temporary folder is removed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
}

TEST(PartialCleanup, RemovesOnlyFilesOlderThanAnHour) {
    test::TempDir tmp;
    auto const dir = tmp / ".nk-partial";
    fs::create_directories(dir / "stary-katalog");
    test::write_file(dir / "swiezy.zip.part", "a");
    test::write_file(dir / "prawie.zip.part", "b");
    test::write_file(dir / "stary.zip.part", "c");
    fs::create_symlink(tmp / "cel", dir / "stary-link");
    test::write_file(tmp / "cel", "target");
    // One second short of the hour, so it stays, while 3601 seconds is past it and goes. The
    // cleanup has to run within that second of margin.
    age(dir / "prawie.zip.part", std::chrono::seconds(3599));
    age(dir / "stary.zip.part", std::chrono::seconds(3601));
    // Far past the limit at 25 hours, yet kept, because folders are not removed whatever their
    // age.
    age(dir / "stary-katalog", std::chrono::seconds(90000));
    age(dir / "stary-link", std::chrono::seconds(90000));

    folder_check::cleanup_partials(dir);

    EXPECT_EQ(entries(dir),
              (std::vector<std::string>{"prawie.zip.part", "stary-katalog", "swiezy.zip.part"}));
    EXPECT_EQ(test::read_file(tmp / "cel"), "target");  // the link went, not its target

    folder_check::cleanup_partials(tmp / "brak");  // nothing to list: nothing happens

    // A partial folder that is a link to another folder is left alone.
    fs::create_directories(tmp / "gdzie-indziej");
    test::write_file(tmp / "gdzie-indziej" / "zdjecie.jpg", "z");
    age(tmp / "gdzie-indziej" / "zdjecie.jpg", std::chrono::hours(5));
    fs::create_directory_symlink(tmp / "gdzie-indziej", tmp / "link-partial");
    folder_check::cleanup_partials(tmp / "link-partial");
    EXPECT_TRUE(fs::exists(tmp / "gdzie-indziej" / "zdjecie.jpg"));
}

TEST(PartialCleanup, ManagerCleansThePartialFolderOfTheDownloadFolderOnly) {
    {
        // No folder set: stale partials in the folder that once was, or in the working
        // folder (an empty path joined with ".nk-partial"), are left alone.
        testing::Pipeline p({.with_folder = false});
        auto const cwd = fs::current_path();
        // The working folder belongs to the whole process, so it is put back right after the call,
        // before the temporary folder it points to is deleted at the end of the block.
        fs::current_path(p.tmp.path());
        for (auto const& dir : {p.downloads / ".nk-partial", p.tmp / ".nk-partial"}) {
            fs::create_directories(dir);
            test::write_file(dir / "a.zip.part", "x");
            age(dir / "a.zip.part", std::chrono::hours(2));
        }
        p.manager.cleanup_partials();
        fs::current_path(cwd);
        EXPECT_TRUE(fs::exists(p.downloads / ".nk-partial" / "a.zip.part"));
        EXPECT_TRUE(fs::exists(p.tmp / ".nk-partial" / "a.zip.part"));
        EXPECT_TRUE(p.emitter->events().empty());
    }
    testing::Pipeline p;
    p.manager.cleanup_partials();  // no partial folder yet
    fs::create_directories(p.downloads / ".nk-partial");
    test::write_file(p.downloads / ".nk-partial" / "a.zip.part", "x");
    // Just as old and with the same ending, but directly in the download folder, so the cleanup
    // must not touch it.
    test::write_file(p.downloads / "b.zip.part", "y");
    age(p.downloads / ".nk-partial" / "a.zip.part", std::chrono::hours(2));
    age(p.downloads / "b.zip.part", std::chrono::hours(2));

    p.manager.cleanup_partials();

    EXPECT_TRUE(fs::is_empty(p.downloads / ".nk-partial"));
    EXPECT_TRUE(fs::exists(p.downloads / "b.zip.part"));
}

}  // namespace
}  // namespace nk::download
