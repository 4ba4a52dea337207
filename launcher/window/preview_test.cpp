// The preview window as a player meets it, on a private X server: what it
// shows, what clicks, keys and the wheel do, dragging, and its failure path.
#include "snapshot/preview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bounded_wait.h"
#include "program_run.h"
#include "scene/build_scene.h"
#include "snapshot/render.h"
#include "ui/window_input.h"
#include "window/preview.h"
#include "window/preview_scenes_for_test.h"
#include "xvfb_fixture.h"

namespace ov {
namespace {

using test::centre_of;
using test::model_of;
using test::scene_of;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run of the preview program with a fake xmessage (recording its
// arguments) as the only dialog tool.
class PreviewRun : public test::ProgramRun {
 public:
  PreviewRun(const XvfbSession& x, std::vector<std::string> args) {
    const fs::path tool = folder() / "xmessage";
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << (folder() / "dialog").string() << "'\n";
    fs::permissions(tool, fs::perms::owner_all);
    EnvPairs env;
    for (auto& [name, value] : x.environment())
      if (name != "PATH") env.emplace_back(name, value);
    env.emplace_back("PATH", folder().string());
    start(OV_WINDOW_PREVIEW, args, std::move(env));
  }

  std::string dialog_text() const { return test::try_read_file(folder() / "dialog").value_or(""); }
};

TEST(PrintedCommands, EachCommandHasItsDebugForm) {
  using Kind = ui::Command::Kind;
  const std::pair<ui::Command, const char*> cases[] = {
      {ui::Command::of(Kind::Start), "Start"},
      {ui::Command::of(Kind::SetInstallLocation), "SetInstallLocation"},
      {ui::Command::of(Kind::Minimize), "Minimize"},
      {ui::Command::uninstall(true), "Uninstall { keep_user_files: true }"},
      {ui::Command::uninstall(false), "Uninstall { keep_user_files: false }"},
      {ui::Command::set_close_after_start(false), "SetCloseAfterStart(false)"},
      {ui::Command::set_language(Language::PtBr), "SetLanguage(PtBr)"},
      {ui::Command::open_link(LinkKind::CreateAccount), "OpenLink(CreateAccount)"},
      {ui::Command::open_link(LinkKind::Discord), "OpenLink(Discord)"},
  };
  for (const auto& [command, text] : cases) EXPECT_EQ(command_debug_form(command), text);
}

class PreviewWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = XvfbSession::start();
    if (x)
      x_ = std::move(*x);
    else
      start_error_ = x.error();
  }
  static void TearDownTestSuite() { x_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(x_) << start_error_;
    // The pointer away from where the window opens, so nothing is hovered.
    x_->run("xdotool mousemove 1279 799");
  }

  // The first frame was presented, so the window is mapped already; the
  // search is still tried for a while in case the server lags behind.
  static std::string window_id() {
    std::string id;
    auto found = test::poll_until(
        "the preview's window to be found", std::chrono::seconds(15),
        [&] {
          if (const auto out = x_->run("xdotool search --classname ovclient | head -n1", std::chrono::seconds(5)))
            std::istringstream(*out) >> id;
          return !id.empty();
        },
        std::chrono::milliseconds(100));
    if (!found) ADD_FAILURE() << found.error();
    return id;
  }
  static std::optional<std::pair<int, int>> position(const std::string& id) {
    const auto out = x_->run("xdotool getwindowgeometry " + id);
    if (!out) return std::nullopt;
    const std::size_t at = out->find("Position: ");
    if (at == std::string::npos) return std::nullopt;
    int x = 0, y = 0;
    char comma = 0;
    if (!(std::istringstream(out->substr(at + 10)) >> x >> comma >> y) || comma != ',') return std::nullopt;
    return std::pair(x, y);
  }
  // The window's pixels as the X server holds them, as 0xRRGGBB values.
  static std::vector<std::uint32_t> screenshot(const std::string& id) {
    return test::ppm_pixels(x_->run("import -window " + id + " -depth 8 ppm:-").value_or(""));
  }
  // What the window must show for a model: the snapshot's pixels as the
  // presenter writes them.
  static std::vector<std::uint32_t> expected_pixels(const UiModel& model) {
    Skin skin = load_default_skin();
    const auto image = render_scene(skin, model, 1.0F);
    return image ? test::presented_pixels(*image) : std::vector<std::uint32_t>{};
  }
  // Waits for the window to show exactly these pixels; on a timeout the
  // last difference is reported.
  static bool shows(const std::string& id, const std::vector<std::uint32_t>& expected) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    std::vector<std::uint32_t> shot;
    while (Clock::now() < until) {
      shot = screenshot(id);
      if (shot == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << test::first_difference(shot, expected, 860);
    return false;
  }
  static void click(const std::string& id, CanvasPoint p, const char* button = "1") {
    x_->run(fmt::format("xdotool mousemove --window {} {} {} click {}", id, int(p.x), int(p.y), button));
  }

  static inline std::unique_ptr<XvfbSession> x_;
  static inline std::string start_error_;
};

TEST_F(PreviewWindow, ShowsWhatTheSnapshotShowsAndPrintsItsCommands) {
  PreviewRun run(*x_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  UiModel model = model_of("ready");
  EXPECT_TRUE(shows(id, expected_pixels(model)));
  const Scene scene = scene_of(model);

  click(id, centre_of(scene, HitKind::Start));
  EXPECT_TRUE(run.wait_for_line("launcher: command Start")) << run.stderr_text();

  // One wheel line down over the news card scrolls it by 40 units.
  click(id, centre_of(scene, HitKind::NewsCard), "5");
  model.hovered = {HitKind::NewsCard, 0};
  model.news_scroll = std::min(std::max(scene.news->content_height - scene.news_viewport.height, 0.0F), 40.0F);
  EXPECT_GT(model.news_scroll, 0);
  EXPECT_TRUE(shows(id, expected_pixels(model)));

  click(id, centre_of(scene, HitKind::Close));
  EXPECT_EQ(run.wait_for_exit(), 0);
  EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\nlauncher: command Start\nlauncher: command Close\n");
}

// The player's first click on the window, while another program has the
// focus, both focuses it and acts: the press that brings the focus is not
// dropped.
TEST_F(PreviewWindow, TheClickThatFocusesTheWindowActs) {
  PreviewRun run(*x_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());

  // A real X client in a corner the preview's window leaves free, holding
  // the focus.
  struct Other {
    ChildProcess child;
    ~Other() {
      if (auto stopped = test::kill_and_reap(child, "xmessage holding the focus"); !stopped)
        ADD_FAILURE() << stopped.error();
    }
  } other;
  ProcessCommand xmessage;
  xmessage.program = "/usr/bin/xmessage";
  xmessage.args = {"-name", "ov-focus-holder", "-geometry", "+0-0", "holds the focus"};
  xmessage.env = x_->environment();
  xmessage.null_stdio = true;
  auto started = spawn_command(xmessage);
  ASSERT_TRUE(started) << started.error().text();
  other.child = std::move(*started);
  std::string holder;
  const auto found = test::poll_until(
      "xmessage's window to be found", std::chrono::seconds(15),
      [&] {
        if (const auto out = x_->run("xdotool search --classname ov-focus-holder | head -n1", std::chrono::seconds(5)))
          std::istringstream(*out) >> holder;
        return !holder.empty();
      },
      std::chrono::milliseconds(100));
  ASSERT_TRUE(found) << found.error();
  x_->run("xdotool windowactivate --sync " + holder);

  const CanvasPoint start = centre_of(scene_of(model_of("ready")), HitKind::Start);
  x_->run(fmt::format("xdotool mousemove --window {} {} {}", id, int(start.x), int(start.y)));
  // The pointer over the button does not move the focus: the click has to.
  ASSERT_EQ(x_->run("xdotool getwindowfocus"), holder + "\n");
  ASSERT_EQ(x_->run("xdotool getactivewindow"), holder + "\n");
  x_->run("xdotool click 1");
  EXPECT_TRUE(run.wait_for_line("launcher: command Start")) << run.stderr_text();
}

TEST_F(PreviewWindow, EscapeClosesTheSettingsPanel) {
  PreviewRun run(*x_, {"--state", "settings"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  x_->run("xdotool windowactivate --sync " + id + " key Escape");
  EXPECT_TRUE(shows(id, expected_pixels(model_of("ready"))));
  click(id, centre_of(scene_of(model_of("ready")), HitKind::Start));
  EXPECT_TRUE(run.wait_for_line("launcher: command Start")) << run.stderr_text();
}

// A press slid off Start and let go over the landscape does nothing; the
// next click, on Website, acts at once.
TEST_F(PreviewWindow, AClickAfterAPressSlidOffItsButtonActs) {
  PreviewRun run(*x_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  const UiModel model = model_of("ready");
  const Scene scene = scene_of(model);
  const CanvasPoint start = centre_of(scene, HitKind::Start);
  const CanvasPoint body = test::body_point(model, scene);
  x_->run(
      fmt::format("xdotool mousemove --window {0} {1} {2} mousedown 1 sleep 0.2 mousemove --window {0} {3} {4} "
                  "sleep 0.2 mouseup 1",
                  id, int(start.x), int(start.y), int(body.x), int(body.y)));
  click(id, test::centre_of_index(scene, HitKind::Link, 1));
  EXPECT_TRUE(run.wait_for_line("launcher: command OpenLink(Website)", std::chrono::seconds(10))) << run.stderr_text();
  EXPECT_EQ(run.stderr_text().find("command Start"), std::string::npos);
}

TEST_F(PreviewWindow, DraggingTheBodyMovesTheWindow) {
  PreviewRun run(*x_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const std::string id = window_id();
  const auto before = position(id);
  ASSERT_TRUE(before);
  const UiModel model = model_of("ready");
  const Scene scene = scene_of(model);
  const std::optional<CanvasPoint> body = test::body_point(model, scene);
  x_->run(
      fmt::format("xdotool mousemove --window {0} {1} {2} mousedown 1 sleep 0.2 mousemove_relative 40 30 "
                  "sleep 0.2 mousemove_relative 80 50 sleep 0.2 mouseup 1",
                  id, int(body->x), int(body->y)));
  std::optional<std::pair<int, int>> after;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    after = position(id);
    if (after && after != before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  EXPECT_EQ(run.stderr_text().find("command Start"), std::string::npos);
}

TEST_F(PreviewWindow, EndsByItselfAfterItsRunLimit) {
  PreviewRun run(*x_, {"--state", "checking", "--exit-after", "500"});
  EXPECT_EQ(run.wait_for_exit(), 0);
  EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\nlauncher: command Close\n");
}

TEST_F(PreviewWindow, ARunLimitOfZeroStillShowsTheFirstFrame) {
  PreviewRun run(*x_, {"--state", "ready", "--exit-after", "0"});
  EXPECT_EQ(run.wait_for_exit(), 0);
  EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\nlauncher: command Close\n");
}

// Limits whose end lies past the clock's range are no limits: the window
// stays until it is closed.
TEST_F(PreviewWindow, ARunLimitPastTheClocksRangeNeverCloses) {
  for (const char* limit : {"18446744073709551615", "9223372036854775807", "10000000000000"}) {
    PreviewRun run(*x_, {"--state", "ready", "--exit-after", limit});
    ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << limit << ": " << run.stderr_text();
    EXPECT_EQ(run.wait_for_exit(std::chrono::seconds(2)), std::nullopt) << limit;
    const std::string id = window_id();
    ASSERT_FALSE(id.empty());
    click(id, centre_of(scene_of(model_of("ready")), HitKind::Close));
    EXPECT_EQ(run.wait_for_exit(), 0) << limit;
    EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\nlauncher: command Close\n") << limit;
  }
}

TEST_F(PreviewWindow, AFailedSurfaceShowsTheDialogAndEndsWithStatusOne) {
  PreviewRun run(*x_, {"--state", "ready", "--fail-surface"});
  EXPECT_EQ(run.wait_for_exit(), 1);
  EXPECT_EQ(run.stderr_text(), "launcher: could not show the window: requested by --fail-surface\n");
  EXPECT_EQ(run.dialog_text(),
            "-center\n-buttons\nOK\n-default\nOK\nThe launcher couldn't open its window.\n\n"
            "could not show the window: requested by --fail-surface\n");
}

TEST_F(PreviewWindow, AnUnknownStateListsTheStatesAndOpensNothing) {
  PreviewRun run(*x_, {"--state", "Ready"});
  EXPECT_EQ(run.wait_for_exit(), 1);
  const std::string err = run.stderr_text();
  EXPECT_EQ(err.rfind("launcher: no state Ready. States: checking, first-install, ", 0), 0u) << err;
  EXPECT_NE(err.find(", settings, uninstall\n"), std::string::npos) << err;
  EXPECT_EQ(run.dialog_text(), "");
}

}  // namespace
}  // namespace ov
