/*
 * Builds small archives in memory, some of them broken on purpose, and checks what unpacking,
 * mending and the file list make of them. The Archive tests drive unpack_archive with recording
 * callbacks and look at its verdict and at what the callbacks received. The ClientBuild tests put
 * an archive under a temporary install root and look at the files on disk afterwards. The
 * remaining tests need no fixture: they check the limit's arithmetic, the list's JSON text and
 * hashing in pieces.
 */
#include "formats/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/hash.h"
#include "formats/client_list.h"
#include "formats/mend.h"
#include "release_builder.h"
#include "store/staging.h"
#include "tar_writer.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using test::TarWriter;

// What the callbacks were given. Folders keep the order of arrival; files are keyed by path.
struct Walk {
  std::vector<std::string> folders;
  std::map<std::string, std::pair<bool, std::string>> files;  // path -> executable, content
};

class Archive : public ::testing::Test {
 protected:
  test::TempDir tmp;

  // The descriptor is meant for unpack_archive, which closes it, so the tests do not. Each call
  // overwrites the same file, which is fine because the unpack before it has finished.
  int open_bytes(std::string_view bytes) {
    const fs::path p = tmp / "archive.tar.zst";
    test::write_file(p, bytes);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // The default limit of 1 << 26 is 64 MiB, the floor of archive_limit, so only tests that pass
  // their own limit come near it.
  ov::expected<void, ArchiveError> unpack(std::string_view compressed, Walk& walk, std::uint64_t limit = 1 << 26) {
    return unpack_archive(
        open_bytes(compressed), limit,
        [&](const std::string& path) -> ov::expected<void, ArchiveError> {
          walk.folders.push_back(path);
          return {};
        },
        [&](const std::string& path, bool executable, ByteSource& reader) -> ov::expected<void, ArchiveError> {
          std::string content;
          std::uint8_t buf[4096];
          // Reads in pieces until 0, which marks the end of this member and not of the archive.
          for (;;) {
            auto r = reader.read(buf, sizeof buf);
            if (!r) return ov::unexpected(ArchiveError::read(r.error()));
            if (*r == 0) break;
            content.append(reinterpret_cast<char*>(buf), *r);
          }
          // Reached only after the whole content was read, so a member that fails halfway is not
          // recorded.
          walk.files[path] = {executable, content};
          return {};
        });
  }

  // For tests that need only the verdict. The writer is taken as const, so one writer can be
  // finished several times, for example with different limits.
  ov::expected<void, ArchiveError> unpack_tar(const TarWriter& w, std::uint64_t limit = 1 << 26) {
    Walk walk;
    return unpack(test::zstd_compress(w.finish()), walk, limit);
  }
};

TEST_F(Archive, MemberRules) {
  // With "/.." added the path has 253 characters, while a message shows 200. The expected text is
  // therefore 200 times 'p', and the part that broke the rule is cut off.
  const std::string long_path(250, 'p');
  struct Case {
    const char* what;
    TarWriter archive;
    std::optional<std::string> unsafe;  // none: accepted
  };
  // An archive with a single member, so the refusal can only come from that member.
  auto one = [](TarEntry e) { return TarWriter().add(e); };
  Case cases[] = {
      {"hard link", one(TarEntry::of_type('1', "a")), "an entry of type 1"},
      {"symbolic link", one(TarEntry::of_type('2', "a")), "an entry of type 2"},
      {"character device", one(TarEntry::of_type('3', "a")), "an entry of type 3"},
      {"block device", one(TarEntry::of_type('4', "a")), "an entry of type 4"},
      {"fifo", one(TarEntry::of_type('6', "a")), "an entry of type 6"},
      {"contiguous file", one(TarEntry::of_type('7', "a")), "an entry of type 7"},
      {"pax global header", one(TarEntry::of_type('g', "a")), "an entry of type g"},
      {"GNU sparse file", one(TarEntry::of_type('S', "a")), "an entry of type S"},
      {"unknown type", one(TarEntry::of_type('Z', "a")), "an entry of type Z"},
      {"type checked before the path", one(TarEntry::of_type('2', "../../etc/passwd")), "an entry of type 2"},
      {"name not UTF-8", one(TarEntry::file("bad\xff", "")), "a name that is not UTF-8"},
      {"leading ./", one(TarEntry::file("./bin/game", "")), "the path ./bin/game"},
      {"absolute", one(TarEntry::file("/bin/game", "")), "the path /bin/game"},
      {"climbing", one(TarEntry::file("a/../../b", "")), "the path a/../../b"},
      {"double slash", one(TarEntry::file("a//b", "")), "the path a//b"},
      {"folder with two slashes", one(TarEntry::folder("data//")), "the path data/"},
      {"file with a trailing slash", one(TarEntry::file("data/", "")), "the path data/"},
      {"empty name", one(TarEntry::file("", "")), "the path "},
      {"tab shown as a blank", one(TarEntry::file("a\tb", "")), "the path a b"},
      {"C1 control",
       one(TarEntry::file("a\xc2\x85"
                          "b",
                          "")),
       "the path a b"},
      {"colon", one(TarEntry::file("c:d", "")), "the path c:d"},
      {"backslash", one(TarEntry::file("a\\b", "")), "the path a\\b"},
      {"long path shown cut", one([&] {
         auto e = TarEntry::file("x", "");
         // A tar header's name field holds 100 bytes, so a path this long travels in a pax record,
         // which takes the place of the header's "x".
         e.pax_path = long_path + "/..";
         return e;
       }()),
       "the path " + long_path.substr(0, 200)},
      {"top-level .complete", one(TarEntry::file(".complete", "")), "the path .complete"},
      {"top-level .complete folder", one(TarEntry::folder(".complete/")), "the path .complete"},
      {"top-level file list", one(TarEntry::file(".client-files.json", "{}")), "the path .client-files.json"},
      {"file twice", TarWriter().file("a", "1").file("a", "2"), "a appears twice"},
      {"file and folder", TarWriter().file("data", "1").folder("data/"), "data appears twice"},
      {"folder as data and data/", TarWriter().folder("data").folder("data/"), "data appears twice"},
      {"nested .complete", TarWriter().folder("sub/").file("sub/.complete", "").file("sub/.client-files.json", ""),
       std::nullopt},
      {"dots inside names", TarWriter().file("a..b/.c/d.", ""), std::nullopt},
  };
  for (auto& c : cases) {
    auto r = unpack_tar(c.archive);
    // Accepted cases show where the rules stop: reserved names below the top level, and dots that
    // are only part of a name.
    if (!c.unsafe) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
      continue;
    }
    // ASSERT, not EXPECT: an accepted archive has no error for the next line to read.
    ASSERT_FALSE(r) << c.what;
    // Compares the whole error, text included, so a case refused under a different rule fails here
    // too.
    EXPECT_EQ(r.error(), ArchiveError::unsafe(*c.unsafe)) << c.what;
  }
}

TEST_F(Archive, HandsFoldersAndFilesToTheCallbacks) {
  TarWriter w;
  // The modes set the execute bit for different groups: 0744 for the owner, 0710 for owner and
  // group, 0701 for owner and others. Each counts as executable; 0644 has none and does not.
  w.folder("data/").file("data/a.txt", "alpha").file("game", "elf", 0744).file("lib.so", "so", 0710);
  w.file("tool", "t", 0701).file("plain", "p", 0644);
  Walk walk;
  ASSERT_TRUE(unpack(test::zstd_compress(w.finish()), walk));
  // The folder's trailing slash is gone by the time the callback sees the path.
  EXPECT_EQ(walk.folders, std::vector<std::string>{"data"});
  const std::map<std::string, std::pair<bool, std::string>> expected = {{"data/a.txt", {false, "alpha"}},
                                                                        {"game", {true, "elf"}},
                                                                        {"lib.so", {true, "so"}},
                                                                        {"tool", {true, "t"}},
                                                                        {"plain", {false, "p"}}};
  EXPECT_EQ(walk.files, expected);
}

TEST_F(Archive, MemberSizesUpToTheLimit) {
  TarWriter w;
  // 600 + 400 is exactly 1000, and the folder between them adds nothing. At 1000 the second file
  // just fits; at 999 it is one byte too many.
  w.file("a", std::string(600, 'a')).folder("d/").file("d/b", std::string(400, 'b'));
  EXPECT_TRUE(unpack_tar(w, 1000));
  auto over = unpack_tar(w, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ArchiveError::too_much());
  // A folder's recorded size counts too.
  TarEntry big_folder = TarEntry::folder("f/");
  // The header states 2000 bytes and as many follow, so the tar itself stays well formed and only
  // the limit of 1999 is broken.
  big_folder.header_size = 2000;
  big_folder.content = std::string(2000, '\0');
  auto folder = unpack_tar(TarWriter().add(big_folder), 1999);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), ArchiveError::too_much());
}

TEST_F(Archive, AStreamThatInflatesPastTheLimitIsTooMuch) {
  // Members of no size behind 17 pax headers of about 1 MiB each: the member
  // total stays 0 while the decoded stream passes L + 16 MiB.
  TarWriter w;
  // 17 comments of 1,048,512 bytes come to 17,824,704, more than the 16,778,240 that a limit of
  // 1024 allows for the stream.
  for (int i = 0; i < 17; ++i) {
    TarEntry e = TarEntry::file("m" + std::to_string(i), "");
    e.pax_raw = test::pax_record("comment", std::string((1 << 20) - 64, 'c'));
    w.add(e);
  }
  Walk walk;
  auto r = unpack(test::zstd_compress(w.finish(), 1), walk, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ArchiveError::too_much());
  // The same archive with room for it unpacks.
  Walk fits;
  // A limit of 2 MiB lets the stream reach 18 MiB, or 18,874,368 bytes, enough for the comments
  // and their headers.
  EXPECT_TRUE(unpack(test::zstd_compress(w.finish(), 1), fits, 2 << 20));
}

// Whichever layer gives up, be it the decoder, the tar reader or the mode parser, the caller must
// see a Read error and not an unsafe member or an excess of size.
TEST_F(Archive, UnreadableArchives) {
  const std::string tar = TarWriter().file("a", "x").finish();
  // The length of 12 is given because the bytes contain zeros, where a plain C string would end:
  // four bytes of magic number, four of length (4, lowest byte first) and four of content.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00zzzz", 12) + test::zstd_compress(tar);
  TarEntry bad_mode = TarEntry::file("a", "x");
  // The 'x' is no octal digit. Path, type and size are fine, so the member gets past those checks
  // and fails only when its mode is parsed.
  bad_mode.mode_field = std::string("0000x44\0", 8);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not Zstandard", tar},
      {"skippable frame first", skippable},
      {"window above 128 MiB", test::zstd_with_window_descriptor(tar, 0x89)},
      {"empty file", ""},
      {"cut short", test::zstd_compress(tar).substr(0, 20)},
      {"damaged tar", test::zstd_compress(tar.substr(0, 100) + "x" + tar.substr(101))},
      {"mode not octal", test::zstd_compress(TarWriter().add(bad_mode).finish())},
  };
  // The damaged tar has one header byte replaced, which the header's checksum covers. The window
  // byte 0x89 means exponent 17 and mantissa 1: 2^27 bytes plus one eighth, 144 MiB.
  for (const auto& c : cases) {
    Walk walk;
    auto r = unpack(c.bytes, walk);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ArchiveError::Kind::Read) << c.what << ": " << r.error().text();
  }
  // A window of exactly 128 MiB is fine, and frames may follow one another.
  Walk walk;
  // 0x88 is the same exponent with mantissa 0, so exactly 128 MiB. The cut at 1024 puts the
  // member's header and padded content in the first frame and the end of the tar in the second.
  EXPECT_TRUE(unpack(
      test::zstd_with_window_descriptor(tar.substr(0, 1024), 0x88) + test::zstd_compress(tar.substr(1024)), walk));
  EXPECT_EQ(walk.files.size(), 1u);
}

// At 1 MiB the product 64 * 1 MiB equals the floor; one byte more adds 64 to the result. 2^58 - 1
// is the largest size whose product fits in 64 bits, and from 2^58 on the result stays at the
// maximum.
TEST(ArchiveLimit, SaturatesAndHasAFloor) {
  EXPECT_EQ(archive_limit(0), 64ull << 20);
  EXPECT_EQ(archive_limit(1 << 20), 64ull << 20);
  EXPECT_EQ(archive_limit((1 << 20) + 1), 64ull * ((1 << 20) + 1));
  EXPECT_EQ(archive_limit((std::uint64_t{1} << 58) - 1), ((std::uint64_t{1} << 58) - 1) * 64);
  EXPECT_EQ(archive_limit(std::uint64_t{1} << 58), UINT64_MAX);
}

TEST(ClientListFile, EncodesExactlyAndReadsBothForms) {
  ClientList list;
  list.archive_sha256 = std::string(64, 'a');
  list.files["bin/game"] = {std::string(64, 'b'), 12, true};
  list.files["data/\"q\"\n"] = {std::string(64, 'c'), 0, false};
  auto text = encode_client_list(list);
  ASSERT_TRUE(text);
  // The text is compared byte for byte: fixed key order, no blanks, and the quotes and newline in
  // a file name escaped.
  EXPECT_EQ(*text, "{\"archive_sha256\":\"" + std::string(64, 'a') + "\",\"files\":{\"bin/game\":{\"sha256\":\"" +
                       std::string(64, 'b') +
                       "\",\"size\":12,\"executable\":true},\"data/\\\"q\\\"\\n\":{\"sha256\":\"" +
                       std::string(64, 'c') + "\",\"size\":0,\"executable\":false}}}");
  EXPECT_EQ(parse_client_list(*text), list);
  EXPECT_EQ(encode_client_list(ClientList{"x", {}}).value(), R"({"archive_sha256":"x","files":{}})");

  // All texts in the next loop must parse to this one list: an object with its keys in another
  // order and unknown keys added, the short array form, and an object with white space around it.
  const ClientList small{"x", {{"a", {"h", 1, false}}}};
  for (const char* ok :
       {R"({"files":{"a":{"size":1,"executable":false,"sha256":"h","new":1}},"archive_sha256":"x","more":[]})",
        R"( ["x",{"a":["h",1,false]}] )",
        "\r\n{\"archive_sha256\":\"x\",\"files\":{\"a\":{\"sha256\":\"h\",\"size\":1,\"executable\":false}}}\t"}) {
    EXPECT_EQ(parse_client_list(ok), small) << ok;
  }
  // Refused are repeated keys, a negative size, text after the end, missing fields, an array with
  // too many or too few elements, a wrong type for the files, and empty input.
  for (const char* bad : {R"({"archive_sha256":"x","archive_sha256":"x","files":{}})",
                          R"({"archive_sha256":"x","files":{"a":{"sha256":"h","size":-1,"executable":false}}})",
                          R"({"archive_sha256":"x","files":{}} x)", R"({"archive_sha256":"x"})",
                          R"({"archive_sha256":"x","files":{"a":{"sha256":"h","size":1}}})", R"(["x",{"a":["h",1]}])",
                          R"(["x",{},1])", R"({"archive_sha256":"x","files":[]})",
                          R"({"archive_sha256":"x","files":{"a":["h",1,false],"a":["h",1,false]}})", ""}) {
    EXPECT_FALSE(parse_client_list(bad)) << bad;
  }
}

// The store's side of the tests: an install root with a build in use.
class ClientBuild : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  fs::path root = tmp.path();
  std::vector<test::ClientFile> files = {
      {"bin/game", "game v2", true}, {"data/a.txt", "alpha v2"}, {"data/b.txt", "beta"}, {"readme", "hello"}};
  FileRef archive_ref;

  // Stores the archive under its own hash, which is where unpack_new_build looks for it.
  void SetUp() override {
    const std::string archive = test::client_archive(files);
    archive_ref = test::file_ref_of(archive, "client.tar.zst");
    fs::create_directories(root / "downloads" / "client");
    test::write_file(root / "downloads" / "client" / archive_ref.sha256, archive);
  }

  // Uses lstat, so a link is not followed. A missing path gives 0, which fails a comparison with a
  // real mode instead of stopping the test.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(ClientBuild, UnpacksANewBuildWithItsListAndMarker) {
  ASSERT_TRUE(unpack_new_build(root, archive_ref, 12));
  const fs::path build = root / "staging" / "12";
  EXPECT_EQ(test::read_file(build / "bin/game"), "game v2");
  EXPECT_EQ(mode_of(build / "bin/game"), 0755u);
  EXPECT_EQ(test::read_file(build / "data/a.txt"), "alpha v2");
  EXPECT_EQ(test::read_file(build / ".complete"), "");
  auto list = read_client_list(build);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->archive_sha256, archive_ref.sha256);
  // Four entries for four members: the list contains neither itself nor the marker.
  ASSERT_EQ(list->files.size(), 4u);
  EXPECT_EQ(list->files.at("bin/game"), (ListedFile{hex_lower(sha256(std::string_view("game v2"))), 7, true}));
  EXPECT_EQ(list->files.at("readme"), (ListedFile{hex_lower(sha256(std::string_view("hello"))), 5, false}));
  // Ties both sides together: the list written during unpacking must agree with what is on disk.
  EXPECT_TRUE(find_differing_files(build, *list, {}).empty());

  // Whatever was in the staging folder before is gone.
  test::write_file(build / "stale", "x");
  // Unpacks to the same build number again, so the folder has to be emptied first for the stray
  // file to vanish.
  ASSERT_TRUE(unpack_new_build(root, archive_ref, 12));
  EXPECT_FALSE(fs::exists(build / "stale"));
}

TEST_F(ClientBuild, AMissingArchiveIsAReadFailure) {
  FileRef absent = archive_ref;
  // No download has this name, so the failure comes from open_for_read, before a member is looked
  // at.
  absent.sha256 = std::string(64, '0');
  auto r = unpack_new_build(root, absent, 3);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, UpdateError::Kind::Install);
  EXPECT_EQ(r.error().install->detail, "read");
}

TEST_F(ClientBuild, AMemberInTheWayOfAnotherFailsTheUnpack) {
  // Both paths are well formed and distinct, so the member rules let them through. The clash shows
  // only on writing "a/b", where "a" is already a file.
  const std::string archive = test::zstd_compress(TarWriter().file("a", "file").file("a/b", "under a file").finish());
  const FileRef ref = test::file_ref_of(archive, "bad.tar.zst");
  test::write_file(root / "downloads" / "client" / ref.sha256, archive);
  auto r = unpack_new_build(root, ref, 2);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, UpdateError::Kind::Archive);
  // The error is wrapped twice on its way up: stage_member puts the install error in an archive
  // error, and unpack_new_build puts that in an update error.
  ASSERT_EQ(r.error().archive->kind, ArchiveError::Kind::Install);
  EXPECT_EQ(r.error().archive->install->kind, InstallError::Kind::InTheWay);
  EXPECT_FALSE(fs::exists(root / "staging" / "2" / ".complete"));
}

TEST_F(ClientBuild, MendsTwoFilesOfTheBuildInUse) {
  ASSERT_TRUE(unpack_new_build(root, archive_ref, 5));
  fs::create_directories(root / "client");
  // Moving the finished staging folder makes it the installed build, complete with the list that
  // mending compares against.
  fs::rename(root / "staging" / "5", root / "client" / "5");
  const fs::path build = root / "client" / "5";
  // One file changed, one lost its execute bit, one gone; an extra file stays.
  test::write_file(build / "data/a.txt", "alpha v1");
  ::chmod((build / "bin/game").c_str(), 0644);
  fs::remove(build / "readme");
  test::write_file(build / "extra", "mine");
  const std::string list_before = test::read_file(build / ".client-files.json");

  StagedFiles staged(root / "staging" / "files", 5);
  fs::create_directories(staged.dir());
  // Starts with an old entry to show that the call replaces the vector's content instead of adding
  // to it.
  std::vector<std::string> mended = {"stale entry"};
  // No set of files is given, so the files to mend are found by comparing the installed build with
  // its list.
  ASSERT_TRUE(stage_client_archive(root, MendRequest{archive_ref, std::nullopt, 5}, staged, mended));
  // Paths are relative to the install root, hence the client/5 in front.
  EXPECT_EQ(mended, (std::vector<std::string>{"client/5/bin/game", "client/5/data/a.txt", "client/5/readme"}));
  const fs::path out = staged.dir() / "client" / "5";
  EXPECT_EQ(test::read_file(out / "data/a.txt"), "alpha v2");
  EXPECT_EQ(test::read_file(out / "bin/game"), "game v2");
  // The new copy has its execute bit back, set by write_member after the content was written.
  EXPECT_EQ(mode_of(out / "bin/game"), 0755u);
  EXPECT_EQ(test::read_file(out / "readme"), "hello");
  // This file was intact, so its member was passed over.
  EXPECT_FALSE(fs::exists(out / "data/b.txt"));
  // The installed list already matches the archive: it is not rewritten.
  EXPECT_FALSE(fs::exists(out / ".client-files.json"));
  EXPECT_EQ(staged.staged(), (std::set<std::string>{"client/5/bin/game", "client/5/data/a.txt", "client/5/readme"}));
  // Nothing was touched in place.
  EXPECT_EQ(test::read_file(build / "data/a.txt"), "alpha v1");
  EXPECT_EQ(test::read_file(build / ".client-files.json"), list_before);
  EXPECT_EQ(test::read_file(build / "extra"), "mine");
}

TEST_F(ClientBuild, MendingChosenFilesRewritesAListThatDiffers) {
  fs::create_directories(root / "client" / "5");
  // A list from another archive, with no files in it, so it cannot match and has to be staged
  // anew.
  test::write_file(root / "client" / "5" / ".client-files.json", R"({"archive_sha256":"old","files":{}})");
  StagedFiles staged(root / "staging" / "files", 5);
  fs::create_directories(staged.dir());
  std::vector<std::string> mended;
  ASSERT_TRUE(stage_client_archive(
      root, MendRequest{archive_ref, std::set<std::string>{"data/b.txt", "not/in/archive"}, 5}, staged, mended));
  // A requested path is reported even when the archive has no such member; the check below shows
  // that no file is made for it.
  EXPECT_EQ(mended, (std::vector<std::string>{"client/5/data/b.txt", "client/5/not/in/archive"}));
  const fs::path out = staged.dir() / "client" / "5";
  EXPECT_EQ(test::read_file(out / "data/b.txt"), "beta");
  EXPECT_FALSE(fs::exists(out / "not/in/archive"));
  auto list = parse_client_list(test::read_file(out / ".client-files.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->archive_sha256, archive_ref.sha256);
  // The new list describes all four members, though just one of them was written.
  EXPECT_EQ(list->files.size(), 4u);

  // An empty set writes no member, and only the list when it differs.
  StagedFiles again(root / "staging" / "files2", 5);
  fs::create_directories(again.dir());
  // An empty set means no files, unlike an absent one, which means to search for differences.
  // mended still holds two entries from the call before and must come back empty.
  ASSERT_TRUE(stage_client_archive(root, MendRequest{archive_ref, std::set<std::string>{}, 5}, again, mended));
  EXPECT_TRUE(mended.empty());
  EXPECT_EQ(again.staged(), (std::set<std::string>{"client/5/.client-files.json"}));
}

TEST_F(ClientBuild, OnlyTheBuildInUseIsMended) {
  // The staged files belong to build 4 while the request names build 5, and this mismatch is what
  // must be refused.
  StagedFiles staged(root / "staging" / "files", 4);
  fs::create_directories(staged.dir());
  std::vector<std::string> mended;
  auto r = stage_client_archive(root, MendRequest{archive_ref, std::set<std::string>{"readme"}, 5}, staged, mended);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, UpdateError::Kind::Archive);
  ASSERT_EQ(r.error().archive->kind, ArchiveError::Kind::Install);
  EXPECT_EQ(r.error().archive->install->kind, InstallError::Kind::InvalidUpdate);
}

TEST_F(ClientBuild, FindsEveryKindOfDifference) {
  ASSERT_TRUE(unpack_new_build(root, archive_ref, 1));
  const fs::path build = root / "staging" / "1";
  auto list = read_client_list(build);
  ASSERT_TRUE(list);
  fs::remove(build / "readme");
  fs::create_directories(build / "readme");  // a folder in its place
  fs::remove(build / "data/b.txt");
  fs::create_symlink(build / "data/a.txt", build / "data/b.txt");  // a link to a good file
  // "alpha v2" and "alpha v3" both have 8 bytes, so only the hash can tell them apart.
  test::write_file(build / "data/a.txt", "alpha v3");              // same size, other bytes
  std::uint64_t hashed = 0;
  auto diff = find_differing_files(build, *list, [&](std::uint64_t n) { hashed += n; });
  EXPECT_EQ(diff, (std::set<std::string>{"data/a.txt", "data/b.txt", "readme"}));
  // Only the two regular files of the right size and mode were hashed.
  EXPECT_EQ(hashed, 7u + 8u);
}

// Disks that keep no modes show every file as executable: only a program
// listed as executable that lacks the bit differs.
TEST_F(ClientBuild, TheExecuteBitIsComparedOnlyWhereTheListAsksForIt) {
  ASSERT_TRUE(unpack_new_build(root, archive_ref, 1));
  const fs::path build = root / "staging" / "1";
  auto list = read_client_list(build);
  ASSERT_TRUE(list);
  // These files now carry execute bits the list does not ask for, and that must not count as a
  // difference.
  for (const char* data : {"readme", "data/a.txt", "data/b.txt"}) fs::permissions(build / data, fs::perms::all);
  EXPECT_EQ(find_differing_files(build, *list, {}), std::set<std::string>{});
  // This leaves mode 0640 and the content unchanged, so the lost execute bit alone makes the file
  // differ.
  fs::permissions(build / "bin/game", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(find_differing_files(build, *list, {}), std::set<std::string>{"bin/game"});
}

TEST(Sha256File, HashesInPiecesWithProgress) {
  test::TempDir tmp;
  // Three full pieces of 1 MiB and a rest of 5 bytes, so the last, short piece is covered too.
  const std::string bytes(3 * 1048576 + 5, 'h');
  test::write_file(tmp / "f", bytes);
  std::vector<std::uint64_t> pieces;
  auto d = sha256_file(tmp / "f", [&](std::uint64_t n) { pieces.push_back(n); });
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256(bytes));
  // Progress reports the size of each piece, not a running total; callers add the numbers up
  // themselves.
  EXPECT_EQ(pieces, (std::vector<std::uint64_t>{1048576, 1048576, 1048576, 5}));
  // An empty callback is allowed here, and the error carries the system's own code.
  auto missing = sha256_file(tmp / "none", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace ov
