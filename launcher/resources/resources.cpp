/*
 * Hands out views of the byte arrays built into the program; no accessor here copies or allocates.
 */
#include "resources/resources.h"

#include "embedded/resources_files.h"

namespace ov::resources {

std::span<const std::uint8_t> font_regular() { return embedded::font_regular; }
std::span<const std::uint8_t> font_bold() { return embedded::font_bold; }
std::span<const std::uint8_t> font_black() { return embedded::font_black; }
std::span<const std::uint8_t> default_art_jpeg() { return embedded::default_art; }
std::span<const std::uint8_t> mascot_png() { return embedded::mascot; }
std::span<const std::uint8_t> licence_notice() { return embedded::licence; }

std::string_view licence_notice_text() {
  const auto bytes = licence_notice();
  // The length comes from the span, so the text needs no terminating zero, and char may alias any
  // object's bytes, which keeps this cast legal.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace ov::resources
