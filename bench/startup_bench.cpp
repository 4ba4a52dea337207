// The launcher's start on a private X server (Xvfb with openbox) with an
// installed, up-to-date game and the local test release on the build's
// bootstrap address: the time from process start to the first presented
// frame and to the "ready" state, and the resident memory of the idle
// window. Each time is the median of several starts, and each start a first
// start: a copy of the data folder as the install left it, less the art the
// install downloaded, and a home of its own, so no start finds what an
// earlier one left. The first frame of starts that find the downloaded art
// has a figure of its own.
//
// A frame counts as presented when the window's pixels on the X server are
// no longer blank, read back from the server itself, so nothing inside the
// launcher has to report it. Peers: the smallest SDL2 program that opens an
// 860 x 540 window and presents one frame (sdl_window_peer, its window found
// and read back the same way) for the first frame and for memory, and the
// host check ("--check-host" of the same host: a fresh process fetching and
// verifying the manifest) for the ready state.
//
// One line per figure, for scripts:
//   figure: NAME ours=X peer=Y ratio=Z target=T
// with ratio = ours / peer. For the first frame and memory the target is the
// most the ratio may be; the ready state keeps its absolute target in
// seconds.
//
//   startup_bench
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/posix_io.h"
#include "launcher_process.h"
#include "xvfb_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ov::test::EnvList;
using ov::test::LauncherProcess;

constexpr int kRuns = 7;
// SDL names a window's class after its program.
constexpr const char* kPeerClass = "sdl_window_peer";

void figure(const char* name, double ours, double peer, double target) {
  fmt::print("figure: {} ours={:.6f} peer={:.6f} ratio={:.2f} target={:.6f}\n", name, ours, peer,
             peer > 0 ? ours / peer : 0.0, target);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The window of that class under the root (the window manager reparents it).
Window find_window(Display* d, Window w, const std::string& window_class) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) != 0) {
    const bool ours = hint.res_class != nullptr && hint.res_class == window_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (ours) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(d, children[i], window_class);
  if (children) XFree(children);
  return found;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Whether a block in the middle of the window holds anything but black.
bool shows_pixels(Display* d, Window w) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable || a.width < 64 || a.height < 64) return false;
  XImage* image = XGetImage(d, w, a.width / 2 - 16, a.height / 2 - 16, 32, 32, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool inked = false;
  for (int y = 0; y < 32 && !inked; ++y)
    for (int x = 0; x < 32 && !inked; ++x) inked = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
  XDestroyImage(image);
  return inked;
}

struct Start {
  double first_frame = 0;  // seconds; 0: never seen
  double ready = 0;        // seconds; 0: not looked for, or never seen
  double rss = 0;          // MiB of the idle window
};

// One start: polls the X server for the first frame and standard error for
// the ready line, then leaves the window idle for a moment and reads its
// memory. `wait_ready` false: the first frame is all there is to see.
Start measure(const std::string& display, const fs::path& program, const std::vector<std::string>& args,
              const EnvList& env, bool wait_ready, const std::string& window_class = "ovclient") {
  Start result;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return result;
  XSetErrorHandler(ignore_x_errors);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  ov::UniqueFd err_read(fds[0]), err_write(fds[1]);
  const auto start = Clock::now();
  pid_t pid = -1;
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ov::test::SpawnArrays arrays(program, args, env);
    if (::posix_spawn(&pid, arrays.argv[0], &actions, nullptr, arrays.argv.data(), arrays.envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  err_write.reset();
  std::string err;
  Window window = 0;
  const auto give_up = start + std::chrono::seconds(20);
  while (pid > 0 && Clock::now() < give_up && (result.first_frame == 0 || (wait_ready && result.ready == 0))) {
    pollfd p{err_read.get(), POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      char buf[4096];
      const ssize_t n = ::read(err_read.get(), buf, sizeof buf);
      if (n > 0) err.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
      if (result.ready == 0 && err.find("state: ready") != std::string::npos) result.ready = seconds_since(start);
    }
    if (result.first_frame == 0) {
      if (window == 0) window = find_window(d, DefaultRootWindow(d), window_class);
      if (window != 0 && shows_pixels(d, window)) result.first_frame = seconds_since(start);
    }
  }
  if (result.first_frame == 0 || (wait_ready && result.ready == 0))
    fmt::print(stderr, "startup_bench: {} {} did not get there; it said:\n{}\n", program.string(), fmt::join(args, " "),
               err);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (pid > 0) {
    result.rss = rss_mib(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  err_read.reset();
  XCloseDisplay(d);
  return result;
}

// The folders of one measured start: a copy of the data folder as the
// install left it (its files, folders and links; not the socket of the
// instance that made it), and a home of its own. Without `keep_art` the art
// the install downloaded is left out, as for a first start after installing.
std::optional<EnvList> first_start(const fs::path& tmp, int run, bool keep_art) {
  const fs::path folder = tmp / fmt::format("start-{}{}", run, keep_art ? "-art" : "");
  const fs::path from = tmp / "data", to = folder / "data";
  std::error_code ec;
  fs::create_directories(folder / "home", ec);
  fs::create_directories(to, ec);
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path into = to / fs::relative(it->path(), from);
    const bool art =
        it->path().parent_path().filename() == "config" && it->path().filename().string().starts_with("art-");
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), into, ec);
    } else if (it->is_directory()) {
      fs::create_directories(into, ec);
    } else if (it->is_regular_file() && (keep_art || !art)) {
      fs::copy_file(it->path(), into, ec);
    }
  }
  if (ec) {
    fmt::print(stderr, "startup_bench: cannot copy the install: {}\n", ec.message());
    return std::nullopt;
  }
  return EnvList{{"HOME", (folder / "home").string()}, {"XDG_DATA_HOME", to.string()}};
}

double check_host_seconds(const EnvList& env, const std::string& url, const fs::path& streams) {
  const auto start = Clock::now();
  LauncherProcess check(OV_LAUNCHER_PATH, {"--check-host", url}, env, streams, "check");
  const ov::test::ProgramEnd end = check.wait(std::chrono::seconds(20));
  if (end.code != 0) fmt::print(stderr, "startup_bench: the host check failed: {}\n", end.err);
  return seconds_since(start);
}

}  // namespace

int main() {
  auto x = ov::XvfbSession::start();
  if (!x) {
    fmt::print(stderr, "startup_bench: {}\n", x.error());
    return 1;
  }
  ov::test::ScratchDir tmp;
  const fs::path streams = tmp / "streams";
  fs::create_directories(streams);
  fs::create_directories(tmp / "home");
  const EnvList env = ov::test::with(
      ov::test::bare_environment(),
      {{"HOME", (tmp / "home").string()}, {"XDG_DATA_HOME", (tmp / "data").string()}, {"DISPLAY", (*x)->display()}});

  // The bootstrap port is the machine's: another build tree's run may hold
  // it for a while, so the release is started again until it is free.
  std::unique_ptr<LauncherProcess> host;
  const auto port_free_by = Clock::now() + std::chrono::seconds(180);
  for (int attempt = 1;; ++attempt) {
    host = std::make_unique<LauncherProcess>(OV_DEMO_RELEASE_PATH,
                                             std::vector<std::string>{(tmp / "host").string(), "--generation", "1"},
                                             ov::test::bare_environment(), streams, fmt::format("host-{}", attempt));
    const bool settled = ov::test::eventually([&] { return fs::exists(tmp / "host" / "ready") || host->ended(); },
                                              std::chrono::seconds(60));
    if (settled && !host->ended()) break;
    if (!settled || host->err().find("cannot serve on") == std::string::npos || Clock::now() > port_free_by) {
      fmt::print(stderr, "startup_bench: the test release did not start: {}\n", host->err());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::string base = ov::test::read_whole_file(tmp / "host" / "ready");

  // The install the measured starts find up to date.
  const Start install = measure((*x)->display(), OV_LAUNCHER_PATH, {}, env, true);
  if (install.ready == 0) return 1;

  std::vector<double> frames, readies, rss, cached_frames, peer_frames, peer_rss, peer_ready;
  for (int i = 0; i < kRuns; ++i) {
    const auto cold = first_start(tmp.path(), i, false);
    const auto cached = first_start(tmp.path(), i, true);
    if (!cold || !cached) return 1;
    const EnvList cold_env = ov::test::with(env, *cold);
    const Start ours = measure((*x)->display(), OV_LAUNCHER_PATH, {}, cold_env, true);
    const Start warm = measure((*x)->display(), OV_LAUNCHER_PATH, {}, ov::test::with(env, *cached), false);
    const Start peer = measure((*x)->display(), OV_SDL_PEER_PATH, {}, cold_env, false, kPeerClass);
    if (ours.first_frame == 0 || ours.ready == 0 || warm.first_frame == 0) return 1;
    frames.push_back(ours.first_frame);
    readies.push_back(ours.ready);
    rss.push_back(ours.rss);
    cached_frames.push_back(warm.first_frame);
    if (peer.first_frame == 0) return 1;
    peer_frames.push_back(peer.first_frame);
    peer_rss.push_back(peer.rss);
    peer_ready.push_back(check_host_seconds(env, base, streams));
  }
  figure("startup-first-frame", median(frames), median(peer_frames), 1.2);
  figure("startup-ready", median(readies), median(peer_ready), 0.300);
  figure("startup-rss", median(rss), median(peer_rss), 1.2);
  // The art that an earlier start downloaded, read back instead of the
  // art built in: a start that finds it is not a first start.
  figure("startup-first-frame-cached-art", median(cached_frames), median(peer_frames), 1.2);
  return 0;
}
