/*
 * Fetches an order's PDF card over the API, checks it and keeps it on disk under a name derived
 * from the order id. fetch_summary drives the work: it looks in the cache, calls try_fetch until
 * one reply passes, and writes only a checked body. Replies that are not a PDF become errors
 * carrying a readable excerpt of what the server sent.
 */
#include "summary.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/service.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace nk::summary {
namespace {

namespace crypto = platform::crypto;

// Compares ranges directly, so the result does not depend on the locale as std::isalnum would.
bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The C0 range, DEL and the C1 range.
bool is_control(char32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Decodes `bytes` as UTF-8, one U+FFFD for each maximal ill-formed part (so a character cut at
// the end becomes a single U+FFFD), and drops control characters.
std::string printable_text(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const step = platform::utf8::next(bytes, i);
        if (!step.valid) {
            out += "\xEF\xBF\xBD";
        } else if (!is_control(step.code_point)) {
            platform::utf8::append(out, step.code_point);
        }
        // An ill-formed part is stepped over by its own length too, so decoding resumes right
        // after it.
        i += step.length;
    }
    return out;
}

AppError not_a_pdf(std::string_view body) {
    auto const snippet = printable_text(body.substr(0, kSnippetBytes));
    return AppError::api(fmt::format("Serwer nie zwrócił poprawnego PDF. Odpowiedź: {}", snippet));
}

}  // namespace

std::string sanitize_id(std::string_view order_id) {
    std::string out;
    for (char const c : order_id) {
        if (is_ascii_alnum(c)) out.push_back(c);
    }
    return out;
}

// The length comparison shows whether sanitising removed anything. "AB12" gives "AB12.pdf", while
// "AB-12" and "AB/12" both reduce to "AB12" and are told apart by the hash of the full id. Eight
// hash bytes make the 16 hex digits. An empty id takes the hashed form too.
std::string card_file_name(std::string_view order_id) {
    auto const clean = sanitize_id(order_id);
    if (!order_id.empty() && clean.size() == order_id.size()) return clean + ".pdf";
    return clean + "-" + crypto::hex(crypto::sha256(order_id).substr(0, 8)) + ".pdf";
}

std::filesystem::path card_path(std::filesystem::path const& data_dir, std::string_view order_id) {
    return data_dir / "summaries" / card_file_name(order_id);
}

Status validate_pdf(std::string_view body) {
    if (body.starts_with("%PDF-")) return {};
    return fail(not_a_pdf(body));
}

// Makes a single attempt; repeating is left to fetch_summary.
Result<std::string> try_fetch(api::ApiClient& api, std::string_view order_id) {
    auto doc = api::service::order_card(api, order_id, kMaxCardBytes);
    if (!doc) return fail(doc.error());
    // No card is that large: the reply is refused like any other that is not a card.
    if (doc->cut) return fail(not_a_pdf(doc->bytes));
    if (auto st = validate_pdf(doc->bytes); !st) return fail(st.error());
    return std::move(doc->bytes);
}

Result<std::filesystem::path> fetch_summary(api::ApiClient& api,
                                            std::filesystem::path const& data_dir,
                                            std::string_view order_id, bool refresh,
                                            std::chrono::milliseconds retry_pause) {
    auto const file = card_path(data_dir, order_id);
    if (!refresh) {
        // The error code keeps the check from throwing: a path that cannot be examined counts as
        // not cached and leads to a download.
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) return file;
    }

    // The loop ends either with a body or with the error of the last attempt, so `*last` below is
    // set whenever `body` is not.
    std::optional<AppError> last;
    std::optional<std::string> body;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) std::this_thread::sleep_for(retry_pause);
        auto fetched = try_fetch(api, order_id);
        if (fetched) {
            body = std::move(*fetched);
            break;
        }
        // An expired session is returned at once instead of being retried. Every other failure, a
        // reply that is not a PDF included, uses up an attempt.
        if (fetched.error().is(AppError::Kind::AuthExpired)) return fail(fetched.error());
        platform::log::get("nk_downloader_lib::summary")
            ->warn("Karta {}, próba {}: {}", order_id, attempt, fetched.error().message());
        last = fetched.error();
    }
    if (!body) return fail(*last);

    // A file of its own renamed into place: a reader sees the old card or the whole new one, and
    // two writers never mix their bytes.
    if (auto st = platform::paths::create_private_dirs(file.parent_path()); !st) {
        return fail(st.error());
    }
    if (auto st = platform::files::replace_file(file, *body, 0600); !st) return fail(st.error());
    return file;
}

}  // namespace nk::summary
