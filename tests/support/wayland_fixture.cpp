#include "wayland_fixture.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/posix_io.h"
#include "base/text.h"
#include "bounded_wait.h"
#include "temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Variables that would send a client (or weston itself) to another
// compositor, X server or cursor theme than the session's.
bool points_elsewhere(const std::string& name) {
  return name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "WAYLAND_SOCKET" || name == "XDG_RUNTIME_DIR" ||
         name == "SDL_VIDEODRIVER" || name.starts_with("XCURSOR_");
}

// An Xcursor file holding one fully transparent pixel.
std::string transparent_cursor() {
  std::string bytes;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  constexpr std::uint32_t kImage = 0xfffd0002, kNominalSize = 24;
  bytes = "Xcur";
  put(16);       // header size
  put(0x10000);  // version
  put(1);        // table of contents entries
  put(kImage);
  put(kNominalSize);
  put(16 + 12);                                                                        // where the image chunk starts
  for (std::uint32_t v : {36u, kImage, kNominalSize, 1u, 1u, 1u, 0u, 0u, 0u}) put(v);  // one 1x1 image, hot spot 0,0
  put(0);                                                                              // its one pixel, ARGB
  return bytes;
}

// The room right of and below the output window on the X screen.
constexpr int kMargin = 16;

// The desktop shell and weston's other helpers take their cursor theme from
// weston.ini: every shape they load is hidden (and none is missing, which
// they would log for each).
constexpr std::array kHiddenCursors = {"left_ptr",
                                       "bottom_left_corner",
                                       "bottom_right_corner",
                                       "bottom_side",
                                       "dnd-copy",
                                       "dnd-move",
                                       "dnd-none",
                                       "grabbing",
                                       "hand1",
                                       "left_side",
                                       "right_side",
                                       "top_left_corner",
                                       "top_right_corner",
                                       "top_side",
                                       "watch",
                                       "xterm"};

bool socket_answers(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::copy(text.begin(), text.end(), address.sun_path);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Weston names its output's X window in its log: "x11 output 1000x700,
// window id 2097157".
std::string output_window_in(const std::string& log) {
  const std::string mark = "window id ";
  const std::size_t at = log.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size();
  const std::size_t end = log.find_first_not_of("0123456789", from);
  if (end == std::string::npos) return "";  // the line is still being written
  const std::string id = log.substr(from, end - from);
  return parse_decimal(id, DecimalForm::Canonical) ? id : "";
}

}  // namespace

std::vector<std::uint32_t> OutputPicture::crop(const OutputBox& box) const {
  std::vector<std::uint32_t> out;
  if (box.x < 0 || box.y < 0 || box.width <= 0 || box.height <= 0 || box.x + box.width > width ||
      box.y + box.height > height)
    return out;
  out.reserve(static_cast<std::size_t>(box.width) * box.height);
  for (int row = box.y; row < box.y + box.height; ++row) {
    const auto first = pixels.begin() + static_cast<std::ptrdiff_t>(row) * width + box.x;
    out.insert(out.end(), first, first + box.width);
  }
  return out;
}

ov::expected<std::unique_ptr<WaylandSession>, std::string> WaylandSession::start(WaylandOutput output,
                                                                                 std::chrono::milliseconds limit) {
  const auto weston = test::find_on_path("weston");
  if (!weston) return ov::unexpected(std::string("weston is not installed"));
  for (const char* tool : {"xdotool", "import", "xwininfo"})
    if (!test::find_on_path(tool)) return ov::unexpected(fmt::format("{} is not installed", tool));
  if (output.width <= 0 || output.height <= 0 || output.scale < 1)
    return ov::unexpected(fmt::format("no output of {} x {} at scale {}", output.width, output.height, output.scale));
  const auto until = Clock::now() + limit;
  const int pixels_wide = output.width * output.scale, pixels_high = output.height * output.scale;

  std::unique_ptr<WaylandSession> session(new WaylandSession);
  session->output_ = output;
  // A margin right of and below the output window, where the pointer waits
  // while weston starts.
  auto x = XvfbSession::start(limit, XvfbSession::WindowManager::Absent,
                              XvfbScreen{pixels_wide + kMargin, pixels_high + kMargin});
  if (!x) return ov::unexpected(x.error());
  session->x_ = std::move(*x);

  char name[] = "/tmp/ov-weston-XXXXXX";
  if (::mkdtemp(name) == nullptr) return ov::unexpected(std::string("no folder for weston: ") + IoError::last().text());
  session->dir_ = name;
  // mkdtemp makes it 0700, which is what weston and libwayland ask of a
  // runtime folder.
  session->runtime_dir_ = session->dir_ / "runtime";
  if (::mkdir(session->runtime_dir_.c_str(), 0700) != 0)
    return ov::unexpected(std::string("no runtime folder for weston: ") + IoError::last().text());
  const fs::path cursors = session->dir_ / "icons" / "ov-hidden" / "cursors";
  fs::create_directories(cursors);
  for (const char* shape : kHiddenCursors) std::ofstream(cursors / shape, std::ios::binary) << transparent_cursor();
  const fs::path config = session->dir_ / "weston.ini";
  // No panel and no screen blanking: the output shows the background and
  // the clients' windows, at any time.
  std::ofstream(config) << fmt::format(
      "[core]\nidle-time=0\n\n[shell]\npanel-position=none\nbackground-color=0xff{:06x}\n"
      "cursor-theme=ov-hidden\ncursor-size=24\nlocking=false\n",
      kBackground);

  // The pointer starts outside where weston's window maps, so weston's seat
  // takes no position from it.
  session->x_->run(fmt::format("xdotool mousemove {} {}", pixels_wide + kMargin - 1, pixels_high + kMargin - 1));

  std::vector<std::string> args = {"--backend=x11-backend.so",
                                   "--use-pixman",
                                   "--socket=" + session->socket_,
                                   fmt::format("--width={}", output.width),
                                   fmt::format("--height={}", output.height),
                                   "--config=" + config.string()};
  if (output.scale != 1) args.push_back(fmt::format("--scale={}", output.scale));
  const auto tied = test::tied_to_this_thread(*weston, std::move(args));
  const std::string line = "exec " + test::shell_line(tied);
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", line + " >" + test::shell_quoted((session->dir_ / "weston.log").string()) + " 2>&1 </dev/null"};
  for (auto& [key, value] : current_environment())
    if (!points_elsewhere(key)) command.env.emplace_back(key, value);
  command.env.emplace_back("DISPLAY", session->x_->display());
  command.env.emplace_back("XDG_RUNTIME_DIR", session->runtime_dir_.string());
  command.env.emplace_back("XCURSOR_PATH", (session->dir_ / "icons").string());
  auto child = spawn_command(command);
  if (!child) return ov::unexpected(fmt::format("weston did not start: {}", child.error().text()));
  session->weston_ = std::move(*child);
  test::kill_at_deadline(session->weston_.pid());

  auto failed = [&](std::string_view what) {
    const std::string when = session->running() ? fmt::format("within {} ms", limit.count()) : std::string("and ended");
    return ov::unexpected(
        fmt::format("weston {} {} on {}; its log:\n{}", what, when, session->x_->display(), session->log()));
  };
  auto wait = [&](auto check) {
    while (Clock::now() < until) {
      if (!session->running()) return false;
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  if (!wait([&] { return socket_answers(session->runtime_dir_ / session->socket_); }))
    return failed("did not answer on its socket");
  if (!wait([&] { return !(session->output_window_ = output_window_in(session->log())).empty(); }))
    return failed("named no output window");
  if (!wait([&] {
        const auto info = session->x_->run("xwininfo -id " + session->output_window_);
        return info && info->find("Map State: IsViewable") != std::string::npos;
      }))
    return failed("did not show its output window");
  // Keys go to the window with the X input focus; without a window manager
  // nobody else would give it.
  session->xdotool("windowfocus " + session->output_window_);
  session->park_pointer();
  // The desktop shell is a client of its own: until it has painted the
  // background, a window would be found on black.
  std::optional<OutputPicture> shown;
  if (!wait([&] {
        shown = session->picture();
        return shown && std::ranges::all_of(shown->pixels, [](std::uint32_t p) { return p == kBackground; });
      }))
    return failed(shown ? fmt::format("showed more than its background ({:06x} first)", shown->pixels.at(0))
                        : std::string("gave no picture of its output"));
  return session;
}

WaylandSession::~WaylandSession() {
  const pid_t pid = weston_.pid();
  // Only a weston not reaped yet still owns its pid.
  if (running()) {
    ::kill(pid, SIGTERM);
    if (auto stopped = test::wait_for_child(weston_, "weston on " + x_->display(), std::chrono::seconds(5)); !stopped)
      fmt::print(stderr, "weston fixture: {}\n", stopped.error());
  }
  test::forget_at_deadline(pid);
  x_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

EnvPairs WaylandSession::environment() const {
  EnvPairs env;
  for (auto& [name, value] : current_environment())
    if (!points_elsewhere(name)) env.emplace_back(name, value);
  env.emplace_back("WAYLAND_DISPLAY", socket_);
  env.emplace_back("XDG_RUNTIME_DIR", runtime_dir_.string());
  return env;
}

std::string WaylandSession::log() const { return test::try_read_file(dir_ / "weston.log").value_or(""); }

bool WaylandSession::running() {
  auto ended = weston_.try_wait();
  return ended && !*ended;
}

void WaylandSession::end_compositor() {
  const pid_t pid = weston_.pid();
  if (running()) {
    ::kill(pid, SIGKILL);
    if (auto ended = test::wait_for_child(weston_, "weston on " + x_->display() + ", killed under its clients",
                                          std::chrono::seconds(5));
        !ended)
      fmt::print(stderr, "weston fixture: {}\n", ended.error());
  }
  test::forget_at_deadline(pid);
}

std::optional<OutputPicture> WaylandSession::picture() const {
  const auto out = x_->run("import -window " + output_window_ + " -depth 8 ppm:-");
  if (!out) return std::nullopt;
  std::istringstream in(*out);
  std::string magic;
  OutputPicture picture;
  int max = 0;
  in >> magic >> picture.width >> picture.height >> max;
  in.get();
  const auto count = static_cast<std::size_t>(std::max(picture.width, 0)) * std::max(picture.height, 0);
  const std::size_t at = in ? static_cast<std::size_t>(in.tellg()) : out->size();
  if (magic != "P6" || max != 255 || picture.width != output_.width * output_.scale ||
      picture.height != output_.height * output_.scale || out->size() - at < 3 * count)
    return std::nullopt;
  picture.pixels.resize(count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(out->data() + at);
  for (std::size_t i = 0; i < count; ++i)
    picture.pixels[i] = (std::uint32_t(bytes[3 * i]) << 16) | (std::uint32_t(bytes[3 * i + 1]) << 8) | bytes[3 * i + 2];
  return picture;
}

std::optional<OutputBox> WaylandSession::foreground(const OutputPicture& picture) {
  int left = picture.width, top = picture.height, right = -1, bottom = -1;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      if (picture.pixels[static_cast<std::size_t>(y) * picture.width + x] != kBackground) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return std::nullopt;
  return OutputBox{left, top, right - left + 1, bottom - top + 1};
}

bool WaylandSession::xdotool(const std::string& arguments) const { return x_->run("xdotool " + arguments).has_value(); }

bool WaylandSession::move_pointer(int x, int y) const {
  return xdotool(fmt::format("mousemove --window {} {} {}", output_window_, x, y));
}

bool WaylandSession::click(int x, int y, int button) const {
  return xdotool(fmt::format("mousemove --window {} {} {} click {}", output_window_, x, y, button));
}

bool WaylandSession::key(const std::string& name) const { return xdotool("key " + name); }

bool WaylandSession::press(int x, int y, int button) const {
  return xdotool(fmt::format("mousemove --window {} {} {} mousedown {}", output_window_, x, y, button));
}

bool WaylandSession::move_pointer_by(int dx, int dy) const {
  return xdotool(fmt::format("mousemove_relative -- {} {}", dx, dy));
}

bool WaylandSession::release(int button) const { return xdotool(fmt::format("mouseup {}", button)); }

std::optional<std::pair<int, int>> WaylandSession::pointer() const {
  // The output window lies at the root's origin, so root coordinates are
  // output pixels.
  const auto out = x_->run("xdotool getmouselocation --shell");
  if (!out) return std::nullopt;
  std::optional<std::uint64_t> x, y;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) x = parse_decimal(std::string_view(line).substr(2), DecimalForm::Lenient);
    if (line.starts_with("Y=")) y = parse_decimal(std::string_view(line).substr(2), DecimalForm::Lenient);
  }
  if (!x || !y) return std::nullopt;
  return std::pair(static_cast<int>(*x), static_cast<int>(*y));
}

bool WaylandSession::park_pointer(const std::optional<OutputBox>& away_from) const {
  const int right = output_.width * output_.scale - 1, bottom = output_.height * output_.scale - 1;
  std::pair<int, int> spot{0, 0};
  if (away_from) {
    // How far a corner lies from the box, along the axis it is farther on.
    auto distance = [&](int x, int y) {
      const int dx = std::max({away_from->x - x, x - (away_from->x + away_from->width - 1), 0});
      const int dy = std::max({away_from->y - y, y - (away_from->y + away_from->height - 1), 0});
      return std::max(dx, dy);
    };
    int best = -1;
    for (const auto& corner : {std::pair{0, 0}, std::pair{right, 0}, std::pair{0, bottom}, std::pair{right, bottom}})
      if (const int d = distance(corner.first, corner.second); d > best) {
        best = d;
        spot = corner;
      }
  }
  return move_pointer(spot.first, spot.second);
}

}  // namespace ov
