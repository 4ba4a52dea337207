/*
 * Checks the embedded resources against the committed files and against the format facts the
 * program depends on. One test compares whole files byte for byte, reading them from the tree that
 * OV_SOURCE_DIR names. The others look only at the embedded bytes: the licence text's wording and
 * line ends, and the JPEG and PNG headers, whose fields go through one big-endian reader.
 */
#include "resources/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ov::resources {
namespace {

std::vector<std::uint8_t> committed(const std::string& name) {
  const char* root = std::getenv("OV_SOURCE_DIR");
  EXPECT_NE(root, nullptr);
  // A missing variable has already failed the test above; the fallback is there because building a
  // std::string from a null pointer is undefined.
  std::ifstream in(std::string(root ? root : ".") + "/launcher/resources/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t big_endian(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  // Most significant byte first: 0x02 0x80 gives 0x02, then 0x0280, which is 640. More than four
  // bytes would push the first ones out of the result, and the caller must keep at + n within the
  // span.
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

TEST(Resources, EmbeddedBytesAreTheCommittedFiles) {
  const std::pair<std::string, std::span<const std::uint8_t>> files[] = {
      {"fonts/noto-sans-regular.ttf", font_regular()},
      {"fonts/noto-sans-bold.ttf", font_bold()},
      {"fonts/noto-sans-black.ttf", font_black()},
      {"default_art.jpg", default_art_jpeg()},
      {"mascot.png", mascot_png()},
      {"licence.txt", licence_notice()},
  };
  for (const auto& [name, bytes] : files) {
    const auto file = committed(name);
    // A file that could not be read comes back empty; stopping here keeps an equally empty span
    // from passing the comparison.
    ASSERT_FALSE(file.empty()) << name;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.begin(), file.end())) << name;
  }
}

TEST(Resources, LicenceNoticeCreditsTheFontsThenHoldsTheWholeOpenFontLicence) {
  const std::string_view text = licence_notice_text();
  EXPECT_TRUE(
      text.starts_with("Copyright 2015 Google LLC. All Rights Reserved. (http://www.google.com/get/noto/)\n\n"));
  EXPECT_NE(text.find("This Font Software is licensed under the SIL Open Font License, Version 1.1.\n"),
            std::string_view::npos);
  EXPECT_NE(text.find("SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007\n"), std::string_view::npos);
  for (std::string_view heading :
       {"\nPREAMBLE\n", "\nDEFINITIONS\n", "\nPERMISSION & CONDITIONS\n", "\nTERMINATION\n", "\nDISCLAIMER\n"})
    EXPECT_NE(text.find(heading), std::string_view::npos) << heading;
  EXPECT_TRUE(text.ends_with("THE FONT SOFTWARE OR FROM OTHER DEALINGS IN THE FONT SOFTWARE.\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
}

// The art must be baseline (SOF0), 3 components, 640 x 322: the decoders and
// the panel's layout rely on exactly that.
TEST(Resources, DefaultArtIsABaseline640By322ColourJpeg) {
  const auto jpeg = default_art_jpeg();
  ASSERT_GE(jpeg.size(), 4U);
  ASSERT_EQ(big_endian(jpeg, 0, 2), 0xffd8U);
  std::size_t at = 2;
  std::uint32_t frame_marker = 0;
  while (at + 4 <= jpeg.size() && frame_marker == 0) {
    ASSERT_EQ(jpeg[at], 0xff);
    const std::uint8_t marker = jpeg[at + 1];
    const std::uint32_t length = big_endian(jpeg, at + 2, 2);
    // 0xc0 to 0xcf are frame headers except 0xc4, 0xc8 and 0xcc. A progressive file's 0xc2 is
    // caught here too, and then fails the final check for 0xc0.
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      frame_marker = marker;
      EXPECT_EQ(jpeg[at + 4], 8);                    // precision
      EXPECT_EQ(big_endian(jpeg, at + 5, 2), 322U);  // height
      EXPECT_EQ(big_endian(jpeg, at + 7, 2), 640U);  // width
      EXPECT_EQ(jpeg[at + 9], 3);                    // components
    }
    // The length counts its own two bytes but not the two of the marker: a segment at 2 with
    // length 16 puts the next one at 20.
    at += 2 + length;
  }
  EXPECT_EQ(frame_marker, 0xc0U);
}

TEST(Resources, MascotIsA210By129RgbaPngWithoutInterlace) {
  const auto png = mascot_png();
  // The 8-byte signature and the 25-byte IHDR chunk make 33, so the fixed offsets below are all in
  // range.
  ASSERT_GE(png.size(), 33U);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  EXPECT_EQ(big_endian(png, 12, 4),
            big_endian(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("IHDR"), 4), 0, 4));
  EXPECT_EQ(big_endian(png, 16, 4), 210U);
  EXPECT_EQ(big_endian(png, 20, 4), 129U);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
  EXPECT_EQ(png[28], 0);  // not interlaced
}

}  // namespace
}  // namespace ov::resources
