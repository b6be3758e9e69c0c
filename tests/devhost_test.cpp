// The whole backend as a process: nk-devhost on temporary folders against the fake service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <httplib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nk/version.hpp>

#include <sqlite3.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "support/devhost_process.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace nk::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Returns lowercase hex, 64 characters for the 32 bytes of SHA-256. Comparing digests keeps a
// failed expectation readable where the contents are hundreds of kilobytes of binary.
std::string sha256(std::string const& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    // The width of two keeps a leading zero: byte 10 becomes "0a". Without it, different digests
    // could give the same text.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// `archive` is the zip of exactly these `entries`, so the entries serve as the expected result
// after the archive has been unpacked.
struct Photos {
    std::vector<ZipEntry> entries;
    std::string archive;
};

Photos make_photos() {
    Photos p;
    for (int i = 0; i < 3; ++i) {
        // The sizes differ by one byte per photo, 204800, 204801 and 204802, so contents swapped
        // between files cannot compare equal.
        std::string content(200 * 1024 + i, '\0');
        for (std::size_t k = 0; k < content.size(); ++k) {
            // Each photo starts the pattern at another offset: byte 0 is 0, 7 and 14 for the three
            // photos, and byte 9 of the first is 279 % 251 = 28. The bytes are the same on every
            // run.
            content[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i) * 7) % 251);
        }
        // The name carries the order's folder, so it can be appended to the download folder as it
        // stands. Method 8 is deflate in the ZIP format, so unpacking has to inflate the data and
        // not just copy it.
        p.entries.push_back({.name = "Zamowienie-A1/foto" + std::to_string(i) + ".jpg",
                             .content = content,
                             .method = 8});
    }
    p.archive = make_zip(p.entries);
    return p;
}

// The one cart is 0, the number that the tests also pass to `set_archive` and `retry_file`. The
// creation time is taken relative to now, so the order is an hour old whenever the test runs.
json order_a1() {
    return {{"id", "A1"},
            {"name", "Zamowienie-A1"},
            {"created_at", platform::clock::format_utc(platform::clock::unix_now() - 3600)},
            {"status", "new"},
            {"size", 1000},
            {"carts", {0}},
            {"file_name", "A1.zip"}};
}

// Holds what outlives a single backend process: the folders, the fake service and the expected
// photos. Tests create their `DevhostProcess` as a local, so it is destroyed before these members.
// `downloads` is built from `home` and has to stay declared after it.
struct Devhost : ::testing::Test {
    TempDir home;
    FakeService service;
    Photos photos = make_photos();
    std::filesystem::path downloads = home / "downloads";

    void SetUp() override {
        service.set_orders({order_a1()});
        std::filesystem::create_directories(downloads);
    }

    // The assertions return from this helper only, so after a failure here the calling test still
    // goes on to its next line.
    void sign_in_and_configure(DevhostProcess& host) {
        ASSERT_TRUE(host.listening()) << host.output();
        auto login = host.invoke(
            "login", {{"login", FakeService::kLogin}, {"password", FakeService::kPassword}});
        ASSERT_EQ(login["ok"], true) << login.dump();
        auto settings =
            host.invoke("update_settings", {{"patch", {{"downloadFolder", downloads.string()}}}});
        ASSERT_EQ(settings["ok"], true) << settings.dump();
    }

    void expect_photos_unpacked() {
        for (auto const& e : photos.entries) {
            auto const path = downloads / e.name;
            EXPECT_EQ(sha256(read_file(path)), sha256(e.content)) << path;
        }
    }
};

TEST_F(Devhost, EveryRequestNeedsTheToken) {
    DevhostProcess host(home.path(), service.base_url());
    ASSERT_TRUE(host.listening()) << host.output();
    int status = 0;
    EXPECT_TRUE(
        host.invoke("get_app_version", json::object(), std::string("wrong"), &status).is_null());
    EXPECT_EQ(status, 401);
    // Comparing the dumped text also fixes the order of the keys, since `ordered_json` keeps them
    // as inserted: "ok" before "value".
    EXPECT_EQ(host.invoke("get_app_version").dump(),
              json({{"ok", true}, {"value", kVersion}}).dump());
    EXPECT_EQ(host.invoke("nope").dump(), R"({"ok":false,"error":"Command nope not found"})");
}

TEST_F(Devhost, ACommandWithDeeplyNestedArgumentsIsRefusedAndTheHostServesOn) {
    DevhostProcess host(home.path(), service.base_url());
    ASSERT_TRUE(host.listening()) << host.output();
    // The brackets are balanced, so the body is well-formed JSON and the refusal is about its
    // depth, not its syntax.
    auto const nested = std::string(10000, '[') + std::string(10000, ']');
    auto const [status, body] = host.invoke_text("update_settings", R"({"patch":)" + nested + "}");
    EXPECT_EQ(status, 400) << host.output().substr(0, 2000);
    // With exceptions turned off, an answer that is not JSON becomes a discarded value;
    // `is_object()` is then false and the assertion prints the body instead of the parse throwing.
    auto const answer = json::parse(body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << body;
    EXPECT_EQ(answer["ok"], false) << body;
    EXPECT_TRUE(answer.value("error", "").starts_with("invalid JSON body: ")) << body;
    // A second request on the same process shows that it survived the first one and still has
    // usable settings.
    EXPECT_EQ(host.invoke("get_settings")["value"]["concurrency"], 3)
        << host.output().substr(0, 2000);
}

TEST_F(Devhost, SignInSyncQueueAndUnpackWithEveryEvent) {
    service.set_archive("A1", 0, FileSpec{.content = photos.archive, .drip = 1200ms});
    DevhostProcess host(home.path(), service.base_url());
    // Listening starts before the sign-in, so the stream is asked for ahead of the events that
    // signing in and configuring set off.
    host.listen_events();
    sign_in_and_configure(host);
    ASSERT_TRUE(host.wait_event("orders-updated", 30s).has_value()) << host.output();

    auto queued = host.invoke("enqueue_downloads", {{"orderIds", {"A1"}}, {"force", false}});
    ASSERT_EQ(queued["value"]["enqueued"], json::array({"A1"})) << queued.dump();
    for (auto const* name : {"queue-updated", "download-started", "download-progress",
                             "download-completed", "extract-completed"}) {
        EXPECT_TRUE(host.wait_event(name, 60s).has_value()) << name << "\n" << host.output();
    }
    expect_photos_unpacked();
    // One archive was fetched, so exactly one acknowledgement may reach the service; a repeated
    // one would fail here.
    EXPECT_EQ(service.acks().size(), 1u);
}

TEST_F(Devhost, AKilledDownloadIsRedoneAfterARestart) {
    service.set_archive("A1", 0, FileSpec{.content = photos.archive, .drip = 30s});
    {
        // The block ends the first process before the second starts on the same folders; a devhost
        // does not start while another holds them.
        DevhostProcess host(home.path(), service.base_url());
        host.listen_events();
        sign_in_and_configure(host);
        ASSERT_TRUE(host.wait_event("orders-updated", 30s).has_value());
        auto queued = host.invoke("enqueue_downloads", {{"orderIds", {"A1"}}, {"force", false}});
        ASSERT_EQ(queued["ok"], true);
        // Waiting for progress makes sure that the kill hits a download that has begun, not one
        // that is merely queued.
        ASSERT_TRUE(host.wait_event("download-progress", 60s).has_value()) << host.output();
        host.kill_hard();
        ASSERT_TRUE(host.wait_exit(10s).has_value());
    }
    service.release_stalls();
    // The same content as before but without the drip, so that the repeated download is not slowed
    // down.
    service.set_archive("A1", 0, FileSpec{.content = photos.archive});

    DevhostProcess again(home.path(), service.base_url());
    again.listen_events();
    sign_in_and_configure(again);  // same account: nothing is wiped
    ASSERT_TRUE(again.wait_event("extract-completed", 90s).has_value()) << again.output();
    expect_photos_unpacked();

    auto const db_path = home / "data" / "kesk.nubo.gui" / "nk-downloader.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<char const*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Bytes of unpacked files below `folder` (archives and their ".part" left out).
std::uintmax_t unpacked_bytes(std::filesystem::path const& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    // The `error_code` forms keep the walk from throwing. A folder that does not exist sets `ec`
    // in the constructor, so the loop body never runs and the total stays 0, which callers read as
    // nothing unpacked.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Leaving these out matters to `cut_at`: the archive lies below the same folder, and its
        // bytes would otherwise reach the threshold before any photo is written.
        auto const ext = it->path().extension();
        if (it->is_regular_file(ec) && ext != ".part" && ext != ".zip") {
            total += it->file_size(ec);
        }
    }
    return total;
}

// Reads the state letter from the process's stat line, such as "4711 (nk-devhost) T 1 ...". The
// name in parentheses may itself hold spaces or a ")", so the search runs from the last ")", and
// the letter stands two characters after it. A process that is gone gives an empty line and false.
bool is_stopped(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    auto const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// Lets the devhost run in slices of a few milliseconds and looks at the download folder
// between them (the process stopped): once `threshold` bytes are unpacked, `signal` ends it.
// False when that moment never came.
bool cut_at(DevhostProcess& host, std::filesystem::path const& downloads, std::uintmax_t threshold,
            int signal) {
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        ::kill(host.pid(), SIGSTOP);
        // SIGSTOP takes effect some time after `kill` returns, so the folder is measured only once
        // the state shows it. The wait is bounded at 2000 tries of at least 50 us, about 100 ms or
        // more.
        for (int i = 0; i < 2000 && !is_stopped(host.pid()); ++i) std::this_thread::sleep_for(50us);
        // The process stands still between this measurement and the signal, so the cut falls at
        // the amount just counted and not somewhere later.
        if (unpacked_bytes(downloads) >= threshold) {
            ::kill(host.pid(), signal);
            ::kill(host.pid(), SIGCONT);
            // SIGTERM stays pending while a process is stopped, so the SIGCONT above is what lets
            // it be handled. The result is also false if the process does not end within 10 s.
            return host.wait_exit(10s).has_value();
        }
        ::kill(host.pid(), SIGCONT);
        // Spun, not slept: a sleep on a busy machine may last long enough for a whole unpacking.
        auto const until = std::chrono::steady_clock::now() + 1ms;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return false;
}

// Gives `nullopt` alike for a database that cannot be opened, a query that fails and a missing
// row. It uses its own read-only connection, so it works whether or not a devhost is running.
std::optional<std::string> row_status(std::filesystem::path const& db_path) {
    sqlite3* db = nullptr;
    std::optional<std::string> status;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT status FROM order_files WHERE order_id = 'A1'", -1,
                               &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            // The assignment copies the text, which has to happen before the finalize below,
            // because SQLite's pointer is valid only as long as the statement.
            status = reinterpret_cast<char const*>(sqlite3_column_text(stmt, 0));
        }
        // Finalizing a null statement does nothing, so this also covers a failed prepare.
        sqlite3_finalize(stmt);
    }
    // Runs after a failed open as well, since SQLite usually hands out a handle even then, and
    // that handle has to be released.
    sqlite3_close(db);
    return status;
}

// A kill or a Quit (SIGTERM) at several points of the unpacking of large photos: after each,
// nothing half written shows in the order's folder, and the retry after a restart finishes it
// from the archive on disk, without asking the file host again.
TEST_F(Devhost, AnUnpackingCutOffByAKillOrAQuitFinishesOnRetry) {
    std::vector<ZipEntry> entries;
    // Fixed start of an xorshift generator: the photos hold noise that hardly compresses, yet the
    // bytes are the same on every run. The state must not be 0, or it would stay 0 for good.
    std::uint64_t x = 88172645463325252ULL;
    std::uintmax_t total = 0;
    for (int i = 0; i < 6; ++i) {
        std::string content(16 * 1024 * 1024, '\0');
        // Fills eight bytes per step. 16 MiB is a multiple of 8, so no zero tail is left.
        for (std::size_t k = 0; k + 8 <= content.size(); k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(content.data() + k, &x, 8);
        }
        total += content.size();
        entries.push_back(
            {.name = fmt::format("Zamowienie-A1/IMG_900{}.jpg", i), .content = std::move(content)});
    }
    service.set_archive("A1", 0, FileSpec{.content = make_zip(entries)});
    auto const partial = downloads / ".nk-partial";
    auto const order_folder = downloads / "Zamowienie-A1";
    auto const db_path = home / "data" / "kesk.nubo.gui" / "nk-downloader.db";
    // Every file in the order's folder has to be one of the photos with its full content; photos
    // that are still missing are fine. If the folder does not exist yet, the iterator is empty and
    // nothing is checked. `EXPECT_TRUE` on the comparison avoids printing 16 MiB when it fails.
    auto const nothing_half = [&] {
        std::error_code ec;
        for (auto const& e : std::filesystem::directory_iterator(order_folder, ec)) {
            auto const it = std::ranges::find_if(
                entries, [&](ZipEntry const& z) { return downloads / z.name == e.path(); });
            EXPECT_NE(it, entries.end()) << e.path();
            if (it != entries.end()) {
                EXPECT_TRUE(read_file(e.path()) == it->content) << e.path();
            }
        }
    };

    struct Cut {
        char const* what;
        int signal;
        double at;  // of the photos' bytes unpacked
    };
    // The photos total 6 * 16 MiB = 100663296 bytes, so the thresholds are 10066329, 40265318 and
    // 70464307 bytes: less than one whole photo, between two and three, and between four and five.
    std::vector<Cut> const cuts = {{"killed early", SIGKILL, 0.1},
                                   {"quit halfway", SIGTERM, 0.4},
                                   {"killed late", SIGKILL, 0.7}};
    // All rounds share one home folder and build on each other: the first queues the order, and
    // each later one finds what the previous cut left behind and retries it.
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        auto const& cut = cuts[i];
        SCOPED_TRACE(cut.what);
        DevhostProcess host(home.path(), service.base_url());
        host.listen_events();
        sign_in_and_configure(host);
        if (i == 0) {
            ASSERT_TRUE(host.wait_event("orders-updated", 30s).has_value()) << host.output();
            auto queued =
                host.invoke("enqueue_downloads", {{"orderIds", {"A1"}}, {"force", false}});
            ASSERT_EQ(queued["ok"], true) << queued.dump();
        } else {
            // The start's repair marked the cut-off unpacking failed, and its cleanup took away
            // what it had unpacked.
            ASSERT_EQ(row_status(db_path), "extract_failed");
            // The cleanup may still be running after the sign-in, so its effect is polled for up
            // to 10 s, while the row's status is expected to be right already.
            auto const until = std::chrono::steady_clock::now() + 10s;
            while (unpacked_bytes(partial) > 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_EQ(unpacked_bytes(partial), 0u);
            auto retried = host.invoke("retry_file", {{"orderId", "A1"}, {"cart", 0}});
            ASSERT_EQ(retried["ok"], true) << retried.dump();
        }
        ASSERT_TRUE(
            cut_at(host, downloads, static_cast<std::uintmax_t>(cut.at * total), cut.signal))
            << host.output();
        // The process has ended by now, so the folder can no longer change under the check.
        nothing_half();
    }

    // The last start is not cut, so its retry has to run through to the end.
    DevhostProcess again(home.path(), service.base_url());
    again.listen_events();
    sign_in_and_configure(again);
    ASSERT_EQ(row_status(db_path), "extract_failed");
    auto retried = again.invoke("retry_file", {{"orderId", "A1"}, {"cart", 0}});
    ASSERT_EQ(retried["ok"], true) << retried.dump();
    ASSERT_TRUE(again.wait_event("extract-completed", 60s).has_value()) << again.output();
    EXPECT_EQ(row_status(db_path), "done");
    for (auto const& e : entries) {
        EXPECT_TRUE(read_file(downloads / e.name) == e.content) << e.name;
    }
    // The request log is not cleared in this test, so these counts cover all four processes: one
    // fetch served every retry.
    EXPECT_EQ(service.requests("orders/zip").size(), 1u);
    EXPECT_EQ(service.requests("files").size(), 1u);
    EXPECT_EQ(unpacked_bytes(partial), 0u);
}

// A Quit (SIGTERM) while the service takes its time over the acknowledgement, at a random
// point after "download-completed": after a restart the pending acknowledgement goes through and
// the archive on disk is unpacked, without a second restart and without fetching it again.
TEST_F(Devhost, AQuitDuringTheAcknowledgementIsUnpackedAfterOneRestart) {
    service.set_archive("A1", 0, FileSpec{.content = photos.archive});
    // The trace prints the seed with any failure; putting that number here brings the same delays
    // back.
    auto const seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // Each round has its own home, so no database or archive from an earlier round can satisfy
        // it. Only the service is shared, and its log is cleared below.
        TempDir round_home;
        auto const round_downloads = round_home / "downloads";
        std::filesystem::create_directories(round_downloads);
        // Does the same as `sign_in_and_configure`, but with this round's download folder instead
        // of the fixture's.
        auto const configure = [&](DevhostProcess& host) {
            ASSERT_TRUE(host.listening()) << host.output();
            auto login = host.invoke(
                "login", {{"login", FakeService::kLogin}, {"password", FakeService::kPassword}});
            ASSERT_EQ(login["ok"], true) << login.dump();
            auto settings = host.invoke(
                "update_settings", {{"patch", {{"downloadFolder", round_downloads.string()}}}});
            ASSERT_EQ(settings["ok"], true) << settings.dump();
        };
        service.clear_log();
        // The 8 s delay leaves ample room after the longest wait below, 1.5 s, so the quit comes
        // while the acknowledgement is still unanswered.
        service.set_reply("orders/downloaded",
                          Reply{.body = R"({"status":true})", .delay = std::chrono::seconds(8)});
        {
            DevhostProcess host(round_home.path(), service.base_url());
            host.listen_events();
            configure(host);
            ASSERT_TRUE(host.wait_event("orders-updated", 30s).has_value()) << host.output();
            auto queued = host.invoke("enqueue_downloads", {{"orderIds", {"A1"}}, {"force", true}});
            ASSERT_EQ(queued["ok"], true) << queued.dump();
            ASSERT_TRUE(host.wait_event("download-completed", 60s).has_value()) << host.output();
            // The cut lands anywhere in the first second and a half of the 8 s answer.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
            ::kill(host.pid(), SIGTERM);
            ASSERT_TRUE(host.wait_exit(30s).has_value()) << host.output();
        }
        auto const db_path = round_home / "data" / "kesk.nubo.gui" / "nk-downloader.db";
        // The quit has to leave the row between the two steps: the archive is on disk and not yet
        // unpacked. The second start works from this state.
        ASSERT_EQ(row_status(db_path), "downloaded");
        // Without this, the second process would meet the 8 s answer as well.
        service.clear_replies("orders/downloaded");

        DevhostProcess again(round_home.path(), service.base_url());
        again.listen_events();
        configure(again);
        ASSERT_TRUE(again.wait_event("extract-completed", 60s).has_value()) << again.output();
        EXPECT_EQ(row_status(db_path), "done");
        for (auto const& e : photos.entries) {
            EXPECT_EQ(sha256(read_file(round_downloads / e.name)), sha256(e.content)) << e.name;
        }
        // The log was last cleared before the first process, so the single request covers both; a
        // second would mean that the archive was fetched again after the restart.
        EXPECT_EQ(service.requests("files").size(), 1u);
    }
}

TEST_F(Devhost, ASecondDevhostOnTheSameFolderEndsAndTheFirstServesOn) {
    DevhostProcess first(home.path(), service.base_url());
    ASSERT_TRUE(first.listening()) << first.output();
    DevhostProcess second(home.path(), service.base_url());
    // The first holds the folder throughout, so a second that waited for it would never end:
    // the limit only bounds a hang, however slow the machine.
    auto const code = second.wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << second.output();
    EXPECT_NE(*code, 0);
    EXPECT_NE(second.output().find("Failed to setup app: "), std::string::npos) << second.output();
    // The Polish text means "is used by another", so the start failed because of the held folder
    // and not for some other reason.
    EXPECT_NE(second.output().find("jest używany przez inny"), std::string::npos);
    EXPECT_EQ(first.invoke("get_app_version")["value"], kVersion);
}

// Sets the umask while it lives; a devhost started meanwhile inherits it.
class ScopedUmask {
  public:
    // `umask` returns the previous mask while setting the new one, so one call both changes and
    // saves it. The mask belongs to the whole process, so files that other threads create
    // meanwhile are affected too.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    // A copy would restore the old mask a second time, possibly in the middle of another scope.
    ScopedUmask(ScopedUmask const&) = delete;
    ScopedUmask& operator=(ScopedUmask const&) = delete;

  private:
    mode_t old_;
};

// Keeps the permission bits and drops the file type: a regular file's 0100600 becomes 0600. A path
// that cannot be read gives 0, which matches none of the modes expected here.
unsigned mode_of(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The application's own folders and files are its user's alone, whatever the umask.
TEST_F(Devhost, FoldersAndFilesOfTheApplicationArePrivate) {
    // Optional so that the process can start inside a short umask scope, outlive it, and later be
    // ended and started anew in the same variable.
    auto host = std::optional<DevhostProcess>();
    {
        // A mask of 0 removes no bits, so the modes found below are those that the application
        // asked for itself. The child inherits the mask when it starts, so the scope can close
        // right after.
        ScopedUmask const open_to_all(0);
        host.emplace(home.path(), service.base_url());
    }
    sign_in_and_configure(*host);
    host->listen_events();
    ASSERT_EQ(host->invoke("sync_now")["ok"], true);
    ASSERT_TRUE(
        host->wait_event("sync-status", 20s, [](json const& p) { return p["state"] == "idle"; }));
    auto const card = host->invoke("fetch_summary_pdf", {{"orderId", "A1"}});
    ASSERT_EQ(card["ok"], true) << card.dump();

    auto const config = home / "config" / "kesk.nubo.gui";
    auto const data = home / "data" / "kesk.nubo.gui";
    auto const state = home / "state" / "kesk.nubo.gui";
    struct Case {
        std::filesystem::path path;
        unsigned mode;
    };
    // Checked while the devhost is still running: SQLite normally removes the "-wal" and "-shm"
    // files when the last connection closes.
    std::vector<Case> const cases = {
        {home / "config", 0700},
        {config, 0700},
        {config / "settings.json", 0600},
        {home / "data", 0700},
        {data, 0700},
        {data / "nk-downloader.db", 0600},
        {data / "nk-downloader.db-wal", 0600},
        {data / "nk-downloader.db-shm", 0600},
        {data / "summaries", 0700},
        {home / "state", 0700},
        {state, 0700},
        {state / "logs", 0700},
        {state / "logs" / "nubo-kesk-gui.log", 0600},
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(std::filesystem::exists(c.path)) << c.path;
        EXPECT_EQ(mode_of(c.path), c.mode) << c.path << fmt::format(" is {:o}", mode_of(c.path));
    }
    for (auto const& entry : std::filesystem::directory_iterator(data / "summaries")) {
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }

    // A log at its bound rotates at the next start: the file the rotation opens is private
    // too. A folder that was there before keeps its mode.
    host.reset();
    auto const logs = state / "logs";
    auto const log_size = std::filesystem::file_size(logs / "nubo-kesk-gui.log");
    // Guards the subtraction below, which is unsigned and would wrap to a huge length if the log
    // had already reached its bound.
    ASSERT_LT(log_size, platform::log::kMaxFileBytes);
    {
        std::ofstream fill(logs / "nubo-kesk-gui.log", std::ios::app);
        // Fills the log to one byte below the bound, so the next line written goes past it. With a
        // bound of 1000 and a size of 300, 699 bytes are added, giving 999.
        fill << std::string(platform::log::kMaxFileBytes - log_size - 1, 'x');
    }
    // Differs from the 0700 that the application gives a folder it creates, so a start that resets
    // the mode would show in the last checks.
    std::filesystem::permissions(home / "data", std::filesystem::perms(0750));
    {
        ScopedUmask const open_to_all(0);
        host.emplace(home.path(), service.base_url());
    }
    ASSERT_TRUE(host->listening()) << host->output();
    ASSERT_EQ(host->invoke("get_app_version")["ok"], true);
    // Ends the process before the folder is listed, so no log file can appear or be renamed during
    // the walk.
    host.reset();
    std::vector<std::filesystem::path> log_files;
    for (auto const& entry : std::filesystem::directory_iterator(logs)) {
        log_files.push_back(entry.path());
        EXPECT_EQ(mode_of(entry.path()), 0600u)
            << entry.path() << fmt::format(" is {:o}", mode_of(entry.path()));
    }
    EXPECT_EQ(log_files.size(), 2u) << "the log rotated once";
    EXPECT_EQ(mode_of(home / "data"), 0750u);
    EXPECT_EQ(mode_of(data), 0700u);
}

// Without an absolute HOME and without a passwd entry there is no folder of the user's own:
// the setup fails instead of falling back to a shared place such as /tmp.
TEST_F(Devhost, NoHomeFolderFailsTheSetup) {
    // Only root may switch to another user id, which the wrapper below does.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a passwd entry";
    constexpr char const* kUid = "54321";
    ASSERT_EQ(::getpwuid(54321), nullptr) << "uid 54321 has a passwd entry here";
    // HOME missing, then HOME relative; the XDG folders are unset in both.
    for (std::vector<std::string> const& home_env :
         {std::vector<std::string>{}, std::vector<std::string>{"HOME=relative/home"}}) {
        SCOPED_TRACE(home_env.empty() ? "no HOME" : home_env.front());
        // The variables are removed first; the wrapper then runs `env`, which puts back a HOME
        // only in the second case. With no assignment, `env` just runs the command after it.
        DevhostProcess::Launch launch{.unset = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                "XDG_STATE_HOME", "XDG_RUNTIME_DIR"},
                                      .wrapper = {"/usr/bin/env"}};
        launch.wrapper.insert(launch.wrapper.end(), home_env.begin(), home_env.end());
        // In the second case the prefix reads `env HOME=relative/home setpriv --reuid=54321
        // --regid=54321 --clear-groups --`. Clearing the groups drops those inherited from root,
        // and "--" ends setpriv's own options so that it leaves the devhost's arguments alone.
        launch.wrapper.insert(launch.wrapper.end(),
                              {"/usr/bin/setpriv", fmt::format("--reuid={}", kUid),
                               fmt::format("--regid={}", kUid), "--clear-groups", "--"});
        DevhostProcess host(home.path(), service.base_url(), launch);
        auto const code = host.wait_exit(10s);
        ASSERT_TRUE(code.has_value()) << host.output();
        EXPECT_NE(*code, 0) << host.output();
        // The Polish text means "Cannot determine the home folder", which ties the failure to the
        // missing home and not to the changed user.
        EXPECT_NE(host.output().find("Failed to setup app: Nie można ustalić folderu domowego"),
                  std::string::npos)
            << host.output();
        EXPECT_FALSE(std::filesystem::exists("/tmp/.config/kesk.nubo.gui"));
        EXPECT_FALSE(std::filesystem::exists("/tmp/.local/share/kesk.nubo.gui"));
    }
}

// Event streams hold their connection for as long as they are open; however many are open,
// a command is still answered at once.
TEST_F(Devhost, OpenEventStreamsNeverHoldACommandBack) {
    DevhostProcess host(home.path(), service.base_url());
    ASSERT_TRUE(host.listening()) << host.output();
    std::vector<int> streams;
    auto close_all = [&] {
        for (int fd : streams) ::close(fd);
    };
    for (int i = 0; i < 40; ++i) {
        // Close-on-exec keeps these sockets out of child processes, where an inherited copy would
        // hold a stream open after the test closes its own.
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        streams.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(host.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr), 0);
        auto const request = fmt::format(
            "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
            host.token());
        // `MSG_NOSIGNAL` turns a connection closed by the host into an error return; otherwise
        // SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    // Every stream is open: each has its first line.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        // Waits until data can be read but does not read it, for at most 5 s per stream.
        pollfd p{streams[i], POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1) << "stream " << i << " never opened";
    }
    httplib::Client client("127.0.0.1", host.port());
    // Bounds a command that is held back, so the test fails instead of hanging; the 2 s limit at
    // the end is the stricter demand.
    client.set_read_timeout(5s);
    auto const started = std::chrono::steady_clock::now();
    auto const res =
        client.Post("/invoke/get_app_version", {{"Authorization", "Bearer " + host.token()}}, "{}",
                    "application/json");
    // The streams stay open until the command has returned, and are closed before the assertion,
    // which would leave the test on failure.
    close_all();
    ASSERT_TRUE(res) << "no answer within 5 s";
    // The version is written out here, while the other tests compare with `kVersion`, so this text
    // has to change along with it.
    EXPECT_EQ(res->body, R"({"ok":true,"value":"3.1.1"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace nk::test
