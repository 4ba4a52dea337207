/*
 * Drives the engine both ways it can run: by calling handle_command directly on an engine without
 * a thread, and by moving the engine onto its own thread and sending it commands through its
 * channel. Each test builds an EngineWorld, writes builds and a state file below its root, opens
 * the install where one is needed, and then sends commands. Results are read from the events the
 * sink recorded, the log lines written since a LogTail was made, and the files and engine fields
 * left behind. The order matters: state files must exist before the install opens, a LogTail must
 * be made before the action it observes, and engine fields must be set before the engine moves to
 * its thread. LateInstall covers the case where the install opens only on a retry.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "engine/check_update.h"
#include "engine/settings.h"
#include "engine_test_fixture.h"
#include "launch/launch.h"
#include "launch/process.h"
#include "store/commit.h"
#include "store/install_store.h"
#include "store/staging.h"
#include "store/state_file.h"
#include "store/step_hook.h"
#include "test_images.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::EngineWorld;
using test::LogTail;
using Kind = EngineState::Kind;

// A child that stays alive, recorded as the install's game.
ChildProcess record_running_game(InstallStore& store) {
  ProcessCommand cmd;
  cmd.program = "/bin/sleep";
  cmd.args = {"30"};
  cmd.null_stdio = true;
  // This helper returns a value, so it can't use gtest's ASSERT macros, which need a void
  // function. It throws instead, and gtest reports the exception as a failure of the running test.
  auto child = spawn_command(cmd);
  if (!child) throw std::runtime_error(child.error().text());
  // The record is made from the child while it is still held here; only then is the handle moved
  // to the caller, who must keep it to be able to kill the game at the end of the test.
  if (auto r = record_game_process(store, *child); !r) throw std::runtime_error(r.error().text());
  return std::move(*child);
}

// ---- Start ------------------------------------------------------------------

struct StartCase {
  const char* name;
  // Published before Start is sent, as the state the player would be looking at.
  EngineState shown;
  bool maintenance;
  std::optional<std::uint32_t> build;  // installed build (the minimum build is 7)
  // Kept apart from the shown state: a row can show "ready" while this flag is set, and Start must
  // still be refused.
  bool needs_repair_flag = false;
  bool assets = true;  // the state file holds an asset version
  bool starts = false;
};

TEST(EngineStart, StartsOnlyFromAPlayableStateWithoutMaintenanceOrRepair) {
  const EngineState failed_playable = EngineState::update_failed(FailureKind::Network, BuildState::Playable);
  const EngineState failed_below = EngineState::update_failed(FailureKind::Network, BuildState::BelowMinimum);
  // Most rows change one thing against the first, so a failing row points at its condition.
  // Maintenance and the minimum build bind only when a host is known: build 6 under a minimum of 7
  // is refused in "ready", yet the same build starts from no_host(true) even in maintenance. A
  // repair need refuses the start in both.
  const StartCase cases[] = {
      {"ready", EngineState::ready(), false, 7, false, true, true},
      {"ready in maintenance", EngineState::ready(), true, 7, false, true, false},
      {"ready below the minimum", EngineState::ready(), false, 6, false, true, false},
      {"ready without a build", EngineState::ready(), false, std::nullopt, false, true, false},
      {"ready but needs repair", EngineState::ready(), false, 7, true, true, false},
      {"ready, build without assets", EngineState::ready(), false, 7, false, false, false},
      {"failed but playable", failed_playable, false, 7, false, true, true},
      {"failed but playable in maintenance", failed_playable, true, 7, false, true, false},
      {"failed below minimum", failed_below, false, 7, false, true, false},
      {"no host, installed, maintenance, below minimum", EngineState::no_host(true), true, 6, false, true, true},
      {"no host, not installed", EngineState::no_host(false), false, 7, false, true, false},
      {"no host, installed, needs repair", EngineState::no_host(true), false, 7, true, true, false},
      {"checking", EngineState::checking(), false, 7, false, true, false},
      {"updating", EngineState::with_progress(Progress{{}, {}, 1, 2, kUpdateProgress}), false, 7, false, true, false},
      {"needs-repair", EngineState::needs_repair(), false, 7, false, true, false},
      {"game-running", EngineState::game_running(true), false, 7, false, true, false},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    // Both builds are on disk with a working program, so a refusal of build 6 can only come from
    // the minimum, not from missing files.
    test::make_waiting_build(w.root, 7);
    test::make_waiting_build(w.root, 6);
    test::write_state(w.root, c.build, c.assets ? std::optional<std::uint64_t>(1) : std::nullopt);
    w.open();
    // Sets the state without sending an event, which is why a refused start can be checked below
    // as an empty list of states and a started one as exactly one.
    w.e().published.replace(c.shown);
    w.e().maintenance = c.maintenance;
    w.e().min_build = 7;
    w.e().needs_repair = c.needs_repair_flag;
    // The log is shared by the whole process, so the mark is taken after the setup and just before
    // the command; lines of earlier rows don't count.
    LogTail log;
    EXPECT_EQ(handle_command(w.e(), EngineCommand::of(EngineCommand::Kind::Start)), Next::Continue);
    EXPECT_EQ(log.starting("game started, process ").size(), c.starts ? 1u : 0u);
    const std::string ignored =
        fmt::format("warn start ignored: state {}, maintenance {}", c.shown.name(), c.maintenance);
    // Exactly one of the two outcomes may be logged: a start, or this warning with the state and
    // the maintenance flag that were in force.
    EXPECT_EQ(log.has(ignored), !c.starts);
    if (c.starts) {
      // The game waits for its signal, so the engine must have found it running.
      EXPECT_EQ(w.states(), std::vector<EngineState>{EngineState::game_running(true)});
      EXPECT_TRUE(w.e().game_running);
      ASSERT_TRUE(w.e().game);
      // The waiting program would otherwise run for up to a minute after the test.
      w.e().game->kill();
    } else {
      EXPECT_TRUE(w.states().empty());
      EXPECT_FALSE(w.e().game);
    }
  }
}

// Pending files of an update are placed first, then the game starts; any
// other refusal is not retried.
TEST(EngineStart, FinishesAPendingCommitOnlyForAnUnfinishedUpdate) {
  struct Case {
    const char* name;
    bool pending;    // a commit stopped before placing its file
    bool placeable;  // finishing it works now
    bool program;    // the build holds its game program
    bool starts;
    // Compared only when the start is refused; the row that starts is checked by its placed file
    // instead.
    EngineState state;
  };
  // The two refusals must stay distinguishable. A commit that can't finish leaves the build
  // Unfinished, while a missing program with nothing pending reports StartFailed and still counts
  // the build as Playable.
  const Case cases[] = {
      {"placed, then started", true, true, true, true, EngineState::ready()},
      {"cannot be placed", true, false, true, false,
       EngineState::update_failed(FailureKind::NotFinished, BuildState::Unfinished)},
      {"no program, nothing pending", false, true, false, false,
       EngineState::update_failed(FailureKind::StartFailed, BuildState::Playable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    if (c.program)
      test::make_playable_build(w.root, 7);
    else
      test::make_build(w.root, 7, {{"readme.txt", "no program here"}});
    test::write_state(w.root, 7, 1);
    w.open();
    InstallStore& store = *w.e().store;
    if (c.pending) {
      // The hook returns EIO at this one step and lets the others pass, so the commit gets far
      // enough to list its file as pending in the state and then stops. That is the same state an
      // interrupted update leaves.
      store.set_hook(std::make_shared<test::FailStep>("commit.file_placed"));
      auto staged = prepare_staging(store);
      ASSERT_TRUE(staged);
      ASSERT_TRUE(write_game_file(*staged, "config/new.txt", "placed"));
      // The failure is the wanted result here. The next check makes sure the file is really listed
      // as pending, since otherwise the row would test an ordinary start.
      ASSERT_FALSE(commit(store, std::nullopt, std::move(*staged), [](StateFields&) {}));
      ASSERT_FALSE(store.state().pending_files.empty());
      // With the failing hook replaced, Start can place the file. In the other pending row the
      // hook stays, so the engine's own attempt fails at the same step.
      if (c.placeable) store.set_hook(std::make_shared<NoFaultHook>());
    }
    w.e().published.replace(EngineState::ready());
    LogTail log;
    handle_command(w.e(), EngineCommand::of(EngineCommand::Kind::Start));
    EXPECT_EQ(log.starting("game started, process ").size(), c.starts ? 1u : 0u);
    // Logged only in the row whose commit fails a second time; the row without a program must not
    // mention an update at all.
    EXPECT_EQ(log.starting("the update can't finish: ").size(), c.pending && !c.placeable ? 1u : 0u);
    EXPECT_EQ(log.starting("start refused: ").size(), c.starts ? 0u : 1u);
    if (c.starts) {
      // The file was only staged before Start, so finding it at its final path shows that the
      // engine finished the commit and did not just skip the pending list.
      EXPECT_EQ(test::read_file(w.root / "config" / "new.txt"), "placed");
      EXPECT_TRUE(store.state().pending_files.empty());
    } else {
      ASSERT_TRUE(w.last_state());
      EXPECT_EQ(*w.last_state(), c.state);
    }
  }
}

// ---- the thread: the watch, close-after-start, the ends -------------------------

struct Running {
  std::thread thread;
  DoneChannel::Receiver done;
  // Waits for the thread's report and joins it. WorkerDone gives true; a closed channel means the
  // thread let go of its sender without reporting, so it is joined too but gives false. On a
  // timeout nothing is joined, because the join could block forever, and the thread is still
  // running.
  bool ended(std::chrono::milliseconds limit = 20s) {
    auto got = done.recv_for(limit);
    const bool sent = std::holds_alternative<WorkerDone>(got);
    if (sent || std::holds_alternative<Closed>(got)) thread.join();
    return sent;
  }
};

Running run(EngineWorld& w) {
  // The engine is moved out of the world, so w.e() must not be used after this call. Tests set
  // engine fields beforehand and copy the sink and the sender they need later.
  auto [tx, rx] = DoneChannel::make();
  Running r{std::thread(run_engine, std::move(w.engine), std::move(tx)), std::move(rx)};
  return r;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the limit, so a condition that came true during the final 20 ms sleep
  // still counts.
  return condition();
}

// No host is configured, so every check ends "no-host" with the build
// installed, from which Start goes ahead.
TEST(EngineThread, WatchesAShortGameAndChecksAgainWhenItEnds) {
  EngineWorld w;
  // The program sleeps for one second, several times the 200 ms watch interval of the fixture, so
  // the engine sees it running before it sees it end.
  test::make_playable_build(w.root, 7, 1);
  test::write_state(w.root, 7, 1);
  w.open();
  auto sink = w.sink;
  EngineChannel::Sender sender = w.sender;
  LogTail log;
  Running r = run(w);
  ASSERT_TRUE(wait_for([&] { return log.has("info state: no-host (installed: true)"); }));
  sender.send(EngineCommand::of(EngineCommand::Kind::Start));
  ASSERT_TRUE(wait_for([&] { return log.has("info the game ended"); }));
  // The first "checking" belongs to the start-up check; the second can only come from the check
  // that follows the end of the game, since no Retry was sent.
  ASSERT_TRUE(wait_for([&] { return log.starting("state: checking").size() == 2; }));
  auto states = sink->states();
  EXPECT_NE(std::find(states.begin(), states.end(), EngineState::game_running(true)), states.end());
  sender.send(EngineCommand::of(EngineCommand::Kind::Close));
  EXPECT_TRUE(r.ended());
}

TEST(EngineThread, CloseAfterStartQuitsAndTheDroppedGameIsStillReaped) {
  EngineWorld w;
  test::make_playable_build(w.root, 7, 1);
  test::write_state(w.root, 7, 1);
  w.open();
  w.e().close_after_start = true;
  auto sink = w.sink;
  EngineChannel::Sender sender = w.sender;
  LogTail log;
  Running r = run(w);
  ASSERT_TRUE(wait_for([&] { return log.has("info state: no-host (installed: true)"); }));
  sender.send(EngineCommand::of(EngineCommand::Kind::Start));
  // Once the thread has ended, the engine it owned is destroyed and the handle of the game goes
  // with it, which sets up the reaping check below.
  ASSERT_TRUE(r.ended());
  EXPECT_EQ(sink->kinds().back(), UiEvent::Kind::Quit);
  auto started = log.starting("game started, process ");
  ASSERT_EQ(started.size(), 1u);
  // The process number is the text after the last space: a line ending in "process 4242" gives
  // 4242.
  const auto pid = static_cast<std::uint32_t>(std::stoul(started[0].substr(started[0].rfind(' ') + 1)));
  // The program sleeps for a second, so it must outlive the launcher's quit; closing the launcher
  // must not kill the game.
  EXPECT_TRUE(read_proc_stat(pid).alive());
  // Once the game ends nobody but its reaper holds it: it must not stay a zombie.
  EXPECT_TRUE(wait_for([&] { return read_proc_stat(pid).kind == ProcStatus::Kind::Gone; }, 10s));
}

// Commands that arrive while the engine works wait in the channel and are
// handled afterwards, one at a time, in order.
TEST(EngineThread, CommandsSentDuringTheFirstCheckRunAfterItInOrder) {
  test::ReleaseSpec desc;
  desc.content.packs = {{"base.pack", {{"a/one.txt", "first blob"}}}};
  test::ServedRelease served(desc);
  EngineWorld w;
  w.use_host(served.host.server());
  w.open();
  // Queued before the thread exists, so the four commands are certainly waiting while the first
  // check runs.
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Repair));
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Retry));
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Close));
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Retry));  // after Close: never handled
  LogTail log;
  Running r = run(w);
  ASSERT_TRUE(r.ended());
  std::vector<std::string> steps;
  for (const auto& line : log.lines()) {
    // Lines are cut at the first colon to leave just the kind of step. The first plan comes from
    // the start-up check, the repair from Repair and UpToDate from the first Retry; a further plan
    // at the end would mean the Retry behind Close was handled.
    for (const char* p : {"info plan ", "info repair: "})
      if (line.starts_with(p)) steps.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"info plan FirstInstall", "info repair", "info plan UpToDate"}));
}

TEST(EngineThread, EndsWhenEverySenderIsGone) {
  EngineWorld w;
  // The engine keeps a sender to its own channel, so dropping the world's sender alone would leave
  // the channel open. Both must go before the thread can see it closed, and this one must be reset
  // before the engine moves away.
  w.e().own_sender.reset();
  w.sender.reset();
  Running r = run(w);
  EXPECT_TRUE(r.ended());
}

// ---- Uninstall --------------------------------------------------------------------

TEST(EngineUninstall, ARefusalHandsBackTheWaitingCommandsInOrderWithoutStart) {
  EngineWorld w;
  w.open();  // no single-instance guard: this launcher holds no lock, so the uninstall is refused
  // Raised by hand, as it is when an uninstall is sent; the refusal must lower it, because no
  // other uninstall waits.
  w.e().uninstalling->store(true);
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Start));
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Retry));
  w.sender.send(EngineCommand::setting("close_after_start", json::Value{false}));
  LogTail log;
  EXPECT_EQ(handle_command(w.e(), EngineCommand::uninstall(false)), Next::Continue);
  EXPECT_FALSE(w.e().uninstalling->load());
  EXPECT_EQ(log.starting("uninstall refused: ").size(), 1u);
  // The refused uninstall had taken the waiting commands out of the channel and put them back.
  // Start is left out, while Retry and the setting keep their order and content.
  std::vector<EngineCommand> back = w.e().commands.drain();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].kind, EngineCommand::Kind::Retry);
  EXPECT_EQ(back[1], EngineCommand::setting("close_after_start", json::Value{false}));
  auto states = w.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], EngineState::uninstalling());
  // The state file names no build, so the failure is shown with BuildState::None.
  EXPECT_EQ(states[1], EngineState::update_failed(FailureKind::UninstallFailed, BuildState::None));
}

// The flag gives the shutdown its long wait: a refusal with another
// Uninstall still waiting leaves it raised, and an uninstall that runs raises
// it even when an earlier refusal had lowered it.
TEST(EngineUninstall, TheUninstallingFlagStaysRaisedWhileAnyUninstallWaitsOrRuns) {
  EngineWorld w;
  w.open();  // no single-instance guard: each uninstall is refused
  w.e().uninstalling->store(true);
  w.sender.send(EngineCommand::uninstall(true));  // the second, queued as the worker sends it
  EXPECT_EQ(handle_command(w.e(), EngineCommand::uninstall(false)), Next::Continue);
  EXPECT_TRUE(w.e().uninstalling->load()) << "the second uninstall still waits";
  std::vector<EngineCommand> back = w.e().commands.drain();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], EngineCommand::uninstall(true));
  // Handles the handed-back command as the thread's loop would. It is refused too, and now nothing
  // is left in the channel to keep the flag raised.
  EXPECT_EQ(handle_command(w.e(), back[0]), Next::Continue);
  EXPECT_FALSE(w.e().uninstalling->load()) << "nothing waits after the last refusal";

  EngineWorld done;
  done.open();
  // Holding the lock is what lets this uninstall run. The flag isn't raised by the test here, so
  // finding it set afterwards shows that the uninstall raised it itself.
  done.e().instance.emplace(test::hold_lock(done.root));
  EXPECT_EQ(handle_command(done.e(), EngineCommand::uninstall(false)), Next::End);
  EXPECT_TRUE(done.e().uninstalling->load()) << "a successful uninstall leaves the flag set";
}

using test::hold_lock;

TEST(EngineUninstall, AnArtDownloadThatNeverStopsDelaysTheUninstallOnlyToItsLimit) {
  EngineWorld w;
  w.open();
  w.e().instance.emplace(hold_lock(w.root));
  w.e().timing.art_stop_limit = 300ms;
  SharedFlag stuck = w.e().art_stops.fresh();  // held here, as by a thread that never ends
  LogTail log;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(handle_command(w.e(), EngineCommand::uninstall(false)), Next::End);
  // The wait must last the whole limit, since the flag's holder never lets go; the check below
  // shows that the stop was also asked for. The uninstall then goes on regardless and removes the
  // folder.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_TRUE(stuck->load());
  EXPECT_TRUE(log.has("warn the art download didn't stop"));
  ASSERT_TRUE(w.last_state());
  EXPECT_EQ(*w.last_state(), EngineState::uninstalled(UninstallOutcome::clean()));
  EXPECT_FALSE(std::filesystem::exists(w.root));
}

TEST(EngineUninstall, KeptUserFilesAreNamedInTheOutcome) {
  EngineWorld w;
  w.open();
  w.e().instance.emplace(hold_lock(w.root));
  // With true passed to the uninstall this file survives, so the root stays as well. The outcome
  // carries the root's path, while the log names the single file.
  test::write_file(w.root / "prefs.json", "{}");
  LogTail log;
  EXPECT_EQ(handle_command(w.e(), EngineCommand::uninstall(true)), Next::End);
  ASSERT_TRUE(w.last_state());
  EXPECT_EQ(*w.last_state(), EngineState::uninstalled(UninstallOutcome::kept(w.root.string())));
  EXPECT_TRUE(log.has(fmt::format("info kept {}", (w.root / "prefs.json").string())));
  EXPECT_EQ(test::read_file(w.root / "prefs.json"), "{}");
}

TEST(EngineUninstall, ARunningGameRefusesAndIsWatched) {
  EngineWorld w;
  w.open();
  // The lock is held so that the refusal can only come from the running game and not from a
  // missing lock.
  w.e().instance.emplace(hold_lock(w.root));
  ChildProcess game = record_running_game(*w.e().store);
  handle_command(w.e(), EngineCommand::uninstall(false));
  EXPECT_TRUE(w.e().game_running);
  EXPECT_EQ(*w.last_state(), EngineState::game_running(true));
  // The refusal must come before anything is deleted.
  EXPECT_TRUE(std::filesystem::exists(w.root / "state.json"));
  game.kill();
}

// ---- settings and art -------------------------------------------------------------

TEST(EngineSettings, CloseAfterStartTakesAnyNonBooleanAsTrueAndIsStored) {
  EngineWorld w;
  w.open();
  handle_command(w.e(), EngineCommand::setting("close_after_start", json::Value{false}));
  EXPECT_FALSE(w.e().close_after_start);
  // The flag and the stored value may differ in type: "yes" switches the flag on, yet the string
  // itself is stored, not a boolean made from it.
  handle_command(w.e(), EngineCommand::setting("close_after_start", json::Value{std::string("yes")}));
  EXPECT_TRUE(w.e().close_after_start);
  const json::Value* stored = setting(w.e().store->state().launcher_settings, "close_after_start");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, json::Value{std::string("yes")});
}

TEST(EngineSettings, ASettingWithoutAnInstallChangesTheFlagAndWritesNothing) {
  EngineWorld w;
  // The world was never opened, so there is no store to write to; the choice lives only in the
  // engine.
  handle_command(w.e(), EngineCommand::setting("close_after_start", json::Value{true}));
  EXPECT_TRUE(w.e().close_after_start);
  EXPECT_FALSE(std::filesystem::exists(w.root / "state.json"));
}

TEST(EngineArt, ANewKeyRemovesTheEarlierCachedFileAndTheSameKeyWritesNothing) {
  EngineWorld w;
  w.open();
  const std::string a(64, 'a'), b(64, 'B');
  test::write_file(w.root / "config" / ("art-" + a), "old art");
  test::write_file(w.root / "config" / ("art-" + b), "new art");
  // Stands for the art shown so far; its file is the one a new key makes obsolete.
  w.e().art_key = a;
  handle_command(w.e(), EngineCommand::art_ready(b));
  EXPECT_FALSE(std::filesystem::exists(w.root / "config" / ("art-" + a)));
  EXPECT_EQ(*setting(w.e().store->state().launcher_settings, "art"), json::Value{b});
  // The save counter shows whether the state file was written again. Repeating the key must
  // neither save nor delete: treating the current key as the earlier one would remove the file
  // still in use, which the last check guards against.
  const std::uint64_t saves = w.e().store->saves();
  handle_command(w.e(), EngineCommand::art_ready(b));
  EXPECT_EQ(w.e().store->saves(), saves);
  EXPECT_EQ(test::read_file(w.root / "config" / ("art-" + b)), "new art");
}

// ---- an install that opens only on a later check ----------------------------

// The music folder is a link to a disk not mounted yet, so the opening fails
// at start-up, and the engine holds what start-up hands over then: the
// opening's error, and close-after-start as an empty set of settings gives it.
struct LateInstall {
  EngineWorld w;
  // Lies beside the data folder, not in it. It is declared after the world because its path is
  // built from the world's temporary folder, and members are initialised in the order of their
  // declaration.
  Path disk = w.dir.path() / "disk";

  explicit LateInstall(const std::function<void(json::Value&)>& stored) {
    test::make_playable_build(w.root, 7, 1);
    StateFile state;
    state.current_build = 7;
    state.asset_version = 1;
    // The caller edits the settings before the state is serialized, so they are on disk before the
    // first attempt to open.
    stored(state.launcher_settings);
    test::write_file(w.root / "state.json", *serialize_state(state) + "\n");
    std::filesystem::create_directories(disk);
    // The disk folder exists but its music folder doesn't, so the link dangles until the test
    // creates that folder.
    std::filesystem::create_symlink(disk / "music", w.root / "music");
    auto opened = open_install(w.root);
    // If the install opened here, the tests would pass through the ordinary path and prove nothing
    // about a late opening.
    if (opened) throw std::runtime_error("the install opened with its disk away");
    w.e().open_error = opened.error();
    w.e().close_after_start = LauncherSettings{}.close_after_start;
  }

  // The engine's first check fails to open the install; then the disk comes
  // back and the player presses Retry.
  void open_on_retry(const std::vector<EngineCommand>& before_retry = {}) {
    EXPECT_FALSE(check_and_update(w.e()));
    // An ASSERT in a helper leaves only the helper, so callers wrap this call in
    // ASSERT_NO_FATAL_FAILURE to stop as well and not go on to use an empty store.
    ASSERT_FALSE(w.e().store);
    // These run with no store open, as choices the player makes while the install is unavailable.
    for (const EngineCommand& c : before_retry) handle_command(w.e(), c);
    std::filesystem::create_directories(disk / "music");
    EXPECT_EQ(handle_command(w.e(), EngineCommand::of(EngineCommand::Kind::Retry)), Next::Continue);
    ASSERT_TRUE(w.e().store);
    ASSERT_EQ(w.last_state(), EngineState::no_host(true));  // no host configured: Start may go ahead
  }

  // What start-up shows from the settings: the first model's toggle and version, and the art.
  std::vector<UiEvent> settings_shown() const {
    std::vector<UiEvent> out;
    for (UiEvent& e : w.sink->events()) {
      using K = UiEvent::Kind;
      // State events are left out and the order is kept, so a test can compare the whole list and
      // also catch a setting shown twice or needlessly.
      if (e.kind == K::CloseAfterStart || e.kind == K::GameVersion || e.kind == K::Art) out.push_back(std::move(e));
    }
    return out;
  }
  std::string stored(std::string_view key) const {
    // Needs an open store. It reads the engine directly because e() isn't const. A missing key
    // gives "nothing", so a failed comparison prints readable text.
    const json::Value* value = setting(w.engine->store->state().launcher_settings, key);
    return value ? json::describe(*value) : "nothing";
  }
};

TEST(EngineLateOpen, TheStoredSettingsApplyOnceARetryOpensTheInstall) {
  const std::string art_key(64, 'c');
  LateInstall late([&](json::Value& settings) {
    set_setting(settings, "close_after_start", json::Value{false});
    set_setting(settings, "game_version", json::Value::of_string("1.4.2"));
    set_setting(settings, "art", json::Value::of_string(art_key));
  });
  test::PngPicture picture;
  picture.width = 2;
  // Six samples over a width of 2 make one row of two pixels with three samples each. Decoding
  // adds an opaque alpha, so 1, 2, 3 becomes 1, 2, 3, 255 in the image expected below.
  picture.samples = {1, 2, 3, 4, 5, 6};
  const test::Bytes png = test::encode_png(picture);
  test::write_file(late.w.root / "config" / ("art-" + art_key), std::string(png.begin(), png.end()));

  ASSERT_NO_FATAL_FAILURE(late.open_on_retry());
  EXPECT_FALSE(late.w.e().close_after_start);
  EXPECT_EQ(late.w.e().art_key, art_key);
  RgbaImage art(2, 1);
  art.pixels = {1, 2, 3, 255, 4, 5, 6, 255};
  // The order is part of the check: toggle, version, then art, each shown once.
  EXPECT_EQ(late.settings_shown(), (std::vector<UiEvent>{UiEvent::of_flag(UiEvent::Kind::CloseAfterStart, false),
                                                         UiEvent::of_game_version("1.4.2"), UiEvent::of_art(art)}));

  LogTail log;
  EXPECT_EQ(handle_command(late.w.e(), EngineCommand::of(EngineCommand::Kind::Start)), Next::Continue)
      << "the launcher must stay: close-after-start is stored off";
  EXPECT_EQ(log.starting("game started, process ").size(), 1u);
  EXPECT_NE(late.w.sink->kinds().back(), UiEvent::Kind::Quit);
  ASSERT_TRUE(late.w.e().game);
  late.w.e().game->kill();
}

// What the player chose while no install was open was already shown and
// obeyed; the opening stores it over the older stored value.
TEST(EngineLateOpen, ASettingThePlayerChangedBeforeTheOpeningKeepsThePlayersValueAndIsStored) {
  LateInstall late([](json::Value& settings) {
    set_setting(settings, "close_after_start", json::Value{false});
    set_setting(settings, "language", json::Value::of_string("en"));
  });
  // The toggle is sent twice on purpose. The last value, true, must win over both the earlier
  // choice and the stored false; "pt-BR" must likewise replace "en".
  ASSERT_NO_FATAL_FAILURE(late.open_on_retry({
      EngineCommand::setting("close_after_start", json::Value{false}),
      EngineCommand::setting("language", json::Value::of_string("pt-BR")),
      EngineCommand::setting("close_after_start", json::Value{true}),
  }));
  EXPECT_TRUE(late.w.e().close_after_start);
  EXPECT_EQ(late.stored("close_after_start"), "boolean `true`");
  EXPECT_EQ(late.stored("language"), "string \"pt-BR\"");
  EXPECT_EQ(late.settings_shown(), std::vector<UiEvent>{}) << "the window shows the player's choice already";

  // Start ends the engine here, which shows that the player's true is obeyed and not just stored.
  EXPECT_EQ(handle_command(late.w.e(), EngineCommand::of(EngineCommand::Kind::Start)), Next::End);
  EXPECT_EQ(late.w.sink->kinds().back(), UiEvent::Kind::Quit);
}

// The opening takes its time (a slow disk) and the player switches the
// toggle off meanwhile: the command waits behind the opening, which shows the
// stored value first. The window must end on the value the launcher obeys
// and stores.
TEST(EngineLateOpen, ASettingChangedWhileTheOpeningRunsIsWhatTheWindowShowsObeysAndStores) {
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(fmt::format("stored {}", stored));
    LateInstall late([&](json::Value& settings) { set_setting(settings, "close_after_start", json::Value{stored}); });
    ASSERT_NO_FATAL_FAILURE(late.open_on_retry());
    // Goes away from the stored value and then back to it. With true stored, the player sends
    // false and then true; the second step would fail if a value equal to the one first read from
    // disk were taken as no change.
    for (const bool players : {!stored, stored}) {
      handle_command(late.w.e(), EngineCommand::setting("close_after_start", json::Value{players}));
      // Keeps the last toggle event, which is what the window ends on. It stays empty if none was
      // sent, and an empty value matches neither true nor false.
      std::optional<bool> shown;
      for (const UiEvent& e : late.settings_shown())
        if (e.kind == UiEvent::Kind::CloseAfterStart) shown = e.flag;
      EXPECT_EQ(shown, players) << "the window's toggle";
      EXPECT_EQ(late.w.e().close_after_start, players);
      EXPECT_EQ(late.stored("close_after_start"), fmt::format("boolean `{}`", players));
    }
  }
}

}  // namespace
}  // namespace ov
