// A private X server for the window tests: Xvfb on a display number it
// picks itself (":N", a 24-bit screen of 1280x800 unless asked otherwise)
// with openbox as its window manager. Both are started by this fixture,
// waited for with a limit, and stopped by their own pids when it is dropped,
// so no test relies on a DISPLAY in the environment, and no two sessions,
// in this program or another, ever share a server.
// They are also killed when the thread that started the session ends, so
// that a test program killed outright leaves no server behind: start a
// session from a thread that outlives it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/expected.h"
#include "launch/process.h"

namespace ov {

// The server's one screen, in pixels.
struct XvfbScreen {
  int width = 1280;
  int height = 800;
};

class XvfbSession {
 public:
  // Without one, a test can play the window manager itself.
  enum class WindowManager { Openbox, Absent };
  // The reason in words when Xvfb or openbox is missing, ends, or does not
  // come up within the limit.
  static ov::expected<std::unique_ptr<XvfbSession>, std::string> start(
      std::chrono::milliseconds limit = std::chrono::seconds(15), WindowManager manager = WindowManager::Openbox,
      XvfbScreen screen = {});
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // The process environment with DISPLAY set to this server and no
  // WAYLAND_DISPLAY, for the programs a test starts.
  EnvPairs environment() const;
  // On a session without a window manager: takes its place and never answers
  // a map request, as one that is still starting can, until the result is
  // dropped. Nothing when the server refuses.
  std::shared_ptr<void> ignore_map_requests() const;
  // Sends an event to a window id nobody holds, from a connection of its own,
  // and waits for the server's answer: the error it draws goes to whatever X
  // error handler the process has.
  void send_to_a_gone_window() const;
  // Puts the text in the root window's RESOURCE_MANAGER, where clients that
  // connect from now on read the X resources (as `xrdb -load` does).
  bool set_resources(const std::string& text) const;
  // Ends the X server (and so the window manager) by its pid, as a session
  // ending under a running client does; waits for it with a limit.
  void end_server();
  // Runs a command line through /bin/sh with that environment and returns
  // its standard output; none when it fails or outlasts the limit.
  std::optional<std::string> run(const std::string& shell_command,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  XvfbSession() = default;
  std::string display_;
  ChildProcess server_;
  ChildProcess window_manager_;
};

// ":99", or the next X display number that no server answers at (neither
// its socket in /tmp/.X11-unix nor the abstract one Xvfb listens on too):
// for the tests of a display named where nothing is.
std::string unserved_x_display();

}  // namespace ov
