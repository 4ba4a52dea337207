// Crash safety of the install store. Each scenario is run once to record
// its named steps; then, for every step k, it is run again and interrupted
// there: by ending the process at once (a power cut: no destructors, no
// clean-up), by failing that one step, or by failing every step from k on.
// Afterwards the install must open, hold exactly the old or exactly the new
// game files (the new ones from the switch on), keep no temporary file or
// staged content, agree with its sequence file, and open a second time
// without writing anything. A returned failure must also leave the store's
// memory equal to what is on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "crash_sweep.h"
#include "fault_hook.h"
#include "install_fixture.h"
#include "store/commit.h"
#include "store/install_result.h"
#include "store/install_store.h"
#include "store/staging.h"
#include "store/state_file.h"
#include "store/step_hook.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using test::ChildEnd;
using test::FaultHook;
using test::TempDir;

using test::InstallSnapshot;
using test::read_state;
using test::take_snapshot;

// A healthy install: builds 10 and 11, content, music and configuration.
void healthy_install(const Path& root) {
  test::make_build(root, 10, {{"bin/game", "ten"}, {"lib/x.so", "x10"}});
  test::make_build(root, 11, {{"bin/game", "eleven"}, {"lib/x.so", "x11"}});
  test::write_file(root / "packs/a.pack", "pack a v1");
  test::write_file(root / "packs/index.bin", "index v1");
  test::write_file(root / "music/x.ogg", "music x");
  test::write_file(root / "config/endpoints.conf", "host=a\n");
  test::write_file(root / "state.json",
                   R"({"schema":1,"current_build":11,"previous_build":10,"asset_version":1,"last_sequence":5,)"
                   R"("launcher_settings":{"language":"en"},"kept":{"b":2,"a":1}})");
  auto s = open_install(root);
  if (!s || s->recovery()) throw std::runtime_error("the fixture install is not healthy");
}

StagedBuild stage_build_12(const Path& root) {
  const Path dir = root / "staging" / "12";
  test::write_file(dir / "bin/game", "twelve");
  test::write_file(dir / "lib/x.so", "x12");
  test::write_file(dir / ".complete", "");
  return StagedBuild(dir, 12);
}

ov::expected<StagedFiles, InstallError> stage_content(InstallStore& store, bool mend) {
  auto f = prepare_staging(store);
  if (!f) return f;
  for (const auto& [rel, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"packs/a.pack", "pack a v2"}, {"packs/patch-1.idx", "patch index"}, {"config/endpoints.conf", "host=b\n"}})
    if (auto r = write_game_file(*f, rel, bytes); !r) return ov::unexpected(r.error());
  if (auto r = stage_removal(*f, "music/x.ogg"); !r) return ov::unexpected(r.error());
  if (mend) {
    auto p = open_for_mending(*f, 11, "lib/x.so");
    if (!p) return ov::unexpected(p.error());
    test::write_file(*p, "x11 mended");
  }
  return f;
}

void raise_to_9(StateFields& f) {
  f.asset_version = 2;
  f.last_sequence = std::max<std::uint64_t>(f.last_sequence, 9);
}

InstallResult op_state_save(InstallStore& store) {
  StateFields f = store.state().fields();
  f.asset_version = 2;
  set_setting(f.launcher_settings, "language", json::Value::of_string("pt-BR"));
  return save_state(store, f, {}, {});
}

InstallResult op_sequence_only(InstallStore& store) {
  return commit(store, std::nullopt, std::nullopt, [](StateFields& f) { f.last_sequence = 9; });
}

InstallResult op_new_build(InstallStore& store) {
  return commit(store, stage_build_12(store.root()), std::nullopt, raise_to_9);
}

InstallResult op_staged_files(InstallStore& store) {
  auto f = stage_content(store, true);
  if (!f) return ov::unexpected(f.error());
  return commit(store, std::nullopt, std::move(*f), raise_to_9);
}

InstallResult op_build_and_files(InstallStore& store) {
  auto f = stage_content(store, false);
  if (!f) return ov::unexpected(f.error());
  return commit(store, stage_build_12(store.root()), std::move(*f), raise_to_9);
}

std::vector<std::string> record_steps(const Path& template_root, InstallResult (*op)(InstallStore&)) {
  TempDir scratch;
  const Path root = scratch / "root";
  test::copy_tree(template_root, root);
  auto s = open_install(root);
  if (!s) throw std::runtime_error("open failed");
  auto hook = FaultHook::recorder();
  s->set_hook(hook);
  if (!op(*s)) throw std::runtime_error("the scenario fails without faults");
  return hook->trace();
}

// An install whose commit of a new build with staged files stopped right
// after its switch: the state names build 12 and the pending files.
void interrupted_commit(const Path& root) {
  healthy_install(root);
  const auto trace = record_steps(root, op_build_and_files);
  const auto at = std::find(trace.begin(), trace.end(), "commit.switched");
  ASSERT_NE(at, trace.end());
  const auto k = static_cast<std::size_t>(at - trace.begin());
  const ChildEnd end = test::run_in_child("committing a build with files, ended after its switch", [&] {
    auto s = open_install(root);
    if (!s) ::_exit(2);
    s->set_hook(FaultHook::exit_at(k));
    (void)op_build_and_files(*s);
    ::_exit(3);
  });
  ASSERT_TRUE(end.exited && end.status == test::kCrashStatus);
  auto state = read_state(root);
  ASSERT_TRUE(state);
  ASSERT_FALSE(state->pending_files.empty());
  ASSERT_EQ(state->current_build, 12u);
}

struct Scenario {
  std::string name;
  void (*setup)(const Path&);
  InstallResult (*op)(InstallStore&);  // none: the scenario is the opening itself
};

std::ostream& operator<<(std::ostream& o, const Scenario& s) { return o << s.name; }

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"state_save", healthy_install, op_state_save},
      {"sequence_only", healthy_install, op_sequence_only},
      {"new_build", healthy_install, op_new_build},
      {"staged_files", healthy_install, op_staged_files},
      {"open_interrupted_commit", interrupted_commit, nullptr},
  };
  return all;
}

// Runs the scenario's operation (or the opening) with the hook.
struct Outcome {
  InstallResult result;
  std::optional<InstallStore> store;
};

Outcome run(const Scenario& sc, const Path& root, std::shared_ptr<StepHook> hook) {
  if (!sc.op) {
    auto s = open_install(root, std::move(hook));
    if (!s) return {ov::unexpected(s.error()), std::nullopt};
    return {InstallResult{}, std::move(*s)};
  }
  auto s = open_install(root);
  if (!s) return {ov::unexpected(s.error()), std::nullopt};
  s->set_hook(std::move(hook));
  InstallResult r = sc.op(*s);
  return {std::move(r), std::move(*s)};
}

class CrashSweep : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    const Scenario& sc = GetParam();
    template_root_ = template_dir_ / "root";
    fs::create_directories(template_root_);
    sc.setup(template_root_);
    ASSERT_FALSE(HasFatalFailure());
    old_ = take_snapshot(template_root_);

    // The recording run gives the trace, the new snapshot and the switch.
    TempDir d;
    const Path root = d / "root";
    test::copy_tree(template_root_, root);
    auto hook = FaultHook::recorder();
    Outcome o = run(sc, root, hook);
    ASSERT_TRUE(o.result) << o.result.error().text();
    trace_ = hook->trace();
    ASSERT_FALSE(trace_.empty());
    o.store.reset();
    auto again = open_install(root);
    ASSERT_TRUE(again);
    new_ = take_snapshot(root);
    ASSERT_NE(old_, new_) << "the scenario must change the install";
    if (!sc.op) {
      switch_at_ = 0;  // what is on disk already names the new install
      old_ = new_;
    } else {
      // The first rename of the state after the build is placed (for a
      // plain save: its own rename).
      auto from = std::find(trace_.begin(), trace_.end(), "commit.build_placed");
      from = from == trace_.end() ? trace_.begin() : from;
      auto at = std::find(from, trace_.end(), "atomic.renamed");
      ASSERT_NE(at, trace_.end());
      switch_at_ = static_cast<std::size_t>(at - trace_.begin());
      auto sw = std::find(trace_.begin(), trace_.end(), "commit.switched");
      switched_ = sw == trace_.end() ? switch_at_ : static_cast<std::size_t>(sw - trace_.begin());
    }
  }

  // The checks every interrupted run must pass once the install is opened
  // again. `assets_given_up`: the interrupted opening could not place the
  // pending files and cleared the content version instead, the one repair
  // that leaves neither the old nor the new content.
  void check_reopened(const Path& root, std::size_t k, bool assets_given_up = false) {
    SCOPED_TRACE("interrupted at step " + std::to_string(k) + " (" + trace_[k] + ")");
    if (assets_given_up) {
      test::expect_reopens_cleanly(root, std::nullopt);
      auto state = read_state(root);
      ASSERT_TRUE(state);
      EXPECT_EQ(state->asset_version, std::nullopt);
      EXPECT_EQ(state->current_build, new_.fields.current_build);
    } else {
      test::expect_reopens_cleanly(root, k >= switch_at_ ? new_ : old_);
    }
  }

  // A fresh copy of the starting install.
  Path fresh(TempDir& d) {
    const Path root = d / "root";
    test::copy_tree(template_root_, root);
    return root;
  }

  TempDir template_dir_;
  Path template_root_;
  InstallSnapshot old_, new_;
  std::vector<std::string> trace_;
  std::size_t switch_at_ = 0;
  std::size_t switched_ = 0;
};

TEST_P(CrashSweep, ProcessEndsAtEveryStep) {
  const Scenario& sc = GetParam();
  for (std::size_t k = 0; k < trace_.size(); ++k) {
    TempDir d;
    const Path root = fresh(d);
    ASSERT_TRUE(test::crash_at_step(k, [&](std::shared_ptr<StepHook> hook) { (void)run(sc, root, std::move(hook)); }))
        << "the run did not end at step " << k;
    check_reopened(root, k);
    if (HasFailure()) return;
  }
}

TEST_P(CrashSweep, StepFailsOnceOrFromThenOn) {
  const Scenario& sc = GetParam();
  struct Mode {
    const char* name;
    bool from;
    int err;
    InstallError (*expected)(const std::string& step, const Path& root);
  };
  const std::vector<Mode> modes = {
      {"EIO once", false, EIO,
       [](const std::string& step, const Path& root) {
         return InstallError::io_error(step, root, IoError::from_errno(EIO));
       }},
      {"ENOSPC once", false, ENOSPC,
       [](const std::string&, const Path& root) { return InstallError::disk_full(root); }},
      {"EROFS once", false, EROFS,
       [](const std::string&, const Path& root) { return InstallError::not_writable(root); }},
      {"EIO from k on", true, EIO,
       [](const std::string& step, const Path& root) {
         return InstallError::io_error(step, root, IoError::from_errno(EIO));
       }},
  };
  for (const Mode& mode : modes) {
    for (std::size_t k = 0; k < trace_.size(); ++k) {
      SCOPED_TRACE(std::string(mode.name) + " at step " + std::to_string(k) + " (" + trace_[k] + ")");
      TempDir d;
      const Path root = fresh(d);
      auto hook = mode.from ? FaultHook::fail_from(k, mode.err) : FaultHook::fail_once(k, mode.err);
      Outcome o = run(sc, root, hook);
      const auto seen = hook->trace();
      ASSERT_GT(seen.size(), k);
      EXPECT_TRUE(std::equal(trace_.begin(), trace_.begin() + static_cast<long>(k) + 1, seen.begin()));
      if (!o.result) {
        // The error names the step that failed (with fail-from-k, the last
        // step tried: a repair after the first failure may fail too).
        const std::string& failed = mode.from ? seen.back() : trace_[k];
        EXPECT_EQ(o.result.error(), mode.expected(failed, root)) << o.result.error().text();
      } else if (sc.op) {
        // Only what follows the switch may be retried later in silence.
        EXPECT_GT(k, switched_) << "a failure before the switch must be reported";
      }
      bool given_up = false;
      if (o.store) {
        given_up = o.store->recovery() && o.store->recovery()->kind == InstallRecovery::Kind::AssetsIncomplete;
        EXPECT_TRUE(!given_up || !sc.op);
        auto disk = read_state(root);
        ASSERT_TRUE(disk);
        EXPECT_EQ(*disk, o.store->state()) << "memory and disk differ";
      }
      o.store.reset();
      check_reopened(root, k, given_up);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashSweep, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// The sweep reaches every step the store itself reports.
TEST(CrashSweepCoverage, EveryStoreStepIsSwept) {
  std::set<std::string> seen;
  for (const Scenario& sc : scenarios()) {
    TempDir t;
    const Path tmpl = t / "root";
    fs::create_directories(tmpl);
    sc.setup(tmpl);
    TempDir d;
    const Path root = d / "root";
    test::copy_tree(tmpl, root);
    auto hook = FaultHook::recorder();
    ASSERT_TRUE(run(sc, root, hook).result);
    for (const auto& s : hook->trace()) seen.insert(s);
  }
  for (const char* step : {"atomic.temp_written", "atomic.renamed", "commit.staged_synced", "commit.build_placed",
                           "commit.switched", "commit.file_placed", "commit.files_placed", "retire.moved"})
    EXPECT_TRUE(seen.contains(step)) << step;
}

}  // namespace
}  // namespace ov
