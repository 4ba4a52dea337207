/*
 * Lays a premultiplied image over a grey checkerboard, one pixel at a time, and names the file
 * that goes beside the snapshot.
 */
#include "snapshot/checker.h"

#include <algorithm>
#include <new>

namespace ov {
namespace {

constexpr std::uint32_t kSquare = 16;
constexpr unsigned kLightGrey = 184;
constexpr unsigned kDarkGrey = 136;

// The channel already carries its alpha, so only the grey is scaled: 50 at alpha 128 over 136
// gives 50 + 127 * 136 / 255 = 50 + 67 = 117. A channel above its alpha could pass 255 and would
// wrap in the cast without the min.
std::uint8_t over_grey(std::uint8_t channel, std::uint8_t alpha, unsigned grey) {
  return static_cast<std::uint8_t>(std::min(channel + (255U - alpha) * grey / 255U, 255U));
}

}  // namespace

std::optional<RgbaImage> checker_composite(const RgbaImage& image) {
  if (image.empty() || image.pixels.size() != image.stride() * image.height) return std::nullopt;
  std::optional<RgbaImage> out;
  try {
    out.emplace(image.width, image.height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const auto in_row = image.row(y);
    const auto out_row = out->row(y);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Pixel (20, 5) lies in square (1, 0); the sum 1 is odd, so it is dark.
      const unsigned grey = (x / kSquare + y / kSquare) % 2 == 0 ? kLightGrey : kDarkGrey;
      const std::size_t i = std::size_t{x} * 4;
      const std::uint8_t alpha = in_row[i + 3];
      for (std::size_t c = 0; c < 3; ++c) out_row[i + c] = over_grey(in_row[i + c], alpha, grey);
      out_row[i + 3] = 255;
    }
  }
  return out;
}

std::filesystem::path checker_path(const std::filesystem::path& snapshot) {
  std::filesystem::path companion = snapshot.stem();
  companion += ".checker.png";
  return snapshot.parent_path() / companion;
}

}  // namespace ov
