#include "launch/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "fault_hook.h"
#include "launch_fixture.h"

namespace ov {
namespace {

using test::exists_nofollow;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

LockFile locked(const fs::path& root) {
  auto lock = open_lock_file(root);
  EXPECT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->try_lock().value());
  return std::move(*lock);
}

// Leaves a socket file behind the way a crashed launcher does.
void stale_socket(const fs::path& path) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

// Sends one raise request and returns once the listener has dealt with it
// (it closes the connection after offering the request).
void raise_and_wait(const fs::path& sock) {
  auto c = connect_unix_socket(sock);
  ASSERT_TRUE(c.has_value());
  unsigned char b = kComeForwardByte;
  ASSERT_EQ(::send(c->get(), &b, 1, MSG_NOSIGNAL), 1);
  char sink;
  EXPECT_EQ(::recv(c->get(), &sink, 1, 0), 0);
}

TEST(LockFile, CreatedPrivateAndNeverThroughALink) {
  TempDir dir;
  const fs::path root = dir / "ovclient";
  {
    auto lock = open_lock_file(root);
    ASSERT_TRUE(lock.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((root / "launcher.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(::fcntl(lock->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  fs::remove(root / "launcher.lock");
  write_file(dir / "target", "content");
  fs::create_symlink(dir / "target", root / "launcher.lock");
  auto lock = open_lock_file(root);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code, ELOOP);
  EXPECT_EQ(test::read_file(dir / "target"), "content");
}

TEST(LockFile, TwoProcessesContend) {
  TempDir dir;
  LockFile held = locked(dir.path());
  // Another process must be refused while this one holds the lock.
  auto busy = test::run_in_child("trying the lock another process holds", [&] {
    auto l = open_lock_file(dir.path());
    ::_exit(!l ? 2 : l->try_lock().value_or(true) ? 1 : 0);
  });
  EXPECT_TRUE(busy.exited);
  EXPECT_EQ(busy.status, 0) << "the second process got the lock";

  // A waiting process gets it once the holder lets go.
  test::Child waiter("waiting for the lock another process holds", [&] {
    // The forked copy of the holder's descriptor shares its lock: let it go.
    ::close(held.fd.get());
    auto l = open_lock_file(dir.path());
    ::_exit(l && l->lock().has_value() ? 0 : 1);
  });
  std::this_thread::sleep_for(100ms);
  held.fd.reset();
  const auto got = waiter.wait();
  EXPECT_TRUE(got.exited);
  EXPECT_EQ(got.status, 0);
}

TEST(InstanceServer, RaiseRequestsCollapseAndOtherBytesDoNothing) {
  TempDir dir;
  const fs::path sock = dir / "launcher.sock";
  stale_socket(sock);
  InstanceServer server = start_instance_server(dir.path(), locked(dir.path()));
  ASSERT_FALSE(server.setup_error().has_value()) << *server.setup_error();
  ASSERT_TRUE(server.listening());
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto rx = server.take_receiver();
  ASSERT_TRUE(rx.has_value());
  EXPECT_FALSE(server.take_receiver().has_value());

  {
    auto c = connect_unix_socket(sock);
    ASSERT_TRUE(c.has_value());
    unsigned char other = 0x0F;
    ASSERT_EQ(::send(c->get(), &other, 1, MSG_NOSIGNAL), 1);
  }
  EXPECT_FALSE(rx->recv_for(300ms).has_value()) << "another byte raises nothing";

  ASSERT_TRUE(send_come_forward(sock).has_value());
  raise_and_wait(sock);
  raise_and_wait(sock);
  EXPECT_EQ(rx->recv_for(2s), std::optional<bool>(true));
  EXPECT_FALSE(rx->recv_for(300ms).has_value()) << "two requests before the relay took one give one raise";

  // A client that connects and says nothing holds the listener back only briefly.
  auto silent = connect_unix_socket(sock);
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(send_come_forward(sock).has_value());
  EXPECT_EQ(rx->recv_for(2s), std::optional<bool>(true));

  server.stop_instance_listener();
  EXPECT_FALSE(exists_nofollow(sock));
  EXPECT_EQ(rx->recv_for(2s), std::optional<bool>(false)) << "the relay sees the channel close";
}

TEST(InstanceServer, SetUpFailuresLeaveTheLockHeld) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> obstruct;
    std::string error;
  };
  const Case cases[] = {
      {"regular file", [](const fs::path& p) { write_file(p, "x"); },
       "something other than a socket is at the socket path"},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); },
       "something other than a socket is at the socket path"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.obstruct(dir / "launcher.sock");
    InstanceServer server = start_instance_server(dir.path(), locked(dir.path()));
    EXPECT_EQ(server.setup_error(), std::optional<std::string>(c.error)) << c.name;
    EXPECT_FALSE(server.listening());
    auto rx = server.take_receiver();
    ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(rx->recv_for(1s), std::optional<bool>(false)) << "closed at once: " << c.name;
    EXPECT_TRUE(exists_nofollow(dir / "launcher.sock")) << "what is in the way is left alone: " << c.name;
    auto other = open_lock_file(dir.path());
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->try_lock().value()) << "still locked: " << c.name;
  }

  // The socket path reaches 104 bytes.
  TempDir dir;
  std::string name(104 - dir.path().native().size() - 1 - std::strlen("launcher.sock") - 1, 'd');
  const fs::path root = dir / name;
  ASSERT_EQ((root / "launcher.sock").native().size(), 104u);
  InstanceServer server = start_instance_server(root, locked(root));
  EXPECT_EQ(server.setup_error(), std::optional<std::string>("the socket path is over 103 bytes"));
  EXPECT_FALSE(exists_nofollow(root / "launcher.sock"));
  EXPECT_TRUE(check_socket_path_len(std::string(103, 'a')).has_value());
  EXPECT_FALSE(check_socket_path_len(std::string(104, 'a')).has_value());
}

// An uninstall removes the data folder, the socket's file with it, before
// the server is dropped: the listener's thread still ends.
TEST(InstanceServer, TheListenerEndsWhenDroppedAfterItsSocketFileIsGone) {
  TempDir dir;
  InstanceServer server = start_instance_server(dir.path(), locked(dir.path()));
  ASSERT_TRUE(server.listening());
  auto rx = server.take_receiver();
  ASSERT_TRUE(rx.has_value());
  fs::remove(dir / "launcher.sock");
  server.stop_instance_listener();
  EXPECT_EQ(rx->recv_for(5s), std::optional<bool>(false)) << "the listener's thread ended";
}

TEST(InstanceServer, DroppingReleasesTheLockAndRemovesTheSocket) {
  TempDir dir;
  {
    InstanceServer server = start_instance_server(dir.path(), locked(dir.path()));
    ASSERT_TRUE(server.listening());
    InstanceServer moved = std::move(server);  // start-up hands it to the engine
    EXPECT_TRUE(moved.listening());
    auto other = open_lock_file(dir.path());
    EXPECT_FALSE(other->try_lock().value());
  }
  EXPECT_FALSE(exists_nofollow(dir / "launcher.sock"));
  auto other = open_lock_file(dir.path());
  EXPECT_TRUE(other->try_lock().value());
  EXPECT_FALSE(send_come_forward(dir / "launcher.sock").has_value());
}

}  // namespace
}  // namespace ov
