/*
 * Holds the canonical and the general blob index reader to one result. Small helpers assemble JSON
 * text piece by piece, so a case can break a single detail; the text is then compressed and handed
 * to both readers. The canonical reader may decline, but where it answers, its records or its
 * error must equal the general reader's. The public entry point is run on the same bytes and must
 * side with the general reader.
 */
#include "formats/blob_index_readers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "release_builder.h"
#include "tar_writer.h"

namespace ov {
namespace {

using test::as_bytes;

const std::string kHexA = hex_lower(sha256(std::string_view{"a"}));
const std::string kHexB = hex_lower(sha256(std::string_view{"b"}));

// The one hosted index that doc() puts into its documents; array_form and reordered texts are
// written out by hand instead.
std::string hosted() {
  return fmt::format(R"({{"name":"index.bin","url":"idx/index.bin","sha256":"{}","size":50}})", kHexA);
}

// One entry as the release tools write it; `tail` follows "stored_size".
std::string entry(std::string_view path, std::string_view tail = R"(,"pack":"p.pack","offset":6)",
                  std::string_view codec = "0", std::string_view raw_hex = "") {
  // Doubled braces are literal braces to fmt. The codec is passed as text, so that -1 or 256 can
  // be written although BlobCodec cannot hold them.
  return fmt::format(R"({{"path":"{}","raw_sha256":"{}","stored_sha256":"{}","codec":{},"raw_size":1,)"
                     R"("stored_size":1{}}})",
                     path, raw_hex.empty() ? kHexA : raw_hex, kHexB, codec, tail);
}

// The entries are pasted in unchecked, which lets a case leave a trailing comma.
std::string doc(std::string_view entries) {
  return fmt::format(R"({{"format":1,"indexes":[{}],"entries":[{}]}})", hosted(), entries);
}

// Both readers on every document: the canonical one takes what it should
// and declines the rest, and whatever it takes it reads as the general
// reader does, errors of the later checks included.
TEST(BlobIndexReaders, TheCanonicalReaderAgreesWithTheGeneralOneOrDeclines) {
  // With 100 bytes in the pack, the default entry of one byte at offset 6 fits; q.pack is left out
  // on purpose.
  const std::vector<PackRef> packs{PackRef{"p.pack", FileRef{"p/p.pack", kHexA, 100}}};
  // What counts is the form, not the validity: codec 7 fits a byte, so the canonical reader takes
  // it and reports the later check's error, while 256 does not fit and is declined. The text cut
  // at 120 characters ends inside the index's digest, 45 digits in.
  struct Case {
    const char* what;
    std::string json;
    bool canonical;  // taken by the canonical reader
  } cases[] = {
      {"as written", doc(entry("a") + "," + entry("b/c")), true},
      {"no entries", doc(""), true},
      {"blanks between tokens",
       " {\n\"format\" : 1 ,\t\"indexes\":[ " + hosted() + " ] ,\r\n\"entries\" : [\n " + entry("a") + " ,\n " +
           entry("b") + "\n] }\n",
       true},
      {"pack and offset null", doc(entry("a", R"(,"pack":null,"offset":null)")), true},
      {"pack and offset left out", doc(entry("a", "")), true},
      {"offset alone", doc(entry("a", R"(,"offset":7)")), true},
      {"digest that is not hex", doc(entry("a", "", "0", std::string(64, 'g'))), true},
      {"unknown codec", doc(entry("a", "", "7")), true},
      {"paths out of order", doc(entry("b") + "," + entry("a")), true},
      {"pack outside the manifest", doc(entry("a", R"(,"pack":"q.pack","offset":6)")), true},
      {"keys in another order", R"({"indexes":[)" + hosted() + R"(],"format":1,"entries":[]})", false},
      {"an extra key", doc(entry("a", R"(,"pack":"p.pack","offset":6,"zzz":1)")), false},
      {"offset before pack", doc(entry("a", R"(,"offset":6,"pack":"p.pack")")), false},
      {"escape in a path", doc(entry("\\u0061")), false},
      {"non-ASCII path", doc(entry("d\xc3\xa9j\xc3\xa0")), false},
      {"array form", fmt::format(R"([1,[["index.bin","i","{}",5]],[]])", kHexA), false},
      {"leading zero", doc(entry("a", R"(,"pack":"p.pack","offset":06)")), false},
      {"fraction", doc(entry("a", R"(,"pack":"p.pack","offset":6.0)")), false},
      {"negative", doc(entry("a", "", "-1")), false},
      {"codec past a byte", doc(entry("a", "", "256")), false},
      {"offset past 64 bits", doc(entry("a", R"(,"pack":"p.pack","offset":18446744073709551616)")), false},
      {"cut short", doc(entry("a")).substr(0, 120), false},
      {"trailing garbage", doc(entry("a")) + "x", false},
      {"trailing comma", doc(entry("a") + ","), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string z = test::zstd_compress(c.json);
    // The limit of 1 MiB is far above these texts, so size plays no part here.
    const auto general = parse_blob_index_general(as_bytes(z), packs, 1 << 20);
    const auto canonical = parse_blob_index_canonical(as_bytes(z), packs, 1 << 20);
    ASSERT_EQ(canonical.has_value(), c.canonical);
    if (canonical) {
      // The outer optional says whether the text was taken, the inner expected whether it passed
      // the checks; both layers must be looked at.
      ASSERT_EQ(canonical->has_value(), general.has_value()) << (general ? "" : general.error());
      if (general) {
        EXPECT_EQ((*canonical)->entries, general->entries);
        EXPECT_EQ((*canonical)->indexes, general->indexes);
      } else {
        EXPECT_EQ(canonical->error(), general.error());
      }
    }
    // Shows that trying the canonical reader first does not change whether a text is accepted or
    // which error is given.
    const auto chosen = parse_blob_index_limited(as_bytes(z), packs, 1 << 20);
    ASSERT_EQ(chosen.has_value(), general.has_value());
    if (!general) {
      EXPECT_EQ(chosen.error(), general.error());
    }
  }
}

// A text the decoder refuses, or one past the size limit, is never the
// canonical reader's to judge.
TEST(BlobIndexReaders, DecodingFailuresGoToTheGeneralReader) {
  const std::string json = doc(entry("a"));
  const std::string z = test::zstd_compress(json);
  // No packs are passed although the entry names p.pack. Had decoding succeeded, the reader would
  // have answered with the error about the manifest, so an empty result shows that it stopped at
  // the decoding.
  EXPECT_FALSE(parse_blob_index_canonical(as_bytes(z.substr(0, z.size() - 3)), {}, 1 << 20).has_value());
  EXPECT_FALSE(parse_blob_index_canonical(as_bytes(z), {}, json.size() - 1).has_value());
  EXPECT_EQ(parse_blob_index_limited(as_bytes(z), {}, json.size() - 1).error(), "it is too large");
}

}  // namespace
}  // namespace ov
