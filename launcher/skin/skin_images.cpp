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

Skin load_default_skin() {
  Skin skin = load_skin(load_embedded_art());
  skin.art_source = resources::default_art_jpeg();
  skin.art_source_generation = skin.art_generation;
  return skin;
}

namespace {

bool art_has_source(const Skin& skin) {
  return !skin.art_source.empty() && skin.art_source_generation == skin.art_generation;
}

}  // namespace

// Only release_decoded_art empties the art (the window always hands over
// decoded pixels), so empty art is the source's, whatever the generation has
// become since.
const RgbaImage& decoded_art(Skin& skin) {
  if (skin.art.empty() && !skin.art_source.empty()) {
    skin.art = embedded_image(skin.art_source, "embedded art decodes");
  }
  return skin.art;
}

void release_decoded_art(Skin& skin) {
  if (art_has_source(skin)) skin.art = RgbaImage{};
}

}  // namespace ov
