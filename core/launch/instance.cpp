#include "launch/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/try.h"

namespace ov {

ov::expected<bool, IoError> LockFile::try_lock() {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return ov::unexpected(IoError::last());
  }
}

ov::expected<void, IoError> LockFile::lock() {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX) == 0) return {};
    if (errno == EINTR) continue;
    return ov::unexpected(IoError::last());
  }
}

ov::expected<LockFile, IoError> open_lock_file(const Path& data_root) {
  OV_TRY(create_private_dir(data_root));
  const Path path = data_root / "launcher.lock";
  return LockFile{OV_TRY(open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600))};
}

// ---------------------------------------------------------------------------
// Socket helpers

namespace {

constexpr std::size_t kMaxSocketPath = 103;

ov::expected<sockaddr_un, IoError> socket_address(const Path& path) {
  OV_TRY(check_socket_path_len(path));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

bool is_token_byte(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

// What a connection sent within the request limit: at most one byte more
// than the longest request, enough to tell one that is too long.
struct Received {
  std::string bytes;
  bool broken = false;  // a receive error other than the time-out
};

// A receive time-out set to what is left of the whole request's limit
// before each read, so a peer trickling bytes in cannot hold the listener
// past it.
bool set_receive_timeout(int fd, std::chrono::steady_clock::duration left) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Nothing when the time-out cannot be set: the connection is then closed
// unread.
std::optional<Received> receive_request(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestLimit;
  char piece[1 + kMaxActivationToken + 1];
  std::size_t have = 0;
  Received got;
  while (have < sizeof piece) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::microseconds(1)) break;
    if (!set_receive_timeout(fd, left)) return std::nullopt;
    const ssize_t n = ::recv(fd, piece + have, sizeof piece - have, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got.broken = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  got.bytes.assign(piece, have);
  return got;
}

// The request in what a connection sent: none unless it began with 0xF0;
// the token only when it is sendable and no receive error cut it short.
std::optional<ComeForward> parse_request(const Received& got) {
  if (got.bytes.empty() || static_cast<unsigned char>(got.bytes[0]) != kComeForwardByte) return std::nullopt;
  std::string token = got.bytes.substr(1);
  if (got.broken || !is_sendable_activation_token(token)) return ComeForward{};
  return ComeForward{std::move(token)};
}

// Closes the accepted connections on the listener's thread. The relay sees
// the channel close when this returns.
void listener_loop(std::shared_ptr<const UniqueFd> listening, std::shared_ptr<std::atomic<bool>> stop,
                   ComeForwardChannel::Sender requests) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = -1;
    do {
      len = sizeof peer;
      c = ::accept4(listening->get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    UniqueFd conn(c);
    if (conn.valid() && peer.ss_family != AF_UNIX) conn.reset();
    if (stop->load()) break;
    if (!conn.valid()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto got = receive_request(conn.get());
    if (!got) continue;
    if (auto request = parse_request(*got)) (void)requests.try_send(std::move(*request));
  }
}

}  // namespace

ov::expected<void, IoError> check_socket_path_len(const Path& path) {
  if (path.native().size() >= kMaxSocketPath + 1)
    return ov::unexpected(IoError::other(fmt::format("the socket path is over {} bytes", kMaxSocketPath)));
  return {};
}

ov::expected<UniqueFd, IoError> connect_unix_socket(const Path& path) {
  const sockaddr_un addr = OV_TRY(socket_address(path));
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return ov::unexpected(IoError::last());
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ov::unexpected(IoError::last());
  return s;
}

bool is_sendable_activation_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxActivationToken) return false;
  for (const char c : token)
    if (!is_token_byte(static_cast<std::uint8_t>(c))) return false;
  return true;
}

ov::expected<void, IoError> send_come_forward(const Path& socket_path, std::string_view activation_token) {
  const UniqueFd s = OV_TRY(connect_unix_socket(socket_path));
  std::string request(1, static_cast<char>(kComeForwardByte));
  if (is_sendable_activation_token(activation_token)) request += activation_token;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ov::unexpected(IoError::last());
    if (n == 0) return ov::unexpected(IoError::other("the request was not sent"));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The guard

InstanceServer::InstanceServer(InstanceServer&& o) noexcept
    : receiver_(std::move(o.receiver_)),
      data_root_(std::move(o.data_root_)),
      listener_(std::exchange(o.listener_, std::nullopt)),
      setup_error_(std::move(o.setup_error_)),
      lock_(std::move(o.lock_)) {}

InstanceServer& InstanceServer::operator=(InstanceServer&& o) noexcept {
  if (this != &o) {
    stop_instance_listener();
    receiver_ = std::move(o.receiver_);
    data_root_ = std::move(o.data_root_);
    listener_ = std::exchange(o.listener_, std::nullopt);
    setup_error_ = std::move(o.setup_error_);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

InstanceServer::~InstanceServer() { stop_instance_listener(); }

void InstanceServer::stop_instance_listener() {
  auto listener = std::exchange(listener_, std::nullopt);
  if (!listener) return;
  listener->stop->store(true, std::memory_order_seq_cst);
  // Wakes the blocked accept, even when the socket's file is already gone
  // (an uninstall removes the data folder): accept then fails and the loop
  // sees the stop. The descriptor stays open until both sides drop it.
  ::shutdown(listener->socket->get(), SHUT_RDWR);
  ::unlink(listener->socket_path.c_str());
}

InstanceServer start_instance_server(const Path& data_root, LockFile lock) {
  InstanceServer server;
  server.data_root_ = data_root;
  server.lock_ = std::move(lock);
  // One slot: requests that arrive before the relay takes one add nothing.
  auto [requests, receiver] = ComeForwardChannel::make(1);
  server.receiver_ = std::move(receiver);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const Path socket_path = data_root / "launcher.sock";

  auto setup = [&]() -> ov::expected<UniqueFd, IoError> {
    const sockaddr_un addr = OV_TRY(socket_address(socket_path));
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode))
        return ov::unexpected(IoError::other("something other than a socket is at the socket path"));
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return ov::unexpected(IoError::last());
    } else if (errno != ENOENT) {
      return ov::unexpected(IoError::last());
    }
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return ov::unexpected(IoError::last());
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) != 0)
      return ov::unexpected(IoError::last());
    if (::listen(s.get(), SOMAXCONN) != 0) return ov::unexpected(IoError::last());
    if (::chmod(socket_path.c_str(), 0600) != 0) {
      IoError e = IoError::last();
      ::unlink(socket_path.c_str());
      return ov::unexpected(e);
    }
    return s;
  };
  auto listening = setup();
  std::shared_ptr<const UniqueFd> socket;
  if (!listening) {
    server.setup_error_ = listening.error().text();
    return server;
  }
  try {
    socket = std::make_shared<const UniqueFd>(std::move(*listening));
    std::thread(listener_loop, socket, stop, std::move(requests)).detach();
  } catch (const std::system_error& e) {
    ::unlink(socket_path.c_str());
    server.setup_error_ = IoError::from(e.code()).text();
    return server;
  }
  server.listener_ = InstanceServer::Listener{socket_path, stop, std::move(socket)};
  return server;
}

}  // namespace ov
