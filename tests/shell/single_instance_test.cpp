/*
 * Exercises how a launch either becomes the one serving copy or passes its show request over a
 * Unix socket to the copy already running. The claiming tests work in a temporary folder of their
 * own and tell four outcomes apart: a server, a handover, neither, or an error. A Responder thread
 * plays the running copy wherever a later claim needs an answer, so it has to exist before that
 * claim is made. Elapsed times are checked too, because a claim that ends only by using up its
 * limit would otherwise look like a success.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nk::shell::single_instance {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// This is what socket_name() gives for "kesk.nubo.gui"; the first test ties the two together.
constexpr std::string_view kName = "kesk_nubo_gui_si.sock";

// The mask drops the file type, set-id and sticky bits, so the result compares directly with
// values such as 0600. A failed stat is reported and then yields 0.
mode_t mode_of(std::filesystem::path const& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Serves show requests on `server` until stopped; counts them.
struct Responder {
    Server& server;
    std::atomic<int> shows{0};
    std::atomic<bool> stop{false};
    // Declared last so that it is destroyed, and joined, while the flag and the counter that its
    // loop uses still exist.
    std::jthread thread;

    explicit Responder(Server& s) : server(s) {
        thread = std::jthread([this] {
            while (!stop) {
                pollfd p{.fd = server.fd(), .events = POLLIN, .revents = 0};
                // The 20 ms limit bounds how long the loop needs to notice `stop` when nobody
                // connects.
                if (::poll(&p, 1, 20) > 0 && server.accept_one()) ++shows;
            }
        });
    }
    // The body runs before the jthread member joins. The loop does not look at the jthread's own
    // stop token, so without this flag the join would never return.
    ~Responder() { stop = true; }
};

TEST(SingleInstance, SocketIsNamedAfterTheIdentifier) {
    EXPECT_EQ(socket_name("kesk.nubo.gui"), kName);
    // Dashes turn into underscores just as dots do: "a-b.c" becomes "a_b_c", then gets the
    // "_si.sock" ending.
    EXPECT_EQ(socket_name("a-b.c"), "a_b_c_si.sock");
}

TEST(SingleInstance, SocketFolderIsTheRuntimeFolderOrAPrivateOneOfOurs) {
    TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(socket_dir(), dir.path());

    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    auto const fallback = socket_dir();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, dir / "state" / "kesk.nubo.gui" / "run");
    EXPECT_EQ(mode_of(*fallback), 0700U);

    // A relative value is not a runtime folder.
    ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    EXPECT_EQ(socket_dir(), fallback);
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
    TempDir dir;
    auto first = claim(dir.path(), kName, 1s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->server);
    EXPECT_FALSE(first->handed_over);
    EXPECT_EQ(mode_of(dir / std::string(kName)), 0600U);

    Responder responder(*first->server);
    auto const started = std::chrono::steady_clock::now();
    auto second = claim(dir.path(), kName, 3s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->server);
    // The bound lies below the 3 s limit, so a handover that came only from waiting the limit out
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    auto third = claim(dir.path(), kName, 3s);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->handed_over);
    responder.stop = true;
    // Joining first means no request is still being counted when the total is read. The destructor
    // then finds nothing left to join.
    responder.thread.join();
    EXPECT_EQ(responder.shows, 2);
}

TEST(SingleInstance, SocketLeftByAKilledCopyDoesNotBlockTheNextStart) {
    TempDir dir;
    // The pipe tells the parent when the child has made its claim; a kill before that could leave
    // no socket to test against.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // `c` stays alive through pause(), and SIGKILL runs no destructors, so nothing tidies up
        // the socket file.
        auto c = claim(dir.path(), kName, 1s);
        char const ok = (c && c->server) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Without the leftover file the claim below would be an ordinary first start.
    ASSERT_TRUE(std::filesystem::exists(dir / std::string(kName)));

    auto const started = std::chrono::steady_clock::now();
    auto next = claim(dir.path(), kName, 3s);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->server);
    EXPECT_FALSE(next->handed_over);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // And it answers the launch after it.
    Responder responder(*next->server);
    auto after = claim(dir.path(), kName, 3s);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->handed_over);
}

TEST(SingleInstance, ACopyThatHoldsTheLockButNeverAnswersIsGivenUpOn) {
    TempDir dir;
    // A flock belongs to the open file description, so this one keeps out a second open in the
    // same process just as another process would.
    int const lock = ::open((dir / (std::string(kName) + ".lock")).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto const started = std::chrono::steady_clock::now();
    auto c = claim(dir.path(), kName, 300ms);
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(c);
    // Giving up is not an error: the claim returns a value with neither a server nor a handover in
    // it.
    EXPECT_FALSE(c->server);
    EXPECT_FALSE(c->handed_over);
    // The lower bound shows that the whole limit is used before giving up, the upper one that the
    // wait ends soon after.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    ::close(lock);
}

TEST(SingleInstance, ServerIgnoresAnythingButAShowRequest) {
    TempDir dir;
    auto first = claim(dir.path(), kName, 1s);
    ASSERT_TRUE(first && first->server);
    for (std::string const request : {"hello\n", "", "show"}) {
        SCOPED_TRACE(request);
        int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (dir / std::string(kName)).c_str());
        // The kernel queues the connection on the listening socket, so connect() succeeds before
        // accept_one() runs and one thread can play both ends.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (!request.empty()) {
            ASSERT_EQ(::write(fd, request.data(), request.size()),
                      static_cast<ssize_t>(request.size()));
        }
        ::shutdown(fd, SHUT_WR);
        // The shutdown above lets the server read an end of input instead of waiting for more
        // bytes.
        EXPECT_FALSE(first->server->accept_one());
        ::close(fd);
    }
}

TEST(SingleInstance, FolderThatCannotHoldTheSocketIsAnError) {
    TempDir dir;
    // A Unix socket address holds 108 bytes of path on Linux, so a folder name of 120 characters
    // cannot fit.
    std::string const deep(120, 'd');
    EXPECT_FALSE(claim(dir / deep, kName, 100ms));
    // A file where the folder must be.
    test::write_file(dir / "file", "x");
    EXPECT_FALSE(claim(dir / "file", kName, 100ms));
}

}  // namespace
}  // namespace nk::shell::single_instance
