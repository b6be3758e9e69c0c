/*
 * Drives the HTTP client over real loopback sockets, then checks the fake service that it talks
 * to. A typical test sets up a file or a reply, sends a request through make_client or collects a
 * stream in a Sink, and compares what the client returned with what the server logged. A broken
 * transfer is an AppError of kind Http, while a status such as 302, 401 or 509 is an ordinary
 * result. The TLS tests make their own certificates, and one of them starts itself again as a
 * child process.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "support/fake_jwt.hpp"
#include "support/fake_process.hpp"
#include "support/fake_service.hpp"
#include "support/fake_tls.hpp"
#include "support/raw_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace nk::platform::http {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::FileSpec;
using test::Reply;

// With follow off the client hands a redirect back to its caller; with follow on it fetches the
// target. The default stall limit of 60 s is far above what a test should take, so it plays a part
// only where a test passes a shorter one.
Client make_client(bool follow, std::chrono::milliseconds stall = 60s,
                   std::shared_ptr<ExtraRoots const> roots = {}) {
    auto client = Client::create(
        {.follow_redirects = follow, .extra_roots = std::move(roots), .stall_limit = stall});
    EXPECT_TRUE(client.has_value());
    return *client;
}

// Byte i is (i * 131 + 7) % 251, so the data starts 7, 138, 18. The pattern repeats every 251
// bytes, which does not line up with buffers sized in powers of two, so a lost or swapped piece
// shows when contents are compared. Zero bytes occur too, so the data also tests that nothing
// treats it as a C string.
std::string blob(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

// Collects a streamed response.
struct Sink {
    // Stays empty until a head arrives, so a test can tell a missing head from one without fields.
    std::optional<Head> head;
    std::string data;
    // Both lambdas hold this, so the Sink must stay alive and in place until the transfer ends.
    // Returning true lets the transfer go on; false aborts it. A second head would replace the
    // first, while data only grows.
    StreamCallbacks callbacks() {
        return {[this](Head const& h) {
                    head = h;
                    return true;
                },
                [this](std::string_view piece) {
                    data.append(piece);
                    return true;
                }};
    }
};

using test::ScopedEnv;

TEST(HttpClient, ServiceClientReturnsRedirectWithItsLocation) {
    FakeService fake;
    fake.add_file("a.zip", {.content = "zip"});
    // One hop: this address answers with a redirect straight to the file.
    auto const r = make_client(false).send({.url = fake.redirect_url(1, "a.zip")});
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status, 302);
    // The name is asked for in lower case because header lookup ignores case.
    EXPECT_EQ(r->header("location"), fake.file_url("a.zip"));
    // Redirect addresses are logged under "files" as well. A count of 2 would mean that the client
    // had gone on to the target.
    EXPECT_EQ(fake.requests("files").size(), 1u);
}

TEST(HttpClient, FileClientFollowsUpToTenRedirects) {
    struct Case {
        int hops;
        bool ok;
    };
    // The cases sit on both sides of the limit: ten hops still reach the file, and the eleventh
    // turns the whole transfer into an error instead of returning the last 302.
    for (auto const c : {Case{0, true}, Case{10, true}, Case{11, false}}) {
        SCOPED_TRACE(c.hops);
        FakeService fake;
        fake.add_file("a.zip", {.content = "archive bytes"});
        auto const r = make_client(true).send({.url = fake.redirect_url(c.hops, "a.zip")});
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, "archive bytes");
            // Each hop is a request of its own, and the file is one more: 10 hops make 11 log
            // entries.
            EXPECT_EQ(fake.requests("files").size(), static_cast<std::size_t>(c.hops + 1));
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(AppError::Kind::Http));
            EXPECT_EQ(r.error().text(), "Maximum (10) redirects followed");
        }
    }
}

TEST(HttpClient, StreamedRedirectChainDeliversOnlyTheFinalResponse) {
    FakeService fake;
    // Well past curl's default write buffer of 16 KiB, so the body normally reaches the callback
    // in several pieces.
    std::string const content = blob(300000);
    fake.add_file("a.zip", {.content = content});
    Sink sink;
    auto const end =
        make_client(true).stream({.url = fake.redirect_url(3, "a.zip")}, sink.callbacks());
    ASSERT_TRUE(end) << end.error().debug();
    EXPECT_EQ(*end, BodyEnd::Complete);
    ASSERT_TRUE(sink.head);
    EXPECT_EQ(sink.head->status, 200);
    EXPECT_EQ(sink.head->content_length, static_cast<std::int64_t>(content.size()));
    // The Sink only appends, so body bytes from one of the three redirect replies would make this
    // comparison fail.
    EXPECT_EQ(sink.data, content);
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherHost) {
    // The service answers with a redirect to the file host (another origin).
    FakeService fake;
    fake.add_file("a.zip", {.content = "zip"});
    Reply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", fake.file_url("a.zip")}};
    fake.set_reply("orders/zip", redirect);
    // X-Probe is the control. It shows that ordinary headers do follow the redirect, so a missing
    // Authorization at the file host means that it was dropped on purpose and not along with
    // everything else.
    Request request{.url = fake.base_url() + "/orders/zip/1",
                    .headers = {{"Authorization", "Bearer secret"}, {"X-Probe", "1"}}};
    auto const r = make_client(true).send(request);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->body, "zip");
    auto const files = fake.requests("files");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].header("Authorization"));
    EXPECT_EQ(files[0].header("X-Probe"), "1");
    // The first host must have received the credential, or its absence at the second would prove
    // nothing.
    EXPECT_EQ(fake.requests("orders/zip").at(0).header("Authorization"), "Bearer secret");
}

TEST(HttpClient, FileHostSeesNoHeaderOfTheService) {
    // The download path: the service client asks for the address, the file client fetches it
    // with no headers of its own.
    FakeService fake;
    // Cart 0 is the one served when the address has no cart number, as in /orders/zip/15 below.
    fake.set_archive("15", 0, {.content = "zip"});
    auto const token = fake.issue_tokens();
    auto const redirect =
        make_client(false).send({.url = fake.base_url() + "/orders/zip/15",
                                 .headers = {{"Authorization", "Bearer " + token.jwt},
                                             {"X-API-App-Version", "3.1.1"},
                                             {"Accept-Language", "pl"}}});
    ASSERT_TRUE(redirect) << redirect.error().debug();
    ASSERT_EQ(redirect->status, 302);
    auto const location = redirect->header("Location");
    ASSERT_TRUE(location);
    // A new client and a request with just the address: none of the three headers sent to the
    // service is carried over by the caller.
    auto const file = make_client(true).send({.url = *location});
    ASSERT_TRUE(file) << file.error().debug();
    EXPECT_EQ(file->body, "zip");
    auto const seen = fake.requests("files").at(0);
    std::vector<std::string> names;
    for (auto const& [name, value] : seen.headers) names.push_back(name);
    // Accept and Host are what curl adds by itself. The whole list is compared, so an unexpected
    // extra header fails the test even if nobody thought to name it.
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Host"}));
}

TEST(HttpClient, SendsExactlyTheHeadersAndBodyGiven) {
    FakeService fake;
    auto const client = make_client(false);
    // 2 << 20 is 2097152 bytes, 2 MiB.
    std::string const big(2 << 20, 'x');  // past curl's threshold for "Expect: 100-continue"
    std::string const json_body = R"({"a":")" + big + R"("})";
    // These asserts fail on transport errors only; a reply with an error status would still pass,
    // as the test is about what was sent. The calls run one after another, so log[0], log[1] and
    // log[2] below follow their order.
    ASSERT_TRUE(client.send({.method = Method::Post,
                             .url = fake.base_url() + "/auth/verify",
                             .headers = {{"X-API-App-Version", "3.1.1"}},
                             .json_body = json_body}));
    ASSERT_TRUE(client.send({.method = Method::Post, .url = fake.base_url() + "/auth/verify"}));
    ASSERT_TRUE(client.send({.url = fake.base_url() + "/order_statuses"}));
    auto const log = fake.requests();
    ASSERT_EQ(log.size(), 3u);

    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, json_body);
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[0].header("X-API-App-Version"), "3.1.1");
    // libcurl can add this header to a large POST and then hold the body back while it waits for a
    // 100 reply, which a server may never send.
    EXPECT_FALSE(log[0].header("Expect"));
    EXPECT_FALSE(log[0].header("User-Agent"));
    EXPECT_FALSE(log[0].header("Accept-Encoding"));

    EXPECT_EQ(log[1].body, "");
    EXPECT_FALSE(log[1].header("Content-Type"));  // no invented form type

    EXPECT_EQ(log[2].method, "GET");
    EXPECT_EQ(log[2].header("Accept"), "*/*");
    EXPECT_EQ(log[2].headers.size(), 2u);  // Host and Accept only
}

TEST(HttpClient, RefusesHeadersThatCouldInjectLines) {
    FakeService fake;
    // CR LF inside a value would end the header line and start a second header of the value's
    // choosing. A name with a space or an empty name does not form a valid header line either.
    for (Header const& h : {Header{"Authorization", "Bearer x\r\nX-Evil: 1"},
                            Header{"Bad Name", "v"}, Header{"", "v"}}) {
        auto const r =
            make_client(false).send({.url = fake.base_url() + "/order_statuses", .headers = {h}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(AppError::Kind::Http));
    }
    // The refusal has to come before anything is sent: the fake saw no request from the three
    // attempts.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpClient, HeaderValuesArriveRaw) {
    FakeService fake;
    Reply reply;
    // Not a registered status code; it must come through as the plain number and not as an error.
    reply.status = 509;
    reply.headers = {{"Retry-After", "+60\t"},
                     {"Location", "http://h/\xC3\xA9"},
                     {"X-Twice", "one"},
                     {"X-Twice", "two"},
                     {"X-Empty", ""}};
    fake.set_reply("orders/zip", reply);
    auto const r = make_client(false).send({.url = fake.base_url() + "/orders/zip/1"});
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status, 509);
    // The plus sign and the trailing tab are kept. Whoever reads the value has to parse or trim
    // it, as the client does not tidy it up.
    EXPECT_EQ(r->header("retry-after"), "+60\t");
    EXPECT_EQ(r->header("Location"), "http://h/\xC3\xA9");
    // Lookup by name gives the first of several equal headers. The full list keeps both, which the
    // count below confirms.
    EXPECT_EQ(r->header("X-Twice"), "one");
    // A header with an empty value is present: the result is an empty string, not an empty
    // optional.
    EXPECT_EQ(r->header("X-Empty"), "");
    int twice = 0;
    for (auto const& h : r->headers) twice += h.name == "X-Twice" ? 1 : 0;
    EXPECT_EQ(twice, 2);
}

// Obsolete line folding: a line that begins with a blank continues the header before it,
// also when it holds nothing but blanks (a server may send that; it once ended the process).
TEST(HttpClient, FoldedHeaderLinesContinueTheValue) {
    struct Case {
        char const* name;
        char const* lines;
        char const* value;
    };
    // A continuation is joined to the value with one space, however many blanks it begins with. A
    // line of blanks adds nothing, so "one" gets no trailing space, and an empty value followed by
    // " two" gives "two" without a leading one.
    std::vector<Case> const cases = {
        {"continued", "X-A: one\r\n two\r\n", "one two"},
        {"tab only", "X-A: one\r\n\t\r\n", "one"},
        {"blanks only", "X-A: one\r\n   \r\n", "one"},
        {"blanks then text", "X-A: one\r\n \r\n \t two\r\n", "one two"},
        {"empty then text", "X-A:\r\n two\r\n", "two"},
    };
    test::RawHttpServer server;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The doubled braces are fmt's escape for a literal {}, a body of 2 bytes that matches the
        // declared length. The folded lines stand before Content-Length, so the check on that
        // header below shows that a fold does not swallow the header after it.
        server.answer(
            fmt::format("HTTP/1.1 509 Limit\r\n{}Content-Length: 2\r\n\r\n{{}}", c.lines));
        auto const r = make_client(false).send({.url = server.url("x")});
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->status, 509);
        EXPECT_EQ(r->header("X-A"), c.value);
        EXPECT_EQ(r->header("Content-Length"), "2");
    }
}

// The system's libcurl keeps a pointer to the last header of a finished transfer in its
// handle; a head whose status line holds a bare CR, followed by a folded line, made it read
// that freed header on the next transfer of the same thread. Each transfer gets a new handle.
TEST(HttpClient, HostileHeadAfterAnEarlierReplyReadsNoFreedMemory) {
    std::string const normal = "HTTP/1.1 200 OK\r\nX-A: one\r\nContent-Length: 0\r\n\r\n";
    // The server is switched from the normal reply to the broken one and back, while one client on
    // one thread makes the three requests. That order matters: the first reply leaves a last
    // header behind, and the later ones could run into it.
    test::RawHttpServer server(normal);
    auto const client = make_client(false);
    ASSERT_TRUE(client.send({.url = server.url("x")}));
    // The folded line follows the status line directly, so this reply has no header of its own
    // that the line could continue.
    server.answer("HTTP/1.1 509(Limit\rC\n folded\tt-len: 0\r\n\r\n");
    (void)client.send({.url = server.url("x")});  // a reply or an error, whichever curl makes
    server.answer(normal);
    auto const after = client.send({.url = server.url("x")});
    ASSERT_TRUE(after) << after.error().debug();
    // Shows that the client still works and returns the header of this reply. A read of freed
    // memory may go unnoticed here and show up only under a memory checker.
    EXPECT_EQ(after->header("X-A"), "one");
}

TEST(HttpClient, ReportsTheDeclaredLength) {
    struct Case {
        char const* name;
        FileSpec spec;
        std::optional<std::int64_t> length;
    };
    // Zero and unknown are different answers: an empty file declares a length of 0, while a
    // chunked reply declares none and must give nullopt.
    std::vector<Case> const cases = {
        {"declared", {.content = blob(5000)}, 5000},
        {"empty", {.content = ""}, 0},
        {"chunked", {.content = blob(5000), .chunked = true}, std::nullopt},
    };
    FakeService fake;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake.add_file(c.name, c.spec);
        Sink sink;
        auto const end = make_client(true).stream({.url = fake.file_url(c.name)}, sink.callbacks());
        ASSERT_TRUE(end) << end.error().debug();
        EXPECT_EQ(*end, BodyEnd::Complete);
        ASSERT_TRUE(sink.head);
        EXPECT_EQ(sink.head->content_length, c.length);
        EXPECT_EQ(sink.data, c.spec.content);
    }
}

TEST(HttpClient, BodyShorterThanDeclaredIsTruncated) {
    FakeService fake;
    std::string const content = blob(100000);
    // Sends 100000 bytes but promises 120000, so the body ends 20000 bytes early.
    fake.add_file("short", {.content = content, .declared_length = 120000});
    Sink sink;
    auto const end = make_client(true).stream({.url = fake.file_url("short")}, sink.callbacks());
    ASSERT_TRUE(end) << end.error().debug();
    // A short body is a result and not an error when streamed. The caller has already been given
    // the 100000 bytes and can decide what to do with them; the head still holds the promised
    // length.
    EXPECT_EQ(*end, BodyEnd::Truncated);
    EXPECT_EQ(sink.head->content_length, 120000);
    EXPECT_EQ(sink.data, content);

    // Buffered, the same reply is a transport error.
    auto const buffered = make_client(true).send({.url = fake.file_url("short")});
    ASSERT_FALSE(buffered);
    EXPECT_TRUE(buffered.error().is(AppError::Kind::Http));
}

TEST(HttpClient, BrokenBodyWithoutDeclaredLengthIsAnError) {
    // Nothing to compare against, so it must not pass as a complete body.
    FakeService fake;
    // The connection ends after 40000 of the 100000 bytes. A chunked body is complete only once
    // its final empty chunk has come, so the break can be noticed even without a length.
    fake.add_file("cut", {.content = blob(100000), .chunked = true, .cut_after = 40000});
    Sink sink;
    auto const end = make_client(true).stream({.url = fake.file_url("cut")}, sink.callbacks());
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(AppError::Kind::Http));
}

TEST(HttpClient, StallLimit) {
    struct Case {
        char const* name;
        FileSpec spec;
        bool ok;
    };
    std::string const content = blob(40000);
    // The limit below is 1 s. The drip lasts 2.5 s in all, yet its longest silence is about 125
    // ms, so it must succeed. The other two go silent for good, one after 10000 bytes and one
    // right after the head, so the limit must also cover the wait for the first body byte.
    std::vector<Case> const cases = {
        // Slow but steady: a piece every 125 ms for 2.5 s.
        {"drip", {.content = content, .drip = 2500ms}, true},
        {"stall-mid-body", {.content = content, .stall_after = 10000}, false},
        {"stall-after-head", {.content = content, .stall_after = 0}, false},
    };
    FakeService fake;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake.add_file(c.name, c.spec);
        Sink sink;
        auto const start = std::chrono::steady_clock::now();
        auto const end =
            make_client(true, 1s).stream({.url = fake.file_url(c.name)}, sink.callbacks());
        auto const took = std::chrono::steady_clock::now() - start;
        if (c.ok) {
            ASSERT_TRUE(end) << end.error().debug();
            EXPECT_EQ(sink.data, content);
            // Twice the limit has passed and the transfer still succeeded, which proves that the
            // limit measures silence and not total time.
            EXPECT_GE(took, 2s);
        } else {
            ASSERT_FALSE(end);
            EXPECT_TRUE(end.error().is(AppError::Kind::Http));
            // The limit appears in seconds: 1s gives "1 s" here, and 1500ms gives "1.5 s" in the
            // buffered test below.
            EXPECT_EQ(end.error().text(), "no data received for 1 s");
            EXPECT_GE(took, 1s);
            // Leaves up to a second for noticing the stall after the limit has run out.
            EXPECT_LT(took, 2s);
        }
    }
    fake.release_stalls();
}

TEST(HttpClient, StalledServiceReplyFailsBufferedSend) {
    FakeService fake;
    Reply stalled = Reply::ok(nullptr);
    // The reply hangs, so the buffered call, which has no callbacks, must also give up by the
    // stall limit.
    stalled.stall = true;
    fake.push_reply("licenses", stalled);
    auto const start = std::chrono::steady_clock::now();
    auto const r = make_client(false, 1500ms).send({.url = fake.base_url() + "/licenses"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no data received for 1.5 s");
    // The limit of 1.5 s plus one second of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(HttpClient, StopTokenAbortsATransferPromptly) {
    FakeService fake;
    // The head and 100 bytes arrive, then nothing more. The transfer is idle when the stop comes,
    // so no incoming data can help it to notice.
    fake.add_file("hang", {.content = blob(10000), .stall_after = 100});
    auto const client = make_client(true);  // stall limit far away
    std::stop_source stop;
    Sink sink;
    std::thread stopper([&] {
        // Time enough for the head and the first 100 bytes to arrive, since their count is checked
        // below.
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto const start = std::chrono::steady_clock::now();
    auto const end =
        client.stream({.url = fake.file_url("hang")}, sink.callbacks(), stop.get_token());
    auto const took = std::chrono::steady_clock::now() - start;
    // Must come before the first ASSERT: a failed one returns from the test, and destroying a
    // thread that is still joinable ends the process.
    stopper.join();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "transfer aborted");
    EXPECT_LT(took, 1s);  // the stop wakes the transfer instead of waiting out a poll
    // What arrived before the stop had already been handed to the callback and is not lost.
    EXPECT_EQ(sink.data.size(), 100u);

    // A stop requested before the start sends nothing.
    fake.clear_log();
    // The token comes from the same source, which stays stopped for good, so this send must fail
    // before it connects or writes a request.
    auto const again = client.send({.url = fake.file_url("hang")}, stop.get_token());
    ASSERT_FALSE(again);
    EXPECT_TRUE(fake.requests().empty());
    fake.release_stalls();
}

TEST(HttpClient, CallbacksCanAbort) {
    FakeService fake;
    fake.add_file("a", {.content = blob(500000)});
    auto const client = make_client(true);
    // Refusing the head ends the transfer, so no body callback is needed here.
    auto const by_head =
        client.stream({.url = fake.file_url("a")}, {[](Head const&) { return false; }, nullptr});
    ASSERT_FALSE(by_head);
    EXPECT_EQ(by_head.error().text(), "transfer aborted");
    std::size_t seen = 0;
    // The head callback is left empty, which counts as consent: the transfer goes on to the body,
    // where the first piece is refused.
    auto const by_data =
        client.stream({.url = fake.file_url("a")}, {nullptr, [&](std::string_view piece) {
                                                        seen += piece.size();
                                                        return false;
                                                    }});
    ASSERT_FALSE(by_data);
    EXPECT_EQ(by_data.error().text(), "transfer aborted");
    // Shows that the data callback really ran. The exact number depends on how the body is cut
    // into pieces, so it is not checked.
    EXPECT_GT(seen, 0u);
    // The thread's connection is still usable afterwards.
    auto const after = client.send({.url = fake.file_url("a")});
    ASSERT_TRUE(after) << after.error().debug();
    // The full size proves that nothing of the two aborted transfers leaks into this one.
    EXPECT_EQ(after->body.size(), 500000u);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    FakeService fake;
    // Each target is tried twice, as the goal of a redirect and as the address of the request
    // itself. The first matters because there the server picks the address: without the rule a
    // reply could point the client at a local file.
    for (char const* target : {"ftp://127.0.0.1/a.zip", "file:///etc/passwd"}) {
        SCOPED_TRACE(target);
        Reply redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", target}};
        // Queues the redirect for the next request under "files", which is the one sent just
        // below.
        fake.push_reply("files", redirect);
        auto const via_redirect = make_client(true).send({.url = fake.file_url("x")});
        ASSERT_FALSE(via_redirect);
        EXPECT_TRUE(via_redirect.error().is(AppError::Kind::Http));
        auto const direct = make_client(true).send({.url = target});
        ASSERT_FALSE(direct);
        EXPECT_TRUE(direct.error().is(AppError::Kind::Http));
    }
    // Addresses without a scheme are not guessed at.
    for (char const* target : {"", "127.0.0.1/files/x", "/files/x"}) {
        auto const r = make_client(true).send({.url = target});
        ASSERT_FALSE(r) << target;
        EXPECT_TRUE(r.error().is(AppError::Kind::Http));
    }
}

TEST(HttpClient, ConnectionFailureIsAnHttpError) {
    // A port that was just free: nothing listens there.
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Reads back which port the kernel chose; it has to happen before the socket is closed.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The socket never listened, so after this a connection to the port is refused.
    close(fd);
    int const port = ntohs(addr.sin_port);
    auto const r =
        make_client(false).send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(AppError::Kind::Http));
    // The error must carry a reason for the user and not just its kind.
    EXPECT_FALSE(r.error().text().empty());
}

TEST(HttpClient, ManyThreadsShareOneClient) {
    FakeService fake;
    std::string const content = blob(20000);
    fake.add_file("a", {.content = content});
    auto const client = make_client(true);
    // The threads count successes in place of asserting, because a failed ASSERT would leave only
    // the lambda. The count is changed by eight threads at once, so it must be atomic.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Requests 0, 3, 6, 9 and 12 go through a redirect and the other ten go directly, so
            // both kinds overlap across threads.
            for (int i = 0; i < 15; ++i) {
                auto const r = client.send(
                    {.url = i % 3 == 0 ? fake.redirect_url(1, "a") : fake.file_url("a")});
                if (r && r->body == content) ++good;
            }
        });
    }
    // The lambdas refer to client, content and good on this stack, so the threads have to end
    // before the count is read and the test returns.
    for (auto& t : threads) t.join();
    // 8 threads with 15 requests each: all 120 must return the whole content.
    EXPECT_EQ(good.load(), 8 * 15);
}

// A forward proxy that answers every request itself and records the request line's target.
class RecordingProxy {
  public:
    // The order counts: the handler is in place and the port bound before the thread starts, so
    // url() is valid at once. The constructor then waits until the server runs, so that a request
    // or an early stop() cannot come before it.
    RecordingProxy() {
        server_.Get(".*", [this](httplib::Request const& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test reads the list from its own.
            std::lock_guard lock(mu_);
            targets_.push_back(req.target);
            res.set_content("via proxy", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // stop() makes listen_after_bind return, which lets join() finish. Both must be done before
    // the members go, because the thread and the handler use them.
    ~RecordingProxy() {
        server_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so the caller can look through it while the server goes
    // on recording.
    [[nodiscard]] std::vector<std::string> targets() {
        std::lock_guard lock(mu_);
        return targets_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> targets_;
};

TEST(HttpClient, ProxiesFromTheEnvironment) {
    struct Case {
        char const* name;
        char const* upper;
        char const* lower;
        char const* no_proxy;
        bool via_proxy;
    };
    RecordingProxy proxy;
    // The cases keep pointers into this string, so it must live as long as they do and stay
    // unchanged.
    std::string const p = proxy.url();
    // A null entry stands for a variable that is not set. libcurl itself reads just the lower-case
    // http_proxy, so the first case passes only if the client looks up HTTP_PROXY on its own.
    std::vector<Case> const cases = {
        {"upper-case HTTP_PROXY", p.c_str(), nullptr, nullptr, true},
        {"lower-case http_proxy", nullptr, p.c_str(), nullptr, true},
        {"NO_PROXY names the host", p.c_str(), nullptr, "127.0.0.1", false},
        {"NO_PROXY names another host", p.c_str(), nullptr, "example.com", true},
        {"no proxy set", nullptr, nullptr, nullptr, false},
    };
    FakeService fake;
    fake.add_file("a", {.content = "direct"});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both spellings are set or cleared for each case, so a value from the shell that started
        // the tests cannot decide the result. The four objects end with the loop body, before the
        // next case sets its own.
        ScopedEnv upper("HTTP_PROXY", c.upper);
        ScopedEnv lower("http_proxy", c.lower);
        ScopedEnv no_proxy("NO_PROXY", c.no_proxy);
        ScopedEnv no_proxy_lower("no_proxy", nullptr);
        // One proxy serves all the cases and its list keeps growing, so each case compares with
        // the count before its own request.
        auto const before = proxy.targets().size();
        auto const r = make_client(true).send({.url = fake.file_url("a")});
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->body, c.via_proxy ? "via proxy" : "direct");
        auto const targets = proxy.targets();
        if (c.via_proxy) {
            ASSERT_EQ(targets.size(), before + 1);
            // A proxy receives the whole address in the request line, host and port included, and
            // not just the path.
            EXPECT_EQ(targets.back(), fake.file_url("a"));
        } else {
            EXPECT_EQ(targets.size(), before);
        }
    }
}

TEST(HttpExtraRoots, RefusesWhatIsNoCertificate) {
    test::TempDir dir;
    auto const missing = load_extra_roots(dir / "missing.pem");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(AppError::Kind::Io));
    // The client's own prefix is followed by the system's text for the error.
    EXPECT_EQ(missing.error().message(), "Błąd pliku: No such file or directory");

    // Three ways to hold no certificate: no text at all, text without a PEM block, and a PEM block
    // whose content is not a certificate. The last shows that finding the BEGIN and END lines is
    // not enough. Unlike a file that cannot be read, which is an Io error, these are Http errors.
    for (std::string const& text :
         {std::string(""), std::string("not a certificate"),
          std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
        auto const r = parse_extra_roots(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().is(AppError::Kind::Http));
    }

    auto const pki = test::make_test_pki(dir.path());
    // The counterpart: a real certificate must load, so the refusals above are not simply a loader
    // that refuses everything.
    auto const good = load_extra_roots(pki.ca_cert);
    EXPECT_TRUE(good) << good.error().debug();
}

TEST(HttpExtraRoots, EnvironmentVariableNamesTheFile) {
    test::TempDir dir;
    {
        ScopedEnv unset(kExtraCaEnv, nullptr);
        auto const r = extra_roots_from_env();
        ASSERT_TRUE(r);
        // Success with a null pointer means that there are no extra roots, which is also the
        // default in make_client.
        EXPECT_EQ(*r, nullptr);
    }
    {
        ScopedEnv empty(kExtraCaEnv, "");
        auto const r = extra_roots_from_env();
        ASSERT_TRUE(r);
        // A variable that is set but empty counts as not set, and not as a file with an empty
        // name.
        EXPECT_EQ(*r, nullptr);
    }
    auto const missing = (dir / "none.pem").string();
    ScopedEnv bad(kExtraCaEnv, missing.c_str());
    auto const r = extra_roots_from_env();
    // A file that was named but cannot be read is an error. If it passed as "no extra roots", the
    // mistake would show only later, as a failed TLS connection.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(AppError::Kind::Io));
}

TEST(HttpTls, ExtraRootIsTrustedAndUnknownRootsAreNot) {
    test::TempDir dir;
    // Both sets go into one folder, so the prefixes keep their files apart.
    auto const pki = test::make_test_pki(dir.path(), "ours-");
    // This root never signs anything that the fake service presents.
    auto const other = test::make_test_pki(dir.path(), "other-", "Unknown Root");
    FakeService fake({.tls = pki});
    fake.add_file("a", {.content = "over tls"});
    auto const roots = load_extra_roots(pki.ca_cert);
    ASSERT_TRUE(roots);
    auto const other_roots = load_extra_roots(other.ca_cert);
    ASSERT_TRUE(other_roots);

    auto const trusted = make_client(true, 60s, *roots).send({.url = fake.file_url("a")});
    ASSERT_TRUE(trusted) << trusted.error().debug();
    EXPECT_EQ(trusted->body, "over tls");

    // One client has no extra root and the other has the wrong one. The second shows that adding a
    // root does not switch the check off: the server's certificate must still lead to a root that
    // the client knows.
    for (auto const& client : {make_client(true), make_client(true, 60s, *other_roots)}) {
        auto const refused = client.send({.url = fake.file_url("a")});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(AppError::Kind::Http));
        // Part of the message comes from curl, so the test looks for these words and does not
        // compare the whole text.
        EXPECT_NE(refused.error().text().find("SSL certificate problem"), std::string::npos)
            << refused.error().text();
    }
}

// Runs inside its own mount namespace where /etc/ssl/certs holds only a "system" root of the
// test's making, so it can show that the extra root is added to the system roots.
TEST(HttpTls, ExtraRootKeepsTheSystemRoots) {
    // The test runs twice. The parent goes past this block, prepares the files and starts this
    // same binary with the variable set; the child then enters here and makes the actual checks.
    if (char const* dir = std::getenv("NK_TLS_CHILD_DIR")) {
        // The child is given just the folder, so these names must match the "system-" and "extra-"
        // prefixes that the parent passes to make_test_pki.
        test::TestPki const system_pki{std::filesystem::path(dir) / "system-ca.pem",
                                       std::filesystem::path(dir) / "system-server.pem",
                                       std::filesystem::path(dir) / "system-server.key"};
        test::TestPki const extra_pki{std::filesystem::path(dir) / "extra-ca.pem",
                                      std::filesystem::path(dir) / "extra-server.pem",
                                      std::filesystem::path(dir) / "extra-server.key"};
        FakeService system_signed({.tls = system_pki});
        FakeService extra_signed({.tls = extra_pki});
        system_signed.add_file("a", {.content = "system"});
        extra_signed.add_file("a", {.content = "extra"});
        auto const roots = load_extra_roots(extra_pki.ca_cert);
        ASSERT_TRUE(roots);
        // One client has to reach both servers. If the extra root replaced the system roots
        // instead of joining them, the first request below would fail.
        auto const client = make_client(true, 60s, *roots);
        auto const via_system = client.send({.url = system_signed.file_url("a")});
        ASSERT_TRUE(via_system) << via_system.error().debug();
        EXPECT_EQ(via_system->body, "system");
        auto const via_extra = client.send({.url = extra_signed.file_url("a")});
        ASSERT_TRUE(via_extra) << via_extra.error().debug();
        EXPECT_EQ(via_extra->body, "extra");
        // Without the extra root the system roots alone do not reach the second server.
        EXPECT_FALSE(make_client(true).send({.url = extra_signed.file_url("a")}));
        // Without this the child would go on to the parent's part and start a child of its own.
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    test::TempDir dir;
    auto const system_pki = test::make_test_pki(dir.path(), "system-", "Pretend System Root");
    (void)test::make_test_pki(dir.path(), "extra-", "Extra Root");
    // A folder of its own holds just the pretend system root. The extra root stays outside it, so
    // the child can trust that one only by loading it explicitly.
    auto const certs = dir / "certs";
    std::filesystem::create_directory(certs);
    // Takes the name that the bundle of system roots has on Debian and its relatives, so that it
    // is found under /etc/ssl/certs once the folder is mounted there.
    std::filesystem::copy_file(system_pki.ca_cert, certs / "ca-certificates.crt");
    // After sh -c the first word becomes $0, so $1 is the folder with the certificate, $2 this
    // binary and $3 the filter that picks this one test. The mount is seen inside the new
    // namespace alone, and the machine's own certificates stay as they are. exec puts the test in
    // the shell's place, so its exit code is the one that comes back.
    auto const result = test::run_child(
        {"unshare", "-m", "sh", "-c", "mount --bind \"$1\" /etc/ssl/certs && exec \"$2\" \"$3\"",
         "sh", certs.string(), test::self_exe(), test::current_test_filter()},
        {"NK_TLS_CHILD_DIR=" + dir.path().string()}, 60s);
    // Root is not always enough: inside a container unshare or mount may still be refused. That
    // says nothing about the client, so the test is skipped and does not fail.
    if (result.output.find("unshare failed") != std::string::npos ||
        result.output.find("Operation not permitted") != std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << result.output;
    }
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // An exit code of 0 is not proof enough, as a run in which no test matches the filter also
    // ends with 0. This line shows that one test ran and passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// The fake service is what every network test of the application talks to; these pin down the
// behaviour those tests rely on.
class FakeServiceApi : public ::testing::Test {
  protected:
    // Sends one request and returns the parsed body, whatever the status. The token and body are
    // left out unless given; a json object() still sends {}, while nullopt sends no body. If the
    // transfer fails, the test is marked as failed, null is returned and *status keeps its old
    // value.
    nlohmann::json call(Method method, std::string const& path,
                        std::optional<nlohmann::json> body = std::nullopt,
                        std::string const& jwt = "", int* status = nullptr) {
        Request request{.method = method, .url = fake_.base_url() + "/" + path};
        if (!jwt.empty()) request.headers.push_back({"Authorization", "Bearer " + jwt});
        if (body) request.json_body = body->dump();
        auto const r = client_.send(request);
        EXPECT_TRUE(r) << r.error().debug();
        if (!r) return nullptr;
        if (status != nullptr) *status = r->status;
        // With exceptions off, a body that is not JSON gives a discarded value and does not throw.
        // Tests that expect other content use client_ directly.
        return nlohmann::json::parse(r->body, nullptr, false);
    }

    // Orders 1..count, created a second apart from 2025-03-01 10:00:01 (1740823201).
    static std::vector<nlohmann::ordered_json> orders_a_second_apart(int count) {
        // The number is pasted behind a fixed 0, so count must not go above 9: a tenth order would
        // get the time 10:00:010.
        std::vector<nlohmann::ordered_json> orders;
        for (int i = 1; i <= count; ++i) {
            orders.push_back({{"id", i},
                              {"name", fmt::format("o{}", i)},
                              {"created_at", fmt::format("2025-03-01 10:00:0{}", i)},
                              {"status", "new"}});
        }
        return orders;
    }

    // The ids of the orders that a page of "orders/list/..." lists, as JSON texts.
    std::vector<std::string> listed_ids(std::string const& path, std::string const& jwt) {
        std::vector<std::string> out;
        auto const page = call(Method::Get, path, std::nullopt, jwt);
        // dump() keeps the type visible: the number 1 becomes 1, while the string odd becomes
        // "odd" with its quotes.
        for (auto const& o : page["data"]["orders"]) out.push_back(o["id"].dump());
        return out;
    }

    FakeService fake_;
    // Does not follow redirects, so a test can look at the 302 itself. GoogleTest builds a new
    // fixture for each test, so no orders, tokens or log entries carry over.
    Client client_ = make_client(false);
};

TEST_F(FakeServiceApi, SessionLifecycle) {
    int status = 0;
    // The login is right and only the password is wrong. The refusal carries a JSON body with
    // status false and an error text, not just the code 401.
    auto const refused =
        call(Method::Post, "auth/login",
             nlohmann::json{{"login", FakeService::kLogin}, {"password", "x"}}, "", &status);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(refused["status"], false);
    EXPECT_TRUE(refused["error"].is_string());

    auto const login =
        call(Method::Post, "auth/login",
             nlohmann::json{{"login", FakeService::kLogin}, {"password", FakeService::kPassword}});
    ASSERT_EQ(login["status"], true);
    std::string const jwt = login["data"]["jwt_token"];
    std::string const refresh = login["data"]["refresh_token"];
    // The second argument is the fallback, so a result above 0 means that an expiry time was
    // really read from the token.
    EXPECT_GT(test::jwt_exp_or(jwt, 0), 0);

    auto const verify = call(Method::Post, "auth/verify", nlohmann::json::object(), jwt, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(verify["data"], (nlohmann::json{{"userId", 1}, {"licenses", {7}}}));
    call(Method::Post, "auth/verify", nlohmann::json::object(), "not-a-token", &status);
    EXPECT_EQ(status, 401);

    // Refresh tokens are single-use; the old JWT stays valid until it is expired.
    auto const renewed =
        call(Method::Post, "auth/refresh_token", nlohmann::json{{"refresh_token", refresh}}, jwt);
    ASSERT_EQ(renewed["status"], true);
    std::string const jwt2 = renewed["data"]["jwt_token"];
    EXPECT_NE(jwt2, jwt);
    // Sends the refresh token that was just used up. The JWT beside it is unchanged, so the 401 is
    // due to the refresh token.
    call(Method::Post, "auth/refresh_token", nlohmann::json{{"refresh_token", refresh}}, jwt,
         &status);
    EXPECT_EQ(status, 401);

    // Ends the tokens issued so far, including jwt2, which was never used before this point.
    fake_.expire_jwts();
    call(Method::Get, "licenses", std::nullopt, jwt2, &status);
    EXPECT_EQ(status, 401);
    // Sent without a JWT: the refresh token alone must be enough, or a client whose JWT has
    // expired could not get back in.
    auto const again = call(Method::Post, "auth/refresh_token",
                            nlohmann::json{{"refresh_token", renewed["data"]["refresh_token"]}});
    ASSERT_EQ(again["status"], true);
    call(Method::Get, "licenses", std::nullopt, again["data"]["jwt_token"], &status);
    EXPECT_EQ(status, 200);
    // One renewal, one refused reuse and one renewal after the expiry: refused requests are logged
    // as well.
    EXPECT_EQ(fake_.requests("auth/refresh_token").size(), 3u);
}

TEST_F(FakeServiceApi, OrdersPageByOffsetLimitAndSince) {
    auto orders = orders_a_second_apart(5);
    // Its id is a string and its date cannot be read. Such an order is not dropped by the date
    // filter: it stays in the list for the cursors below.
    orders.push_back(
        {{"id", "odd"}, {"name", "x"}, {"created_at", "yesterday"}, {"status", "new"}});
    fake_.set_orders(orders);
    auto const jwt = fake_.issue_tokens().jwt;
    auto ids = [&](std::string const& path) { return listed_ids(path, jwt); };
    using V = std::vector<std::string>;
    // The numbers in the path are offset, limit and since: skip none, take two, no lower bound on
    // the date.
    EXPECT_EQ(ids("orders/list/0/2/0"), (V{"1", "2"}));
    EXPECT_EQ(ids("orders/list/4/50/0"), (V{"5", "\"odd\""}));
    // An offset past the six orders gives an empty page, not an error. A client that reads page by
    // page can take this as the end.
    EXPECT_EQ(ids("orders/list/9/50/0"), V{});
    // 2025-03-01 10:00:03 is 1740823203.
    EXPECT_EQ(ids("orders/list/0/50/1740823203"), (V{"3", "4", "5", "\"odd\""}));
    // The date filter comes first and the offset counts what is left: 3, 4, 5 and "odd" remain,
    // one is skipped and two are taken, which gives 4 and 5.
    EXPECT_EQ(ids("orders/list/1/2/1740823203"), (V{"4", "5"}));
    int status = 0;
    // The same kind of request without a token is refused.
    call(Method::Get, "orders/list/0/50/0", std::nullopt, "", &status);
    EXPECT_EQ(status, 401);
}

TEST_F(FakeServiceApi, SinceAlsoListsOrdersWhoseStatusChangedSinceThen) {
    fake_.set_orders(orders_a_second_apart(3));
    auto const jwt = fake_.issue_tokens().jwt;
    auto ids = [&](std::int64_t since) {
        return listed_ids(fmt::format("orders/list/0/50/{}", since), jwt);
    };
    using V = std::vector<std::string>;
    // 2025-03-01 10:00:03 is 1740823203: only order 3 was created at or after it.
    EXPECT_EQ(ids(1740823203), V{"3"});

    // Taken before the change and in whole seconds. A cursor includes its own second, so the
    // change is found even if it falls into the same one.
    auto const before_change = nk::platform::clock::unix_now();
    int status = 0;
    call(Method::Post, "orders/status",
         nlohmann::json{{"paloma_order_id", "1"}, {"status", "done"}}, jwt, &status);
    ASSERT_EQ(status, 200);
    // Order 1 changed after both cursors; it keeps its place in the list and shows the change.
    EXPECT_EQ(ids(1740823203), (V{"1", "3"}));
    // This cursor is later than the creation of all three orders, so order 1 can be listed only
    // because of its change.
    ASSERT_EQ(ids(before_change), V{"1"});
    auto const page =
        call(Method::Get, fmt::format("orders/list/0/50/{}", before_change), std::nullopt, jwt);
    EXPECT_EQ(page["data"]["orders"][0]["status"], "done");
    // A cursor after the change leaves it out again; a refused change marks nothing.
    EXPECT_EQ(ids(before_change + 3600), V{});
    // There is no order 9. The check after it repeats the earlier query and must again give order
    // 1 alone.
    call(Method::Post, "orders/status",
         nlohmann::json{{"paloma_order_id", "9"}, {"status", "done"}}, jwt, &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(ids(before_change), V{"1"});
}

TEST_F(FakeServiceApi, OrderActionsArchivesAndCards) {
    fake_.set_orders(
        {{{"id", 15}, {"name", "A"}, {"created_at", "2025-03-01 10:00:00"}, {"status", "new"}}});
    // The archive belongs to cart 2, so only an address ending in /15/2 finds it.
    fake_.set_archive("15", 2, {.content = "zip bytes"});
    auto const jwt = fake_.issue_tokens().jwt;
    int status = 0;

    call(Method::Post, "orders/status",
         nlohmann::json{{"paloma_order_id", "15"}, {"status", "done"}}, jwt, &status);
    EXPECT_EQ(status, 200);
    // The change is stored in the order itself, not just confirmed in the reply.
    EXPECT_EQ(fake_.orders().at(0)["status"], "done");
    call(Method::Post, "orders/status",
         nlohmann::json{{"paloma_order_id", "16"}, {"status", "done"}}, jwt, &status);
    EXPECT_EQ(status, 404);

    auto const ack = call(Method::Post, "orders/downloaded",
                          nlohmann::json{{"cart", "2"}, {"paloma_order_id", "15"}}, jwt);
    EXPECT_EQ(ack["status"], true);
    // Each entry is the order id followed by the cart, both as strings, whatever their order in
    // the request body.
    EXPECT_EQ(fake_.acks(), (std::vector<std::pair<std::string, std::string>>{{"15", "2"}}));

    // Goes past call() because the test needs the Location header, while call() returns just the
    // body.
    auto const zip = client_.send({.url = fake_.base_url() + "/orders/zip/15/2",
                                   .headers = {{"Authorization", "Bearer " + jwt}}});
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->status, 302);
    // If Location were missing, the empty address would be refused by the client and the next
    // assert would fail cleanly.
    auto const file = make_client(true).send({.url = zip->header("Location").value_or("")});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, "zip bytes");
    // Without a cart number the address means cart 0, which has no archive here, although cart 2
    // of the same order has one.
    auto const missing = call(Method::Get, "orders/zip/15", std::nullopt, jwt, &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(missing["status"], false);

    auto const card = client_.send({.url = fake_.base_url() + "/orders/summary/15",
                                    .headers = {{"Authorization", "Bearer " + jwt}}});
    ASSERT_TRUE(card);
    EXPECT_EQ(card->status, 200);
    // A PDF file begins with these characters, so the card is at least recognisable as one.
    EXPECT_TRUE(card->body.starts_with("%PDF-"));
    EXPECT_EQ(card->header("Content-Type"), "application/pdf");
}

TEST_F(FakeServiceApi, ScriptedRepliesComeBeforeTheBuiltInOnes) {
    // Queues two replies for one endpoint. They are used up in the order they were pushed, one per
    // request.
    fake_.push_reply("order_statuses", Reply::error(500, "first"));
    Reply raw;
    raw.status = 502;
    raw.headers = {{"Content-Type", "text/html"}};
    raw.body = "<html>bad gateway</html>";
    fake_.push_reply("order_statuses", raw);
    int status = 0;
    EXPECT_EQ(call(Method::Get, "order_statuses", std::nullopt, "", &status)["error"], "first");
    EXPECT_EQ(status, 500);
    // Uses client_ directly, since the scripted body is HTML and call() would try to parse it as
    // JSON.
    auto const html = client_.send({.url = fake_.base_url() + "/order_statuses"});
    ASSERT_TRUE(html);
    EXPECT_EQ(html->status, 502);
    EXPECT_EQ(html->body, "<html>bad gateway</html>");
    // Both scripted replies are used up, so the built-in answer is back.
    EXPECT_EQ(call(Method::Get, "order_statuses", std::nullopt, "", &status)["status"], true);

    Reply slow = Reply::ok(nlohmann::json::array());
    // The reply is complete and correct but comes late, unlike a stalled one, which does not come
    // at all.
    slow.delay = 300ms;
    fake_.set_reply("order_statuses", slow);
    auto const start = std::chrono::steady_clock::now();
    call(Method::Get, "order_statuses");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // Two scripted replies, one built-in and one delayed: scripted requests are logged like the
    // others.
    EXPECT_EQ(fake_.requests("order_statuses").size(), 4u);
}

}  // namespace
}  // namespace nk::platform::http
