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
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "come_forward_words.h"
#include "fault_hook.h"
#include "launch_fixture.h"

namespace ov {
namespace {

using test::exists_nofollow;
using test::seen;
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
  EXPECT_EQ(seen(rx->recv_for(300ms)), "nothing") << "another byte raises nothing";

  ASSERT_TRUE(send_come_forward(sock).has_value());
  raise_and_wait(sock);
  raise_and_wait(sock);
  EXPECT_EQ(seen(rx->recv_for(2s)), "come forward");
  EXPECT_EQ(seen(rx->recv_for(300ms)), "nothing") << "two requests before the relay took one give one raise";

  // A client that connects and says nothing holds the listener back only briefly.
  auto silent = connect_unix_socket(sock);
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(send_come_forward(sock).has_value());
  EXPECT_EQ(seen(rx->recv_for(2s)), "come forward");

  server.stop_instance_listener();
  EXPECT_FALSE(exists_nofollow(sock));
  EXPECT_EQ(seen(rx->recv_for(2s)), "closed") << "the relay sees the channel close";
}

// A token as a desktop hands it out.
const std::string kToken = "gnome-shell/Launcher/4242-1-host_TIME31337";

UniqueFd peer_sending(const fs::path& sock, const std::string& bytes) {
  auto c = connect_unix_socket(sock);
  EXPECT_TRUE(c.has_value());
  if (!c) return UniqueFd();
  if (!bytes.empty()) {
    EXPECT_EQ(::send(c->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  return std::move(*c);
}

// What follows the request byte is the token, read until the stream ends,
// or for at most the request limit from a peer that keeps its connection
// open; one too long or holding a byte outside printable ASCII is dropped
// and the request stays.
TEST(InstanceServer, ReadsTheActivationTokenAfterTheRequestByte) {
  struct Peer {
    const char* name;
    std::string bytes;
    bool keeps_open;
    std::string relayed;
  };
  const std::string f0 = "\xF0";
  const Peer peers[] = {
      {"lone byte", f0, false, "come forward"},
      {"byte and token", f0 + kToken, false, "come forward with " + kToken},
      {"byte and token, connection kept open", f0 + kToken, true, "come forward with " + kToken},
      {"lone byte, connection kept open", f0, true, "come forward"},
      {"the longest token", f0 + std::string(255, 't'), false, "come forward with " + std::string(255, 't')},
      {"one byte over the longest", f0 + std::string(256, 't'), false, "come forward"},
      {"far over the longest, connection kept open", f0 + std::string(8192, 't'), true, "come forward"},
      {"a control byte in the token", f0 + "abc\ndef", false, "come forward"},
      {"a byte past ASCII in the token", f0 + "caf\xC3\xA9", false, "come forward"},
      {"a second request byte", f0 + f0, false, "come forward"},
      {"another first byte with a token after it", "\x0F" + kToken, false, "nothing"},
      {"nothing sent, connection closed", "", false, "nothing"},
      {"nothing sent, connection kept open", "", true, "nothing"},
  };
  TempDir dir;
  const fs::path sock = dir / "launcher.sock";
  InstanceServer server = start_instance_server(dir.path(), locked(dir.path()));
  ASSERT_TRUE(server.listening()) << server.setup_error().value_or("");
  auto rx = server.take_receiver();
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    const auto sent_at = std::chrono::steady_clock::now();
    UniqueFd peer = peer_sending(sock, p.bytes);
    if (!p.keeps_open) peer.reset();
    // "Nothing" is told apart from a late request by waiting well past the
    // listener's limit for one connection.
    const auto got = rx->recv_for(p.relayed == "nothing" ? kRequestLimit * 3 : 5s);
    const auto took = std::chrono::steady_clock::now() - sent_at;
    EXPECT_EQ(seen(got), p.relayed);
    if (p.relayed != "nothing") {
      EXPECT_LT(took, 1s) << "the listener waited past its limit";
    }
  }
}

// When the listener has closed its end of a connection: the peer's read
// then ends, or is reset when the listener left bytes unread (the test's
// own read gives up after five seconds).
std::chrono::steady_clock::duration until_closed(const UniqueFd& peer) {
  const auto from = std::chrono::steady_clock::now();
  timeval tv{5, 0};
  EXPECT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  char sink;
  const ssize_t n = ::recv(peer.get(), &sink, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the listener left the connection open";
  return std::chrono::steady_clock::now() - from;
}

// A peer that sends a byte now and then never gets the listener to wait
// longer: the limit is the whole request's, not each read's, and the peer
// that connects meanwhile is served right after it.
TEST(InstanceServer, ATricklingPeerHoldsTheNextOneBackOnlyUntilTheLimit) {
  TempDir dir;
  const fs::path sock = dir / "launcher.sock";
  InstanceServer server = start_instance_server(dir.path(), locked(dir.path()));
  ASSERT_TRUE(server.listening()) << server.setup_error().value_or("");
  auto rx = server.take_receiver();
  const auto from = std::chrono::steady_clock::now();
  UniqueFd trickler = peer_sending(sock, "\xF0");
  std::optional<std::chrono::steady_clock::duration> cut_off;
  std::thread trickle([&] {
    // Until the listener closes its end, or for three seconds at most.
    for (int i = 0; i < 60; ++i) {
      const char b = 'a';
      if (::send(trickler.get(), &b, 1, MSG_NOSIGNAL) != 1) {
        cut_off = std::chrono::steady_clock::now() - from;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  UniqueFd second = peer_sending(sock, "\xF0" + kToken);
  ASSERT_EQ(::shutdown(second.get(), SHUT_WR), 0);
  const auto second_waited = until_closed(second);
  trickle.join();
  EXPECT_LT(second_waited, 1s) << "the second peer waited for the trickling one";
  ASSERT_TRUE(cut_off.has_value()) << "the trickling peer was never cut off";
  EXPECT_LT(*cut_off, 1s);
  // Both asked; the second may have come while the first was unread.
  EXPECT_TRUE(seen(rx->recv_for(2s)).starts_with("come forward with a"));
}

// The client's bytes on the wire: the request byte, then the token only
// when it can be carried whole.
TEST(ComeForwardClient, SendsTheTokenOnlyWhenItCanBeCarried) {
  struct Case {
    const char* name;
    std::string token;
    std::string sent;
  };
  const std::string f0 = "\xF0";
  const Case cases[] = {
      {"no token", "", f0},
      {"a token", kToken, f0 + kToken},
      {"the longest", std::string(255, 'x'), f0 + std::string(255, 'x')},
      {"too long", std::string(256, 'x'), f0},
      {"a control byte", "to\x1bken", f0},
      {"a byte past ASCII", "tok\xF0", f0},
  };
  TempDir dir;
  const fs::path sock = dir / "peer.sock";
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection waits in the backlog; the client has closed its end by
    // the time it is accepted, so the read ends.
    ASSERT_TRUE(send_come_forward(sock, c.token).has_value());
    UniqueFd conn(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    std::string got;
    char piece[512];
    for (ssize_t n; (n = ::recv(conn.get(), piece, sizeof piece, 0)) > 0;) got.append(piece, n);
    EXPECT_EQ(got, c.sent);
  }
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
    EXPECT_EQ(seen(rx->recv_for(1s)), "closed") << "closed at once: " << c.name;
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
  EXPECT_EQ(seen(rx->recv_for(5s)), "closed") << "the listener's thread ended";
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
