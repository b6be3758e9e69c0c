#pragma once
// Bytes of one range of an archive file, read with pread through a bounded buffer.
// The range was checked against the real file size, so the buffer never follows a size
// taken on trust.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nk::platform::zip {

class Input {
  public:
    Input(int fd, std::uint64_t offset, std::uint64_t length, std::size_t buffer_cap);

    // Makes at least one byte available; false when the range has been read to its end.
    [[nodiscard]] std::expected<bool, std::string> fill();
    [[nodiscard]] std::uint8_t const* data() const { return buf_.data() + head_; }
    [[nodiscard]] std::size_t available() const { return tail_ - head_; }
    void consume(std::size_t n) { head_ += n; }

    // Exactly n bytes, across refills; fails at the end of the range.
    [[nodiscard]] std::expected<void, std::string> read_exact(std::uint8_t* out, std::size_t n);
    [[nodiscard]] std::expected<void, std::string> skip(std::uint64_t n);
    // Up to n bytes straight into `out` (buffered bytes first); 0 only at the end.
    [[nodiscard]] std::expected<std::size_t, std::string> read_some(std::uint8_t* out,
                                                                    std::size_t n);

    // Bytes not yet handed out: buffered plus still in the file.
    [[nodiscard]] std::uint64_t remaining() const { return available() + left_; }

  private:
    int fd_;
    std::uint64_t pos_;   // next file offset to read
    std::uint64_t left_;  // bytes of the range not yet read from the file
    std::size_t cap_;
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

// pread of exactly n bytes at `offset`; a short file is an error.
[[nodiscard]] std::expected<void, std::string> pread_exact(int fd, std::uint8_t* out, std::size_t n,
                                                           std::uint64_t offset);

}  // namespace nk::platform::zip
