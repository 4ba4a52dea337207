#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace ov
