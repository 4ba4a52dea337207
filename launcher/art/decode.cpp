/*
 * Turns PNG or JPEG bytes into premultiplied RGBA pixels. read_art_file collects a regular file in
 * memory, up to the size limit, and hands the bytes to decode_art, which picks a back end by their
 * first few values. The back end's samples, one to four per pixel, then go through to_rgba, which
 * checks their number before it reads them. A failure at one step ends the path there and comes
 * back as an ArtError.
 */
#include "art/decode.h"

#include <fmt/format.h>

#include <algorithm>

#include "art/decoders.h"
#include "base/files.h"
#include "base/posix_io.h"
#include "base/text.h"
#include "base/try.h"

namespace ov {

std::string ArtError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("could not read the image: {}", io.text());
    case Kind::TooLarge:
      return "the image is over the size limit";
    case Kind::Unsupported:
      return "the image is neither PNG nor JPEG";
    case Kind::Decode:
      return fmt::format("could not decode the image: {}", message);
  }
  return {};
}

std::string ArtError::debug_text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("Io({})", quoted_name(io.text()));
    case Kind::TooLarge:
      return "TooLarge";
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::Decode:
      return fmt::format("Decode({})", quoted_name(message));
  }
  return {};
}

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  if (bytes.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (std::uint8_t b : prefix)
    if (bytes[i++] != b) return false;
  return true;
}

ov::expected<RgbaImage, ArtError> to_rgba(const art_detail::DecodedPixels& decoded) {
  const unsigned channels = decoded.channels;
  // Zero channels count as zero pixels instead of dividing by zero. The count must match the
  // sides, since the loop below relies on it for both buffers: 6 RGB samples are 2 pixels, so a
  // picture of 3 × 1 is refused as short.
  const std::size_t pixels = channels ? decoded.samples.size() / channels : 0;
  if (pixels != std::size_t{decoded.width} * decoded.height) return ov::unexpected(ArtError::decode("short image"));
  RgbaImage image(decoded.width, decoded.height);
  const std::uint8_t* in = decoded.samples.data();
  std::uint8_t* out = image.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i, in += channels, out += 4) {
    const bool grey = channels <= 2;
    const std::uint8_t r = in[0];
    const std::uint8_t g = grey ? in[0] : in[1];
    const std::uint8_t b = grey ? in[0] : in[2];
    const std::uint8_t a = channels == 2 ? in[1] : channels == 4 ? in[3] : 255;
    // At full alpha premultiply would give the sample back unchanged, so opaque pixels skip it.
    // Otherwise 200 at alpha 128 becomes 100.
    out[0] = a == 255 ? r : premultiply(r, a);
    out[1] = a == 255 ? g : premultiply(g, a);
    out[2] = a == 255 ? b : premultiply(b, a);
    out[3] = a;
  }
  return image;
}

}  // namespace

ov::expected<RgbaImage, ArtError> decode_art(std::span<const std::uint8_t> bytes) {
  // The answer for bytes that match neither signature, empty input included.
  ov::expected<art_detail::DecodedPixels, ArtError> decoded = ov::unexpected(ArtError::unsupported());
  if (starts_with(bytes, {0x89, 0x50, 0x4E, 0x47}))
    decoded = art_detail::decode_png(bytes);
  else if (starts_with(bytes, {0xFF, 0xD8, 0xFF}))
    decoded = art_detail::decode_jpeg(bytes);
  if (!decoded) return ov::unexpected(std::move(decoded.error()));
  return to_rgba(*decoded);
}

ov::expected<RgbaImage, ArtError> read_art_file(const Path& path) {
  // Opened as the install's state files are: a FIFO or device planted at the
  // art's name is refused at once instead of stalling the reader, and a link
  // there is not followed.
  const UniqueFd fd = OV_TRY_AS(open_regular_for_reading(path, FinalLink::Refuse), ArtError::io_error);
  // One byte past the limit tells a file at the limit from one over it,
  // without reading (or holding) any more of an oversized file.
  constexpr std::size_t kCap = kArtMaxFileBytes + 1;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> bytes;
  std::size_t got = 0;
  while (got < kCap) {
    // The buffer grows by at most 1 MiB, and only once it is full, so a short read is followed by
    // another into the room left. That room is never empty here, so a read of 0 means the end of
    // the file.
    if (bytes.size() == got) bytes.resize(std::min(kCap, got + kPiece));
    const std::size_t n = OV_TRY_AS(read_some(fd.get(), std::span(bytes).subspan(got)), ArtError::io_error);
    if (n == 0) break;
    got += n;
  }
  if (got > kArtMaxFileBytes) return ov::unexpected(ArtError::too_large());
  bytes.resize(got);
  return decode_art(bytes);
}

}  // namespace ov
