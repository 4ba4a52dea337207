// The tests' bounded waits: a child that outlasts its limit is killed and
// reaped by its pid and the failure names it; a poll that never comes true
// names its condition; a scope stuck past its limit ends the program with
// the reason and takes the registered children with it.
#include "bounded_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "launch/process.h"
#include "launcher_process.h"
#include "temp_dir.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ChildProcess spawn_shell(const std::string& script) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.null_stdio = true;
  auto child = spawn_command(command);
  EXPECT_TRUE(child) << child.error().text();
  return child ? std::move(*child) : ChildProcess();
}

// Whether a pid names no process, or one that has ended and waits for its
// parent to reap it.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// A process that is not our child any more is not ours to reap: either it
// is gone, or it is somebody else's zombie.
bool reaped_here(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(BoundedWait, AChildPastItsLimitIsKilledReapedAndNamed) {
  ChildProcess child = spawn_shell("exec sleep 1000");
  ASSERT_TRUE(child.valid());
  const pid_t pid = child.pid();
  const auto start = Clock::now();
  auto status = wait_for_child(child, "a child that never ends", 300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "gave up after 0.3 s waiting for a child that never ends to end: killed pid " +
                                std::to_string(pid) + " and reaped it");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(reaped_here(pid));
  EXPECT_FALSE(child.valid()) << "the handle must not wait for it again";
}

TEST(BoundedWait, AChildThatEndsInTimeGivesItsStatus) {
  ChildProcess quick = spawn_shell("exit 3");
  auto status = wait_for_child(quick, "a quick child", 30s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), "exit status: 3");

  // Ended before the call: the status still comes back.
  ChildProcess done = spawn_shell("kill -9 $$");
  const pid_t pid = done.pid();
  ASSERT_TRUE(poll_until("the child to end", 30s, [&] { return ended(pid); }));
  auto killed = wait_for_child(done, "a child that killed itself", 0ms);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->text(), "signal: 9 (SIGKILL)");
}

TEST(BoundedWait, KillAndReapEndsAChildAtOnce) {
  ChildProcess child = spawn_shell("exec sleep 1000");
  const pid_t pid = child.pid();
  const auto start = Clock::now();
  EXPECT_TRUE(kill_and_reap(child, "a sleeper"));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(reaped_here(pid));
  EXPECT_TRUE(kill_and_reap(child, "a sleeper already gone")) << "an empty handle is nothing to do";
}

TEST(BoundedWait, APollThatNeverHoldsNamesItsCondition) {
  int polls = 0;
  const auto start = Clock::now();
  auto never = poll_until("the file /nonexistent/ready to appear", 200ms, [&] {
    ++polls;
    return false;
  });
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "gave up after 0.2 s waiting for the file /nonexistent/ready to appear");
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_GT(polls, 1);

  int until_third = 0;
  EXPECT_TRUE(poll_until(
      "the third poll", 30s, [&] { return ++until_third == 3; }, 1ms));
  EXPECT_EQ(until_third, 3);
}

// The launcher's own process handle, on a program that never ends: the run
// is reported as timed out, with the failure in its error text as well.
TEST(BoundedWait, ALauncherRunPastItsLimitIsKilledAndSaysSo) {
  TempDir dir;
  LauncherProcess run("/bin/sleep", {"1000"}, bare_environment(), dir.path(), "forever");
  ASSERT_TRUE(run.started());
  const pid_t pid = run.pid();
  const ProgramEnd end = run.wait(200ms);
  EXPECT_TRUE(end.timed_out);
  EXPECT_FALSE(end.code);
  EXPECT_EQ(end.failure, "gave up after 0.2 s waiting for sleep run 'forever' to end: killed pid " +
                             std::to_string(pid) + " and reaped it");
  EXPECT_TRUE(end.err.ends_with(end.failure + "\n")) << end.err;
  EXPECT_TRUE(reaped_here(pid));
}

// In a fresh run of this program (the death test re-executes it up to the
// statement), so no thread of the test runner is around when it starts;
// the file for the child's pid is handed to that run in the environment.
TEST(BoundedWaitDeathTest, AStuckScopeEndsTheProgramWithItsReasonAndItsChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kPidFile = "OV_BOUNDED_WAIT_PID_FILE";
  std::optional<TempDir> dir;
  if (std::getenv(kPidFile) == nullptr) {
    dir.emplace();
    ::setenv(kPidFile, (dir->path() / "child.pid").c_str(), 1);
  }
  const fs::path pid_file = std::getenv(kPidFile);
  EXPECT_DEATH(
      {
        ChildProcess child = spawn_shell("exec sleep 1000");
        std::ofstream(pid_file) << child.pid();
        kill_at_deadline(child.pid());
        ScopeDeadline deadline("a step that never returns", 200ms);
        std::this_thread::sleep_for(30s);
      },
      "gave up after 0.2 s waiting for a step that never returns");
  ::unsetenv(kPidFile);
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  // Killed with the program that started it; its new parent reaps it.
  EXPECT_TRUE(poll_until("the stuck program's child to end", 10s, [&] { return ended(child); }));
}

TEST(BoundedWait, AScopeLeftInTimeEndsNothing) {
  const auto start = Clock::now();
  { ScopeDeadline deadline("a quick step", 30s); }
  EXPECT_LT(Clock::now() - start, 5s) << "leaving the scope releases the watcher at once";
}

}  // namespace
}  // namespace ov::test
