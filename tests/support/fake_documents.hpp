#pragma once
// Small real documents for the fake service: stored (uncompressed) ZIP archives and one-page
// PDF cards.

#include <string>
#include <utility>
#include <vector>

namespace nk::test {

struct StoredEntry {
    std::string name;  // "folder/photo.jpg"; a trailing "/" makes a folder entry
    std::string data;
};

// A ZIP archive with every entry stored, CRC-32 filled in.
[[nodiscard]] std::string make_stored_zip(std::vector<StoredEntry> const& entries);

// A valid one-page PDF showing `lines` (UTF-8; Latin-1 and the Polish letters) in Helvetica.
[[nodiscard]] std::string make_pdf(std::vector<std::string> const& lines);

}  // namespace nk::test
