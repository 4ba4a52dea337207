// The files built into the program, byte for byte as committed under
// launcher/resources/. The spans are static: they stay valid for the whole
// run and may be read from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ov::resources {

// Noto Sans subsets (TrueType outlines, 1000 units per em).
std::span<const std::uint8_t> font_regular();
std::span<const std::uint8_t> font_bold();
std::span<const std::uint8_t> font_black();

// The main panel's default art: a 640 x 322 baseline JPEG.
std::span<const std::uint8_t> default_art_jpeg();

// The mascot, 210 x 129 8-bit RGBA PNG; also the desktop entry's icon.
std::span<const std::uint8_t> mascot_png();

// The fonts' licence notice, UTF-8 ending with a line feed: what the licence
// mode prints unchanged.
std::span<const std::uint8_t> licence_notice();
std::string_view licence_notice_text();

}  // namespace ov::resources
