// The PNG back end, on libpng. libpng reports errors by longjmp, so each
// phase that can fail runs in a function that holds no C++ object of its
// own; the buffers live in the caller's record.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "art/decoders.h"

namespace ov::art_detail {

namespace {

struct PngInput {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* input = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(input->message, sizeof input->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

// A warning is something libpng worked around without losing any of the
// picture (a damaged ancillary chunk, data after the image): the art is still
// shown. Data that leaves the image short (a cut file, a damaged image chunk,
// too little image data) is an error in libpng and refuses the art.
void on_png_warning(png_structp, png_const_charp) {}

void read_png_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->bytes.size() - input->pos < length) png_error(png, "unexpected end of file");
  std::memcpy(out, input->bytes.data() + input->pos, length);
  input->pos += length;
}

// Chunks the launcher has no use for are skipped unread: colour profiles,
// texts and the like cannot then make a picture unusable.
constexpr png_byte kIgnoredChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt";

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngInput input;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 0;
  std::size_t row_bytes = 0;
  std::vector<png_bytep>* rows = nullptr;

  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// Phase one: the header and the transforms. False on a decoder error.
bool read_png_header(PngRead& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, sizeof kIgnoredChunks / 5);
  // Benign errors are the recoverable ones: they become warnings.
  png_set_benign_errors(r.png, 1);
  png_set_chunk_malloc_max(r.png, 8u << 20);
  png_read_info(r.png, r.info);
  r.width = png_get_image_width(r.png, r.info);
  r.height = png_get_image_height(r.png, r.info);
  if (!sides_ok(r.width, r.height)) return true;  // the caller refuses before any pixel
  png_set_expand(r.png);                          // palettes to RGB, low-bit grey to 8, tRNS to alpha
  png_set_strip_16(r.png);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  r.channels = png_get_channels(r.png, r.info);
  r.row_bytes = png_get_rowbytes(r.png, r.info);
  return true;
}

// Phase two: every row into the caller's buffer, then the end of the image.
bool read_png_rows(PngRead& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, r.rows->data());
  png_read_end(r.png, nullptr);
  return true;
}

}  // namespace

ov::expected<DecodedPixels, ArtError> decode_png(std::span<const std::uint8_t> bytes) {
  PngRead r;
  r.input.bytes = bytes;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.input, on_png_error, on_png_warning);
  if (!r.png) return ov::unexpected(ArtError::decode("out of memory"));
  r.info = png_create_info_struct(r.png);
  if (!r.info) return ov::unexpected(ArtError::decode("out of memory"));
  png_set_read_fn(r.png, &r.input, read_png_bytes);

  if (!read_png_header(r)) return ov::unexpected(ArtError::decode(r.input.message));
  if (!sides_ok(r.width, r.height)) return ov::unexpected(ArtError::too_large());
  if (r.channels < 1 || r.channels > 4 || r.row_bytes != std::size_t{r.width} * r.channels)
    return ov::unexpected(ArtError::decode("unexpected output layout"));

  DecodedPixels out;
  out.width = r.width;
  out.height = r.height;
  out.channels = r.channels;
  out.samples.resize(r.row_bytes * r.height);
  std::vector<png_bytep> rows(r.height);
  for (std::uint32_t y = 0; y < r.height; ++y) rows[y] = out.samples.data() + std::size_t{y} * r.row_bytes;
  r.rows = &rows;
  if (!read_png_rows(r)) return ov::unexpected(ArtError::decode(r.input.message));
  return out;
}

}  // namespace ov::art_detail
