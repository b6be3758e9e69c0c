/*
 * Tests how an unpacked order gets from the partial folder into the download folder.
 * placing::plan() compares the two trees without changing either and says whether the files fit;
 * placing::move() then carries out that plan, so the tests call them in this order and move only
 * when it fits. The tests also cover conflicts, links, numbered names and the staging folders that
 * Placing holds and sweeps. The last two cover leases, which let one holder at a time use a path.
 */
#include "download/placing.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"

namespace nk::download {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Every entry below `dir`: files with their content, folders as "<folder>", links as "<link>".
std::map<std::string, std::string> contents(fs::path const& dir) {
    std::map<std::string, std::string> out;
    // With the error code a missing folder gives an empty map and not an exception.
    std::error_code ec;
    for (auto const& e : fs::recursive_directory_iterator(dir, ec)) {
        auto const rel = fs::relative(e.path(), dir).string();
        // Links are tested first because is_directory() follows them: a link to a folder would
        // otherwise be listed as a folder.
        if (e.is_symlink()) {
            out[rel] = "<link>";
        } else if (e.is_directory()) {
            out[rel] = "<folder>";
        } else {
            out[rel] = read_file(e.path());
        }
    }
    return out;
}

// The reverse of contents(): "<folder>" makes an empty folder, and other text becomes a file with
// its parent folders. Links cannot be made this way.
void write_tree(fs::path const& dir, std::map<std::string, std::string> const& files) {
    fs::create_directories(dir);
    for (auto const& [rel, content] : files) {
        if (content == "<folder>") {
            fs::create_directories(dir / rel);
        } else {
            fs::create_directories((dir / rel).parent_path());
            write_file(dir / rel, content);
        }
    }
}

// An unpacked folder compared with what the order's folder holds, and what moving it makes.
TEST(Placing, AnUnpackingMovesInOnlyWhereItFits) {
    struct Case {
        char const* what;
        std::map<std::string, std::string> there;  // the order's folder before; empty: absent
        // When true, the plan is told which files already belong to the row, and those may be
        // replaced even if their content differs.
        bool replace;
        bool fits;
        // Left empty in rows that do not fit, since the loop skips the move for them.
        std::map<std::string, std::string> after;  // the order's folder after the move
    };
    // The empty folder is there on purpose: it has to arrive too, though no file leads to it.
    std::map<std::string, std::string> const staged = {
        {"a.jpg", "A"}, {"sub/b.jpg", "B"}, {"pusty", "<folder>"}};
    std::vector<Case> const cases = {
        {"no folder yet",
         {},
         false,
         true,
         {{"a.jpg", "A"}, {"sub", "<folder>"}, {"sub/b.jpg", "B"}, {"pusty", "<folder>"}}},
        {"other files beside",
         {{"c.jpg", "C"}, {"sub/d.jpg", "D"}},
         false,
         true,
         {{"a.jpg", "A"},
          {"c.jpg", "C"},
          {"sub", "<folder>"},
          {"sub/b.jpg", "B"},
          {"sub/d.jpg", "D"},
          {"pusty", "<folder>"}}},
        {"the same files",
         {{"a.jpg", "A"}, {"sub/b.jpg", "B"}},
         false,
         true,
         {{"a.jpg", "A"}, {"sub", "<folder>"}, {"sub/b.jpg", "B"}, {"pusty", "<folder>"}}},
        {"a file of other content", {{"sub/b.jpg", "inne"}}, false, false, {}},
        {"a file of other content, same size", {{"a.jpg", "X"}}, false, false, {}},
        {"a file of other content in the row's own folder",
         {{"sub/b.jpg", "stare, dłuższe"}},
         true,
         true,
         {{"a.jpg", "A"}, {"sub", "<folder>"}, {"sub/b.jpg", "B"}, {"pusty", "<folder>"}}},
        {"a folder where a file must be", {{"a.jpg", "<folder>"}}, true, false, {}},
        {"a file where a folder must be", {{"sub", "plik"}}, true, false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto const root = dir / "pobrane";
        auto const unpacked = dir / "partial" / "row" / "zamowienie";
        write_tree(unpacked, staged);
        fs::create_directories(root);
        if (!c.there.empty()) write_tree(root / "zamowienie", c.there);
        auto const before = contents(root);

        // Paths relative to the order's folder. Ownership covers content only: "sub/b.jpg" may be
        // overwritten, but a folder in the place of "a.jpg", or a file in the place of "sub",
        // still makes the plan unfit.
        std::set<std::string> const own = {"a.jpg", "sub/b.jpg"};
        auto const plan = placing::plan(unpacked, root, "zamowienie", {c.replace ? &own : nullptr});
        ASSERT_TRUE(plan) << plan.error().debug();
        EXPECT_EQ(plan->fits, c.fits);
        // Whole means that the order's folder is not there yet, so there is nothing to merge with.
        EXPECT_EQ(plan->whole, c.there.empty());
        EXPECT_EQ(contents(root), before);  // planning changes nothing
        if (!plan->fits) continue;
        ASSERT_TRUE(placing::move(unpacked, root, "zamowienie", *plan));
        EXPECT_EQ(contents(root / "zamowienie"), c.after);
    }
}

// A file already there with the same content is left as it is, not written again.
TEST(Placing, AFileOfTheSameContentKeepsItsPlace) {
    TempDir dir;
    auto const root = dir / "pobrane";
    auto const unpacked = dir / "partial" / "row" / "zamowienie";
    write_tree(unpacked, {{"a.jpg", "A"}});
    write_tree(root / "zamowienie", {{"a.jpg", "A"}});
    struct stat before {};
    ASSERT_EQ(::stat((root / "zamowienie/a.jpg").c_str(), &before), 0);

    auto const plan = placing::plan(unpacked, root, "zamowienie", {});
    ASSERT_TRUE(plan && plan->fits);
    ASSERT_TRUE(placing::move(unpacked, root, "zamowienie", *plan));
    struct stat after {};
    ASSERT_EQ(::stat((root / "zamowienie/a.jpg").c_str(), &after), 0);
    // The same inode means the old file is still in place; moving the unpacked one over it would
    // have brought a new inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// A link in the order's folder is never followed, neither to compare nor to write.
TEST(Placing, LinksInTheOrdersFolderAreNotFollowed) {
    // Owning the file must not change the answer: with ownership, following the link would allow
    // overwriting a file outside the download folder.
    for (bool const replace : {false, true}) {
        SCOPED_TRACE(replace ? "own folder" : "shared folder");
        TempDir dir;
        auto const root = dir / "pobrane";
        auto const unpacked = dir / "partial" / "row" / "zamowienie";
        write_tree(unpacked, {{"sub/b.jpg", "B"}});
        write_tree(dir / "elsewhere", {{"b.jpg", "cenne"}});
        fs::create_directories(root / "zamowienie");
        // Through this link "sub/b.jpg" would lead to a file with other content, outside the
        // order's folder.
        fs::create_symlink(dir / "elsewhere", root / "zamowienie" / "sub");

        std::set<std::string> const own = {"sub/b.jpg"};
        auto const plan = placing::plan(unpacked, root, "zamowienie", {replace ? &own : nullptr});
        ASSERT_TRUE(plan);
        EXPECT_FALSE(plan->fits);
        EXPECT_EQ(read_file(dir / "elsewhere" / "b.jpg"), "cenne");
    }
}

TEST(Placing, NumberedNamesFitAFileName) {
    // Number 1 is the plain name; a suffix first appears with 2.
    EXPECT_EQ(placing::numbered("wspolny", 1), "wspolny");
    EXPECT_EQ(placing::numbered("wspolny", 2), "wspolny (2)");
    // 126 two-byte letters: cut on a letter's boundary, never inside one.
    std::string long_name;
    // The name has 252 bytes and " (12)" needs 5, two more than the 255 allowed. Dropping one
    // letter gives 250 + 5 = 255.
    for (int i = 0; i < 126; ++i) long_name += "ż";
    auto const cut = placing::numbered(long_name, 12);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_TRUE(cut.ends_with(" (12)"));
    // Without the five bytes of the suffix an even count must remain, since each letter takes two
    // bytes.
    EXPECT_EQ((cut.size() - 5) % 2, 0u);
}

// What an unpacking left in its row's folder goes when the row unpacks again, and with the
// partial cleanup unless an unpacking holds it.
TEST(Placing, LeftoversGoWithTheNextUnpackingAndWithTheSweep) {
    TempDir dir;
    auto const partial = dir / ".nk-partial";
    write_tree(partial / "unpack-aaa", {{"zamowienie/IMG_1.jpg", "pół"}});
    write_tree(partial / "unpack-bbb", {{"zamowienie/IMG_2.jpg", "pół"}});
    // No unpacking claims this one, so the sweep has to remove it, although it was written only a
    // moment ago.
    write_tree(partial / "unpack-ccc", {{"zamowienie/IMG_3.jpg", "pół"}});
    write_file(partial / "zip.zip.part", "pobierane");
    Placing placing;
    {
        auto const a = placing.stage(partial, "unpack-aaa", {});
        ASSERT_TRUE(a) << a.error().debug();
        // Staging emptied the folder: the half-written picture from the earlier run is gone before
        // new files arrive.
        EXPECT_TRUE(fs::is_empty(a->path()));
        auto const b = placing.stage(partial, "unpack-bbb", {});
        ASSERT_TRUE(b);
        // Stands for work in progress: the sweep below must keep both the folder and this file
        // while `b` is held.
        write_file(b->path() / "nowy.jpg", "w toku");

        // Removes only the unclaimed unpacking folder. The partial archive is new and stays as
        // well.
        placing.sweep(partial);
        EXPECT_EQ(contents(partial),
                  (std::map<std::string, std::string>{{"unpack-aaa", "<folder>"},
                                                      {"unpack-bbb", "<folder>"},
                                                      {"unpack-bbb/nowy.jpg", "w toku"},
                                                      {"zip.zip.part", "pobierane"}}));
    }
    // Leaving the block ended both stages, and their folders went with them, including the one
    // that still had a file in it.
    EXPECT_EQ(contents(partial),
              (std::map<std::string, std::string>{{"zip.zip.part", "pobierane"}}));
}

TEST(Leases, ASecondLeaseOfAHeldPathWaitsUntilTheFirstGoes) {
    Leases leases;
    auto first = leases.acquire("/d/a.zip", {});
    ASSERT_TRUE(first);

    // Another path is free at once.
    EXPECT_TRUE(leases.acquire("/d/b.zip", {}));

    // Atomic because the waiting thread writes it while this one reads it.
    std::atomic<bool> got{false};
    auto const waiter = platform::spawn([&](std::stop_token) {
        // The lease lives only until the lambda returns, so the path is free again once the waiter
        // has been joined.
        auto second = leases.acquire("/d/a.zip", {});
        got = second.has_value();
    });
    // The join has to time out: a waiter that ends within 100 milliseconds did not wait for the
    // held path.
    EXPECT_FALSE(waiter.join_for(std::chrono::milliseconds(100)));
    EXPECT_FALSE(got);
    first.reset();
    EXPECT_TRUE(waiter.join_for(std::chrono::seconds(10)));
    EXPECT_TRUE(got);
    // The second lease is gone too: the path is free.
    EXPECT_TRUE(leases.acquire("/d/a.zip", {}));
}

TEST(Leases, AStopEndsTheWaitWithoutALease) {
    Leases leases;
    // The empty stop token can never be triggered, so an acquire with it waits as long as it
    // takes.
    auto held = leases.acquire("/d/a.zip", {});
    ASSERT_TRUE(held);

    std::stop_source already;
    already.request_stop();
    // Nobody holds this path, so the refusal comes from the stop alone: a stop requested
    // beforehand wins even over a free path.
    EXPECT_FALSE(leases.acquire("/d/b.zip", already.get_token()));

    // Starts as true, so that reading false later proves the acquire returned without a lease and
    // not that the thread never got there.
    std::atomic<bool> got{true};
    auto const waiter = platform::spawn(
        [&](std::stop_token stop) { got = leases.acquire("/d/a.zip", stop).has_value(); });
    EXPECT_FALSE(waiter.join_for(std::chrono::milliseconds(50)));
    // The abort reaches the waiter through the stop token that spawn() passed to it; the path is
    // still held, so nothing else could end the wait.
    waiter.abort();
    EXPECT_TRUE(waiter.join_for(std::chrono::seconds(10)));
    EXPECT_FALSE(got);
    // The refused wait took nothing: the path is free once the holder lets go.
    held.reset();
    EXPECT_TRUE(leases.acquire("/d/a.zip", {}));
}

}  // namespace
}  // namespace nk::download
