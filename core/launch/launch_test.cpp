/*
 * Checks the launch code against real processes and real files: each test that needs a data folder
 * builds one in a temporary directory, calls the code under test, then reads back what landed on
 * disk. The tests of liveness turn on the "game-process" record, whose pid and start time are
 * compared with the live /proc entry, so they use this test process, a zombie or a spawned child
 * as the recorded game. The launch_game tests run a shell script in place of the client and
 * synchronise with it through files in an output folder. One of them also changes the environment
 * and working folder of the whole test process.
 */
#include "launch/launch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fault_hook.h"
#include "launch/instance.h"
#include "launch_fixture.h"
#include "store/install_store.h"
#include "store/state_file.h"
#include "store/step_hook.h"

namespace ov {
namespace {

using test::read_file;
using test::TempDir;
using test::try_read_file;
using test::write_file;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Child environment

struct EnvCase {
  // Printed when the case fails; the table has no other labels.
  const char* name;
  EnvPairs in;
  EnvPairs out;
};

// EnvPairs is a vector of pairs, so each comparison covers order and duplicates as well as values.
// That is how the table pins where rewritten loader variables end up: behind the variables that
// passed through, with LD_LIBRARY_PATH ahead of LD_PRELOAD.
TEST(ChildEnvironment, Table) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so any value holding them is invalid wherever
  // they stand.
  const std::string bad_utf8 = "\xff\xfe";
  const EnvCase cases[] = {
      {"empty", {}, {}},
      {"no image: loader variables pass, image variables go",
       {{"APPIMAGE", "/a.AppImage"},
        {"LD_LIBRARY_PATH", "/x/lib"},
        {"ARGV0", "a"},
        {"LD_LIBRARY_PATH_ORIG", "/o"},
        {"OWD", "/home"},
        {"HOME", "/home/p"}},
       {{"LD_LIBRARY_PATH", "/x/lib"}, {"LD_LIBRARY_PATH_ORIG", "/o"}, {"HOME", "/home/p"}}},
      {"entries inside the image and empty entries are dropped, both separators",
       {{"APPDIR", "/tmp/.mount_x"},
        {"LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib:/usr/lib;/tmp/.mount_xy/lib::"},
        {"HOME", "/h"}},
       {{"HOME", "/h"}, {"LD_LIBRARY_PATH", "/usr/lib:/tmp/.mount_xy/lib"}}},
      {"the saved value wins unfiltered and its companion goes",
       {{"LD_LIBRARY_PATH_ORIG", "/tmp/.mount_x/lib:/opt"},
        {"APPDIR", "/tmp/.mount_x"},
        {"LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib"}},
       {{"LD_LIBRARY_PATH", "/tmp/.mount_x/lib:/opt"}}},
      {"an empty saved value unsets the variable",
       {{"APPDIR", "/tmp/.mount_x"}, {"LD_LIBRARY_PATH", "/usr/lib"}, {"LD_LIBRARY_PATH_ORIG", ""}},
       {}},
      {"preload split at blanks and colons, joined by colons",
       {{"APPDIR", "/tmp/.mount_x"}, {"LD_PRELOAD", "/tmp/.mount_x/a.so /usr/lib/b.so:/lib/c.so"}},
       {{"LD_PRELOAD", "/usr/lib/b.so:/lib/c.so"}}},
      {"only image entries, however spelled: absent",
       {{"APPDIR", "/tmp/.mount_x/"}, {"LD_LIBRARY_PATH", "/tmp/.mount_x:/tmp//.mount_x/./usr/lib"}},
       {}},
      {"relative pieces and look-alike prefixes stay",
       {{"APPDIR", "/tmp/.mount_x"}, {"LD_LIBRARY_PATH", "tmp/.mount_x/lib:/tmp/.mount_x2"}},
       {{"LD_LIBRARY_PATH", "tmp/.mount_x/lib:/tmp/.mount_x2"}}},
      {"library path before preload at the end, whatever the input order",
       {{"APPDIR", "/m"}, {"LD_PRELOAD", "/p.so"}, {"A", "1"}, {"LD_LIBRARY_PATH", "/l"}},
       {{"A", "1"}, {"LD_LIBRARY_PATH", "/l"}, {"LD_PRELOAD", "/p.so"}}},
      {"an empty image folder leaves the loader variables alone",
       {{"APPDIR", ""}, {"LD_LIBRARY_PATH", "/x:"}, {"LD_PRELOAD_ORIG", "/y"}},
       {{"LD_LIBRARY_PATH", "/x:"}, {"LD_PRELOAD_ORIG", "/y"}}},
      {"an image folder that is not UTF-8 leaves them alone too",
       {{"APPDIR", "/m" + bad_utf8}, {"LD_LIBRARY_PATH", "/m" + bad_utf8 + "/lib"}},
       {{"LD_LIBRARY_PATH", "/m" + bad_utf8 + "/lib"}}},
      {"a loader value that is not UTF-8 is dropped; other values pass as bytes",
       {{"APPDIR", "/m"}, {"LD_LIBRARY_PATH", "/l" + bad_utf8}, {"X", bad_utf8}},
       {{"X", bad_utf8}}},
      {"the desktop's activation token goes, whatever its value",
       {{"XDG_ACTIVATION_TOKEN", "gnome-shell/Launcher/4242-1-host_TIME31337"},
        {"HOME", "/h"},
        {"XDG_ACTIVATION_TOKEN", ""},
        {"XDG_ACTIVATION_TOKEN_", "x"}},
       {{"HOME", "/h"}, {"XDG_ACTIVATION_TOKEN_", "x"}}},
      {"names are exact",
       {{"appdir", "/m"}, {"APPDIR_", "x"}, {"APPIMAGE", "/a"}, {"APPIMAGE", "/b"}},
       {{"appdir", "/m"}, {"APPDIR_", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_child_environment(c.in), c.out) << c.name;
}

// ---------------------------------------------------------------------------
// The process record and the process table

TEST(GameProcessRecord, Parse) {
  // The accepted form is strict: two decimal numbers, one space between them and exactly one line
  // feed at the end. A plus sign before a number is tolerated, a minus sign is not.
  struct Case {
    std::string bytes;
    std::optional<GameProcess> want;
  };
  // The limits are those of the fields: 4294967295 is the largest 32-bit pid and
  // 18446744073709551615 the largest 64-bit start time. One more in either place must give no
  // record, not a value wrapped round to 0.
  const Case cases[] = {
      {"12 345\n", GameProcess{12, 345}},
      {"+12 +345\n", GameProcess{12, 345}},
      {"4294967295 18446744073709551615\n", GameProcess{4294967295u, 18446744073709551615ull}},
      {"12 345", std::nullopt},
      {"12 345\n\n", std::nullopt},
      {"4294967296 1\n", std::nullopt},
      {"1 18446744073709551616\n", std::nullopt},
      {"-1 2\n", std::nullopt},
      {"+ 2\n", std::nullopt},
      {" 2\n", std::nullopt},
      {"1  2\n", std::nullopt},
      {"1 2 3\n", std::nullopt},
      {"1\n", std::nullopt},
      {"1 2\xff\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_game_process(c.bytes), c.want) << c.bytes;
}

// The test process is certain to exist while it asks, so its own pid and start time serve as a
// record that must read as a running game.
std::uint64_t own_start() {
  ProcStatus st = read_proc_stat(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(st.kind, ProcStatus::Kind::Present);
  return st.start;
}

// The environment has to be passed explicitly because a ProcessCommand inherits none; without it
// the script would run without PATH.
ProcessCommand shell(std::string script) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.env = current_environment();
  return c;
}

// Spawns a child that exits at once and returns it once it is a zombie.
ChildProcess zombie() {
  // Nothing waits for this child, so after its exit it stays in the process table as a zombie
  // until the returned handle is waited on or dropped.
  auto child = spawn_command(shell("exit 0"));
  EXPECT_TRUE(child.has_value());
  // Polls for at most 500 × 5 ms, about 2.5 seconds. Running out is not reported here, so a caller
  // that depends on the state checks it again.
  for (int i = 0; i < 500; ++i) {
    ProcStatus st = read_proc_stat(static_cast<std::uint32_t>(child->pid()));
    if (st.kind == ProcStatus::Kind::Present && st.state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Moving sets the local handle's pid to -1, so its destructor starts no reaper and the zombie
  // survives for the caller.
  return std::move(*child);
}

TEST(GameIsRunning, Matrix) {
  TempDir dir;
  const fs::path rec = dir / "game-process";
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());

  EXPECT_FALSE(game_is_running(dir.path())) << "no record";

  write_file(rec, fmt::format("{} {}\n", me, own_start()));
  EXPECT_TRUE(game_is_running(dir.path())) << "live pid with its start time";

  // The pid is alive but the start time is one tick off, as it would be if the number now belonged
  // to a different process.
  write_file(rec, fmt::format("{} {}\n", me, own_start() + 1));
  EXPECT_FALSE(game_is_running(dir.path())) << "pid reused by another process";

  // A record that can be read but not parsed counts as no game, unlike one that cannot be read at
  // all, which is checked last.
  write_file(rec, fmt::format("{} {}", me, own_start()));
  EXPECT_FALSE(game_is_running(dir.path())) << "record without its line feed";

  {
    ChildProcess z = zombie();
    ProcStatus st = read_proc_stat(static_cast<std::uint32_t>(z.pid()));
    ASSERT_EQ(st.state, "Z");
    // Pid and start time both match the zombie's entry, so the state field alone can make the
    // answer false.
    write_file(rec, fmt::format("{} {}\n", z.pid(), st.start));
    EXPECT_FALSE(game_is_running(dir.path())) << "zombie";
    // wait() reaps the child and its /proc entry goes, so the same record now fails for a
    // different reason.
    ASSERT_TRUE(z.wait().has_value());
    EXPECT_FALSE(game_is_running(dir.path())) << "gone";
  }

  fs::remove(rec);
  // A folder under the record's name makes the read fail with something other than "not found",
  // and an unknown answer has to block a second start.
  fs::create_directory(rec);
  EXPECT_TRUE(game_is_running(dir.path())) << "unreadable record counts as running";
}

TEST(GameIsRunning, ProcessNameHoldingParentheses) {
  // The name field of the stat line is the program's file name; one made to
  // look like a zombie's line must not be read as one.
  TempDir dir;
  // The stat line becomes "pid (g) Z 1 (x) S ...". A parser that stops at the first ")" would read
  // the state as Z; the name field ends at the last one. The nine characters fit the kernel's
  // 15-byte limit for this field, so the name is not cut.
  const fs::path prog = dir / "g) Z 1 (x";
  fs::copy_file("/bin/sleep", prog);
  ProcessCommand c;
  c.program = prog;
  c.args = {"5"};
  auto child = spawn_command(c);
  ASSERT_TRUE(child.has_value());
  ProcStatus st = read_proc_stat(static_cast<std::uint32_t>(child->pid()));
  ASSERT_EQ(st.kind, ProcStatus::Kind::Present);
  EXPECT_TRUE(st.alive()) << st.state;
  // The child started after this process, but start times are counted in clock ticks and may be
  // equal. The check also catches a start time read from a shifted field.
  EXPECT_GE(st.start, own_start());
  write_file(dir / "game-process", fmt::format("{} {}\n", child->pid(), st.start));
  EXPECT_TRUE(game_is_running(dir.path()));
  // kill() only sends the signal; the wait() after it is what removes the process entry.
  child->kill();
  ASSERT_TRUE(child->wait().has_value());
}

TEST(ChildProcess, DroppedHandleIsReaped) {
  // Copied out of the handle because the pid is still needed after the handle is destroyed at the
  // end of the block.
  pid_t pid = -1;
  {
    auto child = spawn_command(shell("exit 0"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // The reaper thread must take the zombie away: its /proc entry vanishes.
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    // A zombie still reads as Present, so Gone shows that the child was reaped and not merely that
    // it ended. The loop allows about 2 seconds, as the reaper runs in its own thread.
    gone = read_proc_stat(static_cast<std::uint32_t>(pid)).kind == ProcStatus::Kind::Gone;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, ExitStatusText) {
  auto a = spawn_command(shell("exit 3"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->wait()->text(), "exit status: 3");
  // In the shell, $$ is its own pid, so it ends by a signal and the text comes from the signal
  // branch. SIGKILL writes no core, hence no "(core dumped)" at the end.
  auto b = spawn_command(shell("kill -9 $$"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->wait()->text(), "signal: 9 (SIGKILL)");
}

// ---------------------------------------------------------------------------
// launch_game

InstallStore make_store(const fs::path& root, StateFile state = {},
                        std::shared_ptr<StepHook> hook = std::make_shared<NoFaultHook>()) {
  return InstallStore(std::move(state), root, std::nullopt, std::nullopt, std::move(hook));
}

// launch_game looks for the program in client/<build> under the data folder, so the number given
// here must match the folder a test creates.
StateFile installed(std::uint32_t build) {
  StateFile s;
  s.current_build = build;
  return s;
}

// A fake game client: records its arguments, working folder, environment,
// standard streams and token file into `out`, then waits for out/go.
std::string fake_game(const fs::path& out) {
  // The script receives --launch-token T --data-root D, so $4 is the data folder. The stream
  // targets are collected into a variable before any redirection, and $$ still names the main
  // shell inside $(...). "started" is touched last, so once it exists the other files are
  // complete. The text is a format string: a further brace in it would have to be doubled, and the
  // folder's path must hold no single quote.
  return fmt::format(R"(#!/bin/sh
out='{}'
streams=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)
printf '%s\n' "$streams" > "$out/stdio"
ls -l /proc/$$/fd/ > "$out/fds"
for a in "$@"; do printf '%s\n' "$a"; done > "$out/args"
pwd -P > "$out/cwd"
env > "$out/env"
cat "$4/launch-token" > "$out/token"
touch "$out/started"
while [ ! -e "$out/go" ]; do sleep 0.01; done
)",
                     out.string());
}

// The blocks build on each other: each removes the previous obstacle or adds files to the same
// folder, so their order matters.
TEST(LaunchGame, RefusalOrder) {
  TempDir dir;
  const fs::path root = dir.path();
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  StateFile pending;
  pending.pending_files = {"config/endpoints.conf"};

  // This test process plays the running game. The state also has a pending file, so two refusals
  // apply at once and the result shows which comes first.
  write_file(root / "game-process", fmt::format("{} {}\n", me, own_start()));
  {
    InstallStore store = make_store(root, pending);
    auto r = launch_game(store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LaunchError::Kind::AlreadyRunning) << "running beats a half-applied update";
  }
  fs::remove(root / "game-process");
  {
    InstallStore store = make_store(root, pending);
    auto r = launch_game(store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LaunchError::from(InstallError::update_unfinished()));
  }
  {
    // The default state names no build and has no pending files, which leaves "not installed" as
    // the first refusal that fits.
    InstallStore store = make_store(root);
    EXPECT_EQ(launch_game(store).error().kind, LaunchError::Kind::NotInstalled);
  }
  const fs::path build = root / "client" / "7";
  {
    InstallStore store = make_store(root, installed(7));
    EXPECT_EQ(launch_game(store).error(), LaunchError::of(LaunchError::Kind::ProgramMissing, build))
        << "a missing build folder is not an input/output error";
  }
  // Names that are not the program: too short, not regular.
  write_file(build / "x86_64", "#!/bin/sh\n", 0755);
  // The name ends correctly, but a folder is no program. The link below points to a regular
  // executable file and still must not count, so the entry itself is judged and not its target.
  fs::create_directories(build / "folder.x86_64");
  write_file(dir / "elsewhere.x86_64", "#!/bin/sh\n", 0755);
  fs::create_symlink(dir / "elsewhere.x86_64", build / "link.x86_64");
  {
    InstallStore store = make_store(root, installed(7));
    EXPECT_EQ(launch_game(store).error(), LaunchError::of(LaunchError::Kind::ProgramMissing, build));
  }
  // Two regular files now carry the suffix, and launch_game refuses instead of choosing one of
  // them.
  write_file(build / "a.x86_64", "#!/bin/sh\n", 0755);
  write_file(build / ".x86_64", "#!/bin/sh\n", 0755);
  {
    InstallStore store = make_store(root, installed(7));
    EXPECT_EQ(launch_game(store).error(), LaunchError::of(LaunchError::Kind::SeveralPrograms, build))
        << "the seven-byte suffix alone counts as a program name";
  }
  fs::remove(build / ".x86_64");
  // One candidate is left but without an execute bit. The search still accepts it, so the failure
  // comes from the start itself. Even root needs at least one execute bit, so EACCES does not
  // depend on who runs the test.
  fs::permissions(build / "a.x86_64", fs::perms::owner_read | fs::perms::owner_write);
  {
    InstallStore store = make_store(root, installed(7));
    auto r = launch_game(store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LaunchError::Kind::StartFailed);
    EXPECT_EQ(r.error().path, build / "a.x86_64");
    EXPECT_EQ(r.error().io.code, EACCES);
    EXPECT_FALSE(test::exists_nofollow(root / "launch-token")) << "a failed start removes the token";
    EXPECT_FALSE(test::exists_nofollow(root / "game-process"));
  }
}

TEST(LaunchGame, FakeGameSeesItsCommandLineFolderEnvironmentAndStreams) {
  TempDir dir;
  const fs::path root = dir / "data";
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const fs::path build = root / "client" / "12";
  write_file(build / "Orvalis.x86_64", fake_game(out), 0755);
  fs::create_symlink(dir / "nowhere", build / "other.x86_64");  // a link is never the program

  test::ScopedEnv appdir("APPDIR", "/tmp/.mount_fake");
  test::ScopedEnv appimage("APPIMAGE", "/opt/Orvalis.AppImage");
  // One entry lies inside the image folder set above and one outside, so the game should see just
  // /usr/local/lib.
  test::ScopedEnv ld("LD_LIBRARY_PATH", "/tmp/.mount_fake/usr/lib:/usr/local/lib");
  test::ScopedEnv mark("OV_FAKE_GAME_MARK", "kept");
  test::ScopedEnv activation("XDG_ACTIVATION_TOKEN", "the-desktops-token");

  // Launched from another working folder with a relative data folder: the
  // game still gets absolute paths.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  // The relative "data" resolves to the same folder as root only while the working folder is the
  // temporary directory, so the store is used before the old folder is restored.
  InstallStore store = make_store("data", installed(12));
  auto lock = open_lock_file(root);  // the game must not inherit the lock
  ASSERT_TRUE(lock.has_value());
  auto child = launch_game(store);
  fs::current_path(old_cwd);
  ASSERT_TRUE(child.has_value()) << child.error().text();

  // Waits up to 1000 × 5 ms, about 5 seconds, for the script to finish its recordings.
  for (int i = 0; i < 1000 && !fs::exists(out / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(out / "started"));

  auto token = try_read_file(root / "launch-token");
  ASSERT_TRUE(token.has_value());
  ASSERT_EQ(token->size(), 65u);
  // Index 64 is the first character that is not a lowercase hex digit, so the 65 bytes are 64
  // digits and the line feed checked next.
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(token->back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat((root / "launch-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The argument is the token without its line feed, while the file keeps it. Both paths must come
  // out absolute although the store was given a relative folder.
  EXPECT_EQ(read_file(out / "args"),
            fmt::format("--launch-token\n{}\n--data-root\n{}\n--log-asset-usage\n{}\n", token->substr(0, 64),
                        root.string(), (root / "asset-usage.log").string()));
  // pwd -P prints the folder with links resolved, so this comparison needs a temporary path that
  // contains none.
  EXPECT_EQ(read_file(out / "cwd"), build.string() + "\n");
  EXPECT_EQ(read_file(out / "stdio"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(read_file(out / "token"), *token);
  EXPECT_EQ(read_file(out / "fds").find("launcher.lock"), std::string::npos) << read_file(out / "fds");
  // The leading line feed lets a search for "\nNAME=" match the first variable too, and keeps it
  // from matching the tail of a longer name.
  const std::string env = "\n" + read_file(out / "env");
  EXPECT_NE(env.find("\nOV_FAKE_GAME_MARK=kept\n"), std::string::npos);
  EXPECT_NE(env.find("\nLD_LIBRARY_PATH=/usr/local/lib\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("APPDIR="), std::string::npos);
  EXPECT_EQ(env.find("APPIMAGE="), std::string::npos);
  EXPECT_EQ(env.find("XDG_ACTIVATION_TOKEN"), std::string::npos) << env;

  // The script is still waiting for "go", so its /proc entry exists and gives the start time the
  // record should hold.
  ProcStatus ps = read_proc_stat(static_cast<std::uint32_t>(child->pid()));
  EXPECT_EQ(read_file(root / "game-process"), fmt::format("{} {}\n", child->pid(), ps.start));
  EXPECT_TRUE(game_is_running(root));

  {
    // A new store knows nothing of the first launch; the refusal comes from the record on disk and
    // the live process.
    InstallStore again = make_store(root, installed(12));
    EXPECT_EQ(launch_game(again).error().kind, LaunchError::Kind::AlreadyRunning);
  }

  // Ends the script's waiting loop. The wait() that follows also reaps it, without which it would
  // remain a zombie.
  write_file(out / "go", "");
  auto end = child->wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->text(), "exit status: 0");
  EXPECT_FALSE(game_is_running(root)) << "an ended and reaped game is not running";
}

TEST(LaunchGame, FailedRecordStopsTheGameAndRemovesTheToken) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  write_file(dir / "client" / "3" / "g.x86_64", fake_game(out), 0755);
  // The hook makes a store step fail with EIO, after the game has been started. This test never
  // writes "go", so the script cannot end by itself and launch_game has to stop it.
  InstallStore store = make_store(dir.path(), installed(3), test::FaultHook::fail_once(0, EIO));
  auto r = launch_game(store);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LaunchError::Kind::Install);
  EXPECT_FALSE(test::exists_nofollow(dir / "launch-token"));
  EXPECT_FALSE(test::exists_nofollow(dir / "game-process"));
  EXPECT_FALSE(game_is_running(dir.path()));
}

TEST(RecordGameProcess, AGameThatAlreadyEndedCountsAsStarted) {
  TempDir dir;
  // A recognisable old record: finding it unchanged afterwards shows that nothing was written for
  // a child that had already ended.
  write_file(dir / "game-process", "1 2\n");
  InstallStore store = make_store(dir.path(), installed(1));
  ChildProcess z = zombie();
  EXPECT_TRUE(record_game_process(store, z).has_value());
  EXPECT_EQ(read_file(dir / "game-process"), "1 2\n");
  EXPECT_TRUE(z.try_wait().value().has_value()) << "the look reaped it";
}

// ---------------------------------------------------------------------------
// Small files and helpers

TEST(EndpointsConf, Lines) {
  Endpoints ep;
  ep.host = "play.example.net";
  ep.port = 7171;
  ep.panel_url = "https://panel.example.net/";
  EXPECT_EQ(endpoints_conf_text(ep),
            "version=2\nhost=play.example.net\nport=7171\npanel_url=https://panel.example.net/\n");
  // A pin adds its line only when it is set; without one the text has no empty "panel_pin=" entry.
  ep.panel_pin = "cGFuZWw=";
  EXPECT_EQ(endpoints_conf_text(ep),
            "version=2\nhost=play.example.net\nport=7171\n"
            "panel_url=https://panel.example.net/\npanel_pin=cGFuZWw=\n");
  // Set after the panel pin but written before it: the order of the lines is fixed and does not
  // follow the order of assignment.
  ep.login_pin = "bG9naW4=";
  EXPECT_EQ(endpoints_conf_text(ep),
            "version=2\nhost=play.example.net\nport=7171\n"
            "panel_url=https://panel.example.net/\nlogin_pin=bG9naW4=\npanel_pin=cGFuZWw=\n");
}

TEST(LauncherPath, WrittenOnlyWhenSafe) {
  TempDir dir;
  InstallStore store = make_store(dir.path());
  ASSERT_TRUE(write_launcher_path(store, "/opt/Orvalis Launcher/Orvalis.AppImage").has_value());
  const std::string good = "/opt/Orvalis Launcher/Orvalis.AppImage\n";
  EXPECT_EQ(read_file(dir / "launcher-path"), good);
  // The refused forms are a trailing space, a relative path, a line feed, a carriage return, an
  // empty path, a trailing no-break space (the bytes c2 a0) and a byte that is not UTF-8. The
  // space inside the accepted path above is fine.
  const char* bad[] = {"/opt/x.AppImage ", "opt/x.AppImage", "/opt/a\nb", "/opt/a\rb", "",
                       "/opt/x\xc2\xa0",   "/opt/\xff"};
  for (const char* p : bad) {
    auto r = write_launcher_path(store, p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind, InstallError::Kind::UnsafePath) << p;
    // A refusal must come before any write, so the earlier good path stays in the file.
    EXPECT_EQ(read_file(dir / "launcher-path"), good) << p;
  }
  // The error text shows the invalid byte as U+FFFD, encoded ef bf bd, so the message itself is
  // valid UTF-8.
  EXPECT_EQ(write_launcher_path(store, "/opt/\xff").error().detail, "/opt/\xef\xbf\xbd");
}

TEST(AbsolutePath, Lexical) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in, want;
  };
  // ".." stays, since removing it could change the target when a folder is a link. Exactly two
  // leading slashes are kept, which POSIX lets a system treat specially, while three become one. A
  // trailing slash survives, but a final "." goes together with its slash.
  const Case cases[] = {
      {"a/./b", cwd + "/a/b"}, {"./a", cwd + "/a"}, {".", cwd}, {"/a/../b/", "/a/../b/"}, {"//x/y", "//x/y"},
      {"///x", "/x"},          {"/a//b/.", "/a/b"}, {"/", "/"}, {"a/", cwd + "/a/"},
  };
  // Paths compare component by component. A trailing slash counts as an empty last component, so
  // losing or adding one would fail the case.
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.in).value(), fs::path(c.want)) << c.in;
  auto empty = absolute_path("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, InstallError::Kind::Io);
  EXPECT_EQ(empty.error().detail, "resolve");
}

TEST(LaunchToken, FreshOwnerOnlyAndNeverThroughALink) {
  TempDir dir;
  const fs::path token = dir / "launch-token";
  write_file(dir / "target", "keep");
  // The link occupies the token's name before the first call. Opening it for writing would
  // overwrite "target", whose content is checked below.
  fs::create_symlink(dir / "target", token);
  auto a = write_launch_token(dir.path(), token);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(read_file(dir / "target"), "keep") << "the link was replaced, not written through";
  EXPECT_FALSE(fs::is_symlink(token));
  // The name is now taken by the first token's file, so this call has to replace it and still
  // produce a different token.
  auto b = write_launch_token(dir.path(), token);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_file(token), *b + "\n");
  // A data folder that has vanished is reported as its own kind of error, not as a general
  // input/output failure.
  auto gone = write_launch_token(dir / "missing", dir / "missing" / "launch-token");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, InstallError::Kind::FolderGone);
}

}  // namespace
}  // namespace ov
