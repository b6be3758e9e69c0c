/*
 * Checks that the threaded ReadAhead delivers the same contents and errors as opening and reading
 * the entries one by one. A test writes an archive into a temporary folder, opens it and drives a
 * ReadAhead through open() and then next(), where an empty piece ends the entry. The plain
 * reader's outcomes serve as the reference. The last two tests look at the process itself, taking
 * its thread count and resident memory from /proc.
 */
#include "platform/zip_ahead.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace nk::platform::zip {
namespace {

using nk::test::compressible_text;
using nk::test::deflate_raw;
using nk::test::open_zip;
using nk::test::TempDir;
using nk::test::write_zip;
using nk::test::ZipEntry;

namespace fs = std::filesystem;

// What one entry gives a reader: the open failure, or the content and the failure after it.
struct Outcome {
    // When this is set, nothing was read, so content is empty and read_error unset.
    std::optional<std::string> open_error;
    // Bytes delivered before a failure stay here, so both ways of reading must also fail after the
    // same number of bytes.
    std::string content;
    std::optional<std::string> read_error;
    // The comparison covers the error texts too: a failure inside a worker must be reported in the
    // same words as by the plain reader.
    bool operator==(Outcome const&) const = default;
};

// Gives the content by its size alone, as entries here can exceed a whole window and would swamp
// the failure message.
std::string describe(Outcome const& o) {
    return fmt::format("open_error={} content={} bytes read_error={}", o.open_error.value_or("-"),
                       o.content.size(), o.read_error.value_or("-"));
}

// Builds the reference: each entry is read on the calling thread until a read returns zero bytes
// or an error, and a failed entry does not stop the loop.
std::vector<Outcome> read_plainly(Archive const& archive) {
    std::vector<Outcome> out;
    std::string buf(ReadAhead::kChunk, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i) {
        Outcome o;
        auto reader = archive.open_entry(i);
        if (!reader) {
            o.open_error = reader.error();
        } else {
            for (;;) {
                auto const got = reader->read(buf.data(), buf.size());
                if (!got) {
                    o.read_error = got.error();
                    break;
                }
                if (*got == 0) break;
                o.content.append(buf.data(), *got);
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

// Mirrors read_plainly through one ReadAhead, opening the entries in ascending order and draining
// each before the next. The object is reused after a failed open() or next(), so a bad entry must
// not disturb the ones behind it.
std::vector<Outcome> read_ahead(Archive const& archive, unsigned threads) {
    std::vector<Outcome> out;
    ReadAhead ahead(archive, threads);
    for (std::size_t i = 0; i < archive.size(); ++i) {
        Outcome o;
        if (auto opened = ahead.open(i); !opened) {
            o.open_error = opened.error();
        } else {
            for (;;) {
                auto const piece = ahead.next();
                if (!piece) {
                    o.read_error = piece.error();
                    break;
                }
                // An empty piece is the end of the entry, the counterpart of the zero count in
                // read_plainly.
                if (piece->empty()) break;
                o.content.append(reinterpret_cast<char const*>(piece->data()), piece->size());
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

Archive open_archive(fs::path const& path) {
    auto archive = open_zip(path);
    EXPECT_TRUE(archive) << archive.error();
    return std::move(*archive);
}

TEST(ReadAhead, GivesEveryEntryAsTheReaderDoesWhateverTheThreads) {
    std::size_t const big = ReadAhead::kEntryWindow + ReadAhead::kChunk + 12345;  // must wait
    std::string const good = compressible_text(1000, 'g');
    std::string const deflated_good = deflate_raw(good);
    struct Case {
        char const* label;
        std::vector<ZipEntry> entries;
    };
    std::vector<Case> cases = {
        {"many small entries of every kind",
         {{.name = "a.txt", .content = compressible_text(5000, 'a'), .method = 8},
          {.name = "dir/", .content = ""},
          {.name = "empty.txt", .content = ""},
          {.name = "b.txt", .content = compressible_text(70000, 'b'), .method = 93},
          {.name = "c.txt", .content = compressible_text(300000, 'c'), .method = 0},
          {.name = "d.txt", .content = compressible_text(2, 'd'), .method = 95},
          {.name = "e.txt", .content = compressible_text(400000, 'e'), .method = 8}}},
        {"entries larger than the window",
         {{.name = "big1", .content = compressible_text(big, 'x'), .method = 8},
          {.name = "small", .content = "s"},
          {.name = "big2", .content = compressible_text(big, 'y'), .method = 0},
          {.name = "big3", .content = compressible_text(big, 'z'), .method = 8}}},
        {"failures in the middle and the entries after them",
         {{.name = "ok1", .content = compressible_text(600000, '1'), .method = 8},
          {.name = "bad crc", .content = compressible_text(900000, '2'), .method = 8, .crc = 1234},
          {.name = "unknown method", .content = good, .method = 77, .payload = good},
          {.name = "encrypted", .content = good, .method = 8, .flags = 1, .payload = deflated_good},
          {.name = "short", .content = good, .method = 8, .declared_size = good.size() + 7},
          {.name = "broken deflate", .content = good, .method = 8, .payload = "\xff\xff\xff"},
          {.name = "ok2", .content = compressible_text(500000, '3'), .method = 8}}},
    };
    // One archive object serves the plain pass and all three threaded passes, so the outcomes
    // differ only if the way of reading does.
    for (auto const& c : cases) {
        TempDir dir;
        write_zip(dir / "t.zip", c.entries);
        Archive const archive = open_archive(dir / "t.zip");
        auto const plain = read_plainly(archive);
        // One thread means no worker at all, two share the entries, and eight are more than the
        // seven entries of the largest case.
        for (unsigned const threads : {1U, 2U, 8U}) {
            auto const ahead = read_ahead(archive, threads);
            // Stops here on a mismatch, since the loop below indexes both vectors by the same i.
            ASSERT_EQ(ahead.size(), plain.size());
            for (std::size_t i = 0; i < plain.size(); ++i) {
                EXPECT_EQ(ahead[i], plain[i])
                    << c.label << ", " << threads << " threads, entry " << i << ": "
                    << describe(ahead[i]) << " instead of " << describe(plain[i]);
            }
        }
    }
}

TEST(ReadAhead, SkippingAndLeavingEarlyEndCleanly) {
    TempDir dir;
    std::vector<ZipEntry> entries;
    // Entries 0, 3, 6 and 9 hold two windows of text, so a worker cannot finish them unread; the
    // others are 1000 bytes.
    for (int i = 0; i < 12; ++i) {
        entries.push_back(
            {.name = fmt::format("f{}", i),
             .content = compressible_text(i % 3 == 0 ? 2 * ReadAhead::kEntryWindow : 1000,
                                          static_cast<char>('a' + i)),
             .method = 8});
    }
    write_zip(dir / "t.zip", entries);
    Archive const archive = open_archive(dir / "t.zip");
    auto const plain = read_plainly(archive);

    // Entries passed over (with their workers blocked on a full window) do not hold up later
    // ones; the object ends while workers wait or decode.
    for (std::size_t const leave_after : {0UL, 4UL, 11UL}) {
        ReadAhead ahead(archive, 4);
        // The step of 3 visits just the large entries: leave_after 0 opens entry 0, 4 opens 0 and
        // 3, and 11 opens 0, 3, 6 and 9.
        for (std::size_t i = 0; i <= leave_after; i += 3) {
            ASSERT_TRUE(ahead.open(i));
            // A single piece is taken and the rest abandoned, either by the next open() or by the
            // destructor at the end of the round.
            auto const piece = ahead.next();
            ASSERT_TRUE(piece);
            EXPECT_EQ(std::string(reinterpret_cast<char const*>(piece->data()), piece->size()),
                      plain[i].content.substr(0, piece->size()))
                << "entry " << i;
        }
    }
}

// Threads of this process, from the kernel's list.
std::size_t thread_count() {
    // The kernel keeps one directory per live thread there.
    std::size_t n = 0;
    for ([[maybe_unused]] auto const& t : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(ReadAhead, RunsNoMoreWorkersThanAskedOrThanEntries) {
    TempDir dir;
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 6; ++i) entries.push_back({.name = fmt::format("f{}", i), .content = "x"});
    write_zip(dir / "t.zip", entries);
    Archive const archive = open_archive(dir / "t.zip");
    struct Case {
        unsigned threads;
        std::size_t started;
    };
    // Asking for 0 or 1 starts no worker, and 64 is cut to the six entries.
    for (auto const c : {Case{0, 0}, Case{1, 0}, Case{2, 2}, Case{4, 4}, Case{64, 6}}) {
        // Taken anew each round, after the previous object has gone; the count right after
        // construction requires workers to be started by the constructor.
        std::size_t const before = thread_count();
        ReadAhead ahead(archive, c.threads);
        EXPECT_EQ(thread_count() - before, c.started) << c.threads << " threads asked";
        EXPECT_EQ(ahead.workers(), c.started) << c.threads << " threads asked";
    }
}

// Resident memory of this process, from the kernel.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    // The first two fields are the total and the resident size, both in pages, hence the
    // multiplication below.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Entries far larger than the window (and than memory should hold) while the reader holds
// back: the workers stop at the window instead of decoding whole entries into memory.
TEST(ReadAhead, DecodesNoFurtherThanItsWindowAheadOfTheReader) {
    TempDir dir;
    std::size_t const size = 16 * ReadAhead::kEntryWindow;
    {
        // The inner scope frees this 16-window string before the baseline is measured.
        std::string const zeros(size, '\0');
        write_zip(dir / "t.zip", {{.name = "a", .content = zeros, .method = 8},
                                  {.name = "b", .content = zeros, .method = 8}});
    }
    Archive const archive = open_archive(dir / "t.zip");
    // Measured once the archive is open, so its directory does not count as growth.
    std::size_t const before = resident_bytes();
    ReadAhead ahead(archive, 2);
    ASSERT_TRUE(ahead.open(0));
    auto const piece = ahead.next();
    ASSERT_TRUE(piece);
    EXPECT_FALSE(piece->empty());
    // Time for the workers to decode both entries whole, were they not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::size_t const grown = resident_bytes() - before;
    // Two entries decoded whole would add 32 windows; a limit of 4 leaves room for two full
    // windows and some overhead.
    EXPECT_LT(grown, 4 * ReadAhead::kEntryWindow) << grown << " bytes more resident";
}

}  // namespace
}  // namespace nk::platform::zip
