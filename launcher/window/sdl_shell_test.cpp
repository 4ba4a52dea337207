#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "bounded_wait.h"
#include "window/presenter.h"
#include "window/shell.h"
#include "xvfb_fixture.h"

namespace ov {
namespace {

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
  void open(XvfbSession::WindowManager manager = XvfbSession::WindowManager::Openbox) {
    deadline_.emplace("an SDL shell test on a private X server to finish", std::chrono::seconds(120));
    auto x = XvfbSession::start(std::chrono::seconds(15), manager);
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    driver_.emplace("SDL_VIDEODRIVER", nullptr);
    display_.emplace("DISPLAY", x_->display().c_str());
    auto shell = create_sdl_shell();
    ASSERT_TRUE(shell) << shell.error().text();
    shell_ = std::move(*shell);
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
