// Writing a snapshot image to a PNG file through libpng.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/expected.h"
#include "base/io_error.h"
#include "common/rgba_image.h"

namespace ov {

struct PngWriteError {
  enum class Kind { Encode, Io };
  Kind kind = Kind::Encode;
  std::string message;  // Encode: the encoder's own text
  IoError io;           // Io: creating or writing the file

  static PngWriteError encode(std::string m) { return {Kind::Encode, std::move(m), {}}; }
  static PngWriteError write(IoError e) { return {Kind::Io, {}, std::move(e)}; }

  // The encoder's text, or the I/O error's own text.
  std::string text() const;
  bool operator==(const PngWriteError&) const = default;
};

// The image as an 8-bit RGBA PNG, not interlaced. PNG keeps colour and alpha
// apart, so premultiplied pixels are divided back by their alpha; opaque and
// fully transparent pixels are stored exactly as rendered.
ov::expected<std::vector<std::uint8_t>, PngWriteError> encode_png(const RgbaImage& image);

// The zlib level and strategy (Z_* values) and the libpng row filters
// (PNG_FILTER_* bits) encode_png uses, for a program that must write its PNGs
// the same way.
struct PngSettings {
  int level;
  int strategy;
  int filters;
};
PngSettings snapshot_png_settings();

// encode_png, then the bytes written to the path, creating or replacing the
// file.
ov::expected<void, PngWriteError> write_snapshot_png(const RgbaImage& image, const std::filesystem::path& path);

// Nothing for success, else the error's text.
std::optional<std::string> encode_error_message(const ov::expected<void, PngWriteError>& result);

}  // namespace ov
