#pragma once
// Decoders of the ZIP compression methods, each pulling compressed bytes from an Input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/zip_input.hpp"

namespace nk::platform::zip {

struct Chunk {
    std::size_t bytes = 0;
    bool end = false;  // the compressed stream ended where it should
};

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Up to n (> 0) bytes; at least one unless the stream ended.
    [[nodiscard]] virtual std::expected<Chunk, std::string> read(std::uint8_t* out,
                                                                 std::size_t n) = 0;
};

struct DecoderSpec {
    std::uint16_t method = 0;
    std::uint64_t uncompressed_size = 0;
    bool lzma_end_marker = false;  // general-purpose flag bit 1 of an LZMA entry
};

[[nodiscard]] bool is_supported_method(std::uint16_t method);

// A decoder over `input`, which it keeps.
[[nodiscard]] std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(
    DecoderSpec const& spec, std::unique_ptr<Input> input);

}  // namespace nk::platform::zip
