// The display the window opens on, with real servers: a compositor that
// offers no seat (weston's headless back end) beside an X server and alone,
// a named X display where no server answers, and no display at all. The
// preview program stands in for the launcher: the same window shell, and
// its error as the launcher's last line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "program_run.h"
#include "temp_dir.h"
#include "wayland_fixture.h"
#include "xvfb_fixture.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This process's environment less everything that names a display, with
// `given` added.
EnvPairs environment_with(const EnvPairs& given) {
  EnvPairs env;
  for (auto& [name, value] : current_environment())
    if (name != "DISPLAY" && !name.starts_with("WAYLAND_") && name != "XDG_RUNTIME_DIR" && name != "SDL_VIDEODRIVER")
      env.emplace_back(name, value);
  env.insert(env.end(), given.begin(), given.end());
  return env;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The preview run to its end, within a limit; its status, none when it
// was ended by a signal (SIGSEGV, as SDL on a compositor without a seat) or
// outlasted the limit.
struct Outcome {
  std::optional<int> status;
  std::string err;
};
Outcome run_preview(const EnvPairs& env, const std::vector<std::string>& args = {}) {
  test::ProgramRun run;
  run.start(OV_WINDOW_PREVIEW, args, env);
  Outcome outcome;
  outcome.status = run.wait_for_exit(60s);
  outcome.err = run.stderr_text();
  return outcome;
}

constexpr std::string_view kRefused = "launcher: the window system refused: ";

class NoSeat : public testing::Test {
 protected:
  void SetUp() override {
    auto started = HeadlessWeston::start();
    ASSERT_TRUE(started) << started.error();
    weston_ = std::move(*started);
  }
  std::string no_seat() const {
    return fmt::format("the Wayland display {} cannot be used: it offers no seat, so no keyboard or pointer",
                       weston_->socket());
  }
  std::unique_ptr<HeadlessWeston> weston_;
};

// SDL's Wayland driver dies of a null input on a compositor without a seat
// (status 139 and not a word): asked for Wayland first, the window opens on
// the X server there instead, and says why.
TEST_F(NoSeat, TheWindowOpensOnX11Instead) {
  auto x = XvfbSession::start();
  ASSERT_TRUE(x) << x.error();
  EnvPairs given = weston_->client_variables();
  given.emplace_back("DISPLAY", (*x)->display());
  given.emplace_back("SDL_VIDEODRIVER", "wayland,x11");
  const Outcome outcome = run_preview(environment_with(given), {"--exit-after", "1000"});
  EXPECT_EQ(outcome.status, 0) << outcome.err << weston_->log();
  EXPECT_NE(outcome.err.find(fmt::format("info on x11, since {}", no_seat())), std::string::npos) << outcome.err;
}

// Alone, it is a window that cannot open, with the reason in one line and
// status 1.
TEST_F(NoSeat, AloneItIsAReasonNotACrash) {
  const Outcome outcome = run_preview(environment_with(weston_->client_variables()));
  EXPECT_EQ(outcome.status, 1) << outcome.err << weston_->log();
  EXPECT_EQ(lines_of(outcome.err), std::vector<std::string>{fmt::format("{}no X11 display (DISPLAY is not set), and {}",
                                                                        kRefused, no_seat())});
}

// With no display, the one line says what was tried; nothing else speaks
// (libwayland-client's complaint about XDG_RUNTIME_DIR came of trying a
// Wayland display nobody named).
TEST(NoDisplay, TheReasonNamesWhatWasTried) {
  test::TempDir runtime("ov-runtime");
  const std::string display = unserved_x_display();
  struct Case {
    const char* what;
    EnvPairs given;
    std::string reason;
  };
  const Case cases[] = {
      {"nothing named",
       {},
       "no X11 display (DISPLAY is not set), and no Wayland display (neither WAYLAND_DISPLAY nor XDG_RUNTIME_DIR is "
       "set)"},
      {"an X display with no server",
       {{"DISPLAY", display}, {"XDG_RUNTIME_DIR", runtime.path().string()}},
       fmt::format("no X11 display at {}, and no Wayland display (WAYLAND_DISPLAY is not set, and {} has no "
                   "wayland-0)",
                   display, runtime.path().string())},
      {"a Wayland display with no runtime folder",
       {{"WAYLAND_DISPLAY", "wayland-0"}},
       "no X11 display (DISPLAY is not set), and no Wayland display at wayland-0 (XDG_RUNTIME_DIR is not set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run_preview(environment_with(c.given));
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(lines_of(outcome.err), std::vector<std::string>{fmt::format("{}{}", kRefused, c.reason)});
  }
}

}  // namespace
}  // namespace ov
