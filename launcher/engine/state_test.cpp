/*
 * Tests how the launcher's shown state is derived, published and throttled. Tables feed flag sets
 * and errors to the pure derivation and compare whole states. Publication runs against a fake
 * event sink, with stderr captured where the log text matters. The throttle runs mostly on a clock
 * the test moves by hand, where the test performs the timer's step itself; one test uses the real
 * timer thread. The last test goes from the engine's facts through the running-game check to the
 * sink, using a game record written to a temporary folder.
 */
#include "engine/state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/log.h"
#include "deadline.h"
#include "engine/commands.h"
#include "fake_event_sink.h"
#include "install_fixture.h"
#include "launch/launch.h"
#include "store/install_store.h"
#include "store/state_file.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using S = EngineState;
using UK = UpdateError::Kind;

// Fields are in the order has_build, build, complete, needs_repair. Without a build, complete is
// still true, as it is when no install is open, so this set must not come out as unfinished.
constexpr StateFlags kNoBuild{false, 0, true, false};
constexpr StateFlags kBuild7{true, 7, true, false};
// Differs from kBuild7 in complete alone, so a different result between the two comes from the
// pending files.
constexpr StateFlags kPending{true, 7, false, false};
constexpr StateFlags kNeedsRepair{true, 7, true, true};

// These errors live at namespace scope because an EngineStatus holds only a pointer to its error.
// The case tables below store statuses and read them later in a loop, so a temporary passed to a
// factory would be gone by then.
const UpdateError kNetwork = UpdateError::from(DownloadError::of(DownloadError::Kind::Stalled));
const UpdateError kNotFinished = UpdateError::could_not_finish(InstallError::folder_gone("/d"));
const UpdateError kInstallFull = UpdateError::from(InstallError::disk_full("/d"));
// The status that carries this error matters: under update_failed it gives game_running(true),
// while under no_manifest without a build it gives no_host(false).
const UpdateError kGameRunning = UpdateError::of(UK::GameRunning);
// As open failures, this error and the next give BuildState::None whatever the flags say; the
// kGone row uses kBuild7 to show that an installed build 7 is not reported.
const InstallError kDiskFull = InstallError::disk_full("/d");
const InstallError kGone = InstallError::folder_gone("/d");
const LaunchError kAlreadyRunning = LaunchError::of(LaunchError::Kind::AlreadyRunning);
// Wraps an install error. Its row uses kBuild7, whose complete is true, yet expects
// BuildState::Unfinished: here the error decides the build state, not the flags.
const LaunchError kUnfinishedLaunch = LaunchError::from(InstallError::update_unfinished());
const LaunchError kStartFailed = LaunchError::start_failed("/d/game", IoError::from_errno(EACCES));
const LaunchError kNotInstalled = LaunchError::of(LaunchError::Kind::NotInstalled);
const UninstallError kUninstallRunning{UninstallError::Kind::GameRunning, {}};
const UninstallError kNotOurLock{UninstallError::Kind::NotOurLock, {}};

// One of two bytes done, with rate and eta absent. Only the kind varies, since it alone selects
// installing, updating or repairing.
Progress progress(std::uint8_t kind) { return Progress{std::nullopt, std::nullopt, 1, 2, kind}; }

// The minimum build passed to a status picks the expected build state: with build 7 installed, a
// minimum of 8 gives BelowMinimum and 7 or 0 gives Playable. Pending files outrank both, and
// needs_repair outranks all of this except in the rows of the first group.
TEST(DeriveState, MapsEveryStatusToItsPublishedState) {
  struct Case {
    const char* name;
    StateFlags flags;
    EngineStatus status;
    EngineState expected;
  } cases[] = {
      // Progress, open failures, uninstalling and game-running ignore needs_repair.
      {"first install", kNeedsRepair, EngineStatus::of_progress(progress(0)), S::with_progress(progress(0))},
      {"update", kNeedsRepair, EngineStatus::of_progress(progress(1)), S::with_progress(progress(1))},
      {"repair", kNeedsRepair, EngineStatus::of_progress(progress(2)), S::with_progress(progress(2))},
      {"any other kind repairs", kNoBuild, EngineStatus::of_progress(progress(9)), S::with_progress(progress(9))},
      {"open failed, disk full", kNeedsRepair, EngineStatus::open_failed(kDiskFull),
       S::update_failed(FailureKind::DiskFull, BuildState::None)},
      {"open failed, other", kBuild7, EngineStatus::open_failed(kGone),
       S::update_failed(FailureKind::Other, BuildState::None)},
      {"uninstalling", kNeedsRepair, EngineStatus::uninstalling(), S::uninstalling()},
      {"game running, unknown", kNeedsRepair, EngineStatus::game_running(false), S::game_running(false)},
      // Everything else gives needs-repair first.
      {"idle, needs repair", kNeedsRepair, EngineStatus::idle(), S::needs_repair()},
      {"no manifest, needs repair", kNeedsRepair, EngineStatus::no_manifest(kNotFinished, 0), S::needs_repair()},
      {"update failed, needs repair", kNeedsRepair, EngineStatus::update_failed(kGameRunning, 0), S::needs_repair()},
      {"launch failed, needs repair", kNeedsRepair, EngineStatus::launch_failed(kAlreadyRunning), S::needs_repair()},
      {"uninstall failed, needs repair", kNeedsRepair, EngineStatus::uninstall_failed(kUninstallRunning, 0),
       S::needs_repair()},
      {"idle, pending files", kPending, EngineStatus::idle(),
       S::update_failed(FailureKind::NotFinished, BuildState::Unfinished)},
      {"idle, no build", kNoBuild, EngineStatus::idle(), S::update_failed(FailureKind::Other, BuildState::None)},
      {"idle", kBuild7, EngineStatus::idle(), S::ready()},
      {"no manifest, could not finish", kBuild7, EngineStatus::no_manifest(kNotFinished, 8),
       S::update_failed(FailureKind::NotFinished, BuildState::BelowMinimum)},
      {"no manifest, install error", kBuild7, EngineStatus::no_manifest(kInstallFull, 7),
       S::update_failed(FailureKind::DiskFull, BuildState::Playable)},
      {"no manifest, pending files", kPending, EngineStatus::no_manifest(kNetwork, 0),
       S::update_failed(FailureKind::NotFinished, BuildState::Unfinished)},
      {"no manifest, installed", kBuild7, EngineStatus::no_manifest(kNetwork, 0), S::no_host(true)},
      {"no manifest, not installed", kNoBuild, EngineStatus::no_manifest(kGameRunning, 0), S::no_host(false)},
      {"update failed", kBuild7, EngineStatus::update_failed(kNetwork, 8),
       S::update_failed(FailureKind::Network, BuildState::BelowMinimum)},
      {"update failed while the game runs", kBuild7, EngineStatus::update_failed(kGameRunning, 0),
       S::game_running(true)},
      {"launch: already running", kBuild7, EngineStatus::launch_failed(kAlreadyRunning), S::game_running(true)},
      {"launch: update unfinished", kBuild7, EngineStatus::launch_failed(kUnfinishedLaunch),
       S::update_failed(FailureKind::NotFinished, BuildState::Unfinished)},
      {"launch: start failed", kBuild7, EngineStatus::launch_failed(kStartFailed),
       S::update_failed(FailureKind::StartFailed, BuildState::Playable)},
      {"launch: not installed", kNoBuild, EngineStatus::launch_failed(kNotInstalled),
       S::update_failed(FailureKind::StartFailed, BuildState::None)},
      {"uninstall: game running", kBuild7, EngineStatus::uninstall_failed(kUninstallRunning, 0), S::game_running(true)},
      {"uninstall: refused", kBuild7, EngineStatus::uninstall_failed(kNotOurLock, 8),
       S::update_failed(FailureKind::UninstallFailed, BuildState::BelowMinimum)},
      {"uninstall: refused, pending", kPending, EngineStatus::uninstall_failed(kNotOurLock, 0),
       S::update_failed(FailureKind::UninstallFailed, BuildState::Unfinished)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole states, so a detail left set on a kind it does not belong to fails as well.
    EXPECT_EQ(derive_state(c.flags, c.status), c.expected);
  }
}

// Where an error wraps another, the inner one can decide: could_not_finish is worded DiskFull
// around a full disk, but NotFinished around a missing folder. A disk error during a download
// depends on its errno in the same way, ENOSPC and EDQUOT giving DiskFull and EIO giving Other.
TEST(DeriveState, WordsEveryUpdateErrorByItsFailureKind) {
  auto download = [](DownloadError e) { return UpdateError::from(std::move(e)); };
  struct Case {
    UpdateError error;
    FailureKind kind;
  } cases[] = {
      {UpdateError::no_space(2, 1), FailureKind::DiskFull},
      {download(DownloadError::disk(IoError::from_errno(ENOSPC))), FailureKind::DiskFull},
      {download(DownloadError::disk(IoError::from_errno(EDQUOT))), FailureKind::DiskFull},
      {download(DownloadError::disk(IoError::from_errno(EIO))), FailureKind::Other},
      {download(DownloadError::of(DownloadError::Kind::VerificationFailed)), FailureKind::Corrupt},
      {download(DownloadError::of(DownloadError::Kind::Stalled)), FailureKind::Network},
      {download(DownloadError::bad_status(503)), FailureKind::Network},
      {download(DownloadError::network("reset")), FailureKind::Network},
      {download(DownloadError::of(DownloadError::Kind::Cancelled)), FailureKind::Network},
      {UpdateError::from(InstallError::disk_full("/d")), FailureKind::DiskFull},
      {UpdateError::from(InstallError::not_writable("/d")), FailureKind::Other},
      {UpdateError::could_not_finish(InstallError::disk_full("/d")), FailureKind::DiskFull},
      {UpdateError::could_not_finish(InstallError::folder_gone("/d")), FailureKind::NotFinished},
      {UpdateError::of(UK::ReleaseIncomplete), FailureKind::Corrupt},
      {UpdateError::with_text(UK::ServerFilesDisagree, "a"), FailureKind::Corrupt},
      {UpdateError::with_text(UK::BadServerFile, "a"), FailureKind::Corrupt},
      {UpdateError::with_text(UK::DamagedFile, "a"), FailureKind::Corrupt},
      {UpdateError::from(ManifestError::bad_signature()), FailureKind::Corrupt},
      {UpdateError::with_text(UK::FileList, "a"), FailureKind::Corrupt},
      {UpdateError::from(ArchiveError::too_much()), FailureKind::Corrupt},
      {UpdateError::with_text(UK::NoPlatform, "linux"), FailureKind::Other},
      {UpdateError::of(UK::RepairFirst), FailureKind::Other},
      {UpdateError::of(UK::GameChanged), FailureKind::Other},
      {UpdateError::of(UK::PatchNumbersUsedUp), FailureKind::Other},
      {UpdateError::from(PackError::invalid("x")), FailureKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text());
    // Each error is run against four build states, so its failure kind must not shift with what is
    // installed. Build 7 meets a minimum of 7 and is Playable; one line down, a minimum of 8 puts
    // it below.
    EXPECT_EQ(failure_of(kBuild7, c.error, 7), S::update_failed(c.kind, BuildState::Playable));
    EXPECT_EQ(failure_of(kBuild7, c.error, 8), S::update_failed(c.kind, BuildState::BelowMinimum));
    EXPECT_EQ(failure_of(kNoBuild, c.error, 0), S::update_failed(c.kind, BuildState::None));
    EXPECT_EQ(failure_of(kPending, c.error, 0), S::update_failed(c.kind, BuildState::Unfinished));
  }
  // Kept out of the table because this error gives no update-failed state at all: a running game
  // is shown even with files pending.
  EXPECT_EQ(failure_of(kPending, kGameRunning, 0), S::game_running(true));
}

// Leaving assets empty while build is set describes an install whose assets were never completed,
// which must come out as needing repair.
StateFile state_with(std::optional<std::uint32_t> build, std::optional<std::uint64_t> assets,
                     std::vector<std::string> pending = {}) {
  StateFile s;
  s.current_build = build;
  s.asset_version = assets;
  s.pending_files = std::move(pending);
  return s;
}

TEST(DeriveState, GathersItsFlagsFromTheOpenInstall) {
  EXPECT_EQ(gather_flags(nullptr, false).complete, true);
  // The engine's own flag survives when no install is open; only the build and pending facts fall
  // back to defaults.
  EXPECT_EQ(gather_flags(nullptr, true).needs_repair, true);
  struct Case {
    const char* name;
    StateFile state;
    bool flag;
    StateFlags expected;
  } cases[] = {
      {"nothing installed", state_with(std::nullopt, std::nullopt), false, {false, 0, true, false}},
      {"complete", state_with(7, 3), false, {true, 7, true, false}},
      {"engine flag", state_with(7, 3), true, {true, 7, true, true}},
      {"assets never completed", state_with(7, std::nullopt), false, {true, 7, true, true}},
      {"pending files", state_with(7, 3, {"packs/a.pack"}), false, {true, 7, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallStore store(c.state, "/nowhere", std::nullopt, std::nullopt, nullptr);
    const StateFlags f = gather_flags(&store, c.flag);
    // StateFlags has no operator==, so the fields are tied and compared one by one. A field added
    // to the struct must be added to both ties, or this test will not notice it.
    EXPECT_EQ(std::tie(f.has_build, f.build, f.complete, f.needs_repair),
              std::tie(c.expected.has_build, c.expected.build, c.expected.complete, c.expected.needs_repair));
  }
}

// Publishes the states and gives back the "state:" lines of the log.
std::vector<std::string> published_lines(const std::vector<EngineState>& states, test::FakeEventSink& sink) {
  // A new PublishedState already stands at "checking". The first checking state is therefore no
  // change of name, and its log line shows the rule that a check is logged regardless. The list
  // must not be empty, because its last element is read at the end.
  PublishedState published;
  StatePublisher publisher{published, sink};
  testing::internal::CaptureStderr();
  for (const EngineState& s : states) publish_state(publisher, s);
  const std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // nl is set in the loop condition, so the loop stops at the last newline and text after it
  // without a newline is ignored.
  for (std::size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = log.substr(start, nl - start);
    const std::size_t at = line.find(" info state: ");
    // Skips the six characters of " info ", so the line begins at "state: " whatever prefix the
    // logger wrote before the level.
    if (at != std::string::npos) lines.push_back(line.substr(at + 6));
  }
  EXPECT_EQ(published.get(), states.back());
  return lines;
}

// Eleven states go in and eight lines come out. The second ready and the second updating add none,
// and neither does the second uninstalled: its outcome differs, but only the name counts as a
// change.
TEST(PublishState, LogsAChangeOfNameAndEveryCheckAndPostsEveryState) {
  test::FakeEventSink sink;
  const std::vector<EngineState> states = {
      S::checking(),
      S::checking(),
      S::ready(),
      S::ready(),
      S::with_progress(progress(1)),
      S::with_progress(progress(1)),
      S::update_failed(FailureKind::Network, BuildState::Playable),
      S::no_host(true),
      S::game_running(false),
      S::uninstalled(UninstallOutcome::kept("/home/p/.local/share/ov \"x\"")),
      S::uninstalled(UninstallOutcome::not_all_removed(2, "/d/a")),
  };
  EXPECT_EQ(published_lines(states, sink),
            (std::vector<std::string>{"state: checking", "state: checking", "state: ready", "state: updating",
                                      "state: update-failed (Network, build Playable)",
                                      "state: no-host (installed: true)", "state: game-running (known: false)",
                                      "state: uninstalled Kept(\"/home/p/.local/share/ov \\\"x\\\"\")"}));
  // The window gets all eleven, repeats included, because a state may carry new detail under the
  // same name.
  EXPECT_EQ(sink.states(), states);
}

// Paths are written quoted, with backslashes and quotes escaped, so "/a\b" is logged with its
// backslash doubled. The ordinals are fixed numbers, so Uninstalled must remain 10 even if kinds
// are rearranged.
TEST(PublishState, WritesTheDebugFormsOfOutcomesAndKinds) {
  EXPECT_EQ(UninstallOutcome::clean().debug_text(), "Clean");
  EXPECT_EQ(UninstallOutcome::left_behind("/a\\b").debug_text(), "LeftBehind(\"/a\\\\b\")");
  EXPECT_EQ(UninstallOutcome::not_all_removed(3, "/d/x").debug_text(), "NotAllRemoved { count: 3, first: \"/d/x\" }");
  EXPECT_EQ(debug_name(FailureKind::UninstallFailed), "UninstallFailed");
  EXPECT_EQ(debug_name(BuildState::BelowMinimum), "BelowMinimum");
  EXPECT_EQ(S::of(S::Kind::Uninstalled).ordinal(), 10);
  EXPECT_EQ(S::of(S::Kind::NeedsRepair).name(), "needs-repair");
}

// A throttle on a clock the test moves, with no timer thread: the test
// publishes what is due itself.
struct ManualThrottle {
  // Member order matters: publisher refers to published and sink, and throttle refers to publisher
  // and reads now through its clock. Each must be built before what uses it and destroyed after
  // it.
  test::FakeEventSink sink;
  PublishedState published;
  StatePublisher publisher{published, sink};
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point{} + 1h;
  std::chrono::steady_clock::time_point now = start;
  // The clock captures this, so the fixture has to stay at its address for as long as the throttle
  // lives.
  ProgressThrottle throttle{publisher, kUpdateProgress, [this] { return now; }, ProgressThrottle::Timer::Manual};

  // Sets the time counted from start, not from the previous call, so the times in the tables are
  // absolute.
  void at(std::chrono::milliseconds t) { now = start + t; }
};

// The seconds left round up: at 250 ms, 50 bytes remain at rate 30, which gives 2, and at 752 ms,
// 100 at rate 33 gives 4. Having done reach or pass total counts as completion, with eta 0 even
// when the rate is absent. A completion also restarts the interval: after the one at 252 ms, the
// report at 300 ms is held and the next passes at 502 ms.
TEST(ProgressThrottle, PassesAReportEveryQuarterSecondAndCompletionAlways) {
  ManualThrottle m;
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t done, total, rate;
    std::optional<Progress> published;
  } steps[] = {
      {0ms, 0, 100, 0, Progress{std::nullopt, std::nullopt, 0, 100, 1}},
      {100ms, 10, 100, 30, std::nullopt},
      {249ms, 20, 100, 30, std::nullopt},
      {250ms, 50, 100, 30, Progress{30, 2, 50, 100, 1}},
      {251ms, 100, 100, 0, Progress{std::nullopt, 0, 100, 100, 1}},
      {252ms, 120, 100, 7, Progress{7, 0, 120, 100, 1}},
      {300ms, 1, 100, 33, std::nullopt},
      {502ms, 1, 100, 33, Progress{33, 3, 1, 100, 1}},
      {752ms, 0, 100, 33, Progress{33, 4, 0, 100, 1}},
  };
  std::vector<EngineState> expected;
  for (const Step& s : steps) {
    m.at(s.at);
    m.throttle.report(s.done, s.total, s.rate);
    if (s.published) expected.push_back(S::with_progress(*s.published));
  }
  EXPECT_EQ(m.sink.states(), expected);
  EXPECT_EQ(expected.front().kind, S::Kind::Updating);
}

// A report that came too soon is held, not lost: when nothing newer passes,
// it is shown once its quarter second is over, so a download that stalls
// shows the bytes it had.
TEST(ProgressThrottle, PublishesTheLastHeldReportWhenItsQuarterSecondIsOver) {
  // The first report passes at 0 ms; 40 is held, then replaced by 50, which comes due at 250 ms.
  // That publication starts a new interval, so 60 at 450 ms is held until 500 ms, when 70 passes
  // by itself and discards it. Completion at 820 ms discards the held 90 likewise, which the idle
  // step at 1200 ms confirms.
  ManualThrottle m;
  struct Step {
    const char* what;
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> done;  // a report of done of 100 at rate 10, or the timer's step
    std::optional<std::uint64_t> shown;
  } steps[] = {
      {"the first passes", 0ms, 0, 0},
      {"held", 10ms, 40, std::nullopt},
      {"held in its place", 20ms, 50, std::nullopt},
      {"not due yet", 249ms, std::nullopt, std::nullopt},
      {"the last of the burst", 250ms, std::nullopt, 50},
      {"shown once", 400ms, std::nullopt, std::nullopt},
      {"too soon after the shown one", 450ms, 60, std::nullopt},
      {"a newer one passes", 500ms, 70, 70},
      {"the held one went with it", 760ms, std::nullopt, std::nullopt},
      {"a quarter second on", 800ms, 80, 80},
      {"held", 810ms, 90, std::nullopt},
      {"completion passes at once", 820ms, 100, 100},
      {"and leaves nothing held", 1200ms, std::nullopt, std::nullopt},
  };
  std::vector<EngineState> expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    m.at(s.at);
    if (s.done) {
      m.throttle.report(*s.done, 100, 10);
    } else {
      m.throttle.publish_due();
    }
    if (s.shown) expected.push_back(S::with_progress(make_progress(*s.shown, 100, 10, kUpdateProgress)));
    // Checked after each step, so a report shown too early, too late or twice fails at the step
    // that caused it and not just at the end.
    EXPECT_EQ(m.sink.states(), expected);
  }
}

// Under a report every 20 ms, with the timer's step between reports, the
// window is told every quarter second, never more often, and always the
// newest report.
TEST(ProgressThrottle, TellsTheWindowEveryQuarterSecondUnderASteadyStream) {
  // Reports fall on multiples of 20 ms and timer steps 10 ms after them. The interval that began
  // at 0 ends at 250, on the step after the report at 240; the next ends at 500, on a report. The
  // pattern then repeats up to 3000 ms, giving 13 publications counting the first.
  ManualThrottle m;
  std::vector<std::chrono::milliseconds> told;
  std::uint64_t newest = 0;
  // Adds a time only when the sink has grown since the last one noted, which keeps told in step
  // with the sink. It has to run after both the report and the timer's step to tell which of them
  // published.
  auto note = [&](std::chrono::milliseconds t) {
    const std::vector<EngineState> states = m.sink.states();
    if (states.size() == told.size()) return;
    told.push_back(t);
    EXPECT_EQ(states.back().progress.done, newest) << t.count();
  };
  for (std::chrono::milliseconds t = 0ms; t <= 3000ms; t += 20ms) {
    m.at(t);
    // The bytes done equal the time in milliseconds, so a shown state reveals which report it came
    // from. The total of 100000 is never reached, so completion cannot let a report through early.
    newest = static_cast<std::uint64_t>(t.count());
    m.throttle.report(newest, 100000, 1000);
    note(t);
    m.at(t + 10ms);
    m.throttle.publish_due();
    note(t + 10ms);
  }
  // Has to be an ASSERT, since the checks after it index into told.
  ASSERT_EQ(told.size(), 13u);
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_EQ(told[i] - told[i - 1], 250ms) << i;
  // Every other one of them came from the timer's step, between reports.
  EXPECT_EQ(told[1], 250ms);
  EXPECT_EQ(told[2], 500ms);
}

// The 50 is held at 10 ms and would be due at 250. After stop, the step at 300 ms finds nothing,
// and the later reports are dropped too, although 60 would be on time and 100 is a completion,
// which otherwise always passes.
TEST(ProgressThrottle, DropsWhatItHoldsOnceStopped) {
  ManualThrottle m;
  m.throttle.report(0, 100, 0);
  m.at(10ms);
  m.throttle.report(50, 100, 0);
  m.throttle.stop();
  m.at(300ms);
  m.throttle.publish_due();
  m.throttle.report(60, 100, 0);
  m.throttle.report(100, 100, 0);
  EXPECT_EQ(m.sink.states(), (std::vector<EngineState>{S::with_progress(make_progress(0, 100, 0, kUpdateProgress))}));
}

// The timer thread: the held report shows without any further report once
// the throttle's clock says it is due; a throttle dropped while it holds one
// shows nothing more, even once that report would have been due.
TEST(ProgressThrottle, ItsTimerShowsAHeldReportAndEndsWithTheThrottle) {
  using Clock = std::chrono::steady_clock;
  test::FakeEventSink sink;
  PublishedState published;
  StatePublisher publisher{published, sink};
  // Atomic because the throttle's timer thread reads the clock while this thread moves it. It is
  // declared before the throttles, as are the sink and publisher, so it outlives their threads.
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
  const ProgressThrottle::Clock clock = [&] { return now.load(); };
  auto shown = [](std::uint64_t done) { return S::with_progress(make_progress(done, 100, 0, kInstallProgress)); };
  {
    ProgressThrottle throttle(publisher, kInstallProgress, clock);
    throttle.report(0, 100, 0);
    // The first report passed at once, so this is the first one kept and the one that starts the
    // timer thread. The 50 then takes its place, which is why 40 never shows.
    throttle.report(40, 100, 0);
    throttle.report(50, 100, 0);
    now = now.load() + ProgressThrottle::kInterval;
    // Moving the injected clock does not wake the timer, which sleeps in real time, so the result
    // is polled for. If the wait fails, the ASSERT leaves the block and the throttle's destructor
    // still joins the thread.
    ASSERT_TRUE(test::poll_until("the held report", 10s, [&] { return sink.states().size() == 2; }));
  }
  {
    // A new throttle has no last publication, so its first report passes at once even though the
    // clock has not moved since the previous one published. The 70 is held and must go when the
    // block ends.
    ProgressThrottle throttle(publisher, kInstallProgress, clock);
    throttle.report(60, 100, 0);
    throttle.report(70, 100, 0);
  }
  // Makes the dropped 70 long overdue by the injected clock, so a timer still running would
  // publish it on waking.
  now = now.load() + 1h;
  // Nothing to wait for but time: a timer left running would wake within
  // one interval and find the report due.
  std::this_thread::sleep_for(2 * ProgressThrottle::kInterval);
  EXPECT_EQ(sink.states(), (std::vector<EngineState>{shown(0), shown(50), shown(60)}));
}

TEST(SetStatus, ShowsARunningGameInsteadAndTellsWhenItCannotBeSure) {
  test::TempDir dir;
  test::FakeEventSink sink;
  PublishedState published;
  StatePublisher publisher{published, sink};
  // The store points at the temporary folder because the running-game check looks there for the
  // game-process record.
  InstallStore store(state_with(7, 3), dir.path(), std::nullopt, std::nullopt, nullptr);
  bool game_running = false;
  // The flag is lent by pointer, so set_status changes the local game_running even though facts is
  // const.
  const EngineFacts facts{.publisher = publisher,
                          .store = &store,
                          .needs_repair = false,
                          .game_running = &game_running,
                          .min_build = 0,
                          .closing = false};

  // With no game-process record in the folder, no game counts as running and the idle status goes
  // through as ready.
  set_status(facts, EngineStatus::idle());
  EXPECT_FALSE(game_running);

  // The test process plays the game. Its own pid and start value, as read_proc_stat reports them,
  // make a record that matches a live process.
  const ProcStatus self = read_proc_stat(static_cast<std::uint32_t>(::getpid()));
  test::write_file(dir / "game-process", fmt::format("{} {}\n", ::getpid(), self.start));
  set_status(facts, EngineStatus::idle());
  EXPECT_TRUE(game_running);

  // The record file has to go first, because a directory cannot be created over an existing file.
  std::filesystem::remove(dir / "game-process");
  std::filesystem::create_directory(dir / "game-process");  // unreadable as a file
  testing::internal::CaptureStderr();
  // The failure is logged, but its status goes through the same running-game check, so the window
  // gets game_running(false) and not the network failure. One call therefore leaves two warnings.
  warn_update_failed(facts, kNetwork);
  const std::string log = testing::internal::GetCapturedStderr();
  // An unreadable record counts as a running game: the flag stays set, and only known tells the
  // two cases apart.
  EXPECT_TRUE(game_running);
  EXPECT_NE(log.find("warn update failed: " + kNetwork.text()), std::string::npos) << log;
  EXPECT_NE(log.find("warn can't tell if the game is running: " + (dir / "game-process").string() + " can't be read: "),
            std::string::npos)
      << log;

  std::filesystem::remove(dir / "game-process");
  // The copy shares the publisher and the flag pointer with facts; only closing differs.
  EngineFacts closing = facts;
  closing.closing = true;
  warn_update_failed(closing, kNetwork);  // logged, not shown: the launcher is closing
  // The record was removed before the closing call, so no running game could have hidden the
  // failure. Had the call published anything, a fourth state would appear here.
  EXPECT_EQ(sink.states(), (std::vector<EngineState>{S::ready(), S::game_running(true), S::game_running(false)}));
}

}  // namespace
}  // namespace ov
