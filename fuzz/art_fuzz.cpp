// Art decoding on arbitrary bytes. Whatever the host serves, the decoder
// returns an image within the side limits with premultiplied pixels, or an
// error; it never crashes, hangs or allocates past its limits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "art/decode.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = ov::decode_art(std::span<const std::uint8_t>(data, size));
  if (!image) {
    require(!image.error().text().empty());
    return 0;
  }
  require(image->width >= 1 && image->width <= ov::kArtMaxSide);
  require(image->height >= 1 && image->height <= ov::kArtMaxSide);
  require(image->pixels.size() == std::size_t{image->width} * image->height * 4);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    const std::uint8_t a = image->pixels[i + 3];
    require(image->pixels[i] <= a && image->pixels[i + 1] <= a && image->pixels[i + 2] <= a);
  }
  return 0;
}
