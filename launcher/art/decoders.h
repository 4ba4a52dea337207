// The two decoder back ends of decode_art. Each is the only file that
// includes its library.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "art/decode.h"

namespace ov::art_detail {

// Decoded samples before conversion: `channels` 8-bit samples per pixel
// (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA), rows without gaps.
struct DecodedPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 0;
  std::vector<std::uint8_t> samples;
};

ov::expected<DecodedPixels, ArtError> decode_png(std::span<const std::uint8_t> bytes);
ov::expected<DecodedPixels, ArtError> decode_jpeg(std::span<const std::uint8_t> bytes);

// Whether a header's sides are usable: 1 to 4096 each.
constexpr bool sides_ok(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && height >= 1 && width <= kArtMaxSide && height <= kArtMaxSide;
}

}  // namespace ov::art_detail
