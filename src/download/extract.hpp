#pragma once
// Checking and unpacking downloaded ZIP archives, and the rule for safe file names.
// All three are synchronous and blocking; callers run them on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace nk::download::extract {

// On a failure of either operation, `at_fault` (when given) tells whether the archive itself
// is at fault, so that only a fresh download mends it: it is no ZIP, has no entry, an entry
// cannot be opened or decompressed to its CRC-32, or its names cannot be unpacked (a dangerous
// path, a name too long for the file system, names that clash with one another). A failure of
// the disk, or a clash with something that was there before, does not blame it.

// Opens the archive and reads the start of its first entry.
[[nodiscard]] Status validate_zip(std::filesystem::path const& zip_path, bool* at_fault = nullptr);

// Threads that decompress entries while the caller writes them out.
inline constexpr unsigned kExtractThreads = 4;

// Unpacks every entry into one folder below `dest_root`: the archive's own top folder when
// all entries share one, else `folder_name` made safe. Returns that folder. Nothing is
// written outside `dest_root`, no symbolic link below it is followed, no entry takes the place
// of the extraction folder itself, and the pipeline's own names get a leading "_".
// `dest_root` is the caller's own scratch folder (the job's lies in the partial folder, and the
// result moves into place only once it is whole): a file there that this unpacking did not make
// is never replaced, and what a failure leaves is for the caller to remove.
// Up to `threads` threads decompress ahead (none below 2); files, errors and what a failure
// leaves behind do not depend on their number.
[[nodiscard]] Result<std::filesystem::path> extract_zip(std::filesystem::path const& zip_path,
                                                        std::filesystem::path const& dest_root,
                                                        std::string_view folder_name,
                                                        bool* at_fault = nullptr,
                                                        unsigned threads = kExtractThreads);

// Any text as a single file or folder name: control and reserved characters become "_",
// trailing dots and blanks go, and nothing left gives "zamowienie". Idempotent.
[[nodiscard]] std::string sanitize_component(std::string_view text);

}  // namespace nk::download::extract
