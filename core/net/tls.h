// HTTPS agents: one configured HTTP/1.1 client over TLS with its own pool of
// idle connections, trusting its host either by a pinned P-256 key or by the
// root certificates built into the program (never the system store).
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "config/build_config.h"

namespace ov {

// The three time-outs of an agent, always in this order.
struct AgentTimeouts {
  std::chrono::nanoseconds connect{};   // each TCP connection
  std::chrono::nanoseconds io{};        // every single read or write (and the whole TLS handshake)
  std::chrono::nanoseconds response{};  // the response head, counted from the sent request
  bool operator==(const AgentTimeouts&) const = default;
};

enum class TimeoutPhase { Connect, Handshake, Read, Write, ResponseHead };

// Why a request or a body read failed.
struct HttpError {
  enum class Kind {
    Io,       // the connection failed: reset, closed, refused, a TLS failure
    Timeout,  // one of the agent's time-outs ran out (`phase`)
    Scheme,   // the URL is not https: nothing was sent
    Other,    // name resolution, a malformed answer, anything else of the client
  };
  Kind kind = Kind::Other;
  TimeoutPhase phase = TimeoutPhase::Connect;  // Timeout only
  bool tls = false;                            // Io: the failure is the TLS layer's (verifier refusals included)
  bool unexpected_eof = false;                 // Io: the peer closed without finishing (no TLS close_notify,
                                               // or the body shorter than announced)
  int os_code = 0;                             // Io: errno when the failure has one
  std::string message;                         // the client's own text (for TLS: the TLS failure's text)

  std::string text() const;
  bool operator==(const HttpError&) const = default;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// An answer whose head has arrived. The body is pulled with read(); dropping
// the response before the end of the body closes its connection, a response
// read to its end hands the connection back to the agent's pool.
class HttpResponse {
 public:
  HttpResponse();
  ~HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;

  std::uint16_t status() const;
  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<HttpHeader>& headers() const;

  // Up to buf.size() body bytes; 0 at the end of the body. Each call that has
  // to wait is bounded by the agent's I/O time-out.
  ov::expected<std::size_t, HttpError> read(std::span<std::uint8_t> buf);
  // Waits until `until` at most for body bytes, the body's end or a failure,
  // any of which the next read() then gives at once; false when none came by
  // then. Time waited here counts towards that read's I/O time-out.
  bool wait_for_body(std::chrono::steady_clock::time_point until);

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A shared handle: copies share the configuration and the connection pool,
// and may be used from several threads at once.
class HttpAgent {
 public:
  HttpAgent();  // an empty handle; get() on it fails
  // GET with the agent's own headers (user agent "ovclient-launcher",
  // accept "*/*") and the caller's extra ones. Redirects are not followed and
  // every status comes back as a response.
  ov::expected<HttpResponse, HttpError> get(std::string_view url, std::span<const HttpHeader> headers = {}) const;

  const AgentTimeouts& timeouts() const;
  const HostTrust& trust() const;
  explicit operator bool() const { return impl_ != nullptr; }
  // True when both handles are copies of one agent (one pool).
  bool same_agent(const HttpAgent& other) const { return impl_ == other.impl_; }
  // Idle connections currently kept in the pool.
  std::size_t idle_connections() const;

  struct Impl;
  explicit HttpAgent(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// The TLS client's refusal of the configuration, as text for the caller to wrap.
struct TlsSetupError {
  std::string text;
  bool operator==(const TlsSetupError&) const = default;
};

ov::expected<HttpAgent, TlsSetupError> build_agent(const HostTrust& trust, const AgentTimeouts& timeouts);

// For tests: a built-in-roots agent whose root set is the given PEM
// certificates instead of the program's own.
ov::expected<HttpAgent, TlsSetupError> build_agent_with_roots(std::string_view roots_pem,
                                                              const AgentTimeouts& timeouts);

// --- trust checks, usable without a connection ---

using Pin = Bytes32;

// Why a pinned host's certificate is refused.
inline constexpr std::string_view kPinNotP256 = "a pinned host must have a P-256 key";
inline constexpr std::string_view kPinMismatch = "the host's key doesn't match the pin";

// The pinned check of a DER end-entity certificate: nothing when accepted,
// else one of the two texts above.
std::optional<std::string_view> check_pinned_certificate(std::span<const std::uint8_t> cert_der, const Pin& pin);

// The SHA-256 of the 65-byte uncompressed point of a P-256 certificate's key,
// or nothing when the certificate carries no such key.
std::optional<Pin> pin_of_certificate(std::span<const std::uint8_t> cert_der);

// How many root certificates the program carries.
std::size_t built_in_root_count();

}  // namespace ov
