#pragma once
// The names a file job gives things: the archive's file name and the unpacking's fallback
// folder in the download folder, and the service's redirect path of an archive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/orders_repo.hpp"

namespace nk::download::names {

using db::orders_repo::OrderBasic;

// The longest file name the file systems here take, in bytes.
inline constexpr std::size_t kNameMax = 255;

// `base` followed by `suffix`, `base` cut on a character boundary so that the whole fits in
// `max` bytes.
[[nodiscard]] std::string fit(std::string_view base, std::string_view suffix,
                              std::size_t max = kNameMax);

// `extract::sanitize_component`, made sure to be one plain name inside the download folder:
// never "." or "..", never a separator, never one of the pipeline's own entries, never longer
// than `max` bytes (cut before its last `keep` bytes, which tell names apart).
[[nodiscard]] std::string safe_component(std::string_view text, std::size_t keep = 0,
                                         std::size_t max = kNameMax);
// The archive's file name in the download folder.
[[nodiscard]] std::string zip_file_name(OrderBasic const& basic, std::int64_t cart);
// The folder name the unpacking falls back to when the archive has no single top folder.
[[nodiscard]] std::string extraction_folder_name(OrderBasic const& basic, std::int64_t cart);
// The row's own folder inside the partial folder, where its archive is unpacked before it moves
// into place: the same for every attempt of the row, and one plain name whatever the id.
[[nodiscard]] std::string unpack_folder_name(std::string_view order_id, std::int64_t cart);
// A path as the events and the store show it: valid UTF-8, ill-formed bytes replaced.
[[nodiscard]] std::string path_text(std::filesystem::path const& path);

}  // namespace nk::download::names
