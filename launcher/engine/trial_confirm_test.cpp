/*
 * Runs the confirmation against real files in a temporary folder and checks what each outcome
 * leaves on disk. TrialFiles sets up a waiting trial and keeps the watchdog's waiting half, so a
 * test can see whether the engine let go of it. The first two tests call confirm_new_launcher
 * directly, with a failing step or a changed file; the last two go through confirm_trial_run with
 * commands queued beforehand, so the wait finds them already there.
 */
#include "engine/trial_confirm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/hash.h"
#include "engine_test_fixture.h"
#include "launch/selfupdate.h"
#include "launch/watchdog.h"
#include "store/file_ops.h"
#include "store/step_hook.h"

namespace ov {
namespace {

using test::EngineWorld;
using test::LogTail;

using test::FailStep;

constexpr std::string_view kOld = "the previous launcher";
constexpr std::string_view kNew = "the new launcher";
constexpr std::string_view kToken = "trial-token-1";

// Has to give the same text as hash_file_hex does for a file with these bytes, since the
// confirmation compares the two as strings.
std::string hex_of(std::string_view bytes) { return hex_lower(sha256(bytes)); }

// The target, its ".new", ".trial-ready" and a record of the trial waiting.
struct TrialFiles {
  test::TempDir dir;
  Path target = dir.path() / "ovclient.AppImage";
  // The waiting half of the channel whose release half goes into the trial. A wait of zero seconds
  // returns true once that half was released or destroyed.
  WatchdogWait watchdog_wait;
  TrialContext trial;

  // Delegates so that a single channel can be split between two members. record_token changes only
  // the record on disk; the trial itself keeps kToken, which is how a test gets a mismatch.
  explicit TrialFiles(std::shared_ptr<StepHook> hook = nullptr, std::string_view record_token = kToken)
      : TrialFiles(watchdog_channel(), std::move(hook), record_token) {}

  Path side(std::string_view suffix) const { return with_suffix(target, suffix); }
  bool exists(std::string_view suffix) const { return std::filesystem::exists(side(suffix)); }
  std::string target_text() const { return test::read_file(target); }

 private:
  TrialFiles(WatchdogChannel channel, std::shared_ptr<StepHook> hook, std::string_view record_token)
      : watchdog_wait(std::move(channel.wait)) {
    test::write_file(target, kOld);
    test::write_file(side(".new"), kNew);
    test::write_file(side(".trial-ready"), "");
    selfupdate::State st;
    st.trial = selfupdate::TrialRecord{std::string(record_token), hex_of(kOld), hex_of(kNew), false};
    // A constructor cannot use gtest's ASSERT macros, so a failed setup throws instead.
    if (!write_update_state(st, target)) throw std::runtime_error("record");
    trial = TrialContext{std::move(channel.release), std::string(kToken), target, std::move(hook)};
  }
};

TEST(TrialConfirm, EachFailingStepLeavesTheFilesAsItsPlaceInTheOrderSays) {
  struct Case {
    const char* step;  // nullptr: nothing fails
    bool target_is_new;
    bool new_left;
    bool old_kept;
    bool record_left;  // proven, as step 3 wrote it
  };
  // Each row follows from where the step sits. At "old_kept" the backup exists but the rename has
  // not run, so the discard removes ".new" and the record while the target stays old. At "renamed"
  // the target is already new and the record not yet cleared, so it is still there. At "cleared"
  // all the work is done and only the result is an error.
  const Case cases[] = {
      {"selfupdate.confirming", false, true, false, true},
      {"selfupdate.old_kept", false, false, true, false},
      {"selfupdate.renamed", true, false, true, true},
      {"selfupdate.cleared", true, false, true, false},
      {nullptr, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step ? c.step : "none");
    TrialFiles f(c.step ? std::make_shared<FailStep>(c.step) : nullptr);
    auto confirmed = confirm_new_launcher(f.trial);
    EXPECT_EQ(confirmed.has_value(), c.step == nullptr);
    if (c.step) {
      EXPECT_EQ(confirmed.error().kind, SelfUpdateError::Kind::Failed);
    }
    // The watchdog is released before the first step, so this holds in every row, the failing ones
    // included.
    EXPECT_TRUE(f.watchdog_wait.wait(std::chrono::seconds(0)));
    EXPECT_EQ(f.target_text(), c.target_is_new ? kNew : kOld);
    EXPECT_EQ(f.exists(".new"), c.new_left);
    // read_file gives "<missing>" for a file that is not there, so one comparison covers both the
    // contents and the absence of the backup.
    EXPECT_EQ(test::read_file(f.side(".old")), c.old_kept ? std::string(kOld) : "<missing>");
    EXPECT_FALSE(f.exists(".old.tmp"));
    EXPECT_FALSE(f.exists(".trial-ready"));
    EXPECT_EQ(f.exists(".update-state"), c.record_left);
    if (c.record_left) {
      // Read back from disk: the proven mark has to be in the file, not just in the memory of the
      // run that stopped.
      auto record = read_update_state(f.target).trial;
      ASSERT_TRUE(record);
      EXPECT_TRUE(record->proven);
    }
  }
}

TEST(TrialConfirm, RefusesAnotherTrialAMovedTargetAndAChangedNewFile) {
  {
    SCOPED_TRACE("another launcher's record");
    TrialFiles f(nullptr, "someone-else");
    auto confirmed = confirm_new_launcher(f.trial);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error().kind, SelfUpdateError::Kind::NothingWaiting);
    EXPECT_EQ(f.target_text(), kOld);
    EXPECT_TRUE(f.exists(".new"));
    // The refusal comes before the first write, so the other trial's record keeps its token.
    EXPECT_EQ(read_update_state(f.target).trial->token, "someone-else");
  }
  {
    SCOPED_TRACE("target changed since staging");
    TrialFiles f;
    // The record holds the hash of kOld, so any other contents make the target count as moved.
    test::write_file(f.target, "replaced by hand");
    auto confirmed = confirm_new_launcher(f.trial);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error(), SelfUpdateError::launcher_moved(f.target));
    EXPECT_FALSE(f.exists(".new"));
    EXPECT_FALSE(f.exists(".update-state"));
    // The discard removes ".new" and the record but leaves the file the user put there.
    EXPECT_EQ(f.target_text(), "replaced by hand");
  }
  {
    SCOPED_TRACE("new file changed after it was verified");
    TrialFiles f;
    // The target still matches its recorded hash, so the run gets past that check and fails at the
    // one for ".new".
    test::write_file(f.side(".new"), "tampered");
    auto confirmed = confirm_new_launcher(f.trial);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error().kind, SelfUpdateError::Kind::ChangedAfterVerify);
    EXPECT_FALSE(f.exists(".new"));
    EXPECT_EQ(f.target_text(), kOld);
  }
}

// Only Setting is applied before the first frame; Start and Retry are
// dropped, not deferred.
TEST(TrialConfirm, TheWaitAppliesSettingsDropsTheRestAndConfirmsOnTheFirstFrame) {
  TrialFiles f;
  EngineWorld w;
  w.e().env_lookup = {};
  // The menu entry goes under the data home, so pointing it into the test's folder keeps the entry
  // out of the real one.
  const Path data_home = w.dir.path() / "share";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  w.open();
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Start));
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Retry));
  w.sender.send(EngineCommand::setting("close_after_start", json::Value{false}));
  w.sender.send(EngineCommand::of(EngineCommand::Kind::FirstFrame));
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Repair));
  // Set opposite to the queued setting, so the false expected below can only come from that
  // command.
  w.e().close_after_start = true;
  LogTail log;
  EXPECT_EQ(confirm_trial_run(w.e(), std::move(f.trial)), Next::Continue);
  ::unsetenv("XDG_DATA_HOME");
  // f.target is the fixture's own copy of the path and stays valid after the trial was moved away.
  EXPECT_TRUE(log.has("info new launcher confirmed at " + f.target.string()));
  EXPECT_FALSE(w.e().close_after_start);
  EXPECT_EQ(w.e().self, (SelfLocation{SelfLocation::Kind::AppImage, f.target}));
  EXPECT_TRUE(w.e().self_update_offered);
  EXPECT_EQ(test::read_file(w.root / "launcher-path"), f.target.string() + "\n");
  EXPECT_TRUE(std::filesystem::exists(data_home / "applications" / "ovclient.desktop"));
  auto rest = w.e().commands.drain();
  ASSERT_EQ(rest.size(), 1u);  // what came after the first frame waits for the loop
  EXPECT_EQ(rest[0].kind, EngineCommand::Kind::Repair);
  // No state was published, so the Start and Retry sent before the first frame had no visible
  // effect.
  EXPECT_TRUE(w.states().empty());
}

TEST(TrialConfirm, CloseBeforeTheFirstFrameEndsWithoutTouchingAFile) {
  TrialFiles f;
  EngineWorld w;
  w.sender.send(EngineCommand::of(EngineCommand::Kind::Close));
  EXPECT_EQ(confirm_trial_run(w.e(), std::move(f.trial)), Next::End);
  EXPECT_TRUE(f.watchdog_wait.wait(std::chrono::seconds(0)));  // dropped with the trial context
  EXPECT_EQ(f.target_text(), kOld);
  EXPECT_TRUE(f.exists(".new"));
  EXPECT_TRUE(f.exists(".trial-ready"));
  // The record is still there and unproven, as the fixture wrote it: Close returns before
  // confirm_new_launcher is called.
  EXPECT_FALSE(read_update_state(f.target).trial->proven);
}

}  // namespace
}  // namespace ov
