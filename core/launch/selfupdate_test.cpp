#include "launch/selfupdate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/hash.h"
#include "base/posix_io.h"
#include "fault_hook.h"
#include "forked_server.h"
#include "https_server.h"
#include "launch_fixture.h"
#include "net/download.h"
#include "store/file_ops.h"

namespace ov {
namespace {

using selfupdate::Attempts;
using selfupdate::State;
using selfupdate::TrialRecord;
using test::exists_nofollow;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string digest_of(std::string_view bytes) { return hex_lower(sha256(bytes)); }

const std::string kA(64, 'a');
const std::string kB(64, 'b');

// ---------------------------------------------------------------------------
// The record

TEST(UpdateState, WrittenForm) {
  struct Case {
    State state;
    std::string text;
  };
  const Case cases[] = {
      {State{kA, std::nullopt, std::nullopt}, R"({"failed":")" + kA + R"(","attempts":null,"trial":null})"},
      {State{std::nullopt, Attempts{kB, 2}, std::nullopt},
       R"({"failed":null,"attempts":{"sha256":")" + kB + R"(","count":2},"trial":null})"},
      {State{kA, Attempts{kB, 1}, TrialRecord{"00ff00ff00ff00ff", kA, kB, true}},
       R"({"failed":")" + kA + R"(","attempts":{"sha256":")" + kB +
           R"(","count":1},"trial":{"token":"00ff00ff00ff00ff","old_sha256":")" + kA + R"(","new_sha256":")" + kB +
           R"(","proven":true}})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path launcher = dir / "Orvalis.AppImage";
    ASSERT_TRUE(write_update_state(c.state, launcher).has_value());
    EXPECT_EQ(read_file(with_suffix(launcher, ".update-state")), c.text);
    EXPECT_FALSE(exists_nofollow(with_suffix(launcher, ".update-state.tmp")));
    EXPECT_EQ(read_update_state(launcher), c.state);
  }
}

TEST(UpdateState, EmptyStateRemovesTheFile) {
  TempDir dir;
  const fs::path launcher = dir / "L";
  EXPECT_TRUE(write_update_state(State{}, launcher).has_value()) << "nothing to remove is fine";
  ASSERT_TRUE(write_update_state(State{kA, std::nullopt, std::nullopt}, launcher).has_value());
  ASSERT_TRUE(exists_nofollow(with_suffix(launcher, ".update-state")));
  ASSERT_TRUE(write_update_state(State{}, launcher).has_value());
  EXPECT_FALSE(exists_nofollow(with_suffix(launcher, ".update-state")));
  fs::create_directories(with_suffix(launcher, ".update-state") / "x");
  EXPECT_FALSE(write_update_state(State{}, launcher).has_value()) << "a folder in the way is reported";
}

TEST(UpdateState, Reading) {
  const std::string trial = R"({"token":"t","old_sha256":"o","new_sha256":"n","proven":false})";
  const State full{kA, Attempts{kB, 2}, TrialRecord{"t", "o", "n", false}};
  struct Case {
    std::string text;
    State want;
  };
  const Case cases[] = {
      {R"({"trial":)" + trial + R"(,"attempts":{"count":2,"sha256":")" + kB + R"("},"failed":")" + kA + R"("})", full},
      {R"({"extra":[1,{"x":2}],"failed":")" + kA + R"(","attempts":[")" + kB + R"(",2],"trial":["t","o","n",false]})",
       full},
      {R"([")" + kA + R"(",[")" + kB + R"(",2],)" + trial + "]", full},
      {" \n{\"failed\":null}\n", State{}},
      {"{}", State{}},
      {R"({"trial":{"token":"t","old_sha256":"o","new_sha256":"n"}})", State{}},
      {R"({"failed":"x","failed":"y"})", State{}},
      {R"({"attempts":{"sha256":"s"}})", State{}},
      {R"({"attempts":{"sha256":"s","count":-1}})", State{}},
      {R"({"attempts":{"sha256":"s","count":4294967296}})", State{}},
      {R"({"failed":"x"} x)", State{}},
      {R"([null,null])", State{}},
      {R"([null,null,null,null])", State{}},
      {R"({"failed":5})", State{}},
      {"\xef\xbb\xbf{\"failed\":\"x\"}", State{}},
      {"", State{}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path launcher = dir / "L";
    write_file(with_suffix(launcher, ".update-state"), c.text);
    EXPECT_EQ(read_update_state(launcher), c.want) << c.text;
  }
  TempDir dir;
  EXPECT_EQ(read_update_state(dir / "missing"), State{});
}

TEST(UpdateState, SettlingAttempts) {
  struct Case {
    const char* name;
    State before;
    TrialRecord trial;
    State after;
    bool marked;
  };
  const Case cases[] = {
      {"proven clears attempts", State{kA, Attempts{kB, 3}, std::nullopt}, TrialRecord{"t", kA, kB, true},
       State{kA, std::nullopt, std::nullopt}, false},
      {"third unproven marks failed", State{kA, Attempts{kB, 3}, std::nullopt}, TrialRecord{"t", kA, kB, false},
       State{kB, std::nullopt, std::nullopt}, true},
      {"second unproven keeps counting", State{std::nullopt, Attempts{kB, 2}, std::nullopt},
       TrialRecord{"t", kA, kB, false}, State{std::nullopt, Attempts{kB, 2}, std::nullopt}, false},
      {"attempts of another file", State{std::nullopt, Attempts{kA, 5}, std::nullopt}, TrialRecord{"t", kA, kB, false},
       State{std::nullopt, Attempts{kA, 5}, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    State s = c.before;
    EXPECT_EQ(settle_trial_attempts(s, c.trial), c.marked) << c.name;
    EXPECT_EQ(s, c.after) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Locating the launcher

TEST(LocateSelf, ExecutablePathTable) {
  TempDir dir;
  fs::create_directories(dir / "real" / "usr" / "bin");
  fs::create_directory_symlink(dir / "real", dir / "mount");
  const std::string real = (dir / "real").string();
  const std::string mount = (dir / "mount").string();
  struct Case {
    const char* name;
    std::string exe;
    std::optional<std::string> appimage, appdir;
    ExePath want;
  };
  const Case cases[] = {
      {"plain", "/usr/bin/launcher", std::nullopt, std::nullopt, {"/usr/bin/launcher", false}},
      {"deleted mark dropped", "/usr/bin/launcher (deleted)", std::nullopt, std::nullopt, {"/usr/bin/launcher", false}},
      {"inside the image", real + "/usr/bin/launcher", "/opt/O.AppImage", real, {"/opt/O.AppImage", true}},
      {"inside, image folder spelled loosely",
       real + "/usr/bin/launcher",
       "/opt/O.AppImage",
       real + "//./",
       {"/opt/O.AppImage", true}},
      {"inside after resolving the image folder",
       real + "/usr/bin/launcher (deleted)",
       "/opt/O.AppImage",
       mount,
       {"/opt/O.AppImage", true}},
      {"outside the image", "/usr/bin/launcher", "/opt/O.AppImage", real, {"/usr/bin/launcher", false}},
      {"look-alike folder", real + "x/launcher", "/opt/O.AppImage", real, {real + "x/launcher", false}},
      {"relative APPIMAGE", real + "/usr/bin/launcher", "O.AppImage", real, {real + "/usr/bin/launcher", false}},
      {"empty APPDIR", real + "/usr/bin/launcher", "/opt/O.AppImage", "", {real + "/usr/bin/launcher", false}},
      {"APPIMAGE alone", "/usr/bin/launcher", "/opt/O.AppImage", std::nullopt, {"/usr/bin/launcher", false}},
  };
  for (const auto& c : cases) {
    ExePath got = exe_path_from(c.exe, c.appimage, c.appdir);
    EXPECT_EQ(got.path, c.want.path) << c.name;
    EXPECT_EQ(got.appimage, c.want.appimage) << c.name;
  }
}

TEST(LocateSelf, FromTheEnvironment) {
  const fs::path exe = fs::canonical("/proc/self/exe");
  {
    test::ScopedEnv a("APPIMAGE", std::nullopt), d("APPDIR", std::nullopt);
    auto loc = locate_self();
    ASSERT_TRUE(loc.has_value());
    EXPECT_EQ(*loc, (SelfLocation{SelfLocation::Kind::PlainExecutable, exe}));
  }
  TempDir dir;
  write_file(dir / "O.AppImage", "img");
  fs::create_symlink(dir / "O.AppImage", dir / "link.AppImage");
  {
    test::ScopedEnv a("APPIMAGE", (dir / "link.AppImage").string()), d("APPDIR", exe.parent_path().string());
    auto loc = locate_self();
    ASSERT_TRUE(loc.has_value());
    EXPECT_EQ(*loc, (SelfLocation{SelfLocation::Kind::AppImage, dir / "O.AppImage"}));
  }
  {
    test::ScopedEnv a("APPIMAGE", (dir / "gone.AppImage").string()), d("APPDIR", exe.parent_path().string());
    auto loc = locate_self();
    ASSERT_FALSE(loc.has_value());
    EXPECT_EQ(loc.error(), SelfUpdateError::launcher_moved(dir / "gone.AppImage"));
  }
}

// ---------------------------------------------------------------------------
// Offering, staging and the trial

PlatformMap platforms_with(const FileRef& launcher) {
  PlatformMap m;
  m["linux-x86_64"] = PlatformFiles{FileRef{"client.tar.zst", kA, 1}, launcher};
  m["windows-x86_64"] = PlatformFiles{FileRef{"c", kA, 1}, FileRef{"w", kA, 1}};
  return m;
}

TEST(FindLauncherUpdate, Skips) {
  TempDir dir;
  const fs::path launcher = dir / "L";
  write_file(launcher, "old launcher");
  const FileRef offer{"launcher/new", kB, 12};
  EXPECT_EQ(find_launcher_update(platforms_with(offer), launcher), offer);

  PlatformMap other;
  other["linux-aarch64"] = PlatformFiles{offer, offer};
  EXPECT_FALSE(find_launcher_update(other, launcher).has_value()) << "no entry for this system";

  const FileRef same{"launcher/same", digest_of("old launcher"), 12};
  EXPECT_FALSE(find_launcher_update(platforms_with(same), launcher).has_value()) << "already current";

  ASSERT_TRUE(write_update_state(State{kB, std::nullopt, std::nullopt}, launcher).has_value());
  EXPECT_FALSE(find_launcher_update(platforms_with(offer), launcher).has_value()) << "failed before";

  ASSERT_TRUE(write_update_state(State{std::nullopt, std::nullopt, TrialRecord{"t", kA, kB, false}}, launcher));
  EXPECT_FALSE(find_launcher_update(platforms_with(offer), launcher).has_value()) << "in trial";

  fs::remove(launcher);
  ASSERT_TRUE(write_update_state(State{}, launcher).has_value());
  EXPECT_FALSE(find_launcher_update(platforms_with(offer), launcher).has_value()) << "own file unreadable";
}

DownloadPolicy quick_policy() {
  DownloadPolicy p;
  p.backoff_base = 10ms;
  p.backoff_max = 20ms;
  p.connect_timeout = 2s;
  p.io_timeout = 2s;
  p.response_timeout = 2s;
  p.max_parallel = 1;
  p.attempts = 0;
  return p;
}

// The new launcher's entry, served at "launcher/new".
FileRef new_launcher(const std::string& bytes) { return FileRef{"launcher/new", digest_of(bytes), bytes.size()}; }

void serve_new_launcher(test::HttpsServer& server, const std::string& bytes) {
  server.script("/launcher/new", {test::Reply::with_status(200, bytes)});
}

// A client of the one server that serves the release, trusting its pin.
DownloadClient release_client(const std::string& base_url, const std::array<std::uint8_t, 32>& pin) {
  auto c = client_from_hosts({HostEntry{base_url, HostTrust::pinned(pin)}}, quick_policy());
  if (!c) std::abort();
  return std::move(*c);
}

// Serves the new launcher at "launcher/new".
struct Release {
  test::HttpsServer server;
  std::string bytes;
  FileRef file;
  DownloadClient client;

  explicit Release(std::string content = "#!/bin/sh\nexit 0\n") : bytes(std::move(content)), file(new_launcher(bytes)) {
    serve_new_launcher(server, bytes);
    client = release_client(server.base_url(), server.cert().pin);
  }
};

// Release's file served from a process of its own, for the sweep: its
// children are forked while this process runs no other thread.
struct ForkedRelease {
  std::string bytes;
  FileRef file;
  test::ForkedServer server;
  DownloadClient client;

  explicit ForkedRelease(std::string content)
      : bytes(std::move(content)),
        file(new_launcher(bytes)),
        server([this](test::HttpsServer& s) { serve_new_launcher(s, bytes); }),
        client(release_client(server.base_url(), server.pin())) {}
};

class RewriteOnProgress final : public ProgressSink {
 public:
  explicit RewriteOnProgress(fs::path p) : path_(std::move(p)) {}
  void report(std::uint64_t, std::uint64_t, std::uint64_t) override {
    if (!done_) write_file(path_, "replaced by the package manager");
    done_ = true;
  }

 private:
  fs::path path_;
  bool done_ = false;
};

TEST(StageLauncherUpdate, RecordsTheTrial) {
  Release rel;
  TempDir dir;
  const fs::path launcher = dir / "Orvalis.AppImage";
  write_file(launcher, "old launcher", 0751);
  const SelfLocation loc{SelfLocation::Kind::AppImage, launcher};
  NullProgress progress;

  EXPECT_EQ(stage_launcher_update(rel.file, SelfLocation{SelfLocation::Kind::PlainExecutable, launcher}, rel.client,
                                  progress, true, nullptr)
                .error()
                .kind,
            SelfUpdateError::Kind::WaitForGame);
  EXPECT_EQ(stage_launcher_update(rel.file, SelfLocation{SelfLocation::Kind::PlainExecutable, launcher}, rel.client,
                                  progress, false, nullptr)
                .error()
                .kind,
            SelfUpdateError::Kind::NotAppImage);
  EXPECT_EQ(rel.server.requests(), 0u);

  auto hook = test::FaultHook::recorder();
  auto staged = stage_launcher_update(rel.file, loc, rel.client, progress, false, hook);
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  EXPECT_EQ(hook->trace(),
            (std::vector<std::string>{"selfupdate.downloaded", "selfupdate.staged", "selfupdate.recorded"}));
  EXPECT_EQ(staged->launcher, launcher);
  EXPECT_EQ(staged->token.size(), 16u);
  EXPECT_EQ(staged->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_file(with_suffix(launcher, ".new")), rel.bytes);
  struct stat st {};
  ASSERT_EQ(::stat(with_suffix(launcher, ".new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(read_file(launcher), "old launcher");
  EXPECT_EQ(read_update_state(launcher),
            (State{std::nullopt, Attempts{rel.file.sha256, 1},
                   TrialRecord{staged->token, digest_of("old launcher"), rel.file.sha256, false}}));
  EXPECT_FALSE(exists_nofollow(with_suffix(launcher, ".update-state.tmp")));

  // Restaging the same file counts on; the token is fresh every time.
  auto again = stage_launcher_update(rel.file, loc, rel.client, progress, false, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->token, staged->token);
  EXPECT_EQ(read_update_state(launcher).attempts, (Attempts{rel.file.sha256, 2}));
}

TEST(StageLauncherUpdate, Failures) {
  Release rel;
  TempDir dir;
  const fs::path launcher = dir / "Orvalis.AppImage";
  const SelfLocation loc{SelfLocation::Kind::AppImage, launcher};
  NullProgress progress;

  auto missing = stage_launcher_update(rel.file, loc, rel.client, progress, false, nullptr);
  EXPECT_EQ(missing.error(), SelfUpdateError::launcher_moved(launcher));

  write_file(launcher, "old launcher");
  fs::create_directories(with_suffix(launcher, ".update-state.tmp") / "x");
  auto probe = stage_launcher_update(rel.file, loc, rel.client, progress, false, nullptr);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind, SelfUpdateError::Kind::FolderNotWritable);
  EXPECT_EQ(probe.error().path, dir.path());
  fs::remove_all(with_suffix(launcher, ".update-state.tmp"));

  RewriteOnProgress rewrite(launcher);
  auto moved = stage_launcher_update(rel.file, loc, rel.client, rewrite, false, nullptr);
  EXPECT_EQ(moved.error(), SelfUpdateError::launcher_moved(launcher));
  EXPECT_FALSE(exists_nofollow(with_suffix(launcher, ".new")));
  EXPECT_FALSE(exists_nofollow(with_suffix(launcher, ".new.part")));
  EXPECT_FALSE(read_update_state(launcher).trial.has_value());

  FileRef absent{"launcher/absent", kA, 5};
  auto failed = stage_launcher_update(absent, loc, rel.client, progress, false, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, SelfUpdateError::Kind::Download);
  EXPECT_EQ(read_file(launcher), "replaced by the package manager");
}

TEST(StageLauncherUpdate, ThreeUnprovenTrialsMarkTheReleaseFailed) {
  Release rel;
  TempDir dir;
  const fs::path launcher = dir / "Orvalis.AppImage";
  write_file(launcher, "old launcher");
  const SelfLocation loc{SelfLocation::Kind::AppImage, launcher};
  NullProgress progress;

  Release other("#!/bin/sh\nexit 1\n");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stage_launcher_update(other.file, loc, other.client, progress, false, nullptr));
    abandon_update_trial(launcher);
  }
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(find_launcher_update(platforms_with(rel.file), launcher), rel.file) << n;
    ASSERT_TRUE(stage_launcher_update(rel.file, loc, rel.client, progress, false, nullptr));
    EXPECT_EQ(read_update_state(launcher).attempts, (Attempts{rel.file.sha256, n})) << "a new digest restarts at 1";
    abandon_update_trial(launcher);
    EXPECT_FALSE(exists_nofollow(with_suffix(launcher, ".new")));
  }
  EXPECT_EQ(read_update_state(launcher), (State{rel.file.sha256, std::nullopt, std::nullopt}));
  EXPECT_FALSE(find_launcher_update(platforms_with(rel.file), launcher).has_value());
}

// A staged launcher whose ".new" file is the given script.
struct Trial {
  TempDir dir;
  fs::path launcher = dir / "bin" / "Orvalis.AppImage";
  fs::path out = dir / "out";
  std::shared_ptr<test::FaultHook> hook = test::FaultHook::recorder();

  explicit Trial(const std::string& script, std::uint32_t count = 1) {
    fs::create_directories(out);
    write_file(launcher, "old launcher", 0755);
    write_file(with_suffix(launcher, ".new"), "#!/bin/sh\nout='" + out.string() + "'\n" + script, 0755);
    write_file(with_suffix(launcher, ".trial-ready"), "");  // left over from an earlier run
    EXPECT_TRUE(write_update_state(
        State{std::nullopt, Attempts{kB, count}, TrialRecord{"0123456789abcdef", kA, kB, false}}, launcher));
  }
  StagedLauncher staged() const { return StagedLauncher{launcher, "0123456789abcdef", hook}; }
};

TEST(StartUpdateTrial, ReadyMarkerHandsOver) {
  Trial t(R"(for a in "$@"; do printf '%s\n' "$a"; done > "$out/args"
pwd -P > "$out/cwd"
env > "$out/env"
[ -e "$4.trial-ready" ] && echo stale > "$out/stale"
touch "$4.trial-ready"
while [ ! -e "$out/go" ]; do sleep 0.01; done
)");
  test::ScopedEnv appdir("APPDIR", "/tmp/.mount_trial");
  test::ScopedEnv ld("LD_PRELOAD", "/tmp/.mount_trial/hook.so");
  test::ScopedEnv mark("OV_TRIAL_MARK", "yes");
  auto child = start_update_trial(t.staged());
  ASSERT_TRUE(child.has_value()) << child.error().text();
  EXPECT_EQ(t.hook->trace(), std::vector<std::string>{"selfupdate.spawning"});
  EXPECT_FALSE(child->try_wait().value().has_value()) << "still running when handed over";
  EXPECT_FALSE(exists_nofollow(with_suffix(t.launcher, ".trial-ready"))) << "the marker is taken away";
  EXPECT_FALSE(exists_nofollow(t.out / "stale")) << "a stale marker is removed before the start";
  EXPECT_EQ(read_file(t.out / "args"),
            "--self-update-trial\n0123456789abcdef\n--self-update-target\n" + t.launcher.string() + "\n");
  EXPECT_EQ(read_file(t.out / "cwd"), t.launcher.parent_path().string() + "\n");
  const std::string env = "\n" + read_file(t.out / "env");
  EXPECT_NE(env.find("\nOV_TRIAL_MARK=yes\n"), std::string::npos);
  EXPECT_EQ(env.find("APPDIR="), std::string::npos);
  EXPECT_EQ(env.find("LD_PRELOAD="), std::string::npos);
  EXPECT_TRUE(read_update_state(t.launcher).trial.has_value()) << "the trial stays recorded for the new launcher";
  write_file(t.out / "go", "");
  EXPECT_EQ(child->wait()->text(), "exit status: 0");
}

TEST(StartUpdateTrial, StoppedAtOnceIsAbandoned) {
  Trial t("exit 3\n", 3);
  auto r = start_update_trial(t.staged());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "can't start the new launcher: it stopped at once: exit status: 3");
  EXPECT_FALSE(exists_nofollow(with_suffix(t.launcher, ".new")));
  EXPECT_EQ(read_update_state(t.launcher), (State{kB, std::nullopt, std::nullopt})) << "third attempt: failed";
  EXPECT_EQ(read_file(t.launcher), "old launcher");
}

TEST(StartUpdateTrial, SilentButRunningCountsAsStarted) {
  Trial t("exec sleep 30\n");
  TrialTiming timing;
  timing.ready_wait = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto child = start_update_trial(t.staged(), timing);
  ASSERT_TRUE(child.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(read_update_state(t.launcher).trial.has_value());
  child->kill();
  ASSERT_TRUE(child->wait().has_value());
}

TEST(StartUpdateTrial, TextFileBusyIsRetried) {
  {
    Trial t("touch \"$4.trial-ready\"\n");
    auto fd = open_fd(with_suffix(t.launcher, ".new").c_str(), O_WRONLY);
    ASSERT_TRUE(fd.has_value());
    std::thread closer([&fd] {
      std::this_thread::sleep_for(80ms);
      fd->reset();
    });
    auto child = start_update_trial(t.staged());
    closer.join();
    ASSERT_TRUE(child.has_value()) << child.error().text();
    ASSERT_TRUE(child->wait().has_value());
  }
  {
    Trial t("touch \"$4.trial-ready\"\n");
    auto fd = open_fd(with_suffix(t.launcher, ".new").c_str(), O_WRONLY);
    ASSERT_TRUE(fd.has_value());
    auto start = std::chrono::steady_clock::now();
    auto r = start_update_trial(t.staged());
    auto took = std::chrono::steady_clock::now() - start;
    fd->reset();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SelfUpdateError::cant_start(IoError::from_errno(ETXTBSY)));
    EXPECT_GE(took, 450ms) << "fifty retries ten milliseconds apart";
    EXPECT_FALSE(read_update_state(t.launcher).trial.has_value()) << "the attempt is settled";
    EXPECT_EQ(read_update_state(t.launcher).attempts, (Attempts{kB, 1}));
  }
}

TEST(StartUpdateTrial, FailingSpawnStepStartsNothing) {
  Trial t("touch \"$out/ran\"\n");
  StagedLauncher s{t.launcher, "0123456789abcdef", test::FaultHook::fail_once(0, EIO)};
  auto r = start_update_trial(std::move(s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SelfUpdateError::failed(IoError::from_errno(EIO)));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(exists_nofollow(t.out / "ran"));
  EXPECT_TRUE(exists_nofollow(with_suffix(t.launcher, ".new")));
}

// ---------------------------------------------------------------------------
// Recovery

TEST(RecoverSelfUpdate, AfterACrashAtEachStagingStep) {
  const char* steps[] = {"selfupdate.downloaded", "selfupdate.staged", "selfupdate.recorded", "selfupdate.spawning"};
  const SelfUpdateRecovery::Kind want[] = {SelfUpdateRecovery::Kind::Clean, SelfUpdateRecovery::Kind::Clean,
                                           SelfUpdateRecovery::Kind::RolledBack, SelfUpdateRecovery::Kind::RolledBack};
  ForkedRelease rel("#!/bin/sh\ntouch \"$4.trial-ready\"\n");
  for (std::size_t k = 0; k < 4; ++k) {
    TempDir dir;
    const fs::path launcher = dir / "Orvalis.AppImage";
    write_file(launcher, "old launcher", 0755);
    auto end = test::run_in_child(std::string("staging a launcher update, ended at ") + steps[k], [&] {
      NullProgress progress;
      auto hook = test::FaultHook::exit_at(k);
      auto staged = stage_launcher_update(rel.file, SelfLocation{SelfLocation::Kind::AppImage, launcher}, rel.client,
                                          progress, false, hook);
      if (staged) (void)start_update_trial(std::move(*staged));
      ::_exit(1);
    });
    ASSERT_TRUE(end.exited) << steps[k];
    ASSERT_EQ(end.status, test::kCrashStatus) << steps[k];
    auto r = recover_self_update(launcher);
    ASSERT_TRUE(r.has_value()) << steps[k] << ": " << r.error().text();
    EXPECT_EQ(r->kind, want[k]) << steps[k];
    EXPECT_EQ(read_file(launcher), "old launcher") << steps[k];
    for (const char* s : {".new", ".new.part", ".trial-ready", ".old.tmp", ".update-state.tmp"})
      EXPECT_FALSE(exists_nofollow(with_suffix(launcher, s))) << steps[k] << " " << s;
    if (want[k] == SelfUpdateRecovery::Kind::RolledBack) {
      EXPECT_EQ(*r, (SelfUpdateRecovery{SelfUpdateRecovery::Kind::RolledBack, rel.file.sha256, false}));
      EXPECT_EQ(read_update_state(launcher), (State{std::nullopt, Attempts{rel.file.sha256, 1}, std::nullopt}));
    } else {
      EXPECT_FALSE(exists_nofollow(with_suffix(launcher, ".update-state"))) << steps[k];
    }
  }
}

SelfUpdateRecovery outcome(SelfUpdateRecovery::Kind kind, std::string sha256 = {}, bool failed = false) {
  return SelfUpdateRecovery{kind, std::move(sha256), failed};
}

TEST(RecoverSelfUpdate, OutcomesOfTheConfirmation) {
  const std::string old_bytes = "old launcher", new_bytes = "new launcher";
  const std::string O = digest_of(old_bytes), N = digest_of(new_bytes);
  struct Case {
    const char* name;
    std::string launcher;                 // what the launcher file holds
    std::optional<std::string> new_file;  // the ".new" file
    State state;
    SelfUpdateRecovery want;
    State after;
  };
  const Case cases[] = {
      {"no record", old_bytes, new_bytes, State{}, outcome(SelfUpdateRecovery::Kind::Clean), State{}},
      {"failed release remembered", old_bytes, std::nullopt, State{kA, std::nullopt, std::nullopt},
       outcome(SelfUpdateRecovery::Kind::Clean), State{kA, std::nullopt, std::nullopt}},
      {"proven, replaced before the crash", new_bytes, std::nullopt,
       State{kA, Attempts{N, 2}, TrialRecord{"t", O, N, true}}, outcome(SelfUpdateRecovery::Kind::Finished), State{}},
      {"proven, crashed before the rename", old_bytes, new_bytes,
       State{kA, Attempts{N, 2}, TrialRecord{"t", O, N, true}}, outcome(SelfUpdateRecovery::Kind::Interrupted),
       State{kA, std::nullopt, std::nullopt}},
      {"unproven third time", old_bytes, new_bytes, State{std::nullopt, Attempts{N, 3}, TrialRecord{"t", O, N, false}},
       outcome(SelfUpdateRecovery::Kind::RolledBack, N, true), State{N, std::nullopt, std::nullopt}},
      {"launcher is something else", "third file", new_bytes, State{kA, Attempts{N, 1}, TrialRecord{"t", O, N, false}},
       outcome(SelfUpdateRecovery::Kind::Discarded), State{kA, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path launcher = dir / "Orvalis.AppImage";
    write_file(launcher, c.launcher);
    if (c.new_file) write_file(with_suffix(launcher, ".new"), *c.new_file);
    write_file(with_suffix(launcher, ".old"), old_bytes);
    write_file(with_suffix(launcher, ".old.tmp"), old_bytes);
    write_file(with_suffix(launcher, ".trial-ready"), "");
    ASSERT_TRUE(write_update_state(c.state, launcher).has_value());
    auto r = recover_self_update(launcher);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
    EXPECT_EQ(read_update_state(launcher), c.after) << c.name;
    EXPECT_EQ(read_file(launcher), c.launcher) << c.name;
    EXPECT_TRUE(exists_nofollow(with_suffix(launcher, ".old"))) << "the kept old file stays: " << c.name;
    for (const char* s : {".new", ".old.tmp", ".trial-ready"})
      EXPECT_FALSE(exists_nofollow(with_suffix(launcher, s))) << c.name << " " << s;
  }
  EXPECT_EQ((SelfUpdateRecovery{SelfUpdateRecovery::Kind::RolledBack, "ab", true}).text(),
            "RolledBack { sha256: \"ab\", failed: true }");
}

TEST(RecoverSelfUpdate, FailsOnWhatItCannotRemove) {
  TempDir dir;
  const fs::path launcher = dir / "L";
  write_file(launcher, "x");
  fs::create_directories(with_suffix(launcher, ".old.tmp") / "inner");
  auto r = recover_self_update(launcher);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SelfUpdateError::Kind::Failed);
}

}  // namespace
}  // namespace ov
