/*
 * Checks the event names and the exact JSON text that reach an Emitter through emit and emit_json,
 * and what the caller sees when sending fails. The tests hand a RecordingEmitter over as the
 * AppHandle and read back what it recorded, so payloads are compared as text. Failures come from
 * an emitter told to fail, a null handle and an emitter that throws, while LogCapture holds the
 * lines they log. The last test turns to the recorder itself, with several threads sending while
 * the test waits.
 */
#include "events.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_emitter.hpp"
#include "support/temp_dir.hpp"

namespace nk::events {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RecordingEmitter;

struct Case {
    char const* name;
    // The ordered type keeps keys in insertion order; plain nlohmann::json would sort them, and
    // the texts below would no longer match.
    nlohmann::ordered_json payload;
    char const* text;
};

// An absent optional is left out of the text, except bytesTotal, which is written as null. Empty
// lists and an empty folder path stay, as [] and "". A PrintFailed built from three values also
// carries the code "other".
TEST(Events, PayloadsKeepKeyOrderAndTheirAbsentValueRule) {
    std::vector<Case> const cases = {
        {"sync-status", SyncStatus{"syncing", {}, {}, {}}.to_json(), R"({"state":"syncing"})"},
        {"sync-status", SyncStatus{"idle", "2024-05-01 10:00:00", 1714557720, {}}.to_json(),
         R"({"state":"idle","lastSyncAt":"2024-05-01 10:00:00","nextSyncAt":1714557720})"},
        {"sync-status", SyncStatus{"error", {}, {}, "Błąd połączenia: timeout"}.to_json(),
         R"({"state":"error","error":"Błąd połączenia: timeout"})"},
        {"orders-updated", OrdersUpdated{0, {}}.to_json(), R"({"newCount":0,"changedIds":[]})"},
        {"orders-updated", OrdersUpdated{2, {"17", "18"}}.to_json(),
         R"({"newCount":2,"changedIds":["17","18"]})"},
        {"download-started", DownloadFileEvent{"17", 0, {}}.to_json(),
         R"({"orderId":"17","cart":0})"},
        {"download-completed", DownloadFileEvent{"17", 2, "/photos/17_2.zip"}.to_json(),
         R"({"orderId":"17","cart":2,"path":"/photos/17_2.zip"})"},
        {"download-progress", DownloadProgress{"17", 1, 4096, {}, 1000}.to_json(),
         R"({"orderId":"17","cart":1,"bytesDone":4096,"bytesTotal":null,"speedBps":1000})"},
        {"download-progress", DownloadProgress{"17", 1, 4096, 9000000000, 0}.to_json(),
         R"({"orderId":"17","cart":1,"bytesDone":4096,"bytesTotal":9000000000,"speedBps":0})"},
        {"download-failed", DownloadFailed{"17", 0, "network", {}, "Błąd połączenia: x"}.to_json(),
         R"({"orderId":"17","cart":0,"kind":"network","message":"Błąd połączenia: x"})"},
        {"download-failed",
         DownloadFailed{"17", 3, "throttled", "2024-05-01 11:00:00", "Limit"}.to_json(),
         R"({"orderId":"17","cart":3,"kind":"throttled","retryAt":"2024-05-01 11:00:00","message":"Limit"})"},
        {"folder-status", FolderStatus{false, ""}.to_json(), R"({"available":false,"path":""})"},
        {"folder-status", FolderStatus{true, "/photos"}.to_json(),
         R"({"available":true,"path":"/photos"})"},
        {"print-completed", PrintEvent{"17", "Zamówienie 17"}.to_json(),
         R"({"orderId":"17","orderName":"Zamówienie 17"})"},
        {"print-failed", PrintFailed{"17", "A", "lp: brak drukarki"}.to_json(),
         R"({"orderId":"17","orderName":"A","message":"lp: brak drukarki","code":"other"})"},
    };
    auto rec = std::make_shared<RecordingEmitter>();
    AppHandle const app = rec;
    for (auto const& c : cases) emit_json(app, c.name, c.payload);

    auto const seen = rec->events();
    // A fatal check, because the loop indexes seen by the positions of cases.
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].name, cases[i].name);
        // Comparing text and not parsed values catches a changed key order as well as a null in
        // place of a missing key.
        EXPECT_EQ(seen[i].payload, cases[i].text);
    }
}

TEST(Events, EmitTakesAnyRecordWithAJsonForm) {
    // Shares no base class with the event records; to_json() is all it offers to emit.
    struct Snapshot {
        bool paused = true;
        [[nodiscard]] nlohmann::ordered_json to_json() const { return {{"paused", paused}}; }
    };
    auto rec = std::make_shared<RecordingEmitter>();
    emit(rec, "queue-updated", Snapshot{});
    emit(rec, "download-started", DownloadFileEvent{"5", -1, {}});
    ASSERT_EQ(rec->events().size(), 2u);
    EXPECT_EQ(rec->events()[0].payload, R"({"paused":true})");
    EXPECT_EQ(rec->events()[1].payload, R"({"orderId":"5","cart":-1})");
}

// The byte FF cannot occur in UTF-8, and nlohmann's dump throws on it by default. The expected
// text has U+FFFD, the bytes EF BF BD, in its place.
TEST(Events, InvalidUtf8IsReplacedNotThrown) {
    auto rec = std::make_shared<RecordingEmitter>();
    emit(rec, "print-failed", PrintFailed{"1", "bad \xff name", "m"});
    ASSERT_EQ(rec->count("print-failed"), 1u);
    EXPECT_EQ(rec->events()[0].payload,
              "{\"orderId\":\"1\",\"orderName\":\"bad \xEF\xBF\xBD name\",\"message\":\"m\","
              "\"code\":\"other\"}");
}

// Fails by exception where an emitter would otherwise return a failed Status, so that emit is
// tested against both.
class ThrowingEmitter final : public Emitter {
  public:
    Status broadcast(std::string_view, std::string const&) override {
        throw std::runtime_error("webview gone");
    }
};

TEST(Events, AFailedBroadcastIsLoggedOnceAndTheCallerGoesOn) {
    struct Failure {
        AppHandle app;
        // Only the end of the log line is compared, so whatever the log writes in front of it is
        // free to vary.
        char const* line_end;
    };
    auto failing = std::make_shared<RecordingEmitter>();
    failing->set_failing(true, "window closed");
    std::vector<Failure> const failures = {
        {failing, "[nk_downloader_lib::events][ERROR] emit sync-status: window closed"},
        {nullptr, "[nk_downloader_lib::events][ERROR] emit sync-status: no application handle"},
        {std::make_shared<ThrowingEmitter>(),
         "[nk_downloader_lib::events][ERROR] emit sync-status: webview gone"},
    };
    for (auto const& f : failures) {
        // A new capture for each failure, so the count of one line belongs to that failure alone.
        LogCapture logs;
        emit(f.app, "sync-status", SyncStatus{"idle", {}, {}, {}});
        auto const lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << f.line_end;
        EXPECT_TRUE(lines[0].ends_with(f.line_end)) << lines[0];
    }
    EXPECT_TRUE(failing->events().empty());

    LogCapture logs;
    // The same emitter works again once it stops failing: the event is recorded and nothing is
    // logged.
    failing->set_failing(false);
    emit(failing, "sync-status", SyncStatus{"idle", {}, {}, {}});
    EXPECT_EQ(failing->count("sync-status"), 1u);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(RecordingEmitter, WaitsForTheNthEventOfANameAcrossThreads) {
    auto rec = std::make_shared<RecordingEmitter>();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        // Copies the shared pointer and the loop's t, since the thread may run after t has
        // changed.
        senders.emplace_back([rec, t] {
            // Gives the main thread time to be waiting before the first event is sent.
            std::this_thread::sleep_for(10ms);
            for (int i = 0; i < 25; ++i) {
                emit(rec, "download-progress", DownloadProgress{std::to_string(t), i, i, {}, 0});
            }
            emit(rec, "download-completed", DownloadFileEvent{std::to_string(t), 0, {}});
        });
    }
    auto const fourth = rec->wait_for("download-completed", 5s, 4);
    // Joined before the fatal check: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    for (auto& s : senders) s.join();
    ASSERT_TRUE(fourth.has_value());
    EXPECT_EQ(fourth->json()["cart"], 0);
    // Four threads send 25 each, and after the joins none is still on its way.
    EXPECT_EQ(rec->count("download-progress"), 100u);
    EXPECT_EQ(rec->named("download-completed").size(), 4u);
    EXPECT_FALSE(rec->wait_for("download-failed", 20ms).has_value());
    // Only four were sent, so waiting for a fifth must run out of time.
    EXPECT_FALSE(rec->wait_for("download-completed", 20ms, 5).has_value());
    rec->clear();
    EXPECT_TRUE(rec->events().empty());
}

}  // namespace
}  // namespace nk::events
