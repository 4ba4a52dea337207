// The Wayland compositors of the window tests, each nested in its own Xvfb:
// each comes up within its limit showing nothing but its background, with no
// cursor wherever the pointer is; answers a client run as root; gives clicks
// to the client's window where the picture shows it and keys to the focused
// one; stalls when stopped and answers again when resumed; and is ended by
// its own pid, stopped or not, leaving nothing of its own behind. Weston
// with two outputs carries a window from one onto the other.
#include "wayland_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "bounded_wait.h"
#include "temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The state and parent in /proc/PID/stat; none once the process is reaped.
std::optional<std::pair<char, pid_t>> state_of(pid_t pid) {
  const auto stat = test::try_read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat ? stat->rfind(") ") : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return std::pair(state, parent);
}

// Ended, reaped or not: a process whose parent has gone is left to a reaper
// that may never come.
bool gone(pid_t pid) {
  const auto state = state_of(pid);
  return !state || state->first == 'Z';
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> pids;
  std::istringstream words(test::try_read_file(fmt::format("/proc/{}/task/{}/children", pid, pid)).value_or(""));
  for (pid_t child = 0; words >> child;) pids.push_back(child);
  return pids;
}

// The compositor and whatever was started to run it: for mutter, its
// dbus-run-session and that one's bus.
std::vector<pid_t> processes_of(const WaylandSession& session) {
  std::vector<pid_t> pids = {session.compositor_pid()};
  if (session.compositor() != Compositor::Mutter) return pids;
  const auto state = state_of(session.compositor_pid());
  if (!state) return pids;
  pids.push_back(state->second);
  for (const pid_t sibling : children_of(state->second))
    if (sibling != session.compositor_pid()) pids.push_back(sibling);
  return pids;
}

// A client as root with the session's environment, its output kept, stopped
// and reaped by its pid when dropped.
class Client {
 public:
  Client(const WaylandSession& session, std::vector<std::string> args) {
    char name[] = "/tmp/ov-client-XXXXXX";
    if (::mkdtemp(name) != nullptr) dir_ = name;
    ProcessCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "exec \"$@\" >" + test::shell_quoted((dir_ / "out").string()) + " 2>&1", "sh"};
    for (auto& arg : args) command.args.push_back(std::move(arg));
    command.env = session.environment();
    auto child = spawn_command(command);
    EXPECT_TRUE(child) << child.error().text();
    if (child) child_ = std::move(*child);
    test::kill_at_deadline(child_.pid());
  }
  ~Client() {
    const pid_t pid = child_.pid();
    if (child_.valid()) (void)test::kill_and_reap(child_, "the client");
    test::forget_at_deadline(pid);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string output() const { return test::try_read_file(dir_ / "out").value_or(""); }
  // The exit status once it has ended within the limit; past it, it is
  // killed and none.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto status = test::wait_for_child(child_, "the client", limit);
    if (!status || !status->exited()) return std::nullopt;
    return status->code();
  }

 private:
  fs::path dir_;
  ChildProcess child_;
};

// What weston-info says of the compositor's globals, within the limit.
std::optional<std::string> globals(const WaylandSession& session, std::chrono::milliseconds limit) {
  Client client(session, {"weston-info"});
  if (client.wait(limit) != 0) return std::nullopt;
  return client.output();
}

// The client's window once it stands still on the output: none when no
// window settles within the limit.
std::optional<OutputBox> settled_window(const WaylandSession& session, int output = 0,
                                        std::optional<OutputPicture>* shown = nullptr) {
  std::optional<OutputBox> box;
  const auto settled = test::poll_until(
      "a window to settle", 20s,
      [&] {
        const auto previous = box;
        const auto picture = session.picture(output);
        box = picture ? session.foreground(*picture) : std::nullopt;
        if (shown) *shown = picture;
        return box && box == previous;
      },
      150ms);
  return settled ? box : std::nullopt;
}

// The box of the pixels that differ between two pictures within a square
// around a point, none when none do.
std::optional<OutputBox> changed_near(const OutputPicture& before, const OutputPicture& after, int cx, int cy,
                                      int reach) {
  const int x0 = std::max(cx - reach, 0), y0 = std::max(cy - reach, 0);
  const OutputBox square{x0, y0, std::min(cx + reach, after.width - 1) - x0 + 1,
                         std::min(cy + reach, after.height - 1) - y0 + 1};
  return box_of_pixels(square, [&](int x, int y) {
    const std::size_t i = static_cast<std::size_t>(y) * after.width + x;
    return before.pixels.at(i) != after.pixels.at(i);
  });
}

struct Case {
  Compositor compositor;
  int scale;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return fmt::format("{}AtScale{}", compositor_name(info.param.compositor), info.param.scale);
}

class EachCompositor : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto session = WaylandSession::start(GetParam().compositor, WaylandOutput{1000, 700, GetParam().scale});
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
  }
  int scale() const { return GetParam().scale; }

  const test::ScopeDeadline limit_{"the compositor test to finish", 180s};
  std::unique_ptr<WaylandSession> session_;
};

TEST_P(EachCompositor, ShowsOnlyItsBackgroundWhereverThePointerIsAndAnswersAClient) {
  EXPECT_EQ(session_->compositor(), GetParam().compositor);
  EXPECT_EQ(session_->output_count(), 1);
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{500, 350}, std::pair{999, 699}}) {
    ASSERT_TRUE(session_->move_pointer(x * scale(), y * scale()));
    std::this_thread::sleep_for(200ms);
    const auto picture = session_->picture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1000 * scale());
    EXPECT_EQ(picture->height, 700 * scale());
    EXPECT_EQ(picture->background, session_->background());
    const auto shown = WaylandSession::foreground(*picture);
    EXPECT_EQ(shown, std::nullopt) << fmt::format("with the pointer at {},{}: {} x {} at {},{}", x, y, shown->width,
                                                  shown->height, shown->x, shown->y);
  }
  const auto said = globals(*session_, 20s);
  ASSERT_TRUE(said) << session_->log();
  EXPECT_NE(said->find(fmt::format("scale: {},", scale())), std::string::npos) << *said;
  EXPECT_NE(said->find("capabilities: pointer keyboard"), std::string::npos) << *said;
}

// clickdot draws its dot where it was clicked and ends on Escape.
TEST_P(EachCompositor, GivesAClickToTheWindowWhereThePictureShowsItAndKeysToTheFocusedOne) {
  Client clickdot(*session_, {"weston-clickdot"});
  std::optional<OutputPicture> before;
  const auto box = settled_window(*session_, 0, &before);
  ASSERT_TRUE(box) << clickdot.output();
  // Away from the dot it draws at first, in its middle.
  const int x = box->x + box->width / 4, y = box->y + box->height * 2 / 3;
  ASSERT_TRUE(session_->click(x, y));
  ASSERT_TRUE(session_->park_pointer(box));
  // Until the pointer has left, weston and mutter draw the window's cursor
  // there too.
  std::optional<OutputBox> dot;
  const auto drawn = test::poll_until(
      "the dot to be drawn", session_->picture_wait(10s),
      [&] {
        const auto previous = dot;
        const auto after = session_->picture();
        dot = after ? changed_near(*before, *after, x, y, 30 * scale()) : std::nullopt;
        return dot && dot == previous;
      },
      150ms);
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_LE(std::abs(dot->x + dot->width / 2 - x), 2 * scale()) << dot->x << "," << dot->width;
  EXPECT_LE(std::abs(dot->y + dot->height / 2 - y), 2 * scale()) << dot->y << "," << dot->height;
  ASSERT_TRUE(session_->key("Escape"));
  EXPECT_EQ(clickdot.wait(10s), 0) << clickdot.output();
}

INSTANTIATE_TEST_SUITE_P(Compositors, EachCompositor,
                         testing::Values(Case{Compositor::Weston, 1}, Case{Compositor::Weston, 2},
                                         Case{Compositor::Sway, 1}, Case{Compositor::Sway, 2},
                                         Case{Compositor::Mutter, 1}, Case{Compositor::Mutter, 2}),
                         case_name);

class StoppedAndEnded : public testing::TestWithParam<Compositor> {
 protected:
  void SetUp() override {
    auto session = WaylandSession::start(GetParam());
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
  }

  const test::ScopeDeadline limit_{"the compositor test to finish", 120s};
  std::unique_ptr<WaylandSession> session_;
};

std::string process_name(const testing::TestParamInfo<Compositor>& info) {
  return std::string(compositor_name(info.param));
}

// A stopped compositor still takes connections (the kernel queues them) but
// answers none; ending the session ends it all the same, within its limit.
TEST_P(StoppedAndEnded, AStoppedCompositorAnswersOnceResumedAndEndsWithTheSession) {
  session_->stop_compositor();
  EXPECT_EQ(globals(*session_, 3s), std::nullopt);
  EXPECT_TRUE(session_->running());
  session_->resume_compositor();
  EXPECT_TRUE(globals(*session_, 20s)) << session_->log();

  session_->stop_compositor();
  const auto processes = processes_of(*session_);
  EXPECT_EQ(processes.size(), GetParam() == Compositor::Mutter ? 3u : 1u);
  const auto ending = Clock::now();
  session_.reset();
  EXPECT_LT(Clock::now() - ending, 15s);
  for (const pid_t pid : processes) EXPECT_TRUE(gone(pid)) << "pid " << pid;
}

TEST_P(StoppedAndEnded, EndingTheCompositorKillsItAndWhatRanIt) {
  const auto processes = processes_of(*session_);
  const auto socket = session_->runtime_dir() / session_->socket();
  session_->end_compositor();
  EXPECT_FALSE(session_->running());
  for (const pid_t pid : processes) EXPECT_TRUE(gone(pid)) << "pid " << pid;
  EXPECT_EQ(globals(*session_, 10s), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Compositors, StoppedAndEnded,
                         testing::Values(Compositor::Weston, Compositor::Sway, Compositor::Mutter), process_name);

// Pressed on a window of an output, the pointer nudged until the window
// follows it, moved to a point of the same output, and released.
void drag(const WaylandSession& session, int output, std::pair<int, int> from, std::pair<int, int> to) {
  const auto start = session.picture(output);
  ASSERT_TRUE(start);
  const auto box = session.foreground(*start);
  ASSERT_TRUE(session.press_on(output, from.first, from.second));
  const auto followed = test::poll_until(
      "the window to follow the pointer", 10s,
      [&] {
        session.move_pointer_by(1, 0);
        const auto now = session.picture(output);
        return now && session.foreground(*now) != box;
      },
      200ms);
  EXPECT_TRUE(session.move_pointer_on(output, to.first, to.second));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(session.release());
  ASSERT_TRUE(followed) << followed.error();
}

TEST(TwoOutputs, ShowOnlyTheBackgroundSideBySideAndCarryAWindowFromOneOntoTheOther) {
  const test::ScopeDeadline limit("the two-output test to finish", 120s);
  auto started = WaylandSession::start_two_outputs();
  ASSERT_TRUE(started) << started.error();
  auto& session = **started;
  ASSERT_EQ(session.output_count(), 2);
  EXPECT_EQ(session.output_left(1), 1000);
  for (int i = 0; i < 2; ++i) {
    const auto picture = session.picture(i);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1000 * (i + 1));
    EXPECT_EQ(WaylandSession::foreground(*picture), std::nullopt) << "output " << i;
  }
  const auto said = globals(session, 20s);
  ASSERT_TRUE(said) << session.log();
  EXPECT_NE(said->find("x: 0, y: 0, scale: 1,"), std::string::npos) << *said;
  EXPECT_NE(said->find("x: 1000, y: 0, scale: 2,"), std::string::npos) << *said;

  // flower moves when pressed anywhere on it.
  Client flower(session, {"weston-flower"});
  const auto on_first = settled_window(session, 0);
  ASSERT_TRUE(on_first) << flower.output();
  const auto middle = [](const OutputBox& box) { return std::pair{box.x + box.width / 2, box.y + box.height / 2}; };
  // Held down, the pointer stays in the first output's X window: the window
  // goes as far as its edge, and the rest of the way from the second.
  drag(session, 0, middle(*on_first), {999, middle(*on_first).second});
  const auto straddling = settled_window(session, 1);
  ASSERT_TRUE(straddling);
  EXPECT_EQ(straddling->x, 0);
  drag(session, 1, middle(*straddling), {1000, 500});
  session.park_pointer_on(1, OutputBox{900, 400, 200, 200});
  const auto on_second = settled_window(session, 1);
  ASSERT_TRUE(on_second);
  EXPECT_TRUE(on_second->contains(1000, 500));
  const auto first = session.picture(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(WaylandSession::foreground(*first), std::nullopt);
}

}  // namespace
}  // namespace ov
