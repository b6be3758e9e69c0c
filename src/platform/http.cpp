/*
 * Sends HTTP requests through libcurl, buffered or streamed to callbacks, and follows redirects
 * itself with one curl transfer per hop. Both ways of sending end in run, which takes the calling
 * thread's slot and, for each hop, checks the address, makes a fresh handle, configures it and
 * drives it with perform. Curl's callbacks meanwhile fill a Transfer, whose flags tell run why the
 * hop ended. Threads share a client's DNS and TLS session caches under locks, while each thread
 * keeps its own connections.
 */
#include "platform/http.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/fd.hpp"

namespace nk::platform::http {

using Clock = std::chrono::steady_clock;

// Owns one reference to each certificate. Copying is disabled because two owners would free the
// same reference twice.
class ExtraRoots {
  public:
    ExtraRoots() = default;
    ExtraRoots(ExtraRoots const&) = delete;
    ExtraRoots& operator=(ExtraRoots const&) = delete;
    ~ExtraRoots() {
        for (X509* cert : certs) X509_free(cert);
    }
    std::vector<X509*> certs;
};

namespace {

// Folds ASCII letters only, independent of the locale. The size check comes first because
// std::equal reads as many characters from b as a has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that a later call
// does not report leftovers.
std::string openssl_error_text() {
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

// Simultaneous first callers wait here until the global setup has finished.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DNS and TLS session caches shared by every thread's handle of one client.
struct Share {
    CURLSH* handle = nullptr;
    // One mutex per kind of shared data, so a DNS lookup does not wait for a TLS session access.
    // They outlive the cleanup in the destructor body, which may still call the lock functions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Share() = default;
    Share(Share const&) = delete;
    Share& operator=(Share const&) = delete;
    ~Share() {
        if (handle != nullptr) curl_share_cleanup(handle);
    }

    // The requested access kind is ignored: readers take the mutex exclusively as well.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

}  // namespace

struct Client::Impl {
    ClientOptions options;
    // Identifies the client in each thread's slot list; create hands out a new number every time.
    std::uint64_t id = 0;
    std::shared_ptr<Share> share;
};

namespace {

// One connection per thread and client: curl cannot share a connection between threads.
struct Slot {
    std::uint64_t id = 0;
    // Weak, so that an idle thread's slot does not keep a discarded client alive.
    std::weak_ptr<Client::Impl const> owner;
    std::shared_ptr<Share> share;  // outlives the handles below
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    Slot() = default;
    Slot(Slot const&) = delete;
    Slot& operator=(Slot const&) = delete;
    ~Slot() {
        // The easy handle goes before the multi handle, and the share is released only after this
        // body has run.
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

// Thread-local, so no lock is needed. The slots are held by pointer so that a Slot* stays valid
// when the vector grows.
thread_local std::vector<std::unique_ptr<Slot>> t_slots;

Result<Slot*> slot_for(std::shared_ptr<Client::Impl const> const& impl) {
    // Slots of discarded clients, with their open connections, are closed at this thread's next
    // request or when the thread ends. The slot of the current client cannot expire here, since
    // the caller holds the client.
    std::erase_if(t_slots, [](auto const& slot) { return slot->owner.expired(); });
    for (auto const& slot : t_slots) {
        if (slot->id == impl->id) return slot.get();
    }
    // The easy handle stays null until renew_easy makes one for the first hop.
    auto slot = std::make_unique<Slot>();
    slot->id = impl->id;
    slot->owner = impl;
    slot->share = impl->share;
    slot->multi = curl_multi_init();
    if (slot->multi == nullptr) return fail(AppError::http("cannot create a connection handle"));
    t_slots.push_back(std::move(slot));
    return t_slots.back().get();
}

// A new easy handle for every hop. The system's libcurl keeps a pointer to the last header of
// a transfer in the handle and, given a hostile head, reads it after it was freed. Connections
// stay in the multi handle's cache, DNS and TLS sessions in the share.
Status renew_easy(Slot& slot) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return fail(AppError::http("cannot create a connection handle"));
    // The later curl_easy_reset in configure keeps the share, so it is set only here.
    curl_easy_setopt(easy, CURLOPT_SHARE, slot.share->handle);
    // The old handle is freed only once its replacement exists. It is no longer in the multi
    // handle by then, because perform removes it before returning.
    if (slot.easy != nullptr) curl_easy_cleanup(slot.easy);
    slot.easy = easy;
    return {};
}

// State of one hop of a transfer, seen by curl's callbacks.
struct Transfer {
    bool follow = false;
    StreamCallbacks const* callbacks = nullptr;  // streamed when set
    std::string* body = nullptr;                 // buffered when set
    std::size_t max_body = 0;                    // bound of the body (0: none)
    CURL* easy = nullptr;

    int status = 0;
    Headers headers;
    std::optional<std::int64_t> content_length;
    bool head_done = false;       // the blank line after the final block was seen
    bool hop = false;             // a redirect that will be followed: its body is dropped
    bool head_delivered = false;  // on_head was called
    bool aborted = false;         // a callback asked to stop
    bool cut = false;             // the body passed its bound: the transfer ends
    std::size_t taken = 0;        // body bytes of this hop kept or delivered
    Clock::time_point last_byte;
    std::array<char, CURL_ERROR_SIZE> error{};

    void start_hop() {
        status = 0;
        headers.clear();
        content_length.reset();
        head_done = hop = head_delivered = cut = false;
        taken = 0;
        // The stall clock starts with the hop, so a connection that never answers also runs into
        // the limit.
        last_byte = Clock::now();
        error.fill('\0');
    }

    bool deliver_head() {
        // Set before the call, so on_head runs at most once per hop even when it refuses. A
        // missing on_head counts as consent.
        head_delivered = true;
        if (callbacks == nullptr || !callbacks->on_head) return true;
        if (!callbacks->on_head(Head{status, headers, content_length})) {
            aborted = true;
            return false;
        }
        return true;
    }
};

bool is_followed_redirect(int status, Headers const& headers) {
    // 304 answers a conditional request and is no redirect. A 3xx without a Location is delivered
    // as the final response.
    return status >= 300 && status < 400 && status != 304 &&
           find_header(headers, "Location").has_value();
}

// Curl calls this once per header line, the status line and the closing blank line included.
// Returning anything but the full length makes curl end the transfer, so lines that cannot be used
// are skipped by returning len.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t const len = size * count;
    t.last_byte = Clock::now();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new response block (an informational one, or the next hop's).
        t.status = 0;
        t.headers.clear();
        t.head_done = false;
        auto const space = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the space is at index 8, so at least 12 characters are
        // needed to hold the three digits. A malformed code leaves the status at 0.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            int code = 0;
            for (char c : line.substr(space + 1, 3)) {
                if (c < '0' || c > '9') return len;
                code = code * 10 + (c - '0');
            }
            t.status = code;
        }
        return len;
    }
    if (line.empty()) {
        // A blank line after an informational block such as 100 Continue does not end the head:
        // the real response follows. One after the trailers must not deliver the head again.
        if (t.head_done || (t.status >= 100 && t.status < 200)) return len;
        t.head_done = true;
        if (t.follow && is_followed_redirect(t.status, t.headers)) {
            // Neither the head nor the body of this hop reaches the caller's callbacks.
            t.hop = true;
            return len;
        }
        // Curl reports -1 when the length is unknown, as with chunked bodies; content_length then
        // stays empty.
        curl_off_t length = -1;
        if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0) {
            t.content_length = length;
        }
        // A length equal to the bound is still accepted. When it is larger, on_head is not called,
        // and run finds the cut flag and returns BodyEnd::Cut.
        if (t.max_body > 0 && t.content_length &&
            static_cast<std::uint64_t>(*t.content_length) > t.max_body) {
            t.cut = true;  // announced too long: not a byte of it is read
            return 0;
        }
        return t.deliver_head() ? len : 0;
    }
    if (t.head_done) return len;  // trailers
    // "a: 1" followed by an indented "2" becomes the value "1 2". An indented line before the
    // first header has nothing to continue and is treated as an ordinary line.
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
        // Obsolete line folding: the value continues.
        auto const rest = line.find_first_not_of(" \t");
        if (rest == std::string_view::npos) return len;  // blanks only: nothing to add
        auto& value = t.headers.back().value;
        if (!value.empty()) value += ' ';
        value += line.substr(rest);
        return len;
    }
    // A line without a colon is dropped. Otherwise blanks after the colon are removed, so "Server:
    // x" gives the value "x".
    auto const colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    t.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t const len = size * count;
    t.last_byte = Clock::now();
    if (t.hop) return len;
    // Past the bound only the bytes up to it are kept, and the transfer ends.
    std::size_t take = len;
    // With a bound of 10 and 8 bytes taken, a chunk of 5 is shortened to 2. The amount taken never
    // exceeds the bound, so the subtraction cannot wrap. A body of exactly 10 bytes is not cut.
    if (t.max_body > 0 && len > t.max_body - t.taken) {
        take = t.max_body - t.taken;
        t.cut = true;
    }
    t.taken += take;
    if (t.callbacks != nullptr) {
        // Keeps the order for the caller: on_head comes before the first data even if the header
        // callback has not delivered it.
        if (!t.head_delivered && !t.deliver_head()) return 0;
        if (take > 0 && t.callbacks->on_data &&
            !t.callbacks->on_data(std::string_view(data, take))) {
            t.aborted = true;
            return 0;
        }
    } else if (t.body != nullptr) {
        t.body->append(data, take);
    }
    // The bytes within the bound have been handed over by now; returning 0 then stops curl.
    return t.cut ? 0 : len;
}

// Curl calls this while preparing a TLS connection, so the certificates join the roots already in
// that context's store. The store takes its own references, and the ExtraRoots object keeps its
// own.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    auto const* roots = static_cast<ExtraRoots const*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : roots->certs) X509_STORE_add_cert(store, cert);
    ERR_clear_error();  // a root already present is no failure
    return CURLE_OK;
}

struct Target {
    std::string scheme;
    std::string host;
    std::string port;
};

// Absolute address with a scheme; curl would otherwise guess one.
Result<Target> parse_target(std::string const& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return fail(AppError::http("out of memory"));
    Target target;
    // No default scheme is requested, so "example.org/x" is rejected. A scheme curl cannot
    // transfer passes here and is stopped later by the protocol limits.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
            target.scheme = part;
            curl_free(part);
        }
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            target.host = part;
            curl_free(part);
        }
        if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            target.port = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    // Checked after the cleanup so that the handle is freed on this path too.
    if (rc != CURLUE_OK) {
        return fail(AppError::http(fmt::format("URL rejected: {}", curl_url_strerror(rc))));
    }
    return target;
}

// libcurl ignores upper-case HTTP_PROXY (a CGI hazard it guards against); we honour it for
// plain-http addresses when the lower-case form is absent. NO_PROXY is applied by curl.
std::optional<std::string> http_proxy_override(std::string_view scheme) {
    if (scheme != "http") return std::nullopt;
    // An empty variable counts as unset, for both spellings.
    char const* lower = std::getenv("http_proxy");
    if (lower != nullptr && *lower != '\0') return std::nullopt;
    char const* upper = std::getenv("HTTP_PROXY");
    if (upper == nullptr || *upper == '\0') return std::nullopt;
    return std::string(upper);
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A header that could end the line early would let its value write further headers.
Status check_headers(Headers const& headers) {
    for (auto const& h : headers) {
        bool const name_ok =
            !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), is_token_char);
        // The explicit length 3 makes the NUL part of the searched set; as a plain literal the
        // text would end before it.
        bool const value_ok =
            h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
        if (!name_ok || !value_ok) {
            // Names the header but not its value, which may be a credential.
            return fail(AppError::http(fmt::format("invalid request header {}", h.name)));
        }
    }
    return {};
}

// Curl keeps a pointer to the list without copying it, so this object must live until the transfer
// has ended. The lines themselves are copied by the append.
struct CurlList {
    curl_slist* list = nullptr;
    CurlList() = default;
    CurlList(CurlList const&) = delete;
    CurlList& operator=(CurlList const&) = delete;
    ~CurlList() { curl_slist_free_all(list); }
    void add(std::string const& line) { list = curl_slist_append(list, line.c_str()); }
};

// The body and header pointers refer to run's own copies, so what run changes after a redirect
// takes effect on the next hop.
struct Hop {
    std::string url;
    Method method = Method::Get;
    std::optional<std::string> const* body = nullptr;
    Headers const* headers = nullptr;
    Target target;
    bool https_only = false;
};

void configure(CURL* e, Client::Impl const& impl, Hop const& hop, Transfer& t, CurlList& list) {
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    // Limits the handle itself as well; run has already refused other schemes with a clearer
    // message when only https is allowed.
    char const* const protocols = hop.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Redirects are followed hop by hop here, so that each hop gets its own proxy choice.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    long const connect_ms = impl.options.connect_timeout.count();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Without this, a proxy's answer to CONNECT would reach on_header and look like a response of
    // the server.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error.data());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (impl.options.extra_roots) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA,
                         const_cast<ExtraRoots*>(impl.options.extra_roots.get()));
        // The cached store would be shared by later connections; keep ours to our own.
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    if (auto proxy = http_proxy_override(hop.target.scheme)) {
        // Curl copies the string, so it may go out of scope after this block.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
    }

    for (auto const& h : *hop.headers) {
        // Curl reads "Name:" as an order to leave the header out; "Name;" is its way of sending
        // one with an empty value.
        list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // Removes the Expect header, so curl does not hold a larger body back while waiting for a 100
    // response.
    list.add("Expect:");
    auto const& body = *hop.body;
    if (body) {
        list.add("Content-Type: application/json");
        // The explicit size lets a body contain NUL bytes. Curl does not copy the body, so run's
        // string must stay unchanged during the transfer.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->c_str());
        // Setting a body turns the request into a POST, so a GET with a body needs its verb put
        // back.
        if (hop.method == Method::Get) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    } else if (hop.method == Method::Post) {
        list.add("Content-Type:");  // curl would claim a form
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list);
}

// 30000 ms reads "30 s" and 1500 ms reads "1.5 s".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000.0);
}

// At most one of stopped, stalled and multi_error is set, and code then keeps its initial
// CURLE_OK. So run must look at those before it trusts the code.
struct HopResult {
    CURLcode code = CURLE_OK;
    bool stopped = false;
    bool stalled = false;
    std::string multi_error;
};

// Drives one hop on the calling thread until it finishes, is stopped or stalls. The curl callbacks
// run inside curl_multi_perform, so they need no locking of the Transfer.
HopResult perform(Slot& slot, Transfer& t, std::chrono::milliseconds stall_limit,
                  std::stop_token const& stop) {
    HopResult result;
    CURLMcode mc = curl_multi_add_handle(slot.multi, slot.easy);
    if (mc != CURLM_OK) {
        result.multi_error = curl_multi_strerror(mc);
        return result;
    }
    CURLM* multi = slot.multi;
    // A stop request from another thread interrupts the poll below at once. The callback object is
    // destroyed before this function returns, and its destructor waits for a running callback, so
    // the multi handle is not touched afterwards.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    while (true) {
        int running = 0;
        mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            result.multi_error = curl_multi_strerror(mc);
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result.code = msg->data.result;
                done = true;
            }
        }
        // Checked before the stop request: a transfer that has already finished keeps its result.
        if (done) break;
        if (stop.stop_requested()) {
            result.stopped = true;
            break;
        }
        // Only received header and body data move last_byte, so time spent connecting or sending
        // counts as idle.
        auto const idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_byte);
        if (idle >= stall_limit) {
            result.stalled = true;
            break;
        }
        // With a limit of 30 s and 29.5 s idle the wait is 500 ms; with more time left it is at
        // most one second. Network activity ends the poll earlier.
        auto const wait = std::clamp(stall_limit - idle, std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(1000));
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Removing a handle mid-transfer closes its connection.
    curl_multi_remove_handle(multi, slot.easy);
    return result;
}

bool same_origin(Target const& a, Target const& b) {
    return iequals(a.scheme, b.scheme) && iequals(a.host, b.host) && a.port == b.port;
}

// Runs a request, following redirects when the client does. On success `t` describes the
// final response.
Result<BodyEnd> run(std::shared_ptr<Client::Impl const> const& impl, Request const& request,
                    Transfer& t, std::stop_token const& stop) {
    // One check is enough for all hops, since redirects only remove headers.
    if (auto ok = check_headers(request.headers); !ok) return fail(ok.error());
    auto slot = slot_for(impl);
    if (!slot) return fail(slot.error());
    t.follow = impl->options.follow_redirects;
    t.max_body = request.max_body;
    // The handle outlives this request: drop its pointers into our stack (error buffer,
    // callback data, header list).
    struct ResetAtEnd {
        Slot& slot;
        ~ResetAtEnd() {
            // Reads the handle through the slot, so it resets the one made for the last hop,
            // whichever way the function is left.
            if (slot.easy != nullptr) curl_easy_reset(slot.easy);
        }
    } const reset_at_end{**slot};

    // Copies, because a redirect may strip credentials or drop the body while the caller's request
    // stays as it was.
    Headers headers = request.headers;
    std::optional<std::string> body = request.json_body;
    Hop hop{request.url, request.method, &body, &headers, {}, request.https_only};
    // hops counts the redirects followed so far. With a limit of 2, the third response in a row
    // that redirects is an error.
    for (int hops = 0;; ++hops) {
        if (stop.stop_requested()) return fail(AppError::http("transfer aborted"));
        auto target = parse_target(hop.url);
        if (!target) return fail(target.error());
        // Checked for every hop before it connects, so a redirect cannot lead from https to plain
        // http.
        if (request.https_only && !iequals(target->scheme, "https")) {
            return fail(AppError::http(
                fmt::format("only https is allowed here, not the address {}", hop.url)));
        }
        hop.target = *target;

        if (auto renewed = renew_easy(**slot); !renewed) return fail(renewed.error());
        t.easy = (*slot)->easy;
        t.start_hop();
        if (t.body != nullptr) t.body->clear();
        CurlList list;
        configure(t.easy, *impl, hop, t, list);
        HopResult const r = perform(**slot, t, impl->options.stall_limit, stop);
        // A callback that stops the transfer makes curl report a write error, so the flags must be
        // looked at before the curl code.
        if (r.stopped || t.aborted) return fail(AppError::http("transfer aborted"));
        if (t.cut) return BodyEnd::Cut;  // the caller's bound, not a transport failure
        if (r.stalled) {
            return fail(AppError::http(
                fmt::format("no data received for {}", seconds_text(impl->options.stall_limit))));
        }
        if (!r.multi_error.empty()) return fail(AppError::http(r.multi_error));
        // The connection ended early, for example after 60 of 100 announced bytes. A streaming
        // caller already has those bytes and learns they are incomplete; a buffered request falls
        // through to the error below.
        if (r.code == CURLE_PARTIAL_FILE && t.callbacks != nullptr && t.content_length) {
            return BodyEnd::Truncated;
        }
        if (r.code != CURLE_OK) {
            std::string text = t.error.data();
            // The error buffer usually holds the more precise text, but curl may leave it empty.
            if (text.empty()) text = curl_easy_strerror(r.code);
            return fail(AppError::http(std::move(text)));
        }
        if (!t.hop) return BodyEnd::Complete;

        char* next = nullptr;
        // Curl resolves a relative Location against the current address. The text belongs to the
        // easy handle, which the next hop frees, so it is copied below.
        curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) {
            // Not followable after all: this is the final response (its body was dropped).
            t.hop = false;
            if (!t.head_delivered) t.deliver_head();
            return BodyEnd::Complete;
        }
        if (hops == kMaxRedirects) {
            return fail(
                AppError::http(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
        }
        std::string next_url = next;
        // An address that cannot be parsed skips this step, but the next round refuses it before
        // anything is sent. Headers removed here stay removed, even if a later redirect leads back
        // to the first origin.
        if (auto next_target = parse_target(next_url);
            next_target && !same_origin(*next_target, hop.target)) {
            // Credentials stay with the origin they were meant for.
            std::erase_if(headers, [](Header const& h) {
                return iequals(h.name, "Authorization") || iequals(h.name, "Cookie");
            });
        }
        // A POST answered with 302 continues as a GET without a body, while 307 and 308 repeat the
        // method and body unchanged.
        if (t.status == 303 ||
            ((t.status == 301 || t.status == 302) && hop.method == Method::Post)) {
            hop.method = Method::Get;
            body.reset();
        }
        hop.url = std::move(next_url);
    }
}

}  // namespace

std::optional<std::string> find_header(Headers const& headers, std::string_view name) {
    // With duplicate headers the first one wins, and the caller gets a copy of its value.
    for (auto const& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

Result<std::shared_ptr<ExtraRoots const>> parse_extra_roots(std::string_view pem) {
    // The end of the loop below is judged by the last queued error, so older entries must go
    // first.
    ERR_clear_error();
    // The BIO reads the caller's memory in place, so the text must stay valid until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return fail(AppError::http(openssl_error_text()));
    auto roots = std::make_shared<ExtraRoots>();
    // Returns null both at the normal end and on damaged data; the error code tells the two apart.
    // Each certificate read passes into the ownership of roots, which frees them if parsing fails.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        roots->certs.push_back(cert);
    }
    BIO_free(bio);
    unsigned long const last = ERR_peek_last_error();
    // "No start line" means that no further PEM block follows. Any other error rejects the whole
    // text, even when earlier certificates were read.
    bool const clean_end =
        ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (last != 0 && !clean_end) return fail(AppError::http(openssl_error_text()));
    ERR_clear_error();
    if (roots->certs.empty()) return fail(AppError::http("no certificate in PEM data"));
    return std::shared_ptr<ExtraRoots const>(std::move(roots));
}

// Failures to open or read become Io errors, while unusable content becomes an Http error from the
// parser.
Result<std::shared_ptr<ExtraRoots const>> load_extra_roots(std::filesystem::path const& pem_file) {
    Fd const file(::open(pem_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return fail(AppError::io(errno_text(errno)));
    auto const text = read_all(file.get());
    if (!text) return fail(AppError::io(errno_text(text.error().value())));
    return parse_extra_roots(*text);
}

Result<std::shared_ptr<ExtraRoots const>> extra_roots_from_env() {
    char const* path = std::getenv(kExtraCaEnv);
    // An unset or empty variable is a success with a null pointer, which configure takes as no
    // extra roots.
    if (path == nullptr || *path == '\0') return std::shared_ptr<ExtraRoots const>{};
    return load_extra_roots(path);
}

Result<Client> Client::create(ClientOptions options) {
    init_curl_once();
    // Starts at 1, so the 0 of a fresh Impl or Slot matches no created client.
    static std::atomic<std::uint64_t> next_id{1};
    auto share = std::make_shared<Share>();
    share->handle = curl_share_init();
    if (share->handle == nullptr) return fail(AppError::http("cannot create a share handle"));
    // The lock functions and their user pointer are set before the handle serves any transfer. The
    // pointer stays valid because the Share lives on the heap and each slot holds it too.
    curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get());
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->id = next_id.fetch_add(1);
    impl->share = std::move(share);
    return Client(std::move(impl));
}

// An HTTP status such as 404 is a successful result here; errors are failures to get a response at
// all. A body over the bound also succeeds, shortened and marked by body_cut.
Result<Response> Client::send(Request const& request, std::stop_token stop) const {
    Response response;
    Transfer t;
    t.body = &response.body;
    if (auto end = run(impl_, request, t, stop); !end) return fail(end.error());
    response.status = t.status;
    response.headers = std::move(t.headers);
    response.body_cut = t.cut;
    return response;
}

// The callbacks run on the calling thread before this returns. The result tells whether the body
// was complete, cut at the bound or ended early by the connection.
Result<BodyEnd> Client::stream(Request const& request, StreamCallbacks const& callbacks,
                               std::stop_token stop) const {
    Transfer t;
    t.callbacks = &callbacks;
    return run(impl_, request, t, stop);
}

}  // namespace nk::platform::http
