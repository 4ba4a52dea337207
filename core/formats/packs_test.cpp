/*
 * Checks the index format, the patch pack writer and the blob operations, down to exact bytes and
 * error texts. The parsing tests build indexes by hand from little-endian helpers and seal them
 * with a fresh digest, so that a wrong field is refused by the check meant for it. The table rules
 * run on structs first, then on their encoded form. The fixture tests let PackWriter, read_blob
 * and stage_file work on real files in a temporary folder and compare what lands there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "base/hash.h"
#include "formats/pack_file.h"
#include "formats/pack_index.h"
#include "formats/pack_writer.h"
#include "release_builder.h"
#include "store/file_ops.h"
#include "store/staging.h"

namespace ov {
namespace {

using test::as_bytes;

Sha256Digest digest_of(std::string_view s) { return sha256(s); }

// Valid tables with both codecs, a removal and two paths sharing blob 2. Blob two starts at 106,
// right where blob one ends, and blob three covers bytes 6 to 69 of a 70-byte pack, so it ends
// exactly with it. The paths must stay in ascending byte order or validate_index refuses them.
PackIndex sample_index() {
  PackIndex index;
  index.packs = {{"base-0.pack", 1000, digest_of("pack0")}, {"patch-3.pack", 70, digest_of("pack1")}};
  index.blobs = {{digest_of("one"), 0, 6, 100, 100, BlobCodec::Stored},
                 {digest_of("two"), 0, 106, 10, 5000, BlobCodec::Deflate},
                 {digest_of("three"), 1, 6, 64, 64, BlobCodec::Stored}};
  index.paths = {{"a/one", 0}, {"a/two", 1}, {"b", std::nullopt}, {"c/three", 2}, {"c/three-again", 2}};
  return index;
}

std::string encoded(const PackIndex& index) { return test::to_string(encode_index(index)); }

// Recomputes the trailer, so that a test reaches the checks behind it.
std::string sealed(std::string body) {
  // The digest is taken before the 32 bytes are appended. Without a matching one, a test would
  // stop at the corruption check, which comes before the table counts are judged.
  const auto d = sha256(body);
  body.append(reinterpret_cast<const char*>(d.data()), d.size());
  return body;
}

std::string header(std::uint32_t p, std::uint32_t b, std::uint32_t n) {
  std::string h = "OPKI";
  h += '\x01';
  // Added as a single char because the high version byte is a NUL, which would end a string
  // literal early.
  h += '\x00';
  for (std::uint32_t v : {p, b, n}) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return h;
}

std::string le(std::uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The length field always matches the name, so tests of a wrong length write it with le instead.
// Without its name an entry takes 2 + 8 + 32 = 42 bytes.
std::string pack_entry(std::string_view name, std::uint64_t size) {
  return le(name.size(), 2) + std::string(name) + le(size, 8) + std::string(32, 'd');
}

std::string blob_entry(std::uint32_t pack, std::uint64_t offset, std::uint32_t stored, std::uint32_t raw,
                       std::uint8_t codec) {
  return std::string(32, 'r') + le(pack, 4) + le(offset, 8) + le(stored, 4) + le(raw, 4) +
         std::string(1, static_cast<char>(codec));
}

std::string path_entry(std::string_view path, std::uint32_t blob) {
  return le(path.size(), 2) + std::string(path) + le(blob, 4);
}

// An index that parses gives "accepted", which equals no error text, so a missing refusal shows up
// as a plain mismatch. The error kind is checked here for every caller.
std::string error_of(std::string_view bytes) {
  auto r = parse_index(as_bytes(bytes));
  if (r) return "accepted";
  EXPECT_EQ(r.error().kind, PackError::Kind::Invalid);
  return r.error().message;
}

TEST(PackIndex, EncodesAndReadsBackTheSameTables) {
  const PackIndex index = sample_index();
  const std::string bytes = encoded(index);
  // Adds up the layout by hand: 42 bytes plus the name for a pack, 53 for a blob (32 + 4 + 8 + 4 +
  // 4 + 1), 6 plus the path for a path. A changed field width fails here even when reader and
  // writer still agree.
  EXPECT_EQ(bytes.size(), 18 + (42 + 11) + (42 + 12) + 3 * 53 + (6 + 5) + (6 + 5) + (6 + 1) + (6 + 7) + (6 + 13) + 32u);
  auto back = parse_index(as_bytes(bytes));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, index);
}

TEST(PackIndex, EmptyIndexAndOneByteShort) {
  const std::string empty = encoded(PackIndex{});
  ASSERT_EQ(empty.size(), 50u);
  auto r = parse_index(as_bytes(empty));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, PackIndex{});
  EXPECT_EQ(error_of(empty.substr(0, 49)), "an index is cut short");
  EXPECT_EQ(error_of(""), "an index is cut short");
}

TEST(PackIndex, EveryFlippedByteIsRefused) {
  const std::string good = encoded(sample_index());
  // Pins the order of the checks: magic, then version, then the digest. A flipped count or name
  // length is therefore reported as corruption, not as a broken table, and so is a flip inside the
  // trailer.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] ^= 0x01;
    const std::string expected = i < 4   ? "an index has the wrong magic"
                                 : i < 6 ? "an index has an unsupported version"
                                         : "an index is truncated or corrupt";
    EXPECT_EQ(error_of(bad), expected) << "byte " << i;
  }
}

// The table counts are held against the smallest possible entries: 41 bytes cannot hold one pack
// entry, while the next case supplies 42 and gets as far as the name, whose claimed 200 bytes do
// not fit. The path case claims 10 bytes with 4 left. The trailer behind them could supply the
// rest, so the reader has to stop where the tables end, not where the file does.
TEST(PackIndex, RefusesBrokenLayouts) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"wrong magic before version", sealed("OPKX\x02" + std::string(13, '\0')), "an index has the wrong magic"},
      {"version 2", sealed(header(0, 0, 0).replace(4, 1, "\x02")), "an index has an unsupported version"},
      {"huge pack count", sealed(header(0xffffffff, 0, 0)), "an index's table counts run past its end"},
      {"counts one byte over", sealed(header(1, 0, 0) + std::string(41, '\0')),
       "an index's table counts run past its end"},
      {"name runs into the trailer", sealed(header(1, 0, 0) + le(200, 2) + std::string(40, 'a')),
       "a table runs past the end of an index"},
      {"path runs into the trailer", sealed(header(0, 0, 1) + le(10, 2) + "abcd"),
       "a table runs past the end of an index"},
      {"name not UTF-8", sealed(header(1, 0, 0) + pack_entry("a\xff.pack", 10)), "a name is not valid UTF-8"},
      {"path not UTF-8", sealed(header(0, 0, 1) + path_entry("\xc3", kNoBlob)), "a name is not valid UTF-8"},
      {"pack size 2^63", sealed(header(1, 0, 0) + pack_entry("a.pack", std::uint64_t{1} << 63)),
       "an index holds an out of range number"},
      {"blob offset 2^63",
       sealed(header(1, 1, 0) + pack_entry("abcde.pack", 100) + blob_entry(0, std::uint64_t{1} << 63, 1, 1, 0)),
       "an index holds an out of range number"},
      {"codec 2", sealed(header(1, 1, 0) + pack_entry("abcde.pack", 100) + blob_entry(0, 6, 1, 1, 2)),
       "a blob has an unknown codec"},
      {"spare byte", sealed(header(0, 0, 1) + path_entry("a", kNoBlob) + "x"),
       "an index has bytes after its path table"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.what;
}

TEST(PackIndex, ValidateIndexRules) {
  const Sha256Digest d{};
  // Each case starts from the same valid index with one 100-byte pack and changes just what its
  // rule needs, so the message points to that rule.
  auto with = [](auto change) {
    PackIndex i;
    i.packs = {{"base-0.pack", 100, {}}};
    change(i);
    return i;
  };
  struct Case {
    const char* what;
    PackIndex index;
    std::string message;  // empty: passes
  } cases[] = {
      {"removal with no blobs", with([](PackIndex& i) {
         i.paths = {{"gone", std::nullopt}};
       }),
       ""},
      {"blob filling its pack", with([&](PackIndex& i) {
         i.blobs = {{d, 0, 6, 94, 94, BlobCodec::Stored}};
       }),
       ""},
      {"deflate at its ratio", with([&](PackIndex& i) {
         // One stored byte may stand for 2064 raw bytes; the case with 2065 is refused.
         i.blobs = {{d, 0, 6, 1, 2064, BlobCodec::Deflate}};
       }),
       ""},
      {"empty blob at the end", with([&](PackIndex& i) {
         // A blob without bytes may start at the very end of the pack, but not at 101: the offset
         // is held to the pack's size even when there is nothing to read.
         i.blobs = {{d, 0, 100, 0, 0, BlobCodec::Stored}};
       }),
       ""},
      {"bad pack name", with([](PackIndex& i) { i.packs[0].name = "Base.pack"; }), "a pack has a bad name"},
      {"device pack name", with([](PackIndex& i) { i.packs[0].name = "aux.pack"; }), "a pack has a bad name"},
      {"pack twice", with([](PackIndex& i) { i.packs.push_back(i.packs[0]); }), "a pack is listed twice"},
      {"pack of 5 bytes", with([](PackIndex& i) { i.packs[0].size = 5; }), "a pack is smaller than a pack header"},
      {"blob names no pack", with([&](PackIndex& i) {
         i.blobs = {{d, 1, 6, 1, 1, BlobCodec::Stored}};
       }),
       "a blob names no pack"},
      {"offset 5", with([&](PackIndex& i) {
         i.blobs = {{d, 0, 5, 1, 1, BlobCodec::Stored}};
       }),
       "a blob lies outside its pack"},
      {"one byte past the end", with([&](PackIndex& i) {
         i.blobs = {{d, 0, 7, 94, 94, BlobCodec::Stored}};
       }),
       "a blob lies outside its pack"},
      {"offset past the pack", with([&](PackIndex& i) {
         i.blobs = {{d, 0, 101, 0, 0, BlobCodec::Stored}};
       }),
       "a blob lies outside its pack"},
      {"stored 10 raw 11", with([&](PackIndex& i) {
         i.blobs = {{d, 0, 6, 10, 11, BlobCodec::Stored}};
       }),
       "a blob has impossible sizes"},
      {"deflate over its ratio", with([&](PackIndex& i) {
         i.blobs = {{d, 0, 6, 1, 2065, BlobCodec::Deflate}};
       }),
       "a blob has impossible sizes"},
      {"raw size 2^31", with([&](PackIndex& i) {
         // The pack grows to 2^40 bytes so that the blob lies inside it and its size of 2^31 is
         // the only thing left to refuse.
         i.packs[0].size = std::uint64_t{1} << 40;
         i.blobs = {{d, 0, 6, 0x80000000u, 0x80000000u, BlobCodec::Stored}};
       }),
       "a blob has impossible sizes"},
      {"path not normalized", with([](PackIndex& i) {
         i.paths = {{"a//b", std::nullopt}};
       }),
       "a path is not normalized"},
      {"paths out of order", with([](PackIndex& i) {
         i.paths = {{"b", std::nullopt}, {"a", std::nullopt}};
       }),
       "paths are out of order or repeated"},
      {"path twice", with([](PackIndex& i) {
         i.paths = {{"a", std::nullopt}, {"a", std::nullopt}};
       }),
       "paths are out of order or repeated"},
      {"blob equal to B", with([&](PackIndex& i) {
         i.blobs = {{d, 0, 6, 1, 1, BlobCodec::Stored}};
         i.paths = {{"a", 1}};
       }),
       "a path names no blob"},
  };
  for (const auto& c : cases) {
    auto r = validate_index(c.index);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result. In the other branch ASSERT_FALSE comes first for the same reason.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), PackError::invalid(c.message)) << c.what;
      // parse_index applies the same rules after its layout checks.
      EXPECT_EQ(error_of(encoded(c.index)), c.message) << c.what;
    }
  }
}

TEST(VerifyBlob, ChecksLengthDigestAndStream) {
  // Varied text, so that a damaged stream cannot still decode to it.
  std::string raw(200000, ' ');
  std::uint32_t x = 1;
  for (char& c : raw) c = static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
  const auto d = digest_of(raw);
  const std::string deflated = test::raw_deflate(raw);
  std::string damaged = deflated;
  damaged[damaged.size() / 2] ^= 0x55;
  // The second case passes the digest of the shortened bytes, which leaves the length, 199999
  // against 200000, as the only reason to refuse; the case with 200001 keeps the right digest
  // likewise. An empty stored blob is valid, but an empty deflate stream is not, because even no
  // content needs a final block.
  struct Case {
    const char* what;
    std::string stored;
    BlobCodec codec;
    std::uint32_t raw_size;
    Sha256Digest digest;
    bool ok;
  } cases[] = {
      {"stored", raw, BlobCodec::Stored, 200000, d, true},
      {"stored, length differs", raw.substr(1), BlobCodec::Stored, 200000, digest_of(raw.substr(1)), false},
      {"stored, other digest", raw, BlobCodec::Stored, 200000, digest_of("x"), false},
      {"deflate", deflated, BlobCodec::Deflate, 200000, d, true},
      {"deflate, one byte more than its raw size", deflated, BlobCodec::Deflate, 199999, digest_of(raw.substr(1)),
       false},
      {"deflate, one byte less", deflated, BlobCodec::Deflate, 200001, d, false},
      {"deflate, damaged", damaged, BlobCodec::Deflate, 200000, d, false},
      {"deflate, cut short", deflated.substr(0, deflated.size() - 4), BlobCodec::Deflate, 200000, d, false},
      {"deflate, nothing", "", BlobCodec::Deflate, 0, digest_of(""), false},
      {"deflate of nothing", test::raw_deflate(""), BlobCodec::Deflate, 0, digest_of(""), true},
      {"stored nothing", "", BlobCodec::Stored, 0, digest_of(""), true},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_blob(as_bytes(c.stored), c.codec, c.raw_size, c.digest), c.ok) << c.what;
}

class PackFiles : public ::testing::Test {
 protected:
  // Members are initialized in this order: root takes its path from tmp, and staged is built from
  // root. Reordering them would use a member before it is constructed.
  test::TempDir tmp;
  std::filesystem::path root = tmp.path();
  StagedFiles staged{root / "staging" / "files", 1};

  void SetUp() override { std::filesystem::create_directories(staged.dir()); }
  std::string staged_file(const std::string& rel) { return test::read_file(staged.dir() / rel); }
};

TEST_F(PackFiles, WriterStoresEachContentOnceAndWritesAValidIndex) {
  PackWriter w(staged, 7);
  const std::string a = "alpha bytes", b = test::raw_deflate(std::string(5000, 'b'));
  // The kept pack takes position 0, so the patch pack opened by the first add_blob gets position
  // 1. Blob records store these numbers, so a pack added later could not move in front.
  const std::uint32_t kept = w.add_pack_record({"base-0.pack", 500, digest_of("base")});
  ASSERT_TRUE(w.add_blob("x/a", as_bytes(a), BlobCodec::Stored, a.size(), digest_of(a)));
  ASSERT_TRUE(w.add_blob("x/b", as_bytes(b), BlobCodec::Deflate, 5000, digest_of(std::string(5000, 'b'))));
  // The same raw content under another path, even in another codec, is not stored again.
  ASSERT_TRUE(w.add_blob("y/a-again", as_bytes(test::raw_deflate(a)), BlobCodec::Deflate, a.size(), digest_of(a)));
  // Both records carry the same raw digest, so the second is dropped along with its offset 16, and
  // both paths map to blob 2.
  w.add_blob_in_place("z/kept", BlobRecord{digest_of("kept"), kept, 6, 10, 10, BlobCodec::Stored});
  w.add_blob_in_place("z/kept-too", BlobRecord{digest_of("kept"), kept, 16, 10, 10, BlobCodec::Stored});
  w.remove_path("old");
  ASSERT_TRUE(w.finish_pack());

  const std::string pack = staged_file("packs/patch-7.pack");
  // The explicit length keeps the NUL of the version in the string. Header and first blob take 6 +
  // 11 = 17 bytes, which is the offset expected for the second blob below.
  EXPECT_EQ(pack, std::string("OPAK\x01\x00", 6) + a + b);
  EXPECT_TRUE(staged.staged().contains("packs/patch-7.pack"));

  const PackIndex index = w.index();
  ASSERT_EQ(index.packs.size(), 2u);
  EXPECT_EQ(index.packs[1], (PackRecord{"patch-7.pack", pack.size(), digest_of(pack)}));
  ASSERT_EQ(index.blobs.size(), 3u);
  EXPECT_EQ(index.blobs[0], (BlobRecord{digest_of(a), 1, 6, static_cast<std::uint32_t>(a.size()),
                                        static_cast<std::uint32_t>(a.size()), BlobCodec::Stored}));
  EXPECT_EQ(index.blobs[1].offset, 6 + a.size());
  const std::vector<PathRecord> paths = {{"old", std::nullopt}, {"x/a", 0},    {"x/b", 1},
                                         {"y/a-again", 0},      {"z/kept", 2}, {"z/kept-too", 2}};
  EXPECT_EQ(index.paths, paths);
  ASSERT_TRUE(validate_index(index));
  auto back = parse_index(encode_index(index));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, index);
}

TEST_F(PackFiles, WriterRollsOverToTheNextPackAtTheLimit) {
  PackWriter w(staged, 7);
  const std::string thirty(30, 'q');
  ASSERT_TRUE(w.add_blob("a", as_bytes(std::string_view("first")), BlobCodec::Stored, 5, digest_of("first")));
  // Needs the pack opened by the first blob. It leaves 1,073,741,824 - 1,073,741,800 = 24 bytes
  // below the default limit, so the 30-byte blob goes whole into the next pack, at offset 6, and
  // the 5 bytes after it follow there.
  w.set_write_offset_for_test(1'073'741'800);
  ASSERT_TRUE(w.add_blob("b", as_bytes(thirty), BlobCodec::Stored, 30, digest_of(thirty)));
  ASSERT_TRUE(w.add_blob("c", as_bytes(std::string_view("third")), BlobCodec::Stored, 5, digest_of("third")));
  ASSERT_TRUE(w.finish_pack());
  ASSERT_EQ(w.packs().size(), 2u);
  EXPECT_EQ(w.packs()[0].name, "patch-7.pack");
  EXPECT_EQ(w.packs()[1].name, "patch-7-1.pack");
  EXPECT_EQ(staged_file("packs/patch-7-1.pack"), std::string("OPAK\x01\x00", 6) + thirty + "third");
  EXPECT_EQ(w.blobs()[1].pack, 1u);
  EXPECT_EQ(w.blobs()[1].offset, 6u);
}

TEST_F(PackFiles, AnEmptyBlobStillOpensAPack) {
  PackWriter w(staged, 2);
  // No content is written, yet the blob's record must name a pack. That pack ends up as its bare
  // 6-byte header, with a blob of length 0 at its end, which the bounds rule permits.
  ASSERT_TRUE(w.add_blob("e", {}, BlobCodec::Stored, 0, digest_of("")));
  ASSERT_TRUE(w.finish_pack());
  EXPECT_EQ(staged_file("packs/patch-2.pack"), std::string("OPAK\x01\x00", 6));
  EXPECT_EQ(w.packs()[0].size, 6u);
  EXPECT_TRUE(validate_index(w.index()));
}

TEST_F(PackFiles, WriterReportsAPackItCannotCreate) {
  // A folder where the pack file must go.
  std::filesystem::create_directories(staged.dir() / "packs" / "patch-4.pack" / "x");
  PackWriter w(staged, 4);
  // The pack file is created when the first blob needs it, so the obstacle is reported here and
  // not at finish_pack.
  auto r = w.add_blob("a", as_bytes(std::string_view("a")), BlobCodec::Stored, 1, digest_of("a"));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, PackError::Kind::Install);
  EXPECT_EQ(r.error().install->kind, InstallError::Kind::InTheWay);
}

TEST_F(PackFiles, ReadBlobReadsExactlyItsBytes) {
  auto release = test::build_release({{"a", "first file"}, {"b", "second"}});
  test::install_release(release, root / "packs");
  auto bytes = read_blob(root / "packs", release.entries.at("b"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::to_string(*bytes), "second");

  // One byte more than the 6 of "second" runs past the pack's end. That must be an error, not a
  // shorter result.
  IndexEntry past = release.entries.at("b");
  past.stored_size += 1;
  EXPECT_FALSE(read_blob(root / "packs", past));
  IndexEntry missing = past;
  missing.pack = "nope.pack";
  auto r = read_blob(root / "packs", missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST_F(PackFiles, StageFileLinksOrCopies) {
  const auto src = root / "download";
  test::write_file(src, "payload");
  ::chmod(src.c_str(), 0640);
  std::filesystem::create_directories(root / "out");

  ASSERT_TRUE(stage_file(src, root / "out" / "linked"));
  EXPECT_TRUE(std::filesystem::equivalent(src, root / "out" / "linked"));

  // An existing destination makes the link fail: it is replaced by a copy,
  // and the file it named (here the source itself) keeps its bytes.
  ASSERT_TRUE(stage_file(src, root / "out" / "linked"));
  // Both names meant one file before the second call, so a copy that truncated the destination in
  // place would have emptied its own source.
  EXPECT_EQ(test::read_file(src), "payload");
  EXPECT_EQ(test::read_file(root / "out" / "linked"), "payload");
  struct stat st {};
  ASSERT_EQ(::stat((root / "out" / "linked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Another file system, where a link cannot be made, when there is one.
  struct stat here {
  }, shm{};
  // Hard links cannot cross devices, so different device numbers force the copy. Without such a
  // folder the block is skipped.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(root.c_str(), &here) == 0 && shm.st_dev != here.st_dev) {
    const std::filesystem::path other = "/dev/shm/ov-formats-stage-test";
    // Clears what a run stopped by the assertion below leaves behind, so that the link fails for
    // the other device and not for an existing name.
    std::filesystem::remove(other);
    ASSERT_TRUE(stage_file(src, other));
    EXPECT_EQ(test::read_file(other), "payload");
    std::filesystem::remove(other);
  }

  // Neither link nor copy can work, and the error carries the destination although the source is
  // what is missing.
  auto missing = stage_file(root / "absent", root / "out" / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateError::Kind::Install);
  EXPECT_EQ(missing.error().install->detail, "stage");
  EXPECT_EQ(missing.error().install->path, root / "out" / "x");
}

}  // namespace
}  // namespace ov
