/*
 * Plays the order service and its separate file host on two loopback HTTP or HTTPS servers, with
 * replies a test can script. A service request is logged, held for the set latency, then answered
 * by a scripted reply if there is one, or else by built-in behaviour working on the orders, tokens
 * and archives in State. Archive requests are redirected to the file host, which can drip, stall
 * or cut a download. Handlers run on server threads while the test calls the setters, so both
 * sides share State under its mutex, and waits inside replies end when stalls are released or the
 * service is destroyed.
 */
#include "support/fake_service.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "api/endpoints.hpp"
#include "loopback_listen.hpp"
#include "platform/clock.hpp"
#include "support/fake_documents.hpp"
#include "support/fake_jwt.hpp"

namespace nk::test {

using json = nlohmann::ordered_json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Order ids may be JSON strings or numbers; both become plain text here, so the number 12 and the
// string "12" name the same order.
std::string id_text(json const& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Empty parts are kept: "/files/a" gives "", "files", "a", and an empty text gives one empty part.
// Callers rely on this when they count parts and index into them.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto const pos = text.find(sep, start);
        parts.emplace_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

// The whole text must be one number in range: "-3" passes, while "", "12x", "+5" and an
// overflowing value give nothing.
std::optional<std::int64_t> to_i64(std::string_view text) {
    std::int64_t v = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string safe_name(std::string_view text) {
    std::string out;
    for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// The endpoint a service path names, by the program's own list; "" for an unknown path.
std::string endpoint_of(std::string const& target) {
    // The first match wins. An endpoint with parameters needs the slash after its name, so a
    // longer name with the same beginning does not match; one without parameters must match
    // exactly.
    for (auto const& e : api::endpoints::kAll) {
        bool const match =
            e.parameters ? target.starts_with(std::string(e.name) + "/") : target == e.name;
        if (match) return std::string(e.name);
    }
    return "";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (auto const& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

Reply Reply::json(int status, nlohmann::ordered_json const& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

// Wraps data in the envelope that the built-in answers use: a list [1] becomes
// {"status":true,"data":[1]}.
Reply Reply::ok(nlohmann::ordered_json const& data) {
    return json(200, nlohmann::ordered_json{{"status", true}, {"data", data}});
}

Reply Reply::error(int status, std::string const& text) {
    return json(status, nlohmann::ordered_json{{"status", false}, {"error", text}});
}

// What both servers and the test share. mu guards the scripts, session data, orders, files and
// log; cv wakes waiting replies when stopping or stall_epoch changes. The ports, tls and the
// server pointers are set in the constructor before the server threads start and are read without
// the lock.
struct FakeService::State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    // A counter rather than a flag, so nothing has to be reset: a reply that began waiting at 3
    // wakes once it reads 4, and one that starts afterwards waits for 5.
    std::uint64_t stall_epoch = 0;
    std::chrono::milliseconds latency{0};

    std::map<std::string, std::deque<Reply>> one_shot;
    std::map<std::string, Reply> standing;

    std::string login = kLogin;
    std::string password = kPassword;
    std::chrono::seconds lifetime{3600};
    // A JWT must be in this set and also be unexpired by its own exp claim to be accepted.
    std::set<std::string> jwts;
    std::set<std::string> refresh_tokens;
    std::uint64_t token_serial = 0;
    // When set, this is the entire data of the verify answer; when empty, the answer is built from
    // licenses.
    std::optional<json> session_info;
    json licenses = json::array({{{"id", 7}, {"name", "Fotolab Centrum"}}});
    json statuses = json::array({{{"key", "new"}, {"value", "Nowe"}},
                                 {{"key", "in_progress"}, {"value", "W realizacji"}},
                                 {{"key", "done"}, {"value", "Zrealizowane"}}});
    std::vector<json> orders;
    // When "orders/status" last changed an order (Unix seconds), by order id.
    std::map<std::string, std::int64_t> changed_at;
    // Order id and cart number to a name in files, which is where the content is kept.
    std::map<std::pair<std::string, std::int64_t>, std::string> archives;
    std::map<std::string, std::string> cards;
    std::vector<std::pair<std::string, std::string>> acks;
    std::map<std::string, FileSpec> files;
    std::vector<RecordedRequest> log;

    bool tls = false;
    int service_port = 0;
    int files_port = 0;
    std::unique_ptr<httplib::Server> service;
    std::unique_ptr<httplib::Server> files_host;
    std::thread service_thread;
    std::thread files_thread;

    std::string origin(int port) const {
        return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", port);
    }
    std::string file_url(std::string_view name) const {
        return fmt::format("{}/files/{}", origin(files_port), name);
    }

    // Waits up to `limit`; true when the service stops or stalls are released meanwhile.
    bool wait_interrupted(std::chrono::milliseconds limit) {
        // Takes mu itself, so the caller must not hold it; the wait gives the lock up while it
        // sleeps.
        std::unique_lock lock(mu);
        auto const epoch = stall_epoch;
        return cv.wait_for(lock, limit, [&] { return stopping || stall_epoch != epoch; });
    }
    void wait_released() {
        std::unique_lock lock(mu);
        auto const epoch = stall_epoch;
        cv.wait(lock, [&] { return stopping || stall_epoch != epoch; });
    }

    std::optional<Reply> take_script(std::string const& endpoint) {
        std::lock_guard lock(mu);
        // Queued replies are used up in order before the standing one: after pushing A and B over
        // a standing S, requests get A, B, S, S.
        if (auto it = one_shot.find(endpoint); it != one_shot.end() && !it->second.empty()) {
            Reply r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        if (auto it = standing.find(endpoint); it != standing.end()) return it->second;
        return std::nullopt;
    }

    void record(std::string host, std::string endpoint, std::string target,
                httplib::Request const& req) {
        // The entry is built before the lock is taken. Both handlers call this before waiting or
        // answering, so a request that is later refused or stalled is in the log too.
        RecordedRequest r{std::move(host), std::move(endpoint), req.method,
                          req.path,        std::move(target),   {},
                          req.body};
        for (auto const& [k, v] : req.headers) {
            // httplib adds these itself; they never came over the wire.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" ||
                k == "LOCAL_PORT") {
                continue;
            }
            r.headers.emplace_back(k, v);
        }
        std::lock_guard lock(mu);
        log.push_back(std::move(r));
    }

    // The caller must hold mu, which is not recursive. The serial makes each refresh token
    // different, even for the same login.
    TokenPairText issue_locked() {
        auto const exp = platform::clock::unix_now() + lifetime.count();
        TokenPairText pair{mint_jwt_expiring_at(exp), fmt::format("rt-{}-{}", ++token_serial,
                                                                  std::hash<std::string>{}(login))};
        jwts.insert(pair.jwt);
        refresh_tokens.insert(pair.refresh_token);
        return pair;
    }

    bool authorized(httplib::Request const& req) {
        auto const value = req.get_header_value("Authorization");
        if (!value.starts_with("Bearer ")) return false;
        auto const token = value.substr(7);
        std::lock_guard lock(mu);
        // The fallback 0 makes a token with an unreadable exp count as expired. A token with exp
        // 1060 is accepted at 1059 and refused at 1060.
        return jwts.contains(token) && jwt_exp_or(token, 0) > platform::clock::unix_now();
    }

    // Turns a Reply into an httplib response, for scripted and built-in answers alike. The delay
    // comes first, then the status and headers, then one kind of body: a stall takes precedence
    // over padding, and padding over a plain body. A delay that is interrupted ends in a 503
    // instead of the reply.
    void apply(Reply const& reply, httplib::Response& res) {
        if (reply.delay.count() > 0 && wait_interrupted(reply.delay)) {
            res.status = 503;
            return;
        }
        res.status = reply.status;
        std::string type = "application/json";
        for (auto const& [k, v] : reply.headers) {
            // Content-Type is held back for the calls that set the body, which take the type as an
            // argument; adding it here as well would send it twice.
            if (iequals(k, "Content-Type")) {
                type = v;
            } else {
                res.headers.emplace(k, v);
            }
        }
        if (reply.stall) {
            // Promises at least one byte, so the client waits for a body even when the reply's
            // body is empty. No byte follows; after the release, false closes the connection.
            res.set_content_provider(std::max<std::size_t>(reply.body.size(), 1), type,
                                     [this](std::size_t, std::size_t, httplib::DataSink&) {
                                         wait_released();
                                         return false;
                                     });
            return;
        }
        if (reply.padding > 0) {
            pad(reply, type, res);
            return;
        }
        res.set_content(reply.body, type);
    }

    // Sends the body followed by spaces up to total, in pieces, so a huge reply needs no huge
    // string. JSON allows trailing blanks, so a padded JSON body still parses. With 10 bytes of
    // body and 100000 of padding, the pieces are 10, 65536 and 34464 bytes.
    static void pad(Reply const& reply, std::string const& type, httplib::Response& res) {
        auto const total = reply.body.size() + reply.padding;
        // httplib calls this after the handler has returned, when the reply may be gone, so the
        // closure keeps its own copies.
        auto step = [body = reply.body, total, sent = reply.sent, chunked = reply.chunked](
                        std::size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
                // A chunked body needs an explicit end; one with a declared length is over once
                // total bytes are written.
                if (chunked) sink.done();
                return chunked;
            }
            static std::string const blanks(65536, ' ');
            std::string_view piece =
                offset < body.size()
                    ? std::string_view(body).substr(offset, 65536)
                    : std::string_view(blanks).substr(
                          0, std::min<std::uint64_t>(blanks.size(), total - offset));
            if (!sink.write(piece.data(), piece.size())) return false;
            // Counts pieces the sink accepted. That can run ahead of what the client has read,
            // because of socket buffers.
            if (sent) *sent += piece.size();
            return true;
        };
        if (reply.chunked) {
            res.set_chunked_content_provider(type, step);
        } else {
            res.set_content_provider(total, type,
                                     [step](std::size_t offset, std::size_t, httplib::DataSink& s) {
                                         return step(offset, s);
                                     });
        }
    }

    // Serves a file either in one go or, when the spec asks for special behaviour, through a step
    // function that httplib calls again and again with the offset reached so far.
    void serve_file(FileSpec const& spec, httplib::Response& res) {
        res.status = spec.status;
        std::string type = "application/zip";
        for (auto const& [k, v] : spec.headers) {
            if (iequals(k, "Content-Type")) {
                type = v;
            } else {
                res.headers.emplace(k, v);
            }
        }
        bool const plain = !spec.chunked && !spec.declared_length && !spec.cut_after &&
                           !spec.stall_after && spec.drip.count() == 0;
        if (plain) {
            res.set_content(spec.content, type);
            return;
        }
        auto const content = std::make_shared<std::string>(spec.content);
        // A drip splits the content into about 20 pieces with a pause between them. For 1000 bytes
        // and a drip of 2000 ms, that is 50 bytes every 100 ms; there is no pause before the first
        // piece, so the pauses add up to 1900 ms. Content under 20 bytes goes out byte by byte.
        std::size_t const piece =
            spec.drip.count() > 0 ? std::max<std::size_t>(1, content->size() / 20) : 65536;
        auto const interval = spec.drip / 20;
        // Writes the next piece from `offset`; false closes the connection.
        auto step = [this, content, piece, interval, spec](std::size_t offset,
                                                           httplib::DataSink& sink) {
            // Checked before the cut, so with both marks at the same offset the download stalls
            // first. A mark of 0 stalls right after the headers.
            if (spec.stall_after && offset >= *spec.stall_after) {
                wait_released();
                return false;
            }
            if (spec.cut_after && offset >= *spec.cut_after) return false;
            if (offset >= content->size()) {
                if (spec.chunked) {
                    sink.done();
                    return true;
                }
                return false;  // declared more than there is
            }
            // Released or stopped during a pause, the download is broken off, not sped up.
            if (offset > 0 && interval.count() > 0 && wait_interrupted(interval)) return false;
            // Pieces end exactly at a mark: with 1000 bytes and stall_after 100, the first piece
            // is shortened to 100 bytes and the next call stalls. The checks above have returned
            // for offsets at or past a mark or the end, so a piece is never empty.
            std::size_t end = std::min(content->size(), offset + piece);
            if (spec.stall_after) end = std::min(end, std::max(offset + 1, *spec.stall_after));
            if (spec.cut_after) end = std::min(end, std::max(offset + 1, *spec.cut_after));
            return sink.write(content->data() + offset, end - offset);
        };
        if (spec.chunked) {
            res.set_chunked_content_provider(type, step);
        } else {
            // A declared length above the real size makes the client expect bytes that do not
            // come.
            res.set_content_provider(spec.declared_length.value_or(content->size()), type,
                                     [step](std::size_t offset, std::size_t, httplib::DataSink& s) {
                                         return step(offset, s);
                                     });
        }
    }

    void handle_service(httplib::Request const& req, httplib::Response& res);
    void builtin(std::string const& endpoint, std::string const& target,
                 httplib::Request const& req, httplib::Response& res);
    void handle_files(httplib::Request const& req, httplib::Response& res);
};

void FakeService::State::handle_service(httplib::Request const& req, httplib::Response& res) {
    std::string const base = std::string(kBasePath) + "/";
    // A path outside the base becomes an empty target, which names no endpoint; it is logged under
    // "" and, unless scripted, ends as a 404.
    std::string target = req.path.starts_with(base) ? req.path.substr(base.size()) : "";
    std::string const endpoint = endpoint_of(target);
    record("service", endpoint, target, req);
    // Copies the latency and lets go of mu at once, because wait_interrupted locks it again.
    auto const pause = [this] {
        std::lock_guard lock(mu);
        return latency;
    }();
    if (pause.count() > 0 && wait_interrupted(pause)) {
        res.status = 503;
        return;
    }
    // A script is used before the method, token or parameters are looked at, so it also answers
    // requests that the built-in behaviour would refuse.
    if (auto script = take_script(endpoint)) {
        apply(*script, res);
        return;
    }
    builtin(endpoint, target, req, res);
}

// The answers given without a script. Login, token refresh and the status list work without a
// token; unknown paths get 404, and what remains needs a valid token. Branches copy or change
// state under mu and unlock before replying, because apply may have to lock mu for a delay.
void FakeService::State::builtin(std::string const& endpoint, std::string const& target,
                                 httplib::Request const& req, httplib::Response& res) {
    auto const reply = [&](Reply const& r) { apply(r, res); };
    // With exceptions turned off, bad or empty JSON gives a discarded value, which is not an
    // object, so text_member finds nothing in it. A member that is not a string counts as missing
    // too.
    auto const body = nlohmann::json::parse(req.body, nullptr, false);
    auto const text_member = [&](char const* key) -> std::optional<std::string> {
        if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
        return body[key].get<std::string>();
    };
    // Path and method must both fit. A known path with the wrong method falls through to the end:
    // 401 without a valid token, 404 with one.
    auto const is = [&](api::endpoints::Endpoint const& e) {
        auto const method = e.method == platform::http::Method::Get ? "GET" : "POST";
        return endpoint == e.name && req.method == method;
    };

    if (is(api::endpoints::kLogin)) {
        auto const login_in = text_member("login");
        auto const password_in = text_member("password");
        // The check and the issue share one lock, so the credentials cannot change between them.
        std::unique_lock lock(mu);
        if (!login_in || !password_in || *login_in != login || *password_in != password) {
            lock.unlock();
            return reply(Reply::error(401, "Nieprawidłowy login lub hasło."));
        }
        auto const pair = issue_locked();
        lock.unlock();
        return reply(Reply::ok({{"jwt_token", pair.jwt}, {"refresh_token", pair.refresh_token}}));
    }
    if (is(api::endpoints::kRefreshToken)) {
        auto const token = text_member("refresh_token");
        std::unique_lock lock(mu);
        if (!token || !refresh_tokens.contains(*token)) {
            lock.unlock();
            return reply(Reply::error(401, "Nieprawidłowy token odświeżania."));
        }
        // A refresh token works once: it is replaced by the new pair, and using it again gives
        // 401. JWTs issued earlier stay valid until they expire.
        refresh_tokens.erase(*token);
        auto const pair = issue_locked();
        lock.unlock();
        return reply(Reply::ok({{"jwt_token", pair.jwt}, {"refresh_token", pair.refresh_token}}));
    }
    if (is(api::endpoints::kOrderStatuses)) {
        std::unique_lock lock(mu);
        auto const list = statuses;
        lock.unlock();
        return reply(Reply::ok(list));
    }
    if (endpoint.empty()) return reply(Reply::error(404, "Nie znaleziono."));
    // authorized locks mu itself, so it has to be called while the lock is free.
    if (!authorized(req)) return reply(Reply::error(401, "Brak autoryzacji."));

    if (is(api::endpoints::kVerify)) {
        std::unique_lock lock(mu);
        json data = session_info.value_or(json::object());
        if (!session_info) {
            data["userId"] = 1;
            data["licenses"] = json::array();
            for (auto const& l : licenses) data["licenses"].push_back(l.at("id"));
        }
        lock.unlock();
        return reply(Reply::ok(data));
    }
    if (is(api::endpoints::kLicenses)) {
        std::unique_lock lock(mu);
        auto const list = licenses;
        lock.unlock();
        return reply(Reply::ok(list));
    }
    if (is(api::endpoints::kOrdersList)) {
        auto const parts = split(target, '/');
        // The first two parts are the endpoint's name, followed by offset, limit and since.
        if (parts.size() != 5) return reply(Reply::error(400, "Nieprawidłowe parametry."));
        auto const offset = to_i64(parts[2]);
        auto const limit = to_i64(parts[3]);
        auto const since = to_i64(parts[4]);
        if (!offset || !limit || !since || *offset < 0 || *limit < 0) {
            return reply(Reply::error(400, "Nieprawidłowe parametry."));
        }
        json page = json::array();
        std::unique_lock lock(mu);
        std::int64_t index = 0;
        for (auto const& order : orders) {
            // A since of 0 or less turns the filter off. Orders with no created_at text, or one
            // that cannot be parsed, are kept.
            if (*since > 0 && order.contains("created_at") && order["created_at"].is_string()) {
                auto const created =
                    platform::clock::parse_utc(order["created_at"].get<std::string>());
                auto const changed =
                    order.contains("id") ? changed_at.find(id_text(order["id"])) : changed_at.end();
                // A status change brings an old order back: created at 100 and changed at 250, it
                // is listed for since 200, though its creation alone would leave it out.
                bool const changed_since = changed != changed_at.end() && changed->second >= *since;
                if (created && *created < *since && !changed_since) continue;
            }
            // index counts only orders that passed the filter, so offset refers to the filtered
            // list. With five matches, offset 1 and limit 2, the page holds the second and third.
            if (index++ < *offset) continue;
            // Tested before adding, so a limit of 0 gives an empty page.
            if (static_cast<std::int64_t>(page.size()) >= *limit) break;
            page.push_back(order);
        }
        lock.unlock();
        return reply(Reply::ok({{"orders", page}}));
    }
    if (is(api::endpoints::kOrderStatus)) {
        auto const id = text_member("paloma_order_id");
        auto const status = text_member("status");
        if (!id || !status) return reply(Reply::error(400, "Nieprawidłowe parametry."));
        std::unique_lock lock(mu);
        // Changes the first order with this id. The new status is stored as sent, without a look
        // at the status list, and the time of change makes the order show up in later lists by
        // since.
        for (auto& order : orders) {
            if (order.contains("id") && id_text(order["id"]) == *id) {
                order["status"] = *status;
                changed_at[*id] = platform::clock::unix_now();
                lock.unlock();
                return reply(Reply::json(200, {{"status", true}}));
            }
        }
        lock.unlock();
        return reply(Reply::error(404, "Zamówienie nie istnieje."));
    }
    if (is(api::endpoints::kDownloaded)) {
        auto const id = text_member("paloma_order_id");
        auto const cart = text_member("cart");
        if (!id || !cart) return reply(Reply::error(400, "Nieprawidłowe parametry."));
        std::unique_lock lock(mu);
        // The acknowledgement is kept, and success reported, even when no order has this id.
        acks.emplace_back(*id, *cart);
        for (auto& order : orders) {
            if (order.contains("id") && id_text(order["id"]) == *id) {
                order["downloaded_at"] = platform::clock::format_utc(platform::clock::unix_now());
            }
        }
        lock.unlock();
        return reply(Reply::json(200, {{"status", true}}));
    }
    if (is(api::endpoints::kZip)) {
        auto const parts = split(target, '/');
        // The cart is optional and defaults to 0. A fourth part that is not a number leaves this
        // empty, which is answered with 404 like a missing archive.
        std::optional<std::int64_t> cart = 0;
        if (parts.size() == 4) cart = to_i64(parts[3]);
        if (parts.size() < 3 || parts.size() > 4 || !cart) {
            return reply(Reply::error(404, "Plik archiwum nie istnieje."));
        }
        std::unique_lock lock(mu);
        auto const it = archives.find({parts[2], *cart});
        if (it == archives.end()) {
            lock.unlock();
            return reply(Reply::error(404, "Plik archiwum nie istnieje."));
        }
        Reply r;
        r.status = 302;
        // file_url takes no lock, so it can be called while mu is held.
        r.headers = {{"Location", file_url(it->second)}};
        lock.unlock();
        return reply(r);
    }
    if (is(api::endpoints::kSummary)) {
        auto const parts = split(target, '/');
        std::string const id = parts.size() == 3 ? parts[2] : "";
        std::unique_lock lock(mu);
        std::optional<std::string> pdf;
        // A card set by the test wins; otherwise one is made from the order's id and name. With
        // neither card nor order the answer is 404.
        if (auto it = cards.find(id); it != cards.end()) pdf = it->second;
        for (auto const& order : orders) {
            if (pdf) break;
            if (order.contains("id") && id_text(order["id"]) == id) {
                pdf = make_pdf({"Karta zamowienia " + id, "Nazwa: " + order.value("name", "")});
            }
        }
        lock.unlock();
        if (!pdf) return reply(Reply::error(404, "Zamówienie nie istnieje."));
        Reply r;
        r.headers = {{"Content-Type", "application/pdf"}};
        r.body = std::move(*pdf);
        return reply(r);
    }
    reply(Reply::error(404, "Nie znaleziono."));
}

// Answers for the file host. Scripts for it are stored under the name "files", and the service
// latency does not apply here.
void FakeService::State::handle_files(httplib::Request const& req, httplib::Response& res) {
    record("files", "files", req.path, req);
    if (auto script = take_script("files")) {
        apply(*script, res);
        return;
    }
    auto const parts = split(req.path, '/');  // "", "files"|"redirect", ...
    if (parts.size() == 4 && parts[1] == "redirect") {
        auto const hops = to_i64(parts[2]);
        // Counts down one hop per request: /redirect/2/a.zip leads to /redirect/1/a.zip, and that
        // to /files/a.zip. A count of 0 or an unreadable one falls through and serves the file
        // directly.
        if (hops && *hops > 0) {
            res.status = 302;
            res.set_header("Location", *hops == 1
                                           ? file_url(parts[3])
                                           : fmt::format("{}/redirect/{}/{}", origin(files_port),
                                                         *hops - 1, parts[3]));
            return;
        }
    }
    // Only the last path part picks the file, whatever comes before it.
    std::string const name = parts.size() >= 3 ? parts.back() : "";
    std::unique_lock lock(mu);
    auto const it = files.find(name);
    if (it == files.end()) {
        lock.unlock();
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
    }
    // Copied so that mu is free while the file is served: the pauses and stalls lock it
    // themselves, and the test may replace the entry in the meantime.
    FileSpec const spec = it->second;
    lock.unlock();
    serve_file(spec, res);
}

namespace {

std::unique_ptr<httplib::Server> make_server(std::optional<TestPki> const& tls) {
    std::unique_ptr<httplib::Server> server;
    if (tls) {
        server =
            std::make_unique<httplib::SSLServer>(tls->server_cert.c_str(), tls->server_key.c_str());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) throw std::runtime_error("fake service: server setup failed");
    // Stalled replies hold a thread each.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // stop() waits for idle keep-alive connections to time out. This is also how long a new
    // connection waits for its first request, which on a busy machine can come seconds after
    // the TLS handshake (a plain request follows its connect at once).
    server->set_keep_alive_timeout(tls ? 5 : 1);
    // A TLS handshake that waits on a busy client must not be cut short: the client counts it
    // complete once it has sent its last message, so it would meet a closed connection.
    if (tls) server->set_read_timeout(60);
    // Headers and body go out in separate writes: without this, Nagle and delayed ACKs add
    // tens of milliseconds to every reply.
    server->set_tcp_nodelay(true);
    return server;
}

}  // namespace

// Sets up both servers, binds both ports, and only then starts the threads. A failure to bind
// therefore throws while no thread is running, as destroying a running std::thread that was not
// joined would end the program.
FakeService::FakeService(FakeServiceOptions options) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.tls = options.tls.has_value();
    s.service = make_server(options.tls);
    s.files_host = make_server(options.tls);
    // The handlers sit in servers that State owns; a shared pointer in them would form a cycle and
    // keep State alive for good. The plain pointer stays valid because the destructor joins the
    // threads first.
    State* raw = state_.get();
    auto service = [raw](httplib::Request const& req, httplib::Response& res) {
        raw->handle_service(req, res);
    };
    auto files = [raw](httplib::Request const& req, httplib::Response& res) {
        raw->handle_files(req, res);
    };
    // GET and POST on any path reach the handlers. Methods such as PUT or DELETE do not, so they
    // are not logged either.
    s.service->Get(".*", service).Post(".*", service);
    s.files_host->Get(".*", files).Post(".*", files);
    auto const service_port = tools::bind_loopback(*s.service, options.service_port);
    if (!service_port) throw std::runtime_error(service_port.error());
    auto const files_port = tools::bind_loopback(*s.files_host, 0);
    if (!files_port) throw std::runtime_error(files_port.error());
    // The stored ports are the ones the bind returned, so they hold for the file host, which asks
    // for port 0, as well.
    s.service_port = *service_port;
    s.files_port = *files_port;
    // Bound sockets already listen: requests queue until these threads accept them.
    s.service_thread = std::thread([raw] { raw->service->listen_after_bind(); });
    s.files_thread = std::thread([raw] { raw->files_host->listen_after_bind(); });
    // stop() is a no-op until the accept loops run.
    while (!s.service->is_running() || !s.files_host->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order matters: waiting replies are woken before the servers stop, because a server thread
// finishes only when its workers do, and a stalled reply would block the join. Setting the flag
// under mu keeps a reply that is about to wait from missing the wake-up.
FakeService::~FakeService() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
    }
    s.cv.notify_all();
    s.service->stop();
    s.files_host->stop();
    if (s.service_thread.joinable()) s.service_thread.join();
    if (s.files_thread.joinable()) s.files_thread.join();
}

std::string FakeService::base_url() const {
    return state_->origin(state_->service_port) + kBasePath;
}
int FakeService::service_port() const {
    return state_->service_port;
}
int FakeService::files_port() const {
    return state_->files_port;
}
std::string FakeService::file_url(std::string_view name) const {
    return state_->file_url(name);
}
// Leads to the file after `hops` redirects; with 0 hops the URL serves it directly.
std::string FakeService::redirect_url(int hops, std::string_view name) const {
    return fmt::format("{}/redirect/{}/{}", state_->origin(state_->files_port), hops, name);
}

// Replaces the standing reply but leaves queued ones in place, and those still go first. The key
// is an endpoint name, "files" for the file host, or "" for unknown service paths.
void FakeService::set_reply(std::string const& endpoint, Reply reply) {
    std::lock_guard lock(state_->mu);
    state_->standing[endpoint] = std::move(reply);
}
void FakeService::push_reply(std::string const& endpoint, Reply reply) {
    std::lock_guard lock(state_->mu);
    state_->one_shot[endpoint].push_back(std::move(reply));
}
void FakeService::clear_replies(std::string const& endpoint) {
    std::lock_guard lock(state_->mu);
    state_->standing.erase(endpoint);
    state_->one_shot.erase(endpoint);
}

// Affects later logins only; tokens already issued go on working.
void FakeService::set_credentials(std::string login, std::string password) {
    std::lock_guard lock(state_->mu);
    state_->login = std::move(login);
    state_->password = std::move(password);
}
// Applies to tokens issued from now on, since the expiry is written into each token. A lifetime of
// 0 or less gives tokens that are refused from the start.
void FakeService::set_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(state_->mu);
    state_->lifetime = lifetime;
}
// Gives a working pair without a login request, so nothing is added to the log.
TokenPairText FakeService::issue_tokens() {
    std::lock_guard lock(state_->mu);
    return state_->issue_locked();
}
// The service forgets the JWTs, but their exp claims stay as they were: a client that reads the
// claim still sees a live token, yet gets 401. Refresh tokens still work.
void FakeService::expire_jwts() {
    std::lock_guard lock(state_->mu);
    state_->jwts.clear();
}
// With the refresh tokens gone too, a client has to log in again.
void FakeService::revoke_all_tokens() {
    std::lock_guard lock(state_->mu);
    state_->jwts.clear();
    state_->refresh_tokens.clear();
}
void FakeService::set_session_info(nlohmann::ordered_json data) {
    std::lock_guard lock(state_->mu);
    state_->session_info = std::move(data);
}
// Entries need an "id": the built-in verify answer reads it with at(), which throws when it is
// missing.
void FakeService::set_licenses(nlohmann::ordered_json list) {
    std::lock_guard lock(state_->mu);
    state_->licenses = std::move(list);
}
void FakeService::set_order_statuses(nlohmann::ordered_json list) {
    std::lock_guard lock(state_->mu);
    state_->statuses = std::move(list);
}

void FakeService::set_orders(std::vector<nlohmann::ordered_json> orders) {
    std::lock_guard lock(state_->mu);
    state_->orders = std::move(orders);
    // Change times belong to the old orders; left in place, a new order with the same id would
    // pass as recently changed.
    state_->changed_at.clear();
}
void FakeService::add_order(nlohmann::ordered_json order) {
    std::lock_guard lock(state_->mu);
    state_->orders.push_back(std::move(order));
}
std::vector<nlohmann::ordered_json> FakeService::orders() const {
    std::lock_guard lock(state_->mu);
    return state_->orders;
}
// Stores the file and links the order to it under one lock, so a redirect cannot name a file that
// is not there yet. Order "A/12" with cart 3 becomes A_12-3.zip: the slash has to go, because the
// file host looks at the last path part alone.
void FakeService::set_archive(std::string const& order_id, std::int64_t cart, FileSpec file) {
    std::string const name = fmt::format("{}-{}.zip", safe_name(order_id), cart);
    std::lock_guard lock(state_->mu);
    state_->files[name] = std::move(file);
    state_->archives[{order_id, cart}] = name;
}
void FakeService::set_card(std::string const& order_id, std::string pdf) {
    std::lock_guard lock(state_->mu);
    state_->cards[order_id] = std::move(pdf);
}
std::vector<std::pair<std::string, std::string>> FakeService::acks() const {
    std::lock_guard lock(state_->mu);
    return state_->acks;
}

// The name must not contain a slash, or the lookup by last path part will not find it. Downloads
// under way keep the content they started with.
void FakeService::add_file(std::string const& name, FileSpec file) {
    std::lock_guard lock(state_->mu);
    state_->files[name] = std::move(file);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
}
// Picks entries in the order they were logged: "files" gives those of the file host, "" those for
// unknown service paths.
std::vector<RecordedRequest> FakeService::requests(std::string_view endpoint) const {
    std::lock_guard lock(state_->mu);
    std::vector<RecordedRequest> out;
    for (auto const& r : state_->log) {
        if (r.endpoint == endpoint) out.push_back(r);
    }
    return out;
}
void FakeService::clear_log() {
    std::lock_guard lock(state_->mu);
    state_->log.clear();
}

// Holds back service replies, scripted or built-in, but not the file host. It is read once per
// request, so a request already waiting keeps the old value.
void FakeService::set_latency(std::chrono::milliseconds latency) {
    std::lock_guard lock(state_->mu);
    state_->latency = latency;
}

// Ends the waits in progress, not just stalls: a reply held by latency or a delay turns into a
// 503, and a dripping download is cut off. Requests that come later stall as before.
void FakeService::release_stalls() {
    {
        std::lock_guard lock(state_->mu);
        ++state_->stall_epoch;
    }
    state_->cv.notify_all();
}

}  // namespace nk::test
