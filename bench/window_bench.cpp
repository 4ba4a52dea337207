// The window's start and idle costs on a private X server (Xvfb with
// openbox) and on a private Wayland compositor (weston, with no X display
// given to the clients): the time from process start to the first presented
// frame of the preview window in state "ready" (the median of several
// starts), the CPU time of that window left idle for 5 s, and its resident
// memory.
//
// Peer: the smallest SDL2 program that opens an 860 x 540 window and
// presents one frame (sdl_window_peer), a process of its own started on the
// same display and measured the same way: the first frame when it says so on
// standard error, then its idle CPU and memory. On Wayland it shows its frame
// the only way SDL offers there, through GL.
//
// One line per figure, for scripts:
//   figure: NAME ours=X peer=Y ratio=Z target=T
// with ratio = ours / peer. For the first frame and memory the target is the
// most the ratio may be; idle CPU keeps its absolute target in seconds (the
// peer idles at next to nothing, so its ratio says little). The last figure
// sets our memory on Wayland against ours on X11 from the same run.
//
//   window_bench [PROGRAM]   (default: the launcher, or the window_preview
//                             program in a build without the launcher)
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/posix_io.h"
#include "child_process.h"
#include "wayland_fixture.h"
#include "xvfb_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

void figure(const char* name, double ours, double peer, double target) {
  fmt::print("figure: {} ours={:.6f} peer={:.6f} ratio={:.2f} target={:.6f}\n", name, ours, peer,
             peer > 0 ? ours / peer : 0.0, target);
}

// A child with its standard error on a pipe we read.
struct Child {
  pid_t pid = -1;
  ov::UniqueFd err;
};

// Started with exactly `env`, so that each display's programs see that
// display and no other.
Child spawn(const std::vector<std::string>& argv, const ov::EnvPairs& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  ov::UniqueFd err_read(fds[0]), err_write(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  child.err = std::move(err_read);
  return child;
}

// SIGTERM is how both programs are asked to quit; one that has not ended
// after 5 s is killed, and either way reaped by its pid.
void stop(Child& child, const std::string& what) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGTERM);
    if (auto ended = ov::test::wait_for_pid(child.pid, what, std::chrono::seconds(5)); !ended)
      fmt::print(stderr, "window_bench: {}\n", ended.error().text);
    child.pid = -1;
  }
  child.err.reset();
}

// Reads standard error until the line appears, the pipe ends or 20 s pass;
// what was read, for the message when the line never came.
bool wait_for_line(int fd, const std::string& line, std::string& seen) {
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (Clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(line) != std::string::npos) return true;
  }
  return false;
}

// Every thread's time on a CPU, in nanoseconds from the scheduler's own
// accounting (the clock ticks of /proc/PID/stat are too coarse for an idle
// window).
double cpu_seconds(pid_t pid) {
  unsigned long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  return double(total) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// CPU over 5 s of a window that nobody touches, after a second to settle.
double idle_cpu(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return cpu_seconds(pid) - before;
}

struct Measured {
  double first_frame = 0;  // seconds from the spawn; 0: never seen
  double idle = 0;         // CPU seconds over the idle spell
  double rss = 0;          // MiB
};

constexpr int kStarts = 5;

// One process from its spawn to the line it writes after presenting its
// first frame, then (with `idle`) left alone; stopped by its pid.
std::optional<Measured> measure(const std::vector<std::string>& argv, const ov::EnvPairs& env, const std::string& line,
                                bool idle) {
  Measured m;
  const auto start = Clock::now();
  Child child = spawn(argv, env);
  std::string seen;
  if (child.pid < 0 || !wait_for_line(child.err.get(), line, seen)) {
    fmt::print(stderr, "window_bench: {} showed no first frame; it wrote:\n{}\n", argv[0], seen);
    stop(child, argv[0]);
    return std::nullopt;
  }
  m.first_frame = std::chrono::duration<double>(Clock::now() - start).count();
  if (idle) {
    m.idle = idle_cpu(child.pid);
    m.rss = rss_mib(child.pid);
  }
  stop(child, argv[0]);
  return m;
}

// Both programs on one display.
struct Contest {
  ov::EnvPairs env;
  std::vector<std::string> ours, peer;
};

struct Outcome {
  double ours_frame = 0, peer_frame = 0;  // medians, seconds
  Measured ours, peer;                    // the idle runs
};

std::optional<Outcome> run(const Contest& contest) {
  // Starts taken in turns, so a change in the machine's load falls on both.
  std::vector<double> ours_frames, peer_frames;
  for (int i = 0; i < kStarts; ++i) {
    const auto a = measure(contest.ours, contest.env, "command FirstFrame", false);
    const auto b = measure(contest.peer, contest.env, "first frame", false);
    if (!a || !b) return std::nullopt;
    ours_frames.push_back(a->first_frame);
    peer_frames.push_back(b->first_frame);
  }
  const auto ours = measure(contest.ours, contest.env, "command FirstFrame", true);
  const auto peer = measure(contest.peer, contest.env, "first frame", true);
  if (!ours || !peer) return std::nullopt;
  return Outcome{median(ours_frames), median(peer_frames), *ours, *peer};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : OV_WINDOW_PROGRAM;
  const std::vector<std::string> ours{program, "--state", "ready"};

  std::optional<Outcome> x11;
  {
    auto x = ov::XvfbSession::start();
    if (!x) {
      fmt::print(stderr, "window_bench: {}\n", x.error());
      return 1;
    }
    x11 = run({(*x)->environment(), ours, {OV_SDL_PEER_PATH}});
    if (!x11) return 1;
  }
  fmt::print("first frames: median of {} starts each\n", kStarts);
  figure("window-first-frame", x11->ours_frame, x11->peer_frame, 1.5);
  figure("window-idle-cpu", x11->ours.idle, x11->peer.idle, 0.050);
  figure("window-rss", x11->ours.rss, x11->peer.rss, 2.0);
  std::fflush(stdout);

  auto weston = ov::WaylandSession::start();
  if (!weston) {
    fmt::print(stderr, "window_bench: {}\n", weston.error());
    return 1;
  }
  const std::optional<Outcome> wayland = run({(*weston)->environment(), ours, {OV_SDL_PEER_PATH, "--wayland"}});
  if (!wayland) {
    fmt::print(stderr, "window_bench: weston's log:\n{}\n", (*weston)->log());
    return 1;
  }
  figure("wayland_first_frame", wayland->ours_frame, wayland->peer_frame, 1.5);
  figure("wayland_idle_cpu", wayland->ours.idle, wayland->peer.idle, 0.050);
  figure("wayland_rss", wayland->ours.rss, wayland->peer.rss, 1.0);
  figure("wayland_rss_vs_x11", wayland->ours.rss, x11->ours.rss, 1.25);
  return 0;
}
