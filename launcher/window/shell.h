// What the window code needs of a window system, and nothing more: an event
// loop on the main thread with one handler, a proxy other threads post
// through, one undecorated window and a software frame buffer for it.
// sdl_shell.cpp is the one back end (and the only file that includes SDL);
// tests drive the runner and the presenter through a fake shell.
//
// Threads: everything here is called on the thread that runs the loop,
// except EventLoopProxy::post, which any thread may call at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace ov {

struct ShellError {
  enum class Kind {
    NoDisplay,   // no display could be opened; the detail says what was tried
    Refused,     // the window system refused an operation
    NotInPress,  // a move was asked for outside the press that may start one
  };
  Kind kind = Kind::Refused;
  std::string detail;  // the window system's own words, or what was refused

  static ShellError no_display(std::string d) { return {Kind::NoDisplay, std::move(d)}; }
  static ShellError refused(std::string d) { return {Kind::Refused, std::move(d)}; }
  static ShellError not_in_press() { return {Kind::NotInPress, {}}; }

  std::string text() const;
  bool operator==(const ShellError&) const = default;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// How the launcher's one window is made. The inner size is in logical units;
// the shell multiplies it by the display's scale.
struct WindowSpec {
  std::string title;
  PixelSize inner_size;
  bool resizable = false;
  bool decorations = false;
  // 64 x 64 straight RGBA, or empty for no icon.
  std::vector<std::uint8_t> icon_rgba;
  std::uint32_t icon_size = 0;
  std::string x11_class;
  std::string x11_instance;
  std::string wayland_app_id;
};

enum class PointerCursor { Arrow, Hand };

// Something another thread hands to the loop; the window code decides what.
struct PostedEvent {
  virtual ~PostedEvent() = default;
};

// The sending side of the loop. Cheap to copy; every copy posts to the same
// loop. Once the loop has ended (or before it could take events), post hands
// the event back instead of losing it silently.
class EventLoopProxy {
 public:
  // What a back end does with an accepted event; false when it could not
  // queue it (the event is then handed back).
  using Deliver = std::function<bool(std::unique_ptr<PostedEvent>&)>;

  EventLoopProxy() = default;
  explicit EventLoopProxy(Deliver deliver);

  // Nothing when the loop took the event; else the event itself.
  std::unique_ptr<PostedEvent> post(std::unique_ptr<PostedEvent> event) const;

  // Called by the loop when it ends: every later post is handed back.
  void close() const;
  bool closed() const;

 private:
  struct Shared {
    std::mutex mutex;
    bool closed = false;
    Deliver deliver;
  };
  std::shared_ptr<Shared> shared_;
};

// Events of the loop, in the words of the window code.
struct ShellEvent {
  struct Resumed {};      // the loop started: create the window now
  struct AboutToWait {};  // every pending event was handled; the loop sleeps next
  struct Exiting {};      // the loop is ending
  struct CloseRequested {};
  struct Resized {};
  struct ScaleChanged {};
  struct RedrawRequested {};
  struct PointerMoved {
    double x = 0;  // window pixels
    double y = 0;
  };
  struct PointerLeft {};
  struct Wheel {
    enum class Unit { Lines, Pixels };
    Unit unit = Unit::Lines;
    double dy = 0;  // positive: turned up (away from the player)
  };
  struct LeftButton {
    bool pressed = false;
  };
  struct EscapePressed {};
  // The window system asks, before it delivers a left press at this point,
  // whether the press moves the window. Answer by setting `moves`; the query
  // must change nothing. When the answer is yes, no press event follows.
  struct MoveQuery {
    double x = 0;
    double y = 0;
    bool* moves = nullptr;
  };
  struct Posted {
    std::unique_ptr<PostedEvent> event;
  };

  using Kind = std::variant<Resumed, AboutToWait, Exiting, CloseRequested, Resized, ScaleChanged, RedrawRequested,
                            PointerMoved, PointerLeft, Wheel, LeftButton, EscapePressed, MoveQuery, Posted>;
  Kind kind;
};

// The presenting surface of a window: a buffer of 0x00RRGGBB pixels in row
// order without padding, shown as a whole by present().
class FrameSurface {
 public:
  virtual ~FrameSurface() = default;
  virtual ov::expected<void, ShellError> set_size(PixelSize size) = 0;
  virtual ov::expected<std::span<std::uint32_t>, ShellError> buffer() = 0;
  // With no buffer() taken since the last present, shows that frame again:
  // the surface keeps it, so the window need not keep a copy of its own.
  virtual ov::expected<void, ShellError> present() = 0;
};

// The one window. Dropping the last handle closes it.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual PixelSize inner_size() const = 0;  // physical pixels
  // False when the window system cannot tell.
  virtual bool minimised() const = 0;
  virtual void minimise() = 0;
  virtual void unminimise() = 0;
  // Asks the window manager to focus the window. On Wayland only a token
  // the desktop handed out may raise it; empty for none, and then the
  // compositor may refuse.
  virtual void focus(std::string_view activation_token) = 0;
  virtual void set_cursor(PointerCursor shape) = 0;
  // A move by the pointer, from the press being handled.
  virtual ov::expected<void, ShellError> start_move() = 0;
  // Called just before each present.
  virtual void pre_present() = 0;
  // The instant before which no frame should be presented, because the
  // compositor has not yet shown the last one (a hidden window's may never
  // be); none when a frame may go now. The loop is woken once that changes.
  virtual std::optional<std::chrono::steady_clock::time_point> next_frame_at() const { return std::nullopt; }
  // The surface holds a handle of the window, so it may outlive this one.
  virtual ov::expected<std::unique_ptr<FrameSurface>, ShellError> create_surface() = 0;
};

class WindowShell {
 public:
  using Handler = std::function<void(ShellEvent&)>;

  virtual ~WindowShell() = default;
  // Runs the loop on this thread until exit() was asked; then closes the
  // proxy and returns. An error only when the loop itself failed.
  virtual ov::expected<void, ShellError> run(const Handler& handler) = 0;
  virtual void exit() = 0;
  // Wakes the loop at that instant unless something else woke it first. Only
  // holds for the coming sleep: ask again at every AboutToWait. Of several
  // asked for one sleep, the earliest holds.
  virtual void wake_at(std::chrono::steady_clock::time_point when) = 0;
  virtual EventLoopProxy proxy() = 0;
  virtual ov::expected<std::shared_ptr<ShellWindow>, ShellError> create_window(const WindowSpec& desc) = 0;
};

// The display's scale factor from the X resource Xft.dpi: dpi / 96, and 1
// when the value is absent, no number, or below 96.
double scale_of_xft_dpi(std::optional<std::string_view> dpi);

// A logical size at a scale, rounded to whole pixels. A scale that would make
// a side larger than a frame can be is cut back, so the window keeps its
// shape.
PixelSize scaled_inner_size(PixelSize logical, double scale);

// The window's size at the display's scale as far as it fits the display's
// usable area: the scale comes down to the largest at which the logical size
// still fits there, but never below 1. A window that outgrows its screen
// hides the buttons it is used by, so without a known area there is no
// scaling at all.
PixelSize fitted_inner_size(PixelSize logical, double scale, std::optional<PixelSize> area);

// Faults the window tests put into the shell, where the outside world
// cannot be made to fail on cue. A normal run has none.
struct ShellFaults {
  // The loader that keeps GL off a Wayland window cannot be loaded.
  bool gl_workaround_fails = false;
  // The compositor refuses the first frame's commit (a protocol error).
  bool first_commit_refused = false;
  // A Wayland compositor's answer at start is waited for this long instead
  // (kWaylandStartLimit), so a test of one that never answers is short.
  std::optional<std::chrono::milliseconds> wayland_start_limit;
};

// Connects to the display: X11 first, then Wayland. SDL_VIDEODRIVER in the
// environment still wins (tests use "offscreen"); no display is an error,
// never a silent off-screen window.
ov::expected<std::unique_ptr<WindowShell>, ShellError> create_sdl_shell(const ShellFaults& faults = {});

}  // namespace ov
