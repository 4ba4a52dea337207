// The launcher program as the tests and the start-up benchmark run it: a
// child with its own environment, working folder and captured standard
// streams (files in a folder of the caller's), waited for with a limit and
// killed by its own pid when the limit passes or the handle is dropped.
// Reaping the killed child has a limit too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_wait.h"

namespace ov::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// How the run ended: an exit code, or the signal that ended it, or neither
// when it outlasted its limit (it is killed then, and `failure` says what
// was waited for how long; it also closes `err`, so that a message showing
// the run's standard error shows it too).
struct ProgramEnd {
  std::optional<int> code;
  int signal = 0;
  bool timed_out = false;
  std::string failure;
  std::string out, err;
};

// A fresh folder below the system's temporary folder, removed when dropped.
// Not a memory file system: the test game must be allowed to run from it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The argument and environment arrays posix_spawn takes, with the strings
// they point into; argv[0] is the program path.
struct SpawnArrays {
  SpawnArrays(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvList& env) {
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  SpawnArrays(const SpawnArrays&) = delete;
  SpawnArrays& operator=(const SpawnArrays&) = delete;

  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
};

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text_file(const std::filesystem::path& path, std::string_view text = "") {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Whether the child goes on when the thread that started it ends, as it
// does when CTest kills a test program outright. A server that holds a
// port of the machine's must not: it is started through setpriv (from
// util-linux, always there on Debian) to be killed then.
enum class WhenStarterEnds { ChildRunsOn, ChildIsKilled };

class LauncherProcess {
 public:
  // Standard output and error go to "<streams>/<name>.out" and ".err".
  LauncherProcess(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvList& env,
                  const std::filesystem::path& streams, const std::string& name = "run",
                  const std::optional<std::filesystem::path>& cwd = std::nullopt,
                  WhenStarterEnds when_starter_ends = WhenStarterEnds::ChildRunsOn)
      : what_(program.filename().string() + " run '" + name + "'"),
        out_(streams / (name + ".out")),
        err_(streams / (name + ".err")) {
    const TiedCommand command = when_starter_ends == WhenStarterEnds::ChildIsKilled ? tied_to_this_thread(program, args)
                                                                                    : TiedCommand{program, args};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    SpawnArrays arrays(command.program, command.args, env);
    if (::posix_spawn(&pid_, arrays.argv[0], &actions, nullptr, arrays.argv.data(), arrays.envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    kill_at_deadline(pid_);
  }
  ~LauncherProcess() {
    if (pid_ > 0 && !ended_) (void)kill_and_reap(pid_, what_);
    forget_at_deadline(pid_);
  }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string err() const { return read_whole_file(err_); }

  // Whether it has ended (and was reaped); never waits.
  bool ended() {
    if (ended_ || pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    ended_ = true;
    forget_at_deadline(pid_);
    status_ = status;
    return true;
  }

  // Waits up to the limit; a run that outlasts it is killed and reported so.
  ProgramEnd wait(std::chrono::milliseconds limit) {
    ProgramEnd end;
    if (!ended_ && pid_ > 0) {
      auto status = wait_for_pid(pid_, what_, limit);
      ended_ = true;
      forget_at_deadline(pid_);
      if (status) {
        status_ = *status;
      } else {
        end.timed_out = true;
        end.failure = std::move(status.error().text);
      }
    }
    if (!end.timed_out && pid_ > 0) {
      if (WIFEXITED(status_)) end.code = WEXITSTATUS(status_);
      if (WIFSIGNALED(status_)) end.signal = WTERMSIG(status_);
    }
    end.out = read_whole_file(out_);
    end.err = read_whole_file(err_);
    if (end.timed_out) end.err += "\n" + end.failure + "\n";
    return end;
  }

 private:
  std::string what_;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// The test's own environment without anything that would point the
// launcher at the machine's display, home, data folder, locale or AppImage;
// the sanitizers' settings stay.
inline EnvList bare_environment() {
  static const char* const kDropped[] = {"DISPLAY",  "WAYLAND_DISPLAY", "HOME",           "XDG_DATA_HOME",
                                         "APPIMAGE", "APPDIR",          "LANG",           "LANGUAGE",
                                         "LC_ALL",   "LC_MESSAGES",     "SDL_VIDEODRIVER"};
  EnvList env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    bool dropped = false;
    for (const char* d : kDropped) dropped = dropped || name == d;
    if (!dropped) env.emplace_back(name, entry.substr(eq + 1));
  }
  env.emplace_back("LANG", "C");
  return env;
}

inline EnvList with(EnvList env, const EnvList& more) {
  for (const auto& entry : more) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == entry.first; });
    env.push_back(entry);
  }
  return env;
}

// Polls until the check holds or the limit passes (poll_until names the
// condition in its failure; here the caller's message does).
template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit) {
  return poll_until("a condition", limit, check).has_value();
}

}  // namespace ov::test
