/*
 * Tests the owning descriptor type and the helpers that read, write and describe errors on raw
 * descriptors. Ownership is checked by asking the kernel whether a number is still open, and the
 * transfers run over real pipes, signals and special files.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace nk::platform {
namespace {

// Asks about the number, not the file behind it, so a number that has been reused counts as open.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

struct Pipe {
    Fd read_end;
    Fd write_end;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

// A handler without SA_RESTART: blocked reads and writes return early (short or EINTR).
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction sa {};
        // The handler must exist even though it does nothing: the default action of SIGUSR1 ends
        // the process, and an ignored signal would not interrupt a blocked call.
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, &old_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

  private:
    struct sigaction old_ {};
};

TEST(Fd, MovesOwnershipAndClosesOnce) {
    Pipe p;
    int const r = p.read_end.get();
    int const w = p.write_end.get();

    Fd moved(std::move(p.read_end));
    EXPECT_FALSE(p.read_end.valid());
    EXPECT_EQ(moved.get(), r);

    // Move-assignment closes what the target held.
    Fd target(std::move(p.write_end));
    target = std::move(moved);
    EXPECT_FALSE(is_open(w));
    EXPECT_TRUE(is_open(r));

    // Closed once: a descriptor that reuses the number later is not closed by the destructor.
    EXPECT_FALSE(target.close());
    EXPECT_FALSE(target.valid());
    // Both pipe ends are closed by now and open takes the lowest free number, so this normally
    // gets the number `target` just gave up. A stale copy of it in `target` would close this file
    // in the block below.
    int const reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reused, 0);
    { Fd const gone = std::move(target); }
    EXPECT_TRUE(is_open(reused));

    // Released: kept open for the new owner.
    int released = -1;
    {
        Fd owner(reused);
        released = owner.release();
    }
    EXPECT_TRUE(is_open(released));
    ::close(released);
}

TEST(Fd, WholeTransfersThroughATinyPipeSurviveShortWritesAndSignals) {
    InterruptingSignal const handler;
    Pipe p;
    // With 4096 bytes of room against 1 MiB of data, the writer has to block and resume many
    // times.
    ASSERT_GT(::fcntl(p.write_end.get(), F_SETPIPE_SZ, 4096), 0);
    std::string data(1 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not line up with the pipe size, so a lost or
    // repeated chunk shows up as a mismatch. For example, index 36 gives 252 % 251 = 1.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);

    std::atomic<bool> done = false;
    std::atomic<pthread_t> writer_thread{};
    std::error_code write_result;
    std::thread writer([&] {
        writer_thread = ::pthread_self();
        write_result = write_all(p.write_end.get(), data);
        // Closing the write end is what lets read_all see the end of the file; otherwise it would
        // wait forever.
        p.write_end.reset();
    });
    pthread_t const reader_thread = ::pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            if (auto const t = writer_thread.load(); t != pthread_t{}) ::pthread_kill(t, SIGUSR1);
            ::pthread_kill(reader_thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // A fixed part first, then the rest.
    std::string head(100000, '\0');
    // The head is larger than 24 full pipes (98304 bytes), so one read cannot fill it. The
    // remaining 948576 bytes are left for read_all.
    auto const got = read_full(p.read_end.get(), head.data(), head.size());
    auto read = read_all(p.read_end.get());
    writer.join();
    done = true;
    interrupter.join();

    EXPECT_FALSE(write_result) << write_result.message();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, head.size());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(head + *read == data)
        << "read " << head.size() + read->size() << " of " << data.size() << " bytes";
    // At the end of the file: what there was, then nothing.
    char tail[8];
    // The end of the file is a count of zero, not an error.
    EXPECT_EQ(read_full(p.read_end.get(), tail, sizeof tail), 0u);
}

TEST(Fd, FailuresCarryTheSystemError) {
    // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
    Fd const full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    EXPECT_EQ(write_all(full.get(), "x"), std::errc::no_space_on_device);

    // A folder can be opened for reading, but reading from it fails with EISDIR, so the error
    // comes from the read itself.
    Fd const folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    auto const read = read_all(folder.get());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), std::errc::is_a_directory);
    char buf[8];
    auto const some = read_full(folder.get(), buf, sizeof buf);
    ASSERT_FALSE(some.has_value());
    EXPECT_EQ(some.error(), std::errc::is_a_directory);

    EXPECT_EQ(write_all(-1, "x"), std::errc::bad_file_descriptor);
    // Empty data succeeds even on an invalid descriptor, as there is nothing to pass to the
    // system.
    EXPECT_FALSE(write_all(-1, "")) << "nothing to write, nothing written";
}

TEST(Fd, ErrnoTextsKeepTheSystemWordingBehindTheCallersOwn) {
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
    EXPECT_EQ(errno_text("/x/y", ENOSPC), "/x/y: No space left on device");
    // The text is the caller's words, a colon and the system's wording, with the kind set to Io.
    auto const error = io_error("create /x", EACCES);
    EXPECT_TRUE(error.is(AppError::Kind::Io));
    EXPECT_EQ(error.text(), "create /x: Permission denied");
}

}  // namespace
}  // namespace nk::platform
