/*
 * Builds PNG and JPEG files in memory with libpng and libjpeg, for tests that need input of a
 * known shape. Both encoders take a plain description, run the library's calls in the order it
 * requires and collect the output in a byte vector, so no file is touched. A library error ends
 * the test process instead of coming back to the caller.
 */
#include "test_images.h"

#include <png.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <cstdlib>
#include <cstring>

namespace ov::test {

namespace {

// libpng requires that an error handler does not return. Aborting meets that, so encode_png needs
// no setjmp.
void fail_png(png_structp, png_const_charp message) {
  std::fprintf(stderr, "test PNG encoder: %s\n", message);
  std::abort();
}

// libpng hands over its output in pieces. The io pointer is the vector given to png_set_write_fn,
// and it grows with each piece.
void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

Bytes encode_png(const PngPicture& desc) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_png, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_png, nullptr);
  png_set_IHDR(png, info, desc.width, desc.height, desc.bit_depth, desc.color_type,
               desc.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // A trailing incomplete triplet is dropped: 7 bytes give two colours, since at i = 6 the test 8
  // < 7 fails.
  for (std::size_t i = 0; i + 2 < desc.palette.size(); i += 3)
    palette.push_back(png_color{desc.palette[i], desc.palette[i + 1], desc.palette[i + 2]});
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_color_16 trns{};
  if (desc.trns_grey) {
    trns.gray = *desc.trns_grey;
    png_set_tRNS(png, info, nullptr, 0, &trns);
  }
  // Writes the chunks that precede the image data, so palette and transparency have to be set by
  // now.
  png_write_info(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(desc.height);
  Bytes samples = desc.samples;
  // Short samples are padded with zeros and surplus ones cut, which keeps every row pointer below
  // inside the buffer.
  samples.resize(row_bytes * desc.height);
  for (std::uint32_t y = 0; y < desc.height; ++y) rows[y] = samples.data() + y * row_bytes;
  // Runs the Adam7 passes itself when the picture is interlaced, hence the pointers to all rows at
  // once.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

// Baseline or progressive JPEG whose pixel at (x, y) `colour` gives.
template <typename Colour>
Bytes encode_jpeg_of(std::uint32_t width, std::uint32_t height, int quality, bool progressive,
                     unsigned restart_interval, Colour colour) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  // Set before jpeg_create_compress, which may already report an error through it.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the output with malloc and enlarges it as
  // needed.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads the input colour space set above, and resets quality, scan script and restart interval,
  // so those three are set after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_interval = restart_interval;
  jpeg_start_compress(&cinfo, TRUE);
  Bytes row(std::size_t{width} * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (std::uint32_t x = 0; x < width; ++x) colour(x, cinfo.next_scanline, &row[x * 3]);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Buffer and size are final only once jpeg_finish_compress has run.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  // jpeg_destroy_compress leaves the output buffer to the caller.
  std::free(buffer);
  return out;
}

}  // namespace

Bytes encode_jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                  bool progressive) {
  return encode_jpeg_of(width, height, 95, progressive, 0, [&](std::uint32_t, std::uint32_t, std::uint8_t* rgb) {
    rgb[0] = r;
    rgb[1] = g;
    rgb[2] = b;
  });
}

// The channels wrap at 256, red every 128 columns and green every 64 rows. At (130, 65) red is 260
// - 256 = 4, green also 4, and blue 195 * 8 = 1560, which leaves 24.
Bytes encode_patterned_jpeg(std::uint32_t width, std::uint32_t height, int quality, unsigned restart_interval) {
  return encode_jpeg_of(width, height, quality, false, restart_interval,
                        [](std::uint32_t x, std::uint32_t y, std::uint8_t* rgb) {
                          rgb[0] = static_cast<std::uint8_t>(x * 2);
                          rgb[1] = static_cast<std::uint8_t>(y * 4);
                          rgb[2] = static_cast<std::uint8_t>((x ^ y) * 8);
                        });
}

}  // namespace ov::test
