// The launcher's window on a private X server, as the whole-program tests
// drive it: the test release it talks to, where its controls are on the
// 860 x 540 design canvas (the window opens at that size), finding it once
// mapped, clicking it through xdotool, and the process behind it. Every wait
// has a limit.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher_process.h"
#include "xvfb_fixture.h"

namespace ov::test {

// The test release of one generation, serving `launcher` as its launcher
// file from `folder`, once it is ready to answer. The bootstrap port belongs
// to the machine, not to one test: another build tree's run may hold it, so
// a release that could not take it is started again until the port is free
// or the limit passes. With a pace, every download is held halfway that long;
// with a panel hold, the panel's answers start that late.
inline std::unique_ptr<LauncherProcess> serve_test_release(const std::filesystem::path& folder, int generation,
                                                           const std::filesystem::path& launcher,
                                                           const std::filesystem::path& streams,
                                                           std::chrono::milliseconds pace = {},
                                                           std::chrono::milliseconds panel_hold = {}) {
  using namespace std::chrono_literals;
  const auto port_free_by = std::chrono::steady_clock::now() + 180s;
  for (int attempt = 1;; ++attempt) {
    std::filesystem::remove(folder / "ready");
    auto server = std::make_unique<LauncherProcess>(
        OV_DEMO_RELEASE_PATH,
        std::vector<std::string>{folder.string(), "--generation", std::to_string(generation), "--launcher",
                                 launcher.string(), "--pace", std::to_string(pace.count()), "--hold-panel",
                                 std::to_string(panel_hold.count())},
        bare_environment(), streams, fmt::format("host{}-{}", generation, attempt), std::nullopt,
        WhenStarterEnds::ChildIsKilled);
    auto ready = poll_until("the test release to write its address", 60s,
                            [&] { return std::filesystem::exists(folder / "ready") || server->ended(); });
    if (!ready) throw std::runtime_error(ready.error() + ": " + server->err());
    if (!server->ended()) return server;
    const std::string err = server->err();
    if (err.find("cannot serve on") == std::string::npos || std::chrono::steady_clock::now() > port_free_by)
      throw std::runtime_error("the test release ended before it was ready: " + err);
    std::this_thread::sleep_for(500ms);
  }
}

struct Point {
  int x, y;
};
inline constexpr Point kStart{698, 440};
inline constexpr Point kClose{806, 44};
inline constexpr Point kSettings{341, 396};
inline constexpr Point kUninstallRow{262, 198};
inline constexpr Point kKeepMyFiles{262, 286};

// The launcher's window once it is mapped; empty (and a failure) when it is
// not within the limit.
inline std::string mapped_window(const XvfbSession& x, std::chrono::milliseconds limit) {
  std::string id;
  auto mapped = poll_until("the launcher's window to be mapped", limit, [&] {
    auto found = x.run("xdotool search --onlyvisible --classname ovclient");
    if (found && !found->empty()) id = found->substr(0, found->find('\n'));
    return !id.empty();
  });
  if (!mapped) ADD_FAILURE() << mapped.error();
  return id;
}

inline void click_window(const XvfbSession& x, const std::string& window, Point p) {
  ASSERT_TRUE(x.run(fmt::format("xdotool mousemove --window {} {} {} sleep 0.2 click 1 sleep 0.3", window, p.x, p.y)))
      << "xdotool failed";
}

inline pid_t window_pid(const XvfbSession& x, const std::string& window) {
  auto pid = x.run("xdotool getwindowpid " + window);
  return pid && !pid->empty() ? static_cast<pid_t>(std::stol(*pid)) : -1;
}

// Whether the process has ended; a zombie waiting for its new parent counts.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_whole_file(fmt::format("/proc/{}/stat", pid));
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

}  // namespace ov::test
