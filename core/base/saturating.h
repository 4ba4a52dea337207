// Byte counts stop at the maximum instead of wrapping: a damaged or hostile
// manifest may state sizes whose sum passes 2^64.
#pragma once
#include <cstdint>
#include <limits>

namespace ov {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kU64Max ? kU64Max : static_cast<std::uint64_t>(p);
}

}  // namespace ov
