/*
 * Turns a request path into a finished response from a table of Brotli-compressed files. The path
 * is decoded and widened into up to four candidate keys, and the first one that is both found and
 * decompresses supplies the body. Type and policy follow the key that answered, not the path that
 * was asked for. Lookup is a binary search, so the table's entries have to be sorted by key. No
 * state is kept between calls.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <brotli/decode.h>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace nk::shell::assets {
namespace {

// Gives -1 for a character that is no hex digit, so the caller can tell it from the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A malformed escape stays as written.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the text: "%41" at the very end is decoded, "%4" is copied
        // as it is.
        if (in[i] == '%' && i + 2 < in.size()) {
            int const hi = hex_value(in[i + 1]);
            int const lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2e" gives 2 * 16 + 14 = 46, a dot. The result is not scanned again, so "%252e"
                // ends as "%2e".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

std::string as_key(std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    return "/" + std::string(path);
}

AssetEntry const* find(AssetTable const& table, std::string_view key) {
    auto const it =
        std::lower_bound(table.entries.begin(), table.entries.end(), key,
                         [](AssetEntry const& entry, std::string_view k) { return entry.key < k; });
    // lower_bound stops at the first key not less than the wanted one, which may be a different
    // key or the end, hence both tests.
    if (it == table.entries.end() || it->key != key) return nullptr;
    return &*it;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> decompress(std::span<unsigned char const> brotli) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t available_in = brotli.size();
    std::uint8_t const* next_in = brotli.data();
    // Set only so that the loop is entered; the first decoder call replaces it.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        // The decoder lowers available_out by what it wrote: 2288 left of 4096 means 1808 new
        // bytes to append.
        out.append(reinterpret_cast<char const*>(buffer.data()), buffer.size() - available_out);
    }
    // Freed before the result is judged, so that the failing and the good exit both release it.
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early (NEEDS_MORE_INPUT) or carries bytes past its end is broken.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

// Compares suffixes with regard to case. The order of the list does not matter: "/a.mjs" does not
// end with ".js".
std::string_view media_type(std::string_view key) {
    struct Kind {
        std::string_view suffix;
        std::string_view type;
    };
    static constexpr Kind kKinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
    };
    for (auto const& kind : kKinds) {
        if (key.ends_with(kind.suffix)) return kind.type;
    }
    return "application/octet-stream";
}

std::string page_policy(std::string_view policy, std::span<std::string_view const> script_hashes) {
    std::vector<std::string> directives;
    bool has_script_src = false;
    while (!policy.empty()) {
        auto const cut = policy.find(';');
        auto const part = trim(policy.substr(0, cut));
        // Without a further ';' the part was the whole rest, and the emptied policy ends the loop.
        policy = cut == std::string_view::npos ? std::string_view{} : policy.substr(cut + 1);
        if (part.empty()) continue;
        std::string directive(part);
        // The name is 10 characters long and must be followed by a blank or nothing, so
        // "script-src-elem" passes through unchanged.
        if (part.starts_with("script-src") &&
            (part.size() == 10 || part[10] == ' ' || part[10] == '\t')) {
            has_script_src = true;
            bool has_self = false;
            for (std::string_view rest = part.substr(10); !rest.empty();) {
                // Trimming is what moves the loop on: a rest that still began with a blank would
                // give end = 0 and never shrink.
                rest = trim(rest);
                auto const end = rest.find_first_of(" \t");
                if (rest.substr(0, end) == "'self'") has_self = true;
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
            }
            if (!has_self) directive += " 'self'";
            for (auto const hash : script_hashes) directive += " " + std::string(hash);
        }
        directives.push_back(std::move(directive));
    }
    // Browsers judge scripts by default-src when script-src is missing, so the hashes need a
    // directive of their own. "default-src 'self'" becomes "default-src 'self'; script-src 'self'"
    // plus the hashes.
    if (!has_script_src) {
        std::string directive = "script-src 'self'";
        for (auto const hash : script_hashes) directive += " " + std::string(hash);
        directives.push_back(std::move(directive));
    }
    std::string out;
    for (auto const& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

std::string script_hash(std::string_view bytes) {
    return "'sha256-" + platform::base64::encode_standard(platform::crypto::sha256(bytes)) + "'";
}

Response serve(AssetTable const& table, std::string_view path, std::string_view policy) {
    auto const logger = platform::log::get("nk_downloader_lib::assets");
    // Drops one slash before decoding: "/orders/" is looked up like "/orders", and "/" becomes
    // empty and so the index page.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string const decoded = percent_decode(path);
    std::string const wanted = decoded.empty() ? "/index.html" : as_key(decoded);

    // For "/orders" the order is "/orders", "/orders.html", "/orders/index.html", "/index.html".
    // The exact name comes first so that a real file wins over a page of a similar name.
    std::string const candidates[] = {wanted, wanted + ".html", wanted + "/index.html",
                                      "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        auto const& key = candidates[i];
        if (i > 0) {
            if (i + 1 == std::size(candidates)) {
                logger->debug("Asset `{}` not found; fallback to index.html", wanted);
            } else {
                logger->debug("Asset `{}` not found; trying `{}`", wanted, key);
            }
        }
        auto const* entry = find(table, key);
        if (entry == nullptr) continue;
        auto body = decompress(entry->brotli);
        if (!body) continue;
        // The status stays 200 for a fallback too: a missing "/app.js" is answered with the index
        // page as text/html.
        Response response{
            .key = key, .content_type = std::string(media_type(key)), .body = std::move(*body)};
        if (key.ends_with(".html")) response.csp = page_policy(policy, table.script_hashes);
        return response;
    }
    // Only a table without a readable index.html gets here (never the generated one).
    return Response{
        .status = 404, .key = "", .content_type = "text/plain; charset=utf-8", .body = {}};
}

}  // namespace nk::shell::assets
