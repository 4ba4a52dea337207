// The local signed test release for tools/demo: writes a manifest signed with
// the build's test key into the folder given, serves that folder over HTTPS
// with the build's test certificate at the build's bootstrap address, and
// writes the base URL into <folder>/ready once requests can be answered.
// Runs until it is killed.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/url.h"
#include "config/build_config.h"
#include "https_server.h"
#include "release_signing.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "demo release: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_demo_release <folder>\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path folder = argv[1];

  auto config = ov::load_build_config();
  if (!config) {
    std::fprintf(stderr, "demo release: %s\n", config.error().text().c_str());
    return 1;
  }
  auto url = ov::parse_url(config->bootstrap_url);
  if (!url || url->host != "127.0.0.1") {
    std::fprintf(stderr, "demo release: the bootstrap address %s is not on 127.0.0.1\n", config->bootstrap_url.c_str());
    return 1;
  }
  const std::uint16_t port = url->port_or_default().value_or(443);

  ov::RawManifest manifest = ov::test::sample_manifest();
  manifest.sequence = std::max<std::uint64_t>(config->min_sequence, 1);
  manifest.build = 1;
  manifest.display_version = "0.1.0-demo";
  auto signed_manifest = ov::test::sign_manifest(manifest, ov::test::test_signing_key());
  const fs::path served = folder / "release";
  fs::create_directories(served);
  write_file(served / "manifest.json", signed_manifest.json);
  write_file(served / "manifest.json.sig", signed_manifest.sig);

  std::unique_ptr<ov::test::HttpsServer> server;
  try {
    server = std::make_unique<ov::test::HttpsServer>(ov::test::keys_dir_cert(), false, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo release: cannot serve on 127.0.0.1:%u: %s\n", port, e.what());
    return 1;
  }
  server->serve_folder(served);

  // Written aside and renamed, so a reader never sees half an address.
  write_file(folder / "ready.tmp", config->bootstrap_url);
  fs::rename(folder / "ready.tmp", folder / "ready");
  std::fprintf(stderr, "demo release: serving %s (sequence %llu) at %s\n", served.c_str(),
               static_cast<unsigned long long>(manifest.sequence), config->bootstrap_url.c_str());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
