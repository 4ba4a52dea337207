// The loopback HTTPS test server run in a child process of its own: for the
// tests that fork (their process then runs no server thread, so its children
// inherit no lock another thread held, see child_process.h), and for the
// benchmarks, whose memory and CPU figures then leave the server out.
//
// Build it while the process runs no other thread. The child serves until
// the object is stopped or dropped, or the process ends (it waits on a pipe
// whose every write end then closes; children forked later hold one until
// they end). What the server answers is set in the child, by `setup`, before
// it reports its port; the request log stays in the child.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/posix_io.h"
#include "https_server.h"

namespace ov::test {

class ForkedServer {
 public:
  // Throws std::runtime_error when it cannot fork alone or the child does not
  // report its port and pin within its limit.
  explicit ForkedServer(const std::function<void(HttpsServer&)>& setup);
  ~ForkedServer();
  ForkedServer(const ForkedServer&) = delete;
  ForkedServer& operator=(const ForkedServer&) = delete;

  // Closes the pipe and reaps the child, killing it when it does not end
  // within its limit (said on standard error). Nothing once stopped.
  void stop();

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  const std::array<std::uint8_t, 32>& pin() const { return pin_; }
  pid_t pid() const { return pid_; }  // -1 once stopped

 private:
  pid_t pid_ = -1;
  UniqueFd stop_;  // the write end of the pipe the child waits on
  std::uint16_t port_ = 0;
  std::array<std::uint8_t, 32> pin_{};
};

}  // namespace ov::test
