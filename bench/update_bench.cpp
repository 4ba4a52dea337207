// First install and a 1 % update of a generated release served over loopback
// HTTPS, against curl and `openssl dgst -sha256` on the same files (coreutils'
// sha256sum does not use the CPU's SHA instructions and would flatter the
// ratio).
//
// The report ends with one line per figure, for scripts:
//   figure: NAME ours=X peer=Y ratio=Z target=T
// with ratio = ours / peer and the target the most the ratio may be: seconds
// for the install, MiB against the limit for its memory, bytes fetched
// against the bytes changed for the update.
//
//   update_bench [--blobs N] [--blob-size BYTES] [--packs P] [--dir FOLDER]
//
// Defaults: 10,000 blobs of 107,374 bytes (about 1 GiB) in 8 packs, under
// $OV_BENCH_DIR, else /dev/shm, else /tmp. Each phase runs in a process of
// its own so that the peak memory printed is the installer's alone.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blob_packs.h"
#include "forked_server.h"
#include "net/download.h"
#include "release_signing.h"
#include "store/install_store.h"
#include "test_release.h"
#include "update/update.h"

namespace fs = std::filesystem;
using namespace ov;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::size_t blobs = 10000;
  std::size_t blob_size = 107374;
  std::size_t packs = 8;
  fs::path dir;
};

void write(const fs::path& p, std::string_view bytes) { test::write_file(p, bytes); }

// Writes release `version` (blobs in `changed` get new bytes) below
// served/r<version> with its manifest as plain JSON.
void generate(const Options& o, const fs::path& served, unsigned version, const std::vector<bool>& changed) {
  const std::string prefix = fmt::format("r{}", version);
  RawManifest m = test::sample_manifest();
  m.build = 1;
  m.sequence = version;
  m.assets.version = version;
  bench::write_blob_packs(
      served, prefix, o.blobs, o.packs,
      [&](std::size_t i) { return bench::blob_bytes(i, changed[i] ? version : 1, o.blob_size); }, m);
  std::string archive = test::client_archive({{"game", "#!/bin/sh\necho game\n"}}, {"game"});
  const FileRef client = bench::file_ref(prefix + "/client.tar.zst", archive);
  write(served / client.url, archive);
  m.platforms[std::string(kOwnPlatform)].client = client;
  write(served / prefix / "manifest.json", write_raw_manifest(m));
}

struct Ended {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

Ended run_child(const std::function<int()>& body) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  Ended e;
  e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  e.max_rss_kib = ru.ru_maxrss;
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return e;
}

// Plans and runs the update of `data` to the release; writes the planned
// bytes to fetch into `report`.
int install(const test::ForkedServer& host, const fs::path& served, unsigned version, const fs::path& data,
            const fs::path& report) {
  auto text = test::read_file(served / fmt::format("r{}", version) / "manifest.json");
  auto m = parse_raw_manifest(text);
  if (!m) return fmt::print(stderr, "manifest: {}\n", m.error().message), 2;
  DownloadPolicy policy;
  policy.backoff_base = std::chrono::milliseconds(100);
  policy.backoff_max = std::chrono::seconds(1);
  policy.connect_timeout = std::chrono::seconds(10);
  policy.io_timeout = std::chrono::seconds(30);
  policy.response_timeout = std::chrono::seconds(60);
  policy.max_parallel = 4;
  policy.attempts = 2;
  auto client = client_from_hosts({HostEntry{host.base_url(), HostTrust::pinned(host.pin())}}, policy);
  if (!client) return fmt::print(stderr, "client: {}\n", client.error().text()), 2;
  auto store = open_install(data);
  if (!store) return fmt::print(stderr, "open: {}\n", store.error().text()), 2;
  auto plan = test::plan_update(*m, *store, *client);
  if (!plan) return fmt::print(stderr, "plan: {}\n", plan.error().text()), 2;
  NullProgress quiet;
  auto r = run_update(*plan, *client, *store, quiet);
  if (!r) return fmt::print(stderr, "update: {}\n", r.error().text()), 2;
  std::uint64_t index_bytes = m->assets.blob_index ? m->assets.blob_index->size : 0;
  test::write_file(report, fmt::format("{} {} {}", plan->fetch_bytes, index_bytes, plan->work.packs.blobs.size()));
  return 0;
}

double run_shell(const std::string& cmd) {
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--blobs")
      o.blobs = std::stoul(argv[i + 1]);
    else if (a == "--blob-size")
      o.blob_size = std::stoul(argv[i + 1]);
    else if (a == "--packs")
      o.packs = std::stoul(argv[i + 1]);
    else if (a == "--dir")
      o.dir = argv[i + 1];
  }
  if (o.dir.empty()) {
    const char* env = std::getenv("OV_BENCH_DIR");
    o.dir = env ? fs::path(env) : fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  }
  std::string tmpl = (o.dir / "ov-update-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path base = tmpl, served = base / "served", data = base / "data", fetched = base / "curl";
  fs::create_directories(fetched);

  std::vector<bool> none(o.blobs, false), some(o.blobs, false);
  std::size_t n_changed = 0;
  for (std::size_t i = 0; i < o.blobs; i += 100) some[i] = true, ++n_changed;  // 1 %
  auto gen = run_child([&] {
    generate(o, served, 1, none);
    generate(o, served, 2, some);
    return 0;
  });
  if (gen.status != 0) return 1;
  const std::uint64_t total_bytes = static_cast<std::uint64_t>(o.blobs) * o.blob_size;
  fmt::print("release: {} blobs of {} bytes in {} packs ({:.1f} MiB), generated in {:.1f} s\n", o.blobs, o.blob_size,
             o.packs, total_bytes / 1048576.0, gen.seconds);

  // Forked before any thread starts, so that the figures leave the server out.
  test::ForkedServer host([&](test::HttpsServer& s) { s.serve_folder(served); });

  // The same files with curl, then openssl dgst over them.
  auto manifest = parse_raw_manifest(test::read_file(served / "r1" / "manifest.json"));
  std::string cmd = "curl -sSk --http1.1 --fail";
  std::string files;
  std::vector<FileRef> refs;
  for (const auto& p : manifest->assets.packs) refs.push_back(p.file);
  refs.push_back(*manifest->assets.blob_index);
  refs.push_back(FileRef{"r1/index.bin", "", 0});
  refs.push_back(manifest->platforms.at(std::string(kOwnPlatform)).client);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    fs::path out = fetched / fmt::format("f{}", i);
    cmd += fmt::format(" -o {} {}/{}", out.string(), host.base_url(), refs[i].url);
    files += " " + out.string();
  }
  double curl_s = run_shell(cmd);
  double sum_s = run_shell("openssl dgst -sha256" + files + " > /dev/null");
  fs::remove_all(fetched);

  const fs::path report = base / "report";
  Ended first = run_child([&] { return install(host, served, 1, data, report); });
  if (first.status != 0) return 1;
  const double baseline = curl_s + sum_s;
  fmt::print(
      "first install: {:.2f} s; curl {:.2f} s + openssl dgst {:.2f} s = {:.2f} s; ratio {:.2f} (target <= 1.30)\n",
      first.seconds, curl_s, sum_s, baseline, first.seconds / baseline);
  fmt::print("peak memory of the install: {:.1f} MiB (target < 128)\n", first.max_rss_kib / 1024.0);

  Ended upd = run_child([&] { return install(host, served, 2, data, report); });
  if (upd.status != 0) return 1;
  unsigned long long fetch = 0, index_bytes = 0, blobs = 0;
  std::sscanf(test::read_file(report).c_str(), "%llu %llu %llu", &fetch, &index_bytes, &blobs);
  const double changed = static_cast<double>(n_changed) * o.blob_size;
  fmt::print("1 % update: {} blobs changed ({:.1f} MiB) in {:.2f} s, peak memory {:.1f} MiB\n", n_changed,
             changed / 1048576.0, upd.seconds, upd.max_rss_kib / 1024.0);
  fmt::print("  content fetched {} bytes in {} blob downloads: {:.3f} x the changed bytes (target <= 1.10)\n", fetch,
             blobs, fetch / changed);
  fmt::print("  with the new blob index ({} bytes): {:.3f} x\n", index_bytes, (fetch + index_bytes) / changed);

  auto figure = [](const char* name, double ours, double peer, double target) {
    fmt::print("figure: {} ours={:.3f} peer={:.3f} ratio={:.3f} target={:.2f}\n", name, ours, peer, ours / peer,
               target);
  };
  figure("first_install", first.seconds, baseline, 1.30);
  figure("install_memory_mib", first.max_rss_kib / 1024.0, 128, 1.0);
  figure("update_fetch", static_cast<double>(fetch), changed, 1.10);

  host.stop();
  fs::remove_all(base);
  return 0;
}
