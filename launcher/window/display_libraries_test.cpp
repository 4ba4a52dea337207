#include "window/display_libraries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "window/wayland_presenter.h"
#include "window/x11_glue.h"

namespace ov {
namespace {

using Probe = ov::expected<void, ShellError> (*)(const char*);

// Each display library from a file that is not there, from a release that
// lacks a function the window calls (too old, and named so), from the other
// display library in its place, from a stand-in that has every one, and the
// machine's own: a library the window cannot use is an error that names it
// and what it lacks, never a crash or a call through a null pointer.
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
       fmt::format("the X11 client library {} is too old: it has no XSetIOErrorExitHandler, which came with libX11 "
                   "1.7",
                   OV_OLD_DISPLAY_LIBRARIES)},
      // Another library altogether is not an old release.
      {probe_xlib, "libwayland-client.so.0", "the X11 client library libwayland-client.so.0 has no XSetErrorHandler"},
      {probe_xlib, OV_FAKE_DISPLAY_LIBRARIES, ""},
      {probe_xlib, "libX11.so.6", ""},
      {probe_wayland_client, "/nonexistent/libwayland-client.so.0",
       "could not load the Wayland client library /nonexistent/libwayland-client.so.0: "
       "/nonexistent/libwayland-client.so.0: cannot open shared object file: No such file or directory"},
      {probe_wayland_client, OV_OLD_DISPLAY_LIBRARIES,
       fmt::format("the Wayland client library {} is too old: it has no wl_proxy_marshal_flags, which came with "
                   "libwayland-client 1.20",
                   OV_OLD_DISPLAY_LIBRARIES)},
      {probe_wayland_client, "libX11.so.6", "the Wayland client library libX11.so.6 has no wl_display_connect"},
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

// A machine as open_first_display sees it: the library files that do not
// open, the sockets there are, what is wrong with a display system's client
// library or display, and the drivers SDL takes; and everything asked of
// it, in order.
struct Machine {
  std::set<std::string> missing{};
  std::set<std::string> sockets{};
  std::map<std::string, std::string> unusable{};  // by driver
  std::set<std::string> takes{};                  // what SDL takes; it refuses every other
  std::map<std::string, std::string> says{};      // SDL's words for a driver it refuses

  std::vector<std::string> asked{};

  DisplayProbes probes() {
    DisplayProbes p;
    p.opens = [this](const char* file) {
      asked.push_back(fmt::format("open {}", file));
      return !missing.contains(file);
    };
    p.is_socket = [this](const std::string& path) {
      asked.push_back(fmt::format("socket {}", path));
      return sockets.contains(path);
    };
    p.unusable = [this](std::string_view driver, const std::string& display) -> std::optional<std::string> {
      asked.push_back(fmt::format("probe {} \"{}\"", driver, display));
      const auto found = unusable.find(std::string(driver));
      if (found == unusable.end()) return std::nullopt;
      return found->second;
    };
    p.start = [this](std::string_view driver) -> std::optional<std::string> {
      asked.push_back(fmt::format("start {}", driver));
      if (takes.contains(std::string(driver))) return std::nullopt;
      const auto words = says.find(std::string(driver));
      return words != says.end() ? words->second : fmt::format("{} not available", driver);
    };
    return p;
  }
};

const char* const kNoSeat = "it offers no seat, so no keyboard or pointer";

// Each display system is tried only where a display of it is named or
// there, and only once its libraries and its display pass; a display system
// not tried has nothing opened or asked of it (no libX11 under
// SDL_VIDEODRIVER=wayland, no Wayland library, and so no complaint of
// libwayland's, where no Wayland display is named or present). What was
// passed over is said, in the list's order, in one line; when a display
// opens after all, only what was named and failed.
TEST(DisplayChoice, TriesOnlyTheDisplaysThereAndSaysWhyEachFailed) {
  const std::vector<DriverLibraries> needs{
      {"x11", {"libX11.so.6", "libXext.so.6"}},
      {"wayland", {"libwayland-client.so.0", "libxkbcommon.so.0"}},
  };
  const std::vector<std::string_view> every_driver{"x11", "wayland", "offscreen", "dummy"};
  const std::vector<std::string> x11_libraries{"open libX11.so.6", "open libXext.so.6"};
  const std::vector<std::string> wayland_libraries{"open libwayland-client.so.0", "open libxkbcommon.so.0"};
  const auto then = [](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const char* const run = "/run/user/1000";
  struct Case {
    const char* what;
    std::string_view drivers;
    DisplayNames names;
    Machine machine;
    std::string opened;  // the driver taken, or the error
    std::string passed_over;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"an X11 session with Xwayland: X11 first, Wayland untouched",
       "x11,wayland",
       {":0", "wayland-0", nullptr, run},
       {.takes = {"x11"}},
       "x11",
       "",
       then(x11_libraries, {"probe x11 \":0\"", "start x11"})},
      {"no server at :99 and no Wayland display",
       "x11,wayland",
       {":99", nullptr, nullptr, run},
       {},
       "no X11 display at :99, and no Wayland display (WAYLAND_DISPLAY is not set, and /run/user/1000 has no "
       "wayland-0)",
       "",
       then(x11_libraries, {"probe x11 \":99\"", "start x11", "socket /run/user/1000/wayland-0"})},
      {"nothing named at all",
       "x11,wayland",
       {},
       {},
       "no X11 display (DISPLAY is not set), and no Wayland display (neither WAYLAND_DISPLAY nor XDG_RUNTIME_DIR is "
       "set)",
       "",
       {}},
      {"SDL's words where they say more",
       "x11,wayland",
       {":0", "wayland-1", nullptr, run},
       {.says = {{"x11", "Couldn't find matching GLX visual"}, {"wayland", "Couldn't find xdg_wm_base"}}},
       "no X11 display at :0 (Couldn't find matching GLX visual), and the Wayland display wayland-1 cannot be used: "
       "Couldn't find xdg_wm_base",
       "",
       then(then(x11_libraries, {"probe x11 \":0\"", "start x11"}),
            then(wayland_libraries, {"probe wayland \"wayland-1\"", "start wayland"}))},
      {"only wayland-0 in the runtime folder",
       "x11,wayland",
       {nullptr, nullptr, nullptr, "/run/user/1000/"},
       {.sockets = {"/run/user/1000/wayland-0"}, .takes = {"wayland"}},
       "wayland",
       "",
       then({"socket /run/user/1000/wayland-0"},
            then(wayland_libraries, {"probe wayland \"wayland-0\"", "start wayland"}))},
      {"a compositor without a seat, and X11 after it",
       "wayland,x11",
       {":0", "wayland-1", nullptr, run},
       {.unusable = {{"wayland", kNoSeat}}, .takes = {"x11", "wayland"}},
       "x11",
       "the Wayland display wayland-1 cannot be used: it offers no seat, so no keyboard or pointer",
       then(then(wayland_libraries, {"probe wayland \"wayland-1\""}),
            then(x11_libraries, {"probe x11 \":0\"", "start x11"}))},
      {"a compositor without a seat alone",
       "x11,wayland",
       {nullptr, "wayland-1", nullptr, run},
       {.unusable = {{"wayland", kNoSeat}}, .takes = {"wayland"}},
       "no X11 display (DISPLAY is not set), and the Wayland display wayland-1 cannot be used: it offers no seat, so "
       "no keyboard or pointer",
       "",
       then(wayland_libraries, {"probe wayland \"wayland-1\""})},
      {"Wayland only, though DISPLAY is set",
       "wayland",
       {":0", "wayland-1", nullptr, run},
       {.takes = {"x11", "wayland"}},
       "wayland",
       "",
       then(wayland_libraries, {"probe wayland \"wayland-1\"", "start wayland"})},
      {"Wayland only, and none there",
       "wayland",
       {":0", nullptr, nullptr, run},
       {.takes = {"x11"}},
       "no Wayland display (WAYLAND_DISPLAY is not set, and /run/user/1000 has no wayland-0)",
       "",
       {"socket /run/user/1000/wayland-0"}},
      {"a display named without its runtime folder",
       "wayland",
       {nullptr, "wayland-1", nullptr, nullptr},
       {.takes = {"wayland"}},
       "no Wayland display at wayland-1 (XDG_RUNTIME_DIR is not set)",
       "",
       {}},
      {"a runtime folder that is not absolute",
       "wayland",
       {nullptr, nullptr, nullptr, "run/user"},
       {.takes = {"wayland"}},
       "no Wayland display (WAYLAND_DISPLAY is not set, and XDG_RUNTIME_DIR is not an absolute path)",
       "",
       {}},
      {"a socket named by its path needs no runtime folder",
       "wayland",
       {nullptr, "/tmp/compositor/socket", nullptr, nullptr},
       {.takes = {"wayland"}},
       "wayland",
       "",
       then(wayland_libraries, {"probe wayland \"/tmp/compositor/socket\"", "start wayland"})},
      {"a connection handed over",
       "wayland",
       {nullptr, "wayland-1", "7", nullptr},
       {.takes = {"wayland"}},
       "wayland",
       "",
       then(wayland_libraries, {"probe wayland \"\"", "start wayland"})},
      {"a Wayland library missing",
       "x11,wayland",
       {nullptr, "wayland-1", nullptr, run},
       {.missing = {"libxkbcommon.so.0"}, .takes = {"wayland"}},
       "no X11 display (DISPLAY is not set), and the Wayland display wayland-1 cannot be used: libxkbcommon.so.0 is "
       "missing",
       "",
       wayland_libraries},
      {"both X11 libraries missing, Wayland after it",
       "x11,wayland",
       {":0", "wayland-1", nullptr, run},
       {.missing = {"libX11.so.6", "libXext.so.6"}, .takes = {"x11", "wayland"}},
       "wayland",
       "the X11 display :0 cannot be used: libX11.so.6, libXext.so.6 are missing",
       then(x11_libraries, then(wayland_libraries, {"probe wayland \"wayland-1\"", "start wayland"}))},
      {"libX11 too old",
       "x11",
       {":0", nullptr, nullptr, nullptr},
       {.unusable = {{"x11", "libX11.so.6 is too old"}}, .takes = {"x11"}},
       "the X11 display :0 cannot be used: libX11.so.6 is too old",
       "",
       then(x11_libraries, {"probe x11 \":0\""})},
      {"names in any case, each tried once",
       "Wayland,X11,wayland",
       {":0", "wayland-1", nullptr, run},
       {.unusable = {{"wayland", kNoSeat}}, .takes = {"x11"}},
       "X11",
       "the Wayland display wayland-1 cannot be used: it offers no seat, so no keyboard or pointer",
       then(then(wayland_libraries, {"probe wayland \"wayland-1\""}),
            then(x11_libraries, {"probe x11 \":0\"", "start x11"}))},
      {"another driver alone opens no display library",
       "offscreen",
       {":0", "wayland-1", nullptr, run},
       {.takes = {"offscreen"}},
       "offscreen",
       "",
       {"start offscreen"}},
      {"a driver SDL does not have",
       "waylandx11,,",
       {":0", "wayland-1", nullptr, run},
       {.takes = {"x11", "wayland"}},
       "waylandx11: not available",
       "",
       {"start waylandx11"}},
      {"an empty list is SDL's every driver",
       "",
       {nullptr, nullptr, nullptr, nullptr},
       {.takes = {"offscreen"}},
       "offscreen",
       "",
       {"start offscreen"}},
      {"what was named and failed is said though another opens",
       "",
       {":99", "wayland-1", nullptr, nullptr},
       {.takes = {"offscreen"}},
       "offscreen",
       "no X11 display at :99, and no Wayland display at wayland-1 (XDG_RUNTIME_DIR is not set)",
       then(x11_libraries, {"probe x11 \":99\"", "start x11", "start offscreen"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine = c.machine;
    const auto opened = open_first_display(c.drivers, every_driver, needs, c.names, machine.probes());
    EXPECT_EQ(opened ? opened->driver : opened.error(), c.opened);
    EXPECT_EQ(opened ? opened->passed_over : "", c.passed_over);
    EXPECT_EQ(machine.asked, c.asked);
  }
}

}  // namespace
}  // namespace ov
