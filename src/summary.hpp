#pragma once
// Order cards: the PDF the service makes for each order, cached in the data folder.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "platform/error.hpp"

namespace nk::summary {

// The id reduced to its ASCII letters and digits.
[[nodiscard]] std::string sanitize_id(std::string_view order_id);

// The cache file of an order's card, below `data_dir`/summaries. Ids of letters and digits only
// keep their plain name; any other id also carries the first 16 hex digits of its SHA-256, so
// two orders never share a card file.
[[nodiscard]] std::string card_file_name(std::string_view order_id);
[[nodiscard]] std::filesystem::path card_path(std::filesystem::path const& data_dir,
                                              std::string_view order_id);

inline constexpr int kAttempts = 2;
inline constexpr std::chrono::milliseconds kRetryPause{1000};
inline constexpr std::size_t kSnippetBytes = 200;
// A longer reply is refused while it arrives.
inline constexpr std::size_t kMaxCardBytes = std::size_t{64} << 20;

// The card of `order_id` as a file in the cache: the cached file when there is one (unless
// `refresh`), otherwise downloaded (two attempts, `retry_pause` between them), checked and
// written under a temporary name of its own, then renamed into place.
[[nodiscard]] Result<std::filesystem::path> fetch_summary(
    api::ApiClient& api, std::filesystem::path const& data_dir, std::string_view order_id,
    bool refresh, std::chrono::milliseconds retry_pause = kRetryPause);

// One download of "orders/summary/{id}" and the PDF check.
[[nodiscard]] Result<std::string> try_fetch(api::ApiClient& api, std::string_view order_id);

// Success when the body starts with "%PDF-"; otherwise Api "Serwer nie zwrócił poprawnego PDF.
// Odpowiedź: {}" quoting the body's first 200 bytes without control characters.
[[nodiscard]] Status validate_pdf(std::string_view body);

}  // namespace nk::summary
