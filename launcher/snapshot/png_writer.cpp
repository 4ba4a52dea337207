#include "snapshot/png_writer.h"

#include <fcntl.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>

#include "base/posix_io.h"
#include "base/try.h"

namespace ov {
namespace {

// libpng reports through callbacks; the first message is kept and the
// encoder unwinds to encode_png through its jump buffer.
struct Encoder {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void on_error(png_structp png, png_const_charp message) {
  auto* encoder = static_cast<Encoder*>(png_get_error_ptr(png));
  if (encoder->error.empty()) encoder->error = message != nullptr ? message : "unknown encoder error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* encoder = static_cast<Encoder*>(png_get_io_ptr(png));
  encoder->bytes.insert(encoder->bytes.end(), data, data + length);
}

void on_flush(png_structp) {}

// Straight colour from premultiplied, rounded to the nearest, into `out`
// (as long as the row).
void straighten_row(std::span<const std::uint8_t> row, std::uint8_t* out) {
  std::copy(row.begin(), row.end(), out);
  for (std::size_t i = 0; i + 3 < row.size(); i += 4) {
    const unsigned a = out[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      const unsigned v = (out[i + c] * 255U + a / 2) / a;
      out[i + c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
  }
}

// Run-length matching on rows that each hold their difference from the pixel
// to the left: most of a snapshot is flat colour and smooth gradients, which
// this encodes in less than half the time of the default level's matching
// and adaptive filters, for a file about a tenth larger.
constexpr PngSettings kSettings{1, Z_RLE, PNG_FILTER_SUB};

// The encoding itself: only plain data lives in this frame, so unwinding
// from libpng's error callback skips no destructor. `row` holds one row.
bool encode_rows(png_structp png, png_infop info, const RgbaImage& image, std::uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, png_get_error_ptr(png), on_write, on_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kSettings.level);
  png_set_compression_strategy(png, kSettings.strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kSettings.filters);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    straighten_row(image.row(y), row);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

ov::expected<void, PngWriteError> write_bytes(const std::filesystem::path& path,
                                              const std::vector<std::uint8_t>& bytes) {
  UniqueFd fd = OV_TRY_AS(open_fd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), PngWriteError::write);
  OV_TRY_AS(write_all(fd.get(), bytes), PngWriteError::write);
  OV_TRY_AS(fd.close(), PngWriteError::write);
  return {};
}

}  // namespace

std::string PngWriteError::text() const {
  switch (kind) {
    case Kind::Encode:
      return message;
    case Kind::Io:
      return io.text();
  }
  return message;
}

PngSettings snapshot_png_settings() { return kSettings; }

ov::expected<std::vector<std::uint8_t>, PngWriteError> encode_png(const RgbaImage& image) {
  if (image.empty()) return ov::unexpected(PngWriteError::encode("the image is empty"));
  Encoder encoder;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &encoder, on_error, on_warning);
  if (png == nullptr) return ov::unexpected(PngWriteError::encode("the encoder could not start"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return ov::unexpected(PngWriteError::encode("the encoder could not start"));
  }
  // Room for the whole file up front (a compressed picture is hardly ever
  // larger than its pixels), so the output is never copied as it grows;
  // pages that are never written cost nothing.
  encoder.bytes.reserve(image.pixels.size() + image.pixels.size() / 64 + 4096);
  std::vector<std::uint8_t> row(std::size_t{image.width} * 4);
  const bool done = encode_rows(png, info, image, row.data());
  png_destroy_write_struct(&png, &info);
  if (!done) return ov::unexpected(PngWriteError::encode(encoder.error));
  return std::move(encoder.bytes);
}

ov::expected<void, PngWriteError> write_snapshot_png(const RgbaImage& image, const std::filesystem::path& path) {
  auto bytes = encode_png(image);
  if (!bytes) return ov::unexpected(bytes.error());
  return write_bytes(path, *bytes);
}

std::optional<std::string> encode_error_message(const ov::expected<void, PngWriteError>& result) {
  if (result) return std::nullopt;
  return result.error().text();
}

}  // namespace ov
