// Plan totals, music, the repair planner and whole releases installed,
// updated and repaired over loopback HTTPS.
#include "update/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "fault_hook.h"
#include "fuse_disk.h"
#include "launch/launch.h"
#include "release_signing.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/staging.h"
#include "store/state_file.h"
#include "store/step_hook.h"
#include "test_release.h"
#include "update/apply.h"
#include "update/downloads.h"
#include "update/file_helpers.h"
#include "update/linked_space.h"
#include "update/music.h"
#include "update/repair.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

std::string fill(std::size_t n, char c) { return std::string(n, c); }

FileRef ref(const std::string& hex_seed, std::uint64_t size) { return FileRef{"x/" + hex_seed, hex_seed, size}; }

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kSlack = 64 * kMiB;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// ---- totals -----------------------------------------------------------

class Totals : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(Totals, NothingToDoNeedsNoSpaceEvenWithANewSequence) {
  UpdateWork w;
  w.sequence = 99;
  UpdatePlan p = finish_update_plan(PlanKind::UpToDate, root_, w);
  EXPECT_EQ(p.fetch_bytes, 0u);
  EXPECT_EQ(p.space_needed, 0u);
  EXPECT_EQ(p.kind, PlanKind::UpToDate);
  EXPECT_STREQ(plan_kind_name(p.kind), "UpToDate");
}

// The release's blob index is read while planning, never by the run: a plan
// that had no need of it has nothing of it left to fetch.
TEST_F(Totals, AnUnreadBlobIndexIsNotCountedAsStillToFetch) {
  UpdateWork w;
  w.blob_index = ref(fake_sha256(9), 409);
  for (const PlanKind kind : {PlanKind::UpToDate, PlanKind::Update}) {
    UpdatePlan p = finish_update_plan(kind, root_, w);
    EXPECT_EQ(p.fetch_bytes, 0u) << plan_kind_name(kind);
    EXPECT_EQ(p.space_needed, 0u) << plan_kind_name(kind);
  }
}

TEST_F(Totals, PartialAndFinishedDownloadsCountWhatIsLeft) {
  const std::string a = fake_sha256(1), b = fake_sha256(2), c = fake_sha256(3), d = fake_sha256(4);
  write_file(download_path(root_, "packs", a), fill(100, 'x'));                     // complete
  write_file(download_path(root_, "packs", b).string() + ".part", fill(40, 'x'));   // 40 of 100
  write_file(download_path(root_, "music", c).string() + ".part", fill(120, 'x'));  // longer than the file
  UpdateWork w;
  w.packs.downloads = {
      {ref(a, 100), "a.pack"}, {ref(b, 100), "b.pack"}, {ref(d, 7), "d.pack"}, {ref(d, 7), "same-digest.pack"}};
  w.music = {{"m.ogg", ref(c, 100)}};
  UpdatePlan p = finish_update_plan(PlanKind::Update, root_, w);
  EXPECT_EQ(p.fetch_bytes, 60u + 7u);
  EXPECT_EQ(p.space_needed, 67u + kSlack);
  EXPECT_EQ(p.pack_files.size(), 4u);
  EXPECT_EQ(p.music_files.size(), 1u);
}

TEST_F(Totals, SpaceNeededAddsArchiveBlobsCopiesAndPatchRows) {
  struct Case {
    const char* name;
    std::uint64_t archive;  // 0: none
    std::uint64_t blob, copy;
    std::size_t patch_rows;
    bool patch;
    std::uint64_t expect;
  };
  const Case cases[] = {
      {"archive only", 1000, 0, 0, 0, false, 4000 + 1000 + kSlack},
      {"blobs and copies", 0, 50, 70, 1000, true, 50 + 50 + 70 + 128000 + kSlack},
      {"archive at 2^62", std::uint64_t{1} << 62, 0, 0, 0, false, kU64Max},
      {"archive just below", (std::uint64_t{1} << 62) - 1, 0, 0, 0, false, kU64Max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWork w;
    if (c.archive) w.client = ClientAction::new_build(ref(fake_sha256(9), c.archive));
    if (c.blob) {
      BlobDownload b;
      b.sha256 = fake_sha256(5);
      b.size = c.blob;
      b.url = "u";
      w.packs.blobs.push_back(b);
    }
    w.packs.copy_bytes = c.copy;
    if (c.patch) {
      w.packs.patch.emplace();
      for (std::size_t i = 0; i < c.patch_rows; ++i)
        w.packs.patch->files[fmt::format("p{}", i)] = FileSource::removed();
    }
    EXPECT_EQ(finish_update_plan(PlanKind::Update, root_, w).space_needed, c.expect);
  }
}

TEST(FreeSpace, EqualPassesOneByteShortRefusesWithRoundedMiB) {
  EXPECT_TRUE(check_free_space(5 * kMiB, 5 * kMiB));
  EXPECT_TRUE(check_free_space(kU64Max, std::nullopt));
  auto r = check_free_space(2 * kMiB + 1, 2 * kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "There is not enough disk space: 3 MiB needed, 2 MiB free.");
  r = check_free_space(3 * kMiB, 3 * kMiB - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "There is not enough disk space: 3 MiB needed, 2 MiB free.");
}

TEST(ListFiles, MissingFolderIsEmptyAndNonUtf8NamesAreLeftOut) {
  TempDir tmp;
  std::vector<std::string> out;
  EXPECT_TRUE(list_files_recursive(tmp.path() / "none", "", out));
  EXPECT_TRUE(out.empty());
  write_file(tmp.path() / "a" / "b" / "c.txt", "x");
  write_file(tmp.path() / "a" / std::string("bad\xff"), "x");
  write_file(tmp.path() / "top", "x");
  ASSERT_TRUE(list_files_recursive(tmp.path(), "m/", out));
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"m/a/b/c.txt", "m/top"}));
}

// ---- music ----------------------------------------------------------------

MusicRef music_ref(const std::string& path, const std::string& bytes) {
  return MusicRef{path, FileRef{"m/" + path, hex_lower(sha256(bytes)), bytes.size()}};
}

TEST(Music, PlansChangedFilesAndSortedRemovals) {
  TempDir tmp;
  const fs::path m = tmp.path() / "music";
  std::vector<MusicRef> list = {music_ref("b/theme.ogg", "theme"), music_ref("a.ogg", "aaaa"),
                                music_ref("linked.ogg", "link"), music_ref("same.ogg", "same")};
  auto none = plan_music(list, tmp.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->downloads.size(), 4u);
  EXPECT_TRUE(none->removals.empty());

  write_file(m / "b" / "theme.ogg", "THEME");  // right size, other content
  write_file(m / "same.ogg", "same");
  write_file(m / "target", "link");
  ASSERT_EQ(::symlink("target", (m / "linked.ogg").c_str()), 0);  // a link is never taken
  write_file(m / "z" / "deep" / "old.ogg", "x");
  write_file(m / "c.ogg", "x");
  std::uint64_t hashed = 0;
  auto plan = plan_music(list, tmp.path(), [&](std::uint64_t n) { hashed += n; });
  ASSERT_TRUE(plan);
  std::vector<std::string> paths;
  for (const auto& d : plan->downloads) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"b/theme.ogg", "a.ogg", "linked.ogg"}));
  EXPECT_EQ(plan->removals, (std::vector<std::string>{"music/c.ogg", "music/target", "music/z/deep/old.ogg"}));
  EXPECT_EQ(hashed, 9u);  // theme and same; the link is not hashed
}

TEST(Music, SweepClearsSpecialFilesAndWhatStandsInTheWay) {
  TempDir tmp;
  const fs::path m = tmp.path() / "music";
  write_file(m / "keep.ogg", "k");
  ASSERT_EQ(::symlink("/etc/passwd", (m / "link.ogg").c_str()), 0);
  fs::create_directories(m / "sub");
  ASSERT_EQ(::mkfifo((m / "sub" / "pipe").c_str(), 0666), 0);
  write_file(m / "album", "a file where a folder must be");
  write_file(m / "track.ogg" / "inner", "a folder where a file must be");
  std::vector<MusicRef> list = {music_ref("album/one.ogg", "1"), music_ref("track.ogg", "2"),
                                music_ref("keep.ogg", "k")};
  auto removed = sweep_music(tmp.path(), list);
  ASSERT_TRUE(removed) << removed.error().text();
  std::vector<std::string> walk(removed->begin(), removed->begin() + 2);
  std::sort(walk.begin(), walk.end());
  EXPECT_EQ(walk, (std::vector<std::string>{"music/link.ogg", "music/sub/pipe"}));
  EXPECT_EQ(std::vector<std::string>(removed->begin() + 2, removed->end()),
            (std::vector<std::string>{"music/album", "music/track.ogg"}));
  EXPECT_TRUE(fs::exists(m / "keep.ogg"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m / "link.ogg")));
  EXPECT_FALSE(fs::exists(m / "album"));
  EXPECT_FALSE(fs::exists(m / "track.ogg"));
  EXPECT_TRUE(fs::is_directory(m / "sub"));
  // Nothing left in the way: a second sweep removes nothing.
  auto again = sweep_music(tmp.path(), list);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(sweep_music(tmp.path() / "nowhere", list)->empty());
}

// A music folder kept elsewhere through a link is swept inside; the link stays.
TEST(Music, SweepGoesThroughALinkAtTheMusicFolder) {
  TempDir tmp;
  const fs::path elsewhere = tmp.path() / "other-disk" / "music";
  write_file(elsewhere / "keep.ogg", "k");
  ASSERT_EQ(::symlink("/etc/passwd", (elsewhere / "link.ogg").c_str()), 0);
  write_file(elsewhere / "track.ogg" / "inner", "a folder where a file must be");
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  fs::create_directory_symlink(elsewhere, root / "music");
  auto removed = sweep_music(root, std::vector<MusicRef>{music_ref("track.ogg", "2"), music_ref("keep.ogg", "k")});
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, (std::vector<std::string>{"music/link.ogg", "music/track.ogg"}));
  EXPECT_TRUE(fs::is_symlink(root / "music"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.ogg"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "link.ogg")));
  EXPECT_FALSE(fs::exists(elsewhere / "track.ogg"));
}

// ---- repair progress -----------------------------------------------------

class Recorder final : public ProgressSink {
 public:
  void report(std::uint64_t done, std::uint64_t total, std::uint64_t rate) override {
    std::lock_guard lock(mutex);
    reports.push_back({done, total, rate});
  }
  std::mutex mutex;
  std::vector<std::array<std::uint64_t, 3>> reports;
};

TEST(RepairProgress, NeverReportsMoreThanTheTotalAndCountsAtLeastOneMillisecond) {
  Recorder sink;
  RepairProgress p;
  p.sink = &sink;
  p.total = 100;
  p.started = std::chrono::steady_clock::now() + std::chrono::hours(1);  // elapsed rounds to 0 ms
  add_repair_progress(p, 60);
  add_repair_progress(p, 60);
  ASSERT_EQ(sink.reports.size(), 2u);
  EXPECT_EQ(sink.reports[0], (std::array<std::uint64_t, 3>{60, 100, 60000}));
  EXPECT_EQ(sink.reports[1], (std::array<std::uint64_t, 3>{100, 100, 120000}));
  EXPECT_EQ(p.done, 120u);
  add_repair_progress(p, kU64Max);  // saturates instead of wrapping
  EXPECT_EQ(sink.reports[2], (std::array<std::uint64_t, 3>{100, 100, kU64Max}));
}

// ---- applying content ------------------------------------------------------

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "data";
    auto s = open_install(root_);
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
    installed_ = build_pack("old.pack", {{"x", fill(30, 'x')}, {"y", fill(40, 'y'), true}});
    write_file(root_ / "packs" / installed_.name, installed_.bytes);
    // A downloaded blob with the same content as the installed "x".
    write_file(download_path(root_, "blobs", hex_lower(sha256(fill(30, 'x')))), fill(30, 'x'));
  }

  FileSource installed(const std::string& path) {
    const IndexEntry& e = installed_.entries.at(path);
    FileSource s;
    s.kind = FileSource::Kind::Installed;
    s.pack = e.pack;
    s.offset = e.offset;
    s.raw_sha256 = e.sha256;
    s.stored_size = e.stored_size;
    s.raw_size = e.raw_size;
    s.codec = static_cast<std::uint8_t>(e.codec);
    return s;
  }

  UpdatePlan plan_with(std::map<std::string, FileSource> files) {
    UpdatePlan plan;
    BlobDownload b;
    b.path = "a";
    b.sha256 = hex_lower(sha256(fill(30, 'x')));
    b.size = 30;
    b.raw_sha256 = sha256(fill(30, 'x'));
    b.raw_size = 30;
    plan.work.packs.blobs.push_back(b);
    plan.work.packs.patch = PatchPlan{{}, std::move(files), 4};
    return plan;
  }

  TempDir tmp_;
  fs::path root_;
  std::optional<InstallStore> store_;
  BuiltPack installed_;
};

TEST_F(Apply, EachContentIsStoredOnceAndTheIndexReadsBack) {
  UpdatePlan plan = plan_with({{"a", FileSource::from_blob(0)},
                               {"b-same-as-a", installed("x")},
                               {"c", installed("y")},
                               {"empty", FileSource::empty(sha256(std::string()))},
                               {"gone", FileSource::removed()}});
  auto staged = prepare_staging(*store_);
  ASSERT_TRUE(staged);
  auto r = apply_assets(root_, plan, *staged);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(staged->staged(), (std::set<std::string>{"packs/patch-4.idx", "packs/patch-4.pack"}));
  const std::string index_file = read_file(staged->dir() / "packs/patch-4.idx");
  auto index = parse_index(std::span(reinterpret_cast<const std::uint8_t*>(index_file.data()), index_file.size()));
  ASSERT_TRUE(index) << index.error().text();
  const std::string pack = read_file(staged->dir() / "packs/patch-4.pack");
  const std::string y_stored =
      installed_.bytes.substr(installed_.entries.at("y").offset, installed_.entries.at("y").stored_size);
  // x once (downloaded and installed copies share it), y as stored, no bytes for the empty file.
  EXPECT_EQ(pack.size(), 6 + 30 + y_stored.size());
  ASSERT_EQ(index->packs.size(), 1u);
  EXPECT_EQ(index->packs[0], (PackRecord{"patch-4.pack", pack.size(), sha256(pack)}));
  EXPECT_EQ(index->blobs.size(), 3u);
  std::vector<std::string> paths;
  for (const auto& p : index->paths) paths.push_back(p.path + (p.blob ? "" : " removed"));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b-same-as-a", "c", "empty", "gone removed"}));
  EXPECT_EQ(index->paths[0].blob, index->paths[1].blob);
  EXPECT_EQ(index->blobs[*index->paths[2].blob].codec, BlobCodec::Deflate);
}

TEST_F(Apply, BadDownloadsAndDamagedPacksNameTheGamePath) {
  {
    UpdatePlan plan = plan_with({{"a", FileSource::from_blob(0)}});
    plan.work.packs.blobs[0].raw_size = 31;
    auto staged = prepare_staging(*store_);
    ASSERT_TRUE(staged);
    EXPECT_EQ(apply_assets(root_, plan, *staged).error().text(), "The server sent a bad file: \"a\".");
  }
  {
    std::string cut = installed_.bytes.substr(0, installed_.bytes.size() - 1);
    write_file(root_ / "packs" / installed_.name, cut);
    UpdatePlan plan = plan_with({{"c", installed("y")}});
    auto staged = prepare_staging(*store_);
    ASSERT_TRUE(staged);
    EXPECT_EQ(apply_assets(root_, plan, *staged).error().text(), "A game file is damaged: \"c\". Repair the game.");
  }
}

// ---- whole releases over HTTPS ---------------------------------------------

// A series of releases: v1 a first install, v2 a small patch, v3 a second
// patch that makes the first one dead weight (compaction), v4 a change of
// most of the pack (whole-release mode) together with a new client build.
ReleaseSpec release_v(int v) {
  ReleaseSpec s;
  s.build = v < 4 ? 1 : 2;
  s.sequence = static_cast<std::uint64_t>(v);
  s.asset_version = static_cast<std::uint64_t>(v);
  std::string a = v == 1 ? fill(10, 'a') : v == 2 ? fill(40, 'x') : v == 3 ? fill(40, 'y') : fill(40, 'z');
  std::string b = v < 4 ? fill(100, 'b') : fill(100, 'B');
  s.content.packs = {{"base.pack", {{"a", a}, {"b", b}, {"c", fill(200, 'c'), true}, {"empty", ""}}}};
  if (v >= 2) s.content.loose.push_back({"loose/extra", fmt::format("loose {}", std::min(v, 3))});
  if (v == 3) s.content.packs[0].blobs.push_back({"copy-of-b", b, true});
  s.music = {{"theme.ogg", fmt::format("theme {}", v >= 3 ? 3 : 1)}};
  if (v == 1) s.music["old/intro.ogg"] = "intro";
  if (v >= 4) s.client["game"] = "#!/bin/sh\necho game two\n";
  return s;
}

class Releases : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path() / "data"; }

  InstallStore open() {
    auto s = open_install(root_);
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }

  // Plans and runs one update; returns the plan's text.
  std::string update_to(const ov::test::Release& rel, PlanKind expect_kind) {
    InstallStore store = open();
    auto plan = plan_update(rel.manifest, store, host_.client());
    EXPECT_TRUE(plan) << plan.error().text();
    if (!plan) return {};
    EXPECT_EQ(plan->kind, expect_kind) << plan_text(*plan);
    auto hook = FaultHook::recorder();
    store.set_hook(hook);
    NullProgress quiet;
    auto r = run_update(*plan, host_.client(), store, quiet);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> named;
    for (const auto& s : hook->trace())
      if (s.starts_with("update.")) named.push_back(s);
    EXPECT_EQ(named, (std::vector<std::string>{"update.downloaded", "update.client_staged", "update.assets_staged",
                                               "update.committed"}));
    return plan_text(*plan);
  }

  // Plans and runs one update, whatever it ends with.
  expected<std::vector<std::string>, UpdateError> try_update(const ov::test::Release& rel) {
    InstallStore store = open();
    auto plan = plan_update(rel.manifest, store, host_.client());
    if (!plan) return unexpected(plan.error());
    NullProgress quiet;
    return run_update(*plan, host_.client(), store, quiet);
  }

  // Puts the named game folders in `elsewhere`, linked from the data folder.
  void link_folders(const Path& elsewhere, const std::vector<std::string>& linked) {
    for (const auto& name : linked) {
      fs::remove_all(root_ / name);
      fs::create_directory(elsewhere / name);
      fs::create_directory_symlink(elsewhere / name, root_ / name);
    }
  }

  // Installs and updates with the named game folders linked to folders in
  // `elsewhere`.
  void update_through_links_to(const Path& elsewhere, const std::vector<std::string>& linked);

  TempDir tmp_;
  fs::path root_;
  TestHost host_;
};

TEST_F(Releases, FirstInstallThenPatchCompactionAndWholeRelease) {
  struct Step {
    int v;
    PlanKind kind;
    const char* mode;
  };
  const Step steps[] = {{1, PlanKind::FirstInstall, "mode whole-release\n"},
                        {2, PlanKind::Update, "mode blobs\n"},
                        {3, PlanKind::Update, "mode blobs compaction\n"},
                        {4, PlanKind::Update, "mode whole-release\n"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("v{}", s.v));
    ReleaseSpec desc = release_v(s.v);
    auto rel = host_.publish(desc);
    std::string plan = update_to(rel, s.kind);
    EXPECT_NE(plan.find(s.mode), std::string::npos) << plan;
    EXPECT_EQ(describe_install(root_), describe_release(desc));
    // Only the blob index download stays for the next run.
    std::vector<std::string> left;
    ASSERT_TRUE(list_files_recursive(root_ / "downloads", "", left));
    EXPECT_EQ(left, std::vector<std::string>{"index/" + rel.manifest.assets.blob_index->sha256});
  }
  // After compaction and the whole-release switch no patch index is left.
  EXPECT_FALSE(fs::exists(root_ / "packs" / "patch-1.idx"));
  EXPECT_FALSE(fs::exists(root_ / "packs" / "patch-2.idx"));
  // A check of the same release again is up to date and only records.
  auto rel = host_.publish(release_v(4));
  InstallStore store = open();
  auto plan = plan_update(rel.manifest, store, host_.client());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->kind, PlanKind::UpToDate);
  EXPECT_EQ(plan->space_needed, 0u);
}

TEST_F(Releases, APatchFetchesOnlyTheChangedBlob) {
  auto v1 = host_.publish(release_v(1));
  update_to(v1, PlanKind::FirstInstall);
  const std::size_t before = host_.server().requests();
  auto desc = release_v(1);
  desc.sequence = 5;
  desc.asset_version = 5;
  desc.content.packs[0].blobs[0].content = fill(10, 'c');
  auto v5 = host_.publish(desc);
  std::string plan = update_to(v5, PlanKind::Update);
  EXPECT_EQ(plan.find("download "), std::string::npos) << plan;
  EXPECT_NE(plan.find("blob #0 a <- r5/packs/base.pack@6 (10 bytes"), std::string::npos) << plan;
  // The blob index and the one blob.
  EXPECT_EQ(host_.server().requests() - before, 2u);
  EXPECT_EQ(describe_install(root_), describe_release(desc));
}

TEST_F(Releases, RepairMendsTheClientContentAndMusic) {
  auto desc = release_v(2);
  auto rel = host_.publish(desc);
  update_to(rel, PlanKind::FirstInstall);
  // Damage: the game program loses its execute bit, a content blob is
  // overwritten in its pack, a music file is replaced by a link, and an
  // orphan pack file appears.
  const fs::path build = build_dir(root_, 1);
  ASSERT_EQ(::chmod((build / "game").c_str(), 0644), 0);
  auto installed = load_pack_indexes(root_ / "packs");
  ASSERT_TRUE(installed && installed->combined);
  const IndexEntry a = installed->combined->entries.at("a");
  {
    std::string pack = read_file(root_ / "packs" / a.pack);
    pack[a.offset] ^= 1;
    write_file(root_ / "packs" / a.pack, pack);
  }
  fs::remove(root_ / "music" / "theme.ogg");
  fs::create_symlink("/etc/hostname", root_ / "music" / "theme.ogg");
  write_file(root_ / "packs" / "orphan.pack", "OPAK\x01");
  ASSERT_NE(describe_install(root_), describe_release(desc));

  InstallStore store = open();
  Recorder sink;
  RepairProgress progress;
  progress.sink = &sink;
  progress.total = 1;
  std::uint64_t examined = 0;
  auto pf = platform_files(rel.manifest);
  ASSERT_TRUE(pf);
  UpdateWork work = new_update_work(rel.manifest, store.state());
  work.client = plan_repair(rel.manifest.build, (*pf)->client, store, progress, examined);
  EXPECT_EQ(work.client, ClientAction::mend_files({"game"}, (*pf)->client));
  EXPECT_EQ(examined, desc.client.size());
  EXPECT_FALSE(sink.reports.empty());

  auto swept = sweep_music(root_, rel.manifest.assets.music);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, std::vector<std::string>{"music/theme.ogg"});
  auto bi = load_blob_index(rel.manifest, host_.client(), root_);
  ASSERT_TRUE(bi && *bi);
  std::map<std::string, IndexEntry> working;
  for (const auto& [path, e] : installed->combined->entries) {
    auto bytes = read_blob(root_ / "packs", e);
    if (bytes && verify_blob(*bytes, e.codec, e.raw_size, e.sha256)) working.emplace(path, e);
  }
  EXPECT_FALSE(working.contains("a"));
  PlanContext ctx{rel.manifest, *installed, host_.client(), store, &**bi, working, true};
  auto packs = plan_packs(ctx);
  ASSERT_TRUE(packs) << packs.error().text();
  work.packs = std::move(*packs);
  auto music = plan_music(rel.manifest.assets.music, root_, repair_observer(progress));
  ASSERT_TRUE(music);
  work.music = music->downloads;
  UpdatePlan plan = finish_update_plan(PlanKind::Update, root_, std::move(work));
  EXPECT_NE(plan_text(plan).find("remove packs/orphan.pack"), std::string::npos) << plan_text(plan);

  NullProgress quiet;
  auto mended = run_update(plan, host_.client(), store, quiet);
  ASSERT_TRUE(mended) << mended.error().text();
  EXPECT_EQ(*mended, std::vector<std::string>{"client/1/game"});
  EXPECT_EQ(describe_install(root_), describe_release(desc));
  EXPECT_FALSE(fs::exists(root_ / "packs" / "orphan.pack"));
}

// A player who keeps the game on another disk through links at the game's
// folders: installs, patches, a new build and the retirement of an old one
// all cross the file system, and leave nothing half-moved behind.
TEST_F(Releases, FoldersLinkedToAnotherFileSystemAreUpdatedThroughTheLinks) {
  test::OtherFileSystemDir other(tmp_.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system here to link the game's folders to";
  update_through_links_to(other.path(), {"client", "packs", "music"});
}

// The same for the content on an exFAT disk, as external disks and SD cards
// mostly are: it refuses many names a temporary could take. (Every file
// there shows as executable, so the client's modes are not compared.)
TEST_F(Releases, ContentFoldersLinkedToAnExfatDiskAreUpdatedThroughTheLinks) {
  test::FuseDisk disk;
  OV_SKIP_WITHOUT_DISK(disk);
  update_through_links_to(disk.path(), {"packs", "music"});
}

// The same for the content and the configuration on a FAT disk through
// fusefat, which refuses every mode change: the bytes are placed all the same.
TEST_F(Releases, ContentFoldersLinkedToAFatDiskThatRefusesModeChangesAreUpdatedThroughTheLinks) {
  test::FuseDisk disk(test::DiskKind::Fat);
  OV_SKIP_WITHOUT_DISK(disk);
  update_through_links_to(disk.path(), {"packs", "music", "config"});
}

// fusefat reports no blocks at all for a FAT32 disk of 512-byte clusters:
// its room is unknown, for a data folder there as for a game folder, so it
// is not checked, and the content is installed and updated there.
TEST_F(Releases, ContentFoldersOnAFat32DiskThatReportsNoRoomAreUpdatedUnchecked) {
  test::FuseDisk disk(test::DiskKind::Fat32SmallClusters, 64u << 20);
  OV_SKIP_WITHOUT_DISK(disk);
  struct statvfs v {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &v), 0);
  ASSERT_EQ(v.f_blocks, 0u) << "this disk was expected to report no blocks";
  auto room = disk_room(disk.path());
  ASSERT_TRUE(room) << room.error().text();
  EXPECT_FALSE(room->has_value());
  update_through_links_to(disk.path(), {"packs", "music", "config"});
}

// Every game folder on one small exFAT disk, and a release with a new build
// and a patch. The early estimate counts the build at its archive's size,
// while the unpacked build takes a cluster for each file and folder, and it
// is placed first. With room for the estimate and one cluster more (the
// build fits, the patch's files after it would not), the run is refused
// from what it staged, before the commit places anything, and the build in
// use stays; with room made, the next run finishes.
TEST_F(Releases, AnUpdateTooBigForAnotherDiskOnceStagedIsRefusedBeforeAnythingIsPlaced) {
  test::FuseDisk disk;
  OV_SKIP_WITHOUT_DISK(disk);
  open();
  link_folders(disk.path(), {"client", "packs", "music", "config"});
  ReleaseSpec v1 = release_v(1);
  v1.client = {{"game", "#!/bin/sh\necho game\n"}};
  update_to(host_.publish(v1), PlanKind::FirstInstall);
  ReleaseSpec v2 = release_v(2);
  v2.build = 2;
  v2.client = {{"game", "#!/bin/sh\necho game two\n"}};
  const ov::test::Release rel2 = host_.publish(v2);
  const std::string installed = describe_install(root_);

  ASSERT_TRUE(fill_disk(disk.path(), 0));
  auto early = try_update(rel2);
  ASSERT_FALSE(early);
  ASSERT_EQ(early.error().kind, UpdateError::Kind::NoSpace) << early.error().text();
  const std::uint64_t estimate = early.error().needed;
  fs::remove(disk.path() / "filler");
  ASSERT_TRUE(fill_disk(disk.path(), estimate + 4096));

  auto refused = try_update(rel2);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind, UpdateError::Kind::NoSpace) << refused.error().text();
  EXPECT_GE(refused.error().free, estimate) << "the early estimate was to pass";
  EXPECT_EQ(describe_install(root_), installed);
  for (const auto& e : fs::recursive_directory_iterator(disk.path() / "client"))
    EXPECT_TRUE(e.path().native().starts_with((disk.path() / "client" / "1").native())) << e.path();
  EXPECT_FALSE(fs::exists(disk.path() / "packs" / "patch-1.idx"));

  fs::remove(disk.path() / "filler");
  update_to(rel2, PlanKind::Update);
  EXPECT_EQ(describe_install(root_), describe_release(v2));
}

// A disk mounted straight at a game folder is another disk as a link to one
// is: full, it refuses the update before anything is fetched, and with room
// the update finishes.
TEST_F(Releases, AGameFolderThatIsAMountPointIsCheckedAsAnotherDisk) {
  open();
  test::FuseDisk disk(test::DiskKind::Exfat, 32u << 20, root_ / "packs");
  OV_SKIP_WITHOUT_DISK(disk);
  update_to(host_.publish(release_v(1)), PlanKind::FirstInstall);
  const ov::test::Release rel2 = host_.publish(release_v(2));
  ASSERT_TRUE(fill_disk(disk.path(), 0));
  const std::string installed = describe_install(root_);

  auto refused = try_update(rel2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::NoSpace) << refused.error().text();
  EXPECT_EQ(describe_install(root_), installed);
  std::vector<std::string> fetched;
  ASSERT_TRUE(list_files_recursive(root_ / "downloads", "", fetched));
  for (const auto& f : fetched) EXPECT_TRUE(f.starts_with("index/")) << f;

  fs::remove(disk.path() / "filler");
  update_to(rel2, PlanKind::Update);
  EXPECT_EQ(describe_install(root_), describe_release(release_v(2)));
}

// fusefat empties a folder it renames and loses the clusters of what it held:
// a "client" there would take a whole build at every try and keep none of
// it. A probe finds that out before anything is fetched, at every try, and
// the disk loses no cluster.
TEST_F(Releases, AClientOnADiskThatEmptiesRenamedFoldersIsRefusedBeforeAnythingIsFetched) {
  test::FuseDisk disk(test::DiskKind::Fat);
  OV_SKIP_WITHOUT_DISK(disk);
  open();
  link_folders(disk.path(), {"client"});
  const ov::test::Release rel = host_.publish(release_v(1));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(fmt::format("attempt {}", attempt));
    auto refused = try_update(rel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UpdateError::from(InstallError::loses_renamed_folders(root_ / "client")))
        << refused.error().text();
  }
  std::vector<std::string> fetched;
  ASSERT_TRUE(list_files_recursive(root_ / "downloads", "", fetched));
  for (const auto& f : fetched) EXPECT_FALSE(f.starts_with("client/")) << f;
  EXPECT_EQ(fs::directory_iterator(disk.path() / "client"), fs::directory_iterator());
  auto lost = disk.unmount_and_count_lost_clusters();
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_EQ(*lost, 0u);
}

// A disk that keeps no modes shows every client file as executable: an
// intact build there has nothing to mend, however often it is repaired.
TEST_F(Releases, AnIntactClientOnADiskThatKeepsNoModesNeedsNoMending) {
  test::FuseDisk disk;
  OV_SKIP_WITHOUT_DISK(disk);
  fs::create_directories(root_);
  fs::create_directory(disk.path() / "client");
  fs::create_directory_symlink(disk.path() / "client", root_ / "client");
  ReleaseSpec desc = release_v(1);
  desc.client["data/more.txt"] = "more\n";
  auto rel = host_.publish(desc);
  update_to(rel, PlanKind::FirstInstall);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "client" / "1" / "data" / "readme.txt").c_str(), &st), 0);
  ASSERT_NE(st.st_mode & 0111, 0u) << "this disk was expected to show every file as executable";

  InstallStore store = open();
  RepairProgress progress;
  std::uint64_t examined = 0;
  auto pf = platform_files(rel.manifest);
  ASSERT_TRUE(pf);
  for (int repair = 0; repair < 2; ++repair) {
    EXPECT_EQ(plan_repair(rel.manifest.build, (*pf)->client, store, progress, examined), ClientAction::unchanged());
  }
  EXPECT_EQ(examined, 2 * desc.client.size());
}

void Releases::update_through_links_to(const Path& elsewhere, const std::vector<std::string>& linked) {
  open();
  link_folders(elsewhere, linked);
  ReleaseSpec v5 = release_v(4);
  v5.build = 3;
  v5.sequence = 5;
  v5.client["game"] = "#!/bin/sh\necho game three\n";
  const std::pair<ReleaseSpec, PlanKind> steps[] = {{release_v(1), PlanKind::FirstInstall},
                                                    {release_v(2), PlanKind::Update},
                                                    {release_v(4), PlanKind::Update},
                                                    {v5, PlanKind::Update}};
  for (const auto& [desc, kind] : steps) {
    SCOPED_TRACE(fmt::format("sequence {}", desc.sequence));
    update_to(host_.publish(desc), kind);
    EXPECT_EQ(describe_install(root_), describe_release(desc));
    for (const auto& name : linked) EXPECT_TRUE(fs::is_symlink(root_ / name)) << name;
    std::vector<std::string> left;
    ASSERT_TRUE(list_files_recursive(root_ / "staging", "", left));
    EXPECT_EQ(left, std::vector<std::string>{});
    for (const auto& e : fs::recursive_directory_iterator(elsewhere))
      EXPECT_FALSE(e.path().native().ends_with(".tmp")) << e.path();
  }
  if (std::find(linked.begin(), linked.end(), "client") == linked.end()) return;
  // Build 1 was retired on the other disk; 2 stays as the previous build.
  std::vector<std::string> builds;
  for (const auto& e : fs::directory_iterator(elsewhere / "client")) builds.push_back(e.path().filename());
  std::sort(builds.begin(), builds.end());
  EXPECT_EQ(builds, (std::vector<std::string>{"2", "3"}));
  auto state = load_state(state_path(root_));
  ASSERT_TRUE(state && state->kind == StateLoad::Kind::Loaded);
  EXPECT_EQ(state->state.previous_build, 2u);
  struct stat st {};
  ASSERT_EQ(::stat((elsewhere / "client" / "3" / "game").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
}

TEST_F(Releases, FailuresLeaveTheInstallAsItWas) {
  auto v1 = host_.publish(release_v(1));
  update_to(v1, PlanKind::FirstInstall);
  const std::string installed = describe_install(root_);
  auto desc = release_v(2);
  auto v2 = host_.publish(desc);
  NullProgress quiet;

  struct Case {
    const char* name;
    std::function<void(UpdatePlan&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no space", [](UpdatePlan& p) { p.space_needed = kU64Max; }, "There is not enough disk space"},
      {"build in use",
       [&](UpdatePlan& p) {
         p.work.client = ClientAction::new_build(v2.manifest.platforms.at(std::string(kOwnPlatform)).client);
         p.work.target_build = 1;
       },
       "Build 1 is already installed and in use."},
      {"bad blob",
       [&](UpdatePlan& p) {
         // The server's stored bytes match their digest but not the raw one.
         ASSERT_FALSE(p.work.packs.blobs.empty());
         p.work.packs.blobs[0].raw_sha256[0] ^= 1;
       },
       "The server sent a bad file: "},
      {"missing pack", [&](UpdatePlan& p) { p.work.packs.blobs[0].url = "r2/packs/none.pack"; }, "Download failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "downloads");
    InstallStore store = open();
    auto plan = plan_update(v2.manifest, store, host_.client());
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_FALSE(plan->work.packs.blobs.empty()) << plan_text(*plan);
    c.change(*plan);
    auto r = run_update(*plan, host_.client(), store, quiet);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_EQ(describe_install(root_), installed);
    EXPECT_FALSE(fs::exists(root_ / "staging" / "files"));
  }
}

TEST_F(Releases, DownloadsFolderKeepsOnlyWhatThePlanNames) {
  auto desc = release_v(1);
  auto rel = host_.publish(desc);
  write_file(root_ / "downloads" / "music" / "x", "stray");
  InstallStore store = open();
  auto plan = plan_update(rel.manifest, store, host_.client());
  ASSERT_TRUE(plan);
  // A destination with other bytes is replaced; its ".part" is resumed.
  const FileRef archive = *plan->archive;
  write_file(download_path(root_, "client", archive.sha256), "wrong bytes");
  write_file(download_path(root_, "client", archive.sha256).string() + ".part", rel.archive.substr(0, 5));
  auto hook = FaultHook::fail_once(0, EIO);  // stop at "update.downloaded"
  store.set_hook(hook);
  NullProgress quiet;
  EXPECT_FALSE(run_update(*plan, host_.client(), store, quiet));
  EXPECT_FALSE(fs::exists(root_ / "downloads" / "music" / "x"));
  EXPECT_EQ(read_file(download_path(root_, "client", archive.sha256)), rel.archive);
  EXPECT_TRUE(fs::exists(download_path(root_, "index", rel.manifest.assets.blob_index->sha256)));
  store.set_hook(std::make_shared<NoFaultHook>());
  auto r = run_update(*plan, host_.client(), store, quiet);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(describe_install(root_), describe_release(desc));
}

// Starts "the game" (this process) as soon as the content is staged.
class GameStarts final : public StepHook {
 public:
  explicit GameStarts(fs::path root) : root_(std::move(root)) {}
  expected<void, IoError> step(std::string_view name) override {
    if (name == "update.assets_staged")
      write_file(root_ / "game-process", fmt::format("{} {}\n", ::getpid(), read_proc_stat(::getpid()).start));
    return {};
  }

 private:
  fs::path root_;
};

TEST_F(Releases, TheGameStartingBeforeTheCommitStopsTheRun) {
  auto v1 = host_.publish(release_v(1));
  update_to(v1, PlanKind::FirstInstall);
  const std::string installed = describe_install(root_);
  auto v2 = host_.publish(release_v(4));  // a new build and new content
  InstallStore store = open();
  auto plan = plan_update(v2.manifest, store, host_.client());
  ASSERT_TRUE(plan);
  store.set_hook(std::make_shared<GameStarts>(root_));
  NullProgress quiet;
  auto r = run_update(*plan, host_.client(), store, quiet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The game is running. Close it and try again.");
  EXPECT_EQ(describe_install(root_), installed);
  EXPECT_FALSE(fs::exists(root_ / "staging" / "files"));
  EXPECT_FALSE(fs::exists(root_ / "staging" / "2"));
  // Still running at the next try: refused before anything is fetched.
  const std::size_t before = host_.server().requests();
  r = run_update(*plan, host_.client(), store, quiet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::GameRunning);
  EXPECT_EQ(host_.server().requests(), before);
}

TEST_F(Releases, AHostedIndexNamingAPackOfNoReleaseIsRefused) {
  // The hosted index comes from a build of the content with one more pack
  // than the manifest lists.
  ReleaseSpec desc = release_v(1);
  desc.content.packs.push_back({"ghost.pack", {{"ghost", "boo"}}});
  auto rel = host_.publish(desc);
  RawManifest m = rel.manifest;
  m.assets.packs.pop_back();
  BlobIndex index = rel.content.blob_index;
  std::erase_if(index.entries, [](const BlobEntry& e) { return e.path == "ghost"; });
  std::string file = encode_blob_index(index.entries, index.indexes);
  write_file(host_.served() / "ghost-index.zst", file);
  m.assets.blob_index = FileRef{"ghost-index.zst", hex_lower(sha256(file)), file.size()};
  InstallStore store = open();
  auto plan = plan_update(m, store, host_.client());
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->work.packs.whole_release);
  NullProgress quiet;
  auto r = run_update(*plan, host_.client(), store, quiet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "The server's files disagree: the hosted index names ghost.pack and the release has no such pack.");
  EXPECT_FALSE(fs::exists(root_ / "packs" / "index.bin"));
}

TEST_F(Releases, PlatformAndBlobIndexProblems) {
  auto desc = release_v(1);
  auto rel = host_.publish(desc);
  RawManifest m = rel.manifest;
  m.platforms.erase(std::string(kOwnPlatform));
  m.platforms["linux-arm64"] = rel.manifest.platforms.begin()->second;
  EXPECT_EQ(platform_files(m).error().text(), "This release has no version for your system (linux-x86_64).");

  m = rel.manifest;
  m.assets.blob_index.reset();
  EXPECT_EQ(load_blob_index(m, host_.client(), root_).error().text(), "This release is incomplete on the server.");
  m.assets.packs.clear();
  auto none = load_blob_index(m, host_.client(), root_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // An exact copy in place is used without a request; a wrong one of the
  // same size is fetched again.
  const fs::path dest = download_path(root_, "index", rel.manifest.assets.blob_index->sha256);
  write_file(dest, rel.content.blob_index_file);
  const std::size_t before = host_.server().requests();
  ASSERT_TRUE(load_blob_index(rel.manifest, host_.client(), root_));
  EXPECT_EQ(host_.server().requests(), before);
  std::string wrong = rel.content.blob_index_file;
  wrong[0] ^= 1;
  write_file(dest, wrong);
  ASSERT_TRUE(load_blob_index(rel.manifest, host_.client(), root_));
  EXPECT_EQ(host_.server().requests(), before + 1);

  // A blob index that does not parse.
  write_file(host_.served() / "bad.zst", "not zstd");
  m = rel.manifest;
  m.assets.blob_index = FileRef{"bad.zst", hex_lower(sha256(std::string("not zstd"))), 8};
  auto bad = load_blob_index(m, host_.client(), root_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("the release's file list is not valid: ")) << bad.error().text();
}

}  // namespace
}  // namespace ov::test
