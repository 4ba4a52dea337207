// The preview window on Wayland, under a private weston and with no X
// display: its frames on the compositor's output (at output scale 1 and 2),
// what clicks, keys and the wheel do, dragging, its app id, and that it
// idles without using the CPU.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bounded_wait.h"
#include "program_run.h"
#include "scene/build_scene.h"
#include "snapshot/preview.h"
#include "snapshot/render.h"
#include "ui/window_input.h"
#include "wayland_fixture.h"
#include "window/preview_scenes_for_test.h"

namespace ov {
namespace {

using test::body_point;
using test::centre_of;
using test::centre_of_index;
using test::model_of;
using test::scene_of;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One run of the preview program as a Wayland client.
class WaylandRun : public test::ProgramRun {
 public:
  WaylandRun(const WaylandSession& weston, std::vector<std::string> args, const EnvPairs& more = {}) {
    EnvPairs env = weston.environment();
    for (const auto& entry : more) {
      std::erase_if(env, [&](const auto& given) { return given.first == entry.first; });
      env.push_back(entry);
    }
    start(OV_WINDOW_PREVIEW, args, std::move(env));
  }
};

// Time on a CPU of every thread of the process so far, from the
// scheduler's own accounting (the ticks of /proc/PID/stat are too coarse
// for an idle window).
std::chrono::nanoseconds cpu_time(pid_t pid) {
  std::chrono::nanoseconds total{0};
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long on_cpu = 0;
    if (in >> on_cpu) total += std::chrono::nanoseconds(on_cpu);
  }
  return total;
}

// The libraries of GL, EGL and their drivers that a process has loaded.
std::set<std::string> gl_libraries_in(pid_t pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::set<std::string> loaded;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (const char* gl : {"libEGL", "libGL", "_dri.so", "libLLVM", "libvulkan"})
      if (file.find(gl) != std::string::npos) loaded.insert(file);
  }
  return loaded;
}

// What a client trace tells of the window's frame buffers, in order: made
// (with its size), attached, given back by the compositor, destroyed. The
// cursor's buffers, smaller than a frame, are left out; an id is a frame
// buffer's only from its making to its destruction, as ids are reused.
struct BufferEvent {
  enum class Kind { Made, Attached, Released, Destroyed };
  Kind kind;
  std::string id;
  std::string size;  // "W x H"
  std::string line;
};

std::vector<BufferEvent> frame_buffer_events(const std::string& trace) {
  const std::regex made(R"(-> wl_shm_pool@\d+\.create_buffer\(new id wl_buffer@(\d+), \d+, (\d+), (\d+),)");
  const std::regex attached(R"(-> wl_surface@\d+\.attach\(wl_buffer@(\d+), )");
  const std::regex released(R"(\] wl_buffer@(\d+)\.release\(\))");
  const std::regex destroyed(R"(-> wl_buffer@(\d+)\.destroy\(\))");
  std::map<std::string, std::string> frames;  // id to size
  std::vector<BufferEvent> events;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    using Kind = BufferEvent::Kind;
    if (std::regex_search(line, m, made)) {
      frames.erase(m[1]);
      if (std::stoi(m[2]) < 860 || std::stoi(m[3]) < 540) continue;
      frames[m[1]] = std::string(m[2]) + " x " + std::string(m[3]);
      events.push_back({Kind::Made, m[1], frames[m[1]], line});
    } else if (std::regex_search(line, m, attached) && frames.contains(m[1])) {
      events.push_back({Kind::Attached, m[1], frames[m[1]], line});
    } else if (std::regex_search(line, m, released) && frames.contains(m[1])) {
      events.push_back({Kind::Released, m[1], frames[m[1]], line});
    } else if (std::regex_search(line, m, destroyed) && frames.contains(m[1])) {
      events.push_back({Kind::Destroyed, m[1], frames[m[1]], line});
      frames.erase(m[1]);
    }
  }
  return events;
}

// The window's surface, "wl_surface@N": the one the first frame buffer was
// attached to (the cursor has a surface of its own); empty before that.
std::string window_surface(const std::string& trace) {
  const auto events = frame_buffer_events(trace);
  const auto first = std::ranges::find(events, BufferEvent::Kind::Attached, &BufferEvent::kind);
  if (first == events.end()) return {};
  const std::size_t at = first->line.find("wl_surface@");
  return first->line.substr(at, first->line.find('.', at) - at);
}

// The frames presented so far, cheap enough to count after every input a
// test sends: found by plain search rather than by reading the whole trace
// again.
class FrameCounter {
 public:
  std::size_t operator()(const std::string& trace) {
    if (attach_.empty()) {
      const std::string surface = window_surface(trace);
      if (surface.empty()) return 0;
      attach_ = "-> " + surface + ".attach(wl_buffer@";
    }
    std::size_t count = 0;
    for (std::size_t at = trace.find(attach_); at != std::string::npos; at = trace.find(attach_, at + 1)) ++count;
    return count;
  }

 private:
  std::string attach_;  // "-> wl_surface@N.attach(wl_buffer@"
};

// The window's pace as its trace tells it from a point on: the frame
// callbacks the compositor sent for the window's frames (one each, when it
// is ready for the next), and how long after each callback the next frame
// went out. SDL asks callbacks of its own on the surface; the window's are
// the ones asked just before a frame is attached.
struct FramePacing {
  std::size_t callbacks = 0;
  std::vector<double> answers_ms;
};

FramePacing frame_pacing(const std::string& trace, const std::string& surface, std::size_t from) {
  FramePacing pacing;
  const std::string frame = "-> " + surface + ".frame(new id wl_callback@";
  const std::string attach = "-> " + surface + ".attach(wl_buffer@";
  const std::string request = "-> " + surface + ".";
  std::optional<std::string> asked;  // a callback just asked for, not yet known to be the window's
  std::set<std::string> window_callbacks;
  std::optional<double> called_back_at;  // a callback of the window's not yet answered
  std::istringstream lines(trace);
  std::size_t offset = 0;
  for (std::string line; std::getline(lines, line); offset += line.size() + 1) {
    if (!line.starts_with('[') || line.find(']') == std::string::npos) continue;
    const double at_ms = std::strtod(line.c_str() + 1, nullptr);
    if (const std::size_t f = line.find(frame); f != std::string::npos) {
      const std::size_t id = f + frame.size();
      asked = line.substr(id, line.find(')', id) - id);
    } else if (line.find(attach) != std::string::npos) {
      if (asked) window_callbacks.insert(*asked);
      asked.reset();
      if (called_back_at) pacing.answers_ms.push_back(at_ms - *called_back_at);
      called_back_at.reset();
    } else if (line.find(request) != std::string::npos) {
      asked.reset();
    } else if (const std::size_t c = line.find("] wl_callback@"); c != std::string::npos) {
      const std::size_t id = c + std::string_view("] wl_callback@").size();
      const std::size_t dot = line.find(".done(", id);
      if (dot == std::string::npos || !window_callbacks.erase(line.substr(id, dot - id))) continue;
      if (offset < from) continue;
      ++pacing.callbacks;
      if (!called_back_at) called_back_at = at_ms;
    }
  }
  return pacing;
}

// A window under one compositor per suite; the suites differ in the
// compositor and the output's scale.
template <Compositor C, int Scale>
class CompositorSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto weston = WaylandSession::start(C, WaylandOutput{1000, 700, Scale});
    if (weston)
      session_ = std::move(*weston);
    else
      start_error_ = weston.error();
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(session_) << start_error_;
    ASSERT_TRUE(session_->running()) << compositor_name(C) << " ended under an earlier test:\n" << session_->log();
    session_->park_pointer();
  }

  // What the window must show for a model: the snapshot at the output's
  // scale, its premultiplied channels with alpha dropped.
  static OutputPicture expected_frame(const UiModel& model) {
    Skin skin = load_default_skin();
    const auto image = render_scene(skin, model, static_cast<float>(Scale));
    OutputPicture frame;
    if (!image) return frame;
    frame.width = static_cast<int>(image->width);
    frame.height = static_cast<int>(image->height);
    for (std::size_t i = 0; i < image->pixels.size(); i += 4)
      frame.pixels.push_back((std::uint32_t(image->pixels[i]) << 16) | (std::uint32_t(image->pixels[i + 1]) << 8) |
                             image->pixels[i + 2]);
    return frame;
  }

  // Waits for the output to show exactly this frame and nothing else; on a
  // timeout the last difference is reported.
  static std::optional<OutputBox> shows(const OutputPicture& expected) {
    const auto until = Clock::now() + session_->picture_wait(10s);
    std::optional<OutputBox> box;
    std::vector<std::uint32_t> shown;
    while (Clock::now() < until) {
      const auto picture = session_->picture();
      box = picture ? session_->foreground(*picture) : std::nullopt;
      if (box && box->width == expected.width && box->height == expected.height) {
        shown = picture->crop(*box);
        if (shown == expected.pixels) return box;
        // A window that opened where the pointer was parked is hovered.
        if (const auto at = session_->pointer(); at && box->contains(at->first, at->second))
          session_->park_pointer(box);
      }
      std::this_thread::sleep_for(50ms);
    }
    std::size_t differing = 0, first = 0;
    for (std::size_t i = 0; i < std::min(shown.size(), expected.pixels.size()); ++i)
      if (shown[i] != expected.pixels[i] && differing++ == 0) first = i;
    const int w = std::max(expected.width, 1);
    ADD_FAILURE() << (box ? fmt::format("a box of {} x {} at {},{} shown", box->width, box->height, box->x, box->y)
                          : std::string("nothing shown"))
                  << fmt::format(", {} x {} expected", expected.width, expected.height)
                  << (differing > 0
                          ? fmt::format("; {} pixels differ, the first at {},{}: {:06x} shown, {:06x} expected",
                                        differing, first % w, first / w, shown[first], expected.pixels[first])
                          : std::string());
    return std::nullopt;
  }

  // A canvas point of the window in the output's pixels.
  static std::pair<int, int> on_output(const OutputBox& box, CanvasPoint p) {
    return {box.x + static_cast<int>(p.x * Scale), box.y + static_cast<int>(p.y * Scale)};
  }
  static void click(const OutputBox& box, CanvasPoint p, int button = 1) {
    const auto [x, y] = on_output(box, p);
    EXPECT_TRUE(session_->click(x, y, button)) << "xdotool failed";
  }

  static inline std::unique_ptr<WaylandSession> session_;
  static inline std::string start_error_;
};

// Most of the window's behaviour is the same everywhere and is tested under
// weston; what the desktops' compositors do differently (tiling, their own
// input handling, scales) is tested under each of them.
using WaylandWindow = CompositorSuite<Compositor::Weston, 1>;

template <Compositor C>
struct On {
  static constexpr Compositor kCompositor = C;
};
struct CompositorName {
  template <class T>
  static std::string GetName(int) {
    return std::string(compositor_name(T::kCompositor));
  }
};
template <class T>
class EveryCompositor : public CompositorSuite<T::kCompositor, 1> {};
template <class T>
class EveryCompositorAtScaleTwo : public CompositorSuite<T::kCompositor, 2> {};
template <class T>
class EveryCompositorThatMinimises : public CompositorSuite<T::kCompositor, 1> {};
using AllCompositors = testing::Types<On<Compositor::Weston>, On<Compositor::Sway>, On<Compositor::Mutter>>;
// sway has no minimised windows.
using MinimisingCompositors = testing::Types<On<Compositor::Weston>, On<Compositor::Mutter>>;
TYPED_TEST_SUITE(EveryCompositor, AllCompositors, CompositorName);
TYPED_TEST_SUITE(EveryCompositorAtScaleTwo, AllCompositors, CompositorName);
TYPED_TEST_SUITE(EveryCompositorThatMinimises, MinimisingCompositors, CompositorName);

// The window shows at its own size (a tiling compositor would stretch a
// window that does not say it keeps its size) with exactly the snapshot's
// pixels. The first click is one the window has never had the pointer over
// before: it must act, not merely give the window focus.
TYPED_TEST(EveryCompositor, ShowsWhatTheSnapshotShowsAndActsOnTheFirstClick) {
  WaylandRun run(*this->session_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  UiModel model = model_of("ready");
  const auto box = this->shows(this->expected_frame(model));
  ASSERT_TRUE(box);
  const Scene scene = scene_of(model);

  this->click(*box, centre_of(scene, HitKind::Start));
  EXPECT_TRUE(run.wait_for_line("launcher: command Start")) << run.stderr_text();

  // One wheel line down over the news card scrolls it by 40 units; the
  // pointer is taken off the window before the picture, so nothing is
  // hovered and weston draws no cursor over it. Nested in X, mutter turns
  // the X server's wheel button into an axis event without a value (its
  // trace shows wl_pointer.axis_source alone), so no client could scroll
  // there: the wheel is tested where the compositor passes it on.
  if constexpr (TypeParam::kCompositor != Compositor::Mutter) {
    this->click(*box, centre_of(scene, HitKind::NewsCard), 5);
    this->session_->park_pointer(box);
    model.news_scroll = std::min(std::max(scene.news->content_height - scene.news_viewport.height, 0.0F), 40.0F);
    EXPECT_GT(model.news_scroll, 0);
    EXPECT_TRUE(this->shows(this->expected_frame(model)));
  }
  this->click(*box, centre_of(scene, HitKind::Close));
  EXPECT_EQ(run.wait_for_exit(), 0);
  EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\nlauncher: command Start\nlauncher: command Close\n");
}

TEST_F(WaylandWindow, EscapeClosesTheSettingsPanel) {
  WaylandRun run(*session_, {"--state", "settings"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  ASSERT_TRUE(shows(expected_frame(model_of("settings"))));
  EXPECT_TRUE(session_->key("Escape"));
  const auto box = shows(expected_frame(model_of("ready")));
  ASSERT_TRUE(box);
  click(*box, centre_of(scene_of(model_of("ready")), HitKind::Close));
  EXPECT_EQ(run.wait_for_exit(), 0);
  EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\nlauncher: command Close\n");
}

TEST_F(WaylandWindow, DraggingTheBodyMovesTheWindow) {
  WaylandRun run(*session_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const UiModel model = model_of("ready");
  const auto before = shows(expected_frame(model));
  ASSERT_TRUE(before);
  const Scene scene = scene_of(model);
  const std::optional<CanvasPoint> body = body_point(model, scene);
  // Towards the middle of the output, so the whole window stays on it.
  const int output_w = session_->output().width, output_h = session_->output().height;
  const int dx = before->x + before->width / 2 < output_w / 2 ? 1 : -1;
  const int dy = before->y + before->height / 2 < output_h / 2 ? 1 : -1;
  const auto [x, y] = on_output(*before, *body);
  const auto window_box = [&]() -> std::optional<OutputBox> {
    const auto picture = session_->picture();
    return picture ? session_->foreground(*picture) : std::nullopt;
  };
  ASSERT_TRUE(session_->press(x, y));
  // Weston moves the window only once the launcher has asked it to, during
  // the press, and from where the pointer is then: on a busy machine that
  // can come well after the press. So the pointer is nudged until the window
  // follows it, and the drag is measured from where it has settled.
  std::optional<OutputBox> settled;
  const auto followed = test::poll_until(
      "the window to follow the pointer", 15s,
      [&] {
        session_->move_pointer_by(dx, dy);
        const auto box = window_box();
        return box && (box->x != before->x || box->y != before->y);
      },
      200ms);
  const auto still = test::poll_until(
      "the window to settle under the held button", 10s,
      [&] {
        const auto previous = settled;
        std::this_thread::sleep_for(100ms);
        settled = window_box();
        return settled && previous == settled;
      },
      100ms);
  ASSERT_TRUE(session_->move_pointer_by(20 * dx, 15 * dy));
  ASSERT_TRUE(session_->move_pointer_by(40 * dx, 25 * dy));
  std::this_thread::sleep_for(200ms);
  session_->release();
  ASSERT_TRUE(followed) << followed.error();
  ASSERT_TRUE(still) << still.error();
  const OutputBox moved{settled->x + 60 * dx, settled->y + 40 * dy, before->width, before->height};
  session_->park_pointer(moved);
  const auto after = shows(expected_frame(model));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, moved) << "from " << settled->x << "," << settled->y << " to " << after->x << "," << after->y;
  EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\n");
}

// The app id is how the desktop matches the window to its menu entry and
// icon: it must be set before the first frame is committed, since a
// compositor may take the window's identity from that first commit, and
// never changed afterwards. The run ends by itself, so the trace of the
// requests it sent is whole.
TEST_F(WaylandWindow, NamesItselfOvclientBeforeItsFirstFrame) {
  WaylandRun run(*session_, {"--state", "ready", "--exit-after", "1000"}, {{"WAYLAND_DEBUG", "client"}});
  ASSERT_EQ(run.wait_for_exit(), 0) << run.stderr_text();
  const std::string trace = run.stderr_text();
  ASSERT_NE(trace.find("launcher: command FirstFrame\n"), std::string::npos) << trace;
  // The requests the client sent, in order: "-> interface@id.request(args)".
  const std::regex request(R"(-> (\w+)@(\d+)\.(\w+)\((.*)\)$)");
  std::map<std::string, std::string> toplevel_of;  // wl_surface id to its xdg_toplevel id
  std::map<std::string, std::string> surface_of;   // xdg_surface id to its wl_surface id
  std::map<std::string, std::string> app_id;       // xdg_toplevel id to its last app id
  std::set<std::string> attached;                  // wl_surfaces with a buffer attached since their last commit
  std::optional<std::string> window;               // the xdg_toplevel the first frame was committed to
  std::string first_frame_app_id;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, request)) continue;
    const std::string interface = m[1], id = m[2], name = m[3], args = m[4];
    std::smatch a;
    if (interface == "xdg_wm_base" && name == "get_xdg_surface" &&
        std::regex_search(args, a, std::regex(R"(xdg_surface@(\d+), wl_surface@(\d+))"))) {
      surface_of[a[1]] = a[2];
    } else if (interface == "xdg_surface" && name == "get_toplevel" &&
               std::regex_search(args, a, std::regex(R"(xdg_toplevel@(\d+))"))) {
      toplevel_of[surface_of[id]] = a[1];
    } else if (interface == "xdg_toplevel" && name == "set_app_id") {
      app_id[id] = args;
    } else if (interface == "wl_surface" && name == "attach" && !args.starts_with("nil")) {
      attached.insert(id);
    } else if (interface == "wl_surface" && name == "commit") {
      if (!window && attached.contains(id) && toplevel_of.contains(id)) {
        window = toplevel_of[id];
        first_frame_app_id = app_id.contains(*window) ? app_id[*window] : "(none)";
      }
      attached.erase(id);
    }
  }
  ASSERT_TRUE(window) << "no frame was committed to a toplevel:\n" << trace;
  EXPECT_EQ(first_frame_app_id, "\"ovclient\"") << "when the first frame was committed";
  EXPECT_EQ(app_id[*window], "\"ovclient\"") << "at the end";
}

// A window waits for events; one that spins or polls shows up as CPU time
// while nothing happens. The idle window wakes for nothing at all (0 ns over
// the spell), while an SDL loop that polls even every 10 ms costs about
// 20 ms over 3 s under the sanitizers, and more the more often it polls.
TEST_F(WaylandWindow, IdlesWithoutUsingTheCpu) {
  WaylandRun run(*session_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  ASSERT_TRUE(shows(expected_frame(model_of("ready"))));
  std::this_thread::sleep_for(1s);
  const auto before = cpu_time(run.pid());
  std::this_thread::sleep_for(3s);
  const auto used = cpu_time(run.pid()) - before;
  EXPECT_LT(used, 10ms) << std::chrono::duration<double, std::milli>(used).count() << " ms of CPU over 3 s";
  EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\n");
}

// The first frame, painted while the display came up, is the one the
// compositor maps the window with, and it is the snapshot of the state: no
// frame went before it, and none follows it while nothing changes.
TEST_F(WaylandWindow, MapsWithTheSnapshotAsItsOnlyFrame) {
  WaylandRun run(*session_, {"--state", "ready"}, {{"WAYLAND_DEBUG", "client"}});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const UiModel model = model_of("ready");
  const auto box = shows(expected_frame(model));
  ASSERT_TRUE(box);
  FrameCounter frames;
  EXPECT_EQ(frames(run.stderr_text()), 1u);
  click(*box, centre_of(scene_of(model), HitKind::Close));
  EXPECT_EQ(run.wait_for_exit(), 0);
}

// The frames go to the compositor in shared-memory buffers of the frame's
// size, read from the trace of what the client sent and was told: a buffer
// is attached again only after the compositor gave it back (one still
// shown may be read at any moment), there are never more than three, and
// every one is destroyed by the end. The pointer crossing buttons back and
// forth makes a frame for every change of hover.
TEST_F(WaylandWindow, NeverReusesABufferTheCompositorStillHolds) {
  WaylandRun run(*session_, {"--state", "ready"}, {{"WAYLAND_DEBUG", "client"}});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const UiModel model = model_of("ready");
  const auto box = shows(expected_frame(model));
  ASSERT_TRUE(box);
  const Scene scene = scene_of(model);
  const auto start = on_output(*box, centre_of(scene, HitKind::Start));
  const auto settings = on_output(*box, centre_of(scene, HitKind::Settings));
  // Frames follow the compositor's pace, so the pointer waits for each
  // change of hover to be presented before it makes the next: every change
  // is a frame however slowly a busy machine draws them.
  FrameCounter frames;
  for (int i = 0; i < 20; ++i) {
    const auto [x, y] = i % 2 == 0 ? start : settings;
    const std::size_t before = frames(run.stderr_text());
    EXPECT_TRUE(session_->move_pointer(x, y));
    const auto presented = test::poll_until(
        "the frame of a change of hover", 10s, [&] { return frames(run.stderr_text()) > before; }, 20ms);
    ASSERT_TRUE(presented) << presented.error() << " (change " << i + 1 << ")";
  }
  // Closed from its button, so the trace is whole: every buffer it made is
  // destroyed by then.
  click(*box, centre_of(scene, HitKind::Close));
  ASSERT_EQ(run.wait_for_exit(), 0) << run.stderr_text().substr(0, 2000);
  std::map<std::string, bool> held;  // the frame buffers alive, by id: attached and not given back
  std::size_t made = 0, most = 0, attaches = 0;
  std::vector<std::string> faults;
  for (const BufferEvent& e : frame_buffer_events(run.stderr_text())) {
    switch (e.kind) {
      case BufferEvent::Kind::Made:
        held[e.id] = false;
        ++made;
        most = std::max(most, held.size());
        break;
      case BufferEvent::Kind::Attached:
        if (held[e.id]) faults.push_back("attached while held: " + e.line);
        held[e.id] = true;
        ++attaches;
        break;
      case BufferEvent::Kind::Released:
        held[e.id] = false;
        break;
      case BufferEvent::Kind::Destroyed:
        held.erase(e.id);
        break;
    }
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GE(attaches, 10u) << "frames presented";
  EXPECT_GE(made, 1u);
  EXPECT_LE(most, 3u) << "frame buffers alive at once";
  EXPECT_TRUE(held.empty()) << held.size() << " frame buffers never destroyed";
}

// Neither GL nor EGL is loaded for the window (SDL itself links libgbm and
// libwayland-egl, which are neither): on a machine without a GPU
// that would be Mesa's software GL and LLVM, several times the window's own
// memory, to show the same pixels.
TEST_F(WaylandWindow, LoadsNoGlLibrary) {
  WaylandRun run(*session_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  ASSERT_TRUE(shows(expected_frame(model_of("ready"))));
  EXPECT_EQ(gl_libraries_in(run.pid()), std::set<std::string>{});
}

// The compositor ending under the window is the window's loop failing, told
// as such, not the player closing the window: the run ends with status 1
// and says what was lost. Under a compositor of its own, since it ends.
TEST(WaylandCompositor, LostUnderTheWindowEndsTheRunWithTheReason) {
  const test::ScopeDeadline limit("the lost-compositor test to finish", 120s);
  auto weston = WaylandSession::start();
  ASSERT_TRUE(weston) << weston.error();
  WaylandRun run(**weston, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  (*weston)->end_compositor();
  EXPECT_EQ(run.wait_for_exit(), 1) << run.stderr_text();
  const std::string err = run.stderr_text();
  EXPECT_NE(err.find("launcher: the window system refused: lost the connection to the Wayland compositor: "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("command Close"), std::string::npos) << err;
}

// The notice the window gives once a compositor has been silent at start
// for as long as a present may wait, and it goes on waiting.
std::string still_waiting(const WaylandSession& session, std::chrono::milliseconds limit) {
  return fmt::format(
      "info the Wayland compositor at {} has not answered within 2000 ms; the window waits for it up "
      "to {} ms",
      session.socket(), limit.count());
}

// A compositor slow to answer at start (one still coming up with the
// desktop, a loaded machine) is waited for, as SDL itself would wait: here
// weston is stopped from before the window mode starts until 3 s have passed
// and the window has said it still waits, past the present's 2 s limit. Then
// the window shows. Under a compositor of its own, since it is stopped.
TEST(WaylandCompositor, OneSlowToAnswerAtStartIsWaitedFor) {
  const test::ScopeDeadline limit("the slow-compositor test to finish", 120s);
  auto weston = WaylandSession::start();
  ASSERT_TRUE(weston) << weston.error();
  (*weston)->stop_compositor();
  const auto stopped = Clock::now();
  WaylandRun run(**weston, {"--state", "ready", "--exit-after", "60000"});
  const bool waited = run.wait_for_line(still_waiting(**weston, 30s));
  std::this_thread::sleep_until(stopped + 3s);
  (*weston)->resume_compositor();
  ASSERT_TRUE(waited) << run.stderr_text();
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  std::optional<OutputBox> box;
  const auto mapped = test::poll_until("the window on the output", 10s, [&] {
    const auto picture = (*weston)->picture();
    box = picture ? WaylandSession::foreground(*picture) : std::nullopt;
    return box && box->width == 860 && box->height == 540;
  });
  ASSERT_TRUE(box) << "nothing shown";
  EXPECT_TRUE(mapped) << mapped.error() << ": the last box shown was " << box->width << "x" << box->height;
}

// One that never answers ends the start once the wait is over, with the
// reason as the last line and status 1 (the wait shortened for the test).
TEST(WaylandCompositor, OneThatNeverAnswersAtStartEndsItWithTheReason) {
  const test::ScopeDeadline limit("the silent-compositor test to finish", 120s);
  auto weston = WaylandSession::start();
  ASSERT_TRUE(weston) << weston.error();
  (*weston)->stop_compositor();
  const auto spawned = Clock::now();
  WaylandRun run(**weston, {"--state", "ready", "--fault-wayland-start-limit", "3000"});
  const auto status = run.wait_for_exit(30s);
  const auto ended = Clock::now();
  (*weston)->resume_compositor();
  EXPECT_EQ(status, 1) << run.stderr_text();
  EXPECT_GE(ended - spawned, 3s);
  const std::string err = run.stderr_text();
  EXPECT_NE(err.find(still_waiting(**weston, 3000ms) + "\n"), std::string::npos) << err;
  EXPECT_TRUE(
      err.ends_with(fmt::format("\nlauncher: the window system refused: no X11 display (DISPLAY is not set), "
                                "and the Wayland display {} cannot be used: the compositor did not answer "
                                "within 3000 ms\n",
                                (*weston)->socket())))
      << err;
}

// A Ctrl-C or SIGTERM while the window waits for a silent compositor ends
// the start at once, as it does at any other moment.
TEST(WaylandCompositor, AStopWhileWaitingForTheCompositorEndsTheStartAtOnce) {
  const test::ScopeDeadline limit("the stop-while-waiting test to finish", 120s);
  auto weston = WaylandSession::start();
  ASSERT_TRUE(weston) << weston.error();
  (*weston)->stop_compositor();
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    WaylandRun run(**weston, {"--state", "ready"});
    ASSERT_TRUE(run.wait_for_line(still_waiting(**weston, 30s))) << run.stderr_text();
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    // Back before the limit only once it has ended; by the signal, with no
    // status of its own.
    EXPECT_EQ(run.wait_for_exit(5s), std::nullopt) << run.stderr_text();
    EXPECT_LT(Clock::now() - sent, 5s) << "still running: " << run.stderr_text();
  }
  (*weston)->resume_compositor();
}

// At output scale 2 the window's buffer is drawn at twice the size, not a
// scale-1 frame blown up by the compositor; clicks land on what is drawn.
TYPED_TEST(EveryCompositorAtScaleTwo, ShowsTheFrameDrawnAtTheOutputScale) {
  WaylandRun run(*this->session_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const UiModel model = model_of("ready");
  const OutputPicture expected = this->expected_frame(model);
  ASSERT_EQ(expected.width, 1720);
  ASSERT_EQ(expected.height, 1080);
  const auto box = this->shows(expected);
  ASSERT_TRUE(box);
  this->click(*box, centre_of(scene_of(model), HitKind::Close));
  EXPECT_EQ(run.wait_for_exit(), 0);
  EXPECT_EQ(run.stderr_text(), "launcher: command FirstFrame\nlauncher: command Close\n");
}

// A press that slides off its button and is let go over the window's body
// does nothing, and the next click on another button acts at once: the
// compositor asks whether a release moves the window, too, and a yes would
// leave the button held for good.
TYPED_TEST(EveryCompositor, AClickAfterAPressSlidOffItsButtonActs) {
  WaylandRun run(*this->session_, {"--state", "ready"});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const UiModel model = model_of("ready");
  const auto box = this->shows(this->expected_frame(model));
  ASSERT_TRUE(box);
  const Scene scene = scene_of(model);
  const auto start = this->on_output(*box, centre_of(scene, HitKind::Start));
  const auto body = this->on_output(*box, body_point(model, scene));
  ASSERT_TRUE(this->session_->press(start.first, start.second));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(this->session_->move_pointer(body.first, body.second));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(this->session_->release());
  this->click(*box, centre_of_index(scene, HitKind::Link, 1));
  EXPECT_TRUE(run.wait_for_line("launcher: command OpenLink(Website)", 10s)) << run.stderr_text();
  this->click(*box, centre_of(scene, HitKind::Close));
  EXPECT_EQ(run.wait_for_exit(), 0);
  EXPECT_EQ(run.stderr_text(),
            "launcher: command FirstFrame\nlauncher: command OpenLink(Website)\nlauncher: command Close\n");
}

// What the window depends on is not undone by the same SDL variables in the
// player's environment: libdecor would take the toplevel (and drop the app
// id), GL would come back, and the focusing click would be dropped.
TEST_F(WaylandWindow, TheEnvironmentCannotUndoTheWindowsHints) {
  WaylandRun run(*session_, {"--state", "ready"},
                 {{"WAYLAND_DEBUG", "client"},
                  {"SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR", "1"},
                  {"SDL_FRAMEBUFFER_ACCELERATION", "1"},
                  {"SDL_MOUSE_FOCUS_CLICKTHROUGH", "0"}});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text().substr(0, 3000);
  const UiModel model = model_of("ready");
  const auto box = shows(expected_frame(model));
  ASSERT_TRUE(box);
  EXPECT_EQ(gl_libraries_in(run.pid()), std::set<std::string>{});
  click(*box, centre_of(scene_of(model), HitKind::Start));
  EXPECT_TRUE(run.wait_for_line("launcher: command Start", 10s));
  // Closed from its button once the click was seen to act, so the trace is
  // whole: it holds what libdecor would send as it lets the toplevel go.
  click(*box, centre_of(scene_of(model), HitKind::Close));
  ASSERT_EQ(run.wait_for_exit(), 0);
  const std::string trace = run.stderr_text();
  // SDL names the window after the program when it makes it; libdecor
  // names it so again when it lets the toplevel go.
  const std::size_t last = trace.rfind(".set_app_id(");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(trace.substr(last, trace.find('\n', last) - last), ".set_app_id(\"ovclient\")");
  EXPECT_EQ(trace.find("No plugins found"), std::string::npos) << "libdecor was loaded";
}

// Without the loader that keeps GL off the window, the window still opens,
// through SDL's own window surface, and the log says why.
TEST_F(WaylandWindow, OpensThroughSdlsSurfaceWhenGlCannotBeKeptOff) {
  // Mesa's software GL compiles its shaders with LLVM's JIT, under which the
  // leak checker's full unwinding deadlocks; and Mesa's own allocations are
  // not ours to account for.
  WaylandRun run(*session_, {"--state", "ready", "--fault-gl-workaround"}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
  const UiModel model = model_of("ready");
  const auto box = shows(expected_frame(model));
  ASSERT_TRUE(box);
  click(*box, centre_of(scene_of(model), HitKind::Close));
  EXPECT_EQ(run.wait_for_exit(), 0);
  const std::string err = run.stderr_text();
  EXPECT_NE(err.find("could not keep GL off the Wayland window: "), std::string::npos) << err;
  EXPECT_NE(err.find("; the frames go through SDL's window surface instead"), std::string::npos) << err;
}

// The first frame counts as shown only once the compositor has answered for
// it: one that refuses the first commit (a protocol error) ends the run with
// the reason, and FirstFrame, which confirms a self-update's trial, is never
// sent.
TEST_F(WaylandWindow, TheFirstFrameIsReportedOnlyOnceTheCompositorTookIt) {
  // No dialog tool on its PATH: the failure would be shown in one, on the
  // compositor that is still there, until somebody closed it.
  WaylandRun run(*session_, {"--state", "ready", "--fault-first-commit"}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(run.wait_for_exit(), 1) << run.stderr_text();
  const std::string err = run.stderr_text();
  EXPECT_EQ(err.find("command FirstFrame"), std::string::npos) << err;
  EXPECT_NE(err.find("present failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("launcher: the window system refused: lost the connection to the Wayland compositor: "),
            std::string::npos)
      << err;
}

// Frames follow the compositor: a window it does not show gets no frame
// callbacks, and paints at most once a second however often the engine
// publishes, while a shown one keeps up with it: the engine publishing every
// 50 ms, there is always a frame to draw, so every callback the compositor
// sends is answered by the next frame, at once rather than after the second a
// hidden window waits. A busy machine slows the compositor's pace and the
// painting, not the answers' order.
TYPED_TEST(EveryCompositorThatMinimises, AMinimisedWindowPaintsAtMostOnceASecond) {
  WaylandRun run(*this->session_, {"--state", "first-install", "--publish-progress", "50"},
                 {{"WAYLAND_DEBUG", "client"}});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text().substr(0, 3000);
  std::optional<OutputBox> box;
  const auto mapped = test::poll_until("the window on the output", 10s, [&] {
    const auto picture = this->session_->picture();
    box = picture ? this->session_->foreground(*picture) : std::nullopt;
    return box && box->width == 860 && box->height == 540;
  });
  ASSERT_TRUE(mapped) << mapped.error();
  const std::string surface = window_surface(run.stderr_text());
  ASSERT_FALSE(surface.empty()) << "no frame in the trace";
  std::this_thread::sleep_for(1s);
  const std::size_t shown_from = run.stderr_text().size();
  FramePacing shown;
  const auto paced = test::poll_until(
      "ten frame callbacks while shown", 20s,
      [&] {
        shown = frame_pacing(run.stderr_text(), surface, shown_from);
        return shown.callbacks >= 10;
      },
      100ms);
  ASSERT_TRUE(paced) << paced.error() << " (" << shown.callbacks << " came)";
  // The last callback read may still wait for its frame.
  EXPECT_GE(shown.answers_ms.size() + 1, shown.callbacks) << "callbacks answered by a frame";
  std::vector<double> answers = shown.answers_ms;
  std::ranges::sort(answers);
  ASSERT_FALSE(answers.empty());
  EXPECT_LT(answers[answers.size() / 2], 500.0) << "ms from a callback to the next frame, the median; all: "
                                                << fmt::format("{:.0f}", fmt::join(shown.answers_ms, ", "));
  this->click(*box, centre_of(scene_of(model_of("first-install")), HitKind::Minimise));
  ASSERT_TRUE(run.wait_for_line("launcher: command Minimize"));
  std::this_thread::sleep_for(1s);
  FrameCounter frames;
  const std::size_t hidden_before = frames(run.stderr_text());
  std::this_thread::sleep_for(4s);
  const std::size_t hidden = frames(run.stderr_text()) - hidden_before;
  EXPECT_LE(hidden, 5u) << "frames in 4 s while minimised";
}

// A compositor that stops answering (stopped, hung, swapped out) must not
// keep the launcher from ending: SDL's own teardown would wait for it for
// ever. Under a compositor of its own, since it is stopped.
//
// The window closes by its run limit, which is counted from the program's
// start: the compositor has to be stopped before that limit is over, with a
// margin for the signal to land. A busy machine can take longer than a short
// limit to the first frame alone, so a run the compositor could not be
// stopped in time for is tried again with a longer limit.
TYPED_TEST(EveryCompositor, AStoppedCompositorDoesNotKeepTheWindowFromClosing) {
  const test::ScopeDeadline limit("the stopped-compositor test to finish", 180s);
  auto stalled = WaylandSession::start(TypeParam::kCompositor);
  ASSERT_TRUE(stalled) << stalled.error();
  constexpr std::chrono::seconds kLifetimes[] = {3s, 12s, 30s};
  for (const std::chrono::seconds lifetime : kLifetimes) {
    // No earlier than the program's start, so its limit ends no earlier
    // than this plus the lifetime.
    const auto spawned = Clock::now();
    WaylandRun run(**stalled, {"--state", "ready", "--exit-after", std::to_string(lifetime.count() * 1000)});
    ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text();
    std::this_thread::sleep_for(500ms);
    (*stalled)->stop_compositor();
    if (Clock::now() + 1s > spawned + lifetime) {
      (*stalled)->resume_compositor();
      EXPECT_EQ(run.wait_for_exit(), 0) << "a run of " << lifetime.count() << " s: " << run.stderr_text();
      ASSERT_NE(lifetime, std::end(kLifetimes)[-1]) << "the compositor was never stopped within a run's limit";
      continue;
    }
    const auto status =
        run.wait_for_exit(std::chrono::ceil<std::chrono::seconds>(spawned + lifetime - Clock::now()) + 20s);
    (*stalled)->resume_compositor();
    EXPECT_EQ(status, 0) << run.stderr_text();
    EXPECT_NE(run.stderr_text().find("launcher: command Close\n"), std::string::npos) << run.stderr_text();
    return;
  }
}

// The window dragged from an output at scale 1 onto one at scale 2 takes
// that output's scale: its frame is drawn at twice the size, pixel for pixel
// the scale-2 snapshot, and every buffer of the old size is given back by
// the compositor and destroyed while the window runs on.
TEST(WaylandTwoOutputs, AWindowDraggedOntoAScaleTwoOutputIsDrawnAtItsScale) {
  constexpr auto kTestLimit = 150s;
  const test::ScopeDeadline limit("the two-output test to finish", kTestLimit);
  auto session = WaylandSession::start_two_outputs();
  ASSERT_TRUE(session) << session.error();
  WaylandSession& two = **session;
  // The test ends the window when it is done; the run's own limit only ends
  // it should the test program be killed, so it lies past the test's.
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(2 * kTestLimit);
  WaylandRun run(two, {"--state", "ready", "--exit-after", std::to_string(lifetime.count())},
                 {{"WAYLAND_DEBUG", "client"}});
  ASSERT_TRUE(run.wait_for_line("launcher: command FirstFrame")) << run.stderr_text().substr(0, 3000);
  const UiModel model = model_of("ready");
  const Scene scene = scene_of(model);
  const CanvasPoint body = body_point(model, scene);
  const auto box_on = [&](int output) -> std::optional<OutputBox> {
    const auto picture = two.picture(output);
    return picture ? two.foreground(*picture) : std::nullopt;
  };
  const auto start = test::poll_until("the window on the first output", 10s, [&] { return box_on(0).has_value(); });
  ASSERT_TRUE(start) << start.error();
  const OutputBox first = *box_on(0);

  // Pressed at (x, y) on an output, the window follows the pointer once the
  // compositor has begun the move (a busy machine may begin it late), and
  // is let go at (to_x, to_y) of the same output.
  const auto carry = [&](int output, int x, int y, int to_x, int to_y, OutputBox from) {
    EXPECT_TRUE(two.press_on(output, x, y));
    const auto followed = test::poll_until(
        "the window to follow the pointer", 15s,
        [&] {
          two.move_pointer_by(2, 0);
          const auto box = box_on(output);
          return !box || *box != from;
        },
        200ms);
    EXPECT_TRUE(two.move_pointer_on(output, to_x, to_y));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(two.release());
    return followed;
  };
  // Weston keeps the pointer in the output it was pressed in: the window is
  // carried to that output's right edge, then taken up again on the second.
  const int grab_x = first.x + static_cast<int>(body.x), grab_y = first.y + static_cast<int>(body.y);
  const int edge = two.output(0).width * two.output(0).scale - 1;
  const auto followed = carry(0, grab_x, grab_y, edge, grab_y, first);
  ASSERT_TRUE(followed) << followed.error();
  std::optional<OutputBox> part;
  const auto crossed =
      test::poll_until("part of the window on the second output", 10s, [&] { return (part = box_on(1)).has_value(); });
  ASSERT_TRUE(crossed) << crossed.error();
  // The grab point is at the second output's left edge now; the body beside
  // it carries the window on, to the middle of that output.
  const auto taken = carry(1, part->x + 4, part->y + part->height / 2, 200, 200, *part);
  ASSERT_TRUE(taken) << taken.error();
  two.park_pointer_on(1, box_on(1));

  Skin skin = load_default_skin();
  const auto image = render_scene(skin, model, 2.0F);
  ASSERT_TRUE(image);
  std::vector<std::uint32_t> expected;
  for (std::size_t i = 0; i < image->pixels.size(); i += 4)
    expected.push_back((std::uint32_t(image->pixels[i]) << 16) | (std::uint32_t(image->pixels[i + 1]) << 8) |
                       image->pixels[i + 2]);
  std::optional<OutputBox> shown;
  const auto drawn = test::poll_until(
      "the scale-2 frame on the second output", 15s,
      [&] {
        const auto picture = two.picture(1);
        shown = picture ? two.foreground(*picture) : std::nullopt;
        return shown && shown->width == 1720 && shown->height == 1080 && picture->crop(*shown) == expected &&
               !box_on(0);
      },
      100ms);
  ASSERT_TRUE(drawn) << drawn.error()
                     << (shown ? fmt::format(" (a box of {} x {} shown)", shown->width, shown->height) : "");

  // One more frame (a hover) lets the presenter hear of the last release.
  const CanvasPoint settings = centre_of(scene, HitKind::Settings);
  two.move_pointer_on(1, shown->x + static_cast<int>(settings.x * 2), shown->y + static_cast<int>(settings.y * 2));
  std::this_thread::sleep_for(500ms);
  two.park_pointer_on(1, shown);
  std::this_thread::sleep_for(500ms);
  std::map<std::string, std::string> alive;  // frame buffers by id, with their size
  for (const BufferEvent& e : frame_buffer_events(run.stderr_text())) {
    if (e.kind == BufferEvent::Kind::Made) alive[e.id] = e.size;
    if (e.kind == BufferEvent::Kind::Destroyed) alive.erase(e.id);
  }
  for (const auto& [id, size] : alive) EXPECT_EQ(size, "1720 x 1080") << "buffer " << id << " still alive";
  EXPECT_FALSE(alive.empty());
}

}  // namespace
}  // namespace ov
