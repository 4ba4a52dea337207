// Which of SDL's video drivers SDL is let try. A static SDL opens the
// libraries of its X11 and Wayland drivers itself at run time, but makes
// sure only that the first of each has all it takes: its Wayland driver on
// a machine without libxkbcommon or libwayland-cursor goes on and calls the
// functions it never found, and the process dies inside SDL_Init. So before
// SDL starts, a driver with a library that cannot be opened is taken out of
// the list SDL is given, and what was missing is kept for the error that
// follows when no other driver finds a display.
//
// No SDL here: the caller gives the drivers' libraries and how to open one.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// Whether SDL's comma-separated list of drivers names `driver` (in lower
// case), whatever the case, as SDL compares the names.
bool lists_driver(std::string_view drivers, std::string_view driver);

// A driver and the libraries SDL opens for it that it cannot do without,
// under the names SDL opens them by.
struct DriverLibraries {
  std::string_view driver;  // SDL's name for it, in lower case
  std::vector<const char*> files;
};

struct DriverChoice {
  // The list to give SDL: the one asked for, less the drivers taken out.
  std::string drivers;
  // Why drivers were taken out ("wayland: libxkbcommon.so.0 is missing");
  // empty when none was, and `drivers` is then the list asked for.
  std::string missing;

  // Every driver asked for was taken out: SDL has nothing left to try (an
  // empty list would mean all of its drivers to it).
  bool none_left() const { return drivers.empty() && !missing.empty(); }
};

// `drivers` is SDL's list as it would read it, where an empty one means
// `every_driver` in that order; `opens` says whether a library file can be
// opened. Only the libraries of drivers in the list are opened, each once.
DriverChoice drivers_with_their_libraries(std::string_view drivers, std::span<const std::string_view> every_driver,
                                          std::span<const DriverLibraries> needs,
                                          const std::function<bool(const char*)>& opens);

}  // namespace ov
