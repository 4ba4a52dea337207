/*
 * Builds archives in memory, reads them back through TarReader and compares the members, or the
 * error text, with what is expected. walk() drives the reader the way it must be used: next() for
 * a member, then read() until it gives 0, then next() again. PieceSource sits underneath and hands
 * the bytes out in short pieces, so headers and content have to be put together from several
 * reads. The last test goes through unpack_archive instead, with archive files found by way of the
 * OV_SOURCE_DIR environment variable.
 */
#include "formats/tar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "formats/archive.h"
#include "release_builder.h"
#include "tar_writer.h"

namespace ov {
namespace {

using test::TarEntry;
using test::TarWriter;

// Serves the bytes in small, uneven pieces so that no read lines up with a block.
class PieceSource final : public ByteSource {
 public:
  explicit PieceSource(std::string bytes) : bytes_(std::move(bytes)) {}
  ov::expected<std::size_t, IoError> read(std::uint8_t* buf, std::size_t cap) override {
    // At most 97 bytes go out per call, so a 512-byte block takes at least six reads. Once pos_
    // reaches the size the minimum is 0, which is how a source reports its end.
    const std::size_t n = std::min({cap, bytes_.size() - pos_, std::size_t{97}});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

struct Seen {
  char type;
  std::string path;
  std::string content;
  // Lets EXPECT_EQ compare whole vectors of members, so order, raw type byte, path and content all
  // have to match.
  bool operator==(const Seen&) const = default;
};

// Every member with its content, or the first fault's text.
ov::expected<std::vector<Seen>, std::string> walk(ByteSource& source) {
  TarReader tar(source);
  std::vector<Seen> out;
  for (;;) {
    auto m = tar.next();
    // There are two layers to test: an empty expected is a fault, while a good one holding an
    // empty optional is the end of the archive.
    if (!m) return ov::unexpected(m.error().text());
    if (!*m) return out;
    Seen s{(*m)->type, (*m)->path, {}};
    std::uint8_t buf[1000];
    for (;;) {
      auto r = tar.read(buf, sizeof buf);
      if (!r) return ov::unexpected(r.error().text());
      if (*r == 0) break;
      s.content.append(reinterpret_cast<char*>(buf), *r);
    }
    out.push_back(std::move(s));
  }
}

ov::expected<std::vector<Seen>, std::string> walk(std::string bytes) {
  // The reader inside walk() keeps a reference to the source, so the source is a local here that
  // outlives the call.
  PieceSource source(std::move(bytes));
  return walk(source);
}

TEST(Tar, ReadsTheNameAndSizeForms) {
  const std::string long_name = std::string(150, 'l') + "/file";
  TarEntry prefixed = TarEntry::file("name.txt", "with a prefix");
  prefixed.prefix = "some/prefix";
  TarEntry gnu = TarEntry::file("cut", "gnu long name");
  gnu.long_name = long_name;
  gnu.gnu_magic = true;
  // gnu_prefix below also sets a prefix but has the GNU magic, so its path must come out as just
  // "plain", while this one is joined with a slash.
  TarEntry gnu_prefix = TarEntry::file("plain", "gnu headers have no prefix");
  gnu_prefix.gnu_magic = true;
  gnu_prefix.prefix = "ignored";
  TarEntry pax = TarEntry::file("short", "pax path");
  pax.pax_path = "pax/" + long_name;
  TarEntry both = TarEntry::file("header", "long name wins");
  both.long_name = "from-gnu";
  both.pax_path = "from-pax";
  TarEntry pax_size = TarEntry::file("sized", "0123456789");
  // The pax size has to win over the header's 99. Both sizes fit one 512-byte block, so the next
  // header would be found either way and the content is what tells them apart: 4 bytes, not 99.
  pax_size.pax_size = 4;
  pax_size.header_size = 99;
  pax_size.content = "0123";
  TarEntry b256 = TarEntry::file("b256", std::string(1000, 'x'));
  b256.base256_size = true;
  TarEntry nul_type = TarEntry::file("old-style", "type NUL");
  nul_type.type = '\0';

  TarWriter w;
  w.folder("dir/").add(prefixed).add(gnu).add(gnu_prefix).add(pax).add(both).add(pax_size).add(b256).add(nul_type);
  // A content of exactly 512 bytes needs no zero fill. A reader that passed over another block
  // here would run into the end marker.
  w.add(TarEntry::of_type('2', "link")).file("exact", std::string(512, 'e'));
  auto r = walk(w.finish());
  ASSERT_TRUE(r) << r.error();
  const std::vector<Seen> expected = {
      {'5', "dir/", ""},
      {'0', "some/prefix/name.txt", "with a prefix"},
      {'0', long_name, "gnu long name"},
      {'0', "plain", "gnu headers have no prefix"},
      {'0', "pax/" + long_name, "pax path"},
      {'0', "from-gnu", "long name wins"},
      {'0', "sized", "0123"},
      {'0', "b256", std::string(1000, 'x')},
      {'\0', "old-style", "type NUL"},
      {'2', "link", ""},
      {'0', "exact", std::string(512, 'e')},
  };
  EXPECT_EQ(*r, expected);
}

TEST(Tar, ContentLeftUnreadIsPassedOver) {
  TarWriter w;
  w.file("a", std::string(3000, 'a')).file("b", "bee");
  PieceSource source(w.finish());
  TarReader tar(source);
  auto a = tar.next();
  ASSERT_TRUE(a && *a);
  std::uint8_t one;
  // Reading one byte leaves 2999 of content, and 3000 bytes need 72 of fill to reach 3072. next()
  // therefore has 3071 bytes to pass over before the header of "b".
  ASSERT_EQ(tar.read(&one, 1).value(), 1u);
  auto b = tar.next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->path, "b");
  EXPECT_EQ(tar.remaining(), 3u);
}

TEST(Tar, RefusesBrokenStructure) {
  // Makes a one-member archive that differs from a good one just by the given change, so the fault
  // can be put down to that change.
  auto entry = [](auto change) {
    TarEntry e = TarEntry::file("f", "content");
    change(e);
    return TarWriter().add(e).finish();
  };
  // The header takes bytes 0 to 511 and the content 512 to 1111, so a cut at 300 falls inside the
  // header and one at 800 inside the content.
  const std::string one = TarWriter().file("f", std::string(600, 'x')).finish();
  // Messages are compared as whole strings, so rewording one in the reader means changing it here.
  // In the pax cases, "99 path=x\n" claims 99 bytes but has 10, while "9 path=xy" has the right
  // length and ends in "y" instead of a line feed. The 1024 bytes kept for the case with no member
  // are the pax header block and its record block.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"bad checksum", entry([](TarEntry& e) { e.bad_checksum = true; }), "a tar header has a bad checksum"},
      {"size not octal", entry([](TarEntry& e) { e.size_field = std::string("0000000001x", 12); }),
       "a tar header has a bad size"},
      {"size empty", entry([](TarEntry& e) { e.size_field = std::string(12, '\0'); }), "a tar header has a bad size"},
      {"negative base-256 size", entry([](TarEntry& e) { e.size_field = std::string(12, '\xff'); }),
       "a tar header has a bad size"},
      {"cut inside a header", one.substr(0, 300), "the archive ends inside a header"},
      {"cut inside a member", one.substr(0, 800), "the archive ends inside a member"},
      {"no end marker", TarWriter().file("f", "x").finish(false), "the archive ends without its end marker"},
      {"nothing at all", "", "the archive ends without its end marker"},
      {"extended header with no member",
       TarWriter().raw(entry([](TarEntry& e) { e.pax_path = "p"; }).substr(0, 1024)).finish(),
       "an extended header belongs to no member"},
      {"pax record with a wrong length", entry([](TarEntry& e) { e.pax_raw = "99 path=x\n"; }),
       "a pax header is malformed"},
      {"pax record without its line feed", entry([](TarEntry& e) { e.pax_raw = "9 path=xy"; }),
       "a pax header is malformed"},
      {"pax size not a number", entry([](TarEntry& e) { e.pax_raw = test::pax_record("size", "12a"); }),
       "a pax header is malformed"},
      {"huge GNU long name", entry([](TarEntry& e) { e.long_name = std::string(2 << 20, 'n'); }),
       "an extended header is too large"},
  };
  for (const auto& c : cases) {
    auto r = walk(c.bytes);
    // An archive that is wrongly accepted ends the test here, since r.error() may not be read when
    // r holds a value.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

TEST(Tar, ModeFields) {
  // Shorter strings are filled up with NULs and longer ones cut at 8 bytes. Literals with a NUL
  // inside are passed with an explicit length, because the string would otherwise stop at the
  // first one.
  auto field = [](std::string s) {
    char f[8] = {};
    std::memcpy(f, s.data(), std::min<std::size_t>(s.size(), 8));
    return parse_tar_mode(f);
  };
  EXPECT_EQ(field(std::string("0000755\0", 8)), 0755u);
  EXPECT_EQ(field(std::string("  644 \0\0", 8)), 0644u);
  // Eight digits leave no room for a terminator, so the parser has to stop at the end of the
  // field.
  EXPECT_EQ(field("00000644"), 0644u);
  EXPECT_FALSE(field(std::string("0000795\0", 8)));
  EXPECT_FALSE(field(std::string(8, '\0')));
  // This is 0755 in base-256 form (0x1ed is 493). That form is accepted for sizes but not for
  // modes.
  EXPECT_FALSE(field(std::string("\x80\0\0\0\0\0\1\xed", 8)));
  // A blank may come before or after the digits but not between them.
  EXPECT_FALSE(field(std::string("07 55\0\0\0", 8)));
}

// Archives made by GNU tar 1.34 and the zstd tool (in its GNU and pax
// forms, with names too long for a ustar header), read as client archives.
TEST(Tar, ReadsArchivesMadeByGnuTar) {
  const char* source_dir = std::getenv("OV_SOURCE_DIR");
  // Without the variable the test fails rather than being skipped, and stops before a path is
  // built from a null pointer.
  ASSERT_NE(source_dir, nullptr);
  const std::string deep = "tree/" + std::string(120, 'd') + "/" + std::string(90, 'f') + ".bin";
  for (const char* name : {"gnu.tar.zst", "pax.tar.zst"}) {
    SCOPED_TRACE(name);
    const auto path = std::filesystem::path(source_dir) / "tests" / "data" / "formats" / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> folders;
    ClientList list;
    auto r = unpack_archive(
        fd, archive_limit(0),
        [&](const std::string& p) -> ov::expected<void, ArchiveError> {
          folders.push_back(p);
          return {};
        },
        hash_member(list));
    ASSERT_TRUE(r) << r.error().text();
    // Folders are expected in archive order and without a trailing slash, unlike the raw "dir/"
    // that TarReader itself gives.
    EXPECT_EQ(folders, (std::vector<std::string>{"tree", "tree/" + std::string(120, 'd')}));
    // The digests are worked out from the known contents, 70000 times "q" and the word "small", so
    // the unpacked bytes are checked and not just names and sizes.
    const ListedFiles expected = {
        {deep, {hex_lower(sha256(std::string(70000, 'q'))), 70000, false}},
        {"tree/small", {hex_lower(sha256(std::string_view("small"))), 5, true}},
    };
    EXPECT_EQ(list.files, expected);
  }
}

}  // namespace
}  // namespace ov
