#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "bounded_wait.h"
#include "snapshot/render.h"
#include "window/presenter.h"
#include "window/preview_scenes_for_test.h"
#include "window/shell.h"
#include "window/window_app.h"
#include "xvfb_fixture.h"

namespace ov {
namespace {

// A size as a pair, which a failure prints by its numbers.
std::pair<std::uint32_t, std::uint32_t> sides(PixelSize size) { return {size.width, size.height}; }

struct Numbered : PostedEvent {
  explicit Numbered(int n) : n(n) {}
  int n;
};

TEST(EventLoopProxy, EveryEventIsEitherDeliveredOrHandedBackWhileTheLoopCloses) {
  std::mutex mutex;
  std::vector<int> delivered;
  EventLoopProxy proxy([&](std::unique_ptr<PostedEvent>& e) {
    std::lock_guard lock(mutex);
    delivered.push_back(static_cast<Numbered&>(*e).n);
    e.reset();
    return true;
  });
  std::atomic<int> handed_back{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        if (proxy.post(std::make_unique<Numbered>(t * 1000 + i))) ++handed_back;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  proxy.close();
  for (auto& p : posters) p.join();
  EXPECT_EQ(delivered.size() + handed_back, 2000u);
  auto back = proxy.post(std::make_unique<Numbered>(7));
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<Numbered&>(*back).n, 7);
}

TEST(EventLoopProxy, AnEventTheBackEndCannotQueueComesBack) {
  EventLoopProxy proxy([](std::unique_ptr<PostedEvent>&) { return false; });
  EXPECT_TRUE(proxy.post(std::make_unique<Numbered>(1)));
  EXPECT_TRUE(EventLoopProxy{}.post(std::make_unique<Numbered>(2)));
}

TEST(XftDpi, GivesTheDisplaysScaleFactor) {
  const std::pair<std::optional<std::string_view>, double> cases[] = {
      {std::nullopt, 1.0}, {"96", 1.0}, {"192", 2.0}, {"144.0", 1.5}, {" 120\t", 1.25}, {"72", 1.0},  {"0", 1.0},
      {"-192", 1.0},       {"", 1.0},   {"dpi", 1.0}, {"192x", 1.0},  {"inf", 1.0},     {"nan", 1.0}, {"1e400", 1.0},
  };
  for (const auto& [dpi, scale] : cases) EXPECT_EQ(scale_of_xft_dpi(dpi), scale) << dpi.value_or("(absent)");
}

TEST(XftDpi, TheWindowSizeFollowsTheScaleButNeverOutgrowsAFrame) {
  const PixelSize logical{860, 540};
  EXPECT_EQ(scaled_inner_size(logical, 1.0), logical);
  EXPECT_EQ(scaled_inner_size(logical, 2.0), (PixelSize{1720, 1080}));
  EXPECT_EQ(scaled_inner_size(logical, 1.25), (PixelSize{1075, 675}));
  EXPECT_EQ(scaled_inner_size(logical, 0.5), logical);
  EXPECT_EQ(scaled_inner_size(logical, 1000.0), (PixelSize{16384, 10288}));
}

// The display's scale is kept as far as the window fits the usable area: a
// laptop screen at 150 %, a panel taking height off it, an area narrower than
// the window's shape, a dpi far beyond any screen, and the cases that leave
// the logical size.
TEST(XftDpi, TheWindowSizeComesDownToTheDisplaysUsableArea) {
  const PixelSize logical{860, 540};
  struct Case {
    double scale;
    std::optional<PixelSize> area;
    PixelSize size;
  };
  const Case cases[] = {
      {2.0, PixelSize{1920, 1200}, {1720, 1080}},         // the scale fits
      {2.0, PixelSize{1720, 1080}, {1720, 1080}},         // exactly
      {1.5, PixelSize{1366, 768}, {1223, 768}},           // the height limits: 768 / 540
      {1.5, PixelSize{1366, 728}, {1159, 728}},           // less a 40-pixel panel
      {2.0, PixelSize{1280, 1024}, {1280, 804}},          // the width limits: 1280 / 860
      {100.0, PixelSize{1920, 1080}, {1720, 1080}},       // Xft.dpi 9600
      {1000.0, PixelSize{40000, 30000}, {16384, 10288}},  // still no larger than a frame
      {1.0, PixelSize{3840, 2160}, logical},              // never above the display's scale
      {1.5, PixelSize{800, 600}, logical},                // never below 1
      {1.5, PixelSize{0, 0}, logical},                    // an empty area
      {1.25, std::nullopt, logical},                      // no area known: no scaling
  };
  for (const auto& [scale, area, size] : cases)
    EXPECT_EQ(sides(fitted_inner_size(logical, scale, area)), sides(size))
        << "scale " << scale << " in " << (area ? fmt::format("{} x {}", area->width, area->height) : "no area");
}

// At a dpi beyond every area, on any area the logical size fits, the window
// takes the area's full width or height and passes neither, whatever the
// rounding.
TEST(XftDpi, AFittedWindowFillsTheAreaOnOneSideAndPassesNeither) {
  const PixelSize logical{860, 540};
  int wrong = 0;
  for (std::uint32_t width = 860; width < 2600; ++width)
    for (std::uint32_t height = 540; height < 1700; height += 3) {
      const PixelSize size = fitted_inner_size(logical, 1000.0, PixelSize{width, height});
      const bool fits = size.width <= width && size.height <= height;
      const bool fills = size.width == width || size.height == height;
      if ((!fits || !fills) && wrong++ == 0)
        ADD_FAILURE() << fmt::format("{} x {} in {} x {}", size.width, size.height, width, height);
    }
  EXPECT_EQ(wrong, 0);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SdlShell, NoDisplayIsAnErrorNotAnOffscreenWindow) {
  char runtime[] = "/tmp/ov-no-wayland-XXXXXX";
  ASSERT_TRUE(::mkdtemp(runtime));
  ScopedEnv driver("SDL_VIDEODRIVER", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  auto shell = create_sdl_shell();
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().kind, ShellError::Kind::NoDisplay);
  ::rmdir(runtime);
}

// Runs a loop on the offscreen driver: it resumes, creates and presents a
// window, takes an event posted from another thread, and ends; afterwards
// posts come back.
TEST(SdlShell, OffscreenLoopTakesPostedEventsUntilItEnds) {
  ScopedEnv driver("SDL_VIDEODRIVER", "offscreen");
  auto shell = create_sdl_shell();
  ASSERT_TRUE(shell) << shell.error().text();
  EventLoopProxy proxy = (*shell)->proxy();
  std::shared_ptr<ShellWindow> window;
  std::vector<int> seen;
  std::thread poster;
  bool presented = false;
  auto outcome = (*shell)->run([&](ShellEvent& event) {
    if (std::holds_alternative<ShellEvent::Resumed>(event.kind)) {
      auto made = (*shell)->create_window(launcher_window_spec(std::nullopt));
      ASSERT_TRUE(made) << made.error().text();
      window = *made;
      EXPECT_EQ(window->inner_size(), (PixelSize{860, 540}));
      auto surface = window->create_surface();
      ASSERT_TRUE(surface) << surface.error().text();
      Presenter presenter{std::move(*surface), {}};
      RgbaImage frame(860, 540);
      auto shown = present_frame(presenter, frame);
      EXPECT_TRUE(shown) << shown.error().text();
      presented = bool(shown);
      poster = std::thread([proxy] { EXPECT_FALSE(proxy.post(std::make_unique<Numbered>(42))); });
    } else if (auto* posted = std::get_if<ShellEvent::Posted>(&event.kind)) {
      seen.push_back(static_cast<Numbered&>(*posted->event).n);
      (*shell)->exit();
    } else if (std::holds_alternative<ShellEvent::AboutToWait>(event.kind)) {
      // A limit, so a lost event fails the test instead of hanging it.
      (*shell)->wake_at(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
  });
  poster.join();
  EXPECT_TRUE(outcome);
  EXPECT_TRUE(presented);
  EXPECT_EQ(seen, std::vector<int>{42});
  EXPECT_TRUE(proxy.post(std::make_unique<Numbered>(43)));
}

TEST(SdlShell, WakesTheLoopAtTheAskedInstant) {
  ScopedEnv driver("SDL_VIDEODRIVER", "offscreen");
  auto shell = create_sdl_shell();
  ASSERT_TRUE(shell) << shell.error().text();
  const auto start = std::chrono::steady_clock::now();
  int waits = 0;
  auto outcome = (*shell)->run([&](ShellEvent& event) {
    if (!std::holds_alternative<ShellEvent::AboutToWait>(event.kind)) return;
    if (++waits == 2) return (*shell)->exit();
    (*shell)->wake_at(start + std::chrono::milliseconds(100));
  });
  EXPECT_TRUE(outcome);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// A private X server and an SDL shell on it, the environment pointing there
// for the test's length. The shell goes before the server. SDL's loop and
// its calls into Xlib cannot be interrupted, so the whole test has a limit.
class SdlShellOnX : public ::testing::Test {
 protected:
  // With resources, they are in place before the shell connects.
  void open(XvfbSession::WindowManager manager = XvfbSession::WindowManager::Openbox, const std::string& resources = {},
            XvfbScreen screen = {}) {
    shell_.reset();  // before the server it may be on
    deadline_.emplace("an SDL shell test on a private X server to finish", std::chrono::seconds(120));
    auto x = XvfbSession::start(std::chrono::seconds(15), manager, screen);
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    if (!resources.empty()) {
      ASSERT_TRUE(x_->set_resources(resources));
    }
    driver_.emplace("SDL_VIDEODRIVER", nullptr);
    display_.emplace("DISPLAY", x_->display().c_str());
    auto shell = create_sdl_shell();
    ASSERT_TRUE(shell) << shell.error().text();
    shell_ = std::move(*shell);
  }

  // The window run on the shell (which it takes) with a painter that counts
  // its frames and answers with the given scene; every command sent.
  struct Ran {
    std::optional<WindowError> error;
    std::vector<ui::Command::Kind> commands;
    std::vector<PixelSize> frames;
  };
  Ran run_window_on_x(RunOptions options, Scene scene = {}) {
    static Skin skin = load_default_skin();
    auto [sender, receiver] = CommandChannel::make();
    Ran ran;
    UiModel model = new_ui_model(Language::En);
    model.state = EngineState::ready();  // so Start acts
    refresh_view(model);
    auto outcome = run_window(std::move(shell_), std::move(model), load_skin(skin.art), std::move(sender), options,
                              [&](Skin&, const PaintContext&, RgbaView frame) {
                                ran.frames.push_back({frame.width, frame.height});
                                return scene;
                              });
    if (!outcome) ran.error = outcome.error();
    for (const auto& c : receiver.drain()) ran.commands.push_back(c.kind);
    return ran;
  }

  std::optional<test::ScopeDeadline> deadline_;
  std::unique_ptr<XvfbSession> x_;
  std::optional<ScopedEnv> driver_, display_;
  std::unique_ptr<WindowShell> shell_;
};

TEST_F(SdlShellOnX, TheWindowIsUndecoratedWithTheLaunchersClassAndSize) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::optional<std::string> wm_class, geometry;
  auto outcome = shell_->run([&](ShellEvent& event) {
    if (!std::holds_alternative<ShellEvent::Resumed>(event.kind)) return;
    auto window = shell_->create_window(launcher_window_spec(std::nullopt));
    ASSERT_TRUE(window) << window.error().text();
    wm_class = x_->run("xprop -id $(xdotool search --classname ovclient | head -n1) WM_CLASS");
    geometry = x_->run("xdotool getwindowgeometry $(xdotool search --classname ovclient | head -n1)");
    shell_->exit();
  });
  EXPECT_TRUE(outcome);
  ASSERT_TRUE(wm_class);
  EXPECT_NE(wm_class->find("\"ovclient\", \"ovclient\""), std::string::npos) << *wm_class;
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("Geometry: 860x540"), std::string::npos) << *geometry;
}

// On X11 the window is mapped without SDL's own wait, and still the window's
// creation itself paints and presents the first frame: a run limit of 0 shows
// it before closing, and the fail-surface switch fails only after it.
TEST_F(SdlShellOnX, TheFirstFramePaintedAtCreationReachesTheWindow) {
  using Kind = ui::Command::Kind;
  ASSERT_NO_FATAL_FAILURE(open());
  const Ran limited = run_window_on_x({RunLimit(0), false});
  EXPECT_FALSE(limited.error) << limited.error->text();
  EXPECT_EQ(limited.commands, (std::vector<Kind>{Kind::FirstFrame, Kind::Close}));
  ASSERT_FALSE(limited.frames.empty());
  EXPECT_EQ(limited.frames.front(), (PixelSize{860, 540}));

  auto shell = create_sdl_shell();
  ASSERT_TRUE(shell) << shell.error().text();
  shell_ = std::move(*shell);
  const Ran failed = run_window_on_x({std::nullopt, true});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "could not show the window: requested by --fail-surface");
  EXPECT_EQ(failed.frames.size(), 1u);
  EXPECT_EQ(failed.commands, std::vector<Kind>{});
}

// The shell under test, with a picture of the window taken as the X server
// holds it right after the window's creation, before any other event is
// handled, into `picture`; the loop then ends.
class PictureAfterCreation final : public WindowShell {
 public:
  PictureAfterCreation(std::unique_ptr<WindowShell> shell, XvfbSession& x, std::optional<std::string>& picture)
      : shell_(std::move(shell)), x_(x), picture_(picture) {}

  ov::expected<void, ShellError> run(const Handler& handler) override {
    return shell_->run([&](ShellEvent& event) {
      const bool resumed = std::holds_alternative<ShellEvent::Resumed>(event.kind);
      handler(event);
      if (!resumed) return;
      picture_ = x_.run("import -window $(xdotool search --classname ovclient | head -n1) -depth 8 ppm:-");
      shell_->exit();
    });
  }
  void exit() override { shell_->exit(); }
  void wake_at(std::chrono::steady_clock::time_point when) override { shell_->wake_at(when); }
  EventLoopProxy proxy() override { return shell_->proxy(); }
  ov::expected<std::shared_ptr<ShellWindow>, ShellError> create_window(const WindowSpec& desc) override {
    return shell_->create_window(desc);
  }

 private:
  std::unique_ptr<WindowShell> shell_;
  XvfbSession& x_;
  std::optional<std::string>& picture_;
};

// The first frame is painted once, ahead, while the window is made, and it
// is what the window shows from its first map: the snapshot of the same
// model.
TEST_F(SdlShellOnX, TheFirstFrameShownIsTheSnapshotPaintedOnceAhead) {
  ASSERT_NO_FATAL_FAILURE(open());
  const UiModel model = test::model_of("ready");
  std::atomic<int> paints{0};
  const FramePainter counted = [&](Skin& skin, const PaintContext& context, RgbaView frame) {
    ++paints;
    return build_and_paint(skin, context, frame);
  };
  FirstPaint first = FirstPaint::start(
      model, [] { return load_default_skin(); }, kLauncherWindowSize, counted);
  std::optional<std::string> picture;
  auto [sender, receiver] = CommandChannel::make();
  const auto outcome = run_window(std::make_unique<PictureAfterCreation>(std::move(shell_), *x_, picture),
                                  std::move(first), std::move(sender), {}, counted);
  EXPECT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(paints, 1);
  ASSERT_TRUE(picture);
  Skin skin = load_default_skin();
  const auto snapshot = render_scene(skin, model, 1.0F);
  ASSERT_TRUE(snapshot);
  const std::vector<std::uint32_t> shown = test::ppm_pixels(*picture);
  const std::vector<std::uint32_t> expected = test::presented_pixels(*snapshot);
  EXPECT_EQ(shown.size(), expected.size());
  EXPECT_TRUE(shown == expected) << test::first_difference(shown, expected, snapshot->width);
}

// The display's scale is Xft.dpi / 96 as far as the window still fits the
// screen: the window opens at that size, on the screen, the frame is painted
// at it, and a click lands on the canvas point the scale puts under it.
TEST_F(SdlShellOnX, XftDpiScalesTheWindowTheFrameAndTheClicksWithinTheScreen) {
  using Kind = ui::Command::Kind;
  struct Case {
    const char* what;
    XvfbScreen screen;
    std::string resources;
    PixelSize window;
    // Window pixels over the canvas points of Start (400, 300) and Close
    // (800, 40) at the window's scale; they hit nothing at scale 1, nor at
    // the display's own scale where the window had to come down from it.
    std::pair<int, int> start, close;
  };
  const Case cases[] = {
      {"Xft.dpi 192 on a screen the doubled window fits",
       {1920, 1200},
       "Xft.dpi:\t192\n",
       {1720, 1080},
       {800, 600},
       {1600, 80}},
      {"Xft.dpi 144 on a screen 768 pixels high: scale 768 / 540",
       {1366, 768},
       "Xft.dpi:\t144\n",
       {1223, 768},
       {569, 427},
       {1138, 57}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open(XvfbSession::WindowManager::Openbox, c.resources, c.screen));
    Scene scene;
    scene.hit_regions = {{HitCircle{400, 300, 10}, HitKind::Start, 0, true},
                         {HitCircle{800, 40, 10}, HitKind::Close, 0, true}};
    std::optional<std::string> geometry;
    std::thread player([&] {
      std::string id;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           id.empty() && std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        if (auto out = x_->run("xdotool search --onlyvisible --classname ovclient | head -n1"))
          id = out->substr(0, out->find('\n'));
      if (id.empty()) return;
      geometry = x_->run("xdotool getwindowgeometry " + id);
      x_->run(fmt::format("xdotool mousemove --window {} {} {} sleep 0.2 click 1 sleep 0.2", id, c.start.first,
                          c.start.second));
      x_->run(fmt::format("xdotool mousemove --window {} {} {} sleep 0.2 click 1", id, c.close.first, c.close.second));
    });
    // A limit, so a lost click fails the test instead of hanging it. The limit
    // sends Close as well: only a run that ended before it shows the click
    // on Close landed.
    const auto limit = std::chrono::seconds(30);
    const auto started = std::chrono::steady_clock::now();
    const Ran ran = run_window_on_x({RunLimit(limit), false}, scene);
    const auto ran_for = std::chrono::steady_clock::now() - started;
    player.join();
    EXPECT_FALSE(ran.error) << ran.error->text();
    EXPECT_LT(ran_for, limit);
    ASSERT_TRUE(geometry);
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    ASSERT_EQ(
        std::sscanf(geometry->c_str(), "Window %*s Position: %d,%d %*s %*s Geometry: %ux%u", &x, &y, &width, &height),
        4)
        << *geometry;
    EXPECT_EQ(sides({width, height}), sides(c.window)) << *geometry;
    EXPECT_TRUE(x >= 0 && y >= 0 && x + static_cast<int>(width) <= c.screen.width &&
                y + static_cast<int>(height) <= c.screen.height)
        << *geometry;
    ASSERT_FALSE(ran.frames.empty());
    for (const PixelSize& frame : ran.frames)
      if (frame != c.window) {
        ADD_FAILURE() << "a frame of " << frame.width << " x " << frame.height;
        break;
      }
    EXPECT_EQ(ran.commands, (std::vector<Kind>{Kind::FirstFrame, Kind::Start, Kind::Close}));
  }
}

// On X11 the loop waits on the connection itself: an event posted from
// another thread ends a wait long before its limit, and a wait that nothing
// ends lasts until the asked instant without spinning on the way.
TEST_F(SdlShellOnX, APostEndsTheWaitAndOtherwiseTheInstantDoes) {
  using Clock = std::chrono::steady_clock;
  ASSERT_NO_FATAL_FAILURE(open());
  EventLoopProxy proxy = shell_->proxy();
  std::shared_ptr<ShellWindow> window;
  std::thread poster;
  std::atomic<Clock::time_point> posted_at{};
  std::optional<Clock::duration> taken_after;
  std::optional<Clock::time_point> asked;
  int waits_until_asked = 0;
  Clock::time_point ended{};
  auto outcome = shell_->run([&](ShellEvent& event) {
    if (std::holds_alternative<ShellEvent::Resumed>(event.kind)) {
      auto made = shell_->create_window(launcher_window_spec(std::nullopt));
      ASSERT_TRUE(made) << made.error().text();
      window = *made;
      // Late enough that the loop is asleep by then.
      poster = std::thread([proxy, &posted_at] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        posted_at = Clock::now();
        EXPECT_FALSE(proxy.post(std::make_unique<Numbered>(42)));
      });
    } else if (std::holds_alternative<ShellEvent::Posted>(event.kind)) {
      taken_after = Clock::now() - posted_at.load();
      asked = Clock::now() + std::chrono::milliseconds(300);
    } else if (std::holds_alternative<ShellEvent::AboutToWait>(event.kind)) {
      const auto now = Clock::now();
      if (!asked) {
        // A limit, so a lost wake-up fails the test instead of hanging it.
        shell_->wake_at(now + std::chrono::seconds(10));
      } else if (now < *asked) {
        ++waits_until_asked;
        shell_->wake_at(*asked);
      } else {
        ended = now;
        shell_->exit();
      }
    }
  });
  if (poster.joinable()) poster.join();
  EXPECT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(taken_after);
  EXPECT_LT(*taken_after, std::chrono::seconds(3));
  ASSERT_TRUE(asked);
  EXPECT_LT(ended - *asked, std::chrono::seconds(2));
  EXPECT_LE(waits_until_asked, 5);
}

// A window manager that takes the map request and never answers it, as one
// that is still starting can: the window is made all the same.
TEST_F(SdlShellOnX, AWindowManagerThatNeverMapsTheWindowDoesNotHoldItUp) {
  ASSERT_NO_FATAL_FAILURE(open(XvfbSession::WindowManager::Absent));
  auto manager = x_->ignore_map_requests();
  ASSERT_TRUE(manager);
  bool created = false;
  auto outcome = shell_->run([&](ShellEvent& event) {
    if (!std::holds_alternative<ShellEvent::Resumed>(event.kind)) return;
    created = bool(shell_->create_window(launcher_window_spec(std::nullopt)));
    shell_->exit();
  });
  EXPECT_TRUE(outcome);
  EXPECT_TRUE(created);
}

// SDL's wake-up send can reach the server after the window is gone when a
// thread posts during shutdown; Xlib's default handler would end the process.
TEST_F(SdlShellOnX, ASendToAWindowAlreadyGoneDoesNotEndTheProcess) {
  ASSERT_NO_FATAL_FAILURE(open());
  x_->send_to_a_gone_window();
  SUCCEED();
}

}  // namespace
}  // namespace ov
