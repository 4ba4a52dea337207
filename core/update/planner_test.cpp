// Golden plans: each case lays out an installed "packs" folder and a release,
// runs the pack planner and compares the plan's text form.
#include "update/planner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "release_signing.h"
#include "store/install_store.h"
#include "test_release.h"
#include "update/downloads.h"
#include "update/update.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

std::string fill(std::size_t n, char c) { return std::string(n, c); }

// Fixture for the planner: a test fills "packs" with install() and add_patch(), describes the
// wanted content with release(), and then golden() loads what lies on disk and returns the plan as
// text. release() must come before plan(), which reads manifest_ and content_. Nothing is applied,
// so the folder stays as the test laid it out and golden() can run twice on it.
class Planner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "data";
    auto s = open_install(root_);
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(std::move(*s));
    offline_.cancel = make_flag();
  }

  fs::path packs() const { return root_ / "packs"; }

  // Puts a release's packs and "index.bin" into "packs", as an install of it.
  void install(const ContentSpec& content) {
    // The tag becomes the first part of hosted paths. Installed content is built as "old" and the
    // release as "new", so the "new/packs/..." in an expected plan shows that the source is the
    // release.
    BuiltContent c = build_content(content, "old");
    for (const auto& p : c.packs) write_file(packs() / p.name, p.bytes);
    write_file(packs() / "index.bin", c.index_bin);
  }

  // Adds patch index n with one patch pack holding `blobs` and removing `removed`.
  BuiltPack add_patch(std::uint32_t n, const std::vector<Blob>& blobs, const std::set<std::string>& removed = {}) {
    // The pack and its index share the number n, and the index names this one pack. Numbers are
    // written without padding, so n = 3 gives patch-3.pack and patch-3.idx.
    BuiltPack p = build_pack(fmt::format("patch-{}.pack", n), blobs);
    write_file(packs() / p.name, p.bytes);
    write_file(packs() / fmt::format("patch-{}.idx", n), encode_pack_index({&p}, {}, {}, removed));
    return p;
  }

  // The release; its hosted index lies where planning would download it to.
  void release(const ContentSpec& desc, bool place_hosted = true) {
    content_ = build_content(desc, "new");
    manifest_ = sample_manifest();
    manifest_.assets.version = 2;
    manifest_.assets.packs = content_.pack_refs;
    manifest_.assets.blob_index = content_.blob_index_ref;
    // Downloads are stored under their SHA-256, so the planner finds the index there by the hash
    // in the manifest's reference. Tests that pass false put an index of their own in place.
    if (place_hosted) write_file(download_path(root_, "packs", content_.index_bin_ref.sha256), content_.index_bin);
  }

  // Loads the indexes from disk again at each call, so files written or deleted since the last
  // call count. `repair` goes straight into the context; the working entries are the same either
  // way.
  expected<PackPlan, UpdateError> plan(bool repair = false) {
    auto loaded = load_pack_indexes(packs());
    EXPECT_TRUE(loaded);
    installed_ = std::move(*loaded);
    // Entries of an earlier call must not survive, as a test may plan several times on one
    // fixture. Without a combined index the map stays empty, which means that no path counts as
    // installed.
    working_.clear();
    if (installed_.combined) working_ = installed_.combined->entries;
    PlanContext ctx{manifest_, installed_, offline_, *store_, &content_.blob_index, working_, repair};
    return plan_packs(ctx);
  }

  // A failed plan becomes text too, so tests compare errors and plans in the same way.
  std::string golden(bool repair = false) {
    auto p = plan(repair);
    if (!p) return "error: " + p.error().text();
    return plan_text(*p);
  }

  // Declared before store_, and therefore destroyed after it: the store is gone before its
  // temporary folder is.
  TempDir tmp_;
  fs::path root_;
  std::optional<InstallStore> store_;
  DownloadClient offline_;
  RawManifest manifest_;
  // Kept as a member because tests read the index size from it for their expected text, and some
  // replace its blob_index before planning.
  BuiltContent content_;
  InstalledIndex installed_;
  // The entries the planner may count as present. Normally they are those of the combined index; a
  // test can take some out to stand for damaged files.
  std::map<std::string, IndexEntry> working_;
};

TEST_F(Planner, IdenticalReleaseNeedsNothingButDropsUnusableIndexes) {
  ContentSpec v1{{{"base.pack", {{"a.txt", "alpha"}, {"b.txt", "beta", true}, {"empty", ""}}}}, {}};
  install(v1);
  // This text is no index, so the file adds no entries and is only listed for removal. Everything
  // else matches, and a removal alone brings no new patch: the plan has no "patch" line.
  write_file(packs() / "patch-01.idx", "not canonical");
  release(v1);
  EXPECT_EQ(golden(), "mode blobs\nremove packs/patch-01.idx\n");
}

// The limit is 70 percent of the pack's size, and it must be exceeded: 28 of 40 bytes is exactly
// 70 percent and stays a blob download, while 29 of 40 is 72.5 percent and takes the pack whole.
// As this is the release's only pack, nothing else has to be patched and the plan becomes a whole
// release.
TEST_F(Planner, SeventyPercentOfAPackIsNotHeavyOneByteMoreIs) {
  // The pack is 40 bytes either way: 6 header bytes, the changed blob and an
  // unchanged filler.
  struct Case {
    std::size_t changed;
    const char* plan;
  };
  const Case cases[] = {
      {28,
       "mode blobs\n"
       "blob #0 a <- new/packs/p.pack@6 (28 bytes, raw 28 codec 0)\n"
       "patch 1\n"
       "  a: blob #0\n"},
      {29,
       "mode whole-release\n"
       "download p.pack <- new/packs/p.pack (40 bytes)\n"
       "download index.bin <- new/index/index.bin ({} bytes)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    fs::remove_all(packs());
    // Keeps the pack at 40 bytes: the filler is 6 bytes for a change of 28, and 5 for a change of
    // 29.
    std::string filler = fill(40 - 6 - c.changed, 'f');
    install({{{"p.pack", {{"a", fill(c.changed, 'o')}, {"b", filler}}}}, {}});
    release({{{"p.pack", {{"a", fill(c.changed, 'n')}, {"b", filler}}}}, {}});
    // The expected text is chosen at run time, so fmt needs fmt::runtime to accept it as a format
    // string. The first case has no placeholder, and fmt ignores the spare argument.
    EXPECT_EQ(golden(), fmt::format(fmt::runtime(c.plan), content_.index_bin.size()));
  }
}

TEST_F(Planner, LooseBlobsDoNotCountAgainstAnIntactPackOutsideARepairNorInTheHostedIndex) {
  ContentSpec v1{{{"p.pack", {{"a", fill(20, 'a')}}}}, {}};
  install(v1);
  ContentSpec v2 = v1;
  // At 100 bytes the loose blob outweighs the whole 26-byte pack, so counting it against the pack
  // would push that over the limit at once.
  v2.loose.push_back({"big", fill(100, 'L')});
  release(v2);
  // A loose blob is hosted under the hash of its raw content, in a folder named by the first two
  // hex digits.
  std::string raw = hex_lower(sha256(fill(100, 'L')));
  EXPECT_EQ(golden(), fmt::format("mode blobs\n"
                                  "blob #0 big <- blobs/{}/{} (100 bytes, raw 100 codec 0)\n"
                                  "patch 1\n"
                                  "  big: blob #0\n",
                                  raw.substr(0, 2), raw));
  // A repair trusts no installed pack, so the loose blob makes the pack look
  // heavy and the hosted index is read; as it lies in no pack, it does not
  // make the pack heavy there.
  EXPECT_EQ(golden(true), golden());
}

TEST_F(Planner, SeveralHeavyPacksAreTakenWholeInNameOrder) {
  // The packs are listed from d to a on purpose, so the order in the plan has to come from the
  // planner and not from the release.
  install({{{"d.pack", {{"d1", fill(30, '1')}, {"d2", fill(30, '2')}}},
            {"c.pack", {{"c1", fill(30, 'c')}}},
            {"b.pack", {{"b1", fill(30, 'b')}}},
            {"a.pack", {{"a1", fill(30, 'a')}}}},
           {}});
  // c and a change entirely; d changes a little and is not intact, so the
  // plan stays in blob mode.
  release({{{"d.pack", {{"d1", fill(30, '1')}, {"d2", fill(30, 'X')}}},
            {"c.pack", {{"c1", fill(30, 'C')}}},
            {"b.pack", {{"b1", fill(30, 'b')}}},
            {"a.pack", {{"a1", fill(30, 'A')}}}},
           {}});
  // The plan text shows the first eight hex digits of a content hash. In the sizes below, a.pack
  // is 6 + 30 = 36 bytes and 30 of them change, about 83 percent; d.pack has 66 bytes and 30
  // change, about 45 percent, so only d2 is fetched, at offset 6 + 30 = 36.
  auto sha = [](char c) { return hex_lower(sha256(fill(30, c))).substr(0, 8); };
  EXPECT_EQ(golden(), fmt::format("mode blobs\n"
                                  "download patch-1-w0.pack <- new/packs/a.pack (36 bytes)\n"
                                  "download patch-1-w1.pack <- new/packs/c.pack (36 bytes)\n"
                                  "blob #0 d2 <- new/packs/d.pack@36 (30 bytes, raw 30 codec 0)\n"
                                  "patch 1\n"
                                  "  pack patch-1-w0.pack (36 bytes)\n"
                                  "  pack patch-1-w1.pack (36 bytes)\n"
                                  "  a1: whole-pack patch-1-w0.pack@6 stored 30 raw 30 codec 0 {}\n"
                                  "  c1: whole-pack patch-1-w1.pack@6 stored 30 raw 30 codec 0 {}\n"
                                  "  d2: blob #0\n",
                                  sha('A'), sha('C')));
}

// heavy.pack needs 30 of its 36 bytes and keep.pack is intact, so fetching one pack and the hosted
// index completes the release. The old patch and the unnamed pack then go, while notes.txt is
// neither a pack nor an index and stays out of the removals.
TEST_F(Planner, AHeavyPackWithTheRestIntactSwitchesToTheWholeRelease) {
  install({{{"keep.pack", {{"k", fill(10, 'k')}}}, {"heavy.pack", {{"h", fill(30, 'h')}}}}, {}});
  add_patch(3, {{"p", "patched"}});
  write_file(packs() / "orphan.pack", "OPAK");
  write_file(packs() / "notes.txt", "left alone");
  release({{{"keep.pack", {{"k", fill(10, 'k')}}}, {"heavy.pack", {{"h", fill(30, 'H')}}}}, {}});
  EXPECT_EQ(golden(), fmt::format("mode whole-release\n"
                                  "download heavy.pack <- new/packs/heavy.pack (36 bytes)\n"
                                  "download index.bin <- new/index/index.bin ({} bytes)\n"
                                  "remove packs/orphan.pack\n"
                                  "remove packs/patch-3.idx\n"
                                  "remove packs/patch-3.pack\n",
                                  content_.index_bin.size()));
}

TEST_F(Planner, TheNextPatchNumberIsAboveEveryPatchIndexFile) {
  const ContentSpec base{{{"base.pack", {{"a", fill(50, 'a')}, {"b", fill(50, 'b')}}}}, {}};
  ContentSpec next = base;
  // Changes 50 bytes of a 106-byte pack, about 47 percent. That keeps the plan in blob mode, where
  // a patch, and so a number, is needed.
  next.packs[0].blobs[0].content = fill(50, 'N');
  struct Case {
    std::vector<std::uint32_t> patches;
    bool corrupt_last;
    std::uint32_t expect;
  };
  // In the last case patch 5 has a broken index and 3 and 4 are absent: the number comes from the
  // highest file name, not from a count or from the readable indexes, so it is 6.
  const Case cases[] = {{{}, false, 1}, {{1}, false, 2}, {{1, 2}, false, 3}, {{1, 2, 5}, true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // Patches of the previous case would raise the expected number.
    fs::remove_all(packs());
    install(base);
    for (std::size_t i = 0; i < c.patches.size(); ++i) {
      std::uint32_t n = c.patches[i];
      if (c.corrupt_last && i + 1 == c.patches.size()) {
        write_file(packs() / fmt::format("patch-{}.idx", n), "broken");
      } else {
        add_patch(n, {{fmt::format("extra{}", n), fmt::format("patch {} content", n)}});
      }
    }
    release(next);
    auto p = plan();
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_TRUE(p->patch);
    EXPECT_EQ(p->patch->number, c.expect);
    // The broken index is listed for removal in the same plan that steps over its number.
    if (c.corrupt_last) {
      EXPECT_NE(std::find(p->removals.begin(), p->removals.end(), "packs/patch-5.idx"), p->removals.end());
    }
  }
}

TEST_F(Planner, PatchNumbersRunOut) {
  install({{{"base.pack", {{"a", fill(50, 'a')}, {"b", fill(50, 'b')}}}}, {}});
  // 4294967295 is the largest 32-bit unsigned value, so no higher number is left. The changed blob
  // calls for a patch, and planning ends in an error instead of wrapping round to 0.
  write_file(packs() / "patch-4294967295.idx", "broken");
  release({{{"base.pack", {{"a", fill(50, 'N')}, {"b", fill(50, 'b')}}}}, {}});
  EXPECT_EQ(golden(), "error: The game files need a repair first.");
}

TEST_F(Planner, DeadWeightInPatchPacksIsCompactedAway) {
  // base.pack holds a..d; patch 1 replaced c (its pack is now dead weight,
  // replaced again by patch 2); patch 2 replaced c and d.
  install(
      {{{"base.pack", {{"a", fill(40, 'a')}, {"b", fill(40, 'b')}, {"c", fill(10, 'c')}, {"d", fill(10, 'd')}}}}, {}});
  // These 120 bytes are hidden by patch 2's version of c, so nothing reads them any more.
  add_patch(1, {{"c", fill(120, '1')}});
  add_patch(2, {{"c", fill(12, 'C')}, {"d", fill(12, 'D')}});
  // The release changes b and keeps patch 2's c and d.
  release({{{"r.pack", {{"a", fill(40, 'a')}, {"b", fill(40, 'B')}, {"c", fill(12, 'C')}, {"d", fill(12, 'D')}}}}, {}});
  // Compaction folds both old patches into patch 3. b is new and comes from r.pack at 6 + 40 = 46;
  // c and d are still wanted but lie in patch-2.pack, which is to be removed, so their 12 + 12 =
  // 24 bytes are copied over. a stays in base.pack and is not mentioned.
  auto sha = [](std::size_t n, char c) { return hex_lower(sha256(fill(n, c))).substr(0, 8); };
  EXPECT_EQ(golden(), fmt::format("mode blobs compaction\n"
                                  "blob #0 b <- new/packs/r.pack@46 (40 bytes, raw 40 codec 0)\n"
                                  "remove packs/patch-1.idx\n"
                                  "remove packs/patch-2.idx\n"
                                  "remove packs/patch-1.pack\n"
                                  "remove packs/patch-2.pack\n"
                                  "patch 3\n"
                                  "  b: blob #0\n"
                                  "  c: installed patch-2.pack@6 stored 12 raw 12 codec 0 {}\n"
                                  "  d: installed patch-2.pack@18 stored 12 raw 12 codec 0 {}\n"
                                  "copy 24 bytes\n",
                                  sha(12, 'C'), sha(12, 'D')));
}

TEST_F(Planner, HostedIndexesThatDisagreeWithTheRelease) {
  const ContentSpec installed{{{"p.pack", {{"a", fill(30, 'a')}}}}, {}};
  // 60 of the pack's 66 bytes are missing from the install, so the pack is heavy and the planner
  // turns to the hosted index, which the cases below falsify.
  const ContentSpec wanted{{{"p.pack", {{"a", fill(30, 'A')}, {"z", fill(30, 'z')}}}}, {}};
  struct Case {
    const char* name;
    ContentSpec hosted;
    const char* error;
  };
  const Case cases[] = {
      {"lacks a path", {{{"p.pack", {{"a", fill(30, 'A')}}}}, {}}, "z is not in the hosted index"},
      {"other content", {{{"p.pack", {{"a", fill(30, 'Q')}, {"z", fill(30, 'z')}}}}, {}}, "two contents for a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(packs());
    install(installed);
    release(wanted, false);
    // The hosted index of another content, with the manifest's pack row.
    BuiltContent other = build_content(c.hosted, "new");
    // The pack row is the right one, so the check of pack rows passes and only the entries can
    // disagree.
    std::string idx = encode_pack_index({}, other.packs[0].entries, {content_.packs[0].record()});
    // The reference must carry the hash and size of the altered index, because the planner looks
    // for the download under that hash.
    content_.blob_index.indexes[0].file = FileRef{"new/index/index.bin", hex_lower(sha256(idx)), idx.size()};
    write_file(download_path(root_, "packs", content_.blob_index.indexes[0].file.sha256), idx);
    EXPECT_EQ(golden(), fmt::format("error: The server's files disagree: {}.", c.error));
  }
  // A pack row that is not the manifest's pack.
  fs::remove_all(packs());
  install(installed);
  release(wanted, false);
  // The index of the installed content describes p.pack with 36 bytes, while the manifest's p.pack
  // has 66.
  BuiltContent stale = build_content(installed, "new");
  content_.blob_index.indexes[0].file = stale.index_bin_ref;
  write_file(download_path(root_, "packs", stale.index_bin_ref.sha256), stale.index_bin);
  EXPECT_EQ(golden(), "error: The server's files disagree: the index and the manifest differ on p.pack.");
}

// Installed packs are left as they are, so b and c would remain visible in p.pack's index. The
// patch holds no data and only marks them as removed.
TEST_F(Planner, AReleaseThatOnlyDropsPathsStillGetsAPatch) {
  install({{{"p.pack", {{"a", "one"}, {"b", "two"}, {"c", "three"}}}}, {}});
  release({{{"p.pack", {{"a", "one"}}}}, {}});
  // The release's p.pack differs from the installed one, but nothing is
  // needed from it.
  EXPECT_EQ(golden(),
            "mode blobs\n"
            "patch 1\n"
            "  b: removed\n"
            "  c: removed\n");
}

TEST_F(Planner, ARepairRemovesPackFilesNoIndexNames) {
  ContentSpec v1{{{"p.pack", {{"a", fill(20, 'a')}, {"b", fill(20, 'b')}}}}, {}};
  install(v1);
  write_file(packs() / "orphan.pack", "OPAK\x01");
  // Has another extension than .pack, so the repair leaves it alone; only orphan.pack appears
  // among the removals.
  write_file(packs() / "x.pak", "other");
  release(v1);
  auto loaded = load_pack_indexes(packs());
  ASSERT_TRUE(loaded);
  installed_ = std::move(*loaded);
  // The repair found b damaged: only the entries that passed count, and the
  // intact copy in the installed pack is not trusted either.
  working_ = installed_.combined->entries;
  working_.erase("b");
  // Built by hand because plan() would fill working_ from the combined index again and bring b
  // back.
  PlanContext ctx{manifest_, installed_, offline_, *store_, &content_.blob_index, working_, true};
  auto p = plan_packs(ctx);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(plan_text(*p),
            "mode blobs\n"
            "blob #0 b <- new/packs/p.pack@26 (20 bytes, raw 20 codec 0)\n"
            "remove packs/orphan.pack\n"
            "patch 1\n"
            "  b: blob #0\n");
}

// An empty file is recorded in the patch as an entry of its own kind, with the hash of empty
// content, so there is no blob line for it.
TEST_F(Planner, ZeroByteFilesAreNeverDownloaded) {
  install({{{"p.pack", {{"a", fill(20, 'a')}}}}, {}});
  release({{{"p.pack", {{"a", fill(20, 'a')}, {"new-empty", ""}}}}, {}});
  EXPECT_EQ(golden(),
            "mode blobs\npatch 1\n  new-empty: empty " + hex_lower(sha256(std::string())).substr(0, 8) + "\n");
}

// A patch without index.bin has no base to build on, so nothing installed is reused and the old
// patch is removed along with the stale pack.
TEST_F(Planner, NoBaseIndexPlansTheWholeRelease) {
  add_patch(2, {{"x", "x"}});
  write_file(packs() / "stale.pack", "OPAK");
  release({{{"p.pack", {{"a", fill(20, 'a')}}}}, {}});
  EXPECT_EQ(golden(), fmt::format("mode whole-release\n"
                                  "download p.pack <- new/packs/p.pack (26 bytes)\n"
                                  "download index.bin <- new/index/index.bin ({} bytes)\n"
                                  "remove packs/patch-2.idx\n"
                                  "remove packs/patch-2.pack\n"
                                  "remove packs/stale.pack\n",
                                  content_.index_bin.size()));
}

TEST_F(Planner, AWholeReleaseBringsItsLooseBlobsInAPatch) {
  // The hosted indexes cannot hold a blob that lies in no pack, so the
  // switch to the whole release adds one patch for them.
  add_patch(7, {{"old", "old"}});
  // Patch 7 is removed by this same plan, yet the new patch is 8: numbers of files about to go are
  // not used again. The empty loose file joins the patch without a download.
  release({{{"p.pack", {{"a", fill(20, 'a')}}}}, {{"loose", "by itself"}, {"nothing", ""}}});
  std::string raw = hex_lower(sha256(std::string("by itself")));
  EXPECT_EQ(golden(), fmt::format("mode whole-release\n"
                                  "download p.pack <- new/packs/p.pack (26 bytes)\n"
                                  "download index.bin <- new/index/index.bin ({} bytes)\n"
                                  "blob #0 loose <- blobs/{}/{} (9 bytes, raw 9 codec 0)\n"
                                  "remove packs/patch-7.idx\n"
                                  "remove packs/patch-7.pack\n"
                                  "patch 8\n"
                                  "  loose: blob #0\n"
                                  "  nothing: empty {}\n",
                                  content_.index_bin.size(), raw.substr(0, 2), raw,
                                  hex_lower(sha256(std::string())).substr(0, 8)));
}

}  // namespace
}  // namespace ov::test
