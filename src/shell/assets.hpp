#pragma once
// The page, compiled in as Brotli streams, and how one request of the window is answered from
// it. No GTK here: the scheme handler only copies the answer into WebKit's response.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nk::shell::assets {

struct AssetEntry {
    // The file's path in the page's build output with a leading "/".
    std::string_view key;
    // A Brotli stream, whatever the file's type.
    std::span<unsigned char const> brotli;
};

struct AssetTable {
    // Sorted by key (the generator writes them so).
    std::span<AssetEntry const> entries;
    // "'sha256-<base64>'" of every script module, added to every HTML page's policy.
    std::span<std::string_view const> script_hashes;
};

struct Response {
    int status = 200;
    // The key that answered.
    std::string key;
    std::string content_type;
    std::string body;
    // Content-Security-Policy header; HTML files only.
    std::optional<std::string> csp;
};

// The table generated from ui/dist at build time.
[[nodiscard]] AssetTable const& embedded();

// Answers one request path (without query). A path that names no file gets "/index.html";
// so does a stored stream that does not decompress.
[[nodiscard]] Response serve(AssetTable const& table, std::string_view path,
                             std::string_view policy);

// The policy of an HTML page: `policy` with 'self' and the script hashes added to script-src
// (the directive is added when missing); every other directive unchanged.
[[nodiscard]] std::string page_policy(std::string_view policy,
                                      std::span<std::string_view const> script_hashes);

// "'sha256-" + standard Base64 of the SHA-256 digest + "'".
[[nodiscard]] std::string script_hash(std::string_view bytes);

[[nodiscard]] std::string_view media_type(std::string_view key);

[[nodiscard]] std::optional<std::string> decompress(std::span<unsigned char const> brotli);

}  // namespace nk::shell::assets
