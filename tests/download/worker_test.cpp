/*
 * Runs download jobs against the Pipeline fixture and checks what they leave behind: the
 * order_files row, the events, the log, the service's requests and the files on disk. run_job
 * calls worker::job_task directly, past scheduler and registry, while start_as_the_scheduler
 * registers the job so that a cancel finds it. Two hooks let a test act inside a running job:
 * set_before_job_write names the step the job is about to take, and the placing's disk hook runs
 * before a folder is looked at or a rename is made. Tests that need a mount or an immutable flag
 * skip themselves where the system refuses it.
 */
#include "download/worker.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/orders_list.hpp"
#include "db/queue_repo.hpp"
#include "download/file_flags.hpp"
#include "download/pipeline_fixture.hpp"
#include "download/placing.hpp"
#include "support/zip_writer.hpp"
#include "sync.hpp"

namespace nk::download::testing {
namespace {

// A stored archive of about `size` bytes.
std::string sized_zip(std::size_t size) {
    std::string content(size, 'x');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    return test::make_zip({{"duze.txt", content}});
}

// Runs one whole job and returns once it has ended. Job id 0 and the empty stop token mean that no
// registry entry stands behind the job, so a cancel through the manager cannot stop it; use
// start_as_the_scheduler for that.
void run_job(Pipeline& p, std::string const& id, std::int64_t cart) {
    Pipeline::on_thread([&] { worker::job_task(p.seam().host(), id, cart, 0, {}); });
}

// Starts the job the way the scheduler starts jobs, so that a cancel finds it.
platform::TaskHandle start_as_the_scheduler(Pipeline& p, std::string const& id, std::int64_t cart) {
    platform::TaskHandle task;
    // start() calls the lambda before it returns, which is why `task` is filled in by the time
    // this function returns it. The lambda needs the id start() assigns, because the job uses it
    // to remove its own registry entry at the end.
    EXPECT_TRUE(p.seam().jobs().start({id, cart}, "", 5, [&](std::uint64_t job_id) {
        // Everything is captured by value, the host included: the job's thread goes on after this
        // function has returned.
        task = platform::spawn([shared = p.seam().host(), id, cart, job_id](std::stop_token stop) {
            worker::job_task(shared, id, cart, job_id, std::move(stop));
        });
        return task;
    }));
    return task;
}

// The number of progress events depends on timing, so a fixed sequence can be compared only
// without them.
std::vector<std::string> names_without_progress(test::RecordingEmitter const& e) {
    std::vector<std::string> out;
    for (auto const& ev : e.events()) {
        if (ev.name != "download-progress") out.push_back(ev.name);
    }
    return out;
}

// Every file below the download folder with its content, leaving out the archives and the
// partial folder.
std::map<std::string, std::string> unpacked_files(Pipeline const& p) {
    std::map<std::string, std::string> files;
    for (auto const& e : fs::recursive_directory_iterator(p.downloads)) {
        // Paths are kept relative to the download folder. Folders are not listed themselves, so an
        // empty one does not show in the map.
        auto const rel = fs::relative(e.path(), p.downloads).string();
        if (rel.starts_with(".nk-partial") || e.path().extension() == ".zip") continue;
        if (e.is_regular_file()) files[rel] = test::read_file(e.path());
    }
    return files;
}

// ---- Failure handling ----

TEST(WorkerFailures, HandleFailureWritesTheRowLogsAndBroadcasts) {
    Pipeline p;
    p.add_order({.id = "A1"});
    p.add_file("A1", 2, {.status = "downloading", .attempts = 0});
    p.add_file("A1", 3, {.status = "downloading", .attempts = 4});
    test::LogCapture log;

    // The failure is handed in directly, with no job and no request behind it, so the row's
    // starting attempts decide the outcome: 0 becomes 1 and is retried, 4 becomes 5 and is
    // terminal.
    worker::handle_failure(*p.seam().host(), "A1", 2,
                           AppError::http("connection refused"));  // no I/O
    auto const first = p.file("A1", 2);
    EXPECT_EQ(first->status, "failed_retryable");
    EXPECT_EQ(first->attempts, 1);
    EXPECT_EQ(first->error, "Błąd połączenia: connection refused");
    ASSERT_TRUE(first->next_retry_at);
    auto const due = platform::clock::parse_utc(*first->next_retry_at);
    // The first retry is due about 5 s later; the tolerance of 2 s takes up the clock's whole
    // seconds and a slow machine.
    EXPECT_NEAR(static_cast<double>(*due - platform::clock::unix_now()), 5.0, 2.0);
    auto ev = p.emitter->named("download-failed").at(0).json();
    EXPECT_EQ(ev["kind"], "network");
    EXPECT_EQ(ev["retryAt"], *first->next_retry_at);
    EXPECT_EQ(ev["message"], "Błąd połączenia: connection refused");
    EXPECT_EQ(
        log.matching("Pobieranie A1/2: Błąd połączenia: connection refused → failed_retryable")
            .size(),
        1u);

    // The same kind of error as above, but as the row's fifth attempt.
    worker::handle_failure(*p.seam().host(), "A1", 3, AppError::http("reset"));
    auto const fifth = p.file("A1", 3);
    EXPECT_EQ(fifth->status, "failed_terminal");
    EXPECT_EQ(fifth->attempts, 5);
    // A terminal row gets no retry time, and the event leaves retryAt out instead of sending null.
    // The kind still names the cause, not the state.
    EXPECT_FALSE(fifth->next_retry_at);
    auto last = p.emitter->named("download-failed").at(1).json();
    EXPECT_EQ(last["kind"], "network");
    EXPECT_FALSE(last.contains("retryAt"));
}

// ---- A whole job ----

TEST(WorkerJob, SuccessfulJobDownloadsAcknowledgesAndUnpacksInOrder) {
    Pipeline p;
    p.add_order_with_files({.id = "A1", .name = "Kowalska"}, {0});
    auto const archive = sized_zip(40000);
    // Spreading the body over 1200 ms gives the job time for several progress events; sent at
    // once, the archive could arrive before the first one.
    p.service.set_archive("A1", 0, {.content = archive, .drip = std::chrono::milliseconds(1200)});

    run_job(p, "A1", 0);

    EXPECT_EQ(names_without_progress(*p.emitter),
              (std::vector<std::string>{"download-started", "download-completed", "extract-started",
                                        "extract-completed", "queue-updated"}));
    auto const progress = p.emitter->named("download-progress");
    ASSERT_GE(progress.size(), 3u);
    std::int64_t last = 0;
    for (auto const& ev : progress) {
        auto const j = ev.json();
        EXPECT_EQ(j["orderId"], "A1");
        EXPECT_EQ(j["bytesTotal"], static_cast<std::int64_t>(archive.size()));
        // Strictly rising, so no progress event repeats a byte count, and the first one already
        // reports more than zero.
        EXPECT_GT(j["bytesDone"].get<std::int64_t>(), last);
        EXPECT_GT(j["speedBps"].get<std::int64_t>(), 0);
        last = j["bytesDone"].get<std::int64_t>();
    }
    EXPECT_LE(last, static_cast<std::int64_t>(archive.size()));

    // The archive is named "zip" plus the order's name, and cart 0 adds no suffix.
    auto const zip = p.downloads / "zipKowalska.zip";
    auto const completed = p.emitter->named("download-completed").at(0).json();
    EXPECT_EQ(completed["path"], zip.string());
    EXPECT_EQ(p.emitter->named("extract-completed").at(0).json()["path"],
              (p.downloads / "Kowalska").string());
    // The folder is not settled when unpacking starts; only the completed event names it.
    EXPECT_FALSE(p.emitter->named("extract-started").at(0).json().contains("path"));

    auto const row = p.file("A1", 0);
    EXPECT_EQ(row->status, "done");
    EXPECT_TRUE(row->acked);
    EXPECT_EQ(row->zip_path, zip.string());
    EXPECT_EQ(row->extracted_path, (p.downloads / "Kowalska").string());
    EXPECT_EQ(row->bytes_done, static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(row->bytes_total, static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(test::read_file(zip), archive);
    EXPECT_EQ(p.service.acks(), (std::vector<std::pair<std::string, std::string>>{{"A1", "0"}}));
    auto const ack = p.service.requests("orders/downloaded").at(0);
    auto const body = nlohmann::json::parse(ack.body);
    // The cart goes out as a string although the store keeps it as a number, and the body holds
    // two fields and no more.
    EXPECT_TRUE(body["cart"].is_string());
    EXPECT_EQ(body.size(), 2u);
    // The partial folder itself stays; only its contents are gone.
    EXPECT_TRUE(fs::is_empty(p.downloads / ".nk-partial"));
    // The end of a job wakes the scheduler, so that a freed slot is used without waiting for the
    // next regular pass.
    EXPECT_TRUE(p.seam().take_wake());
}

TEST(WorkerJob, CheckOrUnpackingDependsOnTheSettings) {
    struct Case {
        char const* what;
        // With unpacking off, the archive is still checked, and a good one leaves the row at
        // "downloaded".
        bool extract;
        bool delete_zip;
        bool corrupt;
        char const* state;
        std::vector<std::string> events;
        bool zip_kept;
    };
    std::vector<Case> const cases = {
        {"check only",
         false,
         false,
         false,
         "downloaded",
         {"download-started", "download-completed", "queue-updated"},
         true},
        {"check fails",
         false,
         false,
         true,
         "extract_failed",
         {"download-started", "download-completed", "download-failed", "queue-updated"},
         false},
        {"unpacking fails",
         true,
         false,
         true,
         "extract_failed",
         {"download-started", "download-completed", "extract-started", "download-failed",
          "queue-updated"},
         false},
        {"unpack and keep",
         true,
         false,
         false,
         "done",
         {"download-started", "download-completed", "extract-started", "extract-completed",
          "queue-updated"},
         true},
        {"unpack and delete",
         true,
         true,
         false,
         "done",
         {"download-started", "download-completed", "extract-started", "extract-completed",
          "queue-updated"},
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p({.auto_extract = c.extract, .delete_zip = c.delete_zip});
        // Cart 1 adds the suffix "-1" to both the archive and the folder. The row starts with 2
        // attempts to show that neither success nor a bad archive changes the count.
        p.add_order_with_files({.id = "B2", .name = "Nowak", .carts = "[1]"}, {1}, {.attempts = 2});
        p.service.set_archive("B2", 1,
                              {.content = c.corrupt ? "<html>not found</html>" : small_zip()});
        run_job(p, "B2", 1);

        EXPECT_EQ(names_without_progress(*p.emitter), c.events);
        auto const row = p.file("B2", 1);
        EXPECT_EQ(row->status, c.state);
        EXPECT_EQ(row->attempts, 2);
        EXPECT_TRUE(row->acked);  // acknowledged before the check
        EXPECT_EQ(fs::exists(p.downloads / "zipNowak-1.zip"), c.zip_kept);
        // The path goes with a corrupt archive only. In the "unpack and delete" case the file is
        // gone while the row still names it.
        EXPECT_EQ(row->zip_path.has_value(), !c.corrupt);
        if (c.corrupt) {
            EXPECT_TRUE(row->error->starts_with("Uszkodzone archiwum ZIP: ")) << *row->error;
            auto const failed = p.emitter->named("download-failed").at(0).json();
            EXPECT_EQ(failed["kind"], "extract");
            EXPECT_EQ(failed["message"], *row->error);
            // A bad archive is not retried by itself, so the event carries no retry time.
            EXPECT_FALSE(failed.contains("retryAt"));
        } else if (c.extract) {
            EXPECT_EQ(test::read_file(p.downloads / "Nowak-1" / "zdjecie.txt"), "zdjęcie");
        }
    }
}

// One way for a download to fail and the traces it must leave. The options are needed to build the
// Pipeline, so they apply before `setup`, which runs once the order is in the store and before the
// job starts.
struct DownloadFailureCase {
    char const* what;
    std::function<void(Pipeline&)> setup;
    std::string state;
    std::string error;  // exact, or a prefix when it ends in "…"
    // Attempts counted after one job that started from none.
    std::int64_t attempts;
    // Whether the partial file survives the failure. It does where the transfer broke off midway,
    // and is gone in the other cases.
    bool partial_left;
    PipelineOptions options = {};
};

TEST(WorkerJob, FailuresEndInTheirStateAndErrorAndNeverWriteOutsideTheFolder) {
    auto const archive = small_zip();
    // Makes a setup whose service answers the archive request with a 302 to `location`. The inner
    // lambda copies the string, because it runs long after this call has returned.
    auto const script_location = [](std::string location) {
        return [location](Pipeline& p) {
            test::Reply r;
            r.status = 302;
            r.headers = {{"Location", location}};
            p.service.set_reply("orders/zip", r);
        };
    };
    // The state follows from the cause. A file the service refuses, an order that is gone and a
    // blocked path are terminal; 509 throttles; a broken transfer or an unusable answer may be
    // retried; and without a session or a folder the row just returns to the queue.
    std::vector<DownloadFailureCase> const cases = {
        {"service says the file is gone",
         [](Pipeline& p) {
             // The service's own message becomes the row's error.
             p.service.set_reply("orders/zip", test::Reply::error(404, "Brak pliku."));
         },
         "failed_terminal", "Brak pliku.", 1, false},
        {"forbidden with an accepted envelope",
         [](Pipeline& p) {
             // A refusal without a message of its own, so the row gets the worker's fixed text.
             p.service.set_reply("orders/zip", test::Reply::json(403, {{"status", true}}));
         },
         "failed_terminal", "Plik archiwum nie jest dostępny.", 1, false},
        {"throttled",
         [](Pipeline& p) {
             p.service.set_reply("orders/zip",
                                 {.status = 509, .headers = {{"Retry-After", "3600"}}});
         },
         "throttled", "Limit prób pobierania tego pliku został przekroczony.", 0, false},
        {"redirect without Location",
         [](Pipeline& p) { p.service.set_reply("orders/zip", {.status = 302}); },
         "failed_retryable", "Brak adresu pliku w odpowiedzi serwera.", 1, false},
        {"Location with a byte above 126", script_location("http://127.0.0.1:1/\xc3\xb3.zip"),
         "failed_retryable", "Brak adresu pliku w odpowiedzi serwera.", 1, false},
        {"empty Location", script_location(""), "failed_retryable", "Błąd połączenia: …", 1, false},
        {"relative Location", script_location("/files/x.zip"), "failed_retryable",
         "Błąd połączenia: …", 1, false},
        {"file address", script_location("file:///etc/passwd"), "failed_retryable",
         "Błąd połączenia: …", 1, false},
        {"success envelope instead of a redirect",
         [](Pipeline& p) { p.service.set_reply("orders/zip", test::Reply::ok({})); },
         "failed_retryable", "Nieoczekiwana odpowiedź serwera przy pobieraniu pliku.", 1, false},
        {"file host error",
         [&](Pipeline& p) { p.service.set_archive("A1", 0, {.content = archive, .status = 500}); },
         "failed_retryable", "Serwer plików zwrócił błąd 500 przy pobieraniu.", 1, false},
        {"body shorter than declared",
         [](Pipeline& p) {
             // The stub sends 10000 bytes but declares 12000, and the error quotes both numbers.
             p.service.set_archive("A1", 0,
                                   {.content = std::string(10000, 'z'), .declared_length = 12000});
         },
         "failed_retryable", "Niepełne pobranie (10000/12000 B).", 1, false},
        {"huge declared length",
         [](Pipeline& p) {
             // The declared length is only a claim: the job must take the 100 bytes that come and
             // report the gap, not act on the huge number beforehand.
             p.service.set_archive(
                 "A1", 0,
                 {.content = std::string(100, 'z'), .declared_length = 1'000'000'000'000'000ull});
         },
         "failed_retryable", "Niepełne pobranie (100/1000000000000000 B).", 1, false},
        {"broken chunked body",
         [&](Pipeline& p) {
             // Cut off inside a chunked body, where no length was declared: the break itself is
             // the error, and the bytes received stay in the partial file.
             p.service.set_archive(
                 "A1", 0,
                 {.content = std::string(200000, 'z'), .chunked = true, .cut_after = 70000});
         },
         "failed_retryable", "Błąd połączenia: …", 1, true},
        {"stalled body",
         [&](Pipeline& p) {
             // The connection stays open and falls silent after 70000 bytes, so the stall limit
             // has to end the job.
             p.service.set_archive("A1", 0,
                                   {.content = std::string(200000, 'z'), .stall_after = 70000});
         },
         "failed_retryable",
         "Błąd połączenia: …",
         1,
         true,
         // Longer than a busy machine's pause between the bytes sent before the stall.
         {.stall = std::chrono::seconds(2)}},
        {"eleven redirects",
         [&](Pipeline& p) {
             p.service.set_archive("A1", 0, {.content = archive});
             test::Reply r;
             r.status = 302;
             // One redirect more than the ten that are followed; the test of ten redirects below
             // holds the other side of this limit.
             r.headers = {{"Location", p.service.redirect_url(11, "A1-0.zip")}};
             p.service.set_reply("orders/zip", r);
         },
         "failed_retryable", "Błąd połączenia: …", 1, false},
        // The archive's own path refused: no later attempt can do better.
        {"a folder where the archive must be",
         [&](Pipeline& p) {
             p.service.set_archive("A1", 0, {.content = archive});
             // A folder already stands at the archive's final path, so the finished download
             // cannot take that name.
             fs::create_directories(p.downloads / "zipKowalska.zip" / "zajete");
         },
         "failed_terminal", "…zipKowalska.zip: Is a directory", 1, false},
        {"a file where the partial folder must be",
         [&](Pipeline& p) {
             p.service.set_archive("A1", 0, {.content = archive});
             // A plain file blocks the partial folder's name, so the job fails before it can store
             // a byte.
             test::write_file(p.downloads / ".nk-partial", "x");
         },
         "failed_terminal", "….nk-partial: Not a directory", 1, false},
        {"no session",
         [](Pipeline&) {},
         "queued",
         "Sesja wygasła. Zaloguj się ponownie.",
         0,
         false,
         {.signed_in = false}},
        {"no download folder",
         [](Pipeline&) {},
         "queued",
         "Folder pobierania jest niedostępny: nie wybrano folderu",
         0,
         false,
         {.with_folder = false}},
        {"order row gone", [](Pipeline& p) { p.exec("DELETE FROM orders"); }, "failed_terminal",
         "Zamówienie nie istnieje w lokalnej bazie.", 1, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p(c.options);
        p.add_order_with_files({.id = "A1", .name = "Kowalska"}, {0});
        c.setup(p);
        run_job(p, "A1", 0);

        auto const row = p.file("A1", 0);
        EXPECT_EQ(row->status, c.state);
        ASSERT_TRUE(row->error);
        // "…" takes three bytes in UTF-8, hence the 3 in both substr calls. At the end it leaves a
        // prefix to compare, at the start a suffix, for errors that begin with a path.
        if (c.error.ends_with("…")) {
            EXPECT_TRUE(row->error->starts_with(c.error.substr(0, c.error.size() - 3)))
                << *row->error;
        } else if (c.error.starts_with("…")) {
            EXPECT_TRUE(row->error->ends_with(c.error.substr(3))) << *row->error;
        } else {
            EXPECT_EQ(*row->error, c.error);
        }
        // Throttling, a lost session and an unavailable folder count no attempt, so they do not
        // bring a row nearer to its last one.
        EXPECT_EQ(row->attempts, c.attempts);
        // Asks for a regular file, because one case puts a folder at this path on purpose.
        EXPECT_FALSE(fs::is_regular_file(p.downloads / "zipKowalska.zip"));
        EXPECT_EQ(fs::exists(p.downloads / ".nk-partial" / "zipKowalska.zip.part"), c.partial_left);
        ASSERT_EQ(p.emitter->count("download-failed"), 1u);
        // Errors with a leading "…" are the two blocked paths, and their event says "terminal" as
        // its kind.
        if (c.error.starts_with("…")) {
            EXPECT_EQ(p.emitter->named("download-failed").at(0).json()["kind"], "terminal");
        }
        EXPECT_EQ(p.emitter->count("download-completed"), 0u);
        // Nothing beside the store, the settings and the download folder.
        std::vector<std::string> top;
        for (auto const& e : fs::directory_iterator(p.tmp.path())) {
            top.push_back(e.path().filename().string());
        }
        // A directory is listed in no fixed order.
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"config", "data", "pobrane"}));
    }
}

TEST(WorkerJob, PartialDownloadNeverFollowsALinkOutOfTheFolder) {
    for (bool const link_folder : {true, false}) {
        SCOPED_TRACE(link_folder ? "partial folder is a link" : "partial file is a link");
        Pipeline p;
        p.add_order_with_files({.id = "A1", .name = "Kowalska"}, {0});
        p.service.set_archive("A1", 0, {.content = small_zip()});
        // Outside the download folder but inside the fixture's temporary directory, so a write
        // through the link would be seen and would harm nothing else.
        auto const outside = p.tmp / "data" / "obcy";
        fs::create_directories(outside);
        test::write_file(outside / "zipKowalska.zip.part", "cudzy plik");
        if (link_folder) {
            // Here the whole partial folder leads outside; in the other case the folder is real
            // and just the file inside it is a link. Both lead to the same foreign file.
            fs::create_directory_symlink(outside, p.downloads / ".nk-partial");
        } else {
            fs::create_directories(p.downloads / ".nk-partial");
            fs::create_symlink(outside / "zipKowalska.zip.part",
                               p.downloads / ".nk-partial" / "zipKowalska.zip.part");
        }
        run_job(p, "A1", 0);

        auto const row = p.file("A1", 0);
        EXPECT_EQ(row->status, "failed_retryable");
        EXPECT_TRUE(row->error->starts_with("Błąd pliku: ")) << *row->error;
        // The foreign file must be neither replaced, emptied nor added to.
        EXPECT_EQ(test::read_file(outside / "zipKowalska.zip.part"), "cudzy plik");
        EXPECT_FALSE(fs::exists(p.downloads / "zipKowalska.zip"));
    }
}

TEST(WorkerJob, TenRedirectsOfTheFileHostAreFollowedWithoutCredentials) {
    Pipeline p;
    p.add_order_with_files({.id = "A1", .name = "Kowalska"}, {0});
    p.service.set_archive("A1", 0, {.content = small_zip()});
    test::Reply r;
    r.status = 302;
    // Ten redirects are the most that a download follows.
    r.headers = {{"Location", p.service.redirect_url(10, "A1-0.zip")}};
    p.service.set_reply("orders/zip", r);

    run_job(p, "A1", 0);

    EXPECT_EQ(p.status("A1", 0), "done");
    auto const hops = p.service.requests("files");
    // Ten redirects and the file itself make 11 requests.
    EXPECT_EQ(hops.size(), 11u);
    // The login belongs to the service alone, so no request to the file host may carry it,
    // whichever hop it is.
    for (auto const& h : hops) EXPECT_FALSE(h.header("Authorization"));
}

TEST(WorkerJob, MissingLengthGivesNullTotalsAndStoresTheBytesReceived) {
    Pipeline p;
    p.add_order_with_files({.id = "A1"}, {0});
    auto const archive = sized_zip(30000);
    // A chunked reply declares no length, so the job cannot know the total until the body has
    // ended.
    p.service.set_archive(
        "A1", 0, {.content = archive, .chunked = true, .drip = std::chrono::milliseconds(600)});
    run_job(p, "A1", 0);

    EXPECT_EQ(p.status("A1", 0), "done");
    auto const progress = p.emitter->named("download-progress");
    ASSERT_FALSE(progress.empty());
    // Null, not an absent field and not 0: the total is unknown while the archive arrives.
    for (auto const& ev : progress) EXPECT_TRUE(ev.json()["bytesTotal"].is_null());
    // Once the body is complete, the number of bytes received is stored as the total.
    EXPECT_EQ(p.file("A1", 0)->bytes_total, static_cast<std::int64_t>(archive.size()));
}

TEST(WorkerJob, EmptyArchiveWithZeroLengthSendsNoProgress) {
    Pipeline p({.auto_extract = false});
    p.add_order_with_files({.id = "A1"}, {0});
    // A complete reply of zero bytes: the download itself succeeds, and the check that follows is
    // what fails.
    p.service.set_archive("A1", 0, {.content = ""});
    run_job(p, "A1", 0);

    EXPECT_EQ(p.emitter->count("download-progress"), 0u);
    EXPECT_EQ(p.file("A1", 0)->bytes_done, 0);
    // An empty file is no archive: it is not kept.
    EXPECT_EQ(p.status("A1", 0), "extract_failed");
    EXPECT_FALSE(fs::exists(p.downloads / "zipKowalska.zip"));
}

TEST(WorkerJob, ArchiveOnDiskIsReusedOnlyWhenAcknowledged) {
    struct Case {
        char const* what;
        bool on_disk;
        int acked;
        bool downloads;
    };
    std::vector<Case> const cases = {
        {"on disk and acknowledged", true, 1, false},
        {"on disk, not acknowledged", true, 0, true},
        {"deleted by the operator", false, 1, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        // This is the path the job computes for the fixture's default order name, so the case
        // alone decides whether the file may be reused.
        auto const stored = p.downloads / "zipKowalska.zip";
        // The archive on disk holds stare.txt and the one served holds nowe.txt, so the unpacked
        // file tells which of the two the job used.
        if (c.on_disk) test::write_file(stored, small_zip("stare.txt", "stare"));
        p.add_order_with_files({.id = "A1"}, {0},
                               {.status = "queued", .zip_path = stored.string(), .acked = c.acked});
        p.service.set_archive("A1", 0, {.content = small_zip("nowe.txt", "nowe")});
        test::LogCapture log;
        run_job(p, "A1", 0);

        EXPECT_EQ(p.status("A1", 0), "done");
        EXPECT_EQ(p.service.requests("orders/zip").size(), c.downloads ? 1u : 0u);
        EXPECT_EQ(log.matching("ZIP zipKowalska.zip już na dysku — pomijam pobieranie").size(),
                  c.downloads ? 0u : 1u);
        // An acknowledgement is sent once per row. The archive the operator deleted is fetched
        // again, but its row was acknowledged before and is not sent a second time.
        EXPECT_EQ(p.service.acks().size(), c.acked ? 0u : 1u);
        EXPECT_EQ(fs::exists(p.downloads / "Kowalska" / "nowe.txt"), c.downloads);
    }
}

// "Done" holds after a power cut: the disk is synced once every photo is in the order's folder,
// before the row is written "done" and before the archive is deleted.
TEST(WorkerJob, PhotosAreSyncedToTheDiskBeforeDoneAndBeforeTheArchiveGoes) {
    Pipeline p({.delete_zip = true});
    p.add_order_with_files({.id = "A1", .name = "Kowalska"}, {0});
    p.service.set_archive("A1", 0, {.content = small_zip()});
    auto const photo = p.downloads / "Kowalska" / "zdjecie.txt";
    auto const zip = p.downloads / "zipKowalska.zip";
    std::vector<std::string> moments;
    bool placed_at_sync = false;
    bool zip_at_sync = false;
    // The hook runs on the job's thread before each step it names. Besides the names, it looks at
    // the disk at "sync" itself, since afterwards the archive is gone and the order could no
    // longer be told.
    p.seam().set_before_job_write([&](std::string_view moment) {
        moments.emplace_back(moment);
        if (moment == "sync") {
            placed_at_sync = fs::exists(photo);
            zip_at_sync = fs::exists(zip);
        }
    });

    run_job(p, "A1", 0);

    // "sync" has to stand between "extracting" and "done": a row written first could claim photos
    // that a power cut then loses.
    EXPECT_EQ(moments,
              (std::vector<std::string>{"started", "downloaded", "extracting", "sync", "done"}));
    EXPECT_TRUE(placed_at_sync);
    // The archive is still there at the sync, so the photos could be unpacked again if the sync
    // failed.
    EXPECT_TRUE(zip_at_sync);
    EXPECT_EQ(p.status("A1", 0), "done");
    EXPECT_FALSE(fs::exists(zip));
}

TEST(WorkerJob, ArchiveThatCannotBeDeletedStaysAfterThreeAttempts) {
    Pipeline p({.delete_zip = true});
    auto const zip = p.downloads / "zipKowalska.zip";
    test::write_file(zip, small_zip());
    // An immutable file cannot be deleted even by root. Setting the flag itself needs rights and a
    // file system that knows it.
    if (!set_immutable(zip, true)) GTEST_SKIP() << "no immutable flag on this file system";
    // Acknowledged and on disk, so the job skips the download and goes straight to unpacking and
    // deleting.
    p.add_order_with_files({.id = "A1"}, {0}, {.zip_path = zip.string(), .acked = 1});
    test::LogCapture log;

    auto const started = std::chrono::steady_clock::now();
    run_job(p, "A1", 0);
    auto const took = std::chrono::steady_clock::now() - started;
    (void)set_immutable(zip, false);

    // Failing to delete the archive does not spoil the job: the photos are in place, and the row
    // keeps the path of the file that stayed.
    EXPECT_EQ(p.status("A1", 0), "done");
    EXPECT_EQ(p.file("A1", 0)->zip_path, zip.string());
    EXPECT_TRUE(fs::exists(zip));
    EXPECT_EQ(log.matching("Nie udało się usunąć ZIP " + zip.string() + ": ").size(), 1u);
    // Three attempts have two waits between them, so the job takes at least twice delete_wait.
    EXPECT_GE(took, 2 * Pipeline::fast_timings().delete_wait);
}

TEST(WorkerJob, LostClaimOnlyEndsTheJob) {
    Pipeline p;
    p.add_order_with_files({.id = "A1"}, {0}, {.status = "canceled"});
    // Registers entries without a real task, as only the registry's bookkeeping matters here.
    auto const no_task = [](std::uint64_t) { return platform::TaskHandle(); };
    // Two entries with ids of their own: `own` belongs to A1/0, while A1/1 stands for a job
    // started later.
    auto const own = p.seam().jobs().start({"A1", 0}, "", 5, no_task);
    ASSERT_TRUE(p.seam().jobs().start({"A1", 1}, "", 5, no_task));
    ASSERT_TRUE(own);
    // The row is "canceled", so the job cannot claim it. It must do nothing but remove its entry,
    // send a snapshot and wake the scheduler.
    worker::job_task(p.seam().host(), "A1", 0, *own, {});
    // A later job's entry for the same key is not this job's to remove.
    worker::job_task(p.seam().host(), "A1", 1, *own, {});

    // One snapshot from each of the two calls, and no "download-started", which would come after a
    // claim.
    EXPECT_EQ(names_without_progress(*p.emitter),
              (std::vector<std::string>{"queue-updated", "queue-updated"}));
    EXPECT_EQ(p.status("A1", 0), "canceled");
    EXPECT_TRUE(p.service.requests("orders/zip").empty());
    EXPECT_TRUE(p.seam().take_wake());
    // The first call found its own id under A1/0 and removed the entry. Under A1/1 the ids differ,
    // so that entry stayed.
    EXPECT_FALSE(p.seam().jobs().id_of({"A1", 0}));
    EXPECT_TRUE(p.seam().jobs().id_of({"A1", 1}));
}

TEST(WorkerJob, OrderIdStaysOneSegmentOfTheArchivePath) {
    Pipeline p;
    // Put into a request path as it is, this id would climb out of orders/zip and end at
    // auth/login.
    std::string const id = "../../auth/login";
    p.add_order_with_files({.id = id}, {0, 3});
    run_job(p, id, 0);
    run_job(p, id, 3);

    auto const zips = p.service.requests("orders/zip");
    ASSERT_EQ(zips.size(), 2u);
    EXPECT_TRUE(p.service.requests("auth/login").empty());
    // No archive is set for the id, so the jobs fail; what counts is that each request still went
    // to orders/zip.
    for (auto const& r : p.service.requests()) EXPECT_EQ(r.endpoint, "orders/zip") << r.path;
    EXPECT_EQ(p.file(id, 0)->error, "Plik archiwum nie istnieje.");
}

TEST(WorkerJob, TwoOrdersWithOneArchiveNameTakeTurns) {
    Pipeline p;
    std::string const raw = R"({"file_name":"zdjecia.zip"})";
    p.add_order_with_files({.id = "A1", .name = "Anna", .raw_json = raw}, {0});
    p.add_order_with_files({.id = "B2", .name = "Bartek", .raw_json = raw}, {0});
    // Different names, letters and sizes, so any mixing of the two archives shows in the unpacked
    // files.
    auto const a = test::make_zip({{"anna.txt", std::string(30000, 'a')}});
    auto const b = test::make_zip({{"bartek.txt", std::string(50000, 'b')}});
    p.service.set_archive("A1", 0, {.content = a, .drip = std::chrono::milliseconds(500)});
    p.service.set_archive("B2", 0, {.content = b, .drip = std::chrono::milliseconds(500)});

    // run_job goes past the scheduler, which would hold B2 back because of the shared path. Here
    // the two jobs overlap and must keep each other off the archive by themselves.
    std::thread first([&] { run_job(p, "A1", 0); });
    std::thread second([&] { run_job(p, "B2", 0); });
    first.join();
    second.join();

    EXPECT_EQ(p.status("A1", 0), "done");
    EXPECT_EQ(p.status("B2", 0), "done");
    EXPECT_EQ(test::read_file(p.downloads / "Anna" / "anna.txt"), std::string(30000, 'a'));
    EXPECT_EQ(test::read_file(p.downloads / "Bartek" / "bartek.txt"), std::string(50000, 'b'));
    // Neither folder may hold the other order's photo, which is what unpacking the wrong archive
    // would leave.
    EXPECT_FALSE(fs::exists(p.downloads / "Anna" / "bartek.txt"));
    EXPECT_FALSE(fs::exists(p.downloads / "Bartek" / "anna.txt"));
}

// B's archive of the same name replaces A's on disk. A's next job must fetch A's archive
// again, never unpack B's photos as A's: B's download took the path from A's row.
TEST(WorkerJob, ARetryNeverReusesAnArchiveAnotherOrderReplaced) {
    struct Case {
        char const* what;
        std::string first_archive;  // A's first download
        bool unpack_first;          // with the check only, a good archive stays "downloaded"
    };
    std::vector<Case> const cases = {
        {"A's archive failed its check", "not an archive", true},
        {"A's archive downloaded, not yet unpacked", test::make_zip({{"anna.txt", "a"}}), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // In the first case A's job tries to unpack and fails, in the second it only checks.
        // Either way A's row stops short of "done".
        Pipeline p({.auto_extract = c.unpack_first});
        std::string const raw = R"({"file_name":"zdjecia.zip"})";
        p.add_order_with_files({.id = "A1", .name = "Anna", .raw_json = raw}, {0});
        p.add_order_with_files({.id = "B2", .name = "Bartek", .raw_json = raw}, {0});
        p.service.set_archive("A1", 0, {.content = c.first_archive});
        p.service.set_archive("B2", 0, {.content = test::make_zip({{"bartek.txt", "b"}})});

        run_job(p, "A1", 0);
        ASSERT_NE(p.status("A1", 0), "done");
        // Turned on for the jobs that follow, so that B2 and then A1 end "done" in both cases.
        p.update_settings({{"autoExtract", true}});
        // Writes its archive to the path that A1's download used before.
        run_job(p, "B2", 0);
        ASSERT_EQ(p.status("B2", 0), "done");

        // A1's own archive is served for the second download. Reusing the file on disk would give
        // bartek.txt instead.
        p.service.set_archive("A1", 0, {.content = test::make_zip({{"anna.txt", "a"}})});
        // As the start-up repair queues a downloaded row again.
        p.exec("UPDATE order_files SET status = 'queued' WHERE order_id = 'A1'");
        run_job(p, "A1", 0);
        EXPECT_EQ(p.status("A1", 0), "done");
        // A1, B2 and A1 again. Two requests would mean that A1 had taken the file on disk, which
        // is B2's.
        EXPECT_EQ(p.service.requests("orders/zip").size(), 3u);
        EXPECT_EQ(test::read_file(p.downloads / "Anna" / "anna.txt"), "a");
        EXPECT_FALSE(fs::exists(p.downloads / "Anna" / "bartek.txt"));
    }
}

// After the download folder moved, a row downloaded but not unpacked still names the archive
// in the old folder. Whatever brings the row back, its job fetches the archive again into the
// folder it works with now.
TEST(WorkerJob, ArchiveIsReusedOnlyAtThePathTheJobComputesNow) {
    struct Case {
        char const* what;
        char const* state;
        // What turns the row from `state` into a queued one; the first case starts out queued and
        // needs nothing.
        std::function<void(Pipeline&)> bring_back;
    };
    std::vector<Case> const cases = {
        {"queued again at start-up", "queued", [](Pipeline&) {}},
        {"retried by hand", "extract_failed",
         [](Pipeline& p) { ASSERT_TRUE(p.manager.retry_single("A1", 0)); }},
        {"queued again with force", "extract_failed",
         [](Pipeline& p) { ASSERT_TRUE(p.manager.enqueue({"A1"}, true)); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        // A folder beside the current download folder, with a readable archive of the default name
        // in it.
        auto const old_zip = p.tmp / "stary-folder" / "zipKowalska.zip";
        fs::create_directories(old_zip.parent_path());
        test::write_file(old_zip, small_zip("stare.txt", "stare"));
        // The row is acknowledged and its file exists, so the differing path is the one thing that
        // speaks against reuse.
        p.add_order_with_files({.id = "A1"}, {0},
                               {.status = c.state, .zip_path = old_zip.string(), .acked = 1});
        p.service.set_archive("A1", 0, {.content = small_zip("nowe.txt", "nowe")});
        c.bring_back(p);
        test::LogCapture log;
        run_job(p, "A1", 0);

        EXPECT_EQ(p.status("A1", 0), "done") << p.file("A1", 0)->error.value_or("");
        EXPECT_EQ(p.service.requests("orders/zip").size(), 1u);
        EXPECT_TRUE(log.matching("już na dysku").empty());
        // The row now names the archive in the current folder.
        EXPECT_EQ(p.file("A1", 0)->zip_path, (p.downloads / "zipKowalska.zip").string());
        EXPECT_EQ(test::read_file(p.downloads / "Kowalska" / "nowe.txt"), "nowe");
        // The archive in the old folder is neither moved nor deleted.
        EXPECT_EQ(test::read_file(old_zip), small_zip("stare.txt", "stare"));
    }
}

// An archive that cannot be read is of no use on disk: it goes, and so does the row's path,
// so that a retry by hand fetches it afresh instead of failing on the same file for ever.
TEST(WorkerJob, UnreadableArchiveIsDeletedSoThatARetryDownloadsItAfresh) {
    struct Case {
        char const* what;
        std::string archive;
    };
    // Different kinds of damage with one result. The first two are no ZIP at all, the third is a
    // valid ZIP without entries, and the others have an entry that cannot be read: encrypted (flag
    // bit 0), packed by an unknown method, or with a checksum that does not match its bytes.
    std::vector<Case> const cases = {
        {"not a ZIP", "<html>503</html>"},
        {"empty file", ""},
        {"no entry", test::make_zip({})},
        {"encrypted entry", test::make_zip({{.name = "a.jpg", .content = "x", .flags = 1}})},
        {"unknown method",
         test::make_zip({{.name = "a.jpg", .content = "x", .method = 99, .payload = "x"}})},
        {"CRC mismatch", test::make_zip({{.name = "a.jpg", .content = "abc", .crc = 12345}})},
    };
    // The check alone and the unpacking must judge an archive alike, so every kind of damage goes
    // through both.
    for (bool const unpack : {false, true}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, unpack ? "unpacking" : "check only"));
            Pipeline p({.auto_extract = unpack});
            p.add_order_with_files({.id = "A1"}, {0});
            p.service.set_archive("A1", 0, {.content = c.archive});
            run_job(p, "A1", 0);

            EXPECT_EQ(p.status("A1", 0), "extract_failed");
            EXPECT_FALSE(fs::exists(p.downloads / "zipKowalska.zip"));
            // column() gives an SQL NULL as this text. Without the path, the next job has no file
            // to take up again.
            EXPECT_EQ(p.column("A1", 0, "zip_path"), "NULL");
            EXPECT_EQ(p.emitter->count("download-failed"), 1u);

            p.service.set_archive("A1", 0, {.content = small_zip()});
            ASSERT_TRUE(p.manager.retry_single("A1", 0));
            run_job(p, "A1", 0);
            EXPECT_EQ(p.status("A1", 0), unpack ? "done" : "downloaded");
            // One request for the damaged archive and one for the retry.
            EXPECT_EQ(p.service.requests("orders/zip").size(), 2u);
        }
    }
}

TEST(WorkerJob, FailureToWriteTheUnpackedFilesKeepsTheArchive) {
    Pipeline p;
    auto const zip = p.downloads / "zipKowalska.zip";
    test::write_file(zip, small_zip());
    // The row is acknowledged and its archive is on disk, so the job begins with the unpacking and
    // no download can fail first.
    p.add_order_with_files({.id = "A1"}, {0}, {.zip_path = zip.string(), .acked = 1});
    // Unpacking goes through the partial folder, which cannot be created while a file has its
    // name.
    test::write_file(p.downloads / ".nk-partial", "a file where the partial folder must be");
    run_job(p, "A1", 0);

    EXPECT_EQ(p.status("A1", 0), "extract_failed");
    EXPECT_TRUE(p.file("A1", 0)->error->starts_with("Błąd pliku: ")) << *p.file("A1", 0)->error;
    // The archive is readable and the disk is at fault, so the file and the row's path both stay
    // for a retry.
    EXPECT_EQ(test::read_file(zip), small_zip());
    EXPECT_EQ(p.file("A1", 0)->zip_path, zip.string());
}

// An archive whose own names cannot be unpacked goes, and so does the row's path: a retry
// fetches it afresh, and the service may have mended it meanwhile.
TEST(WorkerJob, AnArchiveAtFaultForItsNamesIsFetchedAfreshByARetry) {
    struct Case {
        char const* what;
        std::vector<test::ZipEntry> entries;
        std::string error;  // exact, or a prefix when it ends in "…"
    };
    // 300 bytes, more than the 255 that common file systems allow for one name.
    std::string const too_long(300, 'n');
    // The middle cases need one name both as a file and as a folder. This fails in either order of
    // the entries and also below a top folder, so the conflict has to be put down to the archive
    // wherever it lies.
    std::vector<Case> const cases = {
        {"a dangerous path",
         {{"../zly.jpg", "z"}},
         "Archiwum zawiera niebezpieczną ścieżkę: ../zly.jpg"},
        {"a file, then a folder of the same name", {{"x", "1"}, {"x/y", "2"}}, "Błąd pliku: …"},
        {"the same below a top folder", {{"t21/x", "1"}, {"t21/x/y", "2"}}, "Błąd pliku: …"},
        {"a folder, then a file of the same name", {{"x/y", "1"}, {"x", "2"}}, "Błąd pliku: …"},
        {"a name longer than the file system takes",
         {{"a.jpg", "1"}, {too_long + ".jpg", "2"}},
         "Błąd pliku: …"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        p.add_order_with_files({.id = "A1"}, {0});
        p.service.set_archive("A1", 0, {.content = test::make_zip(c.entries)});
        run_job(p, "A1", 0);

        EXPECT_EQ(p.status("A1", 0), "extract_failed");
        auto const error = p.file("A1", 0)->error.value_or("");
        if (c.error.ends_with("…")) {
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_FALSE(fs::exists(p.downloads / "zipKowalska.zip"));
        EXPECT_EQ(p.column("A1", 0, "zip_path"), "NULL");

        // Every retry blames the archive again, not what an earlier attempt left.
        for (std::size_t retry = 1; retry <= 3; ++retry) {
            SCOPED_TRACE(fmt::format("retry {}", retry));
            ASSERT_TRUE(p.manager.retry_single("A1", 0));
            run_job(p, "A1", 0);
            EXPECT_EQ(p.status("A1", 0), "extract_failed");
            // The first job made one request and each retry adds one: after the third retry there
            // are 4.
            EXPECT_EQ(p.service.requests("orders/zip").size(), retry + 1);
            EXPECT_EQ(p.column("A1", 0, "zip_path"), "NULL");
            // Nothing of the refused archive may be seen in the download folder, not even the
            // entries that were fine.
            EXPECT_TRUE(unpacked_files(p).empty());
        }

        p.service.set_archive("A1", 0, {.content = small_zip()});
        ASSERT_TRUE(p.manager.retry_single("A1", 0));
        run_job(p, "A1", 0);
        EXPECT_EQ(p.status("A1", 0), "done") << p.file("A1", 0)->error.value_or("");
        // Four refused downloads and the mended one.
        EXPECT_EQ(p.service.requests("orders/zip").size(), 5u);
        EXPECT_EQ(test::read_file(p.downloads / "Kowalska" / "zdjecie.txt"), "zdjęcie");
    }
}

// A folder the system will not write into, even for root: the disk is at fault, the archive
// stays for the retry once the folder is mended.
TEST(WorkerJob, AFolderThatRefusesTheFilesKeepsTheArchive) {
    Pipeline p;
    // The row's own folder, from its earlier unpacking.
    p.add_order_with_files({.id = "A1"}, {0},
                           {.extracted_path = (p.downloads / "Kowalska").string()});
    p.service.set_archive("A1", 0, {.content = small_zip()});
    fs::create_directories(p.downloads / "Kowalska");
    // Even root cannot create files in an immutable folder, so the failure does not depend on who
    // runs the test.
    if (!set_immutable(p.downloads / "Kowalska", true)) {
        GTEST_SKIP() << "no immutable flag on this file system";
    }
    run_job(p, "A1", 0);
    (void)set_immutable(p.downloads / "Kowalska", false);

    auto const zip = p.downloads / "zipKowalska.zip";
    EXPECT_EQ(p.status("A1", 0), "extract_failed");
    EXPECT_TRUE(p.file("A1", 0)->error->starts_with("Błąd pliku: ")) << *p.file("A1", 0)->error;
    // The archive itself was readable, so it is kept with its path.
    EXPECT_EQ(test::read_file(zip), small_zip());
    EXPECT_EQ(p.file("A1", 0)->zip_path, zip.string());

    ASSERT_TRUE(p.manager.retry_single("A1", 0));
    run_job(p, "A1", 0);
    EXPECT_EQ(p.status("A1", 0), "done");
    // Still the one request of the first job: the retry unpacked the archive that had stayed on
    // disk.
    EXPECT_EQ(p.service.requests("orders/zip").size(), 1u);
}

// Nothing of an archive shows in the download folder before the whole of it was checked and
// unpacked: a refused or damaged archive leaves nothing in sight, not even beside another
// order's photos, and the archive mended by the service then unpacks whole.
TEST(WorkerJob, AFailedUnpackingLeavesNothingInSight) {
    struct Case {
        char const* what;
        std::vector<test::ZipEntry> entries;
        std::string error;  // a prefix
    };
    // Each archive begins with a good photo in wspolny3, the folder order A1 already uses. Writing
    // entry by entry would have shown that photo before the bad entry was reached.
    std::vector<Case> const cases = {
        {"a dangerous entry after a good photo",
         {{"wspolny3/aaa_nowe.jpg", "B"}, {"wspolny3/../../x", "zly"}},
         "Archiwum zawiera niebezpieczną ścieżkę: wspolny3/../../x"},
        {"a damaged photo after a good one",
         {{"wspolny3/aaa_nowe.jpg", "B"},
          {.name = "wspolny3/bbb.jpg", .content = std::string(70000, 'b'), .crc = 7}},
         "Błąd pliku: "},
        {"a name too long after a good photo",
         {{"wspolny3/aaa_nowe.jpg", "B"}, {"wspolny3/" + std::string(300, 'n'), "n"}},
         "Błąd pliku: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        p.add_order_with_files({.id = "A1", .name = "Anna"}, {0});
        p.add_order_with_files({.id = "B2", .name = "Bartek"}, {0});
        p.service.set_archive("A1", 0, {.content = test::make_zip({{"wspolny3/aaa.jpg", "A"}})});
        // A1 goes first, so wspolny3 exists and belongs to its row when B2's archives arrive.
        run_job(p, "A1", 0);
        ASSERT_EQ(p.status("A1", 0), "done");

        p.service.set_archive("B2", 0, {.content = test::make_zip(c.entries)});
        run_job(p, "B2", 0);
        auto const row = p.file("B2", 0);
        EXPECT_EQ(row->status, "extract_failed");
        EXPECT_TRUE(row->error.value_or("").starts_with(c.error)) << row->error.value_or("");
        // Exactly A1's photo, unchanged: B2's good entry is not there either.
        EXPECT_EQ(unpacked_files(p),
                  (std::map<std::string, std::string>{{"wspolny3/aaa.jpg", "A"}}));
        // What was unpacked before the failure is removed from the partial folder too.
        EXPECT_TRUE(fs::is_empty(p.downloads / ".nk-partial"));

        p.service.set_archive("B2", 0,
                              {.content = test::make_zip({{"wspolny3/aaa_nowe.jpg", "B poprawione"},
                                                          {"wspolny3/ccc.jpg", "C"}})});
        ASSERT_TRUE(p.manager.retry_single("B2", 0));
        run_job(p, "B2", 0);
        EXPECT_EQ(p.status("B2", 0), "done") << p.file("B2", 0)->error.value_or("");
        // A1's archive, B2's bad one and B2's mended one.
        EXPECT_EQ(p.service.requests("orders/zip").size(), 3u);
        // wspolny3 is held by A1's row, so B2's photos go whole into the next free name, "wspolny3
        // (2)".
        EXPECT_EQ(unpacked_files(p),
                  (std::map<std::string, std::string>{{"wspolny3/aaa.jpg", "A"},
                                                      {"wspolny3 (2)/aaa_nowe.jpg", "B poprawione"},
                                                      {"wspolny3 (2)/ccc.jpg", "C"}}));
        EXPECT_TRUE(fs::is_empty(p.downloads / ".nk-partial"));
    }
}

// The test seam of the placing: `hook` runs before each disk step of an unpacking's placing
// ("look" at a folder, "rename" into the download folder); a non-zero errno it returns fails
// that step.
void on_disk_step(Pipeline& p, placing::DiskHook hook) {
    p.seam().host()->placing().set_disk_hook(std::move(hook));
}

// A step of the folder cases: the operator's doing first, then the row's job with its archive.
struct FolderStep {
    std::string order;
    std::int64_t cart;
    std::vector<test::ZipEntry> entries;
    char const* folder;  // the row's extracted path below the download folder
    // Runs before the row is queued again and before its job; most steps need nothing here.
    std::function<void(Pipeline&)> before = {};
};

// Plays the steps in order on one Pipeline, so each step finds the disk and the rows as the one
// before left them. After each job the row and the newest "extract-completed" event must name the
// same folder. An ASSERT here ends only this function, and the calling test goes on to its own
// checks.
void run_folder_steps(Pipeline& p, std::vector<FolderStep> const& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto const& step = steps[i];
        SCOPED_TRACE(fmt::format("step {}", i + 1));
        if (step.before) step.before(p);
        // Rows start out queued, so the first job of a row needs no queueing. A second step for
        // the same row finds it "done", and only a forced queueing takes such a row back.
        if (p.status(step.order, step.cart) != "queued") {
            ASSERT_TRUE(p.manager.enqueue({step.order}, true));
        }
        p.service.set_archive(step.order, step.cart, {.content = test::make_zip(step.entries)});
        run_job(p, step.order, step.cart);
        auto const row = p.file(step.order, step.cart);
        ASSERT_EQ(row->status, "done") << row->error.value_or("");
        auto const folder = (p.downloads / step.folder).string();
        EXPECT_EQ(row->extracted_path, folder);
        auto const completed = p.emitter->named("extract-completed");
        ASSERT_FALSE(completed.empty());
        // Events add up over the steps, so the last one belongs to this step.
        EXPECT_EQ(completed.back().json()["path"], folder);
    }
}

// Orders A1 and B2, and C3 of two carts.
void add_folder_orders(Pipeline const& p) {
    // Each order has a name of its own, so a shared folder comes from the archives' top folder and
    // not from the order names.
    p.add_order_with_files({.id = "A1", .name = "Anna"}, {0});
    p.add_order_with_files({.id = "B2", .name = "Bartek"}, {0});
    p.add_order_with_files({.id = "C3", .name = "Cezary", .carts = "[1, 2]"}, {1, 2});
}

test::ZipEntry shared_photo(char const* name, char const* content) {
    // Every photo made here lies in the top folder "wspolny", so the orders and carts that use it
    // compete for one folder name.
    return test::ZipEntry{.name = fmt::format("wspolny/{}", name), .content = content};
}

// An operator's file below the download folder, with its folders.
void put_file(Pipeline const& p, std::string const& rel, std::string const& content) {
    fs::create_directories((p.downloads / rel).parent_path());
    test::write_file(p.downloads / rel, content);
}

// A rename keeps the folder's identity on disk, so a folder moved away and back is still the same
// one, while a new folder under the old name is not.
void move_folder(Pipeline const& p, char const* from, char const* to) {
    fs::rename(p.downloads / from, p.downloads / to);
}

// Each order unpacks into a folder of its own, chosen once: a folder another order's row holds,
// or one that is there without being the order's, is never written into. Carts of one order
// share their folder unless a cart brings a file of other content under a name the folder has.
TEST(WorkerJob, EveryOrderUnpacksIntoAFolderOfItsOwn) {
    struct Case {
        char const* what;
        std::vector<FolderStep> steps;
        std::map<std::string, std::string> files;  // below the download folder
    };
    auto const photo = shared_photo;
    // Folders are chosen for a whole archive, not photo by photo. Where cart 1 placed IMG_1.jpg
    // with "jeden" and cart 2 brings "inne" under that name, cart 2 goes to "wspolny (2)" with its
    // IMG_2.jpg too, although that one clashes with nothing. With equal bytes under the shared
    // name, the carts stay together.
    std::vector<Case> const cases = {
        {"order B after order A",
         {{"A1", 0, {photo("IMG_7001.jpg", "Anna")}, "wspolny"},
          {"B2",
           0,
           {photo("IMG_7002.jpg", "Bartek"), photo("IMG_7001.jpg", "Bartek")},
           "wspolny (2)"}},
         {{"wspolny/IMG_7001.jpg", "Anna"},
          {"wspolny (2)/IMG_7001.jpg", "Bartek"},
          {"wspolny (2)/IMG_7002.jpg", "Bartek"}}},
        {"the same photo in another order's archive, then that order corrected",
         {{"A1", 0, {photo("IMG_7001.jpg", "to samo")}, "wspolny"},
          {"B2", 0, {photo("IMG_7001.jpg", "to samo")}, "wspolny (2)"},
          {"B2", 0, {photo("IMG_7001.jpg", "poprawione")}, "wspolny (2)"}},
         {{"wspolny/IMG_7001.jpg", "to samo"}, {"wspolny (2)/IMG_7001.jpg", "poprawione"}}},
        {"carts of one order with other names",
         {{"C3", 1, {photo("IMG_1.jpg", "jeden")}, "wspolny"},
          {"C3", 2, {photo("IMG_2.jpg", "dwa")}, "wspolny"}},
         {{"wspolny/IMG_1.jpg", "jeden"}, {"wspolny/IMG_2.jpg", "dwa"}}},
        {"carts of one order with one photo alike",
         {{"C3", 1, {photo("IMG_1.jpg", "to samo"), photo("IMG_2.jpg", "dwa")}, "wspolny"},
          {"C3", 2, {photo("IMG_1.jpg", "to samo"), photo("IMG_3.jpg", "trzy")}, "wspolny"}},
         {{"wspolny/IMG_1.jpg", "to samo"},
          {"wspolny/IMG_2.jpg", "dwa"},
          {"wspolny/IMG_3.jpg", "trzy"}}},
        {"a cart whose photo of one name has other content",
         {{"C3", 1, {photo("IMG_1.jpg", "jeden")}, "wspolny"},
          {"C3", 2, {photo("IMG_1.jpg", "inne"), photo("IMG_2.jpg", "dwa")}, "wspolny (2)"}},
         {{"wspolny/IMG_1.jpg", "jeden"},
          {"wspolny (2)/IMG_1.jpg", "inne"},
          {"wspolny (2)/IMG_2.jpg", "dwa"}}},
        {"a row unpacked again replaces its own files",
         {{"A1", 0, {photo("IMG_7001.jpg", "stare")}, "wspolny"},
          {"A1", 0, {photo("IMG_7001.jpg", "nowe, dłuższe")}, "wspolny"}},
         {{"wspolny/IMG_7001.jpg", "nowe, dłuższe"}}},
        {"a folder that is nobody's",
         {{"A1",
           0,
           {photo("IMG_7001.jpg", "Anna")},
           "wspolny (2)",
           [](Pipeline& p) { put_file(p, "wspolny/notatka.txt", "operator"); }}},
         {{"wspolny/notatka.txt", "operator"}, {"wspolny (2)/IMG_7001.jpg", "Anna"}}},
        {"a folder the operator moved away",
         {{"A1", 0, {photo("IMG_1.jpg", "Anna")}, "wspolny"},
          {"B2",
           0,
           {photo("IMG_1.jpg", "Bartek")},
           "wspolny (2)",
           [](Pipeline& p) { move_folder(p, "wspolny", "przeniesiony"); }},
          {"A1", 0, {photo("IMG_1.jpg", "Anna znowu")}, "wspolny"}},
         {{"przeniesiony/IMG_1.jpg", "Anna"},
          {"wspolny/IMG_1.jpg", "Anna znowu"},
          {"wspolny (2)/IMG_1.jpg", "Bartek"}}},
        {"names with a backslash after their top folder, kept whole inside it",
         {{"A1", 0, {{"top\\a.jpg", "A"}, {"top\\b.jpg", "B"}}, "top"}},
         {{"top/top\\a.jpg", "A"}, {"top/top\\b.jpg", "B"}}},
        {"two orders of one name",
         {{"D4",
           0,
           {{"IMG_1.jpg", "pierwsze"}, {"IMG_2.jpg", "pierwsze 2"}},
           "Odbitki 10x15 — Ten Sam Klient"},
          {"E5", 0, {{"IMG_1.jpg", "drugie"}}, "Odbitki 10x15 — Ten Sam Klient (2)"}},
         {{"Odbitki 10x15 — Ten Sam Klient/IMG_1.jpg", "pierwsze"},
          {"Odbitki 10x15 — Ten Sam Klient/IMG_2.jpg", "pierwsze 2"},
          {"Odbitki 10x15 — Ten Sam Klient (2)/IMG_1.jpg", "drugie"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        add_folder_orders(p);
        // One order name but two archive names: the archives do not collide, and the folders,
        // which take the order's name when there is no top folder, do.
        for (auto const* id : {"D4", "E5"}) {
            p.add_order_with_files({.id = id,
                                    .name = "Odbitki 10x15 — Ten Sam Klient",
                                    .raw_json = fmt::format(R"({{"file_name":"{}.zip"}})", id)},
                                   {0});
        }
        run_folder_steps(p, c.steps);
        // The whole tree is compared, so a stray file counts as an error just as a lost one does.
        EXPECT_EQ(unpacked_files(p), c.files);
        EXPECT_EQ(p.emitter->count("download-failed"), 0u);
    }
}

// A row replaces a file only when it placed it there itself and the folder is still the very
// one it placed it in. A folder at the row's name that is not that folder (another order's,
// renamed by the operator; one the operator made; one that appeared just before the move), or
// a file another cart placed, sends the cart whole into a folder of its own.
TEST(WorkerJob, OnlyTheRowsOwnPhotosAreReplacedInTheFolderItPlacedThem) {
    // What a store from before keeps of an unpacking: the folder's name.
    auto const forget_placed = [](Pipeline& p) {
        // Clears the folder's device and inode numbers and the list of placed files on every row,
        // and leaves extracted_path alone.
        p.exec(
            "UPDATE order_files SET extracted_dev = NULL, extracted_ino = NULL, "
            "placed_files = NULL");
    };
    struct Case {
        char const* what;
        std::vector<FolderStep> steps;
        std::map<std::string, std::string> files;  // below the download folder at the end
    };
    // In the first case A1 still holds the name "wspolny" after its folder was moved, so B2 gets
    // "wspolny (2)". The operator then renames that to "wspolny". A1 finds a folder of another
    // identity under its own name, "wspolny (2)" is still held by B2's row, and A1 ends up in
    // "wspolny (3)".
    std::vector<Case> const cases = {
        {"another order's folder renamed to the row's name",
         {{"A1", 0, {shared_photo("IMG_0.jpg", "Anna")}, "wspolny"},
          {"B2",
           0,
           {shared_photo("IMG_0.jpg", "Bartek")},
           "wspolny (2)",
           [](Pipeline& p) { move_folder(p, "wspolny", "przeniesiony"); }},
          {"A1",
           0,
           {shared_photo("IMG_0.jpg", "Anna znowu")},
           "wspolny (3)",
           [](Pipeline& p) { move_folder(p, "wspolny (2)", "wspolny"); }}},
         {{"przeniesiony/IMG_0.jpg", "Anna"},
          {"wspolny/IMG_0.jpg", "Bartek"},
          {"wspolny (3)/IMG_0.jpg", "Anna znowu"}}},
        {"a folder the operator made at the row's name",
         {{"A1", 0, {shared_photo("IMG_0.jpg", "Anna")}, "wspolny"},
          {"A1",
           0,
           {shared_photo("IMG_0.jpg", "Anna znowu")},
           "wspolny (2)",
           [](Pipeline& p) {
               // The row's folder lives on under another name, and a new one with a photo of the
               // same name takes its place. Going by names alone would replace the operator's
               // photo.
               move_folder(p, "wspolny", "przeniesiony");
               put_file(p, "wspolny/IMG_0.jpg", "operator");
               put_file(p, "wspolny/notatki.txt", "notatki");
           }}},
         {{"przeniesiony/IMG_0.jpg", "Anna"},
          {"wspolny/IMG_0.jpg", "operator"},
          {"wspolny/notatki.txt", "notatki"},
          {"wspolny (2)/IMG_0.jpg", "Anna znowu"}}},
        {"a folder that appears just before the whole folder moves in",
         {{"A1",
           0,
           {shared_photo("IMG_0.jpg", "Anna")},
           "wspolny (2)",
           [](Pipeline& p) {
               // The hook creates the folder between the choice of the name and the move, the one
               // moment when an earlier look cannot have seen it. The move must notice by itself
               // that the name is taken.
               on_disk_step(
                   p, [&p, done = false](std::string_view step, fs::path const& path) mutable {
                       // For a rename, `path` is the destination. `done` limits the surprise to
                       // one time.
                       if (step == "rename" && path == p.downloads / "wspolny" && !done) {
                           done = true;
                           put_file(p, "wspolny/IMG_0.jpg", "operator");
                       }
                       // 0 lets the step go ahead, so the result comes from the real file system
                       // and not from an injected error.
                       return 0;
                   });
           }},
          {"A1", 0, {shared_photo("IMG_0.jpg", "Anna znowu")}, "wspolny (2)"}},
         {{"wspolny/IMG_0.jpg", "operator"}, {"wspolny (2)/IMG_0.jpg", "Anna znowu"}}},
        {"a cart's archive bringing another cart's photo with other bytes",
         {{"C3", 1, {shared_photo("c1_0.jpg", "jeden")}, "wspolny"},
          {"C3", 2, {shared_photo("c2_0.jpg", "dwa")}, "wspolny"},
          {"C3",
           2,
           {shared_photo("c1_0.jpg", "inne"), shared_photo("c2_0.jpg", "dwa")},
           "wspolny (2)"}},
         {{"wspolny/c1_0.jpg", "jeden"},
          {"wspolny/c2_0.jpg", "dwa"},
          {"wspolny (2)/c1_0.jpg", "inne"},
          {"wspolny (2)/c2_0.jpg", "dwa"}}},
        {"the row's own photos in its own folder",
         {{"C3", 1, {shared_photo("c1_0.jpg", "jeden")}, "wspolny"},
          {"C3", 2, {shared_photo("c2_0.jpg", "dwa")}, "wspolny"},
          {"C3",
           2,
           {shared_photo("c2_0.jpg", "dwa, poprawione")},
           "wspolny",
           [](Pipeline& p) {
               // Away and back again: the name was gone for a while, but the folder is the one the
               // row placed its photo in, so it still counts as the row's own.
               move_folder(p, "wspolny", "tymczasem");
               move_folder(p, "tymczasem", "wspolny");
           }}},
         {{"wspolny/c1_0.jpg", "jeden"}, {"wspolny/c2_0.jpg", "dwa, poprawione"}}},
        {"a row of an earlier store, which holds its folder by name alone",
         {{"A1", 0, {shared_photo("IMG_0.jpg", "Anna")}, "wspolny"},
          {"A1",
           0,
           {shared_photo("IMG_0.jpg", "Anna"), shared_photo("IMG_1.jpg", "jeden")},
           "wspolny",
           forget_placed},
          {"A1", 0, {shared_photo("IMG_0.jpg", "Anna znowu")}, "wspolny (2)", forget_placed}},
         {{"wspolny/IMG_0.jpg", "Anna"},
          {"wspolny/IMG_1.jpg", "jeden"},
          {"wspolny (2)/IMG_0.jpg", "Anna znowu"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        add_folder_orders(p);
        run_folder_steps(p, c.steps);
        // The operator's files and the other rows' photos are part of the comparison and must come
        // out unchanged.
        EXPECT_EQ(unpacked_files(p), c.files);
        EXPECT_EQ(p.emitter->count("download-failed"), 0u);
    }
}

// A folder no row holds (the store was lost, say) whose photos that the archive would replace
// are the archive's own bytes is taken again, not copied beside itself; one photo of other
// bytes, or none of the archive's photos there, leaves it alone.
TEST(WorkerJob, AFolderNobodyHoldsWithTheSamePhotosIsReused) {
    struct Case {
        char const* what;
        std::map<std::string, std::string> there;  // below the download folder before
        char const* folder;
        std::map<std::string, std::string> files;  // below the download folder after
    };
    // The archive always brings IMG_1.jpg with "jeden" and IMG_2.jpg with "dwa". In the second
    // case one of them is absent from the folder, which does not count as a difference: the photo
    // is added and the notes stay.
    std::vector<Case> const cases = {
        {"the same photos",
         {{"wspolny/IMG_1.jpg", "jeden"}, {"wspolny/IMG_2.jpg", "dwa"}},
         "wspolny",
         {{"wspolny/IMG_1.jpg", "jeden"}, {"wspolny/IMG_2.jpg", "dwa"}}},
        {"some of the same photos and notes",
         {{"wspolny/IMG_1.jpg", "jeden"}, {"wspolny/notatki.txt", "notatki"}},
         "wspolny",
         {{"wspolny/IMG_1.jpg", "jeden"},
          {"wspolny/IMG_2.jpg", "dwa"},
          {"wspolny/notatki.txt", "notatki"}}},
        {"one photo of other bytes",
         {{"wspolny/IMG_1.jpg", "jeden"}, {"wspolny/IMG_2.jpg", "inne"}},
         "wspolny (2)",
         {{"wspolny/IMG_1.jpg", "jeden"},
          {"wspolny/IMG_2.jpg", "inne"},
          {"wspolny (2)/IMG_1.jpg", "jeden"},
          {"wspolny (2)/IMG_2.jpg", "dwa"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        p.add_order_with_files({.id = "A1", .name = "Anna"}, {0});
        // Written before any job has run, so no row holds the folder.
        for (auto const& [rel, content] : c.there) put_file(p, rel, content);
        run_folder_steps(p,
                         {{"A1",
                           0,
                           {shared_photo("IMG_1.jpg", "jeden"), shared_photo("IMG_2.jpg", "dwa")},
                           c.folder}});
        EXPECT_EQ(unpacked_files(p), c.files);
    }
}

// A move file by file into an existing folder that fails midway (a full disk, the folder
// deleted by the operator) puts back what it moved: the folder holds what it held before, the
// row's own photo it was replacing included, and the row says why.
TEST(WorkerJob, AMoveFailingMidwayLeavesTheFolderAsItWas) {
    struct Case {
        char const* what;
        // The archive brings three photos, so rename 2 fails with one already moved and rename 3
        // with two.
        int failing_rename;  // counted from 1
        // Either returns an errno for the step to fail with, or changes the disk and returns 0, so
        // that the real rename fails.
        std::function<int(Pipeline&)> fault;
        std::map<std::string, std::string> files;
        std::string error;
    };
    // "stare" is the row's own photo, which the new archive replaces first; the notes are the
    // operator's.
    std::map<std::string, std::string> const before = {{"wspolny/IMG_1.jpg", "stare"},
                                                       {"wspolny/notatki.txt", "notatki"}};
    std::vector<Case> const cases = {
        {"a full disk at the second rename", 2, [](Pipeline&) { return ENOSPC; }, before,
         "No space left on device"},
        {"a full disk at the last rename", 3, [](Pipeline&) { return ENOSPC; }, before,
         "No space left on device"},
        {"the folder deleted by the operator",
         2,
         [](Pipeline& p) {
             // With the folder gone there is nothing to put back, and the job must not create it
             // again: the map of expected files is empty.
             fs::remove_all(p.downloads / "wspolny");
             return 0;
         },
         {},
         "No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        p.add_order_with_files({.id = "A1", .name = "Anna"}, {0});
        // A complete first job, so that IMG_1.jpg is recorded as placed by the row and may be
        // replaced.
        run_folder_steps(p, {{"A1", 0, {shared_photo("IMG_1.jpg", "stare")}, "wspolny"}});
        test::write_file(p.downloads / "wspolny" / "notatki.txt", "notatki");

        int renames = 0;
        // Set only after the first job, whose renames would otherwise be counted too.
        on_disk_step(p, [&](std::string_view step, fs::path const&) {
            // The order of the two conditions matters: a "look" ends the test at once and does not
            // raise the counter.
            if (step != "rename" || ++renames != c.failing_rename) return 0;
            return c.fault(p);
        });
        ASSERT_TRUE(p.manager.enqueue({"A1"}, true));
        p.service.set_archive("A1", 0,
                              {.content = test::make_zip({shared_photo("IMG_1.jpg", "nowe"),
                                                          shared_photo("IMG_2.jpg", "dwa"),
                                                          shared_photo("IMG_3.jpg", "trzy")})});
        run_job(p, "A1", 0);
        auto const row = p.file("A1", 0);
        EXPECT_EQ(row->status, "extract_failed");
        // The error holds more than the system's reason, so only that part is searched for.
        EXPECT_NE(row->error.value_or("").find(c.error), std::string::npos)
            << row->error.value_or("");
        EXPECT_EQ(unpacked_files(p), c.files);
        // The photos already moved and those still waiting are all cleared out of the partial
        // folder.
        EXPECT_TRUE(fs::is_empty(p.downloads / ".nk-partial"));
    }
}

// An unpacking held at a disk step of its placing (a download folder that stopped answering)
// keeps nobody else from the store: the order list, the queue state and a sync pass answer
// meanwhile, and the unpacking finishes once the disk answers.
TEST(WorkerJob, AnUnpackingHeldAtTheDiskLeavesTheStoreAnswering) {
    for (char const* held_step : {"look", "rename"}) {
        SCOPED_TRACE(held_step);
        Pipeline p;
        p.add_order_with_files({.id = "A1", .name = "Anna"}, {0});
        p.service.set_archive("A1", 0, {.content = small_zip()});
        // `reached` tells the test that the job stands at the disk step; `answer` lets the job go
        // on.
        std::promise<void> reached;
        std::promise<void> answer;
        auto const answered = answer.get_future().share();
        // Only the first matching step is held. A second set_value() on the same promise would
        // throw, and the job may come to more than one such step.
        on_disk_step(p, [&, once = true](std::string_view step, fs::path const&) mutable {
            if (step != held_step || !once) return 0;
            once = false;
            reached.set_value();
            answered.wait();
            return 0;
        });
        // The job blocks inside the hook, so it needs a thread of its own beside the test's.
        auto const job = start_as_the_scheduler(p, "A1", 0);
        reached.get_future().wait();

        // Keeps the tasks so that they can be joined later; they refer to p and must end before it
        // goes.
        std::vector<platform::TaskHandle> asked;
        // Runs a question on its own thread and waits 20 s at most. If the held job blocked the
        // store, the check would fail here instead of hanging the test.
        auto const answers = [&](auto work) {
            asked.push_back(platform::spawn([work](std::stop_token) { work(); }));
            return asked.back().join_for(std::chrono::seconds(20));
        };
        EXPECT_TRUE(answers([&p] {
            auto page = p.db.call([](sqlite3* conn) {
                return db::orders_repo::list(conn, db::orders_repo::ListParams{});
            });
            EXPECT_TRUE(page) << page.error().debug();
        })) << "the order list";
        EXPECT_TRUE(answers([&p] { EXPECT_TRUE(p.manager.snapshot()); })) << "the queue state";
        // A sync pass uses the store and the service, so it would also show a lock held across the
        // disk step.
        EXPECT_TRUE(answers([&p] {
            auto const pass = sync::run_pass({.app = p.emitter,
                                              .api = p.api,
                                              .db = p.db,
                                              .settings = p.settings,
                                              .data_dir = p.tmp / "data"});
            EXPECT_TRUE(pass) << pass.error().debug();
        })) << "a sync pass";
        // Read while the job is held: the row was written "extracting" before the placing began,
        // and that write is already visible.
        EXPECT_TRUE(answers([&p] { EXPECT_EQ(p.status("A1", 0), "extracting"); }));

        // From here the disk answers again. Questions that were late get 60 s to finish, and the
        // job must end as if nothing had happened.
        answer.set_value();
        for (auto const& task : asked) EXPECT_TRUE(task.join_for(std::chrono::seconds(60)));
        EXPECT_TRUE(job.join_for(std::chrono::seconds(60)));
        EXPECT_EQ(p.status("A1", 0), "done");
    }
}

// Five carts of one order whose archives share their top folder and a large photo, started
// together as the scheduler starts them: all end "done", sharing the folder when the photo is
// the same and each in a folder of its own when it is not.
// Names the file system would never take, and names that are not UTF-8: the unpacking ends
// "done", and the folder the row stores and "extract-completed" reports is the one on disk.
TEST(WorkerJob, NamesThatNeverFitStillUnpackWhereTheRowSays) {
    // Bit 11 of a ZIP entry's flags says that its name is UTF-8, which the last case's name then
    // is not.
    std::uint16_t const utf8 = 1U << 11;
    std::string long_name;
    // The letter takes two bytes in UTF-8. Limits on file names count bytes, so 150 letters are
    // already too many, and a cut at a fixed byte could split one.
    for (int i = 0; i < 150; ++i) long_name += "ż";  // 300 bytes
    struct Case {
        char const* what;
        std::string name;
        std::string carts;
        std::int64_t cart;
        std::vector<test::ZipEntry> entries;
        // Replaced by just one case, where the service names the archive.
        std::string raw_json = "{}";
    };
    std::vector<Case> const cases = {
        {"a long archive name from the service",
         "Nowak",
         "[0]",
         0,
         {{.name = "IMG_0.jpg", .content = "0"}},
         fmt::format(R"({{"file_name":"{}.zip"}})", std::string(300, 'n'))},
        {"a long order name, no top folder",
         long_name,
         "[0]",
         0,
         {{.name = "IMG_1.jpg", .content = "1"}}},
        {"a long order name, one cart of two",
         long_name,
         "[1,2]",
         2,
         {{.name = "IMG_2.jpg", .content = "2"}}},
        {"an invalid byte in a top folder flagged UTF-8",
         "Nowak",
         "[0]",
         0,
         {{.name = "Bad\xff/IMG_3.jpg", .content = "3", .flags = utf8}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        p.add_order_with_files(
            {.id = "A1", .name = c.name, .carts = c.carts, .raw_json = c.raw_json}, {c.cart});
        p.service.set_archive("A1", c.cart, {.content = test::make_zip(c.entries)});
        run_job(p, "A1", c.cart);

        EXPECT_EQ(p.status("A1", c.cart), "done") << p.column("A1", c.cart, "error");
        // The checks below read the folder the row names, which exists only after a job that went
        // well.
        if (p.status("A1", c.cart) != "done") continue;
        auto const stored = p.file("A1", c.cart)->extracted_path.value_or("");
        auto const reported = p.emitter->named("extract-completed").at(0).json()["path"];
        EXPECT_EQ(reported, stored);
        fs::path const folder(stored);
        // The stored path must be a folder directly in the download folder, whatever the name was
        // turned into.
        EXPECT_EQ(folder.parent_path(), p.downloads);
        EXPECT_LE(folder.filename().string().size(), 255u);
        if (c.cart == 2) {
            // Shortening has to spare the cart's suffix; otherwise the carts of an order with a
            // long name would all get one folder name.
            EXPECT_TRUE(folder.filename().string().ends_with("-2"));
        }
        // Reads through the stored path and takes only the photo's name from the entry, because
        // the top folder on disk need not be spelled as in the archive.
        EXPECT_EQ(test::read_file(folder / fs::path(c.entries[0].name).filename()),
                  c.entries[0].content);
    }
}

// Several jobs place photos into one folder name at the same moment, so the choice of the folder
// and the moves into it must not mix. Each cart's photo is read back from the folder its own row
// names.
TEST(WorkerJob, CartsOfOneOrderUnpackingAtOnceAllFinish) {
    std::vector<std::int64_t> const carts = {1, 2, 3, 4, 5};
    // About 3 MiB, so that the unpackings last long enough to overlap.
    std::string const large = test::compressible_text(3 * 1024 * 1024, 5);
    for (bool const alike : {true, false}) {
        // Which job comes first changes from run to run; three rounds give several orders a
        // chance.
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(
                fmt::format("{} photos, round {}", alike ? "identical" : "different", round));
            // As many slots as carts, so one pass starts them all.
            Pipeline p({.concurrency = 5});
            p.add_order_with_files({.id = "C3", .name = "Cezary", .carts = "[1, 2, 3, 4, 5]"},
                                   carts);
            std::map<std::int64_t, std::string> photo;
            for (auto const cart : carts) {
                // The different photos differ in their first byte and have the same length, so
                // comparing sizes would not tell them apart.
                photo[cart] = alike ? large : fmt::format("{}{}", cart, large);
                p.service.set_archive(
                    "C3", cart,
                    {.content = test::make_zip(
                         {{"wspolny/IMG_1.jpg", photo[cart]},
                          {fmt::format("wspolny/koszyk-{}.jpg", cart), std::to_string(cart)}})});
            }
            ASSERT_TRUE(p.manager.tick());
            EXPECT_EQ(p.running(), carts.size());
            p.join_jobs();

            std::set<std::string> folders;
            for (auto const cart : carts) {
                auto const row = p.file("C3", cart);
                ASSERT_EQ(row->status, "done") << cart << ": " << row->error.value_or("");
                fs::path const folder(row->extracted_path.value_or(""));
                // Collected as a set, because which cart gets which number depends on timing.
                folders.insert(folder.filename().string());
                EXPECT_EQ(test::read_file(folder / "IMG_1.jpg"), photo[cart]) << cart;
                EXPECT_EQ(test::read_file(folder / fmt::format("koszyk-{}.jpg", cart)),
                          std::to_string(cart));
            }
            // Identical photos leave all five carts in one folder. With different ones the first
            // cart to arrive keeps "wspolny", and the other four each move on to the next free
            // number.
            std::set<std::string> const expected =
                alike ? std::set<std::string>{"wspolny"}
                      : std::set<std::string>{"wspolny", "wspolny (2)", "wspolny (3)",
                                              "wspolny (4)", "wspolny (5)"};
            EXPECT_EQ(folders, expected);
            EXPECT_EQ(p.emitter->count("download-failed"), 0u);
        }
    }
}

// The scheduler's retry of A1 once due (it queues the row as it is, error text included), then
// its job: the row ends "done" without that text.
void retry_when_due_and_finish(Pipeline& p) {
    // Calls the store's re-queueing directly, without a scheduler pass, so the job can be run here
    // by run_job. Exactly one row must have been due.
    auto const due =
        p.db.call([](sqlite3* conn) { return db::queue_repo::requeue_due_retries(conn); });
    ASSERT_EQ(must(due, "requeue"), 1);
    run_job(p, "A1", 0);
    EXPECT_EQ(p.status("A1", 0), "done");
    // The error text came along into the queue, so it is the finishing job that has to clear it.
    EXPECT_EQ(p.column("A1", 0, "error"), "NULL");
}

// A row that ends "done" carries no error of an earlier attempt: a due retry queues a failed
// row with its error text, and the row that then finishes must not show it.
TEST(WorkerJob, ARowThatEndsDoneKeepsNoEarlierError) {
    // A row gets to "done" with or without a download in the same job, and the old error has to go
    // on both ways.
    for (bool const on_disk : {false, true}) {
        SCOPED_TRACE(on_disk ? "archive on disk" : "archive downloaded");
        Pipeline p;
        auto const zip = p.downloads / "zipKowalska.zip";
        if (on_disk) test::write_file(zip, small_zip());
        // With the archive on disk, the row also has its path and is acknowledged, which is what
        // allows the job to reuse the file.
        p.add_order_with_files(
            {.id = "A1"}, {0},
            {.status = "failed_retryable",
             .zip_path = on_disk ? std::optional<std::string>(zip.string()) : std::nullopt,
             .attempts = 1,
             .next_retry_at = "2020-01-01 00:00:00",
             .acked = on_disk ? 1 : 0,
             .error = "Błąd pliku: No space left on device"});
        p.service.set_archive("A1", 0, {.content = small_zip()});
        retry_when_due_and_finish(p);
    }
}

// A small file system of its own mounted over the download folder while it lives; nothing
// when mounting is not allowed here.
class SmallDisk {
  public:
    // Mounting needs rights that an ordinary user lacks, so a refusal is an empty result for the
    // caller to skip on, not an error.
    static std::optional<SmallDisk> mount(fs::path const& at, char const* size) {
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) != 0) {
            return std::nullopt;
        }
        return SmallDisk(at);
    }
    // The source's path must end up empty, or both objects would unmount. A plain move does not
    // promise that, std::exchange does.
    SmallDisk(SmallDisk&& other) noexcept : at_(std::exchange(other.at_, {})) {}
    // Assigning would have to unmount the disk already held; no caller needs that.
    SmallDisk& operator=(SmallDisk&&) = delete;
    ~SmallDisk() {
        // A lazy unmount: the mount leaves the tree at once, even if some file on it is still
        // open.
        if (!at_.empty()) (void)::umount2(at_.c_str(), MNT_DETACH);
    }
    [[nodiscard]] bool resize(char const* size) const {
        // Remounting changes the size limit and keeps the files.
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT,
                       fmt::format("size={}", size).c_str()) == 0;
    }

  private:
    explicit SmallDisk(fs::path at) : at_(std::move(at)) {}
    // Empty once moved from, and then there is nothing to unmount.
    fs::path at_;
};

// A full disk while the archive arrives: the error names the file that could not be written.
// Once the disk has room, the due retry finishes the row without that error.
TEST(WorkerJob, AFullDiskWhileTheArchiveArrivesNamesItsPath) {
    Pipeline p;
    // Declared after p, so it is unmounted before the fixture removes its folders.
    auto disk = SmallDisk::mount(p.downloads, "128k");
    if (!disk) GTEST_SKIP() << "no file system can be mounted here";
    p.add_order_with_files({.id = "A1"}, {0});
    // 1 MiB does not fit on the 128 KiB disk, so a write fails in the middle of the download.
    p.service.set_archive("A1", 0, {.content = sized_zip(1024 * 1024)});
    run_job(p, "A1", 0);

    auto const row = p.file("A1", 0);
    // The partial file is named, not the final archive, since that is the file being written when
    // the disk fills up.
    std::string const expected =
        "Błąd pliku: " + (p.downloads / ".nk-partial" / "zipKowalska.zip.part").string() +
        ": No space left on device";
    EXPECT_EQ(row->status, "failed_retryable");
    EXPECT_EQ(row->error, expected);
    EXPECT_EQ(p.emitter->named("download-failed").at(0).json()["message"], expected);

    // Room for the partial archive and the unpacked photo together, each about 1 MiB.
    ASSERT_TRUE(disk->resize("8m"));
    // Moves the retry into the past instead of waiting for it.
    p.exec("UPDATE order_files SET next_retry_at = '2020-01-01 00:00:00'");
    retry_when_due_and_finish(p);
}

// A cancel that lands at the very moment a job is about to write its row wins: the row stays
// "canceled", nothing of the job is written over it and the job sends nothing afterwards.
TEST(WorkerJob, CancelLandingJustBeforeAJobWriteWins) {
    struct Case {
        char const* what;
        // The step name at which the hook strikes, as passed to set_before_job_write.
        char const* moment;
        test::FileSpec archive;
        bool by_manager;  // false: a cancel that missed the job (it started after the cancel
                          // looked), so only the row is canceled
    };
    std::vector<Case> const cases = {
        {"the claim was just taken", "started", {.content = small_zip()}, true},
        {"the download was under way",
         "progress",
         {.content = small_zip("zdjecie.txt", std::string(4096, 'z')),
          .drip = std::chrono::milliseconds(1000)},
         true},
        {"the download failed", "failure", {.content = "x", .status = 500}, true},
        {"the download ended", "downloaded", {.content = small_zip()}, true},
        {"a cancel that missed the job", "downloaded", {.content = small_zip()}, false},
        {"a cancel that missed the job, then the download failed",
         "failure",
         {.content = "x", .status = 500},
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        p.add_order_with_files({.id = "A1"}, {0});
        p.service.set_archive("A1", 0, c.archive);
        // The events sent up to the cancel. 0 also means "not canceled yet", which works because
        // at least one event has been sent by the time it is set.
        std::size_t events_at_cancel = 0;
        p.seam().set_before_job_write([&](std::string_view moment) {
            // The hook is called for the job's other steps too, and some may repeat; only the
            // first match cancels.
            if (moment != c.moment || events_at_cancel != 0) return;
            if (c.by_manager) {
                // Runs on the job's own thread, inside the hook, so the cancel is complete before
                // the job goes on to its write.
                EXPECT_TRUE(p.manager.cancel("A1", 0));
            } else {
                // Changes the row and nothing else: the job gets no stop request and has to find
                // out from the row, when its write no longer applies.
                p.exec("UPDATE order_files SET status = 'canceled' WHERE order_id = 'A1'");
            }
            events_at_cancel = p.emitter->events().size();
        });
        start_as_the_scheduler(p, "A1", 0).join();

        // Shows that the moment was reached; without it a renamed step would leave the test
        // checking an ordinary job.
        ASSERT_NE(events_at_cancel, 0u);
        auto const row = p.file("A1", 0);
        EXPECT_EQ(row->status, "canceled");
        // A failure that meets a canceled row is not counted as an attempt and plans no retry.
        EXPECT_EQ(row->attempts, 0);
        EXPECT_FALSE(row->next_retry_at);
        EXPECT_FALSE(row->extracted_path);
        EXPECT_FALSE(fs::exists(p.downloads / "Kowalska"));
        auto const events = p.emitter->events();
        std::vector<std::string> after;
        for (std::size_t i = events_at_cancel; i < events.size(); ++i) {
            after.push_back(events[i].name);
        }
        // The cancel's own snapshot is the last word; a job the cancel missed ends as usual.
        EXPECT_EQ(after, c.by_manager ? std::vector<std::string>{}
                                      : std::vector<std::string>{"queue-updated"});
        EXPECT_EQ(events.back().name, "queue-updated");
        EXPECT_EQ(p.emitter->count("download-failed"), 0u);
        EXPECT_EQ(p.emitter->count("download-completed"), 0u);
        // The service is told about an archive only after the "downloaded" write, and in these
        // cases that write is never made.
        EXPECT_EQ(p.service.acks().size(), 0u);
    }
}

// Once armed, runs `on_read` on the thread that runs the next statement reading
// `order_files`, at its start, with the store held.
class NextFileRead {
  public:
    NextFileRead(Pipeline const& p, std::function<void()> on_read)
        : p_(p), on_read_(std::move(on_read)) {
        (void)p_.db.call([this](sqlite3* conn) {
            // SQLite calls traced() as a statement begins to run, on the thread that runs it. That
            // thread is inside the store at this point, which is how on_read_ can hold up everyone
            // else's access.
            return sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, &NextFileRead::traced, this);
        });
    }
    // The connection outlives this object, so the callback must be taken off before `this` becomes
    // invalid.
    ~NextFileRead() {
        (void)p_.db.call([](sqlite3* conn) { return sqlite3_trace_v2(conn, 0, nullptr, nullptr); });
    }
    // SQLite holds a pointer to this very object, so it can be neither copied nor moved.
    NextFileRead(NextFileRead const&) = delete;
    NextFileRead& operator=(NextFileRead const&) = delete;

    void arm() { armed_ = true; }

  private:
    static int traced(unsigned, void* self, void* stmt, void*) {
        auto& me = *static_cast<NextFileRead*>(self);
        // For this kind of event the third argument is the prepared statement, and sqlite3_sql
        // gives its text.
        std::string_view const text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        // exchange() tests and disarms in one step, so on_read_ runs once at most for each arming.
        if (me.armed_.exchange(false) && text.starts_with("SELECT") &&
            text.find("FROM order_files") != std::string_view::npos) {
            me.on_read_();
        }
        return 0;
    }

    // Only a reference: the Pipeline has to live longer than this object.
    Pipeline const& p_;
    std::function<void()> on_read_;
    // Atomic, because one thread arms it and another, running the statement, reads it.
    std::atomic<bool> armed_{false};
};

// A cancel decides within the job's write turn: it stops a job whose row is still
// "downloading", and leaves one whose archive was marked "downloaded" to finish its unpacking.
// Either way no row is left downloaded, unpacked by no one.
TEST(WorkerJob, ACancelMeetingAFinishingJobLeavesNoRowBehind) {
    struct Case {
        char const* what;
        char const* moment;  // the job write the cancel comes just before
        bool read_early;     // the cancel reads the row while the job is about to write it
        char const* state;
        // Empty when the cancel won: the job then sends nothing more, not even its closing
        // snapshot.
        std::vector<std::string> after_cancel;  // the events the job sends after it
    };
    std::vector<Case> const cases = {
        // Its stop would land after the write, between "downloaded" and the unpacking.
        {"row read just before it is marked downloaded", "downloaded", true, "canceled", {}},
        {"after the row was marked downloaded",
         "extracting",
         false,
         "done",
         {"extract-started", "extract-completed", "queue-updated"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline p;
        p.add_order_with_files({.id = "A1"}, {0});
        p.service.set_archive("A1", 0, {.content = small_zip()});
        std::promise<void> read;
        // The cancel's read is held a little, so that the job is already at its write.
        NextFileRead at_read(p, [&] {
            // Tells the hook that the cancel is inside its read and has the store.
            read.set_value();
            // Long enough for the job to leave the hook and reach its write, which then has to
            // wait for the cancel's turn to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        std::thread canceling;
        // Written by the canceling thread and read here once that thread is joined.
        std::atomic<std::size_t> events_at_cancel = 0;
        p.seam().set_before_job_write([&](std::string_view moment) {
            if (moment != c.moment || canceling.joinable()) return;
            if (c.read_early) at_read.arm();
            // The cancel needs its own thread: in the first case it must be under way while the
            // job, whose thread runs this hook, goes on to its write.
            canceling = std::thread([&] {
                EXPECT_TRUE(p.manager.cancel("A1", 0));
                events_at_cancel = p.emitter->events().size();
            });
            if (c.read_early) {
                // Returns as soon as the cancel has begun to read, so that the two meet. Waiting
                // for its end would only repeat the plain cancel before a write.
                read.get_future().wait();
            } else {
                // Here the cancel runs to its end first. The row already says "downloaded", so the
                // cancel leaves the job alone and the unpacking goes on.
                canceling.join();
            }
        });
        start_as_the_scheduler(p, "A1", 0).join();
        // Passes when the thread is still to be joined or has left its count, and fails if the
        // hook never started a cancel.
        ASSERT_TRUE(canceling.joinable() || events_at_cancel != 0);
        if (canceling.joinable()) canceling.join();

        EXPECT_EQ(p.status("A1", 0), c.state);
        EXPECT_FALSE(p.seam().jobs().id_of({"A1", 0}));
        // Photos exist exactly when the row says "done", so neither outcome leaves half a result.
        EXPECT_EQ(fs::exists(p.downloads / "Kowalska" / "zdjecie.txt"),
                  std::string_view(c.state) == "done");
        auto const events = p.emitter->events();
        std::vector<std::string> after;
        for (std::size_t i = events_at_cancel; i < events.size(); ++i) {
            after.push_back(events[i].name);
        }
        EXPECT_EQ(after, c.after_cancel);
        EXPECT_EQ(p.emitter->count("download-failed"), 0u);
    }
}

// A forced queueing while the archive is checked takes the row back to the queue; the job's
// failed check then writes nothing over it.
TEST(WorkerJob, RowQueuedAgainDuringTheCheckKeepsTheQueuesState) {
    Pipeline p({.auto_extract = false});
    p.add_order_with_files({.id = "A1"}, {0});
    // Not a ZIP, so the check fails and the job comes to its "extract_failed" write.
    p.service.set_archive("A1", 0, {.content = "<html>503</html>"});
    bool queued_again = false;
    p.seam().set_before_job_write([&](std::string_view moment) {
        // Only the first time, and just before the job writes the failed check to the row.
        if (moment != "extract_failed" || queued_again) return;
        // A failed ASSERT leaves the lambda only, so queued_again stays false and the check after
        // the job reports it.
        ASSERT_TRUE(p.manager.enqueue({"A1"}, true));
        queued_again = true;
    });
    run_job(p, "A1", 0);

    ASSERT_TRUE(queued_again);
    // The job writes its result only over a state it set itself. "queued" is no longer that, so
    // the error and the event are dropped as well.
    EXPECT_EQ(p.status("A1", 0), "queued");
    EXPECT_EQ(p.column("A1", 0, "error"), "NULL");
    EXPECT_EQ(p.emitter->count("download-failed"), 0u);
}

// ---- Acknowledgement ----

TEST(WorkerAck, RefusedOrFailedAcknowledgementIsLoggedAndLeavesTheRow) {
    struct Case {
        char const* what;
        // What the service answers to the acknowledgement; the archive itself plays no part here.
        test::Reply reply;
        std::string log;
    };
    // Three ways for the same call to fail: an answer that arrives and says no, an error status
    // with a message, and no answer within the limit. Each is logged with its own text.
    std::vector<Case> const cases = {
        {"status false", test::Reply::json(200, {{"status", false}}),
         "Ack orders/downloaded A1/0: serwer odpowiedział status=false"},
        {"service error", test::Reply::error(500, "Awaria."),
         "Ack orders/downloaded A1/0: Awaria. — ponowię później"},
        {"stalled reply",
         {.status = 200, .body = "{}", .stall = true},
         "Ack orders/downloaded A1/0: Błąd połączenia: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A short stall limit only where the reply stalls: on a busy machine a reply that
        // comes can be slower than that.
        Pipeline p(
            {.stall = c.reply.stall ? std::chrono::milliseconds(400) : std::chrono::seconds(60)});
        p.add_order_with_files({.id = "A1"}, {0}, {.status = "downloaded"});
        p.service.set_reply("orders/downloaded", c.reply);
        test::LogCapture log;
        auto const started = std::chrono::steady_clock::now();

        // Starts as true, so that the check below proves that the call really returned false.
        bool accepted = true;
        // Called without a job around it, so nothing but the acknowledgement can change the row or
        // write to the log.
        Pipeline::on_thread([&] { accepted = worker::ack_downloaded(*p.seam().host(), "A1", 0); });
        EXPECT_FALSE(accepted);

        // Well below the client's default stall limit, and far above a slow machine's pace.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        // The row stays unacknowledged, which is what lets a later scheduler pass send it again.
        EXPECT_FALSE(p.file("A1", 0)->acked);
        EXPECT_EQ(log.matching(c.log).size(), 1u);
        // Ends the reply the stub is still holding in the stalled case.
        p.service.release_stalls();
    }
}

}  // namespace
}  // namespace nk::download::testing
