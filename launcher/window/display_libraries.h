// Which display SDL opens, and why none did. SDL tries the drivers of its
// list in turn, and each one it tries costs: a static SDL opens the libraries
// of its X11 and Wayland drivers itself at run time, and libwayland-client
// prints its own complaint about XDG_RUNTIME_DIR to standard error when no
// Wayland display was ever named. Some tries are worse: SDL's Wayland driver
// on a machine without libxkbcommon or libwayland-cursor goes on and calls
// the functions it never found, and on a compositor that offers no seat
// (weston's headless back end, some remote and kiosk sessions) it reaches a
// null input while it starts; both end the process inside SDL_Init. And when
// SDL's list runs out, all it says is "x11,wayland not available".
//
// So the drivers are tried here one at a time: each display system only
// where a display of it is named or present, with all its libraries, and a
// display it can use; the reason for each one that was passed over is kept,
// and when none opens, the error says in one line what was tried.
//
// No SDL here: the caller gives the drivers' libraries, how to open one, how
// to look at a display, and how to have SDL try a driver.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace ov {

// A driver and the libraries SDL opens for it that it cannot do without,
// under the names SDL opens them by.
struct DriverLibraries {
  std::string_view driver;  // SDL's name for it, in lower case
  std::vector<const char*> files;
};

// The variables that name the displays, null where unset.
struct DisplayNames {
  const char* x11 = nullptr;             // DISPLAY
  const char* wayland = nullptr;         // WAYLAND_DISPLAY
  const char* wayland_socket = nullptr;  // WAYLAND_SOCKET: a connection handed over
  const char* runtime_dir = nullptr;     // XDG_RUNTIME_DIR
  static DisplayNames from_environment();
};

// What opening a display asks of the machine and of SDL. Each is called
// only for the driver about to be tried, so a display system that is not
// tried has none of its libraries opened and is never connected to.
struct DisplayProbes {
  // Whether a library file can be opened (a file that opens stays open).
  std::function<bool(const char*)> opens;
  // Whether a path is a socket.
  std::function<bool(const std::string&)> is_socket;
  // Why the display system's client library or the display itself cannot
  // serve the window, in words; none when they can. `display` is DISPLAY's
  // value, or the Wayland display's name as WAYLAND_DISPLAY gives it
  // ("wayland-0" where only that socket is there), or empty for a Wayland
  // connection handed over in WAYLAND_SOCKET.
  std::function<std::optional<std::string>(std::string_view driver, const std::string& display)> unusable;
  // SDL tries the one driver: none when it took it, else SDL's words.
  std::function<std::optional<std::string>(std::string_view driver)> start;
};

struct OpenedDisplay {
  std::string driver;  // the driver SDL took, as its list names it
  // Why the drivers before it were passed over, those whose display was
  // named or there; empty when none was (a display system never named, as
  // X11 without DISPLAY, is no news).
  std::string passed_over;
};

// Opens the first display of SDL's list (comma-separated, whatever the case,
// as SDL reads it; `every_driver` in that order when it is empty) that can
// serve the window, trying each driver on its own and each only once. X11
// is tried only where DISPLAY names a display; Wayland only where
// WAYLAND_DISPLAY or WAYLAND_SOCKET names one or XDG_RUNTIME_DIR holds the
// socket wayland-0, as libwayland-client would find it; either only with
// every library in `needs` for it and nothing `unusable` about it. When
// none opens, the error names for each driver what was tried and why it
// failed, in one line: "no X11 display at :99, and no Wayland display
// (WAYLAND_DISPLAY is not set, and /run/user/1000 has no wayland-0)".
ov::expected<OpenedDisplay, std::string> open_first_display(std::string_view drivers,
                                                            std::span<const std::string_view> every_driver,
                                                            std::span<const DriverLibraries> needs,
                                                            const DisplayNames& names, const DisplayProbes& probes);

}  // namespace ov
