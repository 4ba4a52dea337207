// The JPEG back end, on libjpeg-turbo. Like libpng it reports errors by
// longjmp, so each phase that can fail runs in a function that holds no C++
// object of its own.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h: the message codes of the decoder's warnings.
#include <jerror.h>

#include <csetjmp>
#include <cstring>

#include "art/decoders.h"

namespace ov::art_detail {

namespace {

// A progressive file may hold any number of scans, each a pass over the
// whole image; beyond this many it is refused rather than decoded for ages.
constexpr int kMaxScans = 500;
// Enough for a 4096 × 4096 progressive image's coefficients and no more.
constexpr long kMaxDecoderMemory = 160L << 20;

struct JpegRead {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool created = false;
  // From the first scan on, bytes the decoder skips before a marker are
  // entropy-coded data it did not read: a damaged scan.
  bool in_scans = false;
  std::vector<std::uint8_t>* samples = nullptr;

  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

JpegRead* read_of(j_common_ptr cinfo) { return static_cast<JpegRead*>(cinfo->client_data); }

void on_jpeg_error(j_common_ptr cinfo) {
  JpegRead* r = read_of(cinfo);
  cinfo->err->format_message(cinfo, r->message);
  std::longjmp(r->jump, 1);
}

// Warnings the decoder recovers from without losing any of the picture:
// stray bytes between the markers of the headers, which it skips, and
// markers whose content the launcher does not use. The same stray-bytes
// warning once the scans are read means that a scan's data ended before its
// restart or end marker, and the pixels around it are wrong.
bool leaves_the_picture_whole(const JpegRead& r, int code) {
  switch (code) {
    case JWRN_EXTRANEOUS_DATA:
      return !r.in_scans;
    case JWRN_BOGUS_ICC:
    case JWRN_JFIF_MAJOR:
      return true;
    default:
      return false;
  }
}

// Level -1 is a warning about corrupt data. One the picture survives whole
// is let pass; any other (a cut file, a damaged scan the decoder would fill
// in with grey, a bad progression) is refused like an error. Other levels
// are trace output, ignored.
void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && !leaves_the_picture_whole(*read_of(cinfo), cinfo->err->msg_code)) on_jpeg_error(cinfo);
}

void on_jpeg_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    JpegRead* r = read_of(cinfo);
    std::snprintf(r->message, sizeof r->message, "more than %d scans", kMaxScans);
    std::longjmp(r->jump, 1);
  }
}

bool read_jpeg_header(JpegRead& r, std::span<const std::uint8_t> bytes) {
  if (setjmp(r.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  r.cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  r.cinfo.progress = &r.progress;
  jpeg_mem_src(&r.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&r.cinfo, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(r.message, sizeof r.message, "no image header");
    return false;
  }
  if (r.cinfo.image_width > kArtMaxSide || r.cinfo.image_height > kArtMaxSide) {
    std::snprintf(r.message, sizeof r.message, "image %ux%u is larger than %ux%u", r.cinfo.image_width,
                  r.cinfo.image_height, kArtMaxSide, kArtMaxSide);
    return false;
  }
  r.cinfo.out_color_space = JCS_RGB;
  return true;
}

bool read_jpeg_pixels(JpegRead& r) {
  if (setjmp(r.jump)) return false;
  r.in_scans = true;
  jpeg_start_decompress(&r.cinfo);
  const std::size_t expected = std::size_t{r.cinfo.output_width} * r.cinfo.output_height * r.cinfo.output_components;
  if (r.cinfo.output_components != 3 || expected != r.samples->size()) {
    std::snprintf(r.message, sizeof r.message, "unexpected output layout");
    return false;
  }
  const std::size_t row_bytes = std::size_t{r.cinfo.output_width} * r.cinfo.output_components;
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    JSAMPROW row = r.samples->data() + std::size_t{r.cinfo.output_scanline} * row_bytes;
    if (jpeg_read_scanlines(&r.cinfo, &row, 1) != 1) {
      std::snprintf(r.message, sizeof r.message, "short image");
      return false;
    }
  }
  jpeg_finish_decompress(&r.cinfo);
  return true;
}

}  // namespace

ov::expected<DecodedPixels, ArtError> decode_jpeg(std::span<const std::uint8_t> bytes) {
  JpegRead r;
  r.cinfo.err = jpeg_std_error(&r.errors);
  r.errors.error_exit = on_jpeg_error;
  r.errors.emit_message = on_jpeg_message;
  r.progress.progress_monitor = on_jpeg_progress;
  r.cinfo.client_data = &r;
  if (!read_jpeg_header(r, bytes)) return ov::unexpected(ArtError::decode(r.message));
  if (!sides_ok(r.cinfo.image_width, r.cinfo.image_height)) return ov::unexpected(ArtError::too_large());

  DecodedPixels out;
  out.width = r.cinfo.image_width;
  out.height = r.cinfo.image_height;
  out.channels = 3;
  out.samples.resize(std::size_t{out.width} * out.height * 3);
  r.samples = &out.samples;
  if (!read_jpeg_pixels(r)) return ov::unexpected(ArtError::decode(r.message));
  return out;
}

}  // namespace ov::art_detail
