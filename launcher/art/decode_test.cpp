/*
 * Tests the decoding of art from bytes and from files. Pictures are encoded in memory by the test
 * helpers, some are then cut or altered, and the result of decoding is compared as exact pixels,
 * as near colours for lossy JPEG, or as an error. The file tests put ordinary and special files in
 * a temporary folder and read them through read_art_file. Tests with a table of named cases use
 * SCOPED_TRACE to add the case's name to a failure.
 */
#include "art/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>

#include "base/files.h"
#include "base/posix_io.h"
#include "install_fixture.h"
#include "test_images.h"

namespace ov {
namespace {

using test::Bytes;
using test::PngPicture;

// libpng's colour type numbers, kept here so the test does not include png.h.
constexpr int kPngGrey = 0, kPngRgb = 2, kPngPalette = 3, kPngGreyAlpha = 4, kPngRgba = 6;

// Takes int so that a case can mix hex numbers with character literals such as 'G'; each value is
// cut to its low 8 bits.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// One flat colour at 3 bytes a pixel, so 2 × 2 takes 12 samples. A test that must notice moved
// pixels needs samples that differ.
PngPicture rgb(std::uint32_t w, std::uint32_t h) {
  PngPicture s;
  s.width = w;
  s.height = h;
  s.color_type = kPngRgb;
  s.samples.assign(std::size_t{w} * h * 3, 0x40);
  return s;
}

// The first bytes choose the decoder, and the decoder judges the rest. FF D8 is one byte short of
// the JPEG signature and stays Unsupported, while FF D8 FF reaches the JPEG decoder and fails
// there as Decode.
TEST(ArtDecode, RecognisesTheFormatByItsFirstBytes) {
  const Bytes png = test::encode_png(rgb(2, 2));
  Bytes png_bad_first = png;
  png_bad_first[0] = 0x88;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<ArtError::Kind> error;  // none: decodes
  } cases[] = {
      {"empty", {}, ArtError::Kind::Unsupported},
      {"two bytes of a JPEG start", bytes_of({0xFF, 0xD8}), ArtError::Kind::Unsupported},
      {"a JPEG start alone", bytes_of({0xFF, 0xD8, 0xFF}), ArtError::Kind::Decode},
      {"a GIF", bytes_of({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}), ArtError::Kind::Unsupported},
      {"a PNG with a wrong first byte", png_bad_first, ArtError::Kind::Unsupported},
      {"a PNG signature alone", bytes_of({0x89, 0x50, 0x4E, 0x47}), ArtError::Kind::Decode},
      {"a PNG", png, std::nullopt},
      {"a JPEG", test::encode_jpeg(3, 2, 10, 20, 30), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_art(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(image) << image.error().text();
      continue;
    }
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, *c.error) << image.error().text();
  }
}

TEST(ArtDecode, RefusesASideOverTheLimitBeforeDecodingPixels) {
  auto wide = decode_art(test::encode_png(rgb(4096, 1)));
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->width, 4096u);
  EXPECT_EQ(wide->height, 1u);
  // One side is 4097 and the other 1, so the picture has few pixels and the length of a side alone
  // is the reason for the refusal.
  EXPECT_EQ(decode_art(test::encode_png(rgb(4097, 1))), ov::unexpected(ArtError::too_large()));
  EXPECT_EQ(decode_art(test::encode_png(rgb(1, 4097))), ov::unexpected(ArtError::too_large()));

  // The JPEG decoder refuses the side while it reads the header.
  auto tall_jpeg = decode_art(test::encode_jpeg(1, 4097, 0, 0, 0));
  ASSERT_FALSE(tall_jpeg);
  // An oversized JPEG is therefore a Decode error with a message, where an oversized PNG is
  // TooLarge.
  EXPECT_EQ(tall_jpeg.error().kind, ArtError::Kind::Decode);
  EXPECT_FALSE(tall_jpeg.error().message.empty());
  // The limit is inclusive for JPEG as well: 4096 still decodes.
  ASSERT_TRUE(decode_art(test::encode_jpeg(1, 4096, 0, 0, 0)));
}

TEST(ArtDecode, NormalisesEveryPngLayoutToPremultipliedRgba) {
  struct Case {
    const char* name;
    PngPicture desc;
    Bytes expected;  // RGBA of the pixels, in order
  };
  // Grey 7 is named as the transparent colour, so the first pixel gets alpha 0 and premultiplies
  // to all zeros, while 200 stays opaque.
  PngPicture grey_trns{2, 1, kPngGrey, 8, false, bytes_of({7, 200}), std::uint16_t{7}, {}};
  PngPicture grey_alpha{1, 1, kPngGreyAlpha, 8, false, bytes_of({200, 128}), std::nullopt, {}};
  // Each colour is scaled by 128 / 255 and rounded: 200, 100 and 50 become 100, 50 and 25, and
  // alpha stays 128.
  PngPicture rgba{1, 1, kPngRgba, 8, false, bytes_of({200, 100, 50, 128}), std::nullopt, {}};
  // 16-bit samples are big-endian; the high byte is kept.
  PngPicture deep{1, 1, kPngRgb, 16, false, bytes_of({0x12, 0xFF, 0x34, 0x00, 0xAB, 0x80}), std::nullopt, {}};
  // The samples are indices: the first pixel takes palette entry 1, which is 1 2 3, and the second
  // takes entry 0, which is 9 8 7.
  PngPicture palette{2, 1, kPngPalette, 8, false, bytes_of({1, 0}), std::nullopt, bytes_of({9, 8, 7, 1, 2, 3})};
  // One bit per pixel: 1 0 1 widened to 255 0 255.
  PngPicture one_bit{3, 1, kPngGrey, 1, false, bytes_of({0b10100000}), std::nullopt, {}};
  // Nine different values show whether the interlaced passes are put back together in row order.
  PngPicture interlaced{3, 3, kPngGrey, 8, true, bytes_of({1, 2, 3, 4, 5, 6, 7, 8, 9}), std::nullopt, {}};
  Case cases[] = {
      {"grey with a transparency colour", grey_trns, bytes_of({0, 0, 0, 0, 200, 200, 200, 255})},
      {"grey with alpha", grey_alpha, bytes_of({100, 100, 100, 128})},
      {"RGBA", rgba, bytes_of({100, 50, 25, 128})},
      {"16-bit RGB", deep, bytes_of({0x12, 0x34, 0xAB, 255})},
      {"palette", palette, bytes_of({1, 2, 3, 255, 9, 8, 7, 255})},
      {"1-bit grey", one_bit, bytes_of({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255})},
      {"interlaced", interlaced, bytes_of({1, 1,   1, 255, 2, 2,   2, 255, 3, 3,   3, 255, 4, 4,   4, 255, 5, 5,
                                           5, 255, 6, 6,   6, 255, 7, 7,   7, 255, 8, 8,   8, 255, 9, 9,   9, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_art(test::encode_png(c.desc));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, c.desc.width);
    EXPECT_EQ(image->height, c.desc.height);
    EXPECT_EQ(image->pixels, c.expected);
  }
}

TEST(ArtDecode, PremultipliesWithRoundingToTheNearest) {
  // All 65536 pairs are compared with floating-point division. Since 255 is odd, c × a / 255 never
  // falls exactly halfway between two integers, so the way lround breaks ties does not matter.
  for (unsigned c = 0; c < 256; ++c)
    for (unsigned a = 0; a < 256; ++a)
      ASSERT_EQ(premultiply(c, a), static_cast<unsigned>(std::lround(c * a / 255.0))) << c << " " << a;
}

TEST(ArtDecode, DecodesBaselineAndProgressiveJpegToOpaqueRgb) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    auto image = decode_art(test::encode_jpeg(16, 8, 200, 40, 90, progressive));
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_EQ(image->width, 16u);
    ASSERT_EQ(image->height, 8u);
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
      // JPEG is lossy, so a flat colour may come back a few steps off. Alpha is not stored in the
      // file but filled in by the conversion, so it must be exact.
      EXPECT_NEAR(image->pixels[i], 200, 4);
      EXPECT_NEAR(image->pixels[i + 1], 40, 4);
      EXPECT_NEAR(image->pixels[i + 2], 90, 4);
      ASSERT_EQ(image->pixels[i + 3], 255);
    }
  }
}

// Where the first scan's entropy-coded data begins: right after its header.
std::size_t scan_data_start(const Bytes& jpeg) {
  // The search starts after the two bytes FF D8. The big-endian length behind FF DA counts its own
  // two bytes but not the marker's: with the marker at 100 and a length of 00 0C, the data begins
  // at 100 + 2 + 12 = 114.
  for (std::size_t i = 2; i + 3 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  ADD_FAILURE() << "no scan";
  return 0;
}

TEST(ArtDecode, RefusesCutAndDamagedFiles) {
  const Bytes jpeg = test::encode_jpeg(64, 64, 1, 2, 3);
  const Bytes progressive = test::encode_jpeg(64, 64, 1, 2, 3, true);
  const Bytes png = test::encode_png(rgb(64, 64));
  // A restart marker a few bytes into the scan, where the image has none:
  // the decoder warns and fills the rest of the scan in.
  Bytes jpeg_broken_scan = jpeg;
  jpeg_broken_scan.insert(jpeg_broken_scan.begin() + static_cast<long>(scan_data_start(jpeg) + 3), {0xFF, 0xD0});
  ASSERT_NE(jpeg_broken_scan, jpeg);
  // One bit flipped in the first code of a scan with restart markers: the
  // decoder reads its interval wrong, ends it before the marker and only
  // warns of the bytes it left there, while whole blocks come out wrong.
  Bytes jpeg_flipped_bit = test::encode_patterned_jpeg(128, 64, 90, 4);
  jpeg_flipped_bit[scan_data_start(jpeg_flipped_bit)] ^= 0x80;
  Bytes png_bad_crc = png;
  // The closing IEND chunk is 12 bytes long (length, type and checksum, no data), so 20 bytes back
  // from the end lies before it.
  png_bad_crc[png_bad_crc.size() - 20] ^= 0x55;  // inside the last IDAT or its checksum
  // The signature is left whole in each case, so the refusal must come from a decoder and not from
  // the format check. A JPEG that lacks just its last two bytes still has all of its scan data,
  // and is refused all the same.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a JPEG cut in its scan", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 2 / 3))},
      {"a JPEG without its end marker", Bytes(jpeg.begin(), jpeg.end() - 2)},
      {"a JPEG with a marker inside its scan", jpeg_broken_scan},
      {"a JPEG with a bit flipped in its scan", jpeg_flipped_bit},
      {"a progressive JPEG cut",
       Bytes(progressive.begin(), progressive.begin() + static_cast<long>(progressive.size() / 2))},
      {"a PNG cut in its data", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() - 30))},
      {"a PNG with a damaged chunk", png_bad_crc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_art(c.bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, ArtError::Kind::Decode) << image.error().text();
    EXPECT_FALSE(image.error().message.empty());
  }
}

// The image with `stray` inserted before the first marker FF `marker`.
Bytes with_bytes_before_marker(Bytes jpeg, std::uint8_t marker, const Bytes& stray) {
  // Compares plain byte pairs without parsing segments, and returns right after the insertion so
  // that the stray bytes go in once. Without a match the test is marked as failed and the image
  // comes back unchanged.
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) {
      jpeg.insert(jpeg.begin() + static_cast<long>(i), stray.begin(), stray.end());
      return jpeg;
    }
  }
  ADD_FAILURE() << "no marker " << int{marker};
  return jpeg;
}

// The PNG with a text chunk right after its header chunk, whose checksum is wrong.
Bytes with_damaged_text_chunk(Bytes png) {
  // The length is given because the text holds a zero byte, at which a plain C string would end: 7
  // for the keyword, 1 for the zero and 12 for the rest make 20.
  const std::string text("Comment\0made by hand", 20);
  // A PNG chunk length is four bytes, high byte first, and counts the data alone, without type or
  // checksum. 20 fits in the last byte.
  Bytes chunk = bytes_of({0, 0, 0, static_cast<int>(text.size()), 't', 'E', 'X', 't'});
  chunk.insert(chunk.end(), text.begin(), text.end());
  chunk.insert(chunk.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  constexpr long kAfterHeader = 8 + 4 + 4 + 13 + 4;  // signature, then IHDR's length, type, data and checksum
  png.insert(png.begin() + kAfterHeader, chunk.begin(), chunk.end());
  return png;
}

// Slightly imperfect art that the decoders recover from without losing any
// of the picture is shown, pixel for pixel as the clean file.
TEST(ArtDecode, AcceptsWarningsThatLeaveThePictureWhole) {
  const Bytes baseline = test::encode_jpeg(24, 16, 200, 40, 90);
  const Bytes progressive = test::encode_jpeg(24, 16, 200, 40, 90, true);
  const Bytes patterned = test::encode_patterned_jpeg(128, 64, 90, 4);
  PngPicture picture = rgb(5, 3);
  // Neighbouring samples differ by 7 and wrap past 255 (sample 37 is 259, stored as 3), so a
  // shifted or filled-in pixel would show, as it would not in a flat colour.
  for (std::size_t i = 0; i < picture.samples.size(); ++i) picture.samples[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes png = test::encode_png(picture);
  struct Case {
    const char* name;
    Bytes clean;
    Bytes imperfect;
  } cases[] = {
      {"a JPEG with two stray bytes before its frame header", baseline,
       with_bytes_before_marker(baseline, 0xC0, bytes_of({0x12, 0x34}))},
      {"a progressive JPEG with two stray bytes before its frame header", progressive,
       with_bytes_before_marker(progressive, 0xC2, bytes_of({0x00, 0x00}))},
      {"a JPEG with restart markers and two stray bytes before its frame header", patterned,
       with_bytes_before_marker(patterned, 0xC0, bytes_of({0x12, 0x34}))},
      {"a PNG whose text chunk has a bad checksum", png, with_damaged_text_chunk(png)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the case itself: had nothing been inserted, the clean file would be compared with
    // itself and pass.
    ASSERT_NE(c.imperfect, c.clean);
    // The expected pixels come from the same decoder, so JPEG's loss is equal on both sides and
    // the comparison can be exact.
    auto clean = decode_art(c.clean);
    ASSERT_TRUE(clean) << clean.error().text();
    auto image = decode_art(c.imperfect);
    // Records the failure and goes on, so that one refused image does not hide the cases after it.
    if (!image) {
      ADD_FAILURE() << image.error().debug_text();
      continue;
    }
    EXPECT_EQ(image->width, clean->width);
    EXPECT_EQ(image->height, clean->height);
    EXPECT_EQ(image->pixels, clean->pixels);
  }
}

TEST(ArtFile, ReadsUpToSixteenMebibytesAndNoMore) {
  test::TempDir dir;
  Bytes at_limit = test::encode_png(rgb(3, 3));
  at_limit.resize(kArtMaxFileBytes, 0);  // bytes after the image end are never looked at
  test::write_file(dir / "at", std::string(at_limit.begin(), at_limit.end()));
  auto image = read_art_file(dir / "at");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 3u);

  // The picture at the front is still valid; the one extra byte alone makes the file TooLarge,
  // which is decided before decoding.
  at_limit.push_back(0);
  test::write_file(dir / "over", std::string(at_limit.begin(), at_limit.end()));
  EXPECT_EQ(read_art_file(dir / "over"), ov::unexpected(ArtError::too_large()));

  auto missing = read_art_file(dir / "missing");
  ASSERT_FALSE(missing);
  // The system's own error is kept inside the ArtError, so a caller can tell a missing file from a
  // refused one.
  EXPECT_EQ(missing.error(), ArtError::io_error(IoError::from_errno(ENOENT)));
  EXPECT_EQ(missing.error().text(), "could not read the image: No such file or directory (os error 2)");
}

// The art's name lies in the install's config folder, where anything may
// have been planted: nothing there may stall the reader.
TEST(ArtFile, RefusesSpecialFilesAtTheArtsNameWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    IoError expected;
  };
  // The link is expected to fail as the FIFO does, with "not a regular file", while a folder keeps
  // its own error, EISDIR.
  const Case cases[] = {
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_a_regular_file()},
      {"a link to a FIFO",
       [](const auto& p) {
         const auto fifo = p.parent_path() / "elsewhere";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         std::filesystem::create_symlink(fifo, p);
       },
       not_a_regular_file()},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, IoError::from_errno(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto art = dir / "art-1234";
    c.plant(art);
    // Runs on a second thread, because opening a FIFO for reading can block until a writer comes,
    // and the test must be able to time that.
    auto reading = std::async(std::launch::async, [&] { return read_art_file(art); });
    if (reading.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader waits on the special file";
      // Gives a waiting reader its end of file, so the test itself ends.
      (void)open_fd(art.c_str(), O_WRONLY | O_NONBLOCK);
    }
    // A blocked reader has to be released before this call, which waits without a limit; the
    // future of std::async would wait in its destructor too.
    auto read = reading.get();
    EXPECT_EQ(read, ov::unexpected(ArtError::io_error(c.expected))) << (read ? "an image" : read.error().debug_text());
  }
}

// The debug form puts the message in quotes after the variant's name; the plain form is a sentence
// for display.
TEST(ArtError, HasOneTextPerKind) {
  EXPECT_EQ(ArtError::too_large().text(), "the image is over the size limit");
  EXPECT_EQ(ArtError::unsupported().text(), "the image is neither PNG nor JPEG");
  EXPECT_EQ(ArtError::decode("short image").text(), "could not decode the image: short image");
  EXPECT_EQ(ArtError::decode("short image").debug_text(), "Decode(\"short image\")");
}

}  // namespace
}  // namespace ov
