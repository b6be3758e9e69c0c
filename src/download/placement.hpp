#pragma once
// Moving a finished unpacking from the row's own place in the partial folder into the order's
// folder: renames on one file system, so that no file shows there before it is whole. The
// caller first asks whether the unpacking fits the folder (`plan`), then moves it (`move`),
// both within one placing turn, so that two unpackings never interleave in one folder.

#include <filesystem>
#include <set>
#include <string>

#include "platform/error.hpp"

namespace nk::download::placement {

// What moving an unpacked folder into `root`/`name` would do.
struct Plan {
    // False: a name there that the unpacking cannot take (a file where it has a folder or the
    // other way round, or a file of other content that may not be replaced). Nothing moves.
    bool fits = true;
    // The folder is not there yet: the unpacking moves into place as a whole.
    bool whole = false;
    // Files (relative paths) already there with the same content: left as they are.
    std::set<std::string> same;
};

// Compares the unpacked folder `staged` with `root`/`name` without changing either. With
// `replace`, a file there may be replaced by one of other content (the row's own earlier
// unpacking). Symbolic links in the folder are never followed.
[[nodiscard]] Result<Plan> plan(std::filesystem::path const& staged,
                                std::filesystem::path const& root, std::string const& name,
                                bool replace);

// Moves `staged` into `root`/`name` as `plan` found: folders that are not there yet as a whole,
// every other file by itself, replacing a file of the same name. What stays in `staged` is for
// the caller to remove.
[[nodiscard]] Status move(std::filesystem::path const& staged, std::filesystem::path const& root,
                          std::string const& name, Plan const& plan);

}  // namespace nk::download::placement
