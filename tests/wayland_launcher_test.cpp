// The whole launcher on Wayland, under a private compositor and no X
// display: what a player's run leaves in its log when the compositor is lost
// under its window (the log is what a player sends when asking for help),
// and a second start raising the first one's window with the desktop's
// activation token.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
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
  const EnvList env =
      with(with(bare_environment(),
                {{"HOME", (tmp / "home").string()}, {"XDG_DATA_HOME", (tmp / "data").string()}, {"PATH", path}}),
           (*weston)->client_variables());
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
        const auto box = picture ? (*weston)->foreground(*picture) : std::nullopt;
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

// A compositor raises a window only with a token the desktop handed out:
// the one it gave the second start (from a menu or a dock) in
// XDG_ACTIVATION_TOKEN. The first launcher activates its window with it,
// as its own Wayland trace shows. sway offers activation; weston does not.
TEST(WaylandLauncher, ASecondStartRaisesTheWindowWithTheDesktopsToken) {
  auto sway = WaylandSession::start(Compositor::Sway);
  ASSERT_TRUE(sway) << sway.error();
  ScratchDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "streams");
  const EnvList env =
      with(with(bare_environment(), {{"HOME", (tmp / "home").string()}, {"XDG_DATA_HOME", (tmp / "data").string()}}),
           (*sway)->client_variables());
  LauncherProcess first(OV_LAUNCHER_PATH, {}, with(env, {{"WAYLAND_DEBUG", "client"}}), tmp / "streams", "first");
  ASSERT_TRUE(eventually(
      [&] {
        const auto picture = (*sway)->picture();
        const auto box = picture ? (*sway)->foreground(*picture) : std::nullopt;
        return (box && box->width == 860 && box->height == 540) || first.ended();
      },
      30s))
      << "no window of 860 x 540 on the output";
  ASSERT_FALSE(first.ended()) << first.err().substr(0, 4000);

  LauncherProcess second(OV_LAUNCHER_PATH, {}, with(env, {{"XDG_ACTIVATION_TOKEN", "ov-test-token_42"}}),
                         tmp / "streams", "second");
  const ProgramEnd told = second.wait(30s);
  EXPECT_EQ(told.code, 0) << told.err;
  EXPECT_NE(told.err.find("already running, told it to come forward: true"), std::string::npos) << told.err;

  // The window's surface, and the surfaces the first launcher activated.
  const std::regex window_surface(R"(-> xdg_wm_base@\d+\.get_xdg_surface\(new id xdg_surface@\d+, (wl_surface@\d+)\))");
  const std::regex activated(R"re(-> xdg_activation_v1@\d+\.activate\("([^"]*)", (wl_surface@\d+)\))re");
  std::set<std::string> windows;
  std::vector<std::pair<std::string, std::string>> activations;
  const bool seen = eventually(
      [&] {
        windows.clear();
        activations.clear();
        std::istringstream lines(first.err());
        for (std::string line; std::getline(lines, line);) {
          std::smatch m;
          if (std::regex_search(line, m, window_surface)) windows.insert(m[1]);
          if (std::regex_search(line, m, activated)) activations.emplace_back(m[1], m[2]);
        }
        return !activations.empty();
      },
      15s);
  ASSERT_TRUE(seen) << "the first launcher activated nothing";
  EXPECT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations.front().first, "ov-test-token_42");
  EXPECT_TRUE(windows.contains(activations.front().second)) << activations.front().second << " is not the window";
  EXPECT_NE(read_whole_file(tmp / "data" / "ovclient" / "logs" / "launcher.log").find("asked to come forward"),
            std::string::npos);
}

}  // namespace
}  // namespace ov::test
