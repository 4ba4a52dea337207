#include "wayland_fixture.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "base/try.h"
#include "bounded_wait.h"
#include "temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The unprivileged user sway runs as: nobody.
constexpr int kSwayUser = 65534;
// How long a compositor has to end once told to, and then once killed.
constexpr auto kEndLimit = 5s;
// Mutter's vignette dithers each frame anew: a background pixel strays from
// the empty output by one step of a channel (measured), while the edge of a
// window is of colours of its own, far from the vignette's.
constexpr int kMutterTolerance = 2;

// Variables that would send a client (or the compositor itself) to another
// compositor, X server or cursor theme than the session's.
bool points_elsewhere(const std::string& name) {
  return name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "WAYLAND_SOCKET" || name == "XDG_RUNTIME_DIR" ||
         name == "SDL_VIDEODRIVER" || name.starts_with("XCURSOR_");
}

// And those that would give a compositor another home, bus or settings than
// its session's.
bool points_compositor_elsewhere(const std::string& name) {
  return points_elsewhere(name) || name == "HOME" || name.starts_with("XDG_") || name == "DBUS_SESSION_BUS_ADDRESS" ||
         name.starts_with("GSETTINGS_") || name.starts_with("MUTTER_") || name.starts_with("WLR_") ||
         name == "SWAYSOCK" || name == "I3SOCK";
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

// The room right of and below the output windows on the X screen.
constexpr int kMargin = 16;

// Every shape a compositor or its helpers load is hidden (and none is
// missing, which they would log for each): the X names weston's helpers and
// wlroots load, and the CSS names mutter loads first.
constexpr std::string_view kHiddenCursors =
    "left_ptr bottom_left_corner bottom_right_corner bottom_side dnd-copy dnd-move dnd-none grabbing hand1 hand2 "
    "left_side right_side top_left_corner top_right_corner top_side watch xterm crossed_circle fleur "
    "sb_h_double_arrow sb_v_double_arrow crosshair question_arrow "
    "default pointer text wait progress move grab not-allowed no-drop copy alias help context-menu cell all-scroll "
    "col-resize row-resize n-resize e-resize s-resize w-resize ne-resize nw-resize se-resize sw-resize ew-resize "
    "ns-resize nesw-resize nwse-resize vertical-text zoom-in zoom-out dnd-ask all-resize";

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

// Weston names each output's X window in its log, in the outputs' order:
// "x11 output 1000x700, window id 2097157".
std::vector<std::string> output_windows_in(const std::string& log) {
  std::vector<std::string> ids;
  const std::string mark = "window id ";
  for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const std::size_t from = at + mark.size();
    const std::size_t end = log.find_first_not_of("0123456789", from);
    if (end == std::string::npos) break;  // the line is still being written
    const std::string id = log.substr(from, end - from);
    if (parse_decimal(id, DecimalForm::Canonical)) ids.push_back(id);
  }
  return ids;
}

// A window of this size among the X root's children, from `xwininfo -root
// -children`, whose lines read "0x200004 "name": ()  1000x700+0+0  +0+0";
// its id in decimal.
std::optional<std::string> root_child_of_size(const std::string& listing, int width, int height) {
  static const std::regex line(R"(^\s*(0x[0-9a-fA-F]+) .*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+[+-]-?\d+[+-]-?\d+\s*$)");
  std::istringstream lines(listing);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line) && std::stoi(m[2]) == width && std::stoi(m[3]) == height)
      return std::to_string(std::stoul(m[1], nullptr, 16));
  }
  return std::nullopt;
}

// The pids of a process's children, from the kernel's list for its main
// thread.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> pids;
  std::istringstream words(test::try_read_file(fmt::format("/proc/{}/task/{}/children", pid, pid)).value_or(""));
  for (std::string word; words >> word;)
    if (const auto n = parse_decimal(word, DecimalForm::Canonical)) pids.push_back(static_cast<pid_t>(*n));
  return pids;
}

std::string command_name(pid_t pid) {
  std::string name = test::try_read_file(fmt::format("/proc/{}/comm", pid)).value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The child of `parent` that runs `program`, through a descriptor of its
// own; none while there is none. The child is checked again once the
// descriptor is open, so the descriptor cannot be another process's that
// took a pid freed meanwhile.
std::optional<std::pair<pid_t, UniqueFd>> open_child_running(pid_t parent, std::string_view program) {
  for (const pid_t pid : children_of(parent)) {
    if (command_name(pid) != program) continue;
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto now = children_of(parent);
    if (fd && std::ranges::find(now, pid) != now.end() && command_name(pid) == program)
      return std::pair(pid, std::move(fd));
  }
  return std::nullopt;
}

// Whether the process of the descriptor ends within the limit (has ended,
// for none).
bool process_ended(const UniqueFd& pidfd, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  for (;;) {
    pollfd p{pidfd.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR && Clock::now() < until) continue;
    return false;
  }
}

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string sway_config(const WaylandOutput& output) {
  return fmt::format(
      "# One output of a fixed mode and scale with a plain background, and\n"
      "# windows with nothing drawn around them; no bar, no X.\n"
      "output * mode {}x{} scale {} bg #{:06x} solid_color\n"
      "default_border none\n"
      "default_floating_border none\n"
      "gaps inner 0\n"
      "gaps outer 0\n"
      "seat * xcursor_theme ov-hidden 24\n"
      "xwayland disable\n",
      output.width * output.scale, output.height * output.scale, output.scale, kPlainBackground);
}

// Read through GSettings' key file back end, so no dconf service is needed
// and nothing lasts past the session.
constexpr std::string_view kMutterSettings =
    "[org/gnome/desktop/interface]\n"
    "cursor-theme='ov-hidden'\n"
    "cursor-size=24\n"
    "enable-animations=false\n"
    "\n"
    "[org/gnome/desktop/session]\n"
    "idle-delay=uint32 0\n";

std::string weston_config(const std::vector<WaylandOutput>& outputs) {
  // No panel and no screen blanking: the output shows the background and
  // the clients' windows, at any time.
  std::string text = fmt::format(
      "[core]\nidle-time=0\n\n[shell]\npanel-position=none\nbackground-color=0xff{:06x}\n"
      "cursor-theme=ov-hidden\ncursor-size=24\nlocking=false\n",
      kPlainBackground);
  // One output takes its size and scale from the command line; more take
  // theirs from here, where the x11 back end names them screen0, screen1...
  if (outputs.size() > 1)
    for (std::size_t i = 0; i < outputs.size(); ++i)
      text += fmt::format("\n[output]\nname=screen{}\nmode={}x{}\nscale={}\n", i, outputs[i].width, outputs[i].height,
                          outputs[i].scale);
  return text;
}

}  // namespace

std::string_view compositor_name(Compositor compositor) {
  switch (compositor) {
    case Compositor::Weston:
      return "weston";
    case Compositor::Sway:
      return "sway";
    case Compositor::Mutter:
      return "mutter";
  }
  return "?";
}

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

bool OutputPicture::background_at(int x, int y) const {
  const std::size_t i = static_cast<std::size_t>(y) * width + x;
  const std::uint32_t shown = pixels.at(i);
  if (!empty || empty->size() != pixels.size()) return shown == background;
  const std::uint32_t bare = (*empty)[i];
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((shown >> shift) & 0xff) - static_cast<int>((bare >> shift) & 0xff)) > tolerance)
      return false;
  return true;
}

// The steps of a session's start, each bounded by the one limit; a failure
// says what did not happen and holds the compositor's log.
class WaylandSession::Start {
 public:
  Start(Compositor compositor, std::vector<WaylandOutput> outputs, std::chrono::milliseconds limit)
      : limit_(limit), until_(Clock::now() + limit), session_(new WaylandSession) {
    session_->compositor_ = compositor;
    for (const auto& output : outputs) session_->outputs_.push_back(Shown{output, "", 0});
  }

  ov::expected<std::unique_ptr<WaylandSession>, std::string> run() {
    OV_TRY(check());
    OV_TRY(start_x());
    OV_TRY(make_folders());
    OV_TRY(write_config());
    // The pointer starts outside where the output windows map, so the seat
    // takes no position from it.
    const auto [screen_w, screen_h] = screen();
    session_->x_->run(fmt::format("xdotool mousemove {} {}", screen_w - 1, screen_h - 1));
    OV_TRY(spawn());
    OV_TRY(wait_up());
    return std::move(session_);
  }

 private:
  Compositor compositor() const { return session_->compositor_; }
  std::string_view name() const { return compositor_name(compositor()); }
  const fs::path& dir() const { return session_->dir_; }

  std::pair<int, int> screen() const {
    int width = 0, height = 0;
    for (const auto& shown : session_->outputs_) {
      width += shown.output.width * shown.output.scale;
      height = std::max(height, shown.output.height * shown.output.scale);
    }
    return {width + kMargin, height + kMargin};
  }

  ov::expected<void, std::string> find(std::string_view program) {
    auto found = test::find_on_path(program);
    if (!found) return ov::unexpected(fmt::format("{} is not installed", program));
    programs_[std::string(program)] = *found;
    return {};
  }

  ov::expected<void, std::string> check() {
    OV_TRY(find(name()));
    for (const char* tool : {"xdotool", "import", "xwininfo"}) OV_TRY(find(tool));
    if (compositor() != Compositor::Weston) OV_TRY(find("setpriv"));
    if (compositor() == Compositor::Sway) OV_TRY(find("swaybg"));
    if (compositor() == Compositor::Mutter) {
      OV_TRY(find("dbus-run-session"));
      OV_TRY(find("dbus-daemon"));
    }
    for (const auto& shown : session_->outputs_) {
      const auto& o = shown.output;
      if (o.width <= 0 || o.height <= 0 || o.scale < 1)
        return ov::unexpected(fmt::format("no output of {} x {} at scale {}", o.width, o.height, o.scale));
    }
    return {};
  }

  ov::expected<void, std::string> start_x() {
    const auto [width, height] = screen();
    auto x = XvfbSession::start(limit_, XvfbSession::WindowManager::Absent, XvfbScreen{width, height});
    if (!x) return ov::unexpected(x.error());
    session_->x_ = std::move(*x);
    return {};
  }

  ov::expected<void, std::string> make_folders() {
    char name[] = "/tmp/ov-compositor-XXXXXX";
    if (::mkdtemp(name) == nullptr)
      return ov::unexpected(fmt::format("no folder for {}: {}", this->name(), IoError::last().text()));
    session_->dir_ = name;
    // mkdtemp makes it 0700, which is what libwayland asks of a runtime
    // folder; sway, as nobody, reads its config and cursors from here, and
    // owns its runtime folder.
    // sway refuses only root; anyone else runs it as themselves.
    const bool sway = compositor() == Compositor::Sway && ::geteuid() == 0;
    session_->runtime_dir_ = dir() / "runtime";
    if ((sway && ::chmod(name, 0755) != 0) || ::mkdir(session_->runtime_dir_.c_str(), 0700) != 0 ||
        (sway && ::chown(session_->runtime_dir_.c_str(), kSwayUser, kSwayUser) != 0))
      return ov::unexpected(fmt::format("no runtime folder for {}: {}", this->name(), IoError::last().text()));
    const fs::path cursors = dir() / "icons" / "ov-hidden" / "cursors";
    std::error_code ec;
    fs::create_directories(cursors, ec);
    std::istringstream shapes{std::string(kHiddenCursors)};
    for (std::string shape; shapes >> shape;)
      if (!write_file(cursors / shape, transparent_cursor()))
        return ov::unexpected(fmt::format("no cursor theme for {}", this->name()));
    return {};
  }

  ov::expected<void, std::string> write_config() {
    bool written = false;
    switch (compositor()) {
      case Compositor::Weston: {
        std::vector<WaylandOutput> outputs;
        for (const auto& shown : session_->outputs_) outputs.push_back(shown.output);
        written = write_file(dir() / "weston.ini", weston_config(outputs));
        break;
      }
      case Compositor::Sway:
        written = write_file(dir() / "sway.config", sway_config(session_->output()));
        break;
      case Compositor::Mutter: {
        std::error_code ec;
        fs::create_directories(dir() / "home" / ".config" / "glib-2.0" / "settings", ec);
        written = write_file(dir() / "home" / ".config" / "glib-2.0" / "settings" / "keyfile",
                             std::string(kMutterSettings)) &&
                  write_dbus_daemon();
        break;
      }
    }
    if (!written) return ov::unexpected(fmt::format("no config for {} in {}", name(), dir().string()));
    return {};
  }

  // dbus-run-session leaves its bus running when it is killed: the bus it
  // starts is tied to it, as mutter is.
  bool write_dbus_daemon() {
    const fs::path wrapper = dir() / "dbus-daemon";
    return write_file(wrapper, fmt::format("#!/bin/sh\nexec {} --pdeathsig KILL {} \"$@\"\n",
                                           test::shell_quoted(programs_.at("setpriv").string()),
                                           test::shell_quoted(programs_.at("dbus-daemon").string()))) &&
           ::chmod(wrapper.c_str(), 0755) == 0;
  }

  test::TiedCommand command() const {
    const auto& program = programs_.at(std::string(name()));
    const auto& output = session_->output();
    switch (compositor()) {
      case Compositor::Weston: {
        std::vector<std::string> args = {"--backend=x11-backend.so", "--use-pixman", "--socket=" + session_->socket_,
                                         "--config=" + (dir() / "weston.ini").string()};
        if (session_->outputs_.size() > 1) {
          args.push_back(fmt::format("--output-count={}", session_->outputs_.size()));
        } else {
          args.push_back(fmt::format("--width={}", output.width));
          args.push_back(fmt::format("--height={}", output.height));
          if (output.scale != 1) args.push_back(fmt::format("--scale={}", output.scale));
        }
        return test::tied_to_this_thread(program, std::move(args));
      }
      case Compositor::Sway:
        if (::geteuid() != 0) return test::tied_to_this_thread(program, {"-c", (dir() / "sway.config").string()});
        // setpriv ties sway to this thread after it has changed user, which
        // would otherwise clear the tie.
        return {programs_.at("setpriv"),
                {"--pdeathsig", "KILL", fmt::format("--reuid={}", kSwayUser), fmt::format("--regid={}", kSwayUser),
                 "--clear-groups", program.string(), "-c", (dir() / "sway.config").string()}};
      case Compositor::Mutter:
        return test::tied_to_this_thread(
            programs_.at("dbus-run-session"),
            {"--dbus-daemon=" + (dir() / "dbus-daemon").string(), "--", programs_.at("setpriv").string(), "--pdeathsig",
             "KILL", program.string(), "--wayland", "--nested", "--no-x11", "--wayland-display=" + session_->socket_});
    }
    return {};
  }

  EnvPairs environment() const {
    EnvPairs env;
    for (auto& [key, value] : current_environment())
      if (!points_compositor_elsewhere(key)) env.emplace_back(key, value);
    env.emplace_back("DISPLAY", session_->x_->display());
    env.emplace_back("XDG_RUNTIME_DIR", session_->runtime_dir_.string());
    env.emplace_back("XCURSOR_PATH", (dir() / "icons").string());
    const auto& output = session_->output();
    switch (compositor()) {
      case Compositor::Weston:
        break;
      case Compositor::Sway:
        env.emplace_back("HOME", dir().string());
        env.emplace_back("WLR_BACKENDS", "x11");
        env.emplace_back("WLR_RENDERER", "pixman");
        env.emplace_back("WLR_X11_OUTPUTS", "1");
        break;
      case Compositor::Mutter: {
        const fs::path home = dir() / "home";
        env.emplace_back("HOME", home.string());
        env.emplace_back("XDG_CONFIG_HOME", (home / ".config").string());
        env.emplace_back("XDG_DATA_HOME", (home / ".local" / "share").string());
        env.emplace_back("XDG_CACHE_HOME", (home / ".cache").string());
        env.emplace_back("GSETTINGS_BACKEND", "keyfile");
        env.emplace_back("MUTTER_DEBUG_DUMMY_MODE_SPECS",
                         fmt::format("{}x{}", output.width * output.scale, output.height * output.scale));
        env.emplace_back("MUTTER_DEBUG_DUMMY_MONITOR_SCALES", fmt::format("{}", output.scale));
        break;
      }
    }
    return env;
  }

  ov::expected<void, std::string> spawn() {
    ProcessCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "exec " + test::shell_line(this->command()) + " >" +
                              test::shell_quoted((dir() / "compositor.log").string()) + " 2>&1 </dev/null"};
    command.env = environment();
    auto child = spawn_command(command);
    if (!child) return ov::unexpected(fmt::format("{} did not start: {}", name(), child.error().text()));
    session_->child_ = std::move(*child);
    test::kill_at_deadline(session_->child_.pid());
    return {};
  }

  ov::expected<void, std::string> failed(std::string_view what) {
    const std::string when =
        session_->running() ? fmt::format("within {} ms", limit_.count()) : std::string("and ended");
    return ov::unexpected(
        fmt::format("{} {} {} on {}; its log:\n{}", name(), what, when, session_->x_->display(), session_->log()));
  }

  template <typename Check>
  bool wait(Check check) {
    while (Clock::now() < until_) {
      if (!session_->running()) return false;
      if (check()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  ov::expected<void, std::string> wait_up() {
    if (compositor() == Compositor::Mutter && !wait([&] { return find_mutter(); }))
      return failed("was not found under dbus-run-session");
    if (!wait([&] { return socket_found(); })) return failed("did not answer on its socket");
    if (!wait([&] { return windows_found(); })) return failed("named no output window");
    for (const auto& shown : session_->outputs_)
      if (!wait([&] { return viewable(shown.window); })) return failed("did not show its output window");
    if (session_->outputs_.size() > 1 && !wait([&] { return side_by_side(); }))
      return failed("did not have its output windows put side by side");
    // Keys go to the window with the X input focus; without a window manager
    // nobody else would give it.
    session_->xdotool("windowfocus " + session_->output_window());
    session_->park_pointer();
    return compositor() == Compositor::Mutter ? wait_for_vignette() : wait_for_plain_background();
  }

  // dbus-run-session starts its bus before mutter.
  bool find_mutter() {
    auto found = open_child_running(session_->child_.pid(), "mutter");
    if (!found) return false;
    auto bus = open_child_running(session_->child_.pid(), "dbus-daemon");
    if (!bus) return false;
    session_->mutter_pid_ = found->first;
    session_->mutter_ = std::move(found->second);
    session_->bus_ = std::move(bus->second);
    return true;
  }

  // Sway names its socket itself, the first free "wayland-N".
  bool socket_found() {
    if (compositor() != Compositor::Sway) return socket_answers(session_->runtime_dir_ / session_->socket_);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(session_->runtime_dir_, ec)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with("wayland-") && !file.ends_with(".lock") && socket_answers(entry.path())) {
        session_->socket_ = file;
        return true;
      }
    }
    return false;
  }

  // Weston names its windows in its log; sway's and mutter's window is the
  // X root's child of the output's size (sway's is another size at first).
  bool windows_found() {
    auto& outputs = session_->outputs_;
    if (compositor() == Compositor::Weston) {
      const auto ids = output_windows_in(session_->log());
      if (ids.size() < outputs.size()) return false;
      for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i].window = ids[i];
      return true;
    }
    const auto listing = session_->x_->run("xwininfo -root -children");
    const auto& o = outputs.front().output;
    const auto id = listing ? root_child_of_size(*listing, o.width * o.scale, o.height * o.scale) : std::nullopt;
    if (id) outputs.front().window = *id;
    return id.has_value();
  }

  bool viewable(const std::string& window) {
    const auto info = session_->x_->run("xwininfo -id " + window);
    return info && info->find("Map State: IsViewable") != std::string::npos;
  }

  // The x11 back end maps every window at the X screen's origin; with no
  // window manager, moving one is a request the server carries out at once.
  bool side_by_side() {
    auto& outputs = session_->outputs_;
    int left = 0;
    for (auto& shown : outputs) {
      shown.left = left;
      left += shown.output.width * shown.output.scale;
      const auto info = session_->x_->run("xwininfo -id " + shown.window);
      if (info && info->find(fmt::format("Absolute upper-left X:  {}\n", shown.left)) != std::string::npos) continue;
      session_->xdotool(fmt::format("windowmove {} {} 0", shown.window, shown.left));
      return false;
    }
    return true;
  }

  // Weston's desktop shell and sway's swaybg are clients of their own:
  // until they have painted the background, a window would be found on
  // black.
  ov::expected<void, std::string> wait_for_plain_background() {
    std::optional<OutputPicture> shown;
    const auto all_background = [&] {
      for (int i = 0; i < session_->output_count(); ++i) {
        shown = session_->picture(i);
        if (!shown || !std::ranges::all_of(shown->pixels, [](std::uint32_t p) { return p == kPlainBackground; }))
          return false;
      }
      return true;
    };
    if (!wait(all_background))
      return failed(shown ? fmt::format("showed more than its background ({:06x} first)", shown->pixels.at(0))
                          : std::string("gave no picture of its output"));
    return {};
  }

  // Mutter's background is its plain plugin's vignette, shown once two
  // pictures agree (its first frames are black); then the pointer is moved
  // across the output, and the output must look the same without it.
  ov::expected<void, std::string> wait_for_vignette() {
    std::optional<OutputPicture> before, now;
    const auto settled = [&] {
      before = std::move(now);
      std::this_thread::sleep_for(100ms);
      now = session_->picture();
      if (!before || !now) return false;
      now->empty = std::make_shared<const std::vector<std::uint32_t>>(before->pixels);
      now->tolerance = kMutterTolerance;
      const bool plain = std::ranges::all_of(now->pixels, [&](std::uint32_t p) { return p == now->pixels.front(); });
      return !plain && !session_->foreground(*now);
    };
    if (!wait(settled)) return failed("showed no steady background");
    session_->empty_ = now->empty;
    session_->tolerance_ = kMutterTolerance;
    const auto& o = session_->output();
    session_->background_ =
        now->pixels.at(static_cast<std::size_t>(o.height * o.scale / 2) * now->width + o.width * o.scale / 2);
    session_->park_pointer(OutputBox{0, 0, 1, 1});
    std::optional<OutputBox> cursor;
    const bool hidden = wait([&] {
      std::this_thread::sleep_for(100ms);
      const auto picture = session_->picture();
      return picture && !(cursor = session_->foreground(*picture));
    });
    session_->park_pointer();
    if (!hidden)
      return failed(cursor ? fmt::format("showed its cursor, {} x {} at {},{}", cursor->width, cursor->height,
                                         cursor->x, cursor->y)
                           : std::string("gave no picture of its output"));
    return {};
  }

  std::chrono::milliseconds limit_;
  Clock::time_point until_;
  std::unique_ptr<WaylandSession> session_;
  std::map<std::string, fs::path> programs_;
};

ov::expected<std::unique_ptr<WaylandSession>, std::string> WaylandSession::start(Compositor compositor,
                                                                                 WaylandOutput output,
                                                                                 std::chrono::milliseconds limit) {
  return Start(compositor, {output}, limit * output.scale).run();
}

ov::expected<std::unique_ptr<WaylandSession>, std::string> WaylandSession::start(WaylandOutput output,
                                                                                 std::chrono::milliseconds limit) {
  return start(Compositor::Weston, output, limit);
}

ov::expected<std::unique_ptr<WaylandSession>, std::string> WaylandSession::start_two_outputs(
    std::chrono::milliseconds limit) {
  return Start(Compositor::Weston, {WaylandOutput{1000, 700, 1}, WaylandOutput{1000, 700, 2}}, limit).run();
}

WaylandSession::~WaylandSession() {
  stop(false);
  x_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

pid_t WaylandSession::compositor_pid() const { return compositor_ == Compositor::Mutter ? mutter_pid_ : child_.pid(); }

void WaylandSession::signal_compositor(int signal) {
  if (compositor_ == Compositor::Mutter) {
    if (mutter_) (void)::syscall(SYS_pidfd_send_signal, mutter_.get(), signal, nullptr, 0);
    return;
  }
  // Only a child not reaped yet still owns its pid.
  if (auto ended = child_.try_wait(); ended && !*ended) ::kill(child_.pid(), signal);
}

void WaylandSession::stop(bool outright) {
  if (!child_.valid()) return;
  const std::string what = fmt::format("{} on {}{}", compositor_name(compositor_), x_->display(),
                                       outright ? ", killed under its clients" : "");
  // SIGCONT after the signal, so a stopped compositor takes it.
  signal_compositor(outright ? SIGKILL : SIGTERM);
  signal_compositor(SIGCONT);
  // dbus-run-session ends (and ends its bus) once mutter has.
  if (compositor_ == Compositor::Mutter && mutter_ && !process_ended(mutter_, kEndLimit)) {
    signal_compositor(SIGKILL);
    if (!process_ended(mutter_, test::kReapLimit))
      fmt::print(stderr, "compositor fixture: {} (pid {}) did not end when killed\n", what, mutter_pid_);
  }
  const pid_t pid = child_.pid();
  if (auto ended = test::wait_for_child(child_, what, kEndLimit); !ended)
    fmt::print(stderr, "compositor fixture: {}\n", ended.error());
  test::forget_at_deadline(pid);
  if (bus_ && !process_ended(bus_, kEndLimit)) {
    (void)::syscall(SYS_pidfd_send_signal, bus_.get(), SIGKILL, nullptr, 0);
    if (!process_ended(bus_, test::kReapLimit))
      fmt::print(stderr, "compositor fixture: the bus of {} did not end when killed\n", what);
  }
}

EnvPairs WaylandSession::environment() const {
  EnvPairs env;
  for (auto& [name, value] : current_environment())
    if (name != "ASAN_OPTIONS" && !points_elsewhere(name)) env.emplace_back(name, value);
  for (auto& variable : client_variables()) env.push_back(std::move(variable));
  return env;
}

EnvPairs WaylandSession::client_variables() const {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string given = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  return {{"WAYLAND_DISPLAY", socket_},
          {"XDG_RUNTIME_DIR", runtime_dir_.string()},
          {"ASAN_OPTIONS", given + "fast_unwind_on_malloc=0"}};
}

std::string WaylandSession::log() const { return test::try_read_file(dir_ / "compositor.log").value_or(""); }

bool WaylandSession::running() {
  auto ended = child_.try_wait();
  if (!ended || *ended) return false;
  return compositor_ != Compositor::Mutter || !mutter_ || !process_ended(mutter_, 0ms);
}

void WaylandSession::end_compositor() { stop(true); }

void WaylandSession::stop_compositor() { signal_compositor(SIGSTOP); }

void WaylandSession::resume_compositor() { signal_compositor(SIGCONT); }

ov::expected<std::unique_ptr<HeadlessWeston>, std::string> HeadlessWeston::start(std::chrono::milliseconds limit) {
  const auto weston = test::find_on_path("weston");
  if (!weston) return ov::unexpected("weston is not installed");
  std::unique_ptr<HeadlessWeston> session(new HeadlessWeston);
  char name[] = "/tmp/ov-headless-weston-XXXXXX";
  if (::mkdtemp(name) == nullptr)
    return ov::unexpected(fmt::format("no folder for weston: {}", IoError::last().text()));
  session->dir_ = name;
  session->runtime_dir_ = session->dir_ / "runtime";
  if (::mkdir(session->runtime_dir_.c_str(), 0700) != 0)
    return ov::unexpected(fmt::format("no runtime folder for weston: {}", IoError::last().text()));
  // No config: the machine's own would pick another back end or shell.
  const test::TiedCommand tied =
      test::tied_to_this_thread(*weston, {"--backend=headless-backend.so", "--use-pixman", "--no-config",
                                          "--idle-time=0", "--socket=" + session->socket_});
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "exec " + test::shell_line(tied) + " >" +
                            test::shell_quoted((session->dir_ / "compositor.log").string()) + " 2>&1 </dev/null"};
  for (auto& [key, value] : current_environment())
    if (!points_compositor_elsewhere(key)) command.env.emplace_back(key, value);
  command.env.emplace_back("XDG_RUNTIME_DIR", session->runtime_dir_.string());
  auto child = spawn_command(command);
  if (!child) return ov::unexpected(fmt::format("weston did not start: {}", child.error().text()));
  session->child_ = std::move(*child);
  test::kill_at_deadline(session->child_.pid());
  const auto until = Clock::now() + limit;
  for (;;) {
    if (socket_answers(session->runtime_dir_ / session->socket_)) return session;
    const auto ended = session->child_.try_wait();
    if (!ended || *ended || Clock::now() >= until)
      return ov::unexpected(fmt::format("headless weston did not answer on its socket {}; its log:\n{}",
                                        ended && !*ended ? fmt::format("within {} ms", limit.count()) : "and ended",
                                        session->log()));
    std::this_thread::sleep_for(20ms);
  }
}

HeadlessWeston::~HeadlessWeston() {
  if (child_.valid()) {
    const pid_t pid = child_.pid();
    if (auto ended = child_.try_wait(); ended && !*ended) ::kill(pid, SIGTERM);
    // Past the limit it is killed and reaped.
    if (auto ended = test::wait_for_child(child_, "headless weston", kEndLimit); !ended)
      fmt::print(stderr, "compositor fixture: {}\n", ended.error());
    test::forget_at_deadline(pid);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

EnvPairs HeadlessWeston::client_variables() const {
  return {{"WAYLAND_DISPLAY", socket_}, {"XDG_RUNTIME_DIR", runtime_dir_.string()}};
}

std::string HeadlessWeston::log() const { return test::try_read_file(dir_ / "compositor.log").value_or(""); }

std::optional<OutputPicture> WaylandSession::picture(int index) const {
  const auto& shown = outputs_.at(index);
  const auto out = x_->run("import -window " + shown.window + " -depth 8 ppm:-");
  if (!out) return std::nullopt;
  std::istringstream in(*out);
  std::string magic;
  OutputPicture picture;
  int max = 0;
  in >> magic >> picture.width >> picture.height >> max;
  in.get();
  const auto count = static_cast<std::size_t>(std::max(picture.width, 0)) * std::max(picture.height, 0);
  const std::size_t at = in ? static_cast<std::size_t>(in.tellg()) : out->size();
  if (magic != "P6" || max != 255 || picture.width != shown.output.width * shown.output.scale ||
      picture.height != shown.output.height * shown.output.scale || out->size() - at < 3 * count)
    return std::nullopt;
  picture.pixels.resize(count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(out->data() + at);
  for (std::size_t i = 0; i < count; ++i)
    picture.pixels[i] = (std::uint32_t(bytes[3 * i]) << 16) | (std::uint32_t(bytes[3 * i + 1]) << 8) | bytes[3 * i + 2];
  picture.background = background_;
  picture.empty = empty_;
  picture.tolerance = tolerance_;
  return picture;
}

std::optional<OutputBox> WaylandSession::foreground(const OutputPicture& picture) {
  return box_of_pixels({0, 0, picture.width, picture.height},
                       [&](int x, int y) { return !picture.background_at(x, y); });
}

bool WaylandSession::xdotool(const std::string& arguments) const { return x_->run("xdotool " + arguments).has_value(); }

bool WaylandSession::move_pointer_on(int index, int x, int y) const {
  return xdotool(fmt::format("mousemove --window {} {} {}", output_window(index), x, y));
}

bool WaylandSession::click_on(int index, int x, int y, int button) const {
  return xdotool(fmt::format("mousemove --window {} {} {} click {}", output_window(index), x, y, button));
}

bool WaylandSession::key(const std::string& name) const { return xdotool("key " + name); }

bool WaylandSession::press_on(int index, int x, int y, int button) const {
  return xdotool(fmt::format("mousemove --window {} {} {} mousedown {}", output_window(index), x, y, button));
}

bool WaylandSession::move_pointer_by(int dx, int dy) const {
  return xdotool(fmt::format("mousemove_relative -- {} {}", dx, dy));
}

bool WaylandSession::release(int button) const { return xdotool(fmt::format("mouseup {}", button)); }

std::optional<std::pair<int, int>> WaylandSession::pointer() const {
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

bool WaylandSession::park_pointer_on(int index, const std::optional<OutputBox>& away_from) const {
  const auto& o = output(index);
  const int right = o.width * o.scale - 1, bottom = o.height * o.scale - 1;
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
  return move_pointer_on(index, spot.first, spot.second);
}

}  // namespace ov
