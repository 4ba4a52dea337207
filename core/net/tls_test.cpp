/*
 * Exercises the HTTPS agent end to end against in-process test servers on loopback, apart from one
 * test that hands certificates straight to the pin checks. A typical test scripts replies on a
 * server, builds an agent that trusts it by pin or by a given root set, calls get() and drains the
 * body. It then checks the response or error, often together with the server's own counts of
 * connections and requests, which show what reached the wire. Body draining matters beyond the
 * text: a connection returns to the agent's pool only once its response is read to the end.
 */
#include "net/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/posix_io.h"
#include "https_server.h"
#include "test_certs.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::CertKind;
using test::HttpsServer;
using test::Reply;

// The values stand in the order connect, I/O, response head. Tests about time-outs pass their own
// set instead.
AgentTimeouts quick() { return {2s, 2s, 2s}; }

HttpAgent pinned_agent(const Pin& pin, AgentTimeouts t = quick()) {
  auto a = build_agent(HostTrust::pinned(pin), t);
  EXPECT_TRUE(a.has_value());
  return *a;
}

// Collects the body until read() gives 0. A failed read is recorded as a test failure and ends the
// loop with the bytes gathered so far, so tests that expect a read error run their own loop
// instead.
std::string read_all(HttpResponse& r) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Sets environment variables for one scope.
class EnvScope {
 public:
  void set(const char* name, const std::string& value) {
    // The old value is copied into saved_ before setenv runs, because setenv may invalidate the
    // pointer getenv returned. A null pointer means the variable was unset and is kept as nullopt,
    // distinct from an empty string.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  // Restores in reverse order so that a name set twice ends at its first saved value. For a
  // variable that was unset, then set to "1" and "2", saved_ holds nullopt and "1"; going
  // backwards writes "1" and then unsets it.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One row of the refusal matrix: the certificate the server presents, which digest the agent is
// given as its pin, and the refusal text expected.
struct PinCase {
  const char* name;
  CertKind served;
  enum { OwnPin, OtherKeyPin, WholeSpkiPin } pin;
  const char* refusal;  // null: accepted
};

// Each row gets a fresh server and agent, so no pooled connection carries a verdict over to the
// next. The RSA, P-384 and compressed rows expect the key-type text even though the pin is wrong
// too: the kind of key is judged before the digest is compared.
TEST(PinnedTrust, RefusalMatrix) {
  const PinCase cases[] = {
      {"matching P-256 key", CertKind::P256, PinCase::OwnPin, nullptr},
      {"expired, self-signed, for another name, matching", CertKind::ExpiredOther, PinCase::OwnPin, nullptr},
      {"RSA key", CertKind::Rsa, PinCase::OtherKeyPin, "a pinned host must have a P-256 key"},
      {"P-384 key", CertKind::P384, PinCase::OtherKeyPin, "a pinned host must have a P-256 key"},
      {"compressed P-256 point", CertKind::P256Compressed, PinCase::OtherKeyPin, "a pinned host must have a P-256 key"},
      {"another P-256 key", CertKind::P256, PinCase::OtherKeyPin, "the host's key doesn't match the pin"},
      {"a chain under a root, wrong key", CertKind::UnderTestRoot, PinCase::OtherKeyPin,
       "the host's key doesn't match the pin"},
      {"pin over the whole key info", CertKind::P256, PinCase::WholeSpkiPin, "the host's key doesn't match the pin"},
  };
  // Made once and never served. The "another P-256 key" row serves a second certificate of the
  // same kind, so it relies on make_cert producing a different key on each call.
  const auto other = test::make_cert(CertKind::P256);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(test::make_cert(c.served));
    server.script("/doc", {Reply::with_status(200, "hello")});
    Pin pin = c.pin == PinCase::OwnPin        ? server.cert().pin
              : c.pin == PinCase::OtherKeyPin ? other.pin
                                              : server.cert().spki_sha256;
    auto agent = pinned_agent(pin);
    auto r = agent.get(server.url("doc"));
    if (!c.refusal) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->status(), 200);
      EXPECT_EQ(read_all(*r), "hello");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::Io);
    EXPECT_TRUE(r.error().tls);
    EXPECT_EQ(r.error().message, std::string("unexpected error: ") + c.refusal);
    // The refusal ends the handshake, so the GET must never have reached the server.
    EXPECT_EQ(server.requests(), 0u);
  }
}

TEST(PinnedTrust, CertificateCheckWithoutConnection) {
  auto p256 = test::make_cert(CertKind::P256);
  EXPECT_EQ(check_pinned_certificate(p256.cert_der, p256.pin), std::nullopt);
  EXPECT_EQ(pin_of_certificate(p256.cert_der), std::optional<Pin>(p256.pin));
  // The whole-key-info digest is a different value and never matches.
  EXPECT_NE(p256.pin, p256.spki_sha256);
  EXPECT_EQ(check_pinned_certificate(p256.cert_der, p256.spki_sha256), kPinMismatch);
  // Bytes that are no certificate get the same answer as a wrong key type; there is no separate
  // parse error.
  const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(check_pinned_certificate(junk, p256.pin), kPinNotP256);
  auto compressed = test::make_cert(CertKind::P256Compressed);
  // Guards the fixture: a P-256 key info has 26 bytes ahead of the point, so a 33-byte compressed
  // point gives 59, where the 65-byte form would give 91. Without this check, the refusal below
  // might not be about compression.
  EXPECT_EQ(compressed.spki_der.size(), 59u);
  EXPECT_EQ(check_pinned_certificate(compressed.cert_der, p256.pin), kPinNotP256);
  EXPECT_EQ(pin_of_certificate(compressed.cert_der), std::nullopt);
}

TEST(BuiltInRoots, CarriesMozillaSetAndIgnoresSystemStoreVariables) {
  // A lower bound, so the root set may change without touching the test as long as more than 100
  // remain.
  EXPECT_GT(built_in_root_count(), 100u);

  HttpsServer server(test::make_cert(CertKind::UnderTestRoot));
  server.script("/doc", {Reply::with_status(200, "ok")});

  // The same chain is good when its root is in the agent's own set…
  auto with_root = build_agent_with_roots(test::test_root_pem(), quick());
  ASSERT_TRUE(with_root.has_value());
  auto ok = with_root->get(server.url("doc"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->status(), 200);

  // …but pointing OpenSSL's variables at that root does not make it trusted.
  auto dir = std::filesystem::temp_directory_path() / ("ov-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the variables point at it.
  std::ofstream(dir / "root.pem") << test::test_root_pem();
  EnvScope env;
  env.set("SSL_CERT_FILE", (dir / "root.pem").string());
  env.set("SSL_CERT_DIR", dir.string());
  env.set("CURL_CA_BUNDLE", (dir / "root.pem").string());
  // Built only after the variables are set, so they would be noticed whether they were read at
  // build time or during the request.
  auto agent = build_agent(HostTrust::built_in_roots(), quick());
  ASSERT_TRUE(agent.has_value());
  auto r = agent->get(server.url("doc"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tls) << r.error().text();
  std::filesystem::remove_all(dir);
}

TEST(BuiltInRoots, RefusesExpiredCertificateForAnotherName) {
  HttpsServer server(test::make_cert(CertKind::ExpiredOther));
  // Puts the server's own certificate among the roots, so the refusal can't come merely from its
  // absence there. The pinned matrix accepts this same kind of certificate, since a pin looks at
  // the key alone.
  auto agent = build_agent_with_roots(test::test_root_pem() + server.cert().cert_pem, quick());
  ASSERT_TRUE(agent.has_value());
  auto r = agent->get(server.url("doc"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().tls) << r.error().text();
}

TEST(Agent, Ipv6LiteralIsTheServerName) {
  // Held by pointer so that the server can be constructed inside the try block and still outlive
  // it. A constructor that throws runtime_error is taken as a machine without ::1, and the test is
  // skipped.
  std::unique_ptr<HttpsServer> server;
  try {
    server = std::make_unique<HttpsServer>(test::make_cert(CertKind::UnderTestRoot), true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  server->script("/doc", {Reply::with_status(200, "six")});
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(server->base_url().rfind("https://[::1]:", 0), 0u);
  // The certificate names the address ::1, so the root-checked agent accepts
  // it only when the bracketed literal became an IP server name.
  auto agent = build_agent_with_roots(test::test_root_pem(), quick());
  ASSERT_TRUE(agent.has_value());
  auto r = agent->get(server->url("doc"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(read_all(*r), "six");
}

TEST(TestServer, FixedPort) {
  HttpsServer first;
  std::uint16_t port = first.port();
  // The port is still held by the first server, so a second one must fail loudly instead of
  // landing on another port. Only after stop() can the port be bound again.
  EXPECT_THROW(HttpsServer(test::make_cert(CertKind::P256), false, port), std::runtime_error);
  first.stop();
  HttpsServer again(test::make_cert(CertKind::P256), false, port);
  again.script("/doc", {Reply::with_status(200, "same port")});
  // The agent is a temporary and is gone after this statement, so the response must be readable
  // without any handle to its agent.
  auto r = pinned_agent(again.cert().pin).get("https://127.0.0.1:" + std::to_string(port) + "/doc");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(read_all(*r), "same port");
}

TEST(Agent, ProxyVariablesHaveNoEffect) {
  HttpsServer server;
  server.script("/doc", {Reply::with_status(200, "direct")});
  EnvScope env;
  // A proxy that would refuse every connection, under every spelling.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    env.set(name, "http://127.0.0.1:9");
  env.set("NO_PROXY", "example.invalid");
  env.set("no_proxy", "example.invalid");
  auto agent = pinned_agent(server.cert().pin);
  auto r = agent.get(server.url("doc"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(read_all(*r), "direct");
  // A count of one on the server shows that the request came to it directly.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(Agent, HttpUrlIsRefusedWithoutConnecting) {
  HttpsServer server;
  auto agent = pinned_agent(server.cert().pin);
  // Both URLs name the port of a running server, so a connection attempt would show up in the
  // count checked after the loop.
  for (std::string url : {"http://127.0.0.1:" + std::to_string(server.port()) + "/doc",
                          "ftp://127.0.0.1:" + std::to_string(server.port()) + "/doc"}) {
    auto r = agent.get(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::Scheme);
    EXPECT_NE(r.error().text().find(url), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(server.connections(), 0u);

  // The scheme is right but the host is empty; this fails with its own text, not as a scheme
  // error.
  auto no_host = agent.get("https://:8443/doc");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().text(), "the host name is not valid");
}

TEST(Agent, EveryStatusComesBackAsResponse) {
  HttpsServer server;
  Reply redirect = Reply::with_status(302, "moved");
  // The target is on the same server, so a followed redirect would be counted under /elsewhere and
  // would raise the total above three.
  redirect.headers.emplace_back("Location", server.url("elsewhere"));
  server.script("/302", {redirect});
  server.script("/404", {Reply::with_status(404, "missing")});
  server.script("/503", {Reply::with_status(503, "busy")});
  auto agent = pinned_agent(server.cert().pin);
  // Only the first element spells out std::tuple; the list's element type is deduced from it and
  // the other two braced lists convert to it.
  for (auto [path, status, body] : {std::tuple{"302", 302, "moved"}, {"404", 404, "missing"}, {"503", 503, "busy"}}) {
    SCOPED_TRACE(path);
    auto r = agent.get(server.url(path));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status(), status);
    EXPECT_EQ(read_all(*r), body);
  }
  EXPECT_EQ(server.requests("/elsewhere"), 0u);
  EXPECT_EQ(server.requests(), 3u);
}

TEST(Agent, SendsItsHeadersAndTheCallersOnes) {
  HttpsServer server;
  server.script("/doc", {Reply::with_status(200, "x")});
  auto agent = pinned_agent(server.cert().pin);
  HttpHeader extra[] = {{"Accept-Encoding", "identity"}, {"Range", "bytes=5-"}};
  auto r = agent.get(server.url("doc"), extra);
  ASSERT_TRUE(r.has_value());
  read_all(*r);
  auto log = server.request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("User-Agent"), "ovclient-launcher");
  EXPECT_EQ(log[0].header("Accept"), "*/*");
  EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(log[0].header("Range"), "bytes=5-");
}

TEST(Agent, ResponseHeadIsLimitedTo64KiB) {
  HttpsServer server;
  Reply fits = Reply::with_status(200, "ok");
  // 60 KiB of filler leaves about 4 KiB for the status line and other headers, so this head stays
  // under 65536 bytes. The extra 8 KiB in too_big makes 69632 bytes of filler alone, which is over
  // the limit.
  fits.headers.emplace_back("X-Filler", std::string(60 * 1024, 'f'));
  Reply too_big = fits;
  too_big.headers.emplace_back("X-More", std::string(8 * 1024, 'm'));
  server.script("/fits", {fits});
  server.script("/big", {too_big});
  auto agent = pinned_agent(server.cert().pin);
  auto ok = agent.get(server.url("fits"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->header("x-filler")->size(), 60u * 1024);
  auto r = agent.get(server.url("big"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the response head is larger than 64 KiB");
}

TEST(Agent, ReusesOneConnectionForRequestsReadToTheEnd) {
  HttpsServer server;
  server.script("/a", {Reply::with_status(200, std::string(300000, 'a'))});
  server.script("/b", {Reply::with_status(200, "b")});
  auto agent = pinned_agent(server.cert().pin);
  for (const char* path : {"a", "b", "a"}) {
    auto r = agent.get(server.url(path));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Draining is what makes reuse possible: an undrained response would close its connection when
    // dropped, and the next get() would have to open another.
    read_all(*r);
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(agent.idle_connections(), 1u);

  // Copies of the handle share the pool.
  HttpAgent copy = agent;
  auto r = copy.get(server.url("b"));
  ASSERT_TRUE(r.has_value());
  read_all(*r);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(Agent, ConcurrentRequestsOnOneAgent) {
  HttpsServer server;
  std::string body(200000, 'z');
  server.script("/doc", {Reply::with_status(200, body)});
  auto agent = pinned_agent(server.cert().pin);
  // The threads capture the locals by reference, so they must be joined before the counter is read
  // and before the scope ends. Four threads with three requests each make the 12 good answers
  // expected.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        auto r = agent.get(server.url("doc"));
        if (r && r->status() == 200 && read_all(*r) == body) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
  EXPECT_LE(server.connections(), 4u);
  // Four threads may have had a connection each, yet no more than three may stay idle in the pool.
  EXPECT_LE(agent.idle_connections(), 3u);
}

TEST(Agent, TimeOuts) {
  HttpsServer server;
  Reply late_head;
  late_head.body = "late";
  late_head.pause_before_head = 3s;
  server.script("/late-head", {late_head});
  Reply slow_body;
  slow_body.body = std::string(1000, 'x');
  slow_body.pause_at = 10;
  slow_body.pause_for = 3s;
  server.script("/slow-body", {slow_body});
  // Each agent has just one limit shorter than the server's 3 s pause: 300 ms for the response
  // head here, 300 ms for a single read in the next one. The reported phase therefore tells which
  // limit ran out.
  auto head_agent = pinned_agent(server.cert().pin, {2s, 5s, 300ms});
  auto agent = pinned_agent(server.cert().pin, {2s, 300ms, 5s});

  auto t0 = std::chrono::steady_clock::now();
  auto r = head_agent.get(server.url("late-head"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(r.error().phase, TimeoutPhase::ResponseHead);
  // Under the 3 s pause, which shows that the call gave up and didn't wait for the late head.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The single-read limit applies while the head is awaited too.
  r = agent.get(server.url("late-head"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().phase, TimeoutPhase::Read);

  auto body = agent.get(server.url("slow-body"));
  ASSERT_TRUE(body.has_value()) << body.error().text();
  std::uint8_t buf[4096];
  std::size_t got = 0;
  t0 = std::chrono::steady_clock::now();
  ov::expected<std::size_t, HttpError> n = 0;
  // Ends on an error or on a 0 for the end of the body. The ten bytes sent before the stall must
  // still be delivered; the 300 ms limit then runs out on a later read.
  do {
    n = body->read(buf);
    if (n) got += *n;
  } while (n && *n > 0);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(n.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(n.error().phase, TimeoutPhase::Read);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Agent, StalledHandshakeIsBoundedByTheIoTimeOut) {
  // A listener that never accepts: the kernel completes the TCP handshake,
  // nobody ever answers the TLS one.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed, so sin_port is 0 and bind picks a free port. getsockname then writes the chosen port
  // back into addr for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd.get(), 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // The pin plays no part, as no certificate ever arrives to be compared with it.
  auto agent = pinned_agent(Pin{}, {2s, 300ms, 5s});
  auto t0 = std::chrono::steady_clock::now();
  auto r = agent.get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/doc");
  auto took = std::chrono::steady_clock::now() - t0;
  fd.reset();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(r.error().phase, TimeoutPhase::Handshake);
  // Well below the 2 s connect and 5 s response limits, so only the 300 ms I/O limit can explain
  // so early a return.
  EXPECT_LT(took, 1500ms);
}

TEST(Agent, ConnectionFailuresAreIoErrors) {
  HttpsServer server;
  // The server is still running here, and the failure must not be blamed on TLS. After stop()
  // nothing listens on the port, so the connect itself fails and its errno is passed through in
  // os_code.
  server.set_refusing(true);
  auto agent = pinned_agent(server.cert().pin);
  auto r = agent.get(server.url("doc"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Io);
  EXPECT_FALSE(r.error().tls);

  server.stop();
  auto closed = agent.get(server.url("doc"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, HttpError::Kind::Io);
  EXPECT_EQ(closed.error().os_code, ECONNREFUSED) << closed.error().text();
}

TEST(Agent, PeerClosingWithoutCloseNotifyIsAnUnexpectedEnd) {
  HttpsServer server;
  Reply cut;
  cut.body = std::string(5000, 'c');
  cut.content_length = false;  // the end of the body is the end of the stream
  cut.close_notify = false;
  server.script("/cut", {cut});
  // Copied after cut is filled in, so the two replies differ in close_notify alone. With no
  // announced length, that alert is the only sign that the body is complete and not cut short.
  Reply clean = cut;
  clean.close_notify = true;
  server.script("/clean", {clean});
  auto agent = pinned_agent(server.cert().pin);

  auto r = agent.get(server.url("clean"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_all(*r).size(), 5000u);

  auto c = agent.get(server.url("cut"));
  ASSERT_TRUE(c.has_value());
  std::uint8_t buf[8192];
  std::size_t got = 0;
  ov::expected<std::size_t, HttpError> n = 0;
  // All 5000 bytes are handed over before the failure shows, so a caller learns that the body was
  // cut only from the last read, not from the byte count.
  do {
    n = c->read(buf);
    if (n) got += *n;
  } while (n && *n > 0);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(got, 5000u);
  EXPECT_EQ(n.error().kind, HttpError::Kind::Io);
  EXPECT_TRUE(n.error().unexpected_eof) << n.error().text();
}

}  // namespace
}  // namespace ov
