#pragma once
// Names the pipeline itself uses inside the download folder. Nothing of an order may take
// them: the partial cleanup sweeps the one, and the folder probe writes and deletes the other.

#include <string>
#include <string_view>

namespace nk::download {

inline constexpr char const* kPartialDir = ".nk-partial";
inline constexpr char const* kProbeFile = ".nk-write-test";
// The start of a row's unpacking folder inside the partial folder.
inline constexpr char const* kUnpackPrefix = "unpack-";
// What a partial download's name adds to its archive's.
inline constexpr std::string_view kPartSuffix = ".part";

// `name`, with a leading "_" when it is one of the pipeline's own names.
[[nodiscard]] inline std::string not_own_name(std::string name) {
    if (name == kPartialDir || name == kProbeFile) name.insert(0, "_");
    return name;
}

}  // namespace nk::download
