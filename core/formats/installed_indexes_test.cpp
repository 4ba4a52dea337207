/*
 * Builds packs folders in a temporary directory, loads them with the real loader and compares the
 * merged view with what each folder should give. make_patch creates an index and its pack in
 * memory, install_patch writes both to disk, and contents reads the merged entries back as text,
 * so a wrong pack, offset or size shows up as wrong content. One table covers the outcomes of a
 * whole folder; the other tests cover a refused index, a folder that cannot be listed and the name
 * test.
 */
#include "formats/installed_indexes.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "release_builder.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// A patch index over a pack of its own: each path gets its content, or is
// removed when the content is none.
struct Patch {
  std::string index;
  test::BuiltPack pack;
};

// The patch's own pack takes slot 0 of the index and the packs in also_names follow it. Slot 0
// starts as a placeholder, because the record's size and digest are known only once all contents
// are appended. For b = "patch2 b", c removed and d = "patch2 d", b becomes blob 0 right after the
// header, c gets no blob, and d becomes blob 1 eight bytes further on.
Patch make_patch(std::uint32_t n, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes,
                 const std::vector<PackRecord>& also_names = {}) {
  Patch p;
  p.pack.record.name = "patch-" + std::to_string(n) + ".pack";
  const auto h = pack_header();
  p.pack.bytes.assign(h.begin(), h.end());
  PackIndex index;
  index.packs = also_names;
  index.packs.insert(index.packs.begin(), PackRecord{});
  for (const auto& [path, content] : changes) {
    if (!content) {
      index.paths.push_back({path, std::nullopt});
      continue;
    }
    // The offset is the pack's length so far, so the blob must be recorded before its content is
    // appended. Both sizes are equal because the content is stored uncompressed.
    index.blobs.push_back({sha256(*content), 0, p.pack.bytes.size(), static_cast<std::uint32_t>(content->size()),
                           static_cast<std::uint32_t>(content->size()), BlobCodec::Stored});
    p.pack.bytes += *content;
    index.paths.push_back({path, static_cast<std::uint32_t>(index.blobs.size() - 1)});
  }
  p.pack.record.size = p.pack.bytes.size();
  p.pack.record.sha256 = sha256(p.pack.bytes);
  index.packs[0] = p.pack.record;
  p.index = test::to_string(encode_index(index));
  return p;
}

// The number names only the index file; the pack's name comes from its record, so pass the number
// that make_patch was given.
void install_patch(const Patch& p, const fs::path& folder, std::uint32_t n) {
  test::write_file(folder / p.pack.record.name, p.pack.bytes);
  test::write_file(folder / ("patch-" + std::to_string(n) + ".idx"), p.index);
}

// read_blob returns the stored bytes, which equal the content only because these packs use the
// Stored codec.
std::map<std::string, std::string> contents(const CombinedIndex& c, const std::map<std::string, IndexEntry>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& [path, e] : entries) {
    auto bytes = read_blob(c.folder, e);
    out[path] = bytes ? test::to_string(*bytes) : "<unreadable>";
  }
  return out;
}

TEST(InstalledIndexes, Scenarios) {
  const auto release = test::build_release({{"a", "base a"}, {"b", "base b"}, {"c", "base c"}});
  const std::map<std::string, std::string> base = {{"a", "base a"}, {"b", "base b"}, {"c", "base c"}};
  // The field last_patch counts a canonically named patch even when it fails to load, while
  // patches holds just those that loaded. Entries map a path to its content.
  struct Expect {
    std::vector<std::string> unusable;
    bool combined;
    std::optional<std::uint32_t> last_patch;
    std::vector<std::uint32_t> patches;
    std::map<std::string, std::string> entries;
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    Expect expect;
  } cases[] = {
      {"missing folder", [](const fs::path& f) { fs::remove_all(f); }, {{}, false, std::nullopt, {}, {}}},
      {"empty folder", [](const fs::path&) {}, {{}, false, std::nullopt, {}, {}}},
      {"only the base",
       [&](const fs::path& f) { test::install_release(release, f); },
       {{}, true, std::nullopt, {}, base}},
      {"a corrupt patch between good ones",
       [&](const fs::path& f) {
         test::install_release(release, f);
         install_patch(make_patch(1, {{"a", "patch1 a"}}), f, 1);
         std::string bad = test::read_file(f / "patch-1.idx");
         // One flipped bit gets patch 1 refused, yet patch 2 still applies to the base: a stays
         // "base a", b is replaced, c goes and d is new.
         bad[20] ^= 1;
         test::write_file(f / "patch-1.idx", bad);
         install_patch(make_patch(2, {{"b", "patch2 b"}, {"c", std::nullopt}, {"d", "patch2 d"}}), f, 2);
       },
       {{"patch-1.idx"}, true, 2, {2}, {{"a", "base a"}, {"b", "patch2 b"}, {"d", "patch2 d"}}}},
      {"later patches override earlier ones",
       [&](const fs::path& f) {
         test::install_release(release, f);
         install_patch(make_patch(1, {{"a", "patch1 a"}, {"e", "patch1 e"}}), f, 1);
         // Patch 10 is applied after patch 1, so its a wins, while e survives from patch 1.
         install_patch(make_patch(10, {{"a", "patch10 a"}}), f, 10);
       },
       {{}, true, 10, {1, 10}, {{"a", "patch10 a"}, {"b", "base b"}, {"c", "base c"}, {"e", "patch1 e"}}}},
      {"a patch without index.bin",
       [&](const fs::path& f) {
         // The patch alone makes the loader try "index.bin", so the absent base is named as
         // unusable too.
         install_patch(make_patch(3, {{"a", "x"}}), f, 3);
       },
       {{"index.bin", "patch-3.idx"}, false, 3, {}, {}}},
      {"a corrupt base makes every patch unusable",
       [&](const fs::path& f) {
         test::install_release(release, f);
         test::write_file(f / "index.bin", "OPKI");
         install_patch(make_patch(1, {{"a", "x"}}), f, 1);
         // A non-canonical name is set aside during the scan, before the base is tried. That puts
         // it ahead of "patch-1.idx" in the expected list, and it does not count for last_patch.
         test::write_file(f / "patch-01.idx", "");
       },
       {{"index.bin", "patch-01.idx", "patch-1.idx"}, false, 1, {}, {}}},
      {"a pack one byte short",
       [&](const fs::path& f) {
         test::install_release(release, f);
         install_patch(make_patch(1, {{"a", "patch1 a"}}), f, 1);
         std::string pack = test::read_file(f / "patch-1.pack");
         // The size must match exactly, so the index is refused although its own bytes are intact.
         pack.pop_back();
         test::write_file(f / "patch-1.pack", pack);
       },
       {{"patch-1.idx"}, true, 1, {}, base}},
      {"a pack with a bad header",
       [&](const fs::path& f) {
         test::install_release(release, f);
         std::string pack = test::read_file(f / "base-0.pack");
         // Changes a header byte and keeps the length, so the size check passes and the header
         // check has to catch it.
         pack[4] = 2;
         test::write_file(f / "base-0.pack", pack);
       },
       {{"index.bin"}, false, std::nullopt, {}, {}}},
      {"a patch that disagrees about a base pack",
       [&](const fs::path& f) {
         test::install_release(release, f);
         PackRecord other = release.index.packs[0];
         // The pack on disk still fits the base's record; the differing digest in the patch's
         // record is what gets the patch refused.
         other.sha256[0] ^= 1;
         install_patch(make_patch(1, {{"a", "patch1 a"}}, {other}), f, 1);
       },
       {{"patch-1.idx"}, true, 1, {}, base}},
      {"a patch that refers to a base pack again",
       [&](const fs::path& f) {
         test::install_release(release, f);
         install_patch(make_patch(1, {{"a", "patch1 a"}}, {release.index.packs[0]}), f, 1);
       },
       {{}, true, 1, {1}, {{"a", "patch1 a"}, {"b", "base b"}, {"c", "base c"}}}},
      {"non-canonical names are never loaded",
       [&](const fs::path& f) {
         test::install_release(release, f);
         const auto good = make_patch(1, {{"a", "patch1 a"}});
         // The pack is present and the index is good, so the names alone can keep these files from
         // loading.
         test::write_file(f / "patch-1.pack", good.pack.bytes);
         for (const char* name : {"patch-01.idx", "patch-x.idx", "patch-.idx"}) test::write_file(f / name, good.index);
       },
       {{"patch-.idx", "patch-01.idx", "patch-x.idx"}, true, std::nullopt, {}, base}},
      {"folders and other names are ignored",
       [&](const fs::path& f) {
         test::install_release(release, f);
         // Folders are dropped by list_folder even when named like a patch index, and so is the
         // name below that is not UTF-8.
         fs::create_directories(f / "patch-5.idx");
         fs::create_directories(f / "index.bin.d");
         test::write_file(f / "notes.txt", "");
         test::write_file(f / std::string("patch-6\xff.idx"), "");
       },
       {{}, true, std::nullopt, {}, base}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path folder = tmp / "packs";
    fs::create_directories(folder);
    c.setup(folder);
    auto r = load_pack_indexes(folder);
    // A failed ASSERT leaves the whole test, so the cases after it do not run.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->unusable, c.expect.unusable);
    EXPECT_EQ(r->last_patch, c.expect.last_patch);
    ASSERT_EQ(r->combined.has_value(), c.expect.combined);
    if (!r->combined) continue;
    const CombinedIndex& ci = *r->combined;
    EXPECT_EQ(ci.patches, c.expect.patches);
    EXPECT_EQ(contents(ci, ci.entries), c.expect.entries);
    // Patches must change entries only; base_entries stays as "index.bin" gave it.
    EXPECT_EQ(contents(ci, ci.base_entries), base);
    std::set<std::string> base_names;
    for (const auto& p : release.index.packs) base_names.insert(p.name);
    EXPECT_EQ(ci.base_packs, base_names);
    for (const auto& [name, record] : ci.packs) EXPECT_EQ(name, record.name);
  }
}

TEST(InstalledIndexes, ARefusedIndexLeavesTheCombinedIndexAsItWas) {
  test::TempDir tmp;
  const auto release = test::build_release({{"a", "base a"}});
  test::install_release(release, tmp / "packs");
  CombinedIndex c;
  c.folder = tmp / "packs";
  ASSERT_TRUE(load_index_file(c, "index.bin"));
  // These copies stay equal only because load_index_file checks every pack before it adds the
  // first. Adding inside the checking loop would leave "patch-1.pack" behind when "absent.pack"
  // fails.
  const auto packs = c.packs;
  const auto entries = c.entries;
  // Its first pack is fine, its second is missing.
  auto patch = make_patch(1, {{"a", "new"}}, {PackRecord{"absent.pack", 10, {}}});
  install_patch(patch, tmp / "packs", 1);
  auto r = load_index_file(c, "patch-1.idx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PackError::invalid("absent.pack is missing"));
  EXPECT_EQ(c.packs, packs);
  EXPECT_EQ(c.entries, entries);
}

// Opening a regular file as a directory fails with an error other than ENOENT, the one error that
// list_folder takes for an empty folder.
TEST(InstalledIndexes, OnlyAFolderThatCannotBeListedIsAnError) {
  test::TempDir tmp;
  test::write_file(tmp / "packs", "a file, not a folder");
  auto r = load_pack_indexes(tmp / "packs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PackError::Kind::Install);
  EXPECT_EQ(r.error().install->detail, "read");
  EXPECT_EQ(r.error().install->path, tmp / "packs");
}

TEST(InstalledIndexes, PatchIndexNames) {
  // The test is looser than the canonical form on purpose of reporting: "patch-01.idx" passes here
  // and is then listed as unusable instead of being ignored.
  for (const char* yes : {"patch-.idx", "patch-1.idx", "patch-x.idx", "patch-01.idx"})
    EXPECT_TRUE(is_patch_index_name(yes)) << yes;
  for (const char* no : {"patch.idx", "patch-1.id", "index.bin", "patch-1.pack", "patch-"})
    EXPECT_FALSE(is_patch_index_name(no)) << no;
}

}  // namespace
}  // namespace ov
