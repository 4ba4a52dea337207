/*
 * Pins down what the blob index parser accepts, what it refuses and the exact wording of each
 * refusal tested. Most cases build JSON from helpers with valid defaults, change one detail,
 * compress the text and parse it; the decoder tests shape the compressed bytes themselves. The
 * tests follow the data through its stages: decoding and its limits, JSON syntax and types, then
 * the checks on entries and hosted indexes. Where a text has faults at two stages, the expected
 * message shows which stage reports first.
 */
#include "formats/blob_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "release_builder.h"
#include "tar_writer.h"

namespace ov {
namespace {

using test::as_bytes;

// An entry with no bytes must carry this digest for both its raw and its stored bytes.
const std::string kEmptyHex = hex_lower(sha256(std::string_view{}));
const std::string kHexA = hex_lower(sha256(std::string_view{"a"}));

// The packs share one digest, since these cases vary just the name and size.
std::vector<PackRef> packs_of(std::initializer_list<std::pair<std::string, std::uint64_t>> list) {
  std::vector<PackRef> out;
  for (const auto& [name, size] : list) out.push_back(PackRef{name, FileRef{"p/" + name, kHexA, size}});
  return out;
}

// The size can be set so that a case can give 0, which is refused with the manifest's message
// rather than one of the index's own.
std::string hosted(std::string_view name, std::uint64_t size = 50) {
  return fmt::format(R"({{"name":"{}","url":"idx/{}","sha256":"{}","size":{}}})", name, name, kHexA, size);
}

// One entry; `extra` is appended inside the object (pack, offset, ...).
std::string entry(std::string_view path, int codec = 0, std::uint64_t raw = 1, std::uint64_t stored = 1,
                  std::string_view extra = "", std::string_view raw_hex = "", std::string_view stored_hex = "") {
  // An empty digest argument stands for kHexA, so entries of size 0 have to pass kEmptyHex
  // themselves. The text in `extra` brings its own leading comma.
  return fmt::format(
      R"({{"path":"{}","raw_sha256":"{}","stored_sha256":"{}","codec":{},"raw_size":{},"stored_size":{}{}}})", path,
      raw_hex.empty() ? kHexA : raw_hex, stored_hex.empty() ? kHexA : stored_hex, codec, raw, stored, extra);
}

// An empty `indexes` means the usual index.bin, not an empty list; cases that need an empty list
// write out their JSON in full.
std::string doc(std::string_view entries, std::string_view indexes = "", int format = 1) {
  return fmt::format(R"({{"format":{},"indexes":[{}],"entries":[{}]}})", format,
                     indexes.empty() ? hosted("index.bin") : indexes, entries);
}

// Without packs, an entry that names one is refused, so such cases must pass the list.
ov::expected<BlobIndex, std::string> parse_json(std::string_view json, const std::vector<PackRef>& packs = {}) {
  const std::string z = test::zstd_compress(json);
  return parse_blob_index(as_bytes(z), packs);
}

TEST(BlobIndex, ReadsABuiltReleaseIntoItsRecords) {
  // The files are given out of path order, while the index read back must be in ascending order.
  auto release = test::build_release(
      {{"textures/b.png", std::string(3000, 'b'), BlobCodec::Deflate}, {"a.txt", "alpha"}, {"empty", ""}});
  auto index = parse_blob_index(as_bytes(release.blob_index), release.pack_refs);
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->indexes.size(), 1u);
  EXPECT_EQ(index->indexes[0].name, "index.bin");
  EXPECT_EQ(index->indexes[0].file, test::file_ref_of(release.index_bin, "release/index.bin"));
  ASSERT_EQ(index->entries.size(), 3u);
  std::size_t i = 0;
  // Walks both lists in step, which relies on release.entries running in the same path order as
  // the index.
  for (const auto& [path, where] : release.entries) {
    const BlobEntry& e = index->entries[i++];
    EXPECT_EQ(e.path, path);
    EXPECT_EQ(e.raw_sha256, where.sha256);
    // Hashed afresh from the stored bytes, so that for the deflated file a mix-up of the raw and
    // stored digests would show.
    EXPECT_EQ(e.stored_sha256, sha256(release.stored.at(path)));
    EXPECT_EQ(e.codec, where.codec);
    EXPECT_EQ(e.raw_size, where.raw_size);
    EXPECT_EQ(e.stored_size, where.stored_size);
    // Holds for the empty file too: in a built release it also has a place in a pack.
    ASSERT_TRUE(e.pack);
    EXPECT_EQ(e.pack->pack, where.pack);
    EXPECT_EQ(e.pack->offset, where.offset);
  }
}

TEST(BlobIndex, AcceptsTheFormsAndEdgesItMust) {
  // The pack's 100 bytes set the edges below: 6 + 94 = 100 fills it to the end, and an empty blob
  // may sit at offset 100, since 100 + 0 does not pass the end.
  const auto packs = packs_of({{"p.pack", 100}});
  const std::string empty_entry = entry("e", 0, 0, 0, "", kEmptyHex, kEmptyHex);
  // The ratio case sits on the limit: one stored byte allows (1 + 1) * 1032 = 2064 raw bytes. In
  // the array form the fields go by position, so the absent pack and offset are written as two
  // nulls.
  struct Case {
    const char* what;
    std::string json;
  } cases[] = {
      {"no entries", doc("")},
      {"extra keys everywhere", R"({"x":[1,{"y":2}],"format":1,"indexes":[{"name":"index.bin","url":"i","sha256":")" +
                                    kHexA + R"(","size":5,"more":null}],"entries":[{"path":"a","raw_sha256":")" +
                                    kHexA + R"(","stored_sha256":")" + kHexA +
                                    R"(","codec":0,"raw_size":1,"stored_size":1,"zzz":true}]})"},
      {"array forms",
       fmt::format(R"([1,[["index.bin","i","{}",5]],[["a","{}","{}",0,1,1,null,null]]])", kHexA, kHexA, kHexA)},
      {"prefix sorts first", doc(entry("a") + "," + entry("a/b") + "," + entry("b"))},
      {"empty blob without a pack", doc(empty_entry)},
      {"empty blob in a pack", doc(entry("e", 0, 0, 0, R"(,"pack":"p.pack","offset":100)", kEmptyHex, kEmptyHex))},
      {"blob filling its pack", doc(entry("a", 0, 94, 94, R"(,"pack":"p.pack","offset":6)"))},
      {"null pack and offset", doc(entry("a", 0, 1, 1, R"(,"pack":null,"offset":null)"))},
      {"deflate at its ratio", doc(entry("a", 1, 2064, 1))},
      {"raw size 0 with stored bytes", doc(entry("a", 1, 0, 3))},
      {"patch-0 after index.bin",
       doc("", hosted("index.bin") + "," + hosted("patch-0.idx") + "," + hosted("patch-7.idx"))},
      {"surrounding white space", " \t\r\n" + doc("") + "\n "},
      {"non-ASCII path", doc(entry("d\xc3\xa9j\xc3\xa0/vu"))},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one refused form does not hide the results of those after it.
    auto r = parse_json(c.json, packs);
    EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
  }
}

TEST(BlobIndex, RefusesWithTheExactMessage) {
  // The same 100 bytes from the other side: 7 + 94 = 101 runs past the end, and so does an empty
  // blob at 101. Offset 5 ends within the pack at 99 but starts too early, as 6 is the lowest
  // offset accepted here.
  const auto packs = packs_of({{"p.pack", 100}});
  // Each size case steps just over a limit: 2065 is one above the 2064 that one stored byte
  // allows, and 2147483648 is one above kMaxBlobSize. With 0 stored bytes, 1032 raw bytes still
  // pass the ratio, (0 + 1) * 1032, so that entry is caught by the separate rule for blobs without
  // bytes.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {doc("", "", 2), "unsupported format"},
      {doc(entry("A/b")), "A/b is not a normalized path"},
      {doc(entry("b") + "," + entry("a")), "paths are out of order or repeated"},
      {doc(entry("a") + "," + entry("a")), "paths are out of order or repeated"},
      {doc(entry("a", 2)), "an unknown codec"},
      {doc(entry("x", 0, 5, 4)), "impossible sizes for x"},
      {doc(entry("x", 1, 2065, 1)), "impossible sizes for x"},
      {doc(entry("x", 0, 2147483648, 2147483648)), "impossible sizes for x"},
      {doc(entry("x", 1, 1032, 0)), "x has no bytes and claims some"},
      {doc(entry("x", 0, 0, 0, "", kEmptyHex, kHexA)), "x has no bytes and claims some"},
      {doc(entry("a", 0, 1, 1, R"(,"pack":"p.pack","offset":null)")),
       "a pack with no offset, or an offset with no pack"},
      {doc(entry("a", 0, 1, 1, R"(,"offset":6)")), "a pack with no offset, or an offset with no pack"},
      {doc(entry("a", 0, 1, 1, R"(,"pack":"q.pack","offset":6)")), "q.pack is not in the manifest"},
      {doc(entry("a", 0, 94, 94, R"(,"pack":"p.pack","offset":5)")), "a lies outside p.pack"},
      {doc(entry("a", 0, 94, 94, R"(,"pack":"p.pack","offset":7)")), "a lies outside p.pack"},
      {doc(entry("a", 0, 0, 0, R"(,"pack":"p.pack","offset":101)", kEmptyHex, kEmptyHex)), "a lies outside p.pack"},
      {doc(entry("a", 0, 1, 1, "", std::string(64, 'A'))), "a bad hash"},
      {doc(entry("a", 0, 1, 1, "", "", "00")), "a bad hash"},
      {R"({"format":1,"indexes":[],"entries":[]})", "it must start with index.bin"},
      {doc("", hosted("index.bin2")), "it must start with index.bin"},
      {doc("", hosted("index.bin") + "," + hosted("patch-01.idx")), "a bad index name"},
      {doc("", hosted("index.bin") + "," + hosted("patch-+1.idx")), "a bad index name"},
      {doc("", hosted("index.bin") + "," + hosted("patch-3.idx") + "," + hosted("patch-3.idx")),
       "indexes are out of order"},
      {doc("", hosted("index.bin") + "," + hosted("patch-3.idx") + "," + hosted("patch-2.idx")),
       "indexes are out of order"},
      {doc("", hosted("index.bin", 0)), "manifest is malformed: file size is out of range"},
      // Entry checks come before the hosted indexes, in entry order.
      {R"({"format":1,"indexes":[],"entries":[)" + entry("B") + "]}", "B is not a normalized path"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.json, packs);
    // The message is read just after this, so the test must stop here if the text was accepted.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

TEST(BlobIndex, PassesOnTheJsonReadersMessages) {
  // Columns count from 1 and often name the last byte read: in {"format":-1} the digit is byte 12.
  // That case also shows that a bad value is reported as soon as it is read, before the missing
  // indexes and entries are noticed.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"format":1,"entries":[]})", "missing field `indexes` at line 1 column 25"},
      {R"({"format":1,"format":1,"indexes":[],"entries":[]})", "duplicate field `format` at line 1 column 21"},
      {doc("") + " x", fmt::format("trailing characters at line 1 column {}", doc("").size() + 2)},
      {R"([1,[]])", "invalid length 2, expected struct RawIndex with 3 elements at line 1 column 6"},
      {R"({"format":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"format":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {R"({"format":1,"indexes":[],"entries":[{"path":"a","codec":256}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 59"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

TEST(BlobIndex, HoldsTheDecoderToItsLimits) {
  // The text is tiny; what is tested is the window the frame header declares. The descriptor's
  // upper five bits are an exponent over 2^10 and its lower three add eighths: 0x88 gives 2^(10 +
  // 17), and 0x89 adds one eighth of that, 2^24.
  const std::string json = doc("");
  // 0x88: a window of exactly 2^27; 0x89: 2^27 + 2^24.
  EXPECT_TRUE(parse_blob_index(as_bytes(test::zstd_with_window_descriptor(json, 0x88)), {}));
  // Empty input and a frame cut after 12 bytes give the same message, as both end before the frame
  // does; plain JSON fails earlier, on the frame's magic number.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"window above 128 MiB", test::zstd_with_window_descriptor(json, 0x89),
       "Frame requires too much memory for decoding"},
      {"largest window", test::zstd_with_window_descriptor(json, 0xff), "Frame requires too much memory for decoding"},
      {"dictionary id", test::zstd_with_dictionary_id(json, 7), "Dictionary mismatch"},
      {"plain JSON", json, "Unknown frame descriptor"},
      {"nothing", "", "Src size is incorrect"},
      {"cut short", test::zstd_compress(json).substr(0, 12), "Src size is incorrect"},
  };
  for (const auto& c : cases) {
    auto r = parse_blob_index(as_bytes(c.bytes), {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
  // A single-segment frame's window is its content size: 2^27 + 1 is refused
  // from the header alone, before any content is needed.
  std::string single = "\x28\xb5\x2f\xfd";
  single += '\xa0';  // 4-byte content size, single segment
  const std::uint32_t size = (1u << 27) + 1;
  // The size goes in lowest byte first, as the format wants: 2^27 + 1 becomes 01 00 00 08.
  for (int i = 0; i < 4; ++i) single += static_cast<char>((size >> (8 * i)) & 0xff);
  // Filler behind the 9-byte header, so that the input does not end right where the header does.
  single += std::string(16, '\0');
  auto r = parse_blob_index(as_bytes(single), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Frame requires too much memory for decoding");
}

TEST(BlobIndex, ReadsOnlyTheFirstFrame) {
  // Neither piece after the first frame would pass: the second frame holds no JSON and the last
  // four bytes are no frame. Inside the first frame, extra text is an error.
  const std::string bytes = test::zstd_compress(doc("")) + test::zstd_compress("garbage") + "junk";
  EXPECT_TRUE(parse_blob_index(as_bytes(bytes), {}));
}

TEST(BlobIndex, CapsTheDecodedSize) {
  const std::string json = doc(entry("a") + "," + entry("b"));
  const std::string z = test::zstd_compress(json);
  // The limit is inclusive: a text of exactly that many bytes passes, and one byte less of room is
  // refused.
  EXPECT_TRUE(parse_blob_index_limited(as_bytes(z), {}, json.size()));
  auto over = parse_blob_index_limited(as_bytes(z), {}, json.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "it is too large");
  // The whole text is decoded before it is parsed, so a syntax error early
  // in a text that is too large still reports the size.
  const std::string broken = R"({"format":1,x)" + std::string(4096, ' ');
  // The stray x is byte 13, far inside the limit of 1024, while the text runs to 4109 bytes.
  auto early = parse_blob_index_limited(as_bytes(test::zstd_compress(broken)), {}, 1024);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "it is too large");
  // Likewise a damaged frame behind a syntax error reports the damage.
  std::string damaged = test::zstd_compress(broken);
  // Takes the end off the frame and leaves its start whole, so the decoder meets the damage after
  // the syntax error has already come out.
  damaged.resize(damaged.size() - 3);
  auto cut = parse_blob_index(as_bytes(damaged), {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Src size is incorrect");
}

TEST(BlobIndex, NormalizedPathsAndPatchNames) {
  // Dots are refused just when they make up a whole segment, so c..d and .e pass. The bytes of
  // non-ASCII letters are not held to the upper case rule.
  for (const char* good : {"a", "a/b", "a.b/c..d/.e", "d\xc3\xa9j\xc3\xa0", "a b"}) {
    EXPECT_TRUE(is_normalized_path(good)) << good;
  }
  for (const char* bad : {"", "A/b", "a//b", "./a", "a/../b", "/a", "a/", "a\\b", "..", "a/.", "a/./b"}) {
    EXPECT_FALSE(is_normalized_path(bad)) << bad;
  }
  // The length counts bytes, and 65535 is the last one allowed.
  EXPECT_TRUE(is_normalized_path(std::string(65535, 'a')));
  EXPECT_FALSE(is_normalized_path(std::string(65536, 'a')));

  // Number 0 must come back as a value, distinct from the empty result that a bad name gives.
  EXPECT_EQ(parse_patch_index_name("patch-0.idx"), 0u);
  EXPECT_EQ(parse_patch_index_name("patch-12.idx"), 12u);
  EXPECT_EQ(parse_patch_index_name("patch-4294967295.idx"), 4294967295u);
  // 4294967296 is one more than 32 bits hold and must be refused, not wrapped round to 0.
  for (const char* bad : {"patch-01.idx", "patch-+1.idx", "patch-.idx", "patch-x.idx", "patch-4294967296.idx",
                          "patch-1.idx2", "Patch-1.idx", "patch--1.idx", "patch-1 .idx"}) {
    EXPECT_FALSE(parse_patch_index_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace ov
