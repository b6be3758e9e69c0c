#pragma once
// Order cards: the PDF the service makes for each order, cached in the data folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace nk::summary {

// The id reduced to its ASCII letters and digits.
[[nodiscard]] std::string sanitize_id(std::string_view order_id);

// The cache file of an order's card, below `data_dir`/summaries. Ids of letters and digits only
// keep their plain name; any other id also carries the first 16 hex digits of its SHA-256, so
// two orders never share a card file.
[[nodiscard]] std::string card_file_name(std::string_view order_id);
[[nodiscard]] std::filesystem::path card_path(std::filesystem::path const& data_dir,
                                              std::string_view order_id);

}  // namespace nk::summary
