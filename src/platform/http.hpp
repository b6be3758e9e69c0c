#pragma once
// HTTP/1.1 over libcurl. Two kinds of client: the service client, which never follows a
// redirect (a 3xx comes back with its headers), and the file-host client, which follows up
// to 10. Only http and https; proxies from the environment; extra roots beside the system
// ones; a stall limit instead of an overall time-out; a stop token aborts a transfer at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace nk::platform::http {

inline constexpr int kMaxRedirects = 10;
inline constexpr char const* kExtraCaEnv = "NK_EXTRA_CA";

enum class Method { Get, Post };

// A header as received: value without the separator's leading blanks and without CR/LF,
// otherwise byte for byte.
struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// First value of a header; the name is compared without regard to case.
[[nodiscard]] std::optional<std::string> find_header(Headers const& headers, std::string_view name);

struct Request {
    Method method = Method::Get;
    std::string url;  // absolute http:// or https:// address
    Headers headers;
    // Sent as is with "Content-Type: application/json".
    std::optional<std::string> json_body;
    // A body longer than this ends the transfer while it arrives, or at the head when its
    // announced length is longer (0: no bound). `send`'s response then says `body_cut`,
    // `stream` ends with BodyEnd::Cut.
    std::size_t max_body = 0;
    // Every hop, the first and each redirect, must be an https address; a plain http one fails
    // before anything is sent.
    bool https_only = false;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
    // The body was longer than the request's bound: the transfer was ended early and `body`
    // holds at most the bound's first bytes of it.
    bool body_cut = false;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

// Status line and headers of a streamed response.
struct Head {
    int status = 0;
    Headers headers;
    std::optional<std::int64_t> content_length;
};

// How a streamed body ended. Truncated: the connection closed before the declared
// Content-Length was reached (a broken body without a declared length is an error instead).
// Cut: the body was longer than the request's bound; the callbacks saw at most its first
// `max_body` bytes (none when the announced length was already too long).
enum class BodyEnd { Complete, Truncated, Cut };

struct StreamCallbacks {
    // Once, for the final response, before any data. Returning false aborts.
    std::function<bool(Head const&)> on_head;
    // Each piece of the body in order. Returning false aborts.
    std::function<bool(std::string_view)> on_data;
};

// Certificates trusted in addition to the system roots.
class ExtraRoots;
// Io when the file cannot be read, Http when it holds no usable certificate.
[[nodiscard]] Result<std::shared_ptr<ExtraRoots const>> load_extra_roots(
    std::filesystem::path const& pem_file);
[[nodiscard]] Result<std::shared_ptr<ExtraRoots const>> parse_extra_roots(std::string_view pem);
// The roots of the file named by NK_EXTRA_CA; null when the variable is unset or empty.
[[nodiscard]] Result<std::shared_ptr<ExtraRoots const>> extra_roots_from_env();

struct ClientOptions {
    bool follow_redirects = false;  // up to kMaxRedirects hops
    std::shared_ptr<ExtraRoots const> extra_roots;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
    // A transfer fails when no byte arrives for this long.
    std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
};

// Cheap to copy; copies share DNS and TLS session caches. Safe to use from many threads at
// once: each thread keeps its own connection.
class Client {
  public:
    [[nodiscard]] static Result<Client> create(ClientOptions options);

    // Whole response in memory. Transport failures, stalls, aborts and bodies cut short are
    // Http errors; any HTTP status is a response.
    [[nodiscard]] Result<Response> send(Request const& request, std::stop_token stop = {}) const;

    // Streams the body through the callbacks. An abort (callback or stop) is an Http error.
    [[nodiscard]] Result<BodyEnd> stream(Request const& request, StreamCallbacks const& callbacks,
                                         std::stop_token stop = {}) const;

    struct Impl;

  private:
    explicit Client(std::shared_ptr<Impl const> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl const> impl_;
};

}  // namespace nk::platform::http
