// The Skin: everything the window draws with. The three faces of the embedded
// font, the art of the main panel, the mascot, and the caches that spare the
// painter and the scene builder repeated work.
//
// A Skin is owned by the window, or by the snapshot code, and used on that one
// thread. The embedded resources are part of the program: when one of them
// does not load, the build is broken, and loading ends the process with
// "embedded font is valid", "embedded art decodes" or "embedded mossling
// decodes".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/rgba_image.h"
#include "skin/font_face.h"

namespace ov {

enum class FontWeight : std::uint8_t { Regular = 0, Bold = 1, Black = 2 };

// The painter's cached background layer and the key it was made for. An empty
// image means no layer is cached yet; the painter alone fills it.
struct BackgroundCache {
  RgbaImage image;  // the frame's size
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t platform = 0;
  std::uint64_t art_generation = 0;
};

// The last laid-out news (the feed, its layout and the language it was laid
// out in). Its content belongs to the news layout, which defines it; the Skin
// only keeps it between frames. Null until the first layout.
struct NewsCache;

struct Skin {
  // Faces only, empty images and caches: enough for laying out text.
  explicit Skin(std::array<FontFace, 3> faces_in) : faces(std::move(faces_in)) {}

  std::array<FontFace, 3> faces;  // in FontWeight order
  RgbaImage art;
  RgbaImage mascot;
  BackgroundCache background;
  std::shared_ptr<NewsCache> news_cache;
  // Raised by one each time the window replaces the art; part of the
  // background's key, so new art rebuilds the background.
  std::uint64_t art_generation = 0;
  // The bytes `art` was decoded from, when they outlive the Skin (the
  // embedded default art), and the art generation they belong to: once the
  // background holds the art scaled, the decoded pixels are freed and decoded
  // from here again when a new background needs them. Art the window hands
  // over later has a new generation and is kept as it is.
  std::span<const std::uint8_t> art_source;
  std::uint64_t art_source_generation = 0;

  // The face of a weight; a value beyond Black selects Black.
  const FontFace& face(FontWeight weight) const;
};

// The embedded Regular, Bold and Black faces, parsed in that order.
std::array<FontFace, 3> load_embedded_faces();

// The embedded default art, 640 x 322.
RgbaImage load_embedded_art();

// A new Skin showing the given art: the three faces, the decoded mascot,
// empty caches, art generation 0.
Skin load_skin(RgbaImage art);

// load_skin of load_embedded_art, with the embedded bytes as the art's
// source, so its decoded pixels can be freed once scaled.
Skin load_default_skin();

// The Skin's art, decoded again from its source first when it was freed.
const RgbaImage& decoded_art(Skin& skin);

// Frees the decoded art when its source can give it again; a no-op for art
// without a source.
void release_decoded_art(Skin& skin);

}  // namespace ov
