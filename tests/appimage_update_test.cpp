// The AppImage updating itself for real, on a private X server against the
// local signed test release: the image installs the game, finds a newer image
// in the next release, starts it from its own mount as the trial, hands over,
// and the trial keeps the old file as ".old" and renames itself over the
// image; the next start runs the new image, the game it starts carries
// nothing of the image's start-up, the menu entry names the image, and the
// uninstall removes the image, its side files and the entry. No mount of the
// image's is left once its runs have ended. And its faults: the launcher
// killed under its runtime, the runtime killed under its launcher, a cut
// image, and an image in a folder its user cannot write. Every wait has a
// limit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_process.h"
#include "launcher_window.h"
#include "xvfb_fixture.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An optimised launcher installs quickly, but the machine may be busy.
constexpr auto kStateLimit = 90s;
constexpr uid_t kNobody = 65534;

// The mounts below a folder, as this process's mount table lists them.
int mounts_below(const fs::path& folder) {
  std::ifstream in("/proc/self/mountinfo");
  int count = 0;
  const std::string prefix = folder.string() + "/";
  for (std::string line; std::getline(in, line);) {
    // Field 5 is the mount point.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at + 1);
    if (line.substr(at + 1, end - at - 1).rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// The children of a process, from its task's list.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  std::vector<pid_t> found;
  for (pid_t child = 0; in >> child;) found.push_back(child);
  return found;
}

class ImageUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = XvfbSession::start();
    if (!x) GTEST_SKIP() << x.error();
    x_ = std::move(*x);
    for (const fs::path& d : {tmp_ / "home", streams_, app_, runtime_, tmp_ / "scratch"}) fs::create_directories(d);
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::copy_file(OV_APPIMAGE_PATH, image_);
  }
  void TearDown() override {
    for (pid_t pid : strays_)
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
  }

  fs::path data_root() const { return tmp_ / "data" / "ovclient"; }
  std::string log() const { return read_whole_file(data_root() / "logs" / "launcher.log"); }
  std::size_t log_size() const { return log().size(); }
  bool logged(const std::string& text, std::size_t from = 0, std::chrono::milliseconds limit = kStateLimit) const {
    return eventually(
        [&] {
          const std::string now = log();
          return now.size() > from && now.find(text, from) != std::string::npos;
        },
        limit);
  }
  std::string log_since(std::size_t from) const {
    const std::string now = log();
    return now.size() > from ? now.substr(from) : now;
  }

  // What a desktop gives a program it starts: nothing of an AppImage's own,
  // a runtime folder of its own (where the image mounts itself) and a
  // temporary folder of its own (where it would extract itself).
  EnvList env(const EnvList& more = {}) const {
    return with(bare_environment(), with({{"HOME", (tmp_ / "home").string()},
                                          {"XDG_DATA_HOME", (tmp_ / "data").string()},
                                          {"XDG_RUNTIME_DIR", runtime_.string()},
                                          {"TMPDIR", (tmp_ / "scratch").string()},
                                          {"DISPLAY", x_->display()}},
                                         more));
  }

  std::unique_ptr<LauncherProcess> serve(int generation) {
    return serve_test_release(tmp_ / "host", generation, OV_APPIMAGE_PATH, streams_);
  }

  std::unique_ptr<LauncherProcess> launch(const EnvList& environment, const char* name,
                                          const std::vector<std::string>& args = {}) {
    return std::make_unique<LauncherProcess>(image_, args, environment, streams_, name);
  }

  std::string window() const { return mapped_window(*x_, 60s); }
  void click(const std::string& window, Point p) const { click_window(*x_, window, p); }
  pid_t window_pid(const std::string& window) const { return ov::test::window_pid(*x_, window); }

  // Once the image's runs have ended, nothing of theirs stays mounted, and
  // their mount folders are gone.
  void expect_no_mount_left() const {
    EXPECT_TRUE(eventually([&] { return mounts_below(runtime_) == 0; }, 15s))
        << mounts_below(runtime_) << " mounts left below " << runtime_;
    EXPECT_TRUE(eventually([&] { return fs::is_empty(runtime_); }, 15s)) << "a mount folder is left";
    EXPECT_TRUE(fs::is_empty(tmp_ / "scratch")) << "an extracted copy is left";
  }

  // Whether a process runs from the installed game's folder.
  bool game_runs() const {
    const std::string client = (data_root() / "client").string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string cmdline = read_whole_file(e.path() / "cmdline");
      if (cmdline.find(client) != std::string::npos) return true;
    }
    return false;
  }

  // The launcher the runtime started from the image: its child that runs
  // the image's launcher.
  pid_t launcher_under(pid_t runtime) const {
    pid_t found = -1;
    (void)poll_until("the runtime to start its launcher", 30s, [&] {
      for (pid_t child : children_of(runtime)) {
        std::error_code ec;
        if (fs::read_symlink(fmt::format("/proc/{}/exe", child), ec).string().ends_with("/usr/bin/launcher"))
          found = child;
      }
      return found > 0;
    });
    return found;
  }

  std::unique_ptr<XvfbSession> x_;
  ScratchDir tmp_;
  fs::path streams_ = tmp_ / "streams";
  fs::path app_ = tmp_ / "app";
  fs::path runtime_ = tmp_ / "runtime";
  fs::path image_ = app_ / "ovclient-x86_64.AppImage";
  std::vector<pid_t> strays_;
};

TEST_F(ImageUpdate, InstallsThenUpdatesItselfThroughATrialFromItsOwnMountThenUninstalls) {
  const std::string shipped = read_whole_file(image_);
  const fs::path entry = tmp_ / "data" / "applications" / "ovclient.desktop";
  {
    auto host = serve(1);
    auto run = launch(env(), "install");
    ASSERT_TRUE(logged("state: ready")) << run->err() << log();
    EXPECT_EQ(mounts_below(runtime_), 1) << "the image is not mounted below its runtime folder";
    // The menu entry starts the image, not the launcher inside its mount.
    const std::string desktop = read_whole_file(entry);
    EXPECT_NE(desktop.find(fmt::format("\nExec=\"{}\"\n", image_.string())), std::string::npos) << desktop;
    EXPECT_NE(desktop.find(fmt::format("\nTryExec={}\n", image_.string())), std::string::npos) << desktop;
    EXPECT_TRUE(fs::file_size(data_root() / "ovclient.png") > 0);
    const std::string w = window();
    ASSERT_FALSE(w.empty());
    click(w, kClose);
    const ProgramEnd end = run->wait(30s);
    EXPECT_EQ(end.code, 0) << end.err;
  }
  expect_no_mount_left();

  auto host = serve(2);
  const std::size_t before = log_size();
  auto old_image = launch(env(), "self-update");
  ASSERT_TRUE(logged("handing over to the new launcher", before)) << old_image->err() << log_since(before);
  const ProgramEnd handed = old_image->wait(30s);
  EXPECT_EQ(handed.code, 0) << handed.err;
  ASSERT_TRUE(logged("new launcher confirmed at " + image_.string(), before)) << log_since(before);
  ASSERT_TRUE(logged("state: ready", log().find("new launcher confirmed at", before))) << log_since(before);

  // The new image in place, the old one kept beside it, nothing half-done.
  const std::string now_image = read_whole_file(image_);
  EXPECT_GT(now_image.size(), shipped.size());
  EXPECT_EQ(now_image.substr(0, shipped.size()), shipped);
  EXPECT_TRUE(read_whole_file(app_ / "ovclient-x86_64.AppImage.old") == shipped);
  EXPECT_FALSE(fs::exists(app_ / "ovclient-x86_64.AppImage.new"));
  // The trial, mounted from the ".new" file, runs on after the old run's
  // mount is gone: one mount, its own.
  EXPECT_TRUE(eventually([&] { return mounts_below(runtime_) == 1; }, 15s)) << mounts_below(runtime_);

  // The game the updated launcher starts gets nothing of the image.
  std::string w = window();
  ASSERT_FALSE(w.empty());
  const pid_t trial = window_pid(w);
  ASSERT_GT(trial, 0);
  strays_.push_back(trial);
  click(w, kClose);
  EXPECT_TRUE(eventually([&] { return process_gone(trial); }, 30s)) << "the updated launcher did not close";
  expect_no_mount_left();

  // The next start runs the new image.
  const std::size_t next_from = log_size();
  auto next = launch(env(), "next");
  ASSERT_TRUE(logged("state: ready", next_from)) << next->err() << log_since(next_from);
  EXPECT_NE(log_since(next_from).find("self-update: Clean"), std::string::npos) << log_since(next_from);
  w = window();
  ASSERT_FALSE(w.empty());
  click(w, kStart);
  ASSERT_TRUE(logged("game started", next_from, 30s)) << log_since(next_from);
  std::string game;
  EXPECT_TRUE(eventually(
      [&] {
        game = read_whole_file(data_root() / "demo-game.log");
        return game.find("demo game build 2 started") != std::string::npos;
      },
      30s))
      << game;
  EXPECT_EQ(game.find("(with "), std::string::npos) << "the game got the image's variables: " << game;
  // The launcher closes once the game has started, as it does by default.
  const ProgramEnd closed = next->wait(60s);
  EXPECT_EQ(closed.code, 0) << closed.err;
  expect_no_mount_left();

  // The uninstall takes the image, its side files and the menu entry. It
  // waits for the game to end: a running game is never uninstalled under it.
  EXPECT_TRUE(eventually([&] { return !game_runs(); }, 30s)) << "the test game did not end";
  const std::size_t uninstall_from = log_size();
  auto last = launch(env(), "uninstall");
  ASSERT_TRUE(logged("state: ready", uninstall_from)) << last->err() << log_since(uninstall_from);
  w = window();
  ASSERT_FALSE(w.empty());
  click(w, kSettings);
  click(w, kUninstallRow);
  click(w, kKeepMyFiles);
  ASSERT_TRUE(logged("state: uninstalled", uninstall_from, 60s)) << log_since(uninstall_from);
  click(w, kClose);
  const ProgramEnd ended = last->wait(60s);
  EXPECT_FALSE(ended.timed_out) << ended.err;
  for (const char* left : {"ovclient-x86_64.AppImage", "ovclient-x86_64.AppImage.old", "ovclient-x86_64.AppImage.new"})
    EXPECT_FALSE(fs::exists(app_ / left)) << left << " is still there";
  EXPECT_FALSE(fs::exists(entry));
  expect_no_mount_left();
}

// The launcher killed under its runtime: the runtime ends with the same
// signal's status and takes its mount with it.
TEST_F(ImageUpdate, ALauncherKilledUnderItsRuntimeLeavesNoMount) {
  auto run = launch(env(), "killed-launcher");
  const pid_t launcher = launcher_under(run->pid());
  ASSERT_GT(launcher, 0) << run->err();
  ASSERT_TRUE(eventually([&] { return mounts_below(runtime_) == 1; }, 15s));
  ::kill(launcher, SIGKILL);
  const ProgramEnd end = run->wait(30s);
  EXPECT_FALSE(end.timed_out) << end.err;
  EXPECT_TRUE(end.code == 128 + SIGKILL || end.signal == SIGKILL) << end.code.value_or(-1) << " " << end.signal;
  expect_no_mount_left();
}

// The runtime killed outright: its launcher cannot run without its files and
// ends too, and the mount goes.
TEST_F(ImageUpdate, ARuntimeKilledTakesItsLauncherAndItsMountWithIt) {
  auto run = launch(env(), "killed-runtime");
  const pid_t launcher = launcher_under(run->pid());
  ASSERT_GT(launcher, 0) << run->err();
  strays_.push_back(launcher);
  ASSERT_TRUE(eventually([&] { return mounts_below(runtime_) == 1; }, 15s));
  ::kill(run->pid(), SIGKILL);
  (void)run->wait(30s);
  EXPECT_TRUE(eventually([&] { return process_gone(launcher); }, 30s)) << "the launcher outlived its runtime";
  expect_no_mount_left();
}

// A cut image says what is wrong in one line and leaves nothing behind.
TEST_F(ImageUpdate, ACutImageEndsWithOneLineAndLeavesNothing) {
  const std::string whole = read_whole_file(image_);
  for (const std::size_t keep : {whole.size() / 2, whole.size() - 4096}) {
    {
      std::ofstream out(image_, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(keep));
    }
    const ProgramEnd end = launch(env(), "cut")->wait(30s);
    EXPECT_EQ(end.code, 1) << keep << ": " << end.err;
    EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 1) << keep << ": " << end.err;
    EXPECT_TRUE(fs::is_empty(runtime_)) << keep;
    EXPECT_EQ(mounts_below(runtime_), 0) << keep;
    EXPECT_TRUE(fs::is_empty(tmp_ / "scratch")) << keep;
  }
}

// An image its user cannot replace: the update says so, nothing is lost, and
// the image still starts. The user is nobody, in a folder root owns.
TEST_F(ImageUpdate, AnImageInAFolderItsUserCannotWriteIsLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the image as another user";
  for (const fs::path& d : {tmp_.path(), app_})
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const fs::path& d : {tmp_ / "home", runtime_, tmp_ / "scratch"})
    ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
  fs::create_directories(tmp_ / "data");
  ASSERT_EQ(::chown((tmp_ / "data").c_str(), kNobody, kNobody), 0);
  const std::string shipped = read_whole_file(image_);
  const std::vector<std::string> as_nobody{"--reuid=65534", "--regid=65534", "--clear-groups", "--", image_.string()};

  auto host = serve(2);
  const std::size_t before = log_size();
  auto run = std::make_unique<LauncherProcess>("/usr/bin/setpriv", as_nobody, env(), streams_, "nobody");
  ASSERT_TRUE(logged("can't write to the launcher's folder " + app_.string(), before)) << run->err() << log();
  ASSERT_TRUE(logged("state: ", log().find("can't write to the launcher's folder", before))) << log_since(before);
  EXPECT_TRUE(read_whole_file(image_) == shipped);
  EXPECT_FALSE(fs::exists(app_ / "ovclient-x86_64.AppImage.new"));
  EXPECT_FALSE(fs::exists(app_ / "ovclient-x86_64.AppImage.old"));
  std::string w = window();
  ASSERT_FALSE(w.empty());
  click(w, kClose);
  EXPECT_FALSE(run->wait(30s).timed_out);
  expect_no_mount_left();

  const std::size_t again = log_size();
  auto second = std::make_unique<LauncherProcess>("/usr/bin/setpriv", as_nobody, env(), streams_, "nobody-again");
  ASSERT_TRUE(logged("state: ", again)) << second->err() << log_since(again);
  w = window();
  ASSERT_FALSE(w.empty());
  click(w, kClose);
  EXPECT_FALSE(second->wait(30s).timed_out);
  expect_no_mount_left();
}

}  // namespace
}  // namespace ov::test
