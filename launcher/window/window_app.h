// The running window: the state record the event handler works on, the
// handler itself (input, redraw on demand, the posted UiEvents), window
// creation with the first frame, and the runner that hands the main thread to
// the shell's loop.
//
// Everything here runs on the thread that runs the loop. Other threads reach
// the window only through the loop's proxy (post_ui_event); the window
// reaches them only through the command channel, whose sends never block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/expected.h"
#include "common/rgba_image.h"
#include "engine/commands.h"
#include "scene/scene.h"
#include "skin/skin.h"
#include "ui/model.h"
#include "ui/window_input.h"
#include "window/first_paint.h"
#include "window/presenter.h"
#include "window/shell.h"

namespace ov {

// "--exit-after" as given: any unsigned 64-bit count of milliseconds.
using RunLimit = std::chrono::duration<std::uint64_t, std::milli>;

// What the window needs from the command line.
struct RunOptions {
  // "--exit-after": the window closes itself after this long.
  std::optional<RunLimit> run_limit;
  // "--fail-surface": the first frame is painted, then the window fails.
  bool fail_surface = false;
};

struct WindowError {
  enum class Kind {
    EventLoop,  // shell: the loop itself failed, or could not be made
    Open,       // shell: the window could not be made
    Show,       // message: presenting could not be set up
  };
  Kind kind = Kind::Show;
  ShellError shell;
  std::string message;

  static WindowError event_loop(ShellError e) { return {Kind::EventLoop, std::move(e), {}}; }
  static WindowError open(ShellError e) { return {Kind::Open, std::move(e), {}}; }
  static WindowError show(std::string m) { return {Kind::Show, {}, std::move(m)}; }

  std::string text() const;
  bool operator==(const WindowError&) const = default;
};

// "the window system refused: {}", "could not open the window: {}",
// "could not show the window: {}".
std::string fmt_window_error(const WindowError& error);

// The instant a run limit ends, counted from `now`; none when it lies past
// the monotonic clock's range, where no run ever gets to.
std::optional<std::chrono::steady_clock::time_point> run_deadline(std::chrono::steady_clock::time_point now,
                                                                  RunLimit limit);

struct WindowApp {
  WindowApp(UiModel model, Skin skin, CommandChannel::Sender commands, const RunOptions& options);

  std::optional<std::pair<double, double>> pointer;  // window pixels
  Skin skin;
  CommandChannel::Sender commands;
  std::optional<Presenter> presenter;
  std::optional<WindowError> error;
  UiModel model;
  std::optional<Scene> scene;  // of the last painted frame
  // Frames are painted straight into the surface, which keeps the last one:
  // the window holds no picture of its own.
  PixelSize frame_size;  // of the last painted frame; 0 x 0 before the first
  // The surface shows the last painted frame, so presenting it again shows
  // that frame.
  bool surface_current = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<ShellWindow> window;
  bool redraw_needed = true;
  bool fail_surface = false;
  bool shown = false;
  bool first_frame_presented = false;
  bool first_frame_sent = false;
  FramePainter paint;
  // The first frame and its Scene, painted before the window existed; taken
  // by the window's creation, which copies it into the surface once instead
  // of painting the same frame again, and frees it.
  std::optional<std::pair<RgbaImage, Scene>> painted_ahead;
  // The window, or the shell's refusal, made while that frame was painted;
  // taken by the window's creation instead of making one.
  std::optional<ov::expected<std::shared_ptr<ShellWindow>, ShellError>> window_made_ahead;
};

// A UiEvent in the loop's queue.
struct PostedUiEvent final : PostedEvent {
  explicit PostedUiEvent(UiEvent e) : event(std::move(e)) {}
  UiEvent event;
};

// Posts through the loop's proxy; false (the event left as it was given)
// once the loop has ended. The form ProxyEventSink takes.
bool post_ui_event(const EventLoopProxy& proxy, UiEvent&& event);

// The one handler of every loop event.
void dispatch_app_event(WindowApp& app, WindowShell& shell, ShellEvent& event);

// The last pointer position on the design canvas; none without a position or
// before the first frame.
std::optional<CanvasPoint> window_to_canvas(const WindowApp& app);

// Creates the window once (a later resume does nothing), paints and presents
// the first frame, then reports the window shown or, with the fail-surface
// switch, fails it.
void create_window(WindowApp& app, WindowShell& shell);

// Paints and presents one frame when there is a visible window of some size
// and the compositor has shown the last one (or has been waited for long
// enough).
void redraw(WindowApp& app);

// Sends FirstFrame once per run, after the first frame that reached the
// screen of a shown window.
void report_first_frame(WindowApp& app);

// Drops the presenter and the window, then ends the loop.
void close_window(WindowApp& app, WindowShell& shell);

// Stores Show with the message (replacing any error) and closes the window.
void fail_and_close(WindowApp& app, WindowShell& shell, std::string message);

// Minimize minimises the window first, Close closes it after the send.
void dispatch_command(WindowApp& app, WindowShell& shell, const ui::Command& command);

// Runs the window until its loop ends, then drops everything it was given:
// the command sender too, so the command worker sees its channel close.
ov::expected<void, WindowError> run_window(std::unique_ptr<WindowShell> shell, UiModel model, Skin skin,
                                           CommandChannel::Sender commands, const RunOptions& options,
                                           FramePainter paint = build_and_paint);

// The same, with the model, the Skin and the first frame from the painting
// that ran while the display came up. The window is made while it still
// paints, and the painting is waited for before the window code goes on.
ov::expected<void, WindowError> run_window(std::unique_ptr<WindowShell> shell, FirstPaint first,
                                           CommandChannel::Sender commands, const RunOptions& options,
                                           FramePainter paint = build_and_paint);

}  // namespace ov
