// A repair of an intact install against `openssl dgst -sha256` over the same
// files, timed in the same run: the repair must fetch nothing and take no
// longer than hashing every pack and client file once.
//
//   repair_bench [--blobs N] [--blob-size BYTES] [--packs P] [--client-files F] [--dir FOLDER]
//
// Defaults: 10,000 blobs of 107,374 bytes (about 1 GiB) in 8 packs and a
// client build of 1,000 files of 16 KiB, under $OV_BENCH_DIR, else /dev/shm,
// else /tmp. The install is made by the engine's own check over loopback
// HTTPS, then each side runs three times, alternating; the best counts.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "blob_packs.h"
#include "engine/check_update.h"
#include "engine/engine.h"
#include "engine/repair_run.h"
#include "formats/pack_index.h"
#include "https_server.h"
#include "install_fixture.h"
#include "release_signing.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "test_release.h"

namespace fs = std::filesystem;
using namespace ov;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::size_t blobs = 10000;
  std::size_t blob_size = 107374;
  std::size_t packs = 8;
  std::size_t client_files = 1000;
  std::size_t client_file_size = 16384;
  fs::path dir;
};

// The release under served/r1, its signed manifest at the served root.
void generate(const Options& o, const fs::path& served) {
  const std::string prefix = "r1";
  RawManifest m = test::sample_manifest();
  m.build = 1;
  m.sequence = 1;
  m.assets.version = 1;
  bench::write_blob_packs(
      served, prefix, o.blobs, o.packs, [&](std::size_t i) { return bench::blob_bytes(i, 0, o.blob_size); }, m);

  std::map<std::string, std::string> files{{"game.x86_64", "#!/bin/sh\necho game\n"}};
  for (std::size_t i = 0; i < o.client_files; ++i)
    files.emplace(fmt::format("data/{:04}.dat", i), bench::blob_bytes(o.blobs + i, 0, o.client_file_size));
  const std::string archive = test::client_archive(files, {"game.x86_64"});
  const FileRef client = bench::file_ref(prefix + "/client.tar.zst", archive);
  test::write_file(served / client.url, archive);
  m.platforms[std::string(kOwnPlatform)].client = client;
  auto signed_m = test::sign_manifest(m, test::test_signing_key());
  test::write_file(served / "manifest.json", signed_m.json);
  test::write_file(served / "manifest.json.sig", signed_m.sig);
}

class NullSink final : public EventSink {
 public:
  void post(UiEvent) override {}
};

std::unique_ptr<Engine> make_engine(const test::HttpsServer& server, const fs::path& data) {
  auto engine = std::make_unique<Engine>(std::make_shared<NullSink>());
  engine->data_root = data;
  engine->config.bootstrap_url = server.base_url();
  engine->config.trust = HostTrust::pinned(server.cert().pin);
  engine->config.signing_keys = {test::test_signing_key().public_key};
  engine->timing.panel_wait = std::chrono::seconds(1);
  auto store = open_install(data);
  if (!store) {
    fmt::print(stderr, "open: {}\n", store.error().text());
    std::exit(1);
  }
  engine->store.emplace(std::move(*store));
  return engine;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_shell(const std::string& cmd) {
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
  return seconds_since(start);
}

fs::path default_dir() {
  if (const char* d = std::getenv("OV_BENCH_DIR")) return d;
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  return fs::temp_directory_path();
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--blobs")
      o.blobs = std::stoul(v);
    else if (a == "--blob-size")
      o.blob_size = std::stoul(v);
    else if (a == "--packs")
      o.packs = std::stoul(v);
    else if (a == "--client-files")
      o.client_files = std::stoul(v);
    else if (a == "--dir")
      o.dir = v;
  }
  if (o.dir.empty()) o.dir = default_dir();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fs::path work = o.dir / fmt::format("ov-repair-bench-{}", ::getpid());
  const fs::path served = work / "served";
  const fs::path data = work / "data";
  fs::create_directories(data);

  auto start = Clock::now();
  generate(o, served);
  fmt::print("release: {} blobs of {} bytes in {} packs, {} client files of {} bytes, generated in {:.1f} s\n", o.blobs,
             o.blob_size, o.packs, o.client_files, o.client_file_size, seconds_since(start));

  test::HttpsServer server;
  server.serve_folder(served);
  auto engine = make_engine(server, data);
  start = Clock::now();
  check_and_update(*engine);
  if (engine->published.get() != EngineState::ready()) {
    fmt::print(stderr, "the first install did not end ready: {}\n", engine->published.get().name());
    return 1;
  }
  fmt::print("first install by the engine: {:.1f} s\n", seconds_since(start));

  // The same files the repair hashes: every pack file and every client file.
  const std::string peer_cmd = fmt::format("find '{}' '{}' -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null",
                                           (data / "packs").string(), build_dir(data, 1).string());
  double ours = 1e9, peer = 1e9;
  for (int round = 0; round < 3; ++round) {
    peer = std::min(peer, run_shell(peer_cmd));
    const std::size_t before = server.requests();
    start = Clock::now();
    run_repair(*engine);
    ours = std::min(ours, seconds_since(start));
    if (engine->published.get() != EngineState::ready()) {
      fmt::print(stderr, "the repair did not end ready: {}\n", engine->published.get().name());
      return 1;
    }
    // The manifest and its signature are all an intact install asks for.
    if (server.requests() - before != 2) {
      fmt::print(stderr, "the repair of an intact install asked for {} files\n", server.requests() - before);
      return 1;
    }
  }
  fmt::print("figure: repair-intact ours={:.3f}s peer={:.3f}s ratio={:.3f} target=1.05\n", ours, peer, ours / peer);
  engine.reset();
  server.stop();
  fs::remove_all(work);
  return 0;
}
