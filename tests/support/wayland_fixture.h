// A private Wayland compositor for the window tests, nested in a private
// Xvfb (no window manager): Debian's weston on its x11 back end, or the
// desktops' own, sway on wlroots' x11 back end and GNOME's mutter nested.
// Each draws its output into an X window; clients get the compositor's
// socket in a private runtime folder and no DISPLAY; the test drives the
// compositor's seat through that X window with xdotool and takes pictures of
// the output with `import`. The compositor is started by this fixture,
// waited for with a limit and stopped by its own pid; like the X server below
// it, it is killed when the thread that started it ends, so start a session
// from a thread that outlives it.
//
// What each compositor needs to run here:
// - sway refuses to run as root, so it runs as nobody (uid and gid 65534)
//   with a runtime folder that nobody owns; clients, as root, still connect.
//   Its config is the fixture's own: the output's mode and scale, a plain
//   background drawn by swaybg, no bar, no borders, title bars or gaps.
// - mutter runs under dbus-run-session, which does not end its child when it
//   is ended itself, so mutter is found as its child and ended by its own
//   pid first. Its settings come from a key file of the fixture's own (no
//   animations), and its background is its plain plugin's: a vignette, whose
//   dither varies by one step between frames.
// - weston with two outputs shows them as two X windows side by side.
//
// Weston and mutter draw the pointer into the output picture (weston keeps
// drawing it where it last was when the pointer leaves the X window), so they
// are given a cursor theme whose every shape is one transparent pixel; sway
// shows its cursor as the X server's, which no picture holds, and has the
// same theme too. With the pointer parked on the background, a picture holds
// nothing but the background and the clients' windows. A client's own cursor
// over its window is still drawn by weston and mutter.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/posix_io.h"
#include "launch/process.h"
#include "xvfb_fixture.h"

namespace ov {

enum class Compositor { Weston, Sway, Mutter };
// "weston", "sway", "mutter".
std::string_view compositor_name(Compositor compositor);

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

// The bounding box of the pixels within `area` that `counts` (given x and
// y) picks; none when it picks none. A template: it runs for every pixel of
// a picture, several times a second while a test waits for a frame.
template <typename Counts>
std::optional<OutputBox> box_of_pixels(const OutputBox& area, Counts counts) {
  int left = area.x + area.width, top = area.y + area.height, right = -1, bottom = -1;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      if (counts(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return std::nullopt;
  return OutputBox{left, top, right - left + 1, bottom - top + 1};
}

// The plain background of weston's and sway's outputs here, a colour no
// launcher frame has at its edges.
inline constexpr std::uint32_t kPlainBackground = 0x1fa35c;

// A picture of the whole output, 0xRRGGBB per pixel, row by row, with what
// the output shows where no window is.
struct OutputPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  // The background colour (on mutter, the colour at the output's middle).
  std::uint32_t background = kPlainBackground;
  // On mutter: the empty output, pixel for pixel, and how far (in steps of
  // any one channel) its dither lets a background pixel stray from it.
  std::shared_ptr<const std::vector<std::uint32_t>> empty;
  int tolerance = 0;

  // The pixels of a box inside the picture, row by row; empty when the box
  // reaches outside it.
  std::vector<std::uint32_t> crop(const OutputBox& box) const;
  // Whether the pixel there is the background's.
  bool background_at(int x, int y) const;
};

class WaylandSession {
 public:
  // Weston's background.
  static constexpr std::uint32_t kBackground = kPlainBackground;

  // The reason in words when Xvfb or the compositor is missing, or the
  // compositor does not come up (its socket answering, its output window
  // shown on the X server, its background painted with no cursor on it)
  // within the limit; the compositor's log is part of it. The limit is for
  // an output at scale 1, and is as many times longer as the output's scale,
  // since the start is waited for through pictures (see picture_wait).
  static ov::expected<std::unique_ptr<WaylandSession>, std::string> start(
      Compositor compositor, WaylandOutput output = {}, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Weston.
  static ov::expected<std::unique_ptr<WaylandSession>, std::string> start(
      WaylandOutput output = {}, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Weston with two outputs of 1000 × 700, output 0 at scale 1 and output 1
  // at scale 2 right of it, in the compositor and on the X screen alike.
  static ov::expected<std::unique_ptr<WaylandSession>, std::string> start_two_outputs(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  Compositor compositor() const { return compositor_; }
  int output_count() const { return static_cast<int>(outputs_.size()); }
  // Output 0 where no output is named, here and below.
  const WaylandOutput& output(int index = 0) const { return outputs_.at(index).output; }
  // The socket's name in the runtime folder, WAYLAND_DISPLAY's value.
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // The process environment with WAYLAND_DISPLAY and XDG_RUNTIME_DIR set
  // for this compositor, and no DISPLAY (nor anything else that would pick
  // another window system), for the Wayland clients a test starts; its
  // ASAN_OPTIONS ask for the slow unwinder on allocations, so a leak that
  // libwayland's frames (built without frame pointers) hide is traced to
  // the library that leaked it.
  EnvPairs environment() const;
  // Just the variables of environment() that make a client this
  // compositor's (WAYLAND_DISPLAY, XDG_RUNTIME_DIR, ASAN_OPTIONS), for a
  // test that builds a client's environment of its own.
  EnvPairs client_variables() const;
  // The X server underneath, for xdotool and import through its run().
  const XvfbSession& x() const { return *x_; }
  // The id of an output's window on that server, in decimal.
  const std::string& output_window(int index = 0) const { return outputs_.at(index).window; }
  // Where an output's window lies on the X screen: output 1 of two right of
  // output 0, every other one at the screen's origin.
  int output_left(int index = 0) const { return outputs_.at(index).left; }
  // Whatever the compositor and its helpers wrote so far, for failure texts.
  std::string log() const;
  // The compositor's own process (mutter's, not dbus-run-session's).
  pid_t compositor_pid() const;
  // Whether the compositor still runs (a stopped one does).
  bool running();
  // Kills the compositor outright by its pid, as one that crashes under its
  // clients (then, for mutter, dbus-run-session), and reaps it within a limit.
  void end_compositor();
  // SIGSTOP and SIGCONT to the compositor itself: a compositor that stalls
  // under its clients, and then goes on. A stopped one is still ended when
  // the session is.
  void stop_compositor();
  void resume_compositor();

  // The output's background: the colour every picture carries. Weston's is
  // kBackground, sway's is set to the same; mutter's is a vignette, and this
  // is the colour at its middle (each picture carries the whole).
  std::uint32_t background() const { return background_; }

  // A picture of an output at scale 2 has four times the pixels, and takes
  // `import` about twice as long (2 to 3 s a picture on two loaded cores):
  // a wait made of pictures of an output lasts the time it is given for
  // scale 1 times the output's scale.
  std::chrono::milliseconds picture_wait(std::chrono::milliseconds at_scale_one, int index = 0) const {
    return at_scale_one * output(index).scale;
  }

  // The output as it is shown now; none when import fails or its picture is
  // not of the output's size.
  std::optional<OutputPicture> picture(int index = 0) const;
  // The bounding box of the pixels that are not the picture's background
  // (which is this session's for a picture it took); none when the output
  // shows nothing else. Call it on the session or the class alike.
  static std::optional<OutputBox> foreground(const OutputPicture& picture);

  // Pointer and keys go into an output's window: the compositor makes them
  // its seat's. Coordinates are that output's pixels. Each returns whether
  // xdotool ran.
  bool move_pointer(int x, int y) const { return move_pointer_on(0, x, y); }
  bool click(int x, int y, int button = 1) const { return click_on(0, x, y, button); }
  bool key(const std::string& name) const;
  // A drag in parts, so a test can hold the button for as long as the
  // window takes to answer: the button pressed at (x, y), the pointer moved
  // by a distance, the button let go where the pointer is.
  //
  // From one output onto another: weston's x11 back end confines the X
  // pointer to the output window the button went down in, until it comes
  // up, so no single drag leaves output 0. A drag goes in two:
  //   1. press_on(0, x, y) on the window, move_pointer_by(1, 0) until the
  //      window follows (it asks for the move only once it has the press),
  //      move_pointer_on(0, output(0).width - 1, y), release(): the grab
  //      point stops at output 0's right edge, the window's part right of
  //      it is now on output 1, at its left edge (x = 0 in picture(1));
  //   2. press_on(1, x1, y1) on that part, nudge the same way,
  //      move_pointer_on(1, ...) to where it goes, release().
  // Both outputs' pixels then show it at each one's own scale.
  bool press(int x, int y, int button = 1) const { return press_on(0, x, y, button); }
  bool move_pointer_by(int dx, int dy) const;
  bool release(int button = 1) const;
  bool move_pointer_on(int index, int x, int y) const;
  bool click_on(int index, int x, int y, int button = 1) const;
  bool press_on(int index, int x, int y, int button = 1) const;
  // Where the pointer is, in output 0's pixels (its window lies at the X
  // screen's origin); none when xdotool fails.
  std::optional<std::pair<int, int>> pointer() const;
  // Puts the pointer on the background at the output's corner farthest from
  // the box (the top left one without a box), where it hovers no window and
  // shows no cursor.
  bool park_pointer(const std::optional<OutputBox>& away_from = std::nullopt) const {
    return park_pointer_on(0, away_from);
  }
  bool park_pointer_on(int index, const std::optional<OutputBox>& away_from = std::nullopt) const;

 private:
  struct Shown {
    WaylandOutput output;
    std::string window;
    int left = 0;
  };
  class Start;

  WaylandSession() = default;
  bool xdotool(const std::string& arguments) const;
  void signal_compositor(int signal);
  bool compositor_ended_within(std::chrono::milliseconds limit);
  // Ends the compositor (with SIGTERM, or SIGKILL when `outright`) and what
  // was started to run it, each within a limit.
  void stop(bool outright);

  Compositor compositor_ = Compositor::Weston;
  std::vector<Shown> outputs_;
  std::unique_ptr<XvfbSession> x_;
  std::filesystem::path dir_;  // the config, the cursor theme, the log
  std::filesystem::path runtime_dir_;
  std::string socket_ = "wayland-ov";
  std::uint32_t background_ = kBackground;
  std::shared_ptr<const std::vector<std::uint32_t>> empty_;
  int tolerance_ = 0;
  ChildProcess child_;  // weston, sway, or dbus-run-session
  // Mutter's, once found; it is not this process's child, so it is
  // signalled through this descriptor, which no reused pid can fool.
  pid_t mutter_pid_ = -1;
  UniqueFd mutter_;
  // dbus-run-session's bus, which it ends as it ends itself, without waiting.
  UniqueFd bus_;
};

// Weston on its headless back end: a compositor with an output and no seat
// (no keyboard, no pointer), as some remote and kiosk sessions are, for the
// tests of a display the window cannot use. No X server is started for it.
// Weston is started in a private runtime folder, waited for with a limit,
// and stopped by its own pid; it is killed when the thread that started it
// ends.
class HeadlessWeston {
 public:
  // The reason in words when weston is missing or its socket does not
  // answer within the limit; its log is part of it.
  static ov::expected<std::unique_ptr<HeadlessWeston>, std::string> start(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~HeadlessWeston();
  HeadlessWeston(const HeadlessWeston&) = delete;
  HeadlessWeston& operator=(const HeadlessWeston&) = delete;

  // WAYLAND_DISPLAY's value, the socket's name in the runtime folder.
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // WAYLAND_DISPLAY and XDG_RUNTIME_DIR for this compositor, for a test that
  // builds a client's environment of its own.
  EnvPairs client_variables() const;
  std::string log() const;

 private:
  HeadlessWeston() = default;

  std::filesystem::path dir_;
  std::filesystem::path runtime_dir_;
  std::string socket_ = "wayland-ov-headless";
  ChildProcess child_;
};

}  // namespace ov
