// One archive of 1 GiB through a whole file job (redirect, stream, fsync, rename, check,
// acknowledgement) against `curl -sS -o F URL && sync F` into the same folder, with the file
// server's ceiling (`curl -o /dev/null`). The server is a child process that streams the
// archive from a file on disk; this process runs only the jobs, so its peak resident memory
// is the job's.
//
//   download_bench [folder on disk, default /var/tmp] [runs, default 3]

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <zlib.h>

#include "api/client.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "download/queue.hpp"
#include "download/worker.hpp"
#include "events.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_store.hpp"
#include "settings.hpp"
#include "support/fake_jwt.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 1,073,741,824 bytes fits the 32-bit size and offset fields of a plain ZIP, so the headers below
// need no ZIP64 records.
constexpr std::uint64_t kArchiveSize = 1ull << 30;
constexpr char const* kEntryName = "zdjecia.bin";

[[noreturn]] void die(std::string const& what) {
    fmt::print(stderr, "download_bench: {}\n", what);
    std::exit(1);
}

// Writes the low byte first, as ZIP requires, whatever the byte order of the machine. put32 builds
// on it: 0x04034b50 comes out as 50 4b 03 04, the "PK" signature of a local header.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The length does not depend on the arguments: 30 fixed bytes plus the 11 of the name make 41.
// write_archive relies on this when it first writes a placeholder and later overwrites it in
// place.
std::string local_header(std::uint32_t crc, std::uint32_t size) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, 0);  // stored
    put16(h, 0);
    put16(h, 0x21);
    put32(h, crc);
    // Compressed and uncompressed size are the same number because the entry is stored.
    put32(h, size);
    put32(h, size);
    put16(h, static_cast<std::uint16_t>(std::string_view(kEntryName).size()));
    put16(h, 0);
    h += kEntryName;
    return h;
}

// Builds the single directory entry (46 + 11 bytes) and the end record (22 bytes) in one string,
// 79 bytes for any arguments. The CRC, sizes and name must agree with those in local_header.
std::string central_directory(std::uint32_t crc, std::uint32_t size, std::uint32_t cd_offset) {
    std::string c;
    put32(c, 0x02014b50);
    put16(c, 20);
    put16(c, 20);
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put16(c, 0x21);
    put32(c, crc);
    put32(c, size);
    put32(c, size);
    put16(c, static_cast<std::uint16_t>(std::string_view(kEntryName).size()));
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put32(c, 0);
    put32(c, 0);  // local header at 0
    c += kEntryName;
    // Taken before the end record is appended, because the directory size covers the entry alone:
    // 57 bytes.
    auto const cd_size = static_cast<std::uint32_t>(c.size());
    put32(c, 0x06054b50);
    put16(c, 0);
    put16(c, 0);
    put16(c, 1);
    put16(c, 1);
    put32(c, cd_size);
    put32(c, cd_offset);
    put16(c, 0);
    return c;
}

// A real stored ZIP of exactly kArchiveSize bytes with incompressible content.
void write_archive(fs::path const& path) {
    // Both records are built once with zeros just to learn their lengths. The content gets what
    // remains: 1,073,741,824 - 41 - 79 = 1,073,741,704 bytes.
    std::string const probe_header = local_header(0, 0);
    std::string const probe_cd = central_directory(0, 0, 0);
    auto const data_size =
        static_cast<std::uint32_t>(kArchiveSize - probe_header.size() - probe_cd.size());
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create the archive");
    // write may take fewer bytes than asked, so this goes on from where it stopped; an error or a
    // zero return ends the program.
    auto write_all = [&](char const* p, std::size_t n) {
        while (n > 0) {
            ssize_t const w = ::write(fd, p, n);
            if (w <= 0) die("cannot write the archive");
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    };
    // A placeholder that holds the first 41 bytes. The CRC is known only once all the content has
    // been produced.
    write_all(probe_header.data(), probe_header.size());
    std::vector<char> block(1 << 20);
    // A fixed seed gives the same content in every run. It must not be zero, since xorshift would
    // then produce zeros for ever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t left = data_size;
    while (left > 0) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        // The last block is cut to what is left: 1023 full blocks of 1 MiB, then 1,048,456 bytes.
        // The CRC covers exactly the bytes written.
        auto const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        crc = crc32(crc, reinterpret_cast<Bytef const*>(block.data()), static_cast<uInt>(n));
        write_all(block.data(), n);
        left -= n;
    }
    auto const crc32v = static_cast<std::uint32_t>(crc);
    // The directory starts right after the header and content, at 41 + 1,073,741,704 =
    // 1,073,741,745; its 79 bytes bring the file to exactly kArchiveSize.
    std::string const cd = central_directory(
        crc32v, data_size, static_cast<std::uint32_t>(probe_header.size() + data_size));
    write_all(cd.data(), cd.size());
    // The real header has the placeholder's length, so pwrite at offset 0 replaces it without
    // touching the content.
    std::string const header = local_header(crc32v, data_size);
    if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        die("cannot finish the archive");
    }
    ::fsync(fd);
    ::close(fd);
}

// The service's archive address and acknowledgement, and the file host, in a child process.
pid_t start_server(fs::path const& archive, int& port) {
    // The pipe carries the port number from child to parent. The parent's read blocks until the
    // child has bound its socket, so no request can go out before there is a port to send it to.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) die("pipe");
    pid_t const pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(pipe_fds[0]);
        // The server is constructed after the fork, so its threads and buffers belong to the child
        // and stay out of the parent's memory figure.
        httplib::Server server;
        int const file = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        // _Exit skips the exit handlers and stdio buffers copied from the parent. Ending here also
        // closes the pipe's write end, which the parent sees as a failed start.
        if (file < 0) std::_Exit(2);
        std::size_t const size = fs::file_size(archive);
        int const bound = server.bind_to_any_port("127.0.0.1");
        // Any order and cart get the same redirect. The port is captured by value, and it is known
        // here because binding came first.
        server.Get(R"(/api/downloader2/orders/zip/.*)", [bound](httplib::Request const&,
                                                                httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", fmt::format("http://127.0.0.1:{}/files/archive.zip", bound));
        });
        server.Post("/api/downloader2/orders/downloaded",
                    [](httplib::Request const&, httplib::Response& res) {
                        res.set_content(R"({"status":true})", "application/json");
                    });
        server.Get("/files/archive.zip", [file, size](httplib::Request const&,
                                                      httplib::Response& res) {
            // httplib calls the provider again and again with a growing offset until size bytes
            // have been sent. Each call sends at most 256 KiB, and returning false breaks off the
            // response.
            res.set_content_provider(
                size, "application/zip",
                [file, size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // One buffer per server thread, reused from call to call. pread takes its own
                    // offset, so requests can share the descriptor without moving each other's
                    // position.
                    static thread_local std::vector<char> buf(256 * 1024);
                    auto const want = std::min(buf.size(), size - offset);
                    ssize_t const n = ::pread(file, buf.data(), want, static_cast<off_t>(offset));
                    if (n <= 0) return false;
                    return sink.write(buf.data(), static_cast<std::size_t>(n));
                });
        });
        ssize_t const w = ::write(pipe_fds[1], &bound, sizeof bound);
        (void)w;
        ::close(pipe_fds[1]);
        server.listen_after_bind();
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent closed its copy of the write end first. If the child dies before writing, read
    // therefore returns 0 instead of blocking, and the size test catches it.
    if (::read(pipe_fds[0], &port, sizeof port) != sizeof port || port <= 0) die("server start");
    ::close(pipe_fds[0]);
    return pid;
}

// The manager needs an emitter, but nobody listens here: events are dropped and reported as sent,
// which leaves their delivery out of the timing.
class QuietEmitter final : public nk::events::Emitter {
  public:
    nk::Status broadcast(std::string_view, std::string const&) override { return {}; }
};

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double seconds_of(std::function<void()> const& fn) {
    auto const start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's run order survives for the last line of the report. An even
// count takes the upper middle value, v[2] of four; the list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void shell(std::string const& command) {
    if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// The archive is 1024 MiB, so 2 s gives 512 MiB/s.
double mib_per_s(double secs) {
    return static_cast<double>(kArchiveSize) / (1 << 20) / secs;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path const base = argc > 1 ? fs::path(argv[1]) : fs::path("/var/tmp");
    // At least three runs: "1", or text that atoi reads as 0, becomes 3.
    int const runs = argc > 2 ? std::max(3, std::atoi(argv[2])) : 3;

    // mkdtemp writes the chosen name over the X's, so it needs this writable string; dir is taken
    // from it afterwards.
    std::string tmpl = (base / "nk-download-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a folder in " + base.string());
    fs::path const dir = tmpl;
    fs::path const archive = dir / "source.zip";
    // The job and curl both write into this folder, so they are measured on the same file system.
    fs::path const downloads = dir / "pobrane";
    fs::path const curl_out = downloads / "curl.zip";
    fs::create_directories(downloads);

    fmt::print("Writing a {} MiB archive in {} ...\n", kArchiveSize >> 20, dir.string());
    std::fflush(stdout);
    write_archive(archive);

    // Before any thread of ours exists.
    int port = 0;
    pid_t const server = start_server(archive, port);
    // The path prefix must match the routes registered in start_server.
    std::string const base_url = fmt::format("http://127.0.0.1:{}/api/downloader2", port);
    std::string const file_url = fmt::format("http://127.0.0.1:{}/files/archive.zip", port);

    // The pipeline: store, settings, signed-in client, manager without its loop.
    auto db = nk::db::Db::open(dir / "nk-downloader.db");
    if (!db) die("store: " + db.error().message());
    fs::create_directories(dir / "config");
    {
        // The settings go to disk first because the handle below is loaded from that folder.
        // Extraction is off: the run is meant to end at "downloaded", the status that job checks
        // for.
        nk::settings::Settings s;
        s.download_folder = downloads.string();
        s.auto_extract = false;
        std::FILE* f = std::fopen((dir / "config" / "settings.json").c_str(), "w");
        if (f == nullptr) die("settings");
        std::fputs(nk::settings::to_file_text(s).c_str(), f);
        std::fclose(f);
    }
    auto settings = nk::settings::SettingsHandle::load(dir / "config");
    if (!settings) die("settings");
    nk::api::ClientOptions options;
    options.base = base_url;
    options.secrets = nk::platform::make_memory_store();
    auto api = nk::api::ApiClient::create(std::move(options));
    if (!api) die("client");
    (void)(*api)->tokens().set_pair(
        nk::test::mint_jwt_expiring_at(nk::platform::clock::unix_now() + 86400), "rt");
    auto const manager = nk::download::queue::DownloadManager::create(
        std::make_shared<QuietEmitter>(), *api, *db, *settings);
    // One order with one queued file. The id B1 and cart 0 are the keys that job passes to
    // run_job, and both rows must exist before the first run.
    auto st = db->call([](sqlite3* conn) {
        return nk::db::sql::exec(
            conn,
            "INSERT INTO orders(id, name, created_at, size, status, carts, raw_json, "
            "last_seen_at) VALUES('B1', 'Benchmark', '2030-01-01 00:00:00', 1, 'new', '[0]', "
            "'{}', '2030-01-01 00:00:00'); INSERT INTO order_files(order_id, cart, status, "
            "updated_at) VALUES('B1', 0, 'queued', '2030-01-01 00:00:00')");
    });
    if (!st) die("store rows");

    auto const job = [&] {
        // Puts the row back to its queued state, since the run before left it "downloaded". This
        // and the removal of the old file happen outside the timed part.
        auto reset = db->call([](sqlite3* conn) {
            return nk::db::sql::exec(conn,
                                     "UPDATE order_files SET status = 'queued', zip_path = NULL, "
                                     "acked = 0, attempts = 0 WHERE order_id = 'B1'");
        });
        if (!reset) die("reset");
        std::error_code ec;
        // The error code form is used because the file does not exist yet on the first run.
        fs::remove(downloads / "zipBenchmark.zip", ec);
        // The time includes starting and joining the job's thread. The result of run_job is
        // discarded; success is judged afterwards from the row and the file.
        double const secs = seconds_of([&] {
            auto task = nk::platform::spawn([&](std::stop_token stop) {
                (void)nk::download::worker::run_job(*manager.test_seam().host(), "B1", 0, stop);
            });
            task.join();
        });
        auto const row = db->call([](sqlite3* conn) -> nk::Result<std::string> {
            auto stmt = nk::db::sql::Stmt::prepare(
                conn, "SELECT status FROM order_files WHERE order_id = 'B1'");
            if (!stmt) return nk::fail(stmt.error());
            auto r = stmt->step();
            if (!r) return nk::fail(r.error());
            return stmt->text(0);
        });
        // A job that failed early would look very fast, so both the final status and the exact
        // size must be right before the time counts.
        if (!row || *row != "downloaded") die("the job did not end downloaded");
        if (fs::file_size(downloads / "zipBenchmark.zip") != kArchiveSize) die("wrong size");
        return secs;
    };
    // The old output is removed before the clock starts, so each run creates the file anew. sync
    // is given the file's name, and && keeps it from running after a failed download.
    auto const curl_disk = [&] {
        std::error_code ec;
        fs::remove(curl_out, ec);
        return seconds_of([&] {
            shell(fmt::format("curl -sS -o '{}' '{}' && sync '{}'", curl_out.string(), file_url,
                              curl_out.string()));
        });
    };
    auto const curl_null = [&] {
        return seconds_of([&] { shell(fmt::format("curl -sS -o /dev/null '{}'", file_url)); });
    };

    // Warm-up, then alternate so that drift of the machine hits all three alike.
    (void)curl_null();
    (void)curl_disk();
    (void)job();
    // Each pass of the loop adds one time to every list, so equal positions in the three lists
    // come from the same pass.
    std::vector<double> ours, curl, ceiling;
    for (int i = 0; i < runs; ++i) {
        ceiling.push_back(curl_null());
        curl.push_back(curl_disk());
        ours.push_back(job());
    }

    // RUSAGE_SELF leaves out child processes, so neither the server nor curl is counted. The peak
    // covers the whole life of this process, including write_archive; Linux gives it in KiB, hence
    // the division by 1024 below.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double const ours_s = median(ours), curl_s = median(curl), ceiling_s = median(ceiling);
    fmt::print("runs: {} (median of each, after one warm-up)\n", runs);
    fmt::print("server ceiling (curl -o /dev/null): {:7.3f} s  {:8.1f} MiB/s\n", ceiling_s,
               mib_per_s(ceiling_s));
    fmt::print("curl -o F && sync F:                {:7.3f} s  {:8.1f} MiB/s\n", curl_s,
               mib_per_s(curl_s));
    fmt::print("file job:                           {:7.3f} s  {:8.1f} MiB/s\n", ours_s,
               mib_per_s(ours_s));
    // Both move the same bytes, so the throughput ratio is the inverse of the time ratio: curl at
    // 2.0 s and the job at 2.5 s give 0.8, under the target.
    fmt::print("file job / curl throughput:         {:7.3f} (target >= 0.9)\n", curl_s / ours_s);
    fmt::print("peak RSS of this process:           {:7.1f} MiB (target < 64)\n",
               static_cast<double>(usage.ru_maxrss) / 1024.0);
    fmt::print("all runs (s): job {} curl {} ceiling {}\n", fmt::join(ours, " "),
               fmt::join(curl, " "), fmt::join(ceiling, " "));

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // Done only after the server has been stopped and waited for, as it holds the archive open. An
    // error in the clean-up does not change the exit code.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
