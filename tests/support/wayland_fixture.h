// A private Wayland compositor for the window tests: Debian's weston with
// its x11 back end, drawing its one output into an X window of a private
// Xvfb (no window manager). Clients get the compositor's socket in a private
// runtime folder and no DISPLAY; the test drives weston's seat through that
// X window with xdotool and takes pictures of the output with `import`.
// Weston is started by this fixture, waited for with a limit and stopped by
// its own pid; like the X server below it, it is killed when the thread that
// started it ends, so start a session from a thread that outlives it.
//
// Weston draws the pointer into the output picture and keeps drawing it
// where it last was when the pointer leaves the X window, so the desktop
// shell is given a cursor theme whose arrow is one transparent pixel: with
// the pointer parked on the background, a picture holds nothing but the
// background and the clients' windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "launch/process.h"
#include "xvfb_fixture.h"

namespace ov {

// The output in the compositor's units and its scale: its X window, and so
// every picture of it, is width × scale by height × scale pixels.
struct WaylandOutput {
  int width = 1000;
  int height = 700;
  int scale = 1;
};

// A box on the output, in pixels of its X window (which are the output's
// pixels at any scale).
struct OutputBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  bool operator==(const OutputBox&) const = default;
};

// A picture of the whole output, 0xRRGGBB per pixel, row by row.
struct OutputPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  // The pixels of a box inside the picture, row by row; empty when the box
  // reaches outside it.
  std::vector<std::uint32_t> crop(const OutputBox& box) const;
};

class WaylandSession {
 public:
  // The output's plain background, a colour no launcher frame has at its
  // edges, so a window is found as the box of pixels that differ from it.
  static constexpr std::uint32_t kBackground = 0x1fa35c;

  // The reason in words when Xvfb or weston is missing, or weston does not
  // come up (its socket answering, its output window shown on the X server,
  // its desktop shell painting the background) within the limit.
  static ov::expected<std::unique_ptr<WaylandSession>, std::string> start(
      WaylandOutput output = {}, std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  const WaylandOutput& output() const { return output_; }
  // The socket's name in the runtime folder, WAYLAND_DISPLAY's value.
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // The process environment with WAYLAND_DISPLAY and XDG_RUNTIME_DIR set
  // for this compositor, and no DISPLAY (nor anything else that would pick
  // another window system), for the Wayland clients a test starts.
  EnvPairs environment() const;
  // The X server underneath, for xdotool and import through its run().
  const XvfbSession& x() const { return *x_; }
  // The id of weston's output window on that server, in decimal.
  const std::string& output_window() const { return output_window_; }
  // Whatever weston and its helper clients wrote so far, for failure texts.
  std::string log() const;
  // Whether weston still runs.
  bool running();
  // Kills weston outright by its pid, as a compositor that crashes under
  // its clients, and reaps it within a limit.
  void end_compositor();

  // The output as it is shown now; none when import fails or its picture is
  // not of the output's size.
  std::optional<OutputPicture> picture() const;
  // The bounding box of the pixels that differ from the background; none
  // when the output shows nothing else.
  static std::optional<OutputBox> foreground(const OutputPicture& picture);

  // Pointer and keys go into the output window: weston makes them its
  // seat's. Coordinates are output pixels. Each returns whether xdotool ran.
  bool move_pointer(int x, int y) const;
  bool click(int x, int y, int button = 1) const;
  bool key(const std::string& name) const;
  // A drag in parts, so a test can hold the button for as long as the
  // window takes to answer: the button pressed at (x, y), the pointer moved
  // by a distance, the button let go where the pointer is.
  bool press(int x, int y, int button = 1) const;
  bool move_pointer_by(int dx, int dy) const;
  bool release(int button = 1) const;
  // Where the pointer is on the output; none when xdotool fails.
  std::optional<std::pair<int, int>> pointer() const;
  // Puts the pointer on the background at the output's corner farthest from
  // the box (the top left one without a box), where it hovers no window and
  // shows no cursor.
  bool park_pointer(const std::optional<OutputBox>& away_from = std::nullopt) const;

 private:
  WaylandSession() = default;
  bool xdotool(const std::string& arguments) const;

  WaylandOutput output_;
  std::unique_ptr<XvfbSession> x_;
  std::filesystem::path dir_;  // the config, the cursor theme, the log
  std::filesystem::path runtime_dir_;
  std::string socket_ = "wayland-ov";
  std::string output_window_;
  ChildProcess weston_;
};

}  // namespace ov
