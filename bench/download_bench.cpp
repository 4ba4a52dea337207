// Download-and-verify speed over loopback HTTPS against curl, and the
// launcher's peak memory while it downloads.
//
//   download_bench [single MiB = 1024] [batch files = 64] [batch file MiB = 16]
//
// The peers: for one file, `curl -o` followed by `openssl dgst -sha256` (the
// fair peer: like the launcher it receives the file and then reads it again
// in full to verify it; figure single_vs_curl_and_dgst), and `curl -o` alone
// (the near limit: receiving without verifying; figure single);
// `curl --parallel --parallel-max 4` for the batch. Hashing is openssl's
// (coreutils' sha256sum does not use the CPU's SHA instructions and would
// flatter every ratio). Each contender runs
// OV_BENCH_RUNS times (3 by default), turn about, and its best time counts, so
// a busy machine hurts every contender alike.
//
// The report ends with one line per figure, for scripts:
//   figure: NAME ours=X peer=Y ratio=Z target=T
// with times in seconds and ratio = ours / peer; the target is the most the
// ratio may be (for peak_memory_mib, peer is the limit itself).
//
// The files are sparse files in a fresh folder under /tmp, removed at the end.
// The server runs in a child process so that its memory is not counted.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/posix_io.h"
#include "forked_server.h"
#include "net/batch.h"
#include "net/download.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void make_sparse(const fs::path& p, std::uint64_t size) {
  auto fd = ov::open_fd(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) {
    std::fprintf(stderr, "sparse file: %s\n", fd.error().text().c_str());
    std::exit(1);
  }
  if (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
    std::perror("sparse file");
    std::exit(1);
  }
}

std::string sha256_of_zeros(std::uint64_t size) {
  ov::Sha256 h;
  std::vector<std::uint8_t> zeros(1 << 20);
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done));
    h.update(std::span<const std::uint8_t>(zeros.data(), n));
    done += n;
  }
  return ov::hex_lower(h.finish());
}

int run_shell(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timed_shell(const std::string& command) {
  auto t0 = Clock::now();
  if (run_shell(command) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(t0);
}

int bench_runs() {
  const char* runs = std::getenv("OV_BENCH_RUNS");
  const int n = runs ? std::atoi(runs) : 3;
  return n > 0 ? n : 1;
}

void print_figure(const char* name, double ours, double peer, double target) {
  std::printf("figure: %s ours=%.3f peer=%.3f ratio=%.3f target=%.2f\n", name, ours, peer, ours / peer, target);
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

ov::DownloadClient client_for(const ov::test::ForkedServer& s, std::uint64_t parallel) {
  ov::DownloadPolicy p;
  p.backoff_base = std::chrono::milliseconds(500);
  p.backoff_max = std::chrono::seconds(30);
  p.connect_timeout = std::chrono::seconds(10);
  p.io_timeout = std::chrono::seconds(30);
  p.response_timeout = std::chrono::seconds(60);
  p.max_parallel = parallel;
  p.min_rate = 16384;
  p.attempts = 5;
  auto c = ov::client_from_hosts({ov::HostEntry{s.base_url() + "/", ov::HostTrust::pinned(s.pin())}}, p);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().text().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

double launcher_batch(const ov::test::ForkedServer& s, const std::vector<ov::DownloadJob>& jobs,
                      std::uint64_t parallel) {
  auto client = client_for(s, parallel);
  ov::NullProgress sink;
  auto t0 = Clock::now();
  auto r = ov::run_download_batch(client, jobs, sink);
  double t = seconds_since(t0);
  if (!r) {
    std::fprintf(stderr, "launcher download failed: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  for (const auto& j : jobs) fs::remove(j.destination);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t single_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::size_t batch_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  std::uint64_t batch_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;
  const std::uint64_t MiB = 1 << 20;

  std::string tmpl = (fs::temp_directory_path() / "ov-download-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path site = dir / "site", out = dir / "out";
  fs::create_directories(site / "batch");
  fs::create_directories(out);
  make_sparse(site / "big.bin", single_mib * MiB);
  for (std::size_t i = 0; i < batch_count; ++i)
    make_sparse(site / "batch" / ("f" + std::to_string(i) + ".bin"), batch_mib * MiB);

  // Forked before any thread starts, so that the figures leave the server out.
  ov::test::ForkedServer server([&](ov::test::HttpsServer& s) { s.serve_folder(site); });
  std::string base = server.base_url();

  std::vector<ov::DownloadJob> single{
      {ov::FileRef{"big.bin", sha256_of_zeros(single_mib * MiB), single_mib * MiB}, std::nullopt, out / "big.bin"}};
  std::vector<ov::DownloadJob> batch;
  std::string batch_hash = sha256_of_zeros(batch_mib * MiB);
  std::string curl_batch = "curl -sS --no-progress-meter -k --parallel --parallel-max 4",
              dgst_batch = "openssl dgst -sha256";
  for (std::size_t i = 0; i < batch_count; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    batch.push_back({ov::FileRef{"batch/" + name, batch_hash, batch_mib * MiB}, std::nullopt, out / name});
    curl_batch += " -o " + (out / ("curl-" + name)).string() + " " + base + "/batch/" + name;
    dgst_batch += " " + (out / ("curl-" + name)).string();
  }
  dgst_batch += " > /dev/null";

  // The served files are in the page cache for every contender.
  run_shell("cat " + (site / "big.bin").string() + " " + (site / "batch").string() + "/* > /dev/null");

  const std::string curl_single_out = (out / "curl-big.bin").string();
  const std::string remove_curl_files = "rm -f " + (out / "curl-*").string();
  double curl_single = 1e9, dgst_single = 1e9, ours_single = 1e9;
  double curl_many = 1e9, dgst_many = 1e9, ours_many_1 = 1e9, ours_many_4 = 1e9;
  for (int run = 0; run < bench_runs(); ++run) {
    curl_single = std::min(curl_single, timed_shell("curl -sS -k -o " + curl_single_out + " " + base + "/big.bin"));
    dgst_single = std::min(dgst_single, timed_shell("openssl dgst -sha256 " + curl_single_out + " > /dev/null"));
    fs::remove(curl_single_out);
    ours_single = std::min(ours_single, launcher_batch(server, single, 1));

    curl_many = std::min(curl_many, timed_shell(curl_batch));
    dgst_many = std::min(dgst_many, timed_shell(dgst_batch));
    run_shell(remove_curl_files);
    ours_many_1 = std::min(ours_many_1, launcher_batch(server, batch, 1));
    ours_many_4 = std::min(ours_many_4, launcher_batch(server, batch, 4));
  }

  long rss = peak_rss_kib();
  server.stop();
  fs::remove_all(dir);

  std::printf("best of %d runs each\n", bench_runs());
  std::printf("single file, %llu MiB\n", static_cast<unsigned long long>(single_mib));
  std::printf("  launcher download+verify (1 worker):  %7.3f s  %7.1f MiB/s\n", ours_single, single_mib / ours_single);
  std::printf("  curl -o alone (the near limit):       %7.3f s\n", curl_single);
  std::printf("  openssl dgst -sha256:                 %7.3f s\n", dgst_single);
  std::printf("  curl -o, then openssl dgst:           %7.3f s\n", curl_single + dgst_single);
  std::printf("batch, %zu files of %llu MiB\n", batch_count, static_cast<unsigned long long>(batch_mib));
  std::printf("  launcher, 1 worker:                   %7.3f s\n", ours_many_1);
  std::printf("  launcher, 4 workers:                  %7.3f s\n", ours_many_4);
  std::printf("  curl --parallel --parallel-max 4:     %7.3f s\n", curl_many);
  std::printf("  openssl dgst -sha256:                 %7.3f s\n", dgst_many);
  std::printf("launcher peak resident memory:          %7.1f MiB\n", rss / 1024.0);
  print_figure("single", ours_single, curl_single, 1.15);
  print_figure("single_vs_curl_and_dgst", ours_single, curl_single + dgst_single, 1.0);
  print_figure("batch", ours_many_4, curl_many, 1.15);
  print_figure("peak_memory_mib", rss / 1024.0, 32, 1.0);
  return 0;
}
