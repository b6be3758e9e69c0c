// libFuzzer target over the update manifest and the minisign public-key and signature files.
// The input is the manifest's body, then a zero byte and the public key (Base64 of a minisign
// key file), then optionally a zero byte and a signature (Base64 of a minisign signature
// file) that replaces the manifest's. An offer is newer than the running version, orders
// consistently, and reads back the same from a manifest written from it. Seeds are signed by
// the minisign tool. Built by scripts/fuzz.sh.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/updater.hpp"

namespace {

namespace updater = nk::platform::updater;
using nk::json::ordered;

// The version every input is judged against: the seed offer 3.2.0 sorts above it and
// 3.1.0-rc.1+build.5 below it.
constexpr std::string_view kCurrent = "3.1.1";
// The tool signs exactly these bytes when the seeds are made, and the target verifies against
// them. Changing them makes signatures in an already written corpus stop verifying.
constexpr std::string_view kData = "an update\n";

// A file that cannot be opened gives an empty string, not an error, so callers have to check what
// they read by other means.
std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The inverse of reading a manifest, used both for seeds and for the round trip in the target. An
// absent body or date is written as null, so the reader has to turn null back into an empty
// optional.
ordered manifest_of(updater::Offer const& offer, std::string const& platform) {
    ordered doc = {{"version", offer.version},
                   {"notes", offer.body ? ordered(*offer.body) : ordered(nullptr)},
                   {"pub_date", offer.date ? ordered(*offer.date) : ordered(nullptr)}};
    doc["platforms"][platform] = {{"url", offer.url}, {"signature", offer.signature}};
    return doc;
}

void write_seeds() {
    using nk::fuzz::write_seed;
    // This signature, the key below and the copy in `legacy` stay in the seeds when the shell
    // command fails, for example because minisign is not installed. The manifest seeds are written
    // either way.
    updater::Offer offer{.version = "3.2.0",
                         .date = "2026-12-01T10:00:00Z",
                         .body = "Poprawki.\nNowy wygląd.",
                         .url = "https://updates.example/nubo-kesk-gui-3.2.0",
                         .signature = "c2lnbmF0dXJl"};
    std::string pubkey = "cHVibGljIGtleQ==";
    std::string legacy = offer.signature;
    // A key and signatures made by the minisign tool (prehashed and legacy), as in the tests.
    auto const dir = std::filesystem::temp_directory_path() / "nk-update-fuzz-seeds";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "data", std::ios::binary) << kData;
    std::string const in_dir = "cd '" + dir.string() + "' && ";
    // The steps are chained with &&, so one failure gives a non-zero status and none of the files
    // are used. Old keys go first because minisign does not overwrite an existing key file, and -W
    // makes a key without a password, so nothing prompts. The -l run makes the legacy signature.
    if (std::system((in_dir +
                     "rm -f k.pub k.key && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && "
                     "minisign -S -s k.key -m data -x ed.minisig -t 'file:app' >/dev/null 2>&1 && "
                     "minisign -S -l -s k.key -m data -x legacy.minisig >/dev/null 2>&1")
                        .c_str()) == 0) {
        pubkey = nk::fuzz::base64_standard(read_file(dir / "k.pub"));
        offer.signature = nk::fuzz::base64_standard(read_file(dir / "ed.minisig"));
        legacy = nk::fuzz::base64_standard(read_file(dir / "legacy.minisig"));
        // Both signature kinds are checked before use. A mismatch between the tool and the
        // verifier stops the run here, rather than leaving seeds that never reach a successful
        // verification.
        if (!updater::verify_signature(pubkey, offer.signature, kData) ||
            !updater::verify_signature(pubkey, legacy, kData)) {
            std::fprintf(stderr, "update seeds: the tool's signatures do not verify\n");
            std::abort();
        }
    }
    std::filesystem::remove_all(dir);
    std::string const platform = "linux-x86_64";
    // Built with a count because a "\0" literal converted to a string would be empty, and the
    // fields would then run together.
    auto const zero = std::string(1, '\0');
    write_seed("signed", nk::json::dump(manifest_of(offer, platform)) + zero + pubkey);
    // The manifest keeps the prehashed signature. The third field overrides it, so this seed is
    // the one that takes the legacy path.
    write_seed("legacy",
               nk::json::dump(manifest_of(offer, platform)) + zero + pubkey + zero + legacy);
    auto older = offer;
    older.version = "3.1.0-rc.1+build.5";
    write_seed("older", nk::json::dump(manifest_of(older, platform)) + zero + pubkey);
    // A prerelease of 3.2.0 still sorts above 3.1.1, since the minor version decides first. Date
    // and body are written as null here, and the platform key is a different one from the other
    // seeds.
    auto pre = offer;
    pre.version = "3.2.0-beta.11";
    pre.date.reset();
    pre.body.reset();
    write_seed("prerelease", nk::json::dump(manifest_of(pre, "darwin-aarch64")) + zero + pubkey);
    write_seed("no_platforms", R"({"version":"9.0.0"})" + zero + pubkey);
}

}  // namespace

NK_FUZZ_SEEDS_BY(write_seeds)

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const cut = input.find('\0');
    // Without a zero byte `cut` is npos, so the whole input is the manifest, the key stays empty
    // and no signature is set.
    std::string_view const body = input.substr(0, cut);
    std::string_view key;
    std::optional<std::string_view> signature;
    if (cut != std::string_view::npos) {
        key = input.substr(cut + 1);
        // The signature is taken before the key is shortened, since both come from the same view.
        // For the input M, 0, K, 0, S the key is first "K\0S", `second` is 1, the signature
        // becomes "S" and the key "K". With nothing after the second zero byte the signature is
        // empty but set, so it still replaces the manifest's.
        if (auto const second = key.find('\0'); second != std::string_view::npos) {
            signature = key.substr(second + 1);
            key = key.substr(0, second);
        }
    }
    // The platform is left at its default. The round trip below reads it back from here, so that
    // the rewritten manifest has its entry under the same key.
    updater::Config const config{.endpoint = "http://127.0.0.1:9/manifest",
                                 .pubkey = std::string(key),
                                 .current_version = std::string(kCurrent)};

    auto const offer = updater::read_manifest(body, config);
    // Two layers: the outer one says whether the manifest could be read, the inner one whether it
    // holds an offer. Inputs failing either skip the checks but may still reach the signature
    // check below.
    if (offer && *offer) {
        auto const& o = **offer;
        auto const newer = updater::compare_versions(o.version, kCurrent);
        NK_FUZZ_CHECK(newer && *newer > 0, "an offer that is not newer", input);
        // Swapping the arguments must give the exact negative, not merely the opposite sign, so a
        // comparison returning 2 one way and -1 the other would fail.
        NK_FUZZ_CHECK(updater::compare_versions(kCurrent, o.version) == -*newer,
                      "the version order is not antisymmetric", input);
        NK_FUZZ_CHECK(updater::compare_versions(o.version, o.version) == 0,
                      "a version differs from itself", input);
        auto const back =
            updater::read_manifest(nk::json::dump(manifest_of(o, config.platform)), config);
        NK_FUZZ_CHECK(back && *back && (*back)->version == o.version && (*back)->date == o.date &&
                          (*back)->body == o.body && (*back)->url == o.url &&
                          (*back)->signature == o.signature,
                      "an offer written as a manifest reads back differently", input);
        // This view points into `offer`, which lives to the end of the function, so it is still
        // valid when the signature is verified.
        if (!signature) signature = o.signature;
    }
    // The result is dropped because an arbitrary key and signature may rightly fail. The call is
    // there to run the key and signature parsers, even when the manifest gave no offer.
    if (signature) (void)updater::verify_signature(key, *signature, kData);
    return 0;
}
