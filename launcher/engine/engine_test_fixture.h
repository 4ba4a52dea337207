// What the engine thread's tests share: an engine over a real install store
// in a temporary folder, a recording event sink, the process log read back,
// and a loopback HTTPS host serving signed test releases as the bootstrap
// host of the engine's build settings.
#pragma once
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/engine.h"
#include "fake_event_sink.h"
#include "install_fixture.h"
#include "release_signing.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/state_file.h"
#include "store/step_hook.h"
#include "test_release.h"

namespace ov::test {

using namespace std::chrono_literals;

// The process log, opened once into a temporary folder, read from a mark.
class LogTail {
 public:
  LogTail() : from_(file_size()) {}
  // Every line written since the mark, without timestamps ("warn start ignored: …").
  std::vector<std::string> lines() const;
  bool has(std::string_view line) const;
  // Lines starting with the prefix (after the level word).
  std::vector<std::string> starting(std::string_view prefix) const;

 private:
  static std::uintmax_t file_size();
  std::uintmax_t from_;
};

inline const Path& log_folder() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    (void)open_log_file(d->path() / "logs");
    return d;
  }();
  return dir->path();
}

inline std::uintmax_t LogTail::file_size() {
  std::error_code ec;
  auto n = std::filesystem::file_size(log_folder() / "logs" / "launcher.log", ec);
  return ec ? 0 : n;
}

inline std::vector<std::string> LogTail::lines() const {
  std::string all = read_file(log_folder() / "logs" / "launcher.log");
  std::vector<std::string> out;
  if (all.size() <= from_) return out;
  std::string_view rest = std::string_view(all).substr(from_);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // "<timestamp> <level> <message>"
    auto sp = line.find(' ');
    out.emplace_back(sp == std::string_view::npos ? line : line.substr(sp + 1));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

inline bool LogTail::has(std::string_view line) const {
  for (const auto& l : lines())
    if (l == line) return true;
  return false;
}

inline std::vector<std::string> LogTail::starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    auto sp = l.find(' ');
    if (sp != std::string::npos && std::string_view(l).substr(sp + 1).starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// Fails every step of the one name, lets every other pass.
class FailStep final : public StepHook {
 public:
  explicit FailStep(std::string name) : name_(std::move(name)) {}
  ov::expected<void, IoError> step(std::string_view name) override {
    if (name == name_) return ov::unexpected(IoError::from_errno(EIO));
    return {};
  }

 private:
  std::string name_;
};

// The game program a build holds: a shell script that ends at once, or after
// the given seconds.
inline void make_playable_build(const Path& root, std::uint32_t build, int seconds = 0) {
  make_build(root, build, {{"game.x86_64", fmt::format("#!/bin/sh\nsleep {}\n", seconds)}});
  ::chmod((build_dir(root, build) / "game.x86_64").c_str(), 0755);
}

// A build whose game program runs until a signal ends it (or a minute has
// passed), so a test knows it is still running when it looks.
inline void make_waiting_build(const Path& root, std::uint32_t build) {
  make_build(root, build, {{"game.x86_64", "#!/bin/sh\nexec /bin/sleep 60\n"}});
  ::chmod((build_dir(root, build) / "game.x86_64").c_str(), 0755);
}

// Holds the install's lock and socket as start-up hands them to the engine.
inline InstanceServer hold_lock(const Path& root) {
  auto lock = open_lock_file(root);
  if (!lock || !lock->try_lock().value_or(false)) throw std::runtime_error("the lock is taken");
  return start_instance_server(root, std::move(*lock));
}

// A state file written before the install opens.
inline void write_state(const Path& root, std::optional<std::uint32_t> build, std::optional<std::uint64_t> assets,
                        const std::vector<std::string>& pending_files = {}) {
  StateFile st;
  st.current_build = build;
  st.asset_version = assets;
  st.pending_files = pending_files;
  auto text = serialize_state(st);
  write_file(root / "state.json", *text + "\n");
}

// An engine over the data folder below a temporary folder, driven without a
// thread through handle_command, or on its own thread through run().
struct EngineWorld {
  TempDir dir;
  Path root = dir.path() / "data";
  std::shared_ptr<FakeEventSink> sink = std::make_shared<FakeEventSink>();
  std::unique_ptr<Engine> engine = std::make_unique<Engine>(sink);
  EngineChannel::Sender sender;

  EngineWorld() {
    std::filesystem::create_directories(root);
    auto [tx, rx] = EngineChannel::make();
    sender = tx;
    engine->own_sender = std::move(tx);
    engine->commands = std::move(rx);
    engine->data_root = root;
    engine->timing.fetch = quick_fetch_timing();
    engine->timing.download = quick_policy();
    engine->timing.game_watch = 200ms;
    engine->timing.panel_wait = 2s;
    engine->env_lookup = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  }

  // Short waits between tries. No test here waits for the deadline, so it
  // lies far past any fetch: the process's first one also sets up TLS and
  // the built-in roots, which under sanitizers on a loaded two-core machine
  // has taken 3.5 s.
  static ManifestFetchTiming quick_fetch_timing() {
    ManifestFetchTiming t;
    t.policy.backoff_base = 5ms;
    t.policy.backoff_max = 20ms;
    t.pause = 50ms;
    t.deadline = 120s;
    return t;
  }
  static DownloadPolicy quick_policy() {
    DownloadPolicy p;
    p.backoff_base = 5ms;
    p.backoff_max = 20ms;
    p.connect_timeout = 5s;
    p.io_timeout = 5s;
    p.response_timeout = 5s;
    p.max_parallel = 4;
    p.attempts = 1;
    return p;
  }

  Engine& e() { return *engine; }

  void open() {
    auto opened = open_install(root);
    if (!opened) throw std::runtime_error(opened.error().text());
    engine->store.emplace(std::move(*opened));
  }

  // Makes the host the engine's bootstrap host, trusted by its pin.
  void use_host(HttpsServer& server) {
    engine->config.bootstrap_url = server.base_url();
    engine->config.trust = HostTrust::pinned(server.cert().pin);
    engine->config.signing_keys = {test_signing_key().public_key};
    engine->config.min_sequence = 0;
  }

  std::vector<EngineState> states() const { return sink->states(); }
  std::optional<EngineState> last_state() const {
    auto s = sink->states();
    if (s.empty()) return std::nullopt;
    return s.back();
  }
};

// A loopback host whose root serves the release's manifest as the bootstrap
// host's "manifest.json" (the release's files stay under "r<sequence>").
struct ServedRelease {
  TestHost host;
  Release release;

  explicit ServedRelease(const ReleaseSpec& desc) { publish(desc); }
  void publish(const ReleaseSpec& desc, const std::function<void(RawManifest&)>& change = {}) {
    release = host.publish(desc);
    RawManifest m = release.manifest;
    // The panel threads a verified manifest starts fail at once on the
    // loopback host (its certificate is not under the built-in roots).
    m.endpoints.panel_url = host.server().base_url() + "/panel/";
    if (change) change(m);
    release.manifest = m;
    auto signed_m = sign_manifest(m, test_signing_key());
    write_file(host.served() / "manifest.json", signed_m.json);
    write_file(host.served() / "manifest.json.sig", signed_m.sig);
  }
};

}  // namespace ov::test
