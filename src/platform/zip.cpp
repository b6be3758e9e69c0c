#include "platform/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/utf8.hpp"
#include "platform/zip_codecs.hpp"
#include "platform/zip_input.hpp"

namespace nk::platform::zip {
namespace {

constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kDirBuffer = 64 * 1024;
constexpr std::size_t kDataBuffer = 256 * 1024;

constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::uint16_t u16(std::uint8_t const* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(std::uint8_t const* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
std::uint64_t u64(std::uint8_t const* p) {
    return u32(p) | std::uint64_t{u32(p + 4)} << 32;
}

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

// a + b <= limit without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    return a <= limit && b <= limit - a;
}

struct DirectoryEnd {
    std::uint64_t entries = 0;
    std::uint64_t dir_size = 0;
    std::uint64_t dir_offset = 0;
    std::uint64_t dir_limit = 0;  // where the central directory must end at the latest
};

Expected<DirectoryEnd> find_directory_end(int fd, std::uint64_t file_size) {
    if (file_size < kEocdSize) return failure("plik jest za krótki, by być archiwum ZIP");
    std::uint64_t const tail_len = std::min<std::uint64_t>(file_size, kEocdSize + kMaxComment);
    std::uint64_t const tail_start = file_size - tail_len;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_len));
    if (auto r = pread_exact(fd, tail.data(), tail.size(), tail_start); !r)
        return failure(r.error());

    // The last record whose comment fits in the file wins.
    std::optional<std::size_t> at;
    for (std::size_t i = tail.size() - kEocdSize + 1; i-- > 0;) {
        if (u32(&tail[i]) != kEocdSig) continue;
        if (i + kEocdSize + u16(&tail[i + 20]) <= tail.size()) {
            at = i;
            break;
        }
    }
    if (!at) return failure("nie znaleziono końca katalogu centralnego");
    std::uint8_t const* e = &tail[*at];
    std::uint64_t const eocd_offset = tail_start + *at;
    if (u16(e + 4) != 0 || u16(e + 6) != 0) {
        // 0xFFFF stands for "see the zip64 record".
        if (!(u16(e + 4) == 0xFFFF && u16(e + 6) == 0xFFFF)) {
            return failure("archiwa wieloczęściowe nie są obsługiwane");
        }
    }
    DirectoryEnd end;
    end.entries = u16(e + 10);
    end.dir_size = u32(e + 12);
    end.dir_offset = u32(e + 16);
    end.dir_limit = eocd_offset;

    if (eocd_offset >= kZip64LocatorSize) {
        std::array<std::uint8_t, kZip64LocatorSize> loc{};
        std::uint64_t const loc_offset = eocd_offset - kZip64LocatorSize;
        if (auto r = pread_exact(fd, loc.data(), loc.size(), loc_offset); !r)
            return failure(r.error());
        if (u32(loc.data()) == kZip64LocatorSig) {
            std::uint64_t const rec_offset = u64(&loc[8]);
            if (u32(&loc[4]) != 0 || u32(&loc[16]) > 1) {
                return failure("archiwa wieloczęściowe nie są obsługiwane");
            }
            if (!fits(rec_offset, kZip64EocdSize, loc_offset)) {
                return failure("uszkodzony rekord zip64 końca katalogu centralnego");
            }
            std::array<std::uint8_t, kZip64EocdSize> rec{};
            if (auto r = pread_exact(fd, rec.data(), rec.size(), rec_offset); !r) {
                return failure(r.error());
            }
            if (u32(rec.data()) != kZip64EocdSig) {
                return failure("uszkodzony rekord zip64 końca katalogu centralnego");
            }
            if (u32(&rec[16]) != 0 || u32(&rec[20]) != 0) {
                return failure("archiwa wieloczęściowe nie są obsługiwane");
            }
            end.entries = u64(&rec[32]);
            end.dir_size = u64(&rec[40]);
            end.dir_offset = u64(&rec[48]);
            end.dir_limit = rec_offset;
        }
    }
    if (!fits(end.dir_offset, end.dir_size, end.dir_limit)) {
        return failure("katalog centralny wykracza poza plik");
    }
    if (end.entries > end.dir_size / kCentralSize) {
        return failure("liczba wpisów nie mieści się w katalogu centralnym");
    }
    return end;
}

// Walks the records of an extra field in order until `visit(id, data, len)` returns true. A
// record that runs past the field's end ends the walk.
template <class Visit>
void walk_extra(std::vector<std::uint8_t> const& extra, Visit&& visit) {
    std::size_t p = 0;
    while (p + 4 <= extra.size()) {
        std::uint16_t const id = u16(&extra[p]);
        std::size_t const len = u16(&extra[p + 2]);
        p += 4;
        if (p + len > extra.size()) return;
        if (visit(id, extra.data() + p, len)) return;
        p += len;
    }
}

// The zip64 extended information field holds, in this order, each of the four values whose
// 32-bit (or 16-bit) field is saturated.
Expected<void> apply_zip64(Entry& entry, std::vector<std::uint8_t> const& extra, bool need_usize,
                           bool need_csize, bool need_offset) {
    bool complete = false;
    walk_extra(extra, [&](std::uint16_t id, std::uint8_t const* data, std::size_t len) {
        if (id != 0x0001) return false;
        std::size_t q = 0;
        auto take = [&](std::uint64_t& field) {
            if (q + 8 > len) return false;
            field = u64(data + q);
            q += 8;
            return true;
        };
        complete = (!need_usize || take(entry.uncompressed_size)) &&
                   (!need_csize || take(entry.compressed_size)) &&
                   (!need_offset || take(entry.local_header_offset));
        return true;
    });
    if (complete) return {};
    return failure(fmt::format("brak pola zip64 wpisu {}", entry.name));
}

// The Unicode Path extra field (0x7075) that Info-ZIP writes beside a name stored without the
// UTF-8 flag: version 1, the CRC-32 of the header's name, then the name in UTF-8. It counts
// only while that CRC still matches the header's name (a tool that renamed the entry without
// updating the field leaves a stale one).
std::optional<std::string> unicode_path(std::vector<std::uint8_t> const& extra,
                                        std::string const& raw_name) {
    std::optional<std::string> name;
    walk_extra(extra, [&](std::uint16_t id, std::uint8_t const* data, std::size_t len) {
        if (id != 0x7075 || len < 5 || data[0] != 1) return false;
        auto const crc =
            static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<Bytef const*>(raw_name.data()),
                                               static_cast<uInt>(raw_name.size())));
        if (u32(data + 1) == crc) name.emplace(reinterpret_cast<char const*>(data + 5), len - 5);
        return true;
    });
    return name;
}

Expected<std::vector<Entry>> read_directory(int fd, DirectoryEnd const& end) {
    Input dir(fd, end.dir_offset, end.dir_size, kDirBuffer);
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end.entries, 4096)));
    std::array<std::uint8_t, kCentralSize> h{};
    std::vector<std::uint8_t> extra;
    for (std::uint64_t i = 0; i < end.entries; ++i) {
        if (!dir.read_exact(h.data(), h.size())) return failure("ucięty katalog centralny");
        if (u32(h.data()) != kCentralSig) {
            return failure(
                fmt::format("uszkodzony nagłówek wpisu nr {} w katalogu centralnym", i + 1));
        }
        Entry entry;
        entry.flags = u16(&h[8]);
        entry.method = u16(&h[10]);
        entry.crc32 = u32(&h[16]);
        entry.compressed_size = u32(&h[20]);
        entry.uncompressed_size = u32(&h[24]);
        std::size_t const name_len = u16(&h[28]);
        std::size_t const extra_len = u16(&h[30]);
        std::size_t const comment_len = u16(&h[32]);
        entry.local_header_offset = u32(&h[42]);
        std::string raw(name_len, '\0');
        extra.resize(extra_len);
        if (!dir.read_exact(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()) ||
            !dir.read_exact(extra.data(), extra.size()) || !dir.skip(comment_len)) {
            return failure("ucięty katalog centralny");
        }
        if ((entry.flags & (1U << 11)) != 0) {
            entry.name = std::move(raw);
        } else if (auto unicode = unicode_path(extra, raw)) {
            entry.name = std::move(*unicode);
        } else {
            entry.name = cp437_to_utf8(raw);
        }
        // A name that is not the UTF-8 it claims is unpacked under the name it is shown by.
        if (!utf8::is_valid(entry.name)) entry.name = utf8::lossy(entry.name);
        bool const need_usize = entry.uncompressed_size == 0xFFFFFFFF;
        bool const need_csize = entry.compressed_size == 0xFFFFFFFF;
        bool const need_offset = entry.local_header_offset == 0xFFFFFFFF;
        if (need_usize || need_csize || need_offset) {
            if (auto r = apply_zip64(entry, extra, need_usize, need_csize, need_offset); !r) {
                return failure(r.error());
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Entries whose bytes overlap another entry's unpack the same data again and again (a ZIP
// bomb): each entry's local header and data must lie apart from every other entry's. An entry
// whose local header cannot be read is left to `open_entry`, which refuses it.
Expected<void> check_apart(int fd, std::uint64_t file_size, std::vector<Entry> const& entries) {
    struct Span {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        std::size_t index = 0;
    };
    constexpr auto kNoEnd = std::numeric_limits<std::uint64_t>::max();
    std::vector<Span> spans;
    spans.reserve(entries.size());
    std::array<std::uint8_t, kLocalSize> h{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry const& entry = entries[i];
        if (!fits(entry.local_header_offset, kLocalSize, file_size)) continue;
        if (!pread_exact(fd, h.data(), h.size(), entry.local_header_offset)) continue;
        if (u32(h.data()) != kLocalSig) continue;
        std::uint64_t const data =
            entry.local_header_offset + kLocalSize + u16(&h[26]) + u16(&h[28]);
        std::uint64_t const end =
            fits(data, entry.compressed_size, kNoEnd) ? data + entry.compressed_size : kNoEnd;
        spans.push_back({entry.local_header_offset, end, i});
    }
    std::sort(spans.begin(), spans.end(),
              [](Span const& a, Span const& b) { return a.begin < b.begin; });
    Span const* reach = nullptr;  // the span reaching furthest so far
    for (Span const& span : spans) {
        if (reach != nullptr && span.begin < reach->end) {
            return failure(fmt::format("dane wpisów {} i {} nachodzą na siebie",
                                       entries[reach->index].name, entries[span.index].name));
        }
        if (reach == nullptr || span.end > reach->end) reach = &span;
    }
    return {};
}

std::string describe(Entry const& entry, std::string_view what) {
    return fmt::format("{} (wpis {})", what, entry.name);
}

}  // namespace

Expected<File> File::open_read(std::filesystem::path const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(errno_text(path.string(), errno));
    return File(fd);
}

bool Entry::is_directory() const {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::optional<std::string> safe_relative_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;
    long depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t const slash = std::min(name.find('/', start), name.size());
        std::string_view const part = name.substr(start, slash - start);
        if (part == "..") {
            if (--depth < 0) return std::nullopt;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = slash + 1;
    }
    return std::string(name);
}

std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char const c : bytes) {
        auto const b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
            continue;
        }
        utf8::append(out, kCp437High[b - 0x80]);
    }
    return out;
}

Expected<Archive> Archive::open(File file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return failure(errno_text("błąd odczytu pliku", errno));
    }
    if (!S_ISREG(st.st_mode)) return failure("to nie jest zwykły plik");
    auto const file_size = static_cast<std::uint64_t>(st.st_size);
    auto const end = find_directory_end(file.get(), file_size);
    if (!end) return failure(end.error());
    auto entries = read_directory(file.get(), *end);
    if (!entries) return failure(entries.error());
    if (auto apart = check_apart(file.get(), file_size, *entries); !apart) {
        return failure(apart.error());
    }
    return Archive(std::make_shared<File const>(std::move(file)), file_size, std::move(*entries));
}

Expected<EntryReader> Archive::open_entry(std::size_t index) const {
    if (index >= entries_.size()) return failure("nie ma wpisu o takim numerze");
    Entry const& entry = entries_[index];
    if (entry.is_encrypted()) return failure(describe(entry, "wpis jest zaszyfrowany"));
    if (!is_supported_method(entry.method)) {
        return failure(
            describe(entry, fmt::format("nieobsługiwana metoda kompresji {}", entry.method)));
    }
    if (!fits(entry.local_header_offset, kLocalSize, file_size_)) {
        return failure(describe(entry, "nagłówek lokalny wykracza poza plik"));
    }
    std::array<std::uint8_t, kLocalSize> h{};
    if (auto r = pread_exact(file_->get(), h.data(), h.size(), entry.local_header_offset); !r) {
        return failure(describe(entry, r.error()));
    }
    if (u32(h.data()) != kLocalSig) return failure(describe(entry, "uszkodzony nagłówek lokalny"));
    std::uint64_t const data_start =
        entry.local_header_offset + kLocalSize + u16(&h[26]) + u16(&h[28]);
    if (!fits(data_start, entry.compressed_size, file_size_)) {
        return failure(describe(entry, "dane wpisu wykraczają poza plik"));
    }
    if (entry.method == 0 && entry.compressed_size != entry.uncompressed_size) {
        return failure(describe(entry, "niezgodne rozmiary wpisu bez kompresji"));
    }
    auto input =
        std::make_unique<Input>(file_->get(), data_start, entry.compressed_size, kDataBuffer);
    DecoderSpec const spec{entry.method, entry.uncompressed_size, (entry.flags & 2U) != 0};
    auto decoder = make_decoder(spec, std::move(input));
    if (!decoder) return failure(describe(entry, decoder.error()));
    return EntryReader(file_, std::move(*decoder), entry);
}

EntryReader::EntryReader(std::shared_ptr<File const> file, std::unique_ptr<Decoder> decoder,
                         Entry const& entry)
    : file_(std::move(file)),
      decoder_(std::move(decoder)),
      name_(entry.name),
      size_(entry.uncompressed_size),
      expected_crc_(entry.crc32) {}

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Expected<std::size_t> EntryReader::read(void* buf, std::size_t n) {
    if (error_) return failure(*error_);
    if (done_ || n == 0) return 0;
    auto const fail_with = [this](std::string_view what) {
        error_ = fmt::format("{} (wpis {})", what, name_);
        return failure(*error_);
    };
    auto* const out = static_cast<std::uint8_t*>(buf);
    // Past the declared size one byte is asked for: any byte there is a lie of the directory.
    std::size_t const want =
        produced_ < size_ ? static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - produced_))
                          : 1;
    auto chunk = decoder_->read(out, want);
    if (!chunk) return fail_with(chunk.error());
    if (chunk->bytes == 0 && !chunk->end) return fail_with("dekompresja utknęła");
    produced_ += chunk->bytes;
    if (produced_ > size_) return fail_with("dane są dłuższe niż rozmiar zapisany w archiwum");
    std::size_t done_bytes = 0;
    while (done_bytes < chunk->bytes) {
        auto const step =
            static_cast<uInt>(std::min<std::size_t>(chunk->bytes - done_bytes, 1U << 30));
        crc_ = static_cast<std::uint32_t>(::crc32(crc_, out + done_bytes, step));
        done_bytes += step;
    }
    if (chunk->end) {
        if (produced_ != size_) return fail_with("dane są krótsze niż rozmiar zapisany w archiwum");
        if (crc_ != expected_crc_) return fail_with("niezgodna suma kontrolna CRC-32");
        done_ = true;
        decoder_.reset();
    }
    return chunk->bytes;
}

}  // namespace nk::platform::zip
