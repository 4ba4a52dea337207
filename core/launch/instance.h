// The single-instance guard: the locked "launcher.lock" and the
// "launcher.sock" listener through which a second launcher asks the running
// one to bring its window forward.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/expected.h"
#include "base/io_error.h"
#include "base/path.h"
#include "base/posix_io.h"

namespace ov {

// "launcher.lock", opened read-write (created 0o600, never through a link).
// Locking it is start-up's: these two do the flock.
struct LockFile {
  UniqueFd fd;
  // Exclusive, non-blocking: false when another process holds it.
  ov::expected<bool, IoError> try_lock();
  // Exclusive, waiting.
  ov::expected<void, IoError> lock();
};

ov::expected<LockFile, IoError> open_lock_file(const Path& data_root);

// One come-forward request, as the listener hands it to start-up's relay.
struct ComeForward {};

// A channel of one slot: offers never wait, and a request arriving while one
// is unread is dropped.
using ComeForwardChannel = Channel<ComeForward>;

// Receiving end handed to start-up's relay thread.
class ComeForwardReceiver {
 public:
  explicit ComeForwardReceiver(ComeForwardChannel::Receiver receiver) : receiver_(std::move(receiver)) {}
  // True for a request, false once the listener is gone and nothing is pending.
  bool recv() { return receiver_.recv().has_value(); }
  // Like recv but gives up after the timeout (nothing: timed out).
  std::optional<bool> recv_for(std::chrono::milliseconds timeout) {
    auto got = receiver_.recv_for(timeout);
    if (std::holds_alternative<TimedOut>(got)) return std::nullopt;
    return std::holds_alternative<ComeForward>(got);
  }

 private:
  ComeForwardChannel::Receiver receiver_;
};

constexpr unsigned char kComeForwardByte = 0xF0;

class InstanceServer {
 public:
  InstanceServer(InstanceServer&&) noexcept;
  InstanceServer& operator=(InstanceServer&&) noexcept;
  // Stops the listener, then closes the lock file (releasing the lock).
  ~InstanceServer();

  // Taken out once by start-up for the relay; nothing afterwards.
  std::optional<ComeForwardReceiver> take_receiver() {
    auto receiver = std::exchange(receiver_, std::nullopt);
    if (!receiver) return std::nullopt;
    return ComeForwardReceiver(std::move(*receiver));
  }
  const Path& data_root() const { return data_root_; }
  const std::optional<std::string>& setup_error() const { return setup_error_; }
  bool listening() const { return listener_.has_value(); }
  void stop_instance_listener();

 private:
  friend InstanceServer start_instance_server(const Path& data_root, LockFile lock);
  InstanceServer() = default;
  struct Listener {
    Path socket_path;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<const UniqueFd> socket;  // shared with the listener's thread
  };
  std::optional<ComeForwardChannel::Receiver> receiver_;  // until taken
  Path data_root_;
  std::optional<Listener> listener_;
  std::optional<std::string> setup_error_;
  LockFile lock_;
};

InstanceServer start_instance_server(const Path& data_root, LockFile lock);

// Refuses socket paths of 104 bytes or more (sun_path holds 103 and a NUL).
ov::expected<void, IoError> check_socket_path_len(const Path& path);
ov::expected<UniqueFd, IoError> connect_unix_socket(const Path& path);
// Start-up's come-forward client: connect and send the one request byte.
ov::expected<void, IoError> send_come_forward(const Path& socket_path);

}  // namespace ov
