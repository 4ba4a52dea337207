// Turning image bytes into the window's RgbaImage: PNG and JPEG, every
// colour layout made premultiplied RGBA, within fixed limits.
//
// Art comes from the download host, so the bytes are untrusted: the side
// limit is checked right after the header and before any pixel is decoded,
// a file is never read past the size limit, and a decoder's warning is let
// pass only when it leaves the picture whole. Refused are a cut file and the
// damage a decoder notices: in PNG any damaged image chunk (each carries a
// checksum); in JPEG broken markers and scan data the decoder cannot read.
// JPEG carries no checksum, so most flipped bits inside a scan still decode
// and are shown as decoded (the art's SHA-256 is what vouches for its
// bytes). Stateless; callable from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/expected.h"
#include "base/io_error.h"
#include "common/rgba_image.h"
#include "errors/errors.h"

namespace ov {

inline constexpr std::uint32_t kArtMaxSide = 4096;
inline constexpr std::size_t kArtMaxFileBytes = std::size_t{16} << 20;  // 16 MiB

// Why an image cannot be used.
struct ArtError {
  enum class Kind : std::uint8_t {
    Io,           // opening or reading the file failed
    TooLarge,     // the file is over 16 MiB, or a side is 0 or larger than 4096 pixels
    Unsupported,  // neither PNG nor JPEG
    Decode,       // the decoder refused the data, or the result is unusable
  };
  Kind kind = Kind::Decode;
  IoError io;           // Io
  std::string message;  // Decode: the decoder's text, "no image header" or "short image"

  static ArtError io_error(IoError e) { return {Kind::Io, std::move(e), {}}; }
  static ArtError too_large() { return {Kind::TooLarge, {}, {}}; }
  static ArtError unsupported() { return {Kind::Unsupported, {}, {}}; }
  static ArtError decode(std::string message) { return {Kind::Decode, {}, std::move(message)}; }

  std::string text() const;
  // The variant name with its payload: `Decode("short image")`, `TooLarge`.
  std::string debug_text() const;
  bool operator==(const ArtError&) const = default;
};

// PNG when the bytes begin 89 50 4E 47, JPEG when they begin FF D8 FF.
ov::expected<RgbaImage, ArtError> decode_art(std::span<const std::uint8_t> bytes);

// Reads at most 16 MiB + 1 bytes of the file: more than 16 MiB is TooLarge.
// A FIFO, device or link at the path is Io "not a regular file", at once.
ov::expected<RgbaImage, ArtError> read_art_file(const Path& path);

// c × a / 255 rounded to the nearest, as the rasteriser premultiplies.
constexpr std::uint8_t premultiply(std::uint8_t c, std::uint8_t a) {
  const unsigned p = unsigned{c} * a + 128;
  return static_cast<std::uint8_t>((p + (p >> 8)) >> 8);
}

}  // namespace ov
