#pragma once
// The default window icon: icons/32x32.png as raw pixels, embedded at build time.

#include <array>
#include <cstddef>

namespace nk::shell {

inline constexpr int kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

// 8-bit RGBA, rows top to bottom, no padding.
extern std::array<unsigned char, kWindowIconBytes> const kWindowIcon;

}  // namespace nk::shell
