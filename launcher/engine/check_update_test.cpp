/*
 * Runs whole checks against served releases and judges them by the states published, the log lines
 * and what is left in the install folder. Many of the tests install one release, publish a second
 * and check again. Later tests keep the content on a small disk that can be filled, or kill the
 * process at the steps of an update. The host is set before the first check, and a LogTail is made
 * just before the check whose lines it is to hold.
 */
#include "engine/check_update.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "base/hash.h"
#include "bounded_wait.h"
#include "crash_sweep.h"
#include "engine_test_fixture.h"
#include "fault_hook.h"
#include "forked_test_host.h"
#include "fuse_disk.h"
#include "launch/instance.h"
#include "launch/launch.h"
#include "launch/process.h"
#include "launch/selfupdate.h"
#include "store/install_store.h"
#include "store/state_file.h"
#include "store/step_hook.h"

namespace ov {
namespace {

using test::EngineWorld;
using test::LogTail;
using test::ServedRelease;
using Kind = EngineState::Kind;

// Releases that differ only in the sequence passed here have the same build, asset version and
// files, so going from one to the other plans as UpToDate. Tests that want an Update change the
// fields themselves.
test::ReleaseSpec two_pack_release(std::uint64_t sequence = 1) {
  test::ReleaseSpec desc;
  desc.sequence = sequence;
  desc.content.packs = {{"base.pack", {{"a/one.txt", "first blob"}, {"a/two.txt", std::string(5000, 'x'), true}}},
                        {"more.pack", {{"b/three.txt", "third blob"}}}};
  desc.music = {{"theme.ogg", "la la la"}};
  return desc;
}

// Counts requests for a release's files by their path. Those for /manifest.json and /panel/ do not
// start with "/r", so a check that fetches no more than the manifest adds 0.
std::size_t release_requests(test::HttpsServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.request_log())
    if (r.target.starts_with("/r")) ++n;
  return n;
}

bool has_kind(const std::vector<EngineState>& states, Kind kind) {
  for (const auto& s : states)
    if (s.kind == kind) return true;
  return false;
}

TEST(CheckAndUpdate, FirstInstallThenUpToDateWithAHigherSequence) {
  ServedRelease served(two_pack_release(1));
  EngineWorld w;
  w.use_host(served.host.server());
  w.open();
  LogTail log;
  EXPECT_FALSE(check_and_update(w.e()));
  auto states = w.states();
  // Checking, the first progress and Ready are the least a first install publishes; the assertion
  // also guards the use of states[1] below.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), EngineState::checking());
  ASSERT_EQ(states[1].kind, Kind::Installing);
  EXPECT_EQ(states[1].progress.done, 0u);
  EXPECT_GT(states[1].progress.total, 0u);
  // This is the progress published before the transfer begins, so there is no rate to show yet.
  EXPECT_EQ(states[1].progress.rate, std::nullopt);
  EXPECT_EQ(states.back(), EngineState::ready());
  EXPECT_EQ(log.starting("plan FirstInstall: ").size(), 1u);
  EXPECT_EQ(test::describe_install(w.root), test::describe_release(two_pack_release(1)));
  EXPECT_EQ(*setting(w.e().store->state().launcher_settings, "game_version"),
            json::Value{served.release.manifest.display_version});

  // The same release again under a higher sequence: nothing to fetch, the
  // sequence alone is committed and the downloads folder is emptied.
  served.publish(two_pack_release(2));
  test::write_file(w.root / "downloads" / "packs" / "leftover.part", "junk");
  // Taken after the first install, so an equal count after the second check means that no release
  // file was fetched again.
  const std::size_t before = release_requests(served.host.server());
  LogTail again;
  EXPECT_FALSE(check_and_update(w.e()));
  EXPECT_EQ(again.starting("plan UpToDate: ").size(), 1u);
  EXPECT_EQ(w.e().store->state().last_sequence, 2u);
  EXPECT_FALSE(std::filesystem::exists(w.root / "downloads" / "packs" / "leftover.part"));
  EXPECT_EQ(release_requests(served.host.server()), before);
  EXPECT_EQ(w.last_state(), EngineState::ready());
}

TEST(CheckAndUpdate, AnUpdateFetchesOnlyWhatChanged) {
  ServedRelease served(two_pack_release(1));
  EngineWorld w;
  w.use_host(served.host.server());
  w.open();
  ASSERT_FALSE(check_and_update(w.e()));
  test::ReleaseSpec next = two_pack_release(2);
  // Both numbers have to move. The build decides whether the client is replaced and the asset
  // version whether packs and music are looked at; a changed blob under the old asset version
  // would not be planned at all.
  next.build = 2;
  next.asset_version = 2;
  next.content.packs[1].blobs[0].content = "third blob, changed";
  served.publish(next);
  LogTail log;
  EXPECT_FALSE(check_and_update(w.e()));
  EXPECT_EQ(log.starting("plan Update: ").size(), 1u);
  EXPECT_TRUE(has_kind(w.states(), Kind::Updating));
  EXPECT_EQ(w.last_state(), EngineState::ready());
  EXPECT_EQ(test::describe_install(w.root), test::describe_release(next));
}

TEST(CheckAndUpdate, ABuildWithoutAssetsNeedsRepairAndFetchesNothing) {
  ServedRelease served(two_pack_release(1));
  EngineWorld w;
  w.use_host(served.host.server());
  test::make_build(w.root, 1, {{"game", "old"}});
  // Records build 1 with no asset version. The plan is settled from these two fields before any
  // index is loaded, which is why no release file is requested.
  test::write_state(w.root, 1, std::nullopt);
  w.open();
  LogTail log;
  EXPECT_FALSE(check_and_update(w.e()));
  EXPECT_EQ(log.starting("plan RepairNeeded: ").size(), 1u);
  EXPECT_TRUE(w.e().needs_repair);
  EXPECT_EQ(release_requests(served.host.server()), 0u);
  EXPECT_EQ(w.last_state(), EngineState::needs_repair());
}

TEST(CheckAndUpdate, AnUnusablePatchIndexOfAnOlderVersionNeedsRepair) {
  ServedRelease served(two_pack_release(1));
  EngineWorld w;
  w.use_host(served.host.server());
  w.open();
  ASSERT_FALSE(check_and_update(w.e()));
  // The name fits a patch index but the content cannot be read as one, so loading the installed
  // indexes lists it as unusable.
  test::write_file(w.root / "packs" / "patch-3.idx", "not an index");
  test::ReleaseSpec next = two_pack_release(2);
  // With the old asset version the plan would be made without reading the installed indexes, and
  // the bad one would go unnoticed.
  next.asset_version = 2;
  served.publish(next);
  LogTail log;
  EXPECT_FALSE(check_and_update(w.e()));
  EXPECT_EQ(log.starting("plan RepairNeeded: ").size(), 1u);
  EXPECT_EQ(w.last_state(), EngineState::needs_repair());
}

// Stands in for a running game with a real process, recorded in the store the way a started game
// is. It throws on failure because the fatal assertions of GoogleTest need a function that returns
// void. The caller ends the process; otherwise it ends by itself after 30 seconds.
ChildProcess record_running_game(InstallStore& store) {
  ProcessCommand cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  cmd.null_stdio = true;
  auto child = spawn_command(cmd);
  if (!child) throw std::runtime_error(child.error().text());
  if (auto r = record_game_process(store, *child); !r) throw std::runtime_error(r.error().text());
  return std::move(*child);
}

// The offer is made once per run: deferred because the game runs, a later
// check does not make it again.
TEST(CheckAndUpdate, ALauncherUpdateDeferredForARunningGameIsNotOfferedAgain) {
  ServedRelease served(two_pack_release(1));
  EngineWorld w;
  w.use_host(served.host.server());
  w.open();
  ASSERT_FALSE(check_and_update(w.e()));
  // The check above has already used up the offer, although the engine had no AppImage to update
  // then.
  w.e().self_update_offered = false;  // as in a fresh run
  const Path launcher = w.dir.path() / "bin" / "ovclient.AppImage";
  test::write_file(launcher, "the running launcher");
  w.e().self = SelfLocation{SelfLocation::Kind::AppImage, launcher};
  ChildProcess game = record_running_game(*w.e().store);
  LogTail log;
  EXPECT_FALSE(check_and_update(w.e()));
  const FileRef& offered = served.release.manifest.platforms.at("linux-x86_64").launcher;
  EXPECT_TRUE(log.has("info new launcher " + offered.url));
  EXPECT_TRUE(log.has("info the launcher updates on a start with no game"));
  auto states = w.states();
  // Searches from the end, so it finds the last Updating state, which belongs to the launcher's
  // offer. On a reverse iterator std::prev moves towards the end of the list: for Updating
  // followed by Checking it gives Checking, the state published when the offer was given up.
  auto updating = std::find_if(states.rbegin(), states.rend(), [](auto& s) { return s.kind == Kind::Updating; });
  ASSERT_NE(updating, states.rend());
  EXPECT_EQ(updating->progress.total, offered.size);
  EXPECT_EQ(std::prev(updating)->kind, Kind::Checking);
  EXPECT_EQ(w.last_state(), EngineState::game_running(true));

  LogTail retry;
  // Retry is sent as a command, the way the player's button reaches the engine, and leads to a
  // second check in the same run.
  EXPECT_EQ(handle_command(w.e(), EngineCommand::of(EngineCommand::Kind::Retry)), Next::Continue);
  EXPECT_TRUE(retry.starting("new launcher ").empty());
  EXPECT_FALSE(std::filesystem::exists(test::Path(launcher.string() + ".new")));
  game.kill();
}

// The new launcher stands in as a script that marks itself ready, as a trial
// run's start-up does.
TEST(CheckAndUpdate, ALauncherWhoseTrialStartsTakesOver) {
  ServedRelease served(two_pack_release(1));
  // The script creates an empty file named after its fourth argument with ".trial-ready" added,
  // then stays alive for two seconds so that the trial does not end at once.
  const std::string script = "#!/bin/sh\n: > \"$4.trial-ready\"\nsleep 2\n";
  test::write_file(served.host.served() / "launcher" / "new.AppImage", script);
  served.publish(two_pack_release(1), [&](RawManifest& m) {
    // The entry carries the script's true hash and size, which the download is checked against.
    m.platforms.at("linux-x86_64").launcher =
        FileRef{"launcher/new.AppImage", hex_lower(sha256(script)), script.size()};
  });
  EngineWorld w;
  w.use_host(served.host.server());
  w.open();
  // The engine holds the instance lock here as a running launcher does. The hand-over has to give
  // it up, and the attempt to lock it below shows that it did.
  w.e().instance.emplace(test::hold_lock(w.root));
  const Path launcher = w.dir.path() / "bin" / "ovclient.AppImage";
  test::write_file(launcher, "the running launcher");
  ::chmod(launcher.c_str(), 0755);
  w.e().self = SelfLocation{SelfLocation::Kind::AppImage, launcher};
  LogTail log;
  EXPECT_TRUE(check_and_update(w.e()));
  EXPECT_TRUE(log.has("info handing over to the new launcher"));
  EXPECT_EQ(w.sink->kinds().back(), UiEvent::Kind::Quit);
  EXPECT_FALSE(w.e().instance);
  auto lock = open_lock_file(w.root);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->try_lock(), true);  // free for the trial run to take
  EXPECT_TRUE(read_update_state(launcher).trial);
  EXPECT_TRUE(log.starting("plan ").empty());  // the game update is left to the new launcher
}

TEST(CheckAndUpdate, AManifestWithoutThisSystemFailsWithNoPlatform) {
  ServedRelease served(two_pack_release(1));
  served.publish(two_pack_release(1), [](RawManifest& m) {
    // The entry is moved to another system's name, so the manifest still lists a platform and only
    // the one for this system is absent.
    m.platforms["linux-aarch64"] = m.platforms.at("linux-x86_64");
    m.platforms.erase("linux-x86_64");
  });
  EngineWorld w;
  w.use_host(served.host.server());
  w.open();
  LogTail log;
  EXPECT_FALSE(check_and_update(w.e()));
  auto warnings = log.starting("update failed: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("linux-x86_64"), std::string::npos);
  EXPECT_EQ(w.last_state(), EngineState::update_failed(FailureKind::Other, BuildState::None));
}

TEST(CheckAndUpdate, NoManifestShowsNoHostAndNothingFromThePanel) {
  test::HttpsServer silent;  // answers 404 to everything
  EngineWorld w;
  w.use_host(silent);
  // The install is made by hand, because this host has nothing to install from.
  test::make_build(w.root, 1, {{"game", "x"}});
  test::write_state(w.root, 1, 1);
  w.open();
  EXPECT_FALSE(check_and_update(w.e()));
  EXPECT_EQ(w.last_state(), EngineState::no_host(true));
  auto events = w.sink->events();
  // The events are searched, not indexed, so the two may come in either order and with others
  // between them.
  bool status = false, news = false;
  for (const auto& e : events) {
    status = status || (e.kind == UiEvent::Kind::Status && e.status == ServerStatus::unavailable());
    news = news || (e.kind == UiEvent::Kind::News && e.news == NewsFeed::unavailable());
  }
  EXPECT_TRUE(status && news);
}

// The two-pack release with a game program the engine can start; from the
// second on, one pack grows by 64 KiB, more than the room its old file frees.
test::ReleaseSpec startable_release(std::uint64_t sequence) {
  test::ReleaseSpec desc = two_pack_release(sequence);
  // The asset version follows the sequence while the build stays the same, so the second release
  // is an update of packs and music with the client left alone.
  desc.asset_version = sequence;
  desc.client = {{"game.x86_64", "#!/bin/sh\nexit 0\n"}};
  desc.executables = {"game.x86_64"};
  if (sequence > 1) {
    // 64u << 10 is 65,536 bytes, against the 10 bytes of "third blob" in the first release.
    desc.content.packs[1].blobs[0].content = std::string(64u << 10, 't');
    desc.music["theme.ogg"] = "la la la, again";
  }
  return desc;
}

// The first release installed with "packs" and "music" linked to folders on
// the disk, as a player keeps the game's content on an external disk.
struct ContentOnDisk {
  // Declared before the engine's world, so the host is destroyed after it and stays up as long as
  // the engine can ask for files.
  ServedRelease served{startable_release(1)};
  EngineWorld w;

  explicit ContentOnDisk(const Path& disk) {
    w.use_host(served.host.server());
    // The links are made before the install is opened and filled, so the very first pack and track
    // already land on the disk.
    for (const char* name : {"packs", "music"}) {
      std::filesystem::create_directory(disk / name);
      std::filesystem::create_directory_symlink(disk / name, w.root / name);
    }
    w.open();
    // A test that uses this must start from a finished install, so anything short of Ready throws
    // here and does not show up later as a puzzling failure.
    if (check_and_update(w.e()) || w.last_state() != EngineState::ready()) throw std::runtime_error("install");
  }
  // Both lists are empty when no commit is waiting to be finished: no file still to be placed and
  // none still to be removed.
  bool nothing_pending() const {
    return w.engine->store->state().pending_files.empty() && w.engine->store->state().pending_removals.empty();
  }
};

// describe_install without its line of state fields.
std::string game_files(const std::string& described) { return described.substr(described.find('\n') + 1); }

TEST(CheckAndUpdate, AFullDiskBehindLinkedContentFoldersRefusesTheUpdateAndTheGameStaysPlayable) {
  test::FuseDisk disk(test::DiskKind::Exfat, 32u << 20);
  OV_SKIP_WITHOUT_DISK(disk);
  ContentOnDisk c(disk.path());
  const std::string installed = test::describe_install(c.w.root);
  // The second argument is the room to leave free, here none. The disk is filled only after the
  // first release is installed.
  ASSERT_TRUE(test::fill_disk(disk.path(), 0));
  const test::ReleaseSpec next = startable_release(2);
  c.served.publish(next);

  LogTail log;
  EXPECT_FALSE(check_and_update(c.w.e()));
  EXPECT_EQ(c.w.last_state(), EngineState::update_failed(FailureKind::DiskFull, BuildState::Playable));
  EXPECT_EQ(log.starting("update failed: There is not enough disk space: ").size(), 1u)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  // The manifest's fetch has stored its sequence; the game's files and
  // state are the first release's.
  EXPECT_EQ(game_files(test::describe_install(c.w.root)), game_files(installed));
  // The old asset version with nothing pending shows that the update was refused before it
  // switched anything, which is why the state above is Playable and not Unfinished.
  EXPECT_EQ(c.w.e().store->state().asset_version, 1u);
  EXPECT_TRUE(c.nothing_pending());

  LogTail start;
  EXPECT_EQ(handle_command(c.w.e(), EngineCommand::of(EngineCommand::Kind::Start)), Next::Continue);
  EXPECT_EQ(start.starting("game started, process ").size(), 1u) << fmt::format("{}", fmt::join(start.lines(), "\n"));
  ASSERT_TRUE(c.w.e().game);
  // The game must have ended before the retry below; with a game still running the check would not
  // end in Ready.
  auto ended = test::wait_for_child(*c.w.e().game, "the game", std::chrono::seconds(10));
  ASSERT_TRUE(ended) << ended.error();

  // Room for what the release writes there and little more: no margin of the
  // data folder's disk applies to this one.
  std::filesystem::remove(disk.path() / "filler");
  // Leaves 256 KiB, enough for the pack with the 64 KiB blob and the short track.
  ASSERT_TRUE(test::fill_disk(disk.path(), 256u << 10));
  EXPECT_EQ(handle_command(c.w.e(), EngineCommand::of(EngineCommand::Kind::Retry)), Next::Continue);
  EXPECT_EQ(c.w.last_state(), EngineState::ready());
  EXPECT_EQ(test::describe_install(c.w.root), test::describe_release(next));
}

// Fills the disk at the named step, once: another program taking the room
// while the update runs.
class FillDiskAt final : public StepHook {
 public:
  FillDiskAt(Path disk, std::string name) : disk_(std::move(disk)), name_(std::move(name)) {}
  ov::expected<void, IoError> step(std::string_view name) override {
    // The flag is touched only when the name matches, so the first match fills the disk and later
    // ones pass through. A successful fill lets the step succeed: the update then fails by itself
    // at a later write. An error is returned only if the filling went wrong.
    if (name == name_ && !std::exchange(filled_, true) && !test::fill_disk(disk_, 0))
      return ov::unexpected(IoError::other("the disk could not be filled"));
    return {};
  }

 private:
  Path disk_;
  std::string name_;
  bool filled_ = false;
};

// Filled once the first file is placed, after the switch and after the
// commit counted what it places there: the room runs out half-way.
TEST(CheckAndUpdate, ADiskFilledDuringTheUpdateIsShownAsFullAndARetryWithRoomFinishes) {
  test::FuseDisk disk(test::DiskKind::Exfat, 32u << 20);
  OV_SKIP_WITHOUT_DISK(disk);
  ContentOnDisk c(disk.path());
  const test::ReleaseSpec next = startable_release(2);
  c.served.publish(next);
  // Set after the first release is installed, so only the update meets it. It stays in place for
  // the retry, where it does nothing because it has already fired.
  c.w.e().store->set_hook(std::make_shared<FillDiskAt>(disk.path(), "commit.file_placed"));

  LogTail log;
  EXPECT_FALSE(check_and_update(c.w.e()));
  EXPECT_EQ(log.starting("update failed: The update could not finish: ").size(), 1u)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  // Unfinished, unlike the refusal in the test above: files were already being placed when the
  // room ran out.
  EXPECT_EQ(c.w.last_state(), EngineState::update_failed(FailureKind::DiskFull, BuildState::Unfinished));

  std::filesystem::remove(disk.path() / "filler");
  // The update begins by finishing the pending commit, so with room again this retry completes
  // what was left half-way.
  EXPECT_EQ(handle_command(c.w.e(), EngineCommand::of(EngineCommand::Kind::Retry)), Next::Continue);
  EXPECT_EQ(c.w.last_state(), EngineState::ready());
  EXPECT_TRUE(c.nothing_pending());
  EXPECT_EQ(test::describe_install(c.w.root), test::describe_release(next));
}

// ServedRelease's manifest at the root of a host in a process of its own,
// for the sweep below: the test's process forks its children alone.
struct ForkedRelease {
  test::ForkedTestHost host;
  test::Release release;

  explicit ForkedRelease(const test::ReleaseSpec& desc) { publish(desc); }
  void publish(const test::ReleaseSpec& desc) {
    release = host.publish(desc);
    // The panel's address has to be set before signing, because the signature covers the
    // manifest's text as it is served.
    release.manifest.endpoints.panel_url = host.base_url() + "/panel/";
    auto signed_m = test::sign_manifest(release.manifest, test::test_signing_key());
    test::write_file(host.served() / "manifest.json", signed_m.json);
    test::write_file(host.served() / "manifest.json.sig", signed_m.sig);
  }
  // EngineWorld::use_host for this host.
  void serve(EngineWorld& w) const {
    w.engine->config.bootstrap_url = host.base_url();
    w.engine->config.trust = HostTrust::pinned(host.pin());
    w.engine->config.signing_keys = {test::test_signing_key().public_key};
    w.engine->config.min_sequence = 0;
  }
};

// The engine's process killed at every named step of an update: the install
// reopens with the old content or the new, never a mixture.
TEST(CheckAndUpdate, AKilledUpdateLeavesTheOldContentOrTheNew) {
  ForkedRelease served(two_pack_release(1));
  test::TempDir dir;
  const Path old_copy = dir.path() / "old";
  const Path new_copy = dir.path() / "new";
  {
    // The engine lives only in this block, so it is gone before the sweep below starts to fork.
    EngineWorld w;
    served.serve(w);
    w.open();
    ASSERT_FALSE(check_and_update(w.e()));
    test::copy_tree(w.root, old_copy);
  }
  test::ReleaseSpec next = two_pack_release(2);
  next.build = 2;
  next.asset_version = 2;
  // The update changes a client file as well as a blob in a pack, so a mixture of old and new
  // would show in the files or in the two version numbers.
  next.client["data/readme.txt"] = "changed\n";
  next.content.packs[0].blobs[0].content = "first blob, changed";
  served.publish(next);

  // Runs one check on the given folder. The install is opened here with the hook, not through the
  // world's own open, so the steps of opening are seen by it as well. If it cannot be opened,
  // _exit ends the process at once, without running the test program's exit handlers in a forked
  // child.
  auto update_at = [&](const Path& root, std::shared_ptr<StepHook> hook) {
    EngineWorld w;
    w.engine->data_root = root;
    served.serve(w);
    auto opened = open_install(root, std::move(hook));
    if (!opened) ::_exit(4);
    w.e().store.emplace(std::move(*opened));
    check_and_update(w.e());
  };
  test::copy_tree(old_copy, new_copy);
  update_at(new_copy, std::make_shared<NoFaultHook>());
  const test::InstallSnapshot want_old = test::take_snapshot(old_copy);
  const test::InstallSnapshot want_new = test::take_snapshot(new_copy);
  // If the two were the same, the comparison in the sweep would accept anything that matched
  // either and prove nothing.
  ASSERT_NE(want_old.files, want_new.files);

  auto content = [](const test::InstallSnapshot& s) {
    // The sequence is left out on purpose: the manifest's fetch stores it separately, so old
    // content with the new sequence is a proper result.
    return std::make_tuple(s.files, s.fields.current_build, s.fields.asset_version);
  };
  const Path root = dir.path() / "data";
  std::size_t crashes = 0;
  // Each round kills the update one step later, until a round runs through without being killed.
  // An update with 12 steps would be killed for k from 0 to 11 and end the loop at k = 12.
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    std::filesystem::remove_all(root);
    // Every round starts from a fresh copy of the old install, so that no kill builds on what an
    // earlier one left.
    test::copy_tree(old_copy, root);
    if (!test::crash_at_step(k, [&](std::shared_ptr<StepHook> hook) { update_at(root, std::move(hook)); })) break;
    ++crashes;
    test::expect_reopens_cleanly(root, std::nullopt);
    // Taken after the reopening, since it is the reopened install that must be whole, not the
    // folder as the kill left it.
    const test::InstallSnapshot now = test::take_snapshot(root);
    EXPECT_TRUE(content(now) == content(want_old) || content(now) == content(want_new)) << test::describe(now);
  }
  // Makes sure the sweep did reach the update's steps; a hook that was never called would end the
  // loop in the first round with nothing checked.
  EXPECT_GT(crashes, 5u);
}

}  // namespace
}  // namespace ov
