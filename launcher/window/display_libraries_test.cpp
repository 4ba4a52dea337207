#include "window/display_libraries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "window/wayland_presenter.h"
#include "window/x11_glue.h"

namespace ov {
namespace {

using Probe = ov::expected<void, ShellError> (*)(const char*);

// Each display library from a file that is not there, from a release that
// lacks a function the window calls, from a stand-in that has every one, and
// the machine's own: a library the window cannot use is an error that names
// it and what it lacks, never a crash or a call through a null pointer.
TEST(DisplayLibraries, AMissingOrIncompleteLibraryIsAClearError) {
  struct Case {
    Probe probe;
    const char* file;
    std::string error;  // empty: the library serves
  };
  const Case cases[] = {
      {probe_xlib, "/nonexistent/libX11.so.6",
       "could not load the X11 client library /nonexistent/libX11.so.6: /nonexistent/libX11.so.6: cannot open shared "
       "object file: No such file or directory"},
      {probe_xlib, OV_OLD_DISPLAY_LIBRARIES,
       fmt::format("the X11 client library {} has no XSetIOErrorExitHandler", OV_OLD_DISPLAY_LIBRARIES)},
      {probe_xlib, OV_FAKE_DISPLAY_LIBRARIES, ""},
      {probe_xlib, "libX11.so.6", ""},
      {probe_wayland_client, "/nonexistent/libwayland-client.so.0",
       "could not load the Wayland client library /nonexistent/libwayland-client.so.0: "
       "/nonexistent/libwayland-client.so.0: cannot open shared object file: No such file or directory"},
      {probe_wayland_client, OV_OLD_DISPLAY_LIBRARIES,
       fmt::format("the Wayland client library {} has no wl_proxy_marshal_flags", OV_OLD_DISPLAY_LIBRARIES)},
      {probe_wayland_client, OV_FAKE_DISPLAY_LIBRARIES, ""},
      {probe_wayland_client, "libwayland-client.so.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto probed = c.probe(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(probed) << probed.error().text();
    } else {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error(), ShellError::refused(c.error));
    }
  }
}

// libX11 is loaded before SDL starts only when SDL may take X11, as SDL
// reads its list of drivers; on any other display system it stays unloaded.
TEST(DisplayLibraries, LibX11IsForADisplaySdlMayTakeThroughX11) {
  struct Case {
    std::string_view drivers;
    const char* display;
    bool x11;
  };
  const Case cases[] = {
      {"x11,wayland", ":0", true},     {"X11", ":0", true},
      {"wayland,x11", ":0", true},     {"", ":0", true},
      {"wayland", ":0", false},        {"offscreen", ":0", false},
      {"x11wayland", ":0", false},     {"x1,wayland", ":0", false},
      {"x11,wayland", nullptr, false}, {"x11,wayland", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sdl_may_open_x11(c.drivers, c.display), c.x11)
        << "drivers \"" << c.drivers << "\", DISPLAY " << (c.display != nullptr ? c.display : "unset");
}

// A driver with a library that cannot be opened is taken out of the list
// SDL is given, with what it lacks named; the other drivers, their order and
// an untouched list stay as asked for, and only the libraries of drivers in
// the list are ever opened.
TEST(DisplayLibraries, ADriverMissingALibraryIsLeftOutWithItsReason) {
  const std::vector<DriverLibraries> needs{
      {"x11", {"libX11.so.6", "libXext.so.6"}},
      {"wayland", {"libwayland-client.so.0", "libwayland-egl.so.1", "libwayland-cursor.so.0", "libxkbcommon.so.0"}},
  };
  const std::vector<std::string_view> every_driver{"x11", "wayland", "offscreen", "dummy"};
  struct Case {
    std::string_view drivers;
    std::set<std::string> missing;
    std::string left;    // the list given to SDL
    std::string reason;  // empty: nothing taken out
    bool none_left = false;
  };
  const Case cases[] = {
      {"x11,wayland", {}, "x11,wayland", ""},
      {"x11,wayland", {"libxkbcommon.so.0"}, "x11", "wayland: libxkbcommon.so.0 is missing"},
      {"Wayland,x11",
       {"libwayland-cursor.so.0", "libxkbcommon.so.0"},
       "x11",
       "wayland: libwayland-cursor.so.0, libxkbcommon.so.0 are missing"},
      {"wayland,x11", {"libXext.so.6"}, "wayland", "x11: libXext.so.6 is missing"},
      {"x11,wayland",
       {"libX11.so.6", "libXext.so.6", "libwayland-egl.so.1"},
       "",
       "x11: libX11.so.6, libXext.so.6 are missing; wayland: libwayland-egl.so.1 is missing",
       true},
      {"wayland", {"libxkbcommon.so.0"}, "", "wayland: libxkbcommon.so.0 is missing", true},
      // Empty, SDL tries every driver it has: without Wayland's, all the rest.
      {"", {"libxkbcommon.so.0"}, "x11,offscreen,dummy", "wayland: libxkbcommon.so.0 is missing"},
      {"", {}, "", ""},
      {"offscreen", {"libX11.so.6", "libxkbcommon.so.0"}, "offscreen", ""},
      {"waylandx11", {"libxkbcommon.so.0"}, "waylandx11", ""},
      {"wayland,offscreen,wayland", {"libxkbcommon.so.0"}, "offscreen", "wayland: libxkbcommon.so.0 is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("drivers \"{}\", missing {}", c.drivers, fmt::join(c.missing, " ")));
    std::vector<std::string> opened;
    const DriverChoice choice = drivers_with_their_libraries(c.drivers, every_driver, needs, [&](const char* file) {
      opened.emplace_back(file);
      return !c.missing.contains(file);
    });
    EXPECT_EQ(choice.drivers, c.left);
    EXPECT_EQ(choice.missing, c.reason);
    EXPECT_EQ(choice.none_left(), c.none_left);
    for (const DriverLibraries& need : needs) {
      const auto times_opened = std::ranges::count_if(
          opened, [&](const std::string& file) { return std::ranges::find(need.files, file) != need.files.end(); });
      const bool asked = c.drivers.empty() || lists_driver(c.drivers, need.driver);
      EXPECT_EQ(static_cast<std::size_t>(times_opened), asked ? need.files.size() : 0u) << need.driver;
    }
  }
}

}  // namespace
}  // namespace ov
