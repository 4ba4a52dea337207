// The window's start and idle costs on a private X server (Xvfb with
// openbox): the time from process start to the first presented frame of the
// preview window in state "ready", the CPU time of that window left idle for
// 5 s, and its resident memory.
//
// Peers: a bare SDL window presenting one blank frame (created in this
// process, so without exec, skin loading or painting) for the first frame,
// and xmessage, an ordinary small X client, for idle CPU and memory.
//
//   window_bench [PROGRAM]   (default: the launcher, or the window_preview
//                             program in a build without the launcher)
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/posix_io.h"
#include "window/presenter.h"
#include "window/shell.h"
#include "xvfb_fixture.h"

extern char** environ;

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

Child spawn(const std::vector<std::string>& argv) {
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
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  child.err = std::move(err_read);
  return child;
}

void stop(Child& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
  }
  child.err.reset();
}

// Reads standard error until the line appears (or the pipe ends).
bool wait_for_line(int fd, const std::string& line) {
  std::string seen;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(line) != std::string::npos) return true;
  }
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

double bare_sdl_first_frame() {
  const auto start = Clock::now();
  auto shell = ov::create_sdl_shell();
  if (!shell) return 0;
  auto window = (*shell)->create_window(ov::launcher_window_spec(std::nullopt));
  if (!window) return 0;
  auto surface = (*window)->create_surface();
  if (!surface) return 0;
  ov::Presenter presenter{std::move(*surface), {}};
  if (!ov::present_frame(presenter, ov::RgbaImage(860, 540))) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : OV_WINDOW_PROGRAM;
  auto x = ov::XvfbSession::start();
  if (!x) {
    fmt::print(stderr, "window_bench: {}\n", x.error());
    return 1;
  }
  ::setenv("DISPLAY", (*x)->display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");

  const auto start = Clock::now();
  Child ours = spawn({program, "--state", "ready"});
  if (ours.pid < 0 || !wait_for_line(ours.err.get(), "command FirstFrame")) {
    fmt::print(stderr, "window_bench: {} showed no first frame\n", program);
    stop(ours);
    return 1;
  }
  const double first_frame = std::chrono::duration<double>(Clock::now() - start).count();
  const double ours_idle = idle_cpu(ours.pid);
  const double ours_rss = rss_mib(ours.pid);
  stop(ours);

  const double peer_first_frame = bare_sdl_first_frame();
  Child peer = spawn({"/usr/bin/xmessage", "idle"});
  const double peer_idle = peer.pid > 0 ? idle_cpu(peer.pid) : 0;
  const double peer_rss = peer.pid > 0 ? rss_mib(peer.pid) : 0;
  stop(peer);

  figure("window-first-frame", first_frame, peer_first_frame, 0.150);
  figure("window-idle-cpu", ours_idle, peer_idle, 0.050);
  figure("window-rss", ours_rss, peer_rss, 40.0);
  return 0;
}
