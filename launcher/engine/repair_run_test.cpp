/*
 * Drives run_repair against whole installs made from a served test release. Installed performs a
 * first install, a test damages or adds files, and the repair is judged by its summary line, the
 * requests the server saw, the last state shown and a comparison of the folder with the release.
 * Where a test compares counts of requests or states, it notes them before the repair, so that the
 * install's own do not blur the result.
 */
#include "engine/repair_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/check_update.h"
#include "engine_test_fixture.h"
#include "formats/installed_indexes.h"
#include "launch/launch.h"
#include "launch/process.h"
#include "launch/selfupdate.h"
#include "store/paths.h"

namespace ov {
namespace {

using test::EngineWorld;
using test::LogTail;
using test::ServedRelease;

// base.pack holds two blobs, so one can be damaged while its neighbour stays good; more.pack shows
// that an untouched pack is not requested again.
test::ReleaseSpec two_packs() {
  test::ReleaseSpec desc;
  desc.content.packs = {{"base.pack", {{"a/one.txt", "first blob"}, {"a/two.txt", std::string(5000, 'x'), true}}},
                        {"more.pack", {{"b/three.txt", "third blob"}}}};
  desc.music = {{"theme.ogg", "la la la"}};
  return desc;
}

// A first install of the two-pack release, ready to be damaged.
struct Installed {
  ServedRelease served{two_packs()};
  EngineWorld w;
  Installed() {
    w.use_host(served.host.server());
    w.open();
    // gtest's fatal assertions cannot be used in a constructor, so a failed setup throws, which
    // fails the test.
    if (check_and_update(w.e()) || w.last_state() != EngineState::ready()) throw std::runtime_error("install");
  }
  // Counts over the server's whole log, the first install included, so a test subtracts an earlier
  // count or allows for the install's requests.
  std::size_t requests_for(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& r : served.host.server().request_log())
      if (r.target.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Two packs, one music file and the two client files.
  static constexpr int kFiles = 5;
};

// Changes one byte and keeps the file's length, so a size check would not notice. XOR with a value
// other than zero always gives a different byte: 0x00 becomes 0x5a.
void flip_byte(const Path& file, std::uint64_t at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  // Reading moved the position on by one, and a file stream needs a seek between a read and a
  // write anyway.
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x5a));
}

std::string summary(int checked, int bad, std::uint64_t fetched) {
  return fmt::format("info repair: {} files checked, {} bad, {} bytes fetched", checked, bad, fetched);
}

TEST(Repair, AHealthyInstallFetchesNothingAndClearsTheLauncherFailureMarks) {
  Installed i;
  const Path launcher = i.w.dir.path() / "ovclient.AppImage";
  test::write_file(launcher, "launcher");
  // The marks here and needs_repair below are set by hand, so the test can see the repair clear
  // them.
  selfupdate::State marked;
  marked.failed = std::string(64, 'c');
  marked.attempts = selfupdate::Attempts{std::string(64, 'c'), 3};
  ASSERT_TRUE(write_update_state(marked, launcher));
  i.w.e().self = SelfLocation{SelfLocation::Kind::AppImage, launcher};
  i.w.e().needs_repair = true;
  const std::size_t before = i.served.host.server().requests();
  const std::size_t shown_before = i.w.states().size();
  LogTail log;
  run_repair(i.w.e());
  EXPECT_TRUE(log.has(summary(Installed::kFiles, 0, 0))) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(i.w.last_state(), EngineState::ready());
  EXPECT_FALSE(i.w.e().needs_repair);
  EXPECT_EQ(read_update_state(launcher), selfupdate::State{});
  // The manifest and its signature only.
  EXPECT_EQ(i.served.host.server().requests() - before, 2u);
  auto states = i.w.states();
  // Drops the states shown by the first install, so states[0] is the first one the repair
  // published: its bar at zero.
  states.erase(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(shown_before));
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].kind, EngineState::Kind::Repairing);
  EXPECT_EQ(states[0].progress, (Progress{std::nullopt, std::nullopt, 0, 0, kRepairProgress}));
}

TEST(Repair, OneDamagedBlobIsTheOnlyThingFetchedAgain) {
  Installed i;
  auto installed = load_pack_indexes(i.w.root / "packs");
  ASSERT_TRUE(installed && installed->combined);
  const IndexEntry entry = installed->combined->entries.at("a/one.txt");
  // Two bytes into the stored blob, so the pack's own hash fails but its other blob still verifies
  // alone. That leaves stored_size bytes to fetch, which the summary has to name.
  flip_byte(i.w.root / "packs" / entry.pack, entry.offset + 2);
  const std::size_t base_before = i.requests_for("base.pack");
  LogTail log;
  run_repair(i.w.e());
  EXPECT_TRUE(log.has(summary(Installed::kFiles, 1, entry.stored_size)))
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(i.requests_for("base.pack") - base_before, 1u);
  EXPECT_EQ(i.requests_for("more.pack"), 1u);  // the first install's only
  EXPECT_EQ(i.w.last_state(), EngineState::ready());
  EXPECT_EQ(test::describe_install(i.w.root), test::describe_release(two_packs()));
}

// Both strays count as bad but not as checked, so the line reads 5 checked and 2 bad, and removing
// them needs no download, hence 0 bytes.
TEST(Repair, AGarbagePatchIndexAndAnExtraMusicFileAreReportedAndRemoved) {
  Installed i;
  test::write_file(i.w.root / "packs" / "patch-3.idx", "garbage, not an index");
  test::write_file(i.w.root / "music" / "extra.ogg", "not in the release");
  LogTail log;
  run_repair(i.w.e());
  EXPECT_TRUE(log.has(summary(Installed::kFiles, 2, 0))) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_FALSE(std::filesystem::exists(i.w.root / "packs" / "patch-3.idx"));
  EXPECT_FALSE(std::filesystem::exists(i.w.root / "music" / "extra.ogg"));
  EXPECT_EQ(i.w.last_state(), EngineState::ready());
  EXPECT_EQ(test::describe_install(i.w.root), test::describe_release(two_packs()));
}

// A name the store's safe-path rule refuses (a backslash or a colon), which
// no release gives a file, is a player's own file: no update or repair plans its removal, takes it for an
// index or walks into its folder, and both go on around it.
TEST(Repair, PlayerFilesWithNamesNoReleaseUsesStayThroughUpdatesAndRepairs) {
  struct Case {
    const char* what;
    std::string path;  // below the data folder
    bool before_first_install = false;
    bool as_link = false;  // a link to the player's file kept elsewhere
  };
  const Case cases[] = {
      {.what = "a colon", .path = "music/My Song: Live.ogg"},
      {.what = "a backslash before the first install", .path = "music/AC\\DC.ogg", .before_first_install = true},
      {.what = "a colon in a folder's name", .path = "music/Live: 2020/a.ogg"},
      {.what = "a link with a colon", .path = "music/Live: link.ogg", .as_link = true},
      {.what = "a non-canonical patch index", .path = "packs/patch-a:b.idx"},
      {.what = "a pack no index names", .path = "packs/old:copy.pack"},
  };
  const std::string bytes = "the player's own";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServedRelease served(two_packs());
    EngineWorld w;
    w.use_host(served.host.server());
    w.open();
    const Path file = w.root / c.path;
    auto place = [&] {
      if (!c.as_link) return test::write_file(file, bytes);
      const Path kept = w.dir.path() / "elsewhere.ogg";
      test::write_file(kept, bytes);
      std::filesystem::create_symlink(kept, file);
    };
    test::ReleaseSpec release = two_packs();
    LogTail log;
    if (c.before_first_install) place();
    check_and_update(w.e());
    // The case placed ahead of the install stays on the first release. The others add the file to
    // a finished install and then take a second release, so an update has to work around it as
    // well as the repair.
    if (!c.before_first_install) {
      place();
      release.sequence = 2;
      release.asset_version = 2;
      // packs[1] is more.pack; a changed blob and a changed song give the update work in both
      // folders that hold the player's files.
      release.content.packs[1].blobs[0].content = "third blob, changed";
      release.music["theme.ogg"] = "la la la, again";
      served.publish(release);
      check_and_update(w.e());
    }
    EXPECT_EQ(w.last_state(), EngineState::ready());
    run_repair(w.e());
    EXPECT_EQ(w.last_state(), EngineState::ready());
    EXPECT_EQ(log.starting("update failed: "), std::vector<std::string>{});
    EXPECT_EQ(log.starting("repair: ").size(), 1u);
    EXPECT_EQ(test::describe_install(w.root), test::describe_release(release));
    // The link itself must survive and not be replaced by a file; read_file then follows it to the
    // bytes kept elsewhere.
    EXPECT_EQ(std::filesystem::is_symlink(file), c.as_link);
    EXPECT_EQ(test::read_file(file), bytes);
  }
}

TEST(Repair, ARunningGameRefusesBeforeAnythingIsChecked) {
  Installed i;
  ProcessCommand cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  cmd.null_stdio = true;
  auto game = spawn_command(cmd);
  ASSERT_TRUE(game);
  // Recording the sleep process in the store is what makes the repair take it for a running game.
  ASSERT_TRUE(record_game_process(*i.w.e().store, *game));
  LogTail log;
  run_repair(i.w.e());
  EXPECT_TRUE(log.has("warn update failed: " + UpdateError::of(UpdateError::Kind::GameRunning).text()));
  EXPECT_TRUE(log.starting("repair: ").empty());
  EXPECT_EQ(i.w.last_state(), EngineState::game_running(true));
  game->kill();
}

// Takes one file out of build 1, the build of the first install. The summary's numbers are left
// open here; the proof is that the folder matches the release again.
TEST(Repair, AMissingBuildIsUnpackedAgain) {
  Installed i;
  std::filesystem::remove(build_dir(i.w.root, 1) / "data" / "readme.txt");
  LogTail log;
  run_repair(i.w.e());
  EXPECT_EQ(log.starting("repair: ").size(), 1u);
  EXPECT_EQ(i.w.last_state(), EngineState::ready());
  EXPECT_EQ(test::describe_install(i.w.root), test::describe_release(two_packs()));
}

}  // namespace
}  // namespace ov
