#pragma once
// Whole-file replacement that a crash or a failed write never leaves half done, and syncs that
// let written files outlive a power cut.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace nk::platform::files {

// Writes `text` to a new file beside `path`, syncs it, renames it over `path` and syncs the
// folder. The new file gets `mode`, or without it the mode of the file it replaces (0644 when
// there was none). On any failure before the rename `path` is untouched and no temporary file
// stays behind; a failed folder sync after it is only logged, since the new file is already in
// place.
[[nodiscard]] Status replace_file(std::filesystem::path const& path, std::string_view text,
                                  std::optional<mode_t> mode = std::nullopt);

// Puts every change of the file system holding `path` on the disk, the files' data and the
// folders' entries alike: once for many files, where a sync of each file and folder would wait
// for the disk once per file.
[[nodiscard]] Status sync_file_system(std::filesystem::path const& path);

// Starts writing the open file's data to the disk without waiting for it, so that a later sync
// finds it written. Never fails: the sync reports what the disk refused.
void start_writeback(int fd);

}  // namespace nk::platform::files
