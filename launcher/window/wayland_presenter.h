// Frames on a Wayland window without GL. SDL 2.26 has no software window
// surface on Wayland: it would draw the frame through GL, which on a machine
// without a GPU means Mesa's software GL (about four times the memory) and,
// at an output scale of 2, a frame blown up from half its pixels. So the
// window's own wl_surface gets shared-memory buffers of the surface's pixel
// size (SDL sets the buffer scale), filled by the painter and committed whole.
//
// The presenter keeps an event queue of its own on the window's connection,
// so what the compositor tells it (buffer releases, frame callbacks, the
// globals) is handled here, and SDL's queue and SDL's handlers never see it.
// A buffer the compositor still holds is never written into: there are two,
// a third when both are held, and past that the presenter waits a moment
// for one to come back.
//
// The only file that speaks the Wayland protocol; SDL stays in sdl_shell.cpp.
// Main thread only: the thread that runs the window's event loop, which is
// the one that reads the connection.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/expected.h"
#include "window/shell.h"

struct wl_display;
struct wl_surface;

namespace ov {

class WaylandPresenter {
 public:
  // Finds the compositor's shared memory. The display and the surface stay
  // the window's, which must outlive the presenter.
  static ov::expected<std::unique_ptr<WaylandPresenter>, ShellError> create(wl_display* display, wl_surface* surface);
  ~WaylandPresenter();
  WaylandPresenter(const WaylandPresenter&) = delete;
  WaylandPresenter& operator=(const WaylandPresenter&) = delete;

  // Asks for the compositor's next frame callback with the coming commit,
  // unless one asked for before has not come yet.
  void request_frame();

  // The size of the buffers from now on, in pixels. Buffers of another size
  // are dropped as soon as the compositor gives them back.
  ov::expected<void, ShellError> set_size(PixelSize size);
  // A buffer of the set size that the compositor does not hold, as 0x00RRGGBB
  // pixels in row order. Its old content is whatever frame it held before.
  ov::expected<std::span<std::uint32_t>, ShellError> buffer();
  // Attaches the buffer last handed out, damages the whole surface and
  // commits.
  ov::expected<void, ShellError> present();

 private:
  struct State;
  explicit WaylandPresenter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Names the window's toplevel (an xdg_toplevel) for the compositor, which
// matches it to the desktop entry by this id. SDL takes another name only
// from an environment variable, which would leak into the game's.
void set_wayland_app_id(wl_display* display, void* xdg_toplevel, const std::string& app_id);

// Why the connection to the compositor broke, in words; none while it works.
std::optional<std::string> wayland_connection_error(wl_display* display);

}  // namespace ov
