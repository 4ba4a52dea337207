// The launcher program run as a player's desktop runs it, with a temporary
// HOME and XDG_DATA_HOME and no display: its command line, the data folder
// it settles on, the single instance (the running launcher played by this
// test, holding the lock and the socket the way the launcher does), and the
// self-update trial form with its token check and watchdog.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/posix_io.h"
#include "come_forward_words.h"
#include "launch/instance.h"
#include "launch/selfupdate.h"
#include "launcher_process.h"
#include "xvfb_fixture.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUsage =
    "usage: launcher [--state <name>] [--lang en|pt-BR] [--exit-after <ms>] [--fail-surface]\n"
    "       launcher --snapshot <out.png> --state <name> [--scale 1.33] [--lang en|pt-BR]\n"
    "                [--platform linux|windows]\n"
    "       launcher --build-info\n"
    "       launcher --check-host <https url>\n"
    "       launcher --licenses\n";

const std::string kStates =
    "checking, first-install, updating, repairing, ready, server-offline, maintenance, update-failed, "
    "update-failed-below-minimum, no-host, no-host-not-installed, needs-repair, game-running, "
    "game-check-blocked, uninstalling, uninstalled, panel-down, settings, uninstall";

class LauncherRun : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_ / "home"; }
  fs::path data_root() const { return tmp_ / "data" / "ovclient"; }
  EnvList env() const { return with(bare_environment(), {{"HOME", home()}, {"XDG_DATA_HOME", tmp_ / "data"}}); }

  LauncherProcess start(const std::vector<std::string>& args, const EnvList& environment) {
    ++runs_;
    return LauncherProcess(OV_LAUNCHER_PATH, args, environment, streams_, fmt::format("run{}", runs_), tmp_ / "cwd");
  }
  ProgramEnd run(const std::vector<std::string>& args, const EnvList& environment,
                 std::chrono::milliseconds limit = 30s) {
    return start(args, environment).wait(limit);
  }
  ProgramEnd run(const std::vector<std::string>& args) { return run(args, env()); }

  // What the data folder holds, as sorted relative paths.
  std::vector<std::string> data_files() const {
    std::vector<std::string> names;
    if (!fs::exists(tmp_ / "data")) return names;
    for (const auto& e : fs::recursive_directory_iterator(tmp_ / "data"))
      names.push_back(fs::relative(e.path(), tmp_ / "data").string());
    std::sort(names.begin(), names.end());
    return names;
  }

  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(tmp_ / "cwd");
    fs::create_directories(streams_);
  }

  ScratchDir tmp_;
  ScratchDir streams_dir_;
  fs::path streams_ = streams_dir_ / "streams";
  int runs_ = 0;
};

TEST_F(LauncherRun, ArgumentListsGiveTheirOutputErrorAndStatus) {
  const std::string png = (tmp_ / "shot.png").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;         // exact
    std::string out_prefix;  // the start of standard output
  };
  const std::string broken = "launcher: the launcher was started with broken update arguments\n";
  auto usage = [](const std::string& message) { return "launcher: " + message + "\n" + kUsage; };
  const std::string licence_start = "Copyright";
  const Case cases[] = {
      {{"--lang"}, 2, usage("--lang needs a value"), ""},
      {{"--state", "ready", "--check-host"}, 2, usage("--check-host needs a value"), ""},
      {{"--lang", "pt_BR"}, 2, usage("no language pt_BR"), ""},
      {{"--lang", "PT-BR"}, 2, usage("no language PT-BR"), ""},
      {{"--platform", "mac"}, 2, usage("no platform mac"), ""},
      {{"--frobnicate"}, 2, usage("unknown argument --frobnicate"), ""},
      {{"--licenses", "extra"}, 2, usage("unknown argument extra"), ""},
      {{"--scale", "4.01"}, 2, usage("--scale is between 0.5 and 4"), ""},
      {{"--scale", "0.49"}, 2, usage("--scale is between 0.5 and 4"), ""},
      {{"--scale", "nan"}, 2, usage("--scale is between 0.5 and 4"), ""},
      {{"--scale", "inf"}, 2, usage("--scale is between 0.5 and 4"), ""},
      {{"--scale", "big"}, 2, usage("--scale takes a number"), ""},
      {{"--scale", "1.5x"}, 2, usage("--scale takes a number"), ""},
      {{"--scale", ""}, 2, usage("--scale takes a number"), ""},
      {{"--scale", " 2"}, 2, usage("--scale takes a number"), ""},
      {{"--scale", "0x1p1"}, 2, usage("--scale takes a number"), ""},
      {{"--scale", "nan(1)"}, 2, usage("--scale takes a number"), ""},
      {{"--scale", "1e"}, 2, usage("--scale takes a number"), ""},
      {{"--scale", "-Infinity"}, 2, usage("--scale is between 0.5 and 4"), ""},
      {{"--scale", "+.5e1"}, 2, usage("--scale is between 0.5 and 4"), ""},
      {{"--exit-after", "-1"}, 2, usage("--exit-after takes ms"), ""},
      {{"--exit-after", "1.5"}, 2, usage("--exit-after takes ms"), ""},
      {{"--exit-after", ""}, 2, usage("--exit-after takes ms"), ""},
      {{"--exit-after", "+"}, 2, usage("--exit-after takes ms"), ""},
      {{"--exit-after", "18446744073709551616"}, 2, usage("--exit-after takes ms"), ""},
      // Accepted edge values, shown by the licence mode that wins over them.
      {{"--scale", "0.5", "--scale", "4", "--exit-after", "+250", "--licenses"}, 0, "", licence_start},
      {{"--exit-after", "18446744073709551615", "--licenses"}, 0, "", licence_start},
      {{"--scale", "2.", "--scale", "25e-1", "--licenses"}, 0, "", licence_start},
      {{"--licenses", "--build-info"}, 0, "", licence_start},
      {{"--build-info", "--licenses", "--check-host", "http://x"}, 0, "", licence_start},
      // The trial form is all or nothing, wherever the argument stands.
      {{"--self-update-trial"}, 2, broken, ""},
      {{"--self-update-"}, 2, broken, ""},
      {{"--state", "--self-update-trial"}, 2, broken, ""},
      {{"--lang", "en", "--self-update-target", "/x"}, 2, broken, ""},
      {{"--self-update-trial", "", "--self-update-target", "/x"}, 2, broken, ""},
      {{"--self-update-trial", "t", "--self-update-target", "relative"}, 2, broken, ""},
      {{"--self-update-trial", "t", "--self-update-target", ""}, 2, broken, ""},
      {{"--self-update-trial", "\xff", "--self-update-target", "/x"}, 2, broken, ""},
      {{"--self-update-target", "/x", "--self-update-trial", "t"}, 2, broken, ""},
      {{"--self-update-trial", "t", "--self-update-target", "/x", "--licenses"}, 2, broken, ""},
      // Snapshot runtime errors have no usage text.
      {{"--snapshot", png}, 1, "launcher: --snapshot needs --state\n", ""},
      {{"--snapshot", png, "--state", "nope"}, 1, "launcher: no state nope. States: " + kStates + "\n", ""},
      {{"--snapshot", png, "--state", "--lang"}, 1, "launcher: no state --lang. States: " + kStates + "\n", ""},
      {{"--check-host", "http://127.0.0.1:1"}, 1, "launcher: the host address is not usable: it isn't https\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " | ")));
    const ProgramEnd end = run(c.args);
    EXPECT_EQ(end.code, c.status);
    EXPECT_EQ(end.err, c.err);
    if (c.out_prefix.empty()) {
      EXPECT_EQ(end.out, "");
    } else {
      EXPECT_TRUE(end.out.starts_with(c.out_prefix)) << end.out.substr(0, 200);
    }
  }
  EXPECT_FALSE(fs::exists(png));
  // No print mode touches the data folder.
  EXPECT_EQ(data_files(), std::vector<std::string>{});
}

TEST_F(LauncherRun, LicenceAndSnapshotsAreWrittenAsAsked) {
  const ProgramEnd licence = run({"--licenses"});
  EXPECT_EQ(licence.code, 0);
  EXPECT_EQ(licence.err, "");
  // The notice as embedded, unchanged: the faces' line, the grant, the
  // whole licence to its last sentence and line feed.
  EXPECT_TRUE(
      licence.out.starts_with("Copyright 2015 Google LLC. All Rights Reserved. "
                              "(http://www.google.com/get/noto/)\n\n"
                              "This Font Software is licensed under the SIL Open Font License, Version 1.1.\n"))
      << licence.out.substr(0, 300);
  EXPECT_TRUE(licence.out.ends_with("OTHER DEALINGS IN THE FONT SOFTWARE.\n")) << licence.out.substr(4000);

  // The windows look also writes the checkerboard companion beside it.
  const fs::path shot = tmp_ / "out" / "look.png";
  fs::create_directories(shot.parent_path());
  const ProgramEnd windows =
      run({"--snapshot", shot.string(), "--state", "ready", "--platform", "windows", "--scale", "0.5"});
  EXPECT_EQ(windows.code, 0) << windows.err;
  EXPECT_EQ(windows.err, "");
  EXPECT_EQ(windows.out, "");
  EXPECT_EQ(read_whole_file(shot).substr(1, 3), "PNG");
  EXPECT_EQ(read_whole_file(tmp_ / "out" / "look.checker.png").substr(1, 3), "PNG");
  EXPECT_EQ(data_files(), std::vector<std::string>{});
}

TEST_F(LauncherRun, WithoutAHomeItSaysSoAndCreatesNothing) {
  struct Case {
    const char* name;
    EnvList env;
  };
  const EnvList bare = bare_environment();
  const Case cases[] = {
      {"neither set", bare},
      {"both relative", with(bare, {{"HOME", "home"}, {"XDG_DATA_HOME", "data"}})},
      {"both empty", with(bare, {{"HOME", ""}, {"XDG_DATA_HOME", ""}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramEnd end = run({}, c.env);
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.err, "launcher: Can't find a place for the game: HOME is not set.\n");
    EXPECT_EQ(end.out, "");
    EXPECT_TRUE(fs::is_empty(tmp_ / "cwd"));
    EXPECT_TRUE(fs::is_empty(home()));
  }
}

// A socket file nobody listens on, as a launcher that was killed leaves it.
void leave_stale_socket(const fs::path& path) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.get(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

LockFile held_lock(const fs::path& data_root) {
  auto lock = open_lock_file(data_root);
  if (!lock) throw std::runtime_error("lock file: " + lock.error().text());
  auto got = lock->try_lock();
  if (!got || !*got) throw std::runtime_error("the test could not take the lock");
  return std::move(*lock);
}

TEST_F(LauncherRun, ASecondLauncherAsksTheRunningOneToComeForwardAndLeaves) {
  InstanceServer running = start_instance_server(data_root(), held_lock(data_root()));
  ASSERT_TRUE(running.listening()) << running.setup_error().value_or("");
  auto requests = *running.take_receiver();
  const ProgramEnd end = run({});
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.err, "launcher: already running, told it to come forward: true\n");
  EXPECT_EQ(seen(requests.recv_for(2s)), "come forward");
  // Nothing beyond the running launcher's own files: no log, no install.
  EXPECT_EQ(data_files(), (std::vector<std::string>{"ovclient", "ovclient/launcher.lock", "ovclient/launcher.sock"}));
}

// A launcher the desktop started with an activation token hands it to the
// running one, the only way that one may raise its window on Wayland; a
// token that cannot be carried is left out of the request, which stays.
TEST_F(LauncherRun, ASecondLauncherHandsOnTheDesktopsActivationToken) {
  struct Case {
    const char* name;
    std::string token;
    std::string relayed;
  };
  const std::string token = "kwin-1e7c4d2a-9f30-4b6e-8d15-0c2b7a9e4f61";
  const Case cases[] = {
      {"a token", token, "come forward with " + token},
      {"an empty token", "", "come forward"},
      {"a token too long to carry", std::string(300, 'k'), "come forward"},
  };
  InstanceServer running = start_instance_server(data_root(), held_lock(data_root()));
  ASSERT_TRUE(running.listening()) << running.setup_error().value_or("");
  auto requests = *running.take_receiver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramEnd end = run({}, with(env(), {{"XDG_ACTIVATION_TOKEN", c.token}}));
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.err, "launcher: already running, told it to come forward: true\n");
    EXPECT_EQ(seen(requests.recv_for(2s)), c.relayed);
  }
}

TEST_F(LauncherRun, NobodyToTellWhenTheSocketIsStaleOrMissing) {
  struct Case {
    const char* name;
    bool stale_socket;
  };
  for (const Case c : {Case{"stale socket", true}, Case{"no socket", false}}) {
    SCOPED_TRACE(c.name);
    LockFile running = held_lock(data_root());
    fs::remove(data_root() / "launcher.sock");
    if (c.stale_socket) leave_stale_socket(data_root() / "launcher.sock");
    const ProgramEnd end = run({});
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.err, "launcher: already running, told it to come forward: false\n");
    EXPECT_FALSE(fs::exists(data_root() / "logs"));
  }
}

TEST_F(LauncherRun, XdgDataHomeThatIsNotAbsoluteFallsBackToHome) {
  const fs::path root = home() / ".local" / "share" / "ovclient";
  LockFile running = held_lock(root);
  const ProgramEnd end = run({}, with(env(), {{"XDG_DATA_HOME", "relative/data"}}));
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.err, "launcher: already running, told it to come forward: false\n");
  EXPECT_TRUE(fs::is_empty(tmp_ / "cwd"));
}

// The running launcher ends while the second one waits for it: the second
// takes over, unless the lock file it holds is no longer the one at that
// name (an uninstall removed it meanwhile).
TEST_F(LauncherRun, TakesOverFromALauncherThatJustEndedButOnlyItsOwnLockFile) {
  struct Case {
    const char* name;
    bool replace_lock_file;
  };
  for (const Case c : {Case{"ended", false}, Case{"ended and its lock file replaced", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "data");
    std::optional<InstanceServer> running;
    running.emplace(start_instance_server(data_root(), held_lock(data_root())));
    auto requests = *running->take_receiver();
    LauncherProcess second = start({}, env());
    // The request proves the second launcher now waits for the lock.
    ASSERT_EQ(seen(requests.recv_for(20s)), "come forward");
    if (c.replace_lock_file) {
      write_text_file(data_root() / "launcher.lock.new");
      fs::rename(data_root() / "launcher.lock.new", data_root() / "launcher.lock");
    }
    running.reset();
    const ProgramEnd end = second.wait(30s);
    const std::string log = read_whole_file(data_root() / "logs" / "launcher.log");
    if (c.replace_lock_file) {
      EXPECT_EQ(end.code, 0);
      EXPECT_EQ(end.err, "launcher: already running, told it to come forward: true\n");
      EXPECT_FALSE(fs::exists(data_root() / "logs"));
    } else {
      // It ran on until the window, which has no display here.
      EXPECT_EQ(end.code, 1) << end.err;
      EXPECT_NE(log.find("took over from a launcher that had just ended"), std::string::npos) << log;
      EXPECT_NE(end.err.find("took over from a launcher that had just ended"), std::string::npos) << end.err;
      EXPECT_NE(log.find("launcher 0.1.0 starting in " + data_root().string()), std::string::npos) << log;
      EXPECT_FALSE(end.err.ends_with("already running, told it to come forward: true\n")) << end.err;
    }
  }
}

// Without a display the run gets as far as the window's event loop: the
// log is open, and the lock and the socket are given back on the way out.
TEST_F(LauncherRun, NoDisplayEndsAtTheWindowWithTheGuardReleased) {
  const ProgramEnd end = run({});
  EXPECT_EQ(end.code, 1);
  const std::string last_line = end.err.substr(end.err.rfind('\n', end.err.size() - 2) + 1);
  EXPECT_TRUE(last_line.starts_with("launcher: ")) << end.err;
  EXPECT_EQ(last_line.find(" info "), std::string::npos) << "the error is not the last line: " << end.err;
  const std::string log = read_whole_file(data_root() / "logs" / "launcher.log");
  EXPECT_NE(log.find("info launcher 0.1.0 starting in " + data_root().string()), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(data_root() / "launcher.sock"));
  EXPECT_NO_THROW(held_lock(data_root()));
}

class TrialRun : public LauncherRun {
 protected:
  void SetUp() override {
    LauncherRun::SetUp();
    fs::create_directories(target_.parent_path());
    write_text_file(target_);
  }
  std::vector<std::string> trial_args(const std::string& token) const {
    return {"--self-update-trial", token, "--self-update-target", target_.string()};
  }
  void record_trial(const std::string& token) {
    selfupdate::State state;
    state.trial = selfupdate::TrialRecord{token, std::string(64, 'a'), std::string(64, 'b'), false};
    ASSERT_TRUE(write_update_state(state, target_));
  }
  fs::path marker() const { return fs::path(target_.string() + ".trial-ready"); }

  fs::path target_ = tmp_ / "app" / "launcher";
};

TEST_F(TrialRun, AWrongOrMissingTokenIsRefusedAfterTheReadyMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
  };
  for (const Case& c : {Case{"no record", std::nullopt}, Case{"another token", "right-token"},
                        Case{"a longer token", "wrong-token-and-more"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(marker());
    if (c.recorded) record_trial(*c.recorded);
    const ProgramEnd end = run(trial_args("wrong-token"));
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.err, "launcher: no launcher update is waiting\n");
    ASSERT_TRUE(fs::exists(marker()));
    EXPECT_EQ(fs::file_size(marker()), 0u);
    EXPECT_FALSE(fs::exists(data_root() / "logs"));
    // The lock was given back on the way out.
    EXPECT_NO_THROW(held_lock(data_root()));
  }
}

// A fatal dialog may stay up past the trial's limit: the line is written
// before it and the watchdog is let go, so the run ends with status 1 and its
// line instead of status 70 and nothing. The dialog tool played here copies
// the run's standard error as it opens, then stays up for 2 s past the limit,
// which started before it.
//
// The limit is counted from the trial's start, and the run has to reach its
// failure within it: a busy machine may take longer than a short limit for
// that, and the run then ends by the watchdog before any dialog. Such a run is
// tried again with a longer limit.
TEST_F(TrialRun, AFatalDialogComesAfterTheLineAndOutlastsTheWatchdog) {
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  write_text_file(tmp_ / "not-a-folder");
  struct Case {
    const char* name;
    EnvList changes;
    std::string token;
    std::string line_start;  // of the last line
    bool only_line;          // nothing else was written (no log opened yet)
  };
  const Case cases[] = {
      {"the token is not waiting", {}, "wrong-token", "launcher: no launcher update is waiting\n", true},
      {"the lock file cannot be made",
       {{"XDG_DATA_HOME", tmp_ / "not-a-folder"}},
       "wrong-token",
       "launcher: launcher update failed: ",
       true},
      {"no display to open the window on", {}, "right-token", "launcher: ", false},
  };
  constexpr std::chrono::seconds kLimits[] = {1s, 4s, 15s};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path seen = tmp_ / "seen-by-dialog";
    ProgramEnd end;
    for (const std::chrono::seconds limit : kLimits) {
      fs::remove(seen);
      const fs::path err_file = streams_ / fmt::format("run{}.err", runs_ + 1);
      const std::chrono::seconds shown_for = limit + 2s;
      write_text_file(bin / "zenity", fmt::format("#!/bin/sh\n/bin/cat '{}' > '{}'\n/bin/sleep {}\n", err_file.string(),
                                                  seen.string(), shown_for.count()));
      fs::permissions(bin / "zenity", fs::perms::owner_all);
      record_trial("right-token");
      EnvList environment = with(env(), {{"OV_TEST_TRIAL_LIMIT_MS", std::to_string(limit.count() * 1000)},
                                         {"DISPLAY", unserved_x_display()},
                                         {"PATH", bin.string() + ":/usr/bin:/bin"}});
      environment = with(environment, c.changes);
      const auto before = std::chrono::steady_clock::now();
      end = run(trial_args(c.token), environment, shown_for + 30s);
      if (end.code == 70 && !fs::exists(seen) && limit != std::end(kLimits)[-1]) continue;
      EXPECT_GE(std::chrono::steady_clock::now() - before, shown_for) << "the dialog was shown";
      break;
    }
    EXPECT_EQ(end.code, 1);
    const std::size_t last = end.err.size() < 2 ? 0 : end.err.rfind('\n', end.err.size() - 2) + 1;
    EXPECT_TRUE(end.err.substr(last).starts_with(c.line_start)) << end.err;
    if (c.only_line) {
      EXPECT_EQ(last, 0u) << end.err;
    }
    EXPECT_EQ(read_whole_file(seen), end.err) << "the line was written before the dialog";
  }
}

TEST_F(TrialRun, TheWatchdogEndsATrialThatNeverGetsTheLock) {
  record_trial("the-token");
  LockFile old_launcher = held_lock(data_root());
  const ProgramEnd end = run(trial_args("the-token"), with(env(), {{"OV_TEST_TRIAL_LIMIT_MS", "300"}}), 30s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.code, 70);
  EXPECT_EQ(end.err, "");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(data_root() / "logs"));
}

}  // namespace
}  // namespace ov::test
