// The snapshot benchmark's peer: the smallest libpng program that writes an
// RGBA picture to a PNG file, as a developer would write it without the
// launcher. The pixels come in as a raw file of straight 8-bit RGBA rows, so
// the encoder sees the same picture the launcher's snapshot encodes; the
// compression level and the row filters are the launcher's own, handed over
// on the command line.
//
//   png_write_peer RAW WIDTH HEIGHT OUT.png LEVEL STRATEGY FILTERS
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: png_write_peer RAW WIDTH HEIGHT OUT.png LEVEL STRATEGY FILTERS\n");
    return 2;
  }
  const auto width = static_cast<png_uint_32>(std::strtoul(argv[2], nullptr, 10));
  const auto height = static_cast<png_uint_32>(std::strtoul(argv[3], nullptr, 10));
  const int level = std::atoi(argv[5]);
  const int strategy = std::atoi(argv[6]);
  const int filters = std::atoi(argv[7]);
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<png_byte> pixels(stride * height);
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr || std::fread(pixels.data(), 1, pixels.size(), in) != pixels.size()) {
    std::fprintf(stderr, "png_write_peer: cannot read %s\n", argv[1]);
    return 1;
  }
  std::fclose(in);

  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "png_write_peer: cannot create %s\n", argv[4]);
    return 1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "png_write_peer: the encoder failed\n");
    return 1;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  png_set_compression_strategy(png, strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels.data() + stride * y;
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(out) == 0 ? 0 : 1;
}
