/*
 * Builds ZIP archives byte by byte in memory, so that a test can choose what each header declares.
 * For each entry make_zip compresses the content, or takes the given payload, appends the local
 * header and data to the output, and collects the matching central directory record in a second
 * string. The directory goes after all the entries, followed by the optional zip64 records and the
 * end record, because these hold offsets and sizes known only by then. Compression errors throw.
 */
#include "support/zip_writer.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace nk::test {
namespace {

// Writes the low byte first, as ZIP requires: 0x0304 becomes 04 03. Higher bits are dropped, and
// the wider writers build on this by putting the low half first.
void put16(std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & 0xFFFFFFFF);
    put32(out, v >> 32);
}

std::string xz_stream(std::string const& data) {
    // The bound covers the worst case, so one call is enough; pos then tells how much was really
    // written.
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<std::uint8_t const*>(data.data()), data.size(),
                                reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                                out.size()) != LZMA_OK) {
        throw std::runtime_error("xz encode failed");
    }
    out.resize(pos);
    return out;
}

// ZIP's LZMA: version 2 bytes, properties size 2 bytes, 5 property bytes, raw LZMA1.
std::string zip_lzma(std::string const& data, bool end_marker) {
    lzma_options_lzma opt{};
    // The preset fills the options first and the lines below override parts of it, so this order
    // matters.
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 1U << 20;
    // Plain LZMA1 ends a raw stream with the marker; the extended filter lets this flag decide.
    opt.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    // Both halves with all bits set mean that the uncompressed size is unknown.
    opt.ext_size_low = UINT32_MAX;
    opt.ext_size_high = UINT32_MAX;
    std::array<lzma_filter, 2> filters{{{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}}};
    // The explicit length keeps the final zero byte, which a plain C string would lose. The last
    // two bytes are the properties size, 5, low byte first.
    std::string out = std::string("\x10\x02\x05\x00", 4);
    std::array<std::uint8_t, 5> props{};
    // Properties are those of plain LZMA1.
    lzma_filter plain{LZMA_FILTER_LZMA1, &opt};
    if (lzma_properties_encode(&plain, props.data()) != LZMA_OK) {
        throw std::runtime_error("lzma props failed");
    }
    out.append(reinterpret_cast<char const*>(props.data()), props.size());
    // Leaves room for data that grows when compressed; empty input still gets 1024 bytes.
    std::string body(data.size() + data.size() / 2 + 1024, '\0');
    std::size_t pos = 0;
    if (lzma_raw_buffer_encode(filters.data(), nullptr,
                               reinterpret_cast<std::uint8_t const*>(data.data()), data.size(),
                               reinterpret_cast<std::uint8_t*>(body.data()), &pos,
                               body.size()) != LZMA_OK) {
        throw std::runtime_error("lzma encode failed");
    }
    body.resize(pos);
    return out + body;
}

std::string compress(ZipEntry const& e) {
    // A payload wins over the method, so a known method number can be paired with bytes that do
    // not match it.
    if (e.payload) return *e.payload;
    switch (e.method) {
        case 0:
            return e.content;
        case 8:
            return deflate_raw(e.content);
        case 14:
            return zip_lzma(e.content, (e.flags & 2U) != 0);
        case 93:
            return zstd_frame(e.content);
        case 95:
            return xz_stream(e.content);
        default:
            throw std::runtime_error("zip_writer: a payload is needed for this method");
    }
}

}  // namespace

// Repeats a block of 1013 numbered words and cuts it at exactly `n` bytes. With seed 7 the block
// starts "7:0 7:1 " and is 5981 bytes long, well inside deflate's 32 KiB window, so later copies
// compress to almost nothing.
std::string compressible_text(std::size_t n, int seed) {
    std::string block;
    for (int i = 0; i < 1013; ++i) block += std::to_string(seed) + ":" + std::to_string(i) + " ";
    std::string out;
    out.reserve(n + block.size());
    while (out.size() < n) out += block;
    out.resize(n);
    return out;
}

std::string deflate_raw(std::string const& data) {
    z_stream z{};
    // Negative window bits give a raw stream without zlib's header and checksum, which is the form
    // ZIP stores.
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int const rc = deflate(&z, Z_FINISH);
    // Comes before the result check so that zlib's state is freed when the check throws too.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(z.total_out);
    return out;
}

std::string zstd_frame(std::string const& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t const n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd compress failed");
    out.resize(n);
    return out;
}

std::string make_zip(std::vector<ZipEntry> const& entries, ZipOptions const& options) {
    std::string out;
    std::string dir;
    for (ZipEntry const& e : entries) {
        std::string const data = compress(e);
        // Taken from the content even when a payload is given, so the content must be what the
        // payload unpacks to unless a wrong CRC is wanted.
        auto const crc = e.crc.value_or(
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<Bytef const*>(e.content.data()),
                                             static_cast<uInt>(e.content.size()))));
        std::uint64_t const usize = e.declared_size.value_or(e.content.size());
        std::uint64_t const csize = data.size();
        std::uint64_t const offset = out.size();
        std::uint16_t const version = e.zip64 ? 45 : 20;
        std::string local_extra;
        std::string dir_extra;
        // The extra field is ID 1, a length, then 8-byte values: two sizes (16) in the local
        // header, two sizes and the offset (24) in the directory. The local header keeps the real
        // compressed size; a declared one goes to the directory alone.
        if (e.zip64) {
            put16(local_extra, 1);
            put16(local_extra, 16);
            put64(local_extra, usize);
            put64(local_extra, csize);
            put16(dir_extra, 1);
            put16(dir_extra, 24);
            put64(dir_extra, usize);
            put64(dir_extra, e.declared_compressed_size.value_or(csize));
            put64(dir_extra, e.declared_offset.value_or(offset));
        }
        // Replaces the whole field, including the zip64 values just built.
        if (e.central_extra) dir_extra = *e.central_extra;
        std::uint64_t const dir_csize = e.declared_compressed_size.value_or(csize);
        std::uint64_t const dir_offset_field = e.declared_offset.value_or(offset);
        // All ones in a 32-bit field send the reader to the zip64 extra field for the value.
        auto const small = [&](std::uint64_t v) -> std::uint64_t {
            return e.zip64 ? 0xFFFFFFFF : v;
        };

        put32(out, 0x04034b50);
        put16(out, version);
        put16(out, e.flags);
        put16(out, e.method);
        put32(out, 0x5A210000);  // 2025-01-01 00:00
        put32(out, crc);
        put32(out, small(csize));
        put32(out, small(usize));
        put16(out, e.name.size());
        put16(out, local_extra.size());
        out += e.name;
        out += local_extra;
        out += data;

        put32(dir, 0x02014b50);
        put16(dir, 0x0300 | version);  // made on Unix
        put16(dir, version);
        put16(dir, e.flags);
        put16(dir, e.method);
        put32(dir, 0x5A210000);
        put32(dir, crc);
        put32(dir, small(dir_csize));
        put32(dir, small(usize));
        put16(dir, e.name.size());
        put16(dir, dir_extra.size());
        put16(dir, 0);  // comment
        put16(dir, 0);  // disk
        put16(dir, 0);  // internal attributes
        // The upper half holds the Unix mode: a regular file with permissions 0644.
        put32(dir, 0100644U << 16);
        put32(dir, small(dir_offset_field));
        dir += e.name;
        dir += dir_extra;
    }
    // Must be read before the directory is appended, since it is where the directory starts.
    std::uint64_t const dir_offset = out.size();
    std::uint64_t const count = options.declared_count.value_or(entries.size());
    out += dir;
    if (options.zip64_end) {
        std::uint64_t const record_offset = out.size();
        put32(out, 0x06064b50);
        // The record's size without its first 12 bytes (signature and this field): 56 - 12 = 44.
        put64(out, 44);
        put16(out, 0x032D);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, dir.size());
        put64(out, dir_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_offset);
        put32(out, 1);
    }
    // With zip64 records present, the old fields hold all ones, so the reader must take the
    // counts, size and offset from those records.
    auto const cap16 = [&](std::uint64_t v) { return options.zip64_end ? 0xFFFF : v; };
    auto const cap32 = [&](std::uint64_t v) { return options.zip64_end ? 0xFFFFFFFF : v; };
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, cap16(count));
    put16(out, cap16(count));
    put32(out, cap32(dir.size()));
    put32(out, cap32(dir_offset));
    put16(out, options.comment.size());
    out += options.comment;
    return out;
}

void write_zip(std::filesystem::path const& path, std::vector<ZipEntry> const& entries,
               ZipOptions const& options) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string const bytes = make_zip(entries, options);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers the open as well, since a stream that failed to open stays failed.
    if (!f) throw std::runtime_error("write_zip: cannot write " + path.string());
}

void run_in(std::filesystem::path const& dir, std::string const& command) {
    std::string const line = "cd '" + dir.string() + "' && " + command;
    // A failed assertion returns from this helper alone; the calling test runs on.
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

platform::zip::Expected<platform::zip::Archive> open_zip(std::filesystem::path const& path) {
    auto file = platform::zip::File::open_read(path);
    if (!file) return std::unexpected(file.error());
    return platform::zip::Archive::open(std::move(*file));
}

}  // namespace nk::test
