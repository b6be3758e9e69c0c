#pragma once
// A small ZIP writer for tests: methods no tool here writes (Zstandard, LZMA without end
// marker) and archives that lie (bad CRCs, wrong sizes, zip64 fields, flags, methods). Also
// archives made by other tools, and the reader opened on an archive file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/zip.hpp"

namespace nk::test {

struct ZipEntry {
    std::string name;
    std::string content;  // what the entry unpacks to
    // 0 stored, 8 deflate, 14 LZMA (flag bit 1 set: with end marker), 93 Zstandard, 95 XZ.
    // Any other method needs `payload`.
    std::uint16_t method = 0;
    std::uint16_t flags = 0;                     // general-purpose flags
    std::optional<std::string> payload;          // compressed bytes written as given
    std::optional<std::uint32_t> crc;            // CRC-32 declared instead of the real one
    std::optional<std::uint64_t> declared_size;  // uncompressed size declared instead
    bool zip64 = false;                          // sizes and offset only in a zip64 extra field
    // Lies of the central directory: the compressed size, the local header's offset, and
    // the whole extra field.
    std::optional<std::uint64_t> declared_compressed_size;
    std::optional<std::uint64_t> declared_offset;
    std::optional<std::string> central_extra;
};

struct ZipOptions {
    bool zip64_end = false;                       // zip64 end record and locator
    std::optional<std::uint64_t> declared_count;  // entry count declared instead
    std::string comment;
};

// The whole archive in memory; test archives are small.
[[nodiscard]] std::string make_zip(std::vector<ZipEntry> const& entries,
                                   ZipOptions const& options = {});
void write_zip(std::filesystem::path const& path, std::vector<ZipEntry> const& entries,
               ZipOptions const& options = {});

// Text of `n` bytes that deflate takes to a small fraction, different for each seed.
[[nodiscard]] std::string compressible_text(std::size_t n, int seed);

// Compressed forms, for payloads built by hand.
[[nodiscard]] std::string deflate_raw(std::string const& data);
[[nodiscard]] std::string zstd_frame(std::string const& data);

// Runs a shell command (another tool making an archive) inside `dir`; failing fails the test.
void run_in(std::filesystem::path const& dir, std::string const& command);

[[nodiscard]] platform::zip::Expected<platform::zip::Archive> open_zip(
    std::filesystem::path const& path);

}  // namespace nk::test
