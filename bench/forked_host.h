// The loopback test host serving a folder from a child process of its own,
// so that the memory and CPU a benchmark reports leave the server out.
//
// Fork it before the benchmark starts any thread. The child serves until the
// last copy of `stop` is closed (children forked later hold one until they
// end); stop_host closes the benchmark's own and reaps it.
#pragma once
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "base/hash.h"
#include "base/posix_io.h"
#include "https_server.h"

namespace ov::bench {

struct ForkedHost {
  pid_t pid = -1;
  UniqueFd stop;  // the write end of the pipe the child waits on
  std::uint16_t port = 0;
  Bytes32 pin{};

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port); }
};

// Leaves the program when the child does not report its port and pin.
inline ForkedHost fork_host(const std::filesystem::path& root) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0) std::exit(1);
  UniqueFd up_read(up[0]), up_write(up[1]);
  if (::pipe2(down, O_CLOEXEC) != 0) std::exit(1);
  UniqueFd down_read(down[0]), down_write(down[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    up_read.reset();
    down_write.reset();
    {
      test::HttpsServer server;
      server.serve_folder(root);
      const std::uint16_t port = server.port();
      (void)write_all(up_write.get(), std::span(reinterpret_cast<const std::uint8_t*>(&port), sizeof port));
      (void)write_all(up_write.get(), server.cert().pin);
      std::uint8_t byte;
      for (;;) {
        auto n = read_some(down_read.get(), std::span(&byte, 1));
        if (!n || *n == 0) break;
      }
      server.stop();
    }
    ::_exit(0);
  }
  up_write.reset();
  down_read.reset();
  ForkedHost host;
  host.pid = pid;
  host.stop = std::move(down_write);
  auto got_port = read_full(up_read.get(), std::span(reinterpret_cast<std::uint8_t*>(&host.port), sizeof host.port));
  auto got_pin = read_full(up_read.get(), host.pin);
  if (!got_port || *got_port != sizeof host.port || !got_pin || *got_pin != host.pin.size()) {
    std::fprintf(stderr, "the server did not start\n");
    std::exit(1);
  }
  return host;
}

inline void stop_host(ForkedHost& host) {
  host.stop.reset();
  int status;
  while (::waitpid(host.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ov::bench
