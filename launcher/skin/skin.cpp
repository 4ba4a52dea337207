#include "skin/skin.h"

#include <cstdio>
#include <cstdlib>

#include "resources/resources.h"

namespace ov {

namespace {

// The embedded fonts are part of the build, so a face that does not parse is
// a broken build, not a player's problem to handle.
FontFace embedded_face(std::span<const std::uint8_t> bytes) {
  auto face = FontFace::parse(bytes);
  if (!face) {
    std::fprintf(stderr, "embedded font is valid: %s\n", face.error().text().c_str());
    std::abort();
  }
  return std::move(*face);
}

}  // namespace

const FontFace& Skin::face(FontWeight weight) const {
  switch (weight) {
    case FontWeight::Regular:
      return faces[0];
    case FontWeight::Bold:
      return faces[1];
    case FontWeight::Black:
      break;
  }
  return faces[2];
}

std::array<FontFace, 3> load_embedded_faces() {
  FontFace regular = embedded_face(resources::font_regular());
  FontFace bold = embedded_face(resources::font_bold());
  FontFace black = embedded_face(resources::font_black());
  return {std::move(regular), std::move(bold), std::move(black)};
}

}  // namespace ov
