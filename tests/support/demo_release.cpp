// The local signed test release for tools/demo: writes a manifest signed with
// the build's test key into the folder given, serves that folder over HTTPS
// with the build's test certificate at the build's bootstrap address, and
// writes the base URL into <folder>/ready once requests can be answered.
// Runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "build_config.h"
#include "https_server.h"
#include "release_signing.h"
#include "url.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "demo release: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Copies bytes both ways between two sockets until either side is done.
void relay(int a, int b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

// The test server picks a port of its own; the launcher is built to ask a
// fixed one, so connections there are passed through to it unchanged (the
// TLS session runs end to end).
int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "demo release: cannot listen on 127.0.0.1:%u\n", port);
    std::exit(1);
  }
  return fd;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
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

  ov::test::HttpsServer server(ov::test::keys_dir_cert());
  server.serve_folder(served);
  int listener = listen_on(port);

  // Written aside and renamed, so a reader never sees half an address.
  write_file(folder / "ready.tmp", config->bootstrap_url);
  fs::rename(folder / "ready.tmp", folder / "ready");
  std::fprintf(stderr, "demo release: serving %s (sequence %llu) at %s\n", served.c_str(),
               static_cast<unsigned long long>(manifest.sequence), config->bootstrap_url.c_str());

  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int upstream = connect_to(server.port());
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    std::thread(relay, client, upstream).detach();
  }
}
