/*
 * Looks for a newer program version, downloads it and puts it in place of the installed one.
 * `check` fetches the manifest and hands its body to `read_manifest`, which compares versions and
 * builds an Offer. `install` takes that Offer, collects the file in memory, passes it to
 * `verify_signature` and replaces the target last. The functions share no mutable state; what they
 * need travels in Config and Offer. Parsed versions and split lines are views into the text they
 * came from, so that text must outlive them.
 */
#include "platform/updater.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/base64.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace nk::platform::updater {
namespace {

auto logger() {
    return log::get("nk_downloader_lib::updater");
}

AppError invalid_manifest(std::string_view why) {
    return AppError::other(fmt::format("Nieprawidłowy manifest aktualizacji: {}", why));
}

// ---- semantic versions ----

bool is_ident_char(char c) {
    // Plain ASCII ranges, so the result does not depend on the locale.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    // An empty text has no digits; this is what makes a core such as "1..2" fail.
    if (s.empty()) return false;
    for (char const c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Digits without a leading zero (except "0" itself).
bool is_number(std::string_view s) {
    return all_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Returns at least one part. Neighbouring or trailing separators give empty parts, so "1.2."
// becomes "1", "2" and "", and the callers decide whether an empty part is an error.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto const at = text.find(sep, start);
        // With no further separator, `at` is npos, and as a count it makes substr take the rest.
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Holds views into the parsed text and is valid only while that text lives.
struct Version {
    std::array<std::string_view, 3> core;
    std::vector<std::string_view> pre;  // empty: a release
};

// Cuts the text from the right: build metadata, then pre-release, then the three core numbers.
// "3.1.1-rc.1+b5" has its build part "b5" checked and dropped, leaving pre {"rc", "1"} and core
// {"3", "1", "1"}. The '+' must go first, because build metadata may itself contain '-', as in
// "1.0.0+a-b".
std::optional<Version> parse_version(std::string_view text) {
    if (auto const plus = text.find('+'); plus != std::string_view::npos) {
        for (auto const id : split(text.substr(plus + 1), '.')) {
            if (id.empty()) return std::nullopt;
            for (char const c : id) {
                if (!is_ident_char(c)) return std::nullopt;
            }
        }
        text = text.substr(0, plus);
    }
    Version v;
    if (auto const dash = text.find('-'); dash != std::string_view::npos) {
        // A bare dash, as in "1.0.0-", yields one empty identifier and is rejected below. An empty
        // `pre` therefore means that there was no dash.
        v.pre = split(text.substr(dash + 1), '.');
        for (auto const id : v.pre) {
            if (id.empty()) return std::nullopt;
            for (char const c : id) {
                if (!is_ident_char(c)) return std::nullopt;
            }
            // "01" is rejected as a number with a leading zero, while "01a" is text and passes.
            // `compare_numbers` relies on this.
            if (all_digits(id) && !is_number(id)) return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    auto const core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!is_number(core[i])) return std::nullopt;
        v.core[i] = core[i];
    }
    return v;
}

// string_view::compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// Numbers of any length, without leading zeros.
int compare_numbers(std::string_view a, std::string_view b) {
    // Without leading zeros the longer number is the greater one, so "10" beats "9" by length. At
    // equal length, text order is numeric order. Nothing is converted to an integer, so long
    // numbers cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

int compare_pre(std::vector<std::string_view> const& a, std::vector<std::string_view> const& b) {
    // A release ranks above its own pre-releases: 1.0.0 comes after 1.0.0-rc.1. Two releases are
    // equal here.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    // The first differing identifier decides. For "alpha.1" and "alpha.beta" the first pair is
    // equal, and the second sets a number against text, which gives -1.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool const an = all_digits(a[i]);
        bool const bn = all_digits(b[i]);
        int c = 0;
        if (an && bn) {
            c = compare_numbers(a[i], b[i]);
        } else if (an != bn) {
            c = an ? -1 : 1;  // numeric identifiers sort first
        } else {
            c = sign(a[i].compare(b[i]));
        }
        if (c != 0) return c;
    }
    // All shared identifiers were equal, so the longer list ranks higher: "alpha" comes before
    // "alpha.1".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// ---- minisign files ----

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Sizes of the decoded binary line: two algorithm bytes, the key id, then the key or signature.
// That makes 2 + 8 + 32 = 42 bytes for a public key and 2 + 8 + 64 = 74 for a signature.
constexpr std::size_t kKeyIdLen = 8;
constexpr std::size_t kEdKeyLen = 32;
constexpr std::size_t kEdSigLen = 64;

struct PublicKey {
    std::string key_id;
    std::string key;
};

struct Signature {
    std::string algorithm;  // "Ed" or "ED"
    std::string key_id;
    std::string sig;
    std::string trusted_comment;
    std::string global_sig;
};

// The lines of a small text file; a final line break ends the last line, CR before LF is
// dropped. Only empty lines may follow the first `needed`.
std::optional<std::vector<std::string_view>> file_lines(std::string_view text, std::size_t needed) {
    // A text that ends in a line break gives an extra empty part, which the check below accepts.
    // The returned views point into `text`.
    auto lines = split(text, '\n');
    for (auto& line : lines) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (lines.size() < needed) return std::nullopt;
    for (std::size_t i = needed; i < lines.size(); ++i) {
        if (!lines[i].empty()) return std::nullopt;
    }
    lines.resize(needed);
    return lines;
}

// Base64 is undone twice: once for the whole file, then for its second line, which holds the
// binary key. `text` has to stay alive while `lines` is used.
Result<PublicKey> read_public_key(std::string_view pubkey_b64) {
    auto const bad = [] { return AppError::other("Nieprawidłowy klucz publiczny aktualizacji."); };
    auto const text = base64::decode_standard(pubkey_b64);
    if (!text) return fail(bad());
    auto const lines = file_lines(*text, 2);
    if (!lines || !(*lines)[0].starts_with(kUntrusted)) return fail(bad());
    auto const raw = base64::decode_standard((*lines)[1]);
    // The exact size is checked before the bytes are cut up. The key's tag must be "Ed", also when
    // the signature to be checked uses "ED".
    if (!raw || raw->size() != 2 + kKeyIdLen + kEdKeyLen || !raw->starts_with("Ed")) {
        return fail(bad());
    }
    return PublicKey{.key_id = raw->substr(2, kKeyIdLen), .key = raw->substr(2 + kKeyIdLen)};
}

// Expects four lines: untrusted comment, Base64 signature, trusted comment, Base64 global
// signature.
Result<Signature> read_signature(std::string_view signature_b64) {
    auto const bad = [] { return AppError::other("Nieprawidłowy podpis aktualizacji."); };
    auto const text = base64::decode_standard(signature_b64);
    if (!text) return fail(bad());
    auto const lines = file_lines(*text, 4);
    if (!lines || !(*lines)[0].starts_with(kUntrusted) || !(*lines)[2].starts_with(kTrusted)) {
        return fail(bad());
    }
    auto const raw = base64::decode_standard((*lines)[1]);
    auto const global = base64::decode_standard((*lines)[3]);
    if (!raw || raw->size() != 2 + kKeyIdLen + kEdSigLen || !global ||
        global->size() != kEdSigLen) {
        return fail(bad());
    }
    // The trusted comment is stored without its prefix and without a CR at the line end, because
    // the global signature is checked over exactly this text.
    Signature sig{.algorithm = raw->substr(0, 2),
                  .key_id = raw->substr(2, kKeyIdLen),
                  .sig = raw->substr(2 + kKeyIdLen),
                  .trusted_comment = std::string((*lines)[2].substr(kTrusted.size())),
                  .global_sig = *global};
    // Any other algorithm stops here, so `verify_signature` can treat everything that is not "ED"
    // as "Ed".
    if (sig.algorithm != "Ed" && sig.algorithm != "ED") return fail(bad());
    return sig;
}

unsigned char const* bytes(std::string_view s) {
    return reinterpret_cast<unsigned char const*>(s.data());
}

// Returns false for a wrong signature and for any OpenSSL failure alike, including a key that
// cannot be loaded.
bool ed25519_verify(std::string_view key, std::string_view sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(key), key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx) return false;
    // Ed25519 does its own hashing, so the digest argument must be null and the message has to be
    // passed in one call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // The result is 1 only for a match; 0 and negative values both count as failure.
    return EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(message), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    // Starts at the largest digest size OpenSSL supports and is cut to the length actually
    // written.
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, EVP_blake2b512(), nullptr) != 1) {
        return std::nullopt;
    }
    digest.resize(length);
    return digest;
}

// ---- installation ----

Status replace_file(std::filesystem::path const& target, std::string_view data) {
    // stat follows symbolic links, so a link to a regular file passes. A missing target is an
    // error here, before anything is written.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail(io_error(target.string(), errno));
    if (!S_ISREG(st.st_mode)) {
        return fail(AppError::io(fmt::format("{}: not a regular file", target.string())));
    }
    return files::replace_file(target, data);
}

bool is_elf(std::string_view data) {
    // The literal is split because a hex escape takes in every hex digit after it, and the 'E'
    // would become part of \x7f.
    return data.starts_with(
        "\x7f"
        "ELF");
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto const va = parse_version(a);
    auto const vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    // Major, minor and patch are compared in turn and the first difference decides. Pre-release
    // parts count only when all three are equal.
    for (std::size_t i = 0; i < 3; ++i) {
        if (int const c = compare_numbers(va->core[i], vb->core[i]); c != 0) return c;
    }
    return compare_pre(va->pre, vb->pre);
}

Result<std::optional<Offer>> check(http::Client const& client, Config const& config,
                                   std::stop_token stop) {
    auto const response = client.send({.method = http::Method::Get,
                                       .url = config.endpoint,
                                       .max_body = config.max_manifest_bytes,
                                       .https_only = true},
                                      stop);
    if (!response) return fail(response.error());
    // A cut body is refused before the status is looked at, so an incomplete manifest never
    // reaches the parser.
    if (response->body_cut) return fail(AppError::other("Manifest aktualizacji jest zbyt duży."));
    // Must come before the 2xx range check, which 204 would pass; its empty body would then fail
    // as JSON.
    if (response->status == 204) return std::optional<Offer>();
    if (response->status < 200 || response->status > 299) {
        return fail(AppError::other(
            fmt::format("Serwer aktualizacji odpowiedział kodem {}.", response->status)));
    }
    return read_manifest(response->body, config);
}

Result<std::optional<Offer>> read_manifest(std::string_view body, Config const& config) {
    auto const doc = json::parse_strict(body);
    if (!doc) return fail(invalid_manifest(doc.error()));
    if (!doc->is_object()) return fail(invalid_manifest("not an object"));
    // Has three outcomes: an error for a wrong type, an empty optional for an absent field, or the
    // text. Null counts as absent only for optional fields: "notes": null is accepted, "version":
    // null is a type error. Reporting a missing required field is left to the caller.
    auto const text_field = [&](json::ordered const& obj, char const* key,
                                bool required) -> Result<std::optional<std::string>> {
        auto const it = obj.find(key);
        if (it == obj.end() || (!required && it->is_null())) return std::optional<std::string>();
        if (!it->is_string()) {
            return fail(invalid_manifest(fmt::format("`{}`: invalid type: {}, expected a string",
                                                     key, json::describe(*it))));
        }
        return std::optional<std::string>(it->get<std::string>());
    };

    auto const version = text_field(*doc, "version", true);
    if (!version) return fail(version.error());
    if (!*version) return fail(invalid_manifest("missing field `version`"));
    auto const notes = text_field(*doc, "notes", false);
    if (!notes) return fail(notes.error());
    auto const date = text_field(*doc, "pub_date", false);
    if (!date) return fail(date.error());
    auto const platforms = doc->find("platforms");
    if (platforms == doc->end()) return fail(invalid_manifest("missing field `platforms`"));
    if (!platforms->is_object()) return fail(invalid_manifest("`platforms` is not an object"));

    auto const cmp = compare_versions(**version, config.current_version);
    if (!cmp) {
        // An empty `cmp` does not tell which text was bad. Parsing the manifest's version again
        // separates a manifest fault from a bad current_version in the configuration.
        if (!parse_version(**version)) {
            return fail(invalid_manifest(fmt::format("`{}` is not a version", **version)));
        }
        return fail(AppError::other(
            fmt::format("Nieprawidłowa bieżąca wersja: {}", config.current_version)));
    }

    // Only the entry for the configured platform is examined; the contents of other entries are
    // not checked.
    auto const entry = platforms->find(config.platform);
    if (entry == platforms->end()) {
        return fail(
            AppError::other(fmt::format("Brak aktualizacji dla platformy {}.", config.platform)));
    }
    if (!entry->is_object()) {
        return fail(invalid_manifest(fmt::format("`{}` is not an object", config.platform)));
    }
    auto const url = text_field(*entry, "url", true);
    if (!url) return fail(url.error());
    auto const signature = text_field(*entry, "signature", true);
    if (!signature) return fail(signature.error());
    if (!*url || !*signature) {
        return fail(
            invalid_manifest(fmt::format("`{}` needs `url` and `signature`", config.platform)));
    }

    // Tested last, so a faulty platform entry is reported even when the version is not newer. With
    // 3.1.1 installed, 3.1.1 gives 0 and no offer, while 3.2.0 gives 1 at the minor number and is
    // offered.
    if (*cmp <= 0) return std::optional<Offer>();
    return std::optional<Offer>(Offer{.version = **version,
                                      .date = *date,
                                      .body = *notes,
                                      .url = **url,
                                      .signature = **signature});
}

Status verify_signature(std::string_view pubkey_b64, std::string_view signature_b64,
                        std::string_view data) {
    auto const key = read_public_key(pubkey_b64);
    if (!key) return fail(key.error());
    auto const sig = read_signature(signature_b64);
    if (!sig) return fail(sig.error());
    // Compared first so that a signature made with another key gets its own message instead of a
    // general mismatch.
    if (sig->key_id != key->key_id) {
        return fail(AppError::other("Podpis aktualizacji pochodzi z innego klucza."));
    }
    bool file_ok = false;
    if (sig->algorithm == "ED") {
        // Here the signed message is the 64-byte digest, not the file. If hashing fails, file_ok
        // stays false.
        auto const digest = blake2b512(data);
        file_ok = digest && ed25519_verify(key->key, sig->sig, *digest);
    } else {
        file_ok = ed25519_verify(key->key, sig->sig, data);
    }
    if (!file_ok) return fail(AppError::other("Podpis aktualizacji jest nieprawidłowy."));
    // The message is the 64 signature bytes followed by the trusted comment, which ties the
    // comment to this signature.
    if (!ed25519_verify(key->key, sig->global_sig, sig->sig + sig->trusted_comment)) {
        return fail(AppError::other("Podpis komentarza aktualizacji jest nieprawidłowy."));
    }
    return {};
}

Status install(http::Client const& client, Config const& config, Offer const& offer,
               std::filesystem::path const& target, Progress const& progress,
               std::stop_token stop) {
    // The whole file is held in memory until it is verified.
    std::string data;
    // on_head can answer only with a bool, so the refused status is kept here. It is tested before
    // `end`, so the server's code is reported however the stream ended.
    std::optional<int> refused;
    http::StreamCallbacks const callbacks{
        .on_head =
            [&](http::Head const& head) {
                if (head.status < 200 || head.status > 299) {
                    refused = head.status;
                    return false;
                }
                // The progress callbacks are optional; calling an empty std::function would throw.
                if (progress.started) progress.started(head.content_length);
                return true;
            },
        .on_data =
            [&](std::string_view piece) {
                data.append(piece);
                // Reports the length of this piece, not the running total.
                if (progress.chunk) progress.chunk(piece.size());
                return true;
            },
    };
    auto const end = client.stream({.method = http::Method::Get,
                                    .url = offer.url,
                                    .max_body = config.max_program_bytes,
                                    .https_only = true},
                                   callbacks, stop);
    if (refused) {
        return fail(
            AppError::other(fmt::format("Serwer aktualizacji odpowiedział kodem {}.", *refused)));
    }
    if (!end) return fail(end.error());
    // Cut and Truncated both leave partial data. Testing them before the signature gives the user
    // the real cause instead of a signature error.
    if (*end == http::BodyEnd::Cut)
        return fail(AppError::other("Plik aktualizacji jest zbyt duży."));
    if (*end == http::BodyEnd::Truncated) {
        return fail(AppError::http("pobrany plik aktualizacji jest niepełny"));
    }
    // Signals the end of the download only; verification and replacement can still fail after it.
    if (progress.finished) progress.finished();

    // The target has not been touched so far, so each return above leaves it as it was.
    if (auto verified = verify_signature(config.pubkey, offer.signature, data); !verified) {
        return verified;
    }
    // A correctly signed file of another kind, such as an archive, is still refused.
    if (!is_elf(data)) return fail(AppError::other("Plik aktualizacji nie jest programem."));
    // Last point at which a stop request takes effect; the replacement is not given the token.
    if (stop.stop_requested()) return fail(AppError::other("Instalacja aktualizacji przerwana."));
    if (auto replaced = replace_file(target, data); !replaced) return replaced;
    logger()->info("{} replaced with version {}", target.string(), offer.version);
    return {};
}

}  // namespace nk::platform::updater
