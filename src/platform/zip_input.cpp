/*
 * Reads one byte range of an archive through pread, which takes its offset as an argument, so
 * several Inputs can share a descriptor without disturbing each other's position. A caller either
 * borrows buffered bytes with fill(), data() and consume(), or copies them out with read_some()
 * and read_exact(); both ways move the same state, so they can be mixed. A file that ends inside
 * the range is an error and not an end.
 */
#include "platform/zip_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"

namespace nk::platform::zip {
namespace {

std::string read_error(int err) {
    return errno_text("błąd odczytu pliku", err);
}

// One pread, retried on EINTR; 0 means the file ended early.
std::expected<std::size_t, std::string> pread_some(int fd, std::uint8_t* out, std::size_t n,
                                                   std::uint64_t offset) {
    for (;;) {
        ssize_t const got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(read_error(errno));
    }
}

std::string const kShortFile = "plik archiwum skończył się przedwcześnie";

}  // namespace

std::expected<void, std::string> pread_exact(int fd, std::uint8_t* out, std::size_t n,
                                             std::uint64_t offset) {
    while (n > 0) {
        auto const got = pread_some(fd, out, n, offset);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(kShortFile);
        out += *got;
        n -= *got;
        offset += *got;
    }
    return {};
}

// At least 1, because a zero-sized buffer would make fill() ask for 0 bytes and take the answer
// for a short file.
Input::Input(int fd, std::uint64_t offset, std::uint64_t length, std::size_t buffer_cap)
    : fd_(fd), pos_(offset), left_(length), cap_(std::max<std::size_t>(1, buffer_cap)) {}

std::expected<bool, std::string> Input::fill() {
    if (head_ < tail_) return true;
    if (left_ == 0) return false;
    // Allocated on the first refill and no larger than the rest of the range: with a cap of 65536
    // and 1000 bytes left it gets 1000.
    if (buf_.empty()) buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap_, left_)));
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), left_));
    auto const got = pread_some(fd_, buf_.data(), want, pos_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(kShortFile);
    head_ = 0;
    tail_ = *got;
    pos_ += *got;
    left_ -= *got;
    return true;
}

std::expected<std::size_t, std::string> Input::read_some(std::uint8_t* out, std::size_t n) {
    if (n == 0) return 0;
    if (head_ < tail_) {
        std::size_t const k = std::min(n, available());
        std::memcpy(out, data(), k);
        consume(k);
        return k;
    }
    if (left_ == 0) return 0;
    // Reached with an empty buffer only, so a read straight from the file cannot overtake buffered
    // bytes.
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    auto const got = pread_some(fd_, out, want, pos_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(kShortFile);
    pos_ += *got;
    left_ -= *got;
    return *got;
}

std::expected<void, std::string> Input::read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        auto const got = read_some(out, n);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(std::string("nieoczekiwany koniec danych"));
        out += *got;
        n -= *got;
    }
    return {};
}

// Moves the position without reading. With 10 bytes buffered and 100 in the file, skipping 25
// drops the 10 and advances pos_ by 15, leaving 85.
std::expected<void, std::string> Input::skip(std::uint64_t n) {
    std::uint64_t const from_buf = std::min<std::uint64_t>(n, available());
    consume(static_cast<std::size_t>(from_buf));
    n -= from_buf;
    if (n > left_) return std::unexpected(std::string("nieoczekiwany koniec danych"));
    pos_ += n;
    left_ -= n;
    return {};
}

}  // namespace nk::platform::zip
