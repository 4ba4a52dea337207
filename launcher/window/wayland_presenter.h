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
// With the rest of the window's Wayland glue below, the only file that
// speaks the Wayland protocol, and the only one that loads libwayland-client
// (at run time, as SDL does): until load_wayland_client() has succeeded,
// the glue does nothing and answers "no". SDL stays in sdl_shell.cpp.
// Main thread only: the thread that runs the window's event loop, which is
// the one that reads the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "window/shell.h"

struct wl_display;
struct wl_surface;

namespace ov {

// libwayland-client with every function and interface the glue uses,
// loaded once; the error names the library or what it lacks.
ov::expected<void, ShellError> load_wayland_client();

// How long a compositor that has not answered yet is waited for at start:
// as long as a player waits for a window to come up. One still coming up with
// the desktop (an autostart entry), or on a loaded machine, answers late.
inline constexpr std::chrono::milliseconds kWaylandStartLimit = std::chrono::seconds(30);

// Why the window could not open on the Wayland display `display` (named as
// WAYLAND_DISPLAY names it), asked before SDL connects on a connection of
// its own: libwayland-client missing or too old, no compositor there, one
// that did not answer within `limit`, or one that offers no seat, on which
// SDL's Wayland driver crashes while it starts. None when the window can
// open there. A compositor silent for the present's limit (2 s) is logged
// as waited for. A SIGINT or SIGTERM meanwhile ends the launcher as at any
// other moment: it keeps their default action.
std::optional<std::string> wayland_display_unusable(const std::string& display,
                                                    std::chrono::milliseconds limit = kWaylandStartLimit);

// Opens `file` the way libwayland-client is opened, takes everything, and
// lets it go again: for the tests of a library that is missing or
// incomplete.
ov::expected<void, ShellError> probe_wayland_client(const char* file);

class WaylandPresenter {
 public:
  // Finds the compositor's shared memory. The display and the surface stay
  // the window's, which must outlive the presenter. `frame_shown` runs when
  // the compositor says it has shown a frame; it runs while SDL reads the
  // connection (the frame callback is on SDL's queue, so that the event
  // loop's own wait wakes for it), on the loop's thread.
  static ov::expected<std::unique_ptr<WaylandPresenter>, ShellError> create(wl_display* display, wl_surface* surface,
                                                                            std::function<void()> frame_shown);
  ~WaylandPresenter();
  WaylandPresenter(const WaylandPresenter&) = delete;
  WaylandPresenter& operator=(const WaylandPresenter&) = delete;

  // Asks for the compositor's next frame callback with the coming commit,
  // unless one asked for before has not come yet.
  void request_frame();
  // While the compositor has not shown the last frame, the instant a frame
  // may still go: a compositor sends no frame callback for a window it does
  // not show (minimised, on no output), and painting for it would be lost
  // work, but a compositor that forgot one must not freeze the window.
  std::optional<std::chrono::steady_clock::time_point> next_frame_at() const;

  // The first commit is made to fail at the compositor, for tests.
  void refuse_first_commit();

  // The size of the buffers from now on, in pixels. Buffers of another size
  // are dropped as soon as the compositor gives them back.
  ov::expected<void, ShellError> set_size(PixelSize size);
  // A buffer of the set size that the compositor does not hold, as 0x00RRGGBB
  // pixels in row order. Its old content is whatever frame it held before.
  ov::expected<std::span<std::uint32_t>, ShellError> buffer();
  // Attaches the buffer last handed out (with none handed out since the
  // last present, the buffer presented last, so that frame shows again),
  // damages the whole surface and commits. The first present returns only once the compositor has
  // answered after it (within a limit), so a window the compositor refused
  // is never reported shown.
  ov::expected<void, ShellError> present();

 private:
  struct State;
  explicit WaylandPresenter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Names the window's toplevel (an xdg_toplevel) for the compositor, which
// matches it to the desktop entry by this id, and says that it keeps its
// size (logical units): tiling compositors otherwise stretch it to a tile.
// SDL takes another name only from an environment variable, which would
// leak into the game's, and tells no size for a window that is not
// resizable.
void describe_wayland_toplevel(wl_display* display, void* xdg_toplevel, const std::string& app_id,
                               PixelSize fixed_size);

// Raises the window with an activation token the desktop handed out; false
// when the compositor offers no activation (or did not answer in time).
bool activate_wayland_surface(wl_display* display, wl_surface* surface, std::string_view token);

// Whether the compositor answers a round trip within the limit. One that is
// stopped would hold SDL's own teardown, which waits without one, for ever.
bool wayland_answers_within(wl_display* display, std::chrono::milliseconds limit);

// Why the connection to the compositor broke, in words; none while it works.
std::optional<std::string> wayland_connection_error(wl_display* display);

}  // namespace ov
