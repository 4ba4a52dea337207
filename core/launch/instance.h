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
#include <string_view>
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

// The request on the socket: the byte 0xF0, then, from a launcher the
// desktop started with an activation token (XDG_ACTIVATION_TOKEN), that
// token's bytes up to the end of the stream. A lone 0xF0 is a request
// without a token, so launchers that know nothing of tokens still
// understand each other.
constexpr unsigned char kComeForwardByte = 0xF0;

// The longest token carried. Tokens the desktops hand out are a few dozen
// bytes; one longer than this, or with a byte outside printable ASCII (0x20
// to 0x7E), is not sent, and one received so is dropped: the request then
// counts as one without a token, which raises the window wherever the
// window system lets a program raise itself.
constexpr std::size_t kMaxActivationToken = 255;

// How long the listener waits for one connection's whole request, however
// it trickles in. A peer still sending then is served with what it sent.
constexpr std::chrono::milliseconds kRequestLimit{200};

// Whether a token can be carried: 1 to 255 bytes of printable ASCII.
bool is_sendable_activation_token(std::string_view token);

// One come-forward request, as the listener hands it to start-up's relay.
struct ComeForward {
  std::optional<std::string> activation_token;  // sendable when present
  bool operator==(const ComeForward&) const = default;
};

// A channel of one slot: offers never wait, and a request arriving while one
// is unread is dropped.
using ComeForwardChannel = Channel<ComeForward>;

// Receiving end handed to start-up's relay thread.
class ComeForwardReceiver {
 public:
  explicit ComeForwardReceiver(ComeForwardChannel::Receiver receiver) : receiver_(std::move(receiver)) {}
  // A request; nothing once the listener is gone and nothing is pending.
  std::optional<ComeForward> recv() { return receiver_.recv(); }
  // Like recv but gives up after the timeout.
  std::variant<ComeForward, TimedOut, Closed> recv_for(std::chrono::milliseconds timeout) {
    return receiver_.recv_for(timeout);
  }

 private:
  ComeForwardChannel::Receiver receiver_;
};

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
// Start-up's come-forward client: connect and send the request byte,
// followed by the activation token when it is sendable (an empty or
// unsendable one is left out).
ov::expected<void, IoError> send_come_forward(const Path& socket_path, std::string_view activation_token = {});

}  // namespace ov
