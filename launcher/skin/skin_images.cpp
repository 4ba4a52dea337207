#include <cstdio>
#include <cstdlib>

#include "art/decode.h"
#include "resources/resources.h"
#include "skin/skin.h"

namespace ov {

namespace {

RgbaImage embedded_image(std::span<const std::uint8_t> bytes, const char* message) {
  auto image = decode_art(bytes);
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", message, image.error().text().c_str());
    std::abort();
  }
  return std::move(*image);
}

}  // namespace

RgbaImage load_embedded_art() { return embedded_image(resources::default_art_jpeg(), "embedded art decodes"); }

Skin load_skin(RgbaImage art) {
  Skin skin(load_embedded_faces());
  skin.mascot = embedded_image(resources::mascot_png(), "embedded mossling decodes");
  skin.art = std::move(art);
  return skin;
}

Skin load_default_skin() { return load_skin(load_embedded_art()); }

}  // namespace ov
