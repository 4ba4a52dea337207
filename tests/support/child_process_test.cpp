#include "child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "fault_hook.h"

namespace ov::test {
namespace {

using namespace std::chrono_literals;

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ForkAlone, RefusesWhileAnotherThreadRunsAndNamesItsCount) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) std::this_thread::sleep_for(1ms);
  });
  auto pid = fork_alone("a child of the test", 50ms);
  if (pid && *pid == 0) ::_exit(0);
  done = true;
  other.join();
  ASSERT_FALSE(pid) << "forked with two threads running";
  EXPECT_NE(pid.error().find("for a child of the test"), std::string::npos) << pid.error();
  EXPECT_NE(pid.error().find("runs 2 threads, not one"), std::string::npos) << pid.error();
}

TEST(ForkAlone, WaitsForAThreadThatIsEnding) {
  std::thread([] { std::this_thread::sleep_for(50ms); }).detach();
  auto pid = fork_alone("a child of the test", 5s);
  ASSERT_TRUE(pid) << pid.error();
  if (*pid == 0) ::_exit(running_threads().size() == 1 ? 0 : 1);
  const ChildEnd end = wait_child(*pid, kChildLimit);
  EXPECT_TRUE(end.exited && end.status == 0);
}

TEST(RunInChild, ReportsTheExitStatusOrTheSignal) {
  const ChildEnd plain = run_in_child("ending at once", [] {});
  EXPECT_TRUE(plain.exited && plain.status == 0 && !plain.timed_out);
  const ChildEnd status = run_in_child("ending with status 7", [] { ::_exit(7); });
  EXPECT_TRUE(status.exited && status.status == 7);
  const ChildEnd killed = run_in_child("killing itself", [] { ::kill(::getpid(), SIGTERM); });
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_FALSE(killed.timed_out);
}

// A hung child ends the test's wait at its limit: killed, reaped, and the
// failure says what it was doing.
TEST(RunInChild, AChildPastItsLimitIsKilledReapedAndNamed) {
  ChildEnd end;
  pid_t pid = -1;
  EXPECT_NONFATAL_FAILURE(
      {
        Child child("sleeping for ever", [] {
          for (;;) ::pause();
        });
        pid = child.pid();
        const auto before = std::chrono::steady_clock::now();
        end = child.wait(200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
      },
      "the child sleeping for ever (pid");
  EXPECT_TRUE(end.timed_out);
  EXPECT_EQ(end.signal, SIGKILL);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(reaped(pid));
}

TEST(RunInChild, AChildNotWaitedForIsKilledAndReapedWhenDropped) {
  pid_t pid = -1;
  EXPECT_NONFATAL_FAILURE(
      {
        Child child("sleeping for ever", [] {
          for (;;) ::pause();
        });
        pid = child.pid();
      },
      "was still running");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace ov::test
