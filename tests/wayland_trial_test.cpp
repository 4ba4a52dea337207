// A self-update's trial run on Wayland: the new launcher, started as the
// trial with a private weston and no X display, proves itself by presenting
// its first frame there, and confirms the update before it goes on as the
// player's launcher.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launch/selfupdate.h"
#include "launcher_process.h"
#include "wayland_fixture.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Close button at the design canvas coordinates (the window opens at
// 860 x 540, output scale 1).
constexpr int kCloseX = 806, kCloseY = 44;

TEST(WaylandTrialRun, ConfirmsTheUpdateOnceItsFirstFrameIsShown) {
  auto weston = WaylandSession::start();
  ASSERT_TRUE(weston) << weston.error();
  ScratchDir tmp;
  const fs::path target = tmp / "app" / "launcher";
  fs::create_directories(target.parent_path());
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "streams");
  write_text_file(target, "the launcher being replaced");
  write_text_file(target.string() + ".new", "the launcher the trial proves");
  const auto old_hash = hash_file_hex(target), new_hash = hash_file_hex(target.string() + ".new");
  ASSERT_TRUE(old_hash && new_hash);
  selfupdate::State state;
  state.trial = selfupdate::TrialRecord{"the-token", *old_hash, *new_hash, false};
  ASSERT_TRUE(write_update_state(state, target));

  const EnvList env =
      with(with(bare_environment(), {{"HOME", (tmp / "home").string()}, {"XDG_DATA_HOME", (tmp / "data").string()}}),
           (*weston)->client_variables());
  LauncherProcess trial(OV_LAUNCHER_PATH, {"--self-update-trial", "the-token", "--self-update-target", target.string()},
                        env, tmp / "streams", "trial");
  const fs::path log = tmp / "data" / "ovclient" / "logs" / "launcher.log";
  const std::string confirmed = "new launcher confirmed at " + target.string();
  const bool logged =
      eventually([&] { return read_whole_file(log).find(confirmed) != std::string::npos || trial.ended(); }, 60s);
  ASSERT_TRUE(logged && read_whole_file(log).find(confirmed) != std::string::npos)
      << (trial.ended() ? "the trial ended: " : "") << trial.err() << read_whole_file(log);
  EXPECT_EQ(read_whole_file(target), "the launcher the trial proves");

  // It goes on as the player's launcher: its window closes from its button.
  std::optional<OutputBox> box;
  ASSERT_TRUE(eventually(
      [&] {
        const auto picture = (*weston)->picture();
        box = picture ? WaylandSession::foreground(*picture) : std::nullopt;
        return box && box->width == 860 && box->height == 540;
      },
      15s))
      << "no window of 860 x 540 on the output";
  ASSERT_TRUE((*weston)->click(box->x + kCloseX, box->y + kCloseY));
  const ProgramEnd end = trial.wait(30s);
  EXPECT_EQ(end.code, 0) << end.err;
}

}  // namespace
}  // namespace ov::test
