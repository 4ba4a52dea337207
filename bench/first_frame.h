// What the window benchmarks share: a program started with its standard
// error on a pipe, timed from its spawn to the line it writes once its first
// frame is presented, then optionally left idle for its CPU time and memory,
// and stopped by its pid; and the one figure line.
#pragma once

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
#include "launch/process.h"
#include "temp_dir.h"

namespace ov::bench {

using Clock = std::chrono::steady_clock;

inline void figure(const char* name, double ours, double peer, double target) {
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
inline Child spawn(const std::vector<std::string>& argv, const ov::EnvPairs& env) {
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
inline void stop(Child& child, const std::string& what) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGTERM);
    if (auto ended = ov::test::wait_for_pid(child.pid, what, std::chrono::seconds(5)); !ended)
      fmt::print(stderr, "{}\n", ended.error().text);
    child.pid = -1;
  }
  child.err.reset();
}

// Reads standard error until the line appears, the pipe ends or 20 s pass;
// what was read, for the message when the line never came.
inline bool wait_for_line(int fd, const std::string& line, std::string& seen) {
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
inline double cpu_seconds(pid_t pid) {
  unsigned long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  return double(total) / 1e9;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// CPU over 5 s of a window that nobody touches, after a second to settle.
inline double idle_cpu(pid_t pid) {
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

// Every start measured is a first start: a home of its own, made for it and
// removed after it, with the data, settings and cache folders inside, so no
// start finds what an earlier one left (the launcher's data, a GL shader
// cache of the peer's).
inline ov::EnvPairs with_fresh_home(const ov::EnvPairs& env, const std::filesystem::path& home) {
  constexpr const char* kFolders[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  ov::EnvPairs fresh;
  for (const auto& kv : env)
    if (std::find(std::begin(kFolders), std::end(kFolders), kv.first) == std::end(kFolders)) fresh.push_back(kv);
  fresh.emplace_back("HOME", home.string());
  fresh.emplace_back("XDG_DATA_HOME", (home / ".local/share").string());
  fresh.emplace_back("XDG_CONFIG_HOME", (home / ".config").string());
  fresh.emplace_back("XDG_CACHE_HOME", (home / ".cache").string());
  fresh.emplace_back("XDG_STATE_HOME", (home / ".local/state").string());
  return fresh;
}

// One process from its spawn to the line it writes after presenting its
// first frame, then (with `idle`) left alone; stopped by its pid.
inline std::optional<Measured> measure(const std::vector<std::string>& argv, const ov::EnvPairs& env,
                                       const std::string& line, bool idle) {
  const ov::test::TempDir home("ov-bench-home");
  const ov::EnvPairs first_start = with_fresh_home(env, home.path());
  Measured m;
  const auto start = Clock::now();
  Child child = spawn(argv, first_start);
  std::string seen;
  if (child.pid < 0 || !wait_for_line(child.err.get(), line, seen)) {
    fmt::print(stderr, "{} showed no first frame; it wrote:\n{}\n", argv[0], seen);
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

}  // namespace ov::bench
