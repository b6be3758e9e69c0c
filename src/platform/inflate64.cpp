/*
 * Decodes a Deflate64 stream piece by piece into buffers supplied by the caller. `read` drives a
 * state machine: a block header selects stored bytes or Huffman codes, and the end of a block
 * leads back to the next header or, after the last block, to Done. Input passes through a bit
 * buffer filled by `need` and drained by `take`, while each output byte is also written to a 64
 * KiB circular window from which matches are copied. Window, tables, bit buffer and unfinished
 * copy persist between calls, so output may stop at any byte. The first failure is stored and ends
 * decoding.
 */
#include "platform/inflate64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace nk::platform::zip {
namespace {

constexpr unsigned kTableBits = 15;  // longest code of deflate: one lookup per symbol
constexpr std::size_t kTableSize = std::size_t{1} << kTableBits;
// Must stay a power of two, since positions are reduced with `kWindowMask`, and no smaller than
// 65536, the longest distance the tables below can express.
constexpr std::size_t kWindow = 65536;
constexpr std::size_t kWindowMask = kWindow - 1;
constexpr unsigned kMaxPadBytes = 8;

// Indexed by symbol - 257. Symbol 266 gives index 9: base 13 plus one extra bit, so length 13 or
// 14. The last entry is where Deflate64 departs from Deflate: base 3 with 16 extra bits, for
// lengths 3 to 65538.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Indexed by distance symbol. Symbol 5 has base 7 and one extra bit, so distance 7 or 8; symbol 31
// has base 49153 and 14 extra bits, ending at exactly 65536.
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which a dynamic block sends the lengths of its code-length code; a header may stop
// early, and the lengths it leaves out stay 0.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Fills a one-level lookup table (index: the next 15 input bits) from code lengths.
// An entry is symbol << 4 | length; 0 marks a bit pattern that no code starts with.
bool build_table(std::uint8_t const* lengths, unsigned count, std::vector<std::uint16_t>& table) {
    // Each length must be at most 15 and `table` must already have `kTableSize` entries.
    std::array<unsigned, 16> per_length{};
    for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
    // Symbols of length 0 have no code; counting them would shift the first code of each length.
    per_length[0] = 0;
    // `left` counts the codes still free at the current length. Three codes of length 1 give 2 - 3
    // = -1 and are refused; a set that leaves codes free is accepted, and its unused patterns stay
    // 0 in the table.
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
        left <<= 1;
        left -= static_cast<int>(per_length[len]);
        if (left < 0) return false;  // over-subscribed
    }
    // Canonical codes: the first code of each length follows from the counts of shorter ones.
    // Lengths {2, 1, 3, 3} start at 0, 2 and 6, giving the symbols the codes 10, 0, 110 and 111.
    std::array<unsigned, 16> next{};
    unsigned code = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        code = (code + per_length[len - 1]) << 1;
        next[len] = code;
    }
    std::fill(table.begin(), table.end(), std::uint16_t{0});
    for (unsigned s = 0; s < count; ++s) {
        unsigned const len = lengths[s];
        if (len == 0) continue;
        unsigned c = next[len]++;
        // Huffman codes arrive with their highest bit first, but the buffer is read from its
        // lowest bit, so the index is the reversed code.
        unsigned rev = 0;
        for (unsigned i = 0; i < len; ++i) {
            rev = (rev << 1) | (c & 1U);
            c >>= 1;
        }
        auto const entry = static_cast<std::uint16_t>((s << 4) | len);
        // Bits above the code belong to whatever follows, so every index ending in it gets the
        // entry: code 110 reverses to 3 and fills 3, 11, 19 and so on.
        for (std::size_t i = rev; i < kTableSize; i += std::size_t{1} << len) table[i] = entry;
    }
    return true;
}

}  // namespace

Inflate64::Inflate64(Input& in) : in_(in), window_(kWindow), lit_(kTableSize), dist_(kTableSize) {}

// Returns false so that a bool method can record the error and leave in one statement.
bool Inflate64::fail(std::string text) {
    error_ = std::move(text);
    state_ = State::Failed;
    return false;
}

// Makes `count` (<= 32) bits available. Past the end of the input zero bits are added so
// that a table lookup may peek; consuming them is caught in take().
bool Inflate64::need(unsigned count) {
    while (bitcount_ < count) {
        if (in_.available() == 0) {
            auto const more = in_.fill();
            if (!more) return fail(more.error());
            if (!*more) {
                if (padbits_ >= kMaxPadBytes * 8) return fail("ucięte dane skompresowane");
                // Padding sits above all real bits. It has been consumed once `bitcount_` drops
                // below `padbits_`, which is the test the callers make.
                padbits_ += 8;
                bitcount_ += 8;
                continue;
            }
        }
        // New bytes go above the bits already held. They leave `in_` here, so `in_` can be ahead
        // of the bits decoded so far.
        bitbuf_ |= std::uint64_t{*in_.data()} << bitcount_;
        in_.consume(1);
        bitcount_ += 8;
    }
    return true;
}

// Does no checks of its own: `need` must have supplied the bits. A count of 0 yields 0 and changes
// nothing.
std::uint32_t Inflate64::take(unsigned count) {
    auto const v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << count) - 1));
    bitbuf_ >>= count;
    bitcount_ -= count;
    return v;
}

bool Inflate64::bits(unsigned count, std::uint32_t& value) {
    if (!need(count)) return false;
    value = take(count);
    if (bitcount_ < padbits_) return fail("ucięte dane skompresowane");
    return true;
}

// Peeks 15 bits even when the code is shorter. With 7 real bits left, one padding byte makes 15; a
// 7-bit code leaves 8, equal to `padbits_`, and passes, while an 8-bit code leaves 7 and fails.
bool Inflate64::decode(std::vector<std::uint16_t> const& table, unsigned& symbol) {
    if (!need(kTableBits)) return false;
    std::uint16_t const entry = table[bitbuf_ & (kTableSize - 1)];
    unsigned const len = entry & 15U;
    if (len == 0) return fail("nieprawidłowy kod Huffmana w danych Deflate64");
    take(len);
    if (bitcount_ < padbits_) return fail("ucięte dane skompresowane");
    symbol = entry >> 4;
    return true;
}

// All 288 literal/length codes are needed to assign the right code values, although `read` rejects
// symbols 286 and 287.
bool Inflate64::fixed_tables() {
    std::array<std::uint8_t, 288> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    build_table(lengths.data(), 288, lit_);
    std::array<std::uint8_t, 32> dist{};
    dist.fill(5);
    build_table(dist.data(), 32, dist_);
    return true;
}

bool Inflate64::dynamic_tables() {
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!bits(5, hlit) || !bits(5, hdist) || !bits(4, hclen)) return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    std::array<std::uint8_t, 19> cl{};
    for (unsigned i = 0; i < hclen; ++i) {
        std::uint32_t v = 0;
        if (!bits(3, v)) return false;
        cl[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
    }
    // The code-length code is decoded through the distance table, which is rebuilt below.
    if (!build_table(cl.data(), 19, dist_)) return fail("nieprawidłowy nagłówek bloku Deflate64");
    // Large enough for the greatest counts the header can express: 257 + 31 literal/length and 1 +
    // 31 distance lengths.
    std::array<std::uint8_t, 288 + 32> lengths{};
    unsigned const total = hlit + hdist;
    unsigned i = 0;
    // Both sets of lengths form one sequence, so a repeat may run from the first into the second.
    while (i < total) {
        unsigned sym = 0;
        if (!decode(dist_, sym)) return false;
        if (sym < 16) {
            lengths[i++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 write runs of zeros, 3 to
        // 10 and 11 to 138 long.
        std::uint32_t repeat = 0;
        std::uint8_t value = 0;
        if (sym == 16) {
            if (i == 0) return fail("nieprawidłowy nagłówek bloku Deflate64");
            value = lengths[i - 1];
            if (!bits(2, repeat)) return false;
            repeat += 3;
        } else if (sym == 17) {
            if (!bits(3, repeat)) return false;
            repeat += 3;
        } else {
            if (!bits(7, repeat)) return false;
            repeat += 11;
        }
        if (i + repeat > total) return fail("nieprawidłowy nagłówek bloku Deflate64");
        std::fill_n(lengths.begin() + i, repeat, value);
        i += repeat;
    }
    // Symbol 256 is the only way out of a Huffman block, so a table without it could never end
    // one.
    if (lengths[256] == 0) return fail("brak kodu końca bloku Deflate64");
    if (!build_table(lengths.data(), hlit, lit_) ||
        !build_table(lengths.data() + hlit, hdist, dist_)) {
        return fail("nieprawidłowe kody Huffmana Deflate64");
    }
    return true;
}

bool Inflate64::block_header() {
    std::uint32_t final_bit = 0, type = 0;
    if (!bits(1, final_bit) || !bits(2, type)) return false;
    last_block_ = final_bit != 0;
    switch (type) {
        case 0: {
            // Input and padding enter as whole bytes, so the remainder modulo 8 is the unread part
            // of the current byte: with 21 bits held, 5 are dropped and 16 stay.
            take(bitcount_ % 8);  // stored blocks start on a byte boundary
            std::uint32_t len = 0, nlen = 0;
            if (!bits(16, len) || !bits(16, nlen)) return false;
            // The second field is the one's complement of the first: length 5 comes with 0xFFFA. A
            // length of 0 is valid.
            if ((len ^ 0xFFFFU) != nlen) return fail("nieprawidłowa długość bloku Deflate64");
            stored_left_ = len;
            state_ = State::Stored;
            return true;
        }
        case 1:
            fixed_tables();
            state_ = State::Huffman;
            return true;
        case 2:
            if (!dynamic_tables()) return false;
            state_ = State::Huffman;
            return true;
        default:
            return fail("nieprawidłowy typ bloku Deflate64");
    }
}

bool Inflate64::stored_bytes(std::uint8_t* out, std::size_t n, std::size_t& produced) {
    // Whole bytes still held in the bit buffer come first.
    while (stored_left_ > 0 && produced < n && bitcount_ >= 8 + padbits_) {
        auto const b = static_cast<std::uint8_t>(take(8));
        out[produced++] = b;
        window_[total_++ & kWindowMask] = b;
        --stored_left_;
    }
    if (stored_left_ == 0 || produced == n) return true;
    if (bitcount_ > padbits_) return fail("ucięte dane skompresowane");
    // Reads straight into the caller's buffer, never beyond the block. A short read is fine,
    // because `read` calls again while room and stored bytes remain.
    auto const got =
        in_.read_some(out + produced, std::min<std::size_t>(n - produced, stored_left_));
    if (!got) return fail(got.error());
    if (*got == 0) return fail("ucięte dane skompresowane");
    // Later blocks may refer back to stored data, so it has to enter the window too.
    for (std::size_t k = 0; k < *got; ++k) window_[(total_ + k) & kWindowMask] = out[produced + k];
    total_ += *got;
    produced += *got;
    stored_left_ -= static_cast<std::uint32_t>(*got);
    return true;
}

std::expected<Inflate64::Chunk, std::string> Inflate64::read(std::uint8_t* out, std::size_t n) {
    std::size_t produced = 0;
    while (produced < n) {
        // Finishes a pending match before decoding anything else; a match longer than the
        // remaining room resumes here on the next call.
        if (copy_left_ > 0) {
            std::size_t const k = std::min<std::size_t>(copy_left_, n - produced);
            std::size_t from = total_ - copy_dist_;
            // Byte by byte because source and destination may overlap: distance 1 with length 5
            // repeats the last byte five times. At distance 65536 both share a slot, which is read
            // before it is overwritten.
            for (std::size_t i = 0; i < k; ++i) {
                std::uint8_t const b = window_[from++ & kWindowMask];
                out[produced++] = b;
                window_[total_++ & kWindowMask] = b;
            }
            copy_left_ -= static_cast<std::uint32_t>(k);
            continue;
        }
        switch (state_) {
            case State::Failed:
                return std::unexpected(error_);
            case State::Done:
                return Chunk{produced, true};
            case State::Header:
                // `last_block_` still describes the block just finished, so it must be tested
                // before `block_header` replaces it.
                if (last_block_) {
                    state_ = State::Done;
                    continue;
                }
                if (!block_header()) return std::unexpected(error_);
                continue;
            case State::Stored:
                if (stored_left_ == 0) {
                    state_ = State::Header;
                    continue;
                }
                if (!stored_bytes(out, n, produced)) return std::unexpected(error_);
                continue;
            case State::Huffman:
                break;
        }
        // Literals go straight out; the loop stays here while there is room.
        unsigned sym = 0;
        if (!decode(lit_, sym)) return std::unexpected(error_);
        if (sym < 256) {
            auto const b = static_cast<std::uint8_t>(sym);
            out[produced++] = b;
            window_[total_++ & kWindowMask] = b;
            continue;
        }
        if (sym == 256) {
            state_ = State::Header;
            continue;
        }
        unsigned const li = sym - 257;
        if (li >= kLengthBase.size()) {
            fail("nieprawidłowy kod długości Deflate64");
            return std::unexpected(error_);
        }
        std::uint32_t extra = 0;
        if (!bits(kLengthExtra[li], extra)) return std::unexpected(error_);
        std::uint32_t const length = kLengthBase[li] + extra;
        unsigned dsym = 0;
        if (!decode(dist_, dsym)) return std::unexpected(error_);
        if (dsym >= kDistBase.size()) {
            fail("nieprawidłowy kod odległości Deflate64");
            return std::unexpected(error_);
        }
        if (!bits(kDistExtra[dsym], extra)) return std::unexpected(error_);
        std::uint32_t const dist = kDistBase[dsym] + extra;
        // `total_` counts output across all blocks, so a match may reach into earlier blocks but
        // not before the first byte produced.
        if (dist > total_) {
            fail("odległość Deflate64 sięga przed początek danych");
            return std::unexpected(error_);
        }
        copy_left_ = length;
        copy_dist_ = dist;
    }
    // A buffer filled by the last data byte usually returns false here, as the end of the block is
    // not yet decoded; the next call with room then reports the end, possibly with 0 bytes.
    return Chunk{produced, state_ == State::Done && copy_left_ == 0};
}

}  // namespace nk::platform::zip
