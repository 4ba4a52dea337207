// The game's web panel: one request per panel thread, the server status and
// the news feed read from its answers, and the cleaning of every panel text.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/expected.h"
#include "base/io_error.h"
#include "base/json.h"
#include "config/build_config.h"
#include "manifest/manifest.h"

namespace ov {

// What one panel request may take. The engine fills it once per fetch.
struct PanelLimits {
  std::uint64_t max_bytes = 262144;                                   // the news answer's limit
  std::chrono::nanoseconds first_timeout = std::chrono::seconds(3);   // connect
  std::chrono::nanoseconds second_timeout = std::chrono::seconds(5);  // each read/write, and the response head
  std::chrono::nanoseconds deadline = std::chrono::seconds(10);       // tested before each body read
};

struct PanelBody {
  std::string body;  // at most the call's byte limit
  bool cut = false;  // the answer held more than the limit
};

struct PanelError {
  enum class Kind { InvalidAddress, TimedOut, Status, Unreachable, BadAnswer, TooLarge, Ended };
  Kind kind = Kind::BadAnswer;
  std::uint16_t status = 0;  // Status
  std::string message;       // Unreachable (already cleaned to 200 characters)

  static PanelError of(Kind k) { return PanelError{k, 0, {}}; }
  static PanelError bad_status(std::uint16_t s) { return PanelError{Kind::Status, s, {}}; }
  // Cleans the text with sanitize_text(…, 200).
  static PanelError unreachable(std::string_view text);

  std::string text() const;
  bool operator==(const PanelError&) const = default;
};

// How the panel named by a manifest is trusted: pinned to its panel_pin
// when that decodes as 32 bytes, else through the built-in roots.
HostTrust panel_trust(const Endpoints& endpoints);

// One GET of base_url's path + "/" + endpoint (query and fragment dropped)
// through an agent of its own, the body read up to max_bytes + 1 bytes.
ov::expected<PanelBody, PanelError> panel_get(std::string_view base_url, std::string_view endpoint,
                                              const HostTrust& trust, const PanelLimits& limits,
                                              std::uint64_t max_bytes);

// A failed read or connection: would-block and timed-out kinds are TimedOut,
// anything else Unreachable with the error's cleaned text.
PanelError panel_error_from_io(const IoError& error);

// Drops control characters (but TAB and LF), zero-width and bidirectional
// controls and U+FEFF; cuts to max_chars characters with U+2026 as the last;
// trims white space at both ends (after the cut).
std::string sanitize_text(std::string_view text, std::size_t max_chars);

// ---- Server status ----------------------------------------------------------

struct PanelStatus {
  std::uint32_t players = 0;  // 0..1,000,000
  bool offline = false;       // not all three servers up
  bool operator==(const PanelStatus&) const = default;
};

struct ServerStatus {
  enum class Kind { Online, Offline, Maintenance, Unavailable };
  Kind kind = Kind::Unavailable;
  std::uint32_t players = 0;  // Online, Offline
  std::string message;        // Maintenance

  static ServerStatus online(std::uint32_t p) { return {Kind::Online, p, {}}; }
  static ServerStatus offline(std::uint32_t p) { return {Kind::Offline, p, {}}; }
  static ServerStatus maintenance(std::string m) { return {Kind::Maintenance, 0, std::move(m)}; }
  static ServerStatus unavailable() { return {Kind::Unavailable, 0, {}}; }

  // `Online { players: 12 }`, `Maintenance { message: "…" }`, `Unavailable`.
  std::string debug_text() const;
  bool operator==(const ServerStatus&) const = default;
};

// Reads an "api/server-status" answer (a cut answer is BadAnswer).
ov::expected<PanelStatus, PanelError> parse_server_status(const PanelBody& answer);

// Maintenance announced by the manifest wins over any panel result.
ServerStatus make_server_status(const std::optional<PanelStatus>& panel,
                                const std::optional<StatusOverride>& override_);

// ---- News ----------------------------------------------------------------

struct NewsPost {
  std::string title;       // at most 120 characters
  std::string content;     // 4000
  std::string author;      // 40
  std::string created_at;  // 32, not interpreted
  bool operator==(const NewsPost&) const = default;
};

// Reads an "api/news" answer leniently: the first 20 posts count, and a cut
// answer keeps the complete posts that came before the cut.
ov::expected<std::vector<NewsPost>, PanelError> parse_news(const PanelBody& answer);

// A string cleaned at the limit, a number as decimal text, anything else empty.
std::string json_display_text(const std::optional<json::Value>& value, std::size_t limit);

// ---- The one-message channel between a panel thread and its waiter ----------

// Carries one result of type V or a PanelError. The waiter sees a silent
// sender as TimedOut and a sender gone without a message as Ended, so both
// fold into the same PanelError it logs.
template <typename V>
class PanelChannel {
 public:
  using Message = ov::expected<V, PanelError>;

 private:
  using Inner = Channel<Message>;

 public:
  // Move-only: a panel thread has one sender and sends one message.
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Never blocks; a message nobody waits for any more is simply dropped.
    // The first message is the answer: the sender lets go of the channel
    // with it, so anything sent after is dropped too.
    void send(Message message) {
      inner_.try_send(std::move(message));
      inner_.reset();
    }

   private:
    friend class PanelChannel;
    explicit Sender(typename Inner::Sender inner) : inner_(std::move(inner)) {}
    typename Inner::Sender inner_;
  };

  class Receiver {
   public:
    Receiver() = default;
    // The message; TimedOut when none came in time; Ended when the sender
    // went away without sending.
    Message wait_for(std::chrono::nanoseconds timeout) {
      auto got = inner_.recv_for(timeout);
      if (auto* message = std::get_if<Message>(&got)) return std::move(*message);
      if (std::holds_alternative<TimedOut>(got)) return ov::unexpected(PanelError::of(PanelError::Kind::TimedOut));
      return ov::unexpected(PanelError::of(PanelError::Kind::Ended));
    }

   private:
    friend class PanelChannel;
    explicit Receiver(typename Inner::Receiver inner) : inner_(std::move(inner)) {}
    typename Inner::Receiver inner_;
  };

  static std::pair<Sender, Receiver> make() {
    // Room for the one message, so sending never waits.
    auto [sender, receiver] = Inner::make(1);
    return {Sender(std::move(sender)), Receiver(std::move(receiver))};
  }
};

using StatusChannel = PanelChannel<PanelStatus>;
using NewsChannel = PanelChannel<std::vector<NewsPost>>;

// The bodies of the status and news threads: one request each, exactly one
// message sent.
void fetch_server_status(StatusChannel::Sender sender, std::string base_url, PanelLimits limits, HostTrust trust);
void fetch_news(NewsChannel::Sender sender, std::string base_url, PanelLimits limits, HostTrust trust);

}  // namespace ov
