// The launcher window end to end on a private X server against the local
// signed test release on the build's bootstrap address: first install,
// come-forward, Start launching the test game and the window closing after
// it, then an update of the installed game together with a self-update
// proven by a trial run, and an uninstall that keeps the player's files.
// Clicks go through xdotool at the design canvas coordinates (the window
// opens at 860 x 540). Every wait has a limit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_content.h"
#include "launcher_process.h"
#include "launcher_window.h"
#include "xvfb_fixture.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sanitizer build installs slowly on a busy machine.
constexpr auto kStateLimit = 90s;

// An RGB picture, as import and convert write it in PPM form.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;  // 3 bytes a pixel, rows top down
};

Picture read_ppm(const std::string& ppm) {
  std::istringstream in(ppm);
  std::string magic;
  Picture p;
  int max = 0;
  in >> magic >> p.width >> p.height >> max;
  in.get();
  const std::size_t at = in ? static_cast<std::size_t>(in.tellg()) : ppm.size();
  const std::size_t bytes = 3 * static_cast<std::size_t>(std::max(p.width, 0)) * std::max(p.height, 0);
  if (magic != "P6" || max != 255 || ppm.size() - at < bytes) return {};
  p.rgb = ppm.substr(at, bytes);
  return p;
}

// How much of the progress bar is filled, 0 to 1; none when the picture
// has no bar. The bar runs from x 152 to 596 of the 860-wide design canvas,
// 11 high from y 482; its fill is blue (a gradient from 7fc3f5 to 9aa6f0)
// over a pale track (dfe5f1), so along its middle row the filled part is the
// pixels whose red is well below the track's.
std::optional<double> bar_fill(const Picture& p) {
  if (p.width <= 0 || p.rgb.empty()) return std::nullopt;
  const double scale = p.width / 860.0;
  const int y = static_cast<int>(487.5 * scale);
  const int left = static_cast<int>(152 * scale), right = static_cast<int>(596 * scale);
  auto at = [&](int x, int channel) {
    return static_cast<unsigned char>(p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3 + channel]);
  };
  int filled = 0, track = 0;
  for (int x = left + 2; x < right - 1; ++x) {
    const int r = at(x, 0), g = at(x, 1), b = at(x, 2);
    if (r < 0xb8 && b > 0xe0) ++filled;
    if (r > 0xd8 && g > 0xdc && b > 0xe8) ++track;
  }
  // Neither fill nor track along most of the row: no bar is shown.
  if (filled + track < (right - left) * 3 / 4) return std::nullopt;
  return static_cast<double>(filled) / (right - left);
}

// A byte count as the window writes it ("93 KB", "1.2 GB"), in bytes.
double shown_bytes(std::string number, const std::string& unit) {
  std::replace(number.begin(), number.end(), ',', '.');
  const double scale = unit == "GB" ? 1e9 : unit == "MB" ? 1e6 : unit == "KB" ? 1e3 : 1;
  return std::stod(number) * scale;
}

// The progress line of the bottom bar as a player reads it: the bytes done
// and, when one is shown, the rate; read off the picture by OCR, so none
// when the line is not a progress line or could not be read.
struct ShownProgress {
  double done = 0;
  std::optional<double> rate;
  std::string text;
};
std::optional<ShownProgress> read_progress_line(const XvfbSession& x, const fs::path& picture, const Picture& p) {
  const double scale = p.width / 860.0;
  // The title and the rate beside it, above the bar, from x 148 to 600.
  const std::string crop = fmt::format("{}x{}+{}+{}", static_cast<int>(452 * scale), static_cast<int>(22 * scale),
                                       static_cast<int>(148 * scale), static_cast<int>(460 * scale));
  // Tesseract and ImageMagick start OpenMP threads that spin for work: on
  // a machine whose cores are all busy they take seconds where one thread
  // takes a fraction of one.
  const auto text =
      x.run("export OMP_THREAD_LIMIT=1; convert " + shell_quoted(picture.string()) + " -crop " + crop +
                " +repage -resize 400% -colorspace Gray png:- | tesseract stdin stdout --psm 7 2>/dev/null",
            kChildLimit);
  if (!text) return std::nullopt;
  static const std::regex line(R"(:\s*([0-9]+(?:[.,][0-9])?)\s*(B|KB|MB|GB)\s+of\s)");
  static const std::regex rate(R"(([0-9]+(?:[.,][0-9])?)\s*(B|KB|MB|GB)/s)");
  std::smatch m;
  if (!std::regex_search(*text, m, line)) return std::nullopt;
  ShownProgress shown{shown_bytes(m[1], m[2]), std::nullopt, text->substr(0, text->find('\n'))};
  if (std::regex_search(*text, m, rate)) shown.rate = shown_bytes(m[1], m[2]);
  return shown;
}

// The pixels of the progress line that read_progress_line reads: two
// pictures whose lines are the same pixels read the same.
std::string progress_line_pixels(const Picture& p) {
  const double scale = p.width / 860.0;
  const auto left = static_cast<std::size_t>(148 * scale), width = static_cast<std::size_t>(452 * scale);
  const int top = static_cast<int>(460 * scale), height = static_cast<int>(22 * scale);
  std::string pixels;
  for (int y = top; y < top + height && y < p.height; ++y)
    pixels += p.rgb.substr((static_cast<std::size_t>(y) * p.width + left) * 3, width * 3);
  return pixels;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = XvfbSession::start();
    if (!x) GTEST_SKIP() << x.error();
    x_ = std::move(*x);
    fs::create_directories(tmp_ / "home");
    fs::create_directories(streams_);
  }
  void TearDown() override {
    for (pid_t pid : strays_)
      if (!gone(pid)) ::kill(pid, SIGKILL);
  }

  fs::path data_root() const { return tmp_ / "data" / "ovclient"; }
  fs::path log_path() const { return data_root() / "logs" / "launcher.log"; }
  std::string log() const { return read_whole_file(log_path()); }
  std::size_t log_size() const { return log().size(); }

  EnvList env(const EnvList& more = {}) const {
    return with(bare_environment(),
                with({{"HOME", tmp_ / "home"}, {"XDG_DATA_HOME", tmp_ / "data"}, {"DISPLAY", x_->display()}}, more));
  }

  // The test release of one generation serving this build's launcher.
  std::unique_ptr<LauncherProcess> serve(int generation, std::chrono::milliseconds pace = 0ms,
                                         std::chrono::milliseconds panel_hold = 0ms) {
    return serve_test_release(tmp_ / "host", generation, OV_LAUNCHER_PATH, streams_, pace, panel_hold);
  }

  std::unique_ptr<LauncherProcess> launch(const fs::path& program, const EnvList& environment, const char* name) {
    return std::make_unique<LauncherProcess>(program, std::vector<std::string>{}, environment, streams_, name);
  }

  // Waits for a log line holding the text, written after `from`.
  bool logged(const std::string& text, std::size_t from = 0, std::chrono::milliseconds limit = kStateLimit) const {
    return eventually(
        [&] {
          const std::string now = log();
          return now.size() > from && now.find(text, from) != std::string::npos;
        },
        limit);
  }
  std::string log_since(std::size_t from) const {
    const std::string now = log();
    return now.size() > from ? now.substr(from) : now;
  }

  // The launcher's window once it is mapped.
  std::string window() const { return mapped_window(*x_, 30s); }
  void click(const std::string& window, Point p) const { click_window(*x_, window, p); }
  // The window's pixels as the X server holds them; empty when import fails.
  Picture screenshot(const std::string& window) const {
    return read_ppm(x_->run("import -window " + window + " -depth 8 ppm:-").value_or(""));
  }
  pid_t window_pid(const std::string& window) const { return ov::test::window_pid(*x_, window); }
  static bool gone(pid_t pid) { return process_gone(pid); }

  // A sanitizer's report in what a launcher wrote is a failure of its own.
  static void expect_no_sanitizer_report(const std::string& err) {
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

  std::unique_ptr<XvfbSession> x_;
  ScratchDir tmp_;
  fs::path streams_ = tmp_ / "streams";
  std::vector<pid_t> strays_;
};

TEST_F(EndToEnd, FirstInstallThenStartLaunchesTheGameAndClosesTheWindow) {
  auto host = serve(1);
  auto first = launch(OV_LAUNCHER_PATH, env(), "first");
  ASSERT_TRUE(logged("state: ready")) << first->err() << log();
  EXPECT_NE(log().find("state: installing"), std::string::npos) << log();
  const std::string w = window();
  ASSERT_FALSE(w.empty()) << "no window";

  // A second start brings the first forward and leaves at once.
  const std::size_t before = log_size();
  LauncherProcess second(OV_LAUNCHER_PATH, {}, env(), streams_, "second");
  const ProgramEnd told = second.wait(20s);
  EXPECT_EQ(told.code, 0);
  EXPECT_EQ(told.err, "launcher: already running, told it to come forward: true\n");
  EXPECT_TRUE(logged("asked to come forward", before, 10s)) << log_since(before);

  click(w, kStart);
  ASSERT_TRUE(logged("game started, process ", before, 30s)) << log_since(before);
  const fs::path game_log = data_root() / std::string(kDemoGameLog);
  EXPECT_TRUE(
      eventually([&] { return read_whole_file(game_log).find("demo game build 1 started") != std::string::npos; }, 20s))
      << read_whole_file(game_log);
  // Close-after-start is on until the player turns it off.
  const ProgramEnd end = first->wait(30s);
  EXPECT_FALSE(end.timed_out) << "the window stayed open after Start";
  EXPECT_EQ(end.code, 0) << end.err;
  expect_no_sanitizer_report(end.err);
  EXPECT_EQ(log_since(before).find("stopped with work still running"), std::string::npos) << log_since(before);
}

// A download held halfway: the bar shows the half that arrived while the
// hold lasts, not the first report of the burst before it, and the rate
// beside it is the average of the bytes that came, not the burst's: never
// above what arrived over the half second a rate needs at least, and gone
// once a second has passed without a byte. Every held file is asked for
// after the last look at the release's log that found none, and is held
// for the pace from then on, so a picture taken before that look plus the
// pace shows the hold. A run that read no line during the hold, or none
// two seconds into the stall, checked nothing and fails.
TEST_F(EndToEnd, TheBarShowsTheBytesThatArrivedWhileADownloadIsHeld) {
  // The measure first, on a snapshot whose bar is filled 1.24 of 4.3.
  const fs::path snapshot = tmp_ / "first-install.png";
  LauncherProcess shot(OV_LAUNCHER_PATH, {"--snapshot", snapshot.string(), "--state", "first-install"}, env(), streams_,
                       "snapshot");
  ASSERT_EQ(shot.wait(60s).code, 0) << shot.err();
  const Picture snapped =
      read_ppm(x_->run("convert " + shell_quoted(snapshot.string()) + " -depth 8 ppm:-").value_or(""));
  const std::optional<double> drawn = bar_fill(snapped);
  ASSERT_TRUE(drawn);
  EXPECT_NEAR(*drawn, 1.24 / 4.3, 0.01);
  // And the reading of the line beside it: 1.2 GB of 4.3 GB at 22 MB/s.
  const auto drawn_line = read_progress_line(*x_, snapshot, snapped);
  ASSERT_TRUE(drawn_line) << "the snapshot's progress line could not be read (tesseract, from tools/deps.sh)";
  EXPECT_DOUBLE_EQ(drawn_line->done, 1.2e9) << drawn_line->text;
  ASSERT_TRUE(drawn_line->rate) << drawn_line->text;
  EXPECT_DOUBLE_EQ(*drawn_line->rate, 22e6) << drawn_line->text;

  constexpr auto kPace = 4000ms;
  auto host = serve(1, kPace);
  auto held_requests = [&] {
    const std::string err = host->err();
    std::size_t n = 0;
    for (const char* kind : {"/client/", "/packs/", "/music/"})
      for (std::size_t at = err.find(kind); at != std::string::npos; at = err.find(kind, at + 1)) ++n;
    return n;
  };
  auto looked = std::chrono::steady_clock::now();
  auto run = launch(OV_LAUNCHER_PATH, env(), "held");
  ASSERT_TRUE(eventually(
      [&] {
        if (held_requests() > 0) return true;
        looked = std::chrono::steady_clock::now();
        return false;
      },
      kStateLimit))
      << run->err() << log();
  const auto hold_ends = looked + kPace;
  std::size_t held_seen = held_requests();
  auto last_held_seen = std::chrono::steady_clock::now();
  const std::string w = window();
  ASSERT_FALSE(w.empty()) << "no window";

  // The pictures taken while the hold surely lasted. Only taking them
  // keeps pace with the hold on a loaded machine; the lines are read after
  // it, each distinct one once.
  struct Held {
    std::chrono::steady_clock::time_point began, taken;
    std::optional<double> fill;
    std::optional<std::size_t> line;  // into `lines`, when the bar showed the hold
  };
  std::vector<Held> pictures;
  struct Line {
    std::string pixels;
    fs::path file;  // the first picture of them
    Picture picture;
  };
  std::vector<Line> lines;
  bool half = false;
  for (;;) {
    const fs::path file = tmp_ / fmt::format("held-{}.ppm", pictures.size());
    const auto began = std::chrono::steady_clock::now();
    const bool imported = x_->run("import -window " + w + " -depth 8 " + shell_quoted(file.string())).has_value();
    const auto taken = std::chrono::steady_clock::now();
    if (taken >= hold_ends) break;
    if (const std::size_t n = held_requests(); n != held_seen) {
      held_seen = n;
      last_held_seen = taken;
    }
    const Picture p = imported ? read_ppm(read_whole_file(file)) : Picture{};
    Held held{began, taken, bar_fill(p), std::nullopt};
    const bool at_half = held.fill && *held.fill > 0.45 && *held.fill < 0.55;
    half = half || at_half;
    if (at_half) {
      std::string pixels = progress_line_pixels(p);
      const auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.pixels == pixels; });
      held.line = static_cast<std::size_t>(same - lines.begin());
      if (same == lines.end()) lines.push_back({std::move(pixels), file, p});
    }
    if (!held.line || lines[*held.line].file != file) fs::remove(file);
    pictures.push_back(held);
  }
  std::vector<std::optional<ShownProgress>> read;
  for (const Line& l : lines) read.push_back(read_progress_line(*x_, l.file, l.picture));
  // The last held file's first half came about when it was seen in the
  // log; a second later its bytes no longer count, and the next report,
  // the throttle and a frame pass well within a second more.
  const auto stalled = last_held_seen + 2000ms;
  std::vector<std::string> shown;
  std::size_t read_held = 0, read_stalled = 0;
  for (const Held& held : pictures) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(held.began - looked).count();
    const std::optional<ShownProgress> line = held.line ? read[*held.line] : std::nullopt;
    shown.push_back(fmt::format("{} \"{}\" at {} ms", held.fill ? fmt::format("{:.3f}", *held.fill) : "no bar",
                                line ? line->text : "(not read)", at));
    if (!line) continue;
    ++read_held;
    if (held.began >= stalled) {
      ++read_stalled;
      EXPECT_FALSE(line->rate) << "a rate two seconds into a stall: \"" << line->text << "\" at " << at << " ms";
    }
    // Rounded as shown, 93 KB may be 93.4 KB: a tenth to spare.
    if (line->rate) {
      EXPECT_LE(*line->rate, 2.2 * line->done) << "a burst read as a rate: \"" << line->text << "\" at " << at << " ms";
    }
  }
  const std::string all_shown = fmt::format("{}", fmt::join(shown, ", "));
  EXPECT_TRUE(half) << "the bar showed " << all_shown << " during the hold";
  // Without lines read, nothing about the rate was checked.
  EXPECT_GT(read_held, 0U) << "no progress line was read during the hold: " << all_shown;
  const auto stall_at = std::chrono::duration_cast<std::chrono::milliseconds>(stalled - looked).count();
  EXPECT_GT(read_stalled, 0U) << "no progress line was read from " << stall_at
                              << " ms on, two seconds into the stall: " << all_shown;

  ASSERT_TRUE(logged("state: ready")) << run->err() << log();
  click(w, kClose);
  const ProgramEnd end = run->wait(30s);
  EXPECT_EQ(end.code, 0) << end.err;
  expect_no_sanitizer_report(end.err);
  // Nothing held back for the bar came after the install was over.
  const std::string after = log().substr(log().find("state: ready"));
  EXPECT_EQ(after.find("state: installing"), std::string::npos) << after;
}

// The status and news fetches still wait for the panel when the player
// closes the window: the run ends at once all the same, with status 0,
// without waiting for them and without a sanitizer's report (threads still
// running while the process ends are not stopped by its own clean-up), and
// the log holds every line up to the end.
TEST_F(EndToEnd, ClosingWhileThePanelIsSlowEndsTheRunAtOnce) {
  auto host = serve(1, 0ms, 600s);
  auto run = launch(OV_LAUNCHER_PATH, env(), "slow-panel");
  ASSERT_TRUE(eventually(
      [&] {
        const std::string err = host->err();
        return err.find("/panel/api/server-status") != std::string::npos &&
               err.find("/panel/api/news") != std::string::npos;
      },
      kStateLimit))
      << host->err() << run->err() << log();
  const std::string w = window();
  ASSERT_FALSE(w.empty()) << "no window";
  click(w, kClose);
  const ProgramEnd end = run->wait(20s);
  EXPECT_FALSE(end.timed_out) << "the run waited for the panel";
  EXPECT_EQ(end.code, 0) << end.err;
  expect_no_sanitizer_report(end.err);
  const std::string written = log();
  EXPECT_TRUE(written.ends_with("\n")) << written;
  EXPECT_EQ(written.find(" info news: "), std::string::npos) << "the panel answered after all:\n" << written;
  // Every log line the run wrote to standard error, up to its last, is in
  // the file too.
  std::istringstream lines(end.err);
  int logged_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kPrefix = "launcher: ";
    if (!line.starts_with(kPrefix)) continue;
    line.erase(0, kPrefix.size());
    if (line.size() < 20 || line[4] != '-' || line[10] != 'T' || line[19] != 'Z') continue;
    ++logged_lines;
    EXPECT_NE(written.find(line + "\n"), std::string::npos) << line << " is not in the log:\n" << written;
  }
  EXPECT_GT(logged_lines, 0) << end.err;
}

// The launcher runs from a folder of its own, as from a mounted AppImage,
// so it may replace its file.
TEST_F(EndToEnd, UpdatesItselfThroughATrialThenTheGameThenUninstallsKeepingFiles) {
  const fs::path app = tmp_ / "app";
  fs::create_directories(app);
  const fs::path own = app / "launcher";
  fs::copy_file(OV_LAUNCHER_PATH, own);
  const std::string shipped = read_whole_file(own);
  const EnvList packaged = env({{"APPDIR", app.string()}, {"APPIMAGE", own.string()}});

  {
    auto host = serve(1);
    auto run = launch(own, packaged, "install");
    ASSERT_TRUE(logged("state: ready")) << run->err() << log();
    const std::string w = window();
    ASSERT_FALSE(w.empty());
    click(w, kClose);
    const ProgramEnd end = run->wait(30s);
    EXPECT_EQ(end.code, 0) << end.err;
  }
  const std::string first_state = read_whole_file(data_root() / "state.json");
  EXPECT_NE(first_state.find("\"current_build\": 1,"), std::string::npos) << first_state;
  // The player's own files, which an uninstall that keeps them leaves.
  write_text_file(data_root() / "prefs.json", "{\"volume\":3}");
  fs::create_directories(data_root() / "screenshots");
  write_text_file(data_root() / "screenshots" / "first.png", "png");

  auto host = serve(2);
  const std::size_t before = log_size();
  auto old_launcher = launch(own, packaged, "self-update");
  ASSERT_TRUE(logged("handing over to the new launcher", before)) << old_launcher->err() << log_since(before);
  const ProgramEnd handed = old_launcher->wait(30s);
  EXPECT_EQ(handed.code, 0) << handed.err;
  ASSERT_TRUE(logged("new launcher confirmed at " + own.string(), before)) << log_since(before);
  const std::size_t confirmed = log().find("new launcher confirmed at", before);
  ASSERT_TRUE(logged("state: updating", confirmed)) << log_since(before);
  ASSERT_TRUE(logged("state: ready", confirmed)) << log_since(before);

  // The newer launcher is the shipped one with a trailer, now in place.
  const std::string now_own = read_whole_file(own);
  EXPECT_GT(now_own.size(), shipped.size());
  EXPECT_EQ(now_own.substr(0, shipped.size()), shipped);
  const std::string second_state = read_whole_file(data_root() / "state.json");
  EXPECT_NE(second_state.find("\"current_build\": 2,"), std::string::npos) << second_state;

  const std::string w = window();
  ASSERT_FALSE(w.empty());
  const pid_t trial = window_pid(w);
  ASSERT_GT(trial, 0);
  strays_.push_back(trial);
  const std::size_t uninstall_from = log_size();
  click(w, kSettings);
  click(w, kUninstallRow);
  click(w, kKeepMyFiles);
  ASSERT_TRUE(logged("state: uninstalled", uninstall_from, 60s)) << log_since(uninstall_from);
  EXPECT_EQ(read_whole_file(data_root() / "prefs.json"), "{\"volume\":3}");
  EXPECT_TRUE(fs::exists(data_root() / "screenshots" / "first.png"));
  EXPECT_TRUE(fs::exists(log_path()));
  EXPECT_FALSE(fs::exists(data_root() / "state.json"));
  EXPECT_FALSE(fs::exists(data_root() / "client"));
  click(w, kClose);
  EXPECT_TRUE(eventually([&] { return gone(trial); }, 30s)) << "the window did not close";
  // The trial launcher writes to the standard error it got from the old one.
  expect_no_sanitizer_report(old_launcher->err());
}

// The X server ending under an idle launcher is its event loop failing, not
// an exit from inside Xlib: the shutdown of a normal run follows (the engine
// told to close and waited for, the fallback dialog tried, the error line,
// status 1).
TEST_F(EndToEnd, LosingTheDisplayEndsTheRunThroughItsShutdown) {
  const fs::path tools = tmp_ / "tools";
  fs::create_directories(tools);
  const fs::path dialog = tmp_ / "dialog";
  write_text_file(tools / "zenity",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dialog.string() + "'\n");
  fs::permissions(tools / "zenity", fs::perms::owner_all);
  std::string path = tools.string();
  for (const auto& [name, value] : bare_environment())
    if (name == "PATH") path += ":" + value;
  // No release is served: the launcher settles at "no-host" and idles there.
  auto run = launch(OV_LAUNCHER_PATH, env({{"PATH", path}}), "lost");
  ASSERT_TRUE(logged("state: no-host")) << run->err() << log();
  ASSERT_FALSE(window().empty()) << "no window";
  const std::string display = x_->display();
  x_->end_server();

  const ProgramEnd end = run->wait(30s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.code, 1) << end.err;
  const std::string error = "the window system refused: lost the connection to the X server " + display;
  EXPECT_TRUE(end.err.ends_with("\nlauncher: " + error + "\n")) << end.err;
  EXPECT_EQ(end.err.find("X connection to"), std::string::npos) << end.err;
  expect_no_sanitizer_report(end.err);
  EXPECT_EQ(log().find("stopped with work still running"), std::string::npos) << log();
  EXPECT_NE(log().find(" warn ending on an error: " + error + "\n"), std::string::npos)
      << "the log does not say why the run ended:\n"
      << log();
  const std::string shown = read_whole_file(dialog);
  EXPECT_NE(shown.find("--text=The launcher couldn't open its window.\n\n" + error + "\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace ov::test
