#pragma once
// Our Deflate64 inflater ("enhanced deflate", ZIP method 9). No common C library reads it.
// It differs from deflate in three places: a 64 KiB window, length code 285 meaning
// base 3 plus 16 extra bits, and distance codes 30 and 31 (up to 65536 back).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/zip_input.hpp"

namespace nk::platform::zip {

class Inflate64 {
  public:
    explicit Inflate64(Input& in);

    struct Chunk {
        std::size_t bytes = 0;
        bool end = false;  // the final block has been decoded completely
    };
    // Decodes up to n bytes. Returns at least one byte unless the stream ended.
    [[nodiscard]] std::expected<Chunk, std::string> read(std::uint8_t* out, std::size_t n);

  private:
    enum class State { Header, Stored, Huffman, Done, Failed };

    bool need(unsigned count);
    std::uint32_t take(unsigned count);
    bool bits(unsigned count, std::uint32_t& value);
    bool decode(std::vector<std::uint16_t> const& table, unsigned& symbol);
    bool block_header();
    bool dynamic_tables();
    bool fixed_tables();
    bool stored_bytes(std::uint8_t* out, std::size_t n, std::size_t& produced);
    bool fail(std::string text);

    Input& in_;
    std::uint64_t bitbuf_ = 0;
    unsigned bitcount_ = 0;
    unsigned padbits_ = 0;  // zero bits added past the end of the input (never to be consumed)

    State state_ = State::Header;
    bool last_block_ = false;
    std::uint32_t stored_left_ = 0;
    std::uint32_t copy_left_ = 0;
    std::uint32_t copy_dist_ = 0;
    std::uint64_t total_ = 0;  // bytes decoded so far
    std::vector<std::uint8_t> window_;
    std::vector<std::uint16_t> lit_;
    std::vector<std::uint16_t> dist_;
    std::string error_;
};

}  // namespace nk::platform::zip
