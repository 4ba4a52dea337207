// One run of a program whose standard error goes to a file, for the window
// tests that read what the program printed ("launcher: command Start", its
// error line): the lines as they come, its exit status, and the program
// stopped and reaped by its pid when the run is dropped (and killed with the
// test program should a deadline end that).
//
// Header-only, like bounded_wait.h.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "launch/process.h"
#include "temp_dir.h"

namespace ov::test {

class ProgramRun {
 public:
  // Makes the run's private folder; the program starts with start().
  ProgramRun() {
    char name[] = "/tmp/ov-program-run-XXXXXX";
    if (::mkdtemp(name) != nullptr) folder_ = name;
    EXPECT_FALSE(folder_.empty()) << "no folder for the program's run";
  }
  ~ProgramRun() {
    const pid_t pid = child_.pid();
    if (started_ && !status_)
      if (auto stopped = kill_and_reap(child_, "the program of the run"); !stopped) ADD_FAILURE() << stopped.error();
    if (started_) forget_at_deadline(pid);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // A folder of the run's own, removed with it: for what the program is
  // given (tools on its PATH) and what it leaves.
  const std::filesystem::path& folder() const { return folder_; }

  void start(const std::filesystem::path& program, const std::vector<std::string>& args, EnvPairs env) {
    ProcessCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "exec \"$0\" \"$@\" 2>'" + (folder_ / "stderr").string() + "'", program.string()};
    for (const auto& a : args) command.args.push_back(a);
    command.env = std::move(env);
    auto child = spawn_command(command);
    ASSERT_TRUE(child) << child.error().text();
    child_ = std::move(*child);
    started_ = true;
    kill_at_deadline(child_.pid());
  }

  pid_t pid() const { return child_.pid(); }
  std::string stderr_text() const { return try_read_file(folder_ / "stderr").value_or(""); }

  // Whether the line was written within the limit (or before the program
  // ended).
  bool wait_for_line(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stderr_text().find(line + "\n") != std::string::npos) return true;
      if (exited()) return stderr_text().find(line + "\n") != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit status once the program has ended within the limit; none when
  // it still runs or ended by a signal.
  std::optional<int> wait_for_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !exited())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!status_ || !status_->exited()) return std::nullopt;
    return status_->code();
  }

 private:
  bool exited() {
    if (status_) return true;
    if (!started_) return false;
    auto ended = child_.try_wait();
    if (ended && *ended) {
      status_ = **ended;
      forget_at_deadline(child_.pid());
    }
    return status_.has_value();
  }

  std::filesystem::path folder_;
  ChildProcess child_;
  bool started_ = false;
  std::optional<ExitStatus> status_;
};

}  // namespace ov::test
