#include "window/window_app.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "child_process.h"
#include "deadline.h"
#include "window/presenter.h"

namespace ov {
namespace {

using Kind = ui::Command::Kind;

// Every buffer presented, in order.
using Presented = std::shared_ptr<std::vector<std::vector<std::uint32_t>>>;

class FakeSurface final : public FrameSurface {
 public:
  FakeSurface(std::shared_ptr<int> failing_presents, Presented presented)
      : failing_presents_(std::move(failing_presents)), presented_(std::move(presented)) {}
  ov::expected<void, ShellError> set_size(PixelSize size) override {
    pixels_.assign(std::size_t{size.width} * size.height, 0);
    return {};
  }
  ov::expected<std::span<std::uint32_t>, ShellError> buffer() override { return std::span(pixels_); }
  ov::expected<void, ShellError> present() override {
    if (*failing_presents_ > 0) {
      --*failing_presents_;
      return ov::unexpected(ShellError::refused("the server went away"));
    }
    presented_->push_back(pixels_);
    return {};
  }

 private:
  std::shared_ptr<int> failing_presents_;
  Presented presented_;
  std::vector<std::uint32_t> pixels_;
};

class FakeWindow final : public ShellWindow {
 public:
  PixelSize size{860, 540};
  bool is_minimised = false;
  int minimises = 0, unminimises = 0, focuses = 0, moves = 0, pre_presents = 0;
  std::vector<PointerCursor> cursors;
  bool fail_surface = false;
  std::shared_ptr<int> failing_presents = std::make_shared<int>(0);
  Presented presented = std::make_shared<std::vector<std::vector<std::uint32_t>>>();

  PixelSize inner_size() const override { return size; }
  bool minimised() const override { return is_minimised; }
  void minimise() override { ++minimises; }
  void unminimise() override { ++unminimises; }
  void focus(std::string_view) override { ++focuses; }
  void set_cursor(PointerCursor c) override { cursors.push_back(c); }
  ov::expected<void, ShellError> start_move() override {
    ++moves;
    return ov::unexpected(ShellError::not_in_press());
  }
  void pre_present() override { ++pre_presents; }
  ov::expected<std::unique_ptr<FrameSurface>, ShellError> create_surface() override {
    if (fail_surface) return ov::unexpected(ShellError::refused("no shared memory"));
    return std::make_unique<FakeSurface>(failing_presents, presented);
  }
};

// Plays a script of events after the resume, then lets the loop sleep until
// the handler ends it (with a limit, so a test cannot hang).
class FakeShell final : public WindowShell {
 public:
  std::vector<ShellEvent::Kind> script;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::optional<WindowSpec> desc;
  int windows_made = 0;
  bool fail_create = false;
  bool fail_loop = false;
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> wake;
  std::function<void()> before_window;
  const Handler* running = nullptr;  // the handler while run() runs

  ov::expected<void, ShellError> run(const Handler& handler) override {
    running = &handler;
    auto dispatch = [&](ShellEvent::Kind kind) {
      ShellEvent e{std::move(kind)};
      handler(e);
    };
    dispatch(ShellEvent::Resumed{});
    for (auto& kind : script)
      if (!exited) dispatch(std::move(kind));
    for (int i = 0; i < 100 && !exited; ++i) dispatch(ShellEvent::AboutToWait{});
    dispatch(ShellEvent::Exiting{});
    if (fail_loop) return ov::unexpected(ShellError::refused("the connection broke"));
    return {};
  }
  void exit() override { exited = true; }
  void wake_at(std::chrono::steady_clock::time_point when) override { wake = when; }
  EventLoopProxy proxy() override { return {}; }
  ov::expected<std::shared_ptr<ShellWindow>, ShellError> create_window(const WindowSpec& s) override {
    if (before_window) before_window();
    if (fail_create) return ov::unexpected(ShellError::refused("BadAlloc"));
    desc = s;
    ++windows_made;
    return std::static_pointer_cast<ShellWindow>(window);
  }
};

// The canvas of the fake painter: Start at the centre, Minimise at the top
// right, the news card, and the body everywhere else.
Scene fake_scene() {
  Scene scene;
  scene.hit_regions = {
      {HitCircle{430, 270, 50}, HitKind::Start, 0, true},
      {LayoutBox{0, 0, 0, 0, 800, 0, 20, 20}, HitKind::Minimise, 0, true},
      {kNewsCardBox, HitKind::NewsCard, 0, true},
      {WholeWindow{}, HitKind::WindowBody, 0, true},
  };
  auto news = std::make_shared<NewsLayout>();
  news->content_height = 300;
  scene.news = news;
  return scene;
}

Skin& shared_skin() {
  static Skin skin = load_default_skin();
  return skin;
}

struct Harness {
  FakeShell shell;
  CommandChannel::Receiver receiver;
  std::unique_ptr<WindowApp> app;
  int paints = 0;

  explicit Harness(RunOptions options = {}) {
    auto [sender, r] = CommandChannel::make();
    receiver = std::move(r);
    UiModel model = new_ui_model(Language::En);
    model.state = EngineState::ready();
    refresh_view(model);
    app = std::make_unique<WindowApp>(std::move(model), load_skin(shared_skin().art), std::move(sender), options);
    app->paint = [this](Skin&, const PaintContext&, RgbaView) {
      ++paints;
      return fake_scene();
    };
  }
  void dispatch(ShellEvent::Kind kind) {
    ShellEvent e{std::move(kind)};
    dispatch_app_event(*app, shell, e);
  }
  void sleep() { dispatch(ShellEvent::AboutToWait{}); }
  void post(UiEvent event) { dispatch(ShellEvent::Posted{std::make_unique<PostedUiEvent>(std::move(event))}); }
  void pointer(double x, double y) { dispatch(ShellEvent::PointerMoved{x, y}); }
  void click(double x, double y) {
    pointer(x, y);
    dispatch(ShellEvent::LeftButton{true});
    dispatch(ShellEvent::LeftButton{false});
  }
  std::vector<Kind> sent() {
    std::vector<Kind> kinds;
    for (const auto& c : receiver.drain()) kinds.push_back(c.kind);
    return kinds;
  }
};

TEST(CreateWindow, MakesOneWindowPaintsAndPresentsAndReportsTheFirstFrame) {
  Harness h;
  h.dispatch(ShellEvent::Resumed{});
  ASSERT_TRUE(h.shell.desc);
  EXPECT_EQ(h.shell.desc->title, "Orvalis");
  EXPECT_EQ(h.shell.desc->inner_size, (PixelSize{860, 540}));
  EXPECT_FALSE(h.shell.desc->decorations);
  EXPECT_EQ(h.shell.desc->icon_size, 64u);  // from the mascot
  EXPECT_EQ(h.paints, 1);
  EXPECT_EQ(h.shell.window->pre_presents, 1);
  EXPECT_TRUE(h.app->shown);
  EXPECT_EQ(h.sent(), std::vector<Kind>{Kind::FirstFrame});
  h.dispatch(ShellEvent::Resumed{});
  EXPECT_EQ(h.shell.windows_made, 1);
  EXPECT_EQ(h.sent(), std::vector<Kind>{});
}

TEST(CreateWindow, FailuresAreStoredAndEndTheLoop) {
  {
    Harness h;
    h.shell.fail_create = true;
    h.dispatch(ShellEvent::Resumed{});
    EXPECT_EQ(h.app->error, WindowError::open(ShellError::refused("BadAlloc")));
    EXPECT_EQ(h.app->error->text(), "could not open the window: BadAlloc");
    EXPECT_TRUE(h.shell.exited);
  }
  {
    Harness h;
    h.shell.window->fail_surface = true;
    h.dispatch(ShellEvent::Resumed{});
    EXPECT_EQ(h.app->error, WindowError::show("no shared memory"));
    EXPECT_EQ(h.shell.window.use_count(), 1);  // the window was dropped
    EXPECT_FALSE(h.app->presenter);
    EXPECT_TRUE(h.shell.exited);
    EXPECT_EQ(h.paints, 0);
  }
}

TEST(CreateWindow, TheFailSurfaceSwitchPaintsThenFailsWithoutFirstFrame) {
  Harness h(RunOptions{std::nullopt, true});
  h.dispatch(ShellEvent::Resumed{});
  EXPECT_EQ(h.paints, 1);
  ASSERT_TRUE(h.app->error);
  EXPECT_EQ(h.app->error->text(), "could not show the window: requested by --fail-surface");
  EXPECT_FALSE(h.app->shown);
  EXPECT_TRUE(h.shell.exited);
  EXPECT_EQ(h.sent(), std::vector<Kind>{});
}

TEST(Redraw, FirstFrameFollowsTheFirstPresentThatSucceeds) {
  Harness h;
  *h.shell.window->failing_presents = 1;
  testing::internal::CaptureStderr();
  h.dispatch(ShellEvent::Resumed{});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("present failed: the server went away"), std::string::npos) << log;
  EXPECT_EQ(h.sent(), std::vector<Kind>{});
  h.sleep();  // the failed frame left nothing to redraw
  EXPECT_EQ(h.paints, 1);
  h.dispatch(ShellEvent::RedrawRequested{});
  EXPECT_EQ(h.sent(), std::vector<Kind>{Kind::FirstFrame});
  h.dispatch(ShellEvent::RedrawRequested{});
  EXPECT_EQ(h.sent(), std::vector<Kind>{});
}

// A window manager asks for the window's content as it maps it, after the
// first frame went out: the frame kept is shown again, not painted again,
// unless something changed since or the window has another size now.
TEST(Redraw, WhatTheSystemAsksForIsTheKeptFrameUntilSomethingChanged) {
  Harness h;
  h.dispatch(ShellEvent::Resumed{});
  const auto& presented = *h.shell.window->presented;
  h.dispatch(ShellEvent::RedrawRequested{});
  EXPECT_EQ(h.paints, 1);
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_EQ(presented[1], presented[0]);
  h.dispatch(ShellEvent::EscapePressed{});  // no overlay open: nothing changes
  h.dispatch(ShellEvent::RedrawRequested{});
  EXPECT_EQ(h.paints, 1);
  h.post(UiEvent::of_game_version("2026.12.0"));
  h.dispatch(ShellEvent::RedrawRequested{});
  EXPECT_EQ(h.paints, 2);
  h.shell.window->size = {1720, 1080};
  h.dispatch(ShellEvent::RedrawRequested{});
  EXPECT_EQ(h.paints, 3);
  EXPECT_EQ(presented.back().size(), std::size_t{1720} * 1080);
}

TEST(Redraw, PaintsOnlyWhenSomethingChanged) {
  Harness h;
  h.dispatch(ShellEvent::Resumed{});
  h.sleep();
  EXPECT_EQ(h.paints, 1);
  h.pointer(100, 400);  // the body
  h.sleep();
  EXPECT_EQ(h.paints, 2);
  h.pointer(110, 410);  // still the body
  h.sleep();
  EXPECT_EQ(h.paints, 2);
  h.pointer(430, 270);  // Start
  EXPECT_EQ(h.shell.window->cursors.back(), PointerCursor::Hand);
  h.dispatch(ShellEvent::PointerLeft{});
  EXPECT_EQ(h.shell.window->cursors.back(), PointerCursor::Arrow);
  h.sleep();
  EXPECT_EQ(h.paints, 3);
  // Minimised or of no size: nothing painted, and the frame still owed.
  h.dispatch(ShellEvent::Resized{});
  h.shell.window->is_minimised = true;
  h.sleep();
  h.shell.window->is_minimised = false;
  h.shell.window->size = {0, 0};
  h.sleep();
  EXPECT_EQ(h.paints, 3);
  EXPECT_TRUE(h.app->redraw_needed);
  h.shell.window->size = {1720, 1080};
  h.sleep();
  EXPECT_EQ(h.paints, 4);
  EXPECT_EQ(h.app->frame_size.width, 1720u);
}

TEST(Input, ClicksGoThroughTheLastPaintedScene) {
  Harness h;
  h.pointer(430, 270);
  h.dispatch(ShellEvent::LeftButton{true});  // no frame yet: nothing happens
  h.dispatch(ShellEvent::LeftButton{false});
  h.dispatch(ShellEvent::Resumed{});
  h.sent();
  h.click(430, 270);
  EXPECT_EQ(h.sent(), std::vector<Kind>{Kind::Start});
  h.click(810, 10);
  EXPECT_EQ(h.shell.window->minimises, 1);
  EXPECT_EQ(h.sent(), std::vector<Kind>{Kind::Minimize});
  // In a 1720 x 1080 frame the canvas is doubled.
  h.shell.window->size = {1720, 1080};
  h.dispatch(ShellEvent::RedrawRequested{});
  h.click(860, 540);
  EXPECT_EQ(h.sent(), std::vector<Kind>{Kind::Start});
}

TEST(Input, TheBodyMovesTheWindowAndARefusedMoveIsLogged) {
  Harness h;
  h.dispatch(ShellEvent::Resumed{});
  bool moves = false;
  h.dispatch(ShellEvent::MoveQuery{100, 400, &moves});
  EXPECT_TRUE(moves);
  h.dispatch(ShellEvent::MoveQuery{430, 270, &moves});
  EXPECT_FALSE(moves);
  EXPECT_FALSE(h.app->pointer);  // the question changed nothing
  h.pointer(100, 400);
  testing::internal::CaptureStderr();
  h.dispatch(ShellEvent::LeftButton{true});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.shell.window->moves, 1);
  EXPECT_NE(log.find("drag refused: "), std::string::npos);
}

TEST(Input, WheelAndEscape) {
  Harness h;
  h.dispatch(ShellEvent::Resumed{});
  h.pointer(650, 180);
  h.sleep();
  const int paints = h.paints;
  h.dispatch(ShellEvent::Wheel{ShellEvent::Wheel::Unit::Lines, -1});
  EXPECT_FLOAT_EQ(h.app->model.news_scroll, 40);
  h.dispatch(ShellEvent::Wheel{ShellEvent::Wheel::Unit::Pixels, 15});
  EXPECT_FLOAT_EQ(h.app->model.news_scroll, 25);
  h.sleep();
  EXPECT_EQ(h.paints, paints + 1);
  h.dispatch(ShellEvent::EscapePressed{});  // nothing open
  h.sleep();
  EXPECT_EQ(h.paints, paints + 1);
  h.app->model.overlay = OverlayLevel::UninstallDialog;
  h.dispatch(ShellEvent::EscapePressed{});
  h.dispatch(ShellEvent::EscapePressed{});
  EXPECT_EQ(h.app->model.overlay, OverlayLevel::None);
  EXPECT_TRUE(h.app->redraw_needed);
}

TEST(PostedEvents, ActOnTheModelTheArtAndTheWindow) {
  Harness h;
  h.dispatch(ShellEvent::Resumed{});
  h.sent();
  h.post(UiEvent::of_state(EngineState::checking()));
  EXPECT_EQ(h.app->model.view.screen.kind, ScreenView::Kind::Checking);
  EXPECT_TRUE(h.app->redraw_needed);
  h.sleep();
  h.post(UiEvent::of(UiEvent::Kind::ComeForward));
  EXPECT_EQ(h.shell.window->unminimises, 1);
  EXPECT_EQ(h.shell.window->focuses, 1);
  EXPECT_FALSE(h.app->redraw_needed);
  h.post(UiEvent::of_art(RgbaImage(2, 2)));
  EXPECT_EQ(h.app->skin.art.width, 2u);
  EXPECT_EQ(h.app->skin.art_generation, 1u);
  EXPECT_TRUE(h.app->redraw_needed);
  h.post(UiEvent::of(UiEvent::Kind::Quit));
  EXPECT_TRUE(h.shell.exited);
  EXPECT_FALSE(h.app->window);
  EXPECT_EQ(h.sent(), std::vector<Kind>{});  // Quit sends no Close
}

TEST(PostedEvents, ProxyHandsTheEventBackOnceTheLoopHasEnded) {
  EventLoopProxy proxy([](std::unique_ptr<PostedEvent>& e) {
    e.reset();
    return true;
  });
  UiEvent event = UiEvent::of_game_version("2026.11.0");
  EXPECT_TRUE(post_ui_event(proxy, std::move(event)));
  proxy.close();
  UiEvent late = UiEvent::of_game_version("2026.12.0");
  EXPECT_FALSE(post_ui_event(proxy, std::move(late)));
  EXPECT_EQ(late.game_version, "2026.12.0");
}

std::vector<Kind> drain_until_closed(CommandChannel::Receiver& receiver) {
  std::vector<Kind> kinds;
  for (;;) {
    auto next = receiver.recv_for(std::chrono::seconds(5));
    if (auto* c = std::get_if<ui::Command>(&next)) {
      kinds.push_back(c->kind);
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<Closed>(next));
    return kinds;
  }
}

// "--exit-after" takes any unsigned 64-bit count; an end past the clock's
// range is never reached, so it is no deadline rather than a wrapped one.
TEST(RunDeadline, ALimitPastTheClocksRangeIsNoDeadline) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Clock::time_point now = Clock::now();
  const auto headroom = std::chrono::floor<milliseconds>(Clock::time_point::max() - now).count();
  const std::pair<std::uint64_t, std::optional<Clock::time_point>> cases[] = {
      {0, now},
      {250, now + milliseconds(250)},
      {std::uint64_t(headroom), now + milliseconds(headroom)},
      {std::uint64_t(headroom) + 1, std::nullopt},
      {10'000'000'000'000, std::nullopt},
      {9'223'372'036'854'775'807, std::nullopt},
      {18'446'744'073'709'551'615u, std::nullopt},
  };
  for (const auto& [limit, deadline] : cases) EXPECT_EQ(run_deadline(now, RunLimit(limit)), deadline) << limit;
  EXPECT_EQ(run_deadline(Clock::time_point::max(), RunLimit(1)), std::nullopt);
  EXPECT_EQ(run_deadline(Clock::time_point::max(), RunLimit(0)), Clock::time_point::max());

  Harness h(RunOptions{RunLimit(18'446'744'073'709'551'615u), false});
  EXPECT_FALSE(h.app->deadline);
  h.dispatch(ShellEvent::Resumed{});
  h.sleep();
  EXPECT_FALSE(h.shell.exited);
  EXPECT_EQ(h.sent(), std::vector<Kind>{Kind::FirstFrame});
}

TEST(RunWindow, OutcomesAndTheCommandChannelClosingAfterwards) {
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> setup;
    RunOptions options;
    std::optional<std::string> error;
    std::vector<Kind> commands;
  };
  const Case cases[] = {
      {"run limit of 0 ms", [](FakeShell&) {}, {RunLimit(0), false}, std::nullopt, {Kind::FirstFrame, Kind::Close}},
      {"closed by the window manager",
       [](FakeShell& s) { s.script.emplace_back(ShellEvent::CloseRequested{}); },
       {},
       std::nullopt,
       {Kind::FirstFrame, Kind::Close}},
      {"fail surface",
       [](FakeShell&) {},
       {std::nullopt, true},
       "could not show the window: requested by --fail-surface",
       {}},
      {"window refused", [](FakeShell& s) { s.fail_create = true; }, {}, "could not open the window: BadAlloc", {}},
      {"loop failed",
       [](FakeShell& s) {
         s.fail_loop = true;
         s.script.emplace_back(ShellEvent::CloseRequested{});
       },
       {},
       "the window system refused: the connection broke",
       {Kind::FirstFrame, Kind::Close}},
  };
  for (const Case& c : cases) {
    auto shell = std::make_unique<FakeShell>();
    c.setup(*shell);
    std::weak_ptr<FakeWindow> window = shell->window;
    auto [sender, receiver] = CommandChannel::make();
    int paints = 0;
    auto outcome = run_window(std::move(shell), new_ui_model(Language::En), load_skin(shared_skin().art),
                              std::move(sender), c.options, [&](Skin&, const PaintContext&, RgbaView) {
                                ++paints;
                                return fake_scene();
                              });
    EXPECT_EQ(outcome ? std::nullopt : std::optional(outcome.error().text()), c.error) << c.name;
    EXPECT_EQ(drain_until_closed(receiver), c.commands) << c.name;
    EXPECT_TRUE(window.expired()) << c.name;
  }
}

// The first frame is painted on a thread of its own while the window is
// made (the painting here goes on until the window exists), and the window
// shows that very frame rather than painting it again; only a window that
// came out of another size than foreseen (a scaled display) paints its first
// frame itself.
TEST(FirstPaint, TheWindowShowsTheFramePaintedWhileItWasMade) {
  struct Case {
    PixelSize window;
    int paints;           // in all, the one painted ahead included
    std::uint32_t shown;  // the mark of the paint presented first
  };
  const Case cases[] = {{{860, 540}, 1, 1}, {{1720, 1080}, 2, 2}};
  for (const auto& [size, paints, shown] : cases) {
    const std::string name = fmt::format("a window of {} x {}", size.width, size.height);
    auto shell = std::make_unique<FakeShell>();
    shell->window->size = size;
    auto presented = shell->window->presented;
    std::atomic<bool> window_made{false};
    shell->before_window = [&] { window_made = true; };
    std::atomic<int> painted{0};
    std::atomic<bool> painted_ahead_of_window{false};
    const auto caller = std::this_thread::get_id();
    // Each paint marks the whole frame with its number.
    FramePainter paint = [&](Skin&, const PaintContext&, RgbaView frame) {
      const auto mark = static_cast<std::uint8_t>(++painted);
      if (std::this_thread::get_id() != caller) {
        const auto made = test::poll_until(
            "the window to be made", std::chrono::seconds(10), [&] { return window_made.load(); },
            std::chrono::milliseconds(1));
        painted_ahead_of_window = made.has_value();
      }
      std::fill(frame.pixels.begin(), frame.pixels.end(), mark);
      return fake_scene();
    };
    FirstPaint first = FirstPaint::start(
        new_ui_model(Language::En), [] { return load_skin(shared_skin().art); }, kLauncherWindowSize, paint);
    auto [sender, receiver] = CommandChannel::make();
    auto outcome = run_window(std::move(shell), std::move(first), std::move(sender), {RunLimit(0), false}, paint);
    EXPECT_TRUE(outcome) << name;
    EXPECT_TRUE(painted_ahead_of_window.load()) << name;
    EXPECT_EQ(painted.load(), paints) << name;
    ASSERT_FALSE(presented->empty()) << name;
    EXPECT_EQ(presented->front().size(), std::size_t{size.width} * size.height) << name;
    EXPECT_EQ(presented->front().front(), shown * 0x10101u) << name;
    EXPECT_EQ(drain_until_closed(receiver), (std::vector<Kind>{Kind::FirstFrame, Kind::Close})) << name;
  }
}

// A run that ends before its window shows (no display to be had, or a window
// that cannot be made) waits for the painting still under way as it leaves,
// so no thread is left painting into a Skin or a frame that is gone.
TEST(FirstPaint, APaintingStillRunningIsWaitedForWhenTheRunEndsEarly) {
  for (const bool window_refused : {false, true}) {
    std::atomic<bool> started{false}, done{false};
    FramePainter slow = [&](Skin&, const PaintContext&, RgbaView) {
      started = true;
      // Long enough that a thread left running would still be painting.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      done = true;
      return fake_scene();
    };
    {
      FirstPaint first = FirstPaint::start(
          new_ui_model(Language::En), [] { return load_skin(shared_skin().art); }, kLauncherWindowSize, slow);
      auto under_way = test::poll_until(
          "the painting to start", std::chrono::seconds(10), [&] { return started.load(); },
          std::chrono::milliseconds(1));
      ASSERT_TRUE(under_way) << under_way.error();
      if (window_refused) {
        auto shell = std::make_unique<FakeShell>();
        shell->fail_create = true;
        auto [sender, receiver] = CommandChannel::make();
        auto outcome = run_window(std::move(shell), std::move(first), std::move(sender), {});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, WindowError::Kind::Open);
        EXPECT_TRUE(done.load()) << "when run_window returned";
      }
    }
    EXPECT_TRUE(done.load()) << (window_refused ? "the window refused" : "no display");
  }
}

// Everything the painting made is handed over once: a second call of
// icon() or finish() finds nothing left rather than failing (a second join
// throws).
TEST(FirstPaint, WhatWasMadeIsTakenOnceAndAskingAgainIsHarmless) {
  FirstPaint first = FirstPaint::start(
      new_ui_model(Language::En), [] { return load_skin(shared_skin().art); }, kLauncherWindowSize,
      [](Skin&, const PaintContext&, RgbaView) { return fake_scene(); });
  EXPECT_TRUE(first.icon());
  const auto painted = first.finish();
  ASSERT_TRUE(painted);
  EXPECT_TRUE(painted->frame);
  EXPECT_EQ(first.finish(), std::nullopt);
  EXPECT_EQ(first.icon(), std::nullopt);
}

// An event the shell hands on while it makes the window (SDL asks its hit
// test as it maps one) comes before anything is on screen: it is left
// alone, and the painting is still taken over once, by the resume.
TEST(FirstPaint, AnEventWhileTheWindowIsMadeIsLeftAlone) {
  auto shell = std::make_unique<FakeShell>();
  auto presented = shell->window->presented;
  bool moves = false;
  shell->before_window = [&moves, raw = shell.get()] {
    ShellEvent query{ShellEvent::MoveQuery{430, 270, &moves}};
    (*raw->running)(query);
  };
  FirstPaint first = FirstPaint::start(
      new_ui_model(Language::En), [] { return load_skin(shared_skin().art); }, kLauncherWindowSize,
      [](Skin&, const PaintContext&, RgbaView) { return fake_scene(); });
  auto [sender, receiver] = CommandChannel::make();
  auto outcome = run_window(std::move(shell), std::move(first), std::move(sender), {RunLimit(0), false});
  EXPECT_TRUE(outcome);
  EXPECT_FALSE(moves);
  EXPECT_EQ(presented->size(), 1u);
  EXPECT_EQ(drain_until_closed(receiver), (std::vector<Kind>{Kind::FirstFrame, Kind::Close}));
}

// How the child below ended its painting without threads.
enum NoThreadEnd : int {
  kPaintedHere = 0,
  kLimitNotSet = 10,    // the child could not take the limit (or give up root)
  kThreadStarted = 11,  // the limit did not stop a thread: nothing was tested
  kNoIcon = 12,
  kNoFrame = 13,
  kPaintedElsewhere = 14,
  kThrew = 15,
};

std::string_view no_thread_end_text(int status) {
  switch (status) {
    case kPaintedHere:
      return "painted here";
    case kLimitNotSet:
      return "the process limit could not be set";
    case kThreadStarted:
      return "a thread started under the process limit";
    case kNoIcon:
      return "no icon";
    case kNoFrame:
      return "no frame";
    case kPaintedElsewhere:
      return "painted on another thread";
    case kThrew:
      return "the painting's start threw";
  }
  return "an unknown status";
}

// The first paint where no thread can be had, and how it ended.
int paint_alone() {
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  FirstPaint first = FirstPaint::start(
      new_ui_model(Language::En), [] { return load_skin(shared_skin().art); }, kLauncherWindowSize,
      [&](Skin&, const PaintContext&, RgbaView frame) {
        elsewhere = std::this_thread::get_id() != caller;
        std::fill(frame.pixels.begin(), frame.pixels.end(), 7);
        return fake_scene();
      });
  if (!first.icon()) return kNoIcon;
  auto painted = first.finish();
  if (!painted || !painted->frame || !painted->scene || painted->frame->pixels.front() != 7) return kNoFrame;
  return elsewhere ? kPaintedElsewhere : kPaintedHere;
}

// In a child of its own: with no process left to the user, no thread can be
// had (root is not held to the limit, so the child gives root up first).
int paint_without_threads() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return kLimitNotSet;
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
    return kLimitNotSet;
  try {
    std::thread([] {}).join();
    return kThreadStarted;
  } catch (const std::system_error&) {
  }
  try {
    return paint_alone();
  } catch (const std::exception& e) {
    eprint_line(e.what());
    return kThrew;
  }
}

// A thread that cannot be started (EAGAIN at the user's process limit) does
// not end the launcher: the icon and the first frame are made on the
// caller's thread instead.
TEST(FirstPaint, AThreadThatCannotStartLeavesThePaintingToTheCaller) {
  shared_skin();  // decoded here, not in the child
  auto pid = test::fork_alone("painting without threads");
  ASSERT_TRUE(pid) << pid.error();
  // _exit: the leak check at exit would need a thread of its own.
  if (*pid == 0) ::_exit(paint_without_threads());
  auto status = test::wait_for_pid(*pid, "the child painting without threads", test::kChildLimit);
  ASSERT_TRUE(status) << status.error().text;
  ASSERT_TRUE(WIFEXITED(*status)) << "the child ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), kPaintedHere) << no_thread_end_text(WEXITSTATUS(*status));
}

}  // namespace
}  // namespace ov
