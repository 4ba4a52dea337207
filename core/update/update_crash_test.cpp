// The update run interrupted at every named step: the process ends at once
// at step k (as a power cut would leave it), the install is reopened, the
// update is planned and run again, and the result must be the new install.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fault_hook.h"
#include "forked_test_host.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "test_release.h"
#include "update/repair.h"
#include "update/update.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

std::string fill(std::size_t n, char c) { return std::string(n, c); }

ReleaseSpec release(std::uint32_t build, std::uint64_t v, char a) {
  ReleaseSpec s;
  s.build = build;
  s.sequence = v;
  s.asset_version = v;
  s.client["game"] = fmt::format("#!/bin/sh\necho build {}\n", build);
  s.content.packs = {{"base.pack", {{"a", fill(10, a)}, {"b", fill(200, 'b')}, {"c", fill(300, 'c'), true}}}};
  s.music = {{"theme.ogg", fmt::format("theme {}", v)}};
  return s;
}

class CrashSweep : public ::testing::Test {
 protected:
  InstallStore open(const fs::path& root) {
    auto s = open_install(root);
    if (!s) ADD_FAILURE() << s.error().text();
    return std::move(*s);
  }

  // The plan of an update, or of a repair of the client build alone.
  UpdatePlan plan_for(const Release& rel, const InstallStore& store, bool repair) {
    if (!repair) {
      auto p = plan_update(rel.manifest, store, host_.client());
      if (!p) ADD_FAILURE() << p.error().text();
      return std::move(*p);
    }
    RepairProgress progress;
    std::uint64_t examined = 0;
    const FileRef& archive = rel.manifest.platforms.at(std::string(kOwnPlatform)).client;
    UpdateWork work = new_update_work(rel.manifest, store.state());
    work.client = plan_repair(rel.manifest.build, archive, store, progress, examined);
    return finish_update_plan(PlanKind::Update, store.root(), std::move(work));
  }

  void install(const Release& rel, const fs::path& root) {
    InstallStore store = open(root);
    NullProgress quiet;
    auto r = run_update(plan_for(rel, store, false), host_.client(), store, quiet);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Fetches what the plan needs into the downloads folder and stops there,
  // so that the runs in child processes need no network.
  void predownload(const Release& rel, const fs::path& root, bool repair) {
    InstallStore store = open(root);
    UpdatePlan plan = plan_for(rel, store, repair);
    store.set_hook(FaultHook::fail_once(0, EIO));
    NullProgress quiet;
    auto r = run_update(plan, host_.client(), store, quiet);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, UpdateError::Kind::Install) << r.error().text();
  }

  // Runs the sweep from the prepared template; `expect` is the install the
  // update must end in.
  void sweep(const Release& rel, bool repair, const std::string& expect) {
    // How many steps one uninterrupted run passes.
    const fs::path probe = tmp_.path() / "probe";
    copy_tree(tmpl_, probe);
    std::size_t steps = 0;
    {
      InstallStore store = open(probe);
      UpdatePlan plan = plan_for(rel, store, repair);
      auto hook = FaultHook::recorder();
      store.set_hook(hook);
      NullProgress quiet;
      auto r = run_update(plan, host_.client(), store, quiet);
      ASSERT_TRUE(r) << r.error().text();
      steps = hook->trace().size();
      ASSERT_EQ(describe_install(probe), expect);
    }
    ASSERT_GT(steps, 8u);
    for (std::size_t k = 0; k < steps; ++k) {
      SCOPED_TRACE(fmt::format("crash at step {}", k));
      const fs::path root = tmp_.path() / fmt::format("k{}", k);
      copy_tree(tmpl_, root);
      ChildEnd end = run_in_child(fmt::format("updating, ended at step {}", k), [&] {
        auto s = open_install(root);
        if (!s) ::_exit(2);
        UpdatePlan plan = plan_for(rel, *s, repair);
        s->set_hook(FaultHook::exit_at(k));
        NullProgress quiet;
        (void)run_update(plan, host_.client(), *s, quiet);
        ::_exit(3);  // the hook should have ended the process
      });
      ASSERT_TRUE(end.exited);
      ASSERT_EQ(end.status, kCrashStatus);

      InstallStore store = open(root);
      UpdatePlan plan = plan_for(rel, store, repair);
      NullProgress quiet;
      auto r = run_update(plan, host_.client(), store, quiet);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(describe_install(root), expect);
      EXPECT_FALSE(fs::exists(root / "staging" / "files"));
      fs::remove_all(root);
    }
  }

  TempDir tmp_;
  // In a process of its own: the sweeps fork, and fork only alone.
  ForkedTestHost host_;
  fs::path tmpl_ = tmp_.path() / "template";
};

// A step that fails (rather than a crash) ends the run with the old install
// before the commit's switch and with the new one after it: a failure after
// the switch is finished at once, or reported as unfinished and finished by
// the next opening.
TEST_F(CrashSweep, FailedStepsEndInTheOldOrTheNewInstall) {
  auto v1 = host_.publish(release(1, 1, 'a'));
  install(v1, tmpl_);
  const std::string old_install = describe_install(tmpl_);
  const ReleaseSpec spec2 = release(2, 2, 'A');
  auto v2 = host_.publish(spec2);
  predownload(v2, tmpl_, false);
  const std::string new_install = describe_release(spec2);

  std::vector<std::string> trace;
  {
    const fs::path probe = tmp_.path() / "probe";
    copy_tree(tmpl_, probe);
    InstallStore store = open(probe);
    UpdatePlan plan = plan_for(v2, store, false);
    auto hook = FaultHook::recorder();
    store.set_hook(hook);
    NullProgress quiet;
    ASSERT_TRUE(run_update(plan, host_.client(), store, quiet));
    trace = hook->trace();
  }
  std::size_t placed = 0;
  while (placed < trace.size() && trace[placed] != "commit.build_placed") ++placed;
  std::size_t switched = placed;
  while (switched < trace.size() && trace[switched] != "atomic.renamed") ++switched;
  ASSERT_LT(switched, trace.size());

  for (std::size_t k = 0; k < trace.size(); ++k) {
    for (bool once : {true, false}) {
      SCOPED_TRACE(fmt::format("{} at step {} ({})", once ? "fail once" : "fail from", k, trace[k]));
      const fs::path root = tmp_.path() / "run";
      fs::remove_all(root);
      copy_tree(tmpl_, root);
      {
        InstallStore store = open(root);
        UpdatePlan plan = plan_for(v2, store, false);
        store.set_hook(once ? FaultHook::fail_once(k, EIO) : FaultHook::fail_from(k, EIO));
        NullProgress quiet;
        auto r = run_update(plan, host_.client(), store, quiet);
        const bool last_step = trace[k] == "update.committed";
        if (k < switched) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().kind, UpdateError::Kind::Install) << r.error().text();
          EXPECT_EQ(describe_install(root), old_install);
        } else if (once && !last_step) {
          EXPECT_TRUE(r) << r.error().text();
          EXPECT_EQ(describe_install(root), new_install);
        } else {
          // Unfinished when the second try had files left to place; when the
          // failed step was the last save of the placing, only the run's own
          // last step is left to fail.
          ASSERT_FALSE(r);
          if (r.error().kind == UpdateError::Kind::Install) {
            EXPECT_NE(r.error().text().find("update.committed"), std::string::npos) << r.error().text();
          } else {
            EXPECT_FALSE(last_step);
            EXPECT_EQ(r.error().kind, UpdateError::Kind::CouldNotFinish) << r.error().text();
          }
        }
      }
      if (k >= switched) {
        open(root);
        EXPECT_EQ(describe_install(root), new_install);
      }
    }
  }
}

TEST_F(CrashSweep, NewBuildWithPatchedContentAndMusic) {
  auto v1 = host_.publish(release(1, 1, 'a'));
  install(v1, tmpl_);
  const ReleaseSpec spec2 = release(2, 2, 'A');
  auto v2 = host_.publish(spec2);
  predownload(v2, tmpl_, false);
  sweep(v2, false, describe_release(spec2));
}

TEST_F(CrashSweep, MendedClientFiles) {
  const ReleaseSpec desc = release(1, 1, 'a');
  auto v1 = host_.publish(desc);
  install(v1, tmpl_);
  write_file(build_dir(tmpl_, 1) / "game", "#!/bin/sh\necho damaged\n");
  ASSERT_NE(describe_install(tmpl_), describe_release(desc));
  predownload(v1, tmpl_, true);
  sweep(v1, true, describe_release(desc));
}

}  // namespace
}  // namespace ov::test
