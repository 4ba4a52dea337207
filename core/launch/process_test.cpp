// Nothing the launcher holds open reaches a child it starts: not the pooled
// connection to the release host (nor the HTTP client's own descriptors),
// the log, the lock or the instance socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/log.h"
#include "https_server.h"
#include "launch/instance.h"
#include "launch/launch.h"
#include "launch_fixture.h"
#include "net/tls.h"
#include "store/install_store.h"
#include "store/state_file.h"
#include "store/step_hook.h"
#include "test_certs.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lists its own descriptors as "<number> <target>" lines into `out`. The
// listing's own descriptor is gone by the time it is read back, so it drops
// out; the output file is opened only after the listing.
std::string fd_listing_game(const fs::path& out) {
  return fmt::format(R"(#!/usr/bin/python3 -I
import os
seen = []
for name in sorted(os.listdir('/proc/self/fd'), key=int):
    try:
        seen.append(name + ' ' + os.readlink('/proc/self/fd/' + name))
    except OSError:
        pass
with open('{}', 'w') as f:
    f.write(''.join(line + '\n' for line in seen))
)",
                     out.string());
}

std::string numbers_only(const std::string& listing) {
  std::string out;
  std::size_t at = 0;
  while (at < listing.size()) {
    const auto end = listing.find('\n', at);
    out += listing.substr(at, listing.find(' ', at) - at) + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The launcher's own side of its TCP connections to `port`.
std::vector<int> sockets_connected_to(std::uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

TEST(ChildDescriptors, AGameSeesOnlyItsStandardStreams) {
  test::TempDir dir;
  const fs::path root = dir / "data";
  const fs::path seen = dir / "seen";
  test::write_file(root / "client" / "12" / "Orvalis.x86_64", fd_listing_game(seen), 0755);

  // A connection left in the agent's pool after a finished request.
  test::HttpsServer host;
  host.script("doc", {test::Reply::with_status(200, "body")});
  auto agent = build_agent(HostTrust::pinned(host.cert().pin), {2s, 2s, 2s});
  ASSERT_TRUE(agent.has_value());
  {
    auto response = agent->get(host.url("doc"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    std::uint8_t buf[64];
    while (response->read(buf).value_or(0) > 0) {
    }
  }
  ASSERT_EQ(agent->idle_connections(), 1u);
  const auto connections = sockets_connected_to(host.port());
  ASSERT_FALSE(connections.empty());
  for (int fd : connections) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "the host connection " << fd;

  fs::create_directories(root / "logs");
  auto log = LogFile::open(root / "logs" / "launcher.log");
  ASSERT_TRUE(log.has_value());
  auto lock = open_lock_file(root);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->try_lock().value_or(false));
  InstanceServer instance = start_instance_server(root, std::move(*lock));
  ASSERT_TRUE(instance.listening()) << instance.setup_error().value_or("");

  StateFile state;
  state.current_build = 12;
  InstallStore store(std::move(state), root, std::nullopt, std::nullopt, std::make_shared<NoFaultHook>());
  auto game = launch_game(store);
  ASSERT_TRUE(game.has_value()) << game.error().text();
  auto end = game->wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->text(), "exit status: 0");

  const auto listing = test::try_read_file(seen);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(numbers_only(*listing), "0\n1\n2\n") << *listing;
}

}  // namespace
}  // namespace ov
