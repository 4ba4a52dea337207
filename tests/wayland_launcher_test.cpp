// The whole launcher on Wayland, under a private weston and no X display:
// what a player's run leaves in its log when the compositor is lost under
// its window. The log is what a player sends when asking for help.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher_process.h"
#include "wayland_fixture.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WaylandLauncher, LosingTheCompositorEndsTheRunWithTheReasonInTheLog) {
  auto weston = WaylandSession::start();
  ASSERT_TRUE(weston) << weston.error();
  ScratchDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "streams");
  // A dialog that only says it was shown: the real one would look for the
  // compositor that is gone.
  fs::create_directories(tmp / "tools");
  write_text_file(tmp / "tools" / "zenity", "#!/bin/sh\nexit 0\n");
  fs::permissions(tmp / "tools" / "zenity", fs::perms::owner_all);
  std::string path = (tmp / "tools").string();
  for (const auto& [name, value] : bare_environment())
    if (name == "PATH") path += ":" + value;
  const EnvList env = with(bare_environment(), {{"HOME", (tmp / "home").string()},
                                                {"XDG_DATA_HOME", (tmp / "data").string()},
                                                {"PATH", path},
                                                {"WAYLAND_DISPLAY", (*weston)->socket()},
                                                {"XDG_RUNTIME_DIR", (*weston)->runtime_dir().string()}});
  LauncherProcess run(OV_LAUNCHER_PATH, {}, env, tmp / "streams", "lost");
  const fs::path log_path = tmp / "data" / "ovclient" / "logs" / "launcher.log";
  // No release answers: the launcher settles at "no-host" and idles there.
  ASSERT_TRUE(eventually(
      [&] { return read_whole_file(log_path).find("state: no-host") != std::string::npos || run.ended(); }, 90s))
      << run.err();
  ASSERT_FALSE(run.ended()) << run.err();
  ASSERT_TRUE(eventually(
      [&] {
        const auto picture = (*weston)->picture();
        const auto box = picture ? WaylandSession::foreground(*picture) : std::nullopt;
        return box && box->width == 860 && box->height == 540;
      },
      15s))
      << "no window of 860 x 540 on the output";
  (*weston)->end_compositor();

  const ProgramEnd end = run.wait(30s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.code, 1) << end.err;
  const std::string reason = "the window system refused: lost the connection to the Wayland compositor: ";
  EXPECT_NE(end.err.find("\nlauncher: " + reason), std::string::npos) << end.err;
  const std::string log = read_whole_file(log_path);
  EXPECT_NE(log.find(" warn ending on an error: " + reason), std::string::npos)
      << "the log does not say why the run ended:\n"
      << log;
  EXPECT_EQ(log.find("stopped with work still running"), std::string::npos) << log;
}

}  // namespace
}  // namespace ov::test
