// A loopback HTTPS/1.1 server for tests, on OpenSSL. Each instance listens on
// 127.0.0.1 with a port of its own and answers every connection on a thread
// of its own (keep-alive included). What it answers comes from a handler,
// from per-path scripts, or from a folder of files (with byte ranges).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_certs.h"

namespace ov::test {

struct Request {
  std::string method;
  std::string target;  // as sent, e.g. "/files/a.bin"
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
};

struct Reply {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Serve the body from this file instead (large bodies are streamed).
  std::optional<std::filesystem::path> body_file;
  // Answer a "Range: bytes=a-" / "bytes=a-b" request with 206 and Content-Range
  // (416 when it can't be met); otherwise the range header is ignored.
  bool ranges = false;
  bool content_length = true;  // send Content-Length (else close-delimited)
  std::chrono::milliseconds pause_before_head{0};
  // Pause once after this many body bytes.
  std::optional<std::uint64_t> pause_at;
  std::chrono::milliseconds pause_for{0};
  // Send the body in pieces of at most this many bytes, this long apart.
  std::optional<std::uint64_t> piece_size;
  std::chrono::milliseconds piece_gap{0};
  // Stop after this many body bytes and close the connection.
  std::optional<std::uint64_t> cut_after;
  bool close_notify = true;  // send the TLS closing alert when this reply closes the connection
  bool close = false;        // close the connection after this reply
  bool refuse = false;       // close the connection at once without any answer (no close_notify)

  static Reply with_status(std::uint16_t status, std::string body = {});
};

using Handler = std::function<Reply(const Request&)>;

class HttpsServer {
 public:
  explicit HttpsServer(TestCert cert = make_cert(CertKind::P256));
  // Listening on ::1 instead (throws std::runtime_error when the system has
  // no IPv6 loopback), and on a fixed port when `port` is not 0 (throws when
  // it is taken).
  HttpsServer(TestCert cert, bool ipv6_loopback, std::uint16_t port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers every request (scripts are consulted first).
  void set_handler(Handler handler);
  // Answers each request for `path` (the target without query) with the next
  // reply of the list; the last one repeats.
  void script(std::string path, std::vector<Reply> replies);
  // Serves the files under root at "/<relative path>" with byte ranges, 404
  // for anything else: a path with an empty, "." or ".." part never reaches
  // outside root. Used when no script matches and no handler is set.
  void serve_folder(std::filesystem::path root);
  // Refused connections are closed right after the TCP accept.
  void set_refusing(bool refusing);

  std::uint16_t port() const { return port_; }
  std::string base_url() const;                  // "https://127.0.0.1:<port>" (or "https://[::1]:<port>")
  std::string url(std::string_view path) const;  // base_url() + "/" + path

  std::size_t connections() const { return connections_.load(); }
  std::size_t requests() const;
  std::size_t requests(std::string_view path) const;
  std::vector<Request> request_log() const;
  const TestCert& cert() const { return cert_; }

  void stop();

 private:
  struct Impl;
  void accept_loop();
  void serve_connection(int fd);
  // A thread's last step: stop() waits for every thread to get here.
  void finished();
  Reply answer(const Request& req);

  TestCert cert_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool ipv6_ = false;
  std::atomic<std::size_t> connections_{0};
};

}  // namespace ov::test
