// Small PNG and JPEG files made in memory for the art tests: every colour
// layout the decoder must normalise, and the broken forms it must refuse.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace ov::test {

using Bytes = std::vector<std::uint8_t>;

struct PngPicture {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = 2;  // PNG_COLOR_TYPE_*: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  bool interlaced = false;
  // Raw samples as libpng takes them, rows packed (16-bit big-endian).
  Bytes samples;
  std::optional<std::uint16_t> trns_grey;  // a grey transparency colour
  std::vector<std::uint8_t> palette;       // RGB triplets for color_type 3
};

Bytes encode_png(const PngPicture& desc);

// A JPEG of the given size filled with one colour; progressive when asked.
Bytes encode_jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                  bool progressive = false);
// A baseline JPEG of gradients and stripes, so that damage to its scan shows
// in the pixels; with a restart marker every `restart_interval` MCUs (none
// for 0).
Bytes encode_patterned_jpeg(std::uint32_t width, std::uint32_t height, int quality, unsigned restart_interval);

}  // namespace ov::test
