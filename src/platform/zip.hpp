#pragma once
// Our ZIP reader: the central directory (zip64 included) and each entry's content as a
// stream, CRC-32 checked at its end. Sizes and CRC come from the central directory; the
// local header only tells where the data starts. Every failure carries a text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"

namespace nk::platform::zip {

template <class T>
using Expected = std::expected<T, std::string>;

// An open file, closed with its last owner.
class File {
  public:
    explicit File(int fd) noexcept : fd_(fd) {}
    [[nodiscard]] int get() const { return fd_.get(); }

    // Opens a file for reading; the text carries the system's reason.
    [[nodiscard]] static Expected<File> open_read(std::filesystem::path const& path);

  private:
    Fd fd_;
};

struct Entry {
    // UTF-8: as stored with flag bit 11 (or in the Unicode Path field), otherwise converted
    // from CP437; bytes that are not UTF-8 are replaced by U+FFFD.
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;

    [[nodiscard]] bool is_directory() const;  // the name ends in "/" or "\"
    [[nodiscard]] bool is_encrypted() const { return (flags & 1U) != 0; }
};

// The name as a relative path, or nothing when it holds a NUL, begins at the root, or
// climbs with ".." above its own start ("." does not count).
[[nodiscard]] std::optional<std::string> safe_relative_path(std::string_view name);

// CP437 bytes as UTF-8 (ASCII stays as it is).
[[nodiscard]] std::string cp437_to_utf8(std::string_view bytes);

class Decoder;

// Pull reader of one entry's decompressed content.
class EntryReader {
  public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    // Up to n (> 0) bytes. 0 means the end: the size and the CRC-32 matched the directory.
    // Data beyond the declared size, short data and a CRC mismatch are errors.
    [[nodiscard]] Expected<std::size_t> read(void* buf, std::size_t n);

  private:
    friend class Archive;
    EntryReader(std::shared_ptr<File const> file, std::unique_ptr<Decoder> decoder,
                Entry const& entry);

    std::shared_ptr<File const> file_;
    std::unique_ptr<Decoder> decoder_;
    std::string name_;
    std::uint64_t size_ = 0;
    std::uint32_t expected_crc_ = 0;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
    std::optional<std::string> error_;
};

class Archive {
  public:
    // Reads the central directory of the open file.
    [[nodiscard]] static Expected<Archive> open(File file);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] Entry const& entry(std::size_t index) const { return entries_.at(index); }
    // Refuses encrypted entries and unknown methods; checks where the data lies.
    [[nodiscard]] Expected<EntryReader> open_entry(std::size_t index) const;

  private:
    Archive(std::shared_ptr<File const> file, std::uint64_t file_size, std::vector<Entry> entries)
        : file_(std::move(file)), file_size_(file_size), entries_(std::move(entries)) {}

    std::shared_ptr<File const> file_;
    std::uint64_t file_size_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace nk::platform::zip
