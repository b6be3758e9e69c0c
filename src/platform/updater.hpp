#pragma once
// Self-update: the update manifest check, minisign (Ed25519) signature verification, and the
// atomic replacement of the installed program file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace nk::platform::updater {

// The longest update manifest and program file that are read; a longer one ends its transfer.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxProgramBytes = std::size_t{256} << 20;

struct Config {
    std::string endpoint;         // the manifest address
    std::string pubkey;           // Base64 of a minisign public-key file
    std::string current_version;  // "3.1.1"
    std::string platform = "linux-x86_64";
    std::size_t max_manifest_bytes = kMaxManifestBytes;
    std::size_t max_program_bytes = kMaxProgramBytes;
};

struct Offer {
    std::string version;
    std::optional<std::string> date;  // "pub_date"
    std::optional<std::string> body;  // "notes"
    std::string url;                  // the platform entry's "url"
    std::string signature;  // the platform entry's "signature" (Base64 of a minisign file)
};

// Both fetches, the manifest and the program file, go over https only, redirects included.

// GETs the manifest. 204: no update. Another non-2xx status, a body that is not the manifest,
// or no entry for config.platform: an error. An offer only when the manifest's version is
// greater than current_version in semantic-version order.
[[nodiscard]] Result<std::optional<Offer>> check(http::Client const& client, Config const& config,
                                                 std::stop_token stop = {});
// The manifest of a 2xx reply: an offer, nothing (not newer), or the error `check` gives.
[[nodiscard]] Result<std::optional<Offer>> read_manifest(std::string_view body,
                                                         Config const& config);

// Semantic-version order (semver 2.0, build metadata ignored): negative, 0, positive; nothing
// when either text is not a version.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Verifies a minisign signature ("Ed": over the data, "ED": over its BLAKE2b-512) and its
// global signature over the signature bytes and the trusted comment. Both texts are Base64 of
// the files.
[[nodiscard]] Status verify_signature(std::string_view pubkey_b64, std::string_view signature_b64,
                                      std::string_view data);

struct Progress {
    std::function<void(std::optional<std::int64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
    std::function<void()> finished;  // after the download, before replacing
};

// Downloads offer.url (at most config.max_program_bytes), verifies it against config.pubkey,
// checks that it is an ELF file and
// atomically replaces `target` with it, keeping target's mode. On any failure `target` is left
// as it was and no temporary file stays behind.
[[nodiscard]] Status install(http::Client const& client, Config const& config, Offer const& offer,
                             std::filesystem::path const& target, Progress const& progress,
                             std::stop_token stop = {});

}  // namespace nk::platform::updater
