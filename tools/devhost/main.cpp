// nk-devhost: the backend without a window, speaking the command and event contract over
// loopback HTTP. A development and test tool; never installed with the application.

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "commands/dispatch.hpp"
#include "lib.hpp"
#include "loopback_listen.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_store.hpp"

namespace {

using nk::json::ordered;

// Fans every backend event out to the connected event streams.
class EventHub final : public nk::events::Emitter {
  public:
    // One stream's backlog. Frames stay in broadcast order until that stream's writer takes them
    // through next, and they are touched only under the hub's mutex.
    struct Subscriber {
        std::deque<std::string> frames;
        bool closed = false;
    };

    // Formats one server-sent event and puts a copy in each subscriber's queue, so a slow stream
    // never holds up the backend or another stream. The payload has to be a single line: a raw
    // newline in it would end the data field early.
    nk::Status broadcast(std::string_view name, std::string const& payload_json) override {
        auto frame = fmt::format("event: {}\ndata: {}\n\n", name, payload_json);
        {
            std::lock_guard lock(mu_);
            for (auto& s : subscribers_) s->frames.push_back(frame);
        }
        // All streams wait on the same condition variable. Waking just one would leave the others
        // asleep until their wait runs out.
        cv_.notify_all();
        return {};
    }

    // A new queue starts empty: events broadcast before this call are not replayed.
    std::shared_ptr<Subscriber> subscribe() {
        auto s = std::make_shared<Subscriber>();
        std::lock_guard lock(mu_);
        subscribers_.push_back(s);
        return s;
    }

    // Removes by pointer identity; a subscriber that is not in the list is ignored.
    void unsubscribe(std::shared_ptr<Subscriber> const& s) {
        std::lock_guard lock(mu_);
        subscribers_.remove(s);
    }

    // The next frame, or nothing after `wait` (so the writer can notice a closed client).
    std::optional<std::string> next(std::shared_ptr<Subscriber> const& s,
                                    std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping, so a frame queued earlier is taken at once,
        // and a wake-up meant for another stream goes back to waiting.
        cv_.wait_for(lock, wait, [&] { return !s->frames.empty(); });
        if (s->frames.empty()) return std::nullopt;
        auto frame = std::move(s->frames.front());
        s->frames.pop_front();
        return frame;
    }

  private:
    // Guards the list and the frames of every subscriber in it.
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<std::shared_ptr<Subscriber>> subscribers_;
};

// A connection is served on a thread of its own whenever every thread is busy. An open event
// stream holds its thread for as long as it lasts, so a fixed pool would leave commands waiting
// once the streams outnumber its threads.
class GrowingQueue final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { pool_.submit(std::move(fn)); }
    void shutdown() override {}

  private:
    nk::platform::TaskPool pool_;
};

// Gives 24 random bytes as 48 hex digits; the padding keeps a byte such as 0x0a as "0a". Without a
// random source the program exits rather than run with a predictable token.
std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fprintf(stderr, "devhost: no random source\n");
        std::exit(1);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the first difference lies. A missing header
// arrives as an empty string and fails on size.
bool token_matches(std::string const& header, std::string const& token) {
    std::string const expected = "Bearer " + token;
    return header.size() == expected.size() &&
           CRYPTO_memcmp(header.data(), expected.data(), expected.size()) == 0;
}

void reply_json(httplib::Response& res, int status, ordered const& body) {
    res.status = status;
    res.set_content(nk::json::dump(body), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
    // Port 0 asks for any free port; the number really obtained comes back from bind_loopback.
    // Exit code 2 means bad arguments, 1 a failure while starting.
    int port = 0;
    bool keychain = false;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        // A "--port" with no value after it fails this test and ends in the usage message.
        if (arg == "--port" && i + 1 < argc) {
            auto const parsed = nk::tools::parse_port(argv[++i]);
            if (!parsed) {
                std::fprintf(stderr, "nk-devhost: %s\n", parsed.error().c_str());
                return 2;
            }
            port = *parsed;
        } else if (arg == "--keychain") {
            keychain = true;
        } else {
            std::fprintf(stderr, "usage: nk-devhost [--port N] [--keychain]\n");
            return 2;
        }
    }

    auto const log_dir = nk::platform::paths::log_dir();
    // A log that cannot be opened is reported, but the start goes on without it.
    if (auto st =
            log_dir ? nk::platform::log::init(*log_dir) : nk::Status(nk::fail(log_dir.error()));
        !st) {
        std::fprintf(stderr, "devhost: log: %s\n", st.error().message().c_str());
    }
    // The port first: a refused one must not start the backend (lock, store, loops) at all.
    httplib::Server server;
    // httplib takes ownership of the returned queue and deletes it when listening ends.
    server.new_task_queue = [] { return new GrowingQueue(); };
    auto const bound = nk::tools::bind_loopback(server, port);
    if (!bound) {
        std::fprintf(stderr, "nk-devhost: %s\n", bound.error().c_str());
        return 1;
    }

    // Shared, because the backend emits into the hub while each open stream also keeps a reference
    // to it.
    auto hub = std::make_shared<EventHub>();
    auto ctx = nk::setup({.app = hub,
                          .secrets = keychain ? nk::platform::make_keyring_store()
                                              : nk::platform::make_memory_store()});
    if (!ctx) {
        std::cerr << "Failed to setup app: " << ctx.error().message() << std::endl;
        return 1;
    }
    std::shared_ptr<nk::AppCtx const> const app = *ctx;

    // An empty variable counts as unset, so the token is never an empty string.
    char const* fixed = std::getenv("NK_DEVHOST_TOKEN");
    std::string const token = (fixed != nullptr && fixed[0] != '\0') ? fixed : random_token();

    // Runs before routing, so commands and event streams alike need the token. Unhandled lets the
    // request go on to its route. The handlers capture main's locals by reference, which holds
    // because listen_after_bind keeps main from returning while requests are served.
    server.set_pre_routing_handler([&](httplib::Request const& req, httplib::Response& res) {
        if (token_matches(req.get_header_value("Authorization"), token)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 401;
        res.set_content("unauthorized", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Post(
        R"(/invoke/([A-Za-z0-9_:|-]+))", [&](httplib::Request const& req, httplib::Response& res) {
            std::string const name = req.matches[1];
            // A request without a body calls the command with an empty object.
            ordered args = ordered::object();
            if (!req.body.empty()) {
                auto parsed = nk::json::parse_marking_duplicates(req.body);
                if (!parsed) {
                    reply_json(res, 400,
                               {{"ok", false}, {"error", "invalid JSON body: " + parsed.error()}});
                    return;
                }
                args = std::move(*parsed);
            }
            // A command that fails is still answered with status 200, with "ok" false and its
            // value under "error". Status 400 is kept for a body that does not parse.
            auto const answer = nk::commands::call(app, name, args);
            ordered body = ordered::object();
            body["ok"] = answer.ok;
            body[answer.ok ? "value" : "error"] = answer.value;
            reply_json(res, 200, body);
        });

    server.Get("/events", [&](httplib::Request const&, httplib::Response& res) {
        // Subscribed before the reply begins, so events broadcast while the headers go out are
        // queued, not lost.
        auto subscriber = hub->subscribe();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [hub, subscriber](std::size_t, httplib::DataSink& sink) {
                // A comment line first, so the client sees the stream is open.
                static constexpr char kHello[] = ": connected\n\n";
                // The size leaves out the terminating NUL, which is no part of the stream.
                if (!sink.write(kHello, sizeof kHello - 1)) return false;
                while (sink.is_writable()) {
                    // The time limit brings the loop back to is_writable about twice a second even
                    // when no event comes, so a client that has left is noticed.
                    auto frame = hub->next(subscriber, std::chrono::milliseconds(500));
                    if (frame && !sink.write(frame->data(), frame->size())) return false;
                }
                // Returning false ends the reply, after which the release callback below
                // unsubscribes the queue.
                return false;
            },
            [hub, subscriber](bool) { hub->unsubscribe(subscriber); });
    });

    std::printf("devhost listening on http://127.0.0.1:%d token=%s\n", *bound, token.c_str());
    // Output to a pipe is buffered in full, so without the flush a parent process waiting for this
    // line would not see it.
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
