// The demo release program as tools/demo runs it: started in a folder, its
// manifest checked as the launcher's host check does, its panel read with
// the panel client, a first install and an update run by the core, and the
// installed game started.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "art/decode.h"
#include "base/hash.h"
#include "bounded_wait.h"
#include "config/build_config.h"
#include "demo_content.h"
#include "fetch/fetch.h"
#include "fetch/panel.h"
#include "launch/launch.h"
#include "launch/process.h"
#include "launch/selfupdate.h"
#include "store/install_store.h"
#include "test_release.h"
#include "update/update.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessCommand demo_command(const std::vector<std::string>& args) {
  ProcessCommand cmd;
  cmd.program = OV_DEMO_RELEASE_PATH;
  cmd.args = args;
  cmd.env = current_environment();
  return cmd;
}

// One run of the program on a free port, stopped when dropped.
class DemoServer {
 public:
  DemoServer(const fs::path& folder, int generation, const fs::path& launcher) {
    // An earlier run's address must not pass for this one's.
    fs::remove(folder / "ready");
    auto child = spawn_command(demo_command(
        {folder.string(), "--generation", std::to_string(generation), "--launcher", launcher.string(), "--port", "0"}));
    if (!child) throw std::runtime_error("cannot start the demo release: " + child.error().text());
    child_ = std::move(*child);
    // Generous: a sanitizer build writes the release slowly on a busy machine.
    bool ended = false;
    auto ready = poll_until("the demo release to write " + (folder / "ready").string(), 60s, [&] {
      auto status = child_.try_wait();
      ended = !status || *status;
      return ended || fs::exists(folder / "ready");
    });
    if (ended || !ready) {
      (void)kill_and_reap(child_, "the demo release");
      throw std::runtime_error(ended ? "the demo release ended before it was ready" : ready.error());
    }
    base_ = read_file(folder / "ready");
  }
  ~DemoServer() {
    if (auto stopped = kill_and_reap(child_, "the demo release"); !stopped) ADD_FAILURE() << stopped.error();
  }
  const std::string& base() const { return base_; }

 private:
  ChildProcess child_;
  std::string base_;
};

// Below the system's temporary folder rather than a memory file system,
// which may forbid running the game from it.
class ExecutableTempDir {
 public:
  ExecutableTempDir() {
    std::string pattern = (fs::temp_directory_path() / "ov-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ExecutableTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

DownloadPolicy quick_policy() {
  DownloadPolicy p;
  p.backoff_base = 5ms;
  p.backoff_max = 20ms;
  p.connect_timeout = p.io_timeout = p.response_timeout = 5s;
  p.max_parallel = 4;
  p.attempts = 1;
  return p;
}

class DemoRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = *load_build_config();
    // Any file does as the launcher: the release only copies and hashes it.
    launcher_ = tmp_ / "launcher";
    write_file(launcher_,
               "\x7f"
               "ELF pretend launcher\n");
    root_ = tmp_ / "data";
  }

  // The host check of the command line, then a download client for the host
  // that served it, as the engine builds one.
  RawManifest check(const DemoServer& server) {
    auto m = check_host(config_, server.base());
    EXPECT_TRUE(m) << m.error().text();
    if (!m) throw std::runtime_error("manifest refused");
    auto c = build_download_client(FetchedManifest{*m, HostEntry{server.base(), config_.trust}, std::nullopt},
                                   quick_policy(), nullptr);
    if (!c) throw std::runtime_error("download client: " + c.error().text());
    client_ = std::move(*c);
    return std::move(*m);
  }

  void install(const RawManifest& m, PlanKind expect) {
    auto store = open_install(root_);
    ASSERT_TRUE(store) << store.error().text();
    auto plan = plan_update(m, *store, client_);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->kind, expect) << plan_text(*plan);
    NullProgress quiet;
    auto run = run_update(*plan, client_, *store, quiet);
    ASSERT_TRUE(run) << run.error().text();
  }

  std::string fetch(const FileRef& ref) {
    auto bytes = fetch_to_memory(client_, ref.url, ref.size);
    if (!bytes) throw std::runtime_error(ref.url + ": " + bytes.error().text());
    EXPECT_EQ(hex_lower(sha256(std::span<const std::uint8_t>(*bytes))), ref.sha256);
    return std::string(bytes->begin(), bytes->end());
  }

  ExecutableTempDir tmp_;
  BuildConfig config_;
  fs::path launcher_;
  fs::path root_;
  DownloadClient client_;
};

TEST_F(DemoRelease, FirstGenerationIsCheckedReadInstalledAndItsGameStarts) {
  DemoServer server(tmp_ / "host", 1, launcher_);
  const RawManifest m = check(server);
  EXPECT_EQ(m.build, 1u);
  EXPECT_FALSE(m.art);
  // The running launcher is the one the release names: nothing to offer.
  EXPECT_EQ(find_launcher_update(m.platforms, launcher_), std::nullopt);
  // Nothing outside the release is served: "//etc/hostname" must not
  // name a file from the root.
  auto outside = panel_get(server.base(), "/etc/hostname", config_.trust, PanelLimits{}, 4096);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), PanelError::bad_status(404));

  // The panel on the same host, trusted through the manifest's own pin.
  ASSERT_TRUE(m.endpoints.panel_url.starts_with(server.base() + "/"));
  const HostTrust trust = panel_trust(m.endpoints);
  EXPECT_EQ(trust, config_.trust);
  auto status = panel_get(m.endpoints.panel_url, "api/server-status", trust, PanelLimits{}, 16384);
  ASSERT_TRUE(status) << status.error().text();
  auto parsed = parse_server_status(*status);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(make_server_status(*parsed, m.status), ServerStatus::online(128));
  auto news = panel_get(m.endpoints.panel_url, "api/news", trust, PanelLimits{}, PanelLimits{}.max_bytes);
  ASSERT_TRUE(news) << news.error().text();
  auto posts = parse_news(*news);
  ASSERT_TRUE(posts);
  ASSERT_EQ(posts->size(), 3u);
  EXPECT_EQ((*posts)[0].title, "The demo server is open");

  install(m, PlanKind::FirstInstall);
  const ReleaseSpec desc = demo_release_spec(1, config_.min_sequence);
  EXPECT_EQ(describe_install(root_), describe_release(desc));

  // Started the way Start starts it: null streams, so the log is the proof.
  auto store = open_install(root_);
  ASSERT_TRUE(store);
  auto game = launch_game(*store);
  ASSERT_TRUE(game) << game.error().text();
  auto ended = wait_for_child(*game, "the demo game", 30s);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->text(), "exit status: 0");
  const std::string log = read_file(root_ / kDemoGameLog);
  const std::string token = read_file(root_ / "launch-token").substr(0, 64);
  EXPECT_NE(log.find(fmt::format("demo game build 1 started: --launch-token (hidden) --data-root {} "
                                 "--log-asset-usage {}\n",
                                 root_.string(), (root_ / "asset-usage.log").string())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the launch token is written out";
}

TEST_F(DemoRelease, SecondGenerationUpdatesTheFirstWithArtAndANewLauncher) {
  RawManifest first;
  {
    DemoServer server(tmp_ / "host", 1, launcher_);
    first = check(server);
    install(first, PlanKind::FirstInstall);
  }
  // The same folder again, as a second demo run serves it.
  DemoServer server(tmp_ / "host", 2, launcher_);
  const RawManifest m = check(server);
  EXPECT_EQ(m.build, 2u);
  EXPECT_EQ(m.sequence, first.sequence + 1);

  auto offered = find_launcher_update(m.platforms, launcher_);
  ASSERT_TRUE(offered);
  const std::string own = read_file(launcher_);
  const std::string served = fetch(*offered);
  EXPECT_GT(served.size(), own.size());
  EXPECT_EQ(served.substr(0, own.size()), own);

  ASSERT_TRUE(m.art);
  const std::string art = fetch(*m.art);
  auto image = decode_art(std::span(reinterpret_cast<const std::uint8_t*>(art.data()), art.size()));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 322u);

  install(m, PlanKind::Update);
  const ReleaseSpec one = demo_release_spec(1, config_.min_sequence);
  const ReleaseSpec two = demo_release_spec(2, config_.min_sequence);
  EXPECT_EQ(describe_install(root_), describe_release(two));
  // What changed, so the window has an update to show and little to fetch.
  EXPECT_NE(one.client.at(std::string(kDemoGameProgram)), two.client.at(std::string(kDemoGameProgram)));
  EXPECT_EQ(one.client.at("data/readme.txt"), two.client.at("data/readme.txt"));
  EXPECT_EQ(one.content.packs[1].blobs.size(), two.content.packs[1].blobs.size());
}

TEST(DemoContent, AGenerationIsTheSameEveryTimeAndItsLauncherUpdateComesOnce) {
  TempDir tmp;
  write_file(tmp / "built",
             "\x7f"
             "ELF built launcher\n");
  auto write = [&](int generation, const char* launcher, const char* folder) {
    return write_demo_release({generation, tmp / launcher, "https://127.0.0.1:1", {}, 0}, tmp / folder);
  };
  // An install of a generation stays up to date across runs of the demo.
  EXPECT_EQ(write(1, "built", "a").manifest, write(1, "built", "b").manifest);
  const ov::test::DemoRelease two = write(2, "built", "c");
  EXPECT_EQ(two.manifest, write(2, "built", "d").manifest);
  // The launcher that took generation 2's update, named again, is not
  // offered the same update once more.
  write_file(tmp / "updated", two.launcher);
  const RawManifest again = write(2, "updated", "e").manifest;
  EXPECT_EQ(again.platforms, two.manifest.platforms);
  EXPECT_EQ(find_launcher_update(again.platforms, tmp / "updated"), std::nullopt);
}

TEST(DemoReleaseProgram, RefusesWhatItCannotServe) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::string folder = (tmp / "host").string();
  const Case cases[] = {
      {{}, 2},
      {{folder, "--generation", "3"}, 2},
      {{folder, "--generation"}, 2},
      {{folder, "--port", "70000"}, 2},
      {{folder, "--pace", "60000"}, 2},
      {{folder, "--colour"}, 2},
      {{folder, folder}, 2},
      {{folder, "--launcher", (tmp / "none").string(), "--port", "0"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    ProcessCommand cmd = demo_command(c.args);
    cmd.null_stdio = true;
    auto child = spawn_command(cmd);
    ASSERT_TRUE(child);
    auto ended = wait_for_child(*child, "the demo release with bad arguments", 30s);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->text(), fmt::format("exit status: {}", c.status));
    EXPECT_FALSE(fs::exists(tmp / "host" / "ready"));
  }
}

TEST(DemoReleaseProgram, APortInUseLeavesTheRunningDemoAlone) {
  TempDir tmp;
  HttpsServer running;
  write_file(tmp / "host" / "ready", running.base_url());
  write_file(tmp / "host" / "release" / "manifest.json", "{}");
  ProcessCommand cmd =
      demo_command({(tmp / "host").string(), "--launcher", "/bin/sh", "--port", std::to_string(running.port())});
  cmd.null_stdio = true;
  auto child = spawn_command(cmd);
  ASSERT_TRUE(child);
  auto ended = wait_for_child(*child, "the demo release on a port in use", 30s);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->text(), "exit status: 1");
  EXPECT_EQ(read_file(tmp / "host" / "ready"), running.base_url());
  EXPECT_EQ(read_file(tmp / "host" / "release" / "manifest.json"), "{}");
}

}  // namespace
}  // namespace ov::test
