/*
 * Forks a child that runs the HTTPS server, with two pipes between the processes. On the first the
 * child sends its port and pin after setup; the second carries no data, and its closing tells the
 * child to stop. The constructor returns only once the whole report has arrived, and stop() closes
 * the second pipe before it reaps the child.
 */
#include "forked_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

#include "child_process.h"

namespace ov::test {

namespace {

// How long the child may take to start serving, and to stop.
constexpr std::chrono::milliseconds kServerLimit = std::chrono::seconds(30);

}  // namespace

ForkedServer::ForkedServer(const std::function<void(HttpsServer&)>& setup) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + IoError::last().text());
  UniqueFd up_read(up[0]), up_write(up[1]);
  if (::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + IoError::last().text());
  UniqueFd down_read(down[0]), down_write(down[1]);
  auto pid = fork_alone("the loopback HTTPS server");
  if (!pid) throw std::runtime_error(pid.error());
  if (*pid == 0) {
    up_read.reset();
    // The child drops its own copy of the write end: while it held one, its read below could never
    // see end of file.
    down_write.reset();
    {
      HttpsServer server;
      setup(server);
      // The port and pin in one write, so the parent reads all or nothing.
      std::array<std::uint8_t, sizeof(std::uint16_t) + 32> hello{};
      const std::uint16_t port = server.port();
      std::memcpy(hello.data(), &port, sizeof port);
      std::memcpy(hello.data() + sizeof port, server.cert().pin.data(), 32);
      if (!write_all(up_write.get(), hello)) ::_exit(1);
      up_write.reset();
      std::uint8_t byte;
      for (;;) {
        auto n = read_some(down_read.get(), std::span(&byte, 1));
        if (!n || *n == 0) break;
      }
      server.stop();
    }
    ::_exit(0);
  }
  pid_ = *pid;
  stop_ = std::move(down_write);
  // With the parent's own write end still open, a child that died early would cost the full limit;
  // closed, its death wakes poll at once and reads as too few bytes.
  up_write.reset();
  down_read.reset();
  pollfd p{up_read.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(kServerLimit.count()));
  } while (ready < 0 && errno == EINTR);
  std::array<std::uint8_t, sizeof(std::uint16_t) + 32> hello{};
  auto got = ready > 0 ? read_full(up_read.get(), hello) : ov::expected<std::size_t, IoError>(0);
  if (!got || *got != hello.size()) {
    // A constructor that throws runs no destructor, so the child has to be reaped here.
    stop_.reset();
    (void)kill_and_reap(pid_, "the forked HTTPS server");
    throw std::runtime_error("the forked HTTPS server (pid " + std::to_string(pid_) +
                             ") did not report its port within " + std::to_string(kServerLimit.count()) + " ms");
  }
  std::memcpy(&port_, hello.data(), sizeof port_);
  std::memcpy(pin_.data(), hello.data() + sizeof port_, pin_.size());
}

ForkedServer::~ForkedServer() { stop(); }

void ForkedServer::stop() {
  if (pid_ <= 0) return;
  stop_.reset();
  // pid_ becomes -1 even when the wait fails, so a later stop() or the destructor does nothing.
  if (auto ended = wait_for_pid(std::exchange(pid_, -1), "the forked HTTPS server", kServerLimit); !ended)
    std::fprintf(stderr, "%s\n", ended.error().text.c_str());
}

std::string ForkedServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace ov::test
