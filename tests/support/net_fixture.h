// Small helpers shared by the download tests.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "https_server.h"
#include "net/download.h"
#include "temp_dir.h"

namespace ov::nettest {

using namespace std::chrono_literals;

using test::TempDir;

// The standard fixes mt19937's sequence, so equal n and seed give equal bytes on every run. Each
// byte is the low 8 bits of one draw.
inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Digest and size come from the body given here, so a server that sends other bytes under the url
// won't match the reference.
inline FileRef ref_for(std::string url, const std::string& body) {
  return FileRef{std::move(url), hex_lower(sha256(body)), body.size()};
}

// A file that can't be opened reads as an empty string, not as an error.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // spit returns. Earlier content is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

inline DownloadPolicy fast_policy() {
  DownloadPolicy p;
  p.backoff_base = 1ms;
  p.backoff_max = 4ms;
  p.connect_timeout = 2s;
  p.io_timeout = 2s;
  p.response_timeout = 2s;
  p.max_parallel = 4;
  p.min_rate = 0;
  p.attempts = 5;
  return p;
}

inline HostEntry pinned_entry(const test::HttpsServer& s) {
  return HostEntry{s.base_url() + "/", HostTrust::pinned(s.cert().pin)};
}

inline DownloadClient client_for(const std::vector<const test::HttpsServer*>& servers,
                                 DownloadPolicy policy = fast_policy()) {
  std::vector<HostEntry> hosts;
  for (const auto* s : servers) hosts.push_back(pinned_entry(*s));
  auto c = client_from_hosts(hosts, policy);
  // Thrown because gtest's ASSERT macros can't be used in a function that returns a value.
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

class Recorder final : public ProgressSink {
 public:
  // The lock lets reports arrive on another thread while a test calls reports().
  void report(std::uint64_t done, std::uint64_t total, std::uint64_t rate) override {
    std::lock_guard lock(mu_);
    reports_.emplace_back(done, total, rate);
  }
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> reports() const {
    std::lock_guard lock(mu_);
    // The copy is made under the lock, so the caller can walk it while more reports come in.
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> reports_;
};

}  // namespace ov::nettest
