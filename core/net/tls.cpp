/*
 * Fetches https URLs with curl and OpenSSL, trusting either a set of root certificates or one
 * pinned P-256 key. An agent keeps used slots idle by host; a request takes one or makes a new
 * one, and pump drives it until the response head is in. The response then owns the slot and
 * drives the same transfer further as the body is read, and its destructor hands the slot back.
 * curl's callbacks write into the slot's Conn, which the waiting code checks after each step.
 * Time-outs are worked out here, phase by phase, from instants the callbacks note.
 */
#include "net/tls.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/hash.h"
#include "base/url.h"

namespace ov {

extern const char kBuiltInRootsPem[];
extern const std::size_t kBuiltInRootCount;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 128 * 1024;
// Counted over every head of one request, interim answers included. The message in curl_failure
// spells out 64 KiB and must change with it.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kIdlePerHost = 3;
constexpr std::size_t kIdleTotal = 10;
// Used twice: take drops slots idle for longer, and curl is told the same age, so the two agree on
// what is too old to reuse.
constexpr auto kIdleMax = std::chrono::seconds(15);
constexpr std::string_view kUserAgent = "ovclient-launcher";

// Forward-secret AEAD suites only, and the three groups, in order of preference.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

// The DER prefix of a SubjectPublicKeyInfo holding a P-256 key: the
// id-ecPublicKey and prime256v1 identifiers and a 66-byte bit string with no
// padding bits.
constexpr std::uint8_t kP256SpkiPrefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                              0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                              0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

std::once_flag g_curl_once;
bool g_curl_ok = false;

void init_curl() {
  std::call_once(g_curl_once, [] { g_curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_error_text() {
  // OpenSSL's error queue is per thread. The oldest entry gives the text and the rest are cleared,
  // so a later failure on this thread does not report a stale cause.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Parses every certificate of a PEM text.
ov::expected<std::vector<X509Ptr>, std::string> parse_pem_certs(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return ov::unexpected(openssl_error_text());
  for (;;) {
    // A null comes back both at the end and at a block that cannot be read, so reading stops there
    // and the certificates before it are kept. Only a text that yields none is an error.
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  BIO_free(bio);
  if (out.empty()) return ov::unexpected(std::string("no root certificate could be read"));
  return out;
}

// The built-in anchors, parsed once; each agent builds its own store of them.
// Never destroyed: a panel thread may still be adding them to its store while
// the exit handlers run.
const std::vector<X509Ptr>* built_in_roots(std::string* error) {
  static std::once_flag once;
  static std::vector<X509Ptr>& roots = *new std::vector<X509Ptr>;
  static std::string& failure = *new std::string;
  // The outcome of the one parse stays for good: empty roots mean it failed, and later calls
  // return null with the same failure text.
  std::call_once(once, [] {
    auto parsed = parse_pem_certs(kBuiltInRootsPem);
    if (parsed)
      roots = std::move(*parsed);
    else
      failure = parsed.error();
  });
  if (roots.empty()) {
    *error = failure;
    return nullptr;
  }
  return &roots;
}

std::optional<std::vector<std::uint8_t>> spki_der_of(X509* cert) {
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(cert);
  if (!pk) return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(pk, &der);
  if (len <= 0 || !der) return std::nullopt;
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<Pin> pin_of_spki(const std::vector<std::uint8_t>& spki) {
  // 26 bytes of prefix and 65 of key make 91. Any other size means another kind of key or a
  // compressed point, and neither has a pin.
  if (spki.size() != 91) return std::nullopt;
  if (std::memcmp(spki.data(), kP256SpkiPrefix, sizeof kP256SpkiPrefix) != 0) return std::nullopt;
  // 0x04 marks an uncompressed point: the marker and two 32-byte coordinates. The pin is the
  // SHA-256 of these 65 bytes alone, so a hash over the whole structure would not match.
  if (spki[26] != 0x04) return std::nullopt;
  return sha256(std::span<const std::uint8_t>(spki.data() + 26, 65));
}

// An empty result means the certificate is accepted; a value is the reason for refusal. Only the
// key is compared, so a renewed certificate that keeps its key still matches.
std::optional<std::string_view> check_pinned_x509(X509* cert, const Pin& pin) {
  if (!cert) return kPinNotP256;
  auto spki = spki_der_of(cert);
  if (!spki) return kPinNotP256;
  auto got = pin_of_spki(*spki);
  if (!got) return kPinNotP256;
  // Constant time: every byte is compared whatever the first difference.
  if (CRYPTO_memcmp(got->data(), pin.data(), pin.size()) != 0) return kPinMismatch;
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "scheme://authority" in lower case: which idle connection suits a URL.
std::string pool_key(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return ascii_lower(url);
  // The search starts past the "://" so its slashes do not count. Without a path, query or
  // fragment the whole URL is the key. A port is kept as written, so the same host with and
  // without an explicit port gets two keys.
  auto end = url.find_first_of("/?#", p + 3);
  return ascii_lower(url.substr(0, end));
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string HttpError::text() const {
  switch (kind) {
    case Kind::Timeout:
      switch (phase) {
        case TimeoutPhase::Connect:
          return "timed out connecting to the host";
        case TimeoutPhase::Handshake:
          return "timed out in the TLS handshake";
        case TimeoutPhase::Read:
          return "timed out reading from the host";
        case TimeoutPhase::Write:
          return "timed out writing to the host";
        case TimeoutPhase::ResponseHead:
          return "timed out waiting for the response head";
      }
      return "timed out";
    case Kind::Io:
    case Kind::Scheme:
    case Kind::Other:
      return message;
  }
  return message;
}

// ---------------------------------------------------------------------------

namespace {

// One pooled transfer slot: a multi handle (which owns the connection cache,
// holding at most one connection) and its easy handle, with the state the
// callbacks fill during one request.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // Not owned. An idle Conn lives inside this agent, and one in a response sits beside a
  // shared_ptr to it, so the agent outlasts the pointer's use.
  const HttpAgent::Impl* agent = nullptr;
  std::string key;
  Clock::time_point idle_since;
  // curl keeps the address of this buffer, and the callbacks hold the address of the Conn, so a
  // Conn must stay where it was allocated; only the unique_ptr to it moves.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Per request.
  bool in_multi = false;
  bool tcp_connected = false;  // the TLS handshake has begun
  bool request_sent = false;   // the connection stands and the request went out
  bool got_close_notify = false;
  Clock::time_point started, tcp_connected_at, sent_at, last_head_byte;
  bool head_done = false;
  bool head_too_large = false;
  std::size_t head_bytes = 0;
  std::uint16_t status = 0;
  std::vector<HttpHeader> resp_headers;
  std::vector<std::uint8_t> body;
  std::size_t body_pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> pin_refusal;

  // The easy handle leaves the multi before either is cleaned up, as curl requires, and the header
  // list goes last because the easy handle refers to it without a copy.
  ~Conn() {
    if (in_multi) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  void reset_request() {
    tcp_connected = false;
    request_sent = false;
    got_close_notify = false;
    head_done = false;
    head_too_large = false;
    head_bytes = 0;
    status = 0;
    resp_headers.clear();
    body.clear();
    body_pos = 0;
    paused = false;
    done = false;
    result = CURLE_OK;
    pin_refusal.reset();
    errbuf[0] = 0;
  }
  std::size_t buffered() const { return body.size() - body_pos; }
};

}  // namespace

// After make_agent_impl only idle changes, so mu guards that list alone. A Conn taken from it
// belongs to one request until it is given back.
struct HttpAgent::Impl {
  HostTrust trust;
  AgentTimeouts timeouts;
  X509_STORE* store = nullptr;  // built-in roots (or the test roots); null when pinned
  mutable std::mutex mu;
  mutable std::deque<std::unique_ptr<Conn>> idle;  // oldest first

  ~Impl() {
    idle.clear();
    if (store) X509_STORE_free(store);
  }

  std::unique_ptr<Conn> take(const std::string& key) const;
  void give_back(std::unique_ptr<Conn> conn) const;
  ov::expected<std::unique_ptr<Conn>, HttpError> new_conn() const;
};

namespace {

// Truncates to milliseconds, but a positive span below one becomes 1: 0.4 ms gives 1, not 0.
// Negative spans give 0, and the cap fits a 32-bit long.
long to_ms(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (d.count() > 0 && ms == 0) ms = 1;
  return static_cast<long>(std::clamp<std::int64_t>(ms, 0, 0x7fffffff));
}

int conn_ex_index() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Only a closing alert ends a stream cleanly; the info callback sees it arrive.
void info_cb(const SSL* ssl, int where, int ret) {
  // SSL_CB_READ_ALERT is two bits, read and alert, so both must be present; a plain non-zero test
  // would pass on either. The low byte of ret is the alert's description, the next byte its level.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (ret & 0xff) != SSL3_AD_CLOSE_NOTIFY) return;
  // A kept-alive connection goes on using the context made for its first request. The Conn stored
  // there is still the right one, since a connection never leaves the multi handle that made it.
  auto* c = static_cast<Conn*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), conn_ex_index()));
  if (c) c->got_close_notify = true;
}

// curl opens its sockets without close-on-exec; a child started by some
// other path than ours would inherit the live connection to the host.
curl_socket_t open_socket_cb(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl asks for the TLS context once the TCP connection stands, so this is
// where the handshake's clock starts.
CURLcode ssl_ctx_cb(CURL*, void* sslctx, void* userp) {
  auto* conn = static_cast<Conn*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* agent = conn->agent;
  conn->tcp_connected = true;
  conn->tcp_connected_at = Clock::now();
  SSL_CTX_set_ex_data(ctx, conn_ex_index(), conn);
  SSL_CTX_set_info_callback(ctx, info_cb);
  // A peer that ends the stream without the closing alert has cut it short.
  SSL_CTX_clear_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (agent->trust.is_pinned()) {
    // This callback replaces OpenSSL's chain building, so issuer and expiry play no part when
    // pinned; new_conn turns off the host name check as well. The reason goes into pin_refusal
    // because curl itself reports just a failed handshake.
    SSL_CTX_set_cert_verify_callback(
        ctx,
        [](X509_STORE_CTX* x, void* arg) -> int {
          auto* c = static_cast<Conn*>(arg);
          auto refusal = check_pinned_x509(X509_STORE_CTX_get0_cert(x), c->agent->trust.pin);
          if (refusal) {
            c->pin_refusal = std::string(*refusal);
            X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
          }
          X509_STORE_CTX_set_error(x, X509_V_OK);
          return 1;
        },
        conn);
    // Nothing but the pin counts; an empty store keeps any default path out.
    X509_STORE* empty = X509_STORE_new();
    if (!empty) return CURLE_OUT_OF_MEMORY;
    // SSL_CTX_set_cert_store takes over the store it is given, so empty is not freed here.
    // SSL_CTX_set1_cert_store below adds a reference instead, as the agent's store serves many
    // contexts.
    SSL_CTX_set_cert_store(ctx, empty);
  } else {
    if (!agent->store) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set1_cert_store(ctx, agent->store);
  }
  return CURLE_OK;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* c = static_cast<Conn*>(userp);
  std::size_t len = size * n;
  c->last_head_byte = Clock::now();
  c->head_bytes += len;
  if (c->head_bytes > kMaxHead) {
    c->head_too_large = true;
    // A return shorter than len makes curl abort with a write error; curl_failure looks at
    // head_too_large first to give the real cause.
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx answer, or the first one).
    c->resp_headers.clear();
    auto sp = line.find(' ');
    c->status = 0;
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 204 No Content" has its first space at index 8, and the three digits after it
      // give 204. A line with no digits there leaves 0, which cannot complete the head below.
      unsigned v = 0;
      std::size_t i = sp + 1, digits = 0;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3)
        v = v * 10 + (line[i++] - '0'), ++digits;
      c->status = static_cast<std::uint16_t>(v);
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim answer such as 100 also ends with an empty line but leaves the head open; the
    // next status line then clears its headers.
    if (c->status >= 200) c->head_done = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    c->resp_headers.push_back({std::string(line.substr(0, colon)), trim(line.substr(colon + 1))});
  return len;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* c = static_cast<Conn*>(userp);
  std::size_t len = size * n;
  // Hold at most about one buffer's worth: the rest waits in the connection
  // until the reader has taken what is here.
  if (c->buffered() >= kBufferSize) {
    // curl keeps the refused bytes and passes them again once pump or settle lifts the pause. The
    // test comes before the insert, so the buffered bytes can exceed kBufferSize by part of one
    // delivery.
    c->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (c->body_pos > 0 && c->body_pos == c->body.size()) {
    c->body.clear();
    c->body_pos = 0;
  }
  c->body.insert(c->body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
  return len;
}

// Runs once the connection stands, new or reused, just before the request goes out. On a reused
// one ssl_ctx_cb has not run, so this alone ends the connect phase. last_head_byte starts here so
// that silence is measured from the sending.
int prereq_cb(void* userp, char*, char*, int, int) {
  auto* c = static_cast<Conn*>(userp);
  c->request_sent = true;
  c->sent_at = Clock::now();
  c->last_head_byte = c->sent_at;
  return CURL_PREREQFUNC_OK;
}

// Causes the callbacks recorded come first, since curl's code for them only shows the aftermath.
// The message is curl's detailed text from errbuf, or its general one for the code when errbuf is
// empty.
HttpError curl_failure(Conn& c, CURLcode code) {
  HttpError e;
  long os = 0;
  curl_easy_getinfo(c.easy, CURLINFO_OS_ERRNO, &os);
  std::string detail = c.errbuf[0] ? std::string(c.errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (c.pin_refusal) {
    e.kind = HttpError::Kind::Io;
    e.tls = true;
    e.message = "unexpected error: " + *c.pin_refusal;
    return e;
  }
  if (c.head_too_large) {
    e.kind = HttpError::Kind::Other;
    e.message = "the response head is larger than 64 KiB";
    return e;
  }
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
      // A reset or a close in the middle of the handshake is the network's
      // failure, not a TLS refusal.
      if (os != 0 || detail.find("SSL_ERROR_SYSCALL") != std::string::npos ||
          detail.find("unexpected eof") != std::string::npos) {
        e.kind = HttpError::Kind::Io;
        e.os_code = static_cast<int>(os);
        // A reset carries its errno, so os_code holds ECONNRESET and this stays false; a plain
        // close leaves os at 0 and sets it.
        e.unexpected_eof = os == 0;
        e.message = detail;
        break;
      }
      e.kind = HttpError::Kind::Io;
      e.tls = true;
      e.message = detail;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      e.kind = HttpError::Kind::Io;
      e.tls = true;
      e.message = detail;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      e.kind = HttpError::Kind::Io;
      e.os_code = static_cast<int>(os);
      e.message = detail;
      if (detail.find("unexpected eof") != std::string::npos)
        e.unexpected_eof = true;
      else if (detail.find("SSL") != std::string::npos && os == 0)
        e.tls = true;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      e.kind = HttpError::Kind::Io;
      e.unexpected_eof = true;
      e.message = detail;
      break;
    case CURLE_COULDNT_CONNECT:
      e.kind = HttpError::Kind::Io;
      e.os_code = static_cast<int>(os);
      e.message = detail;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = HttpError::Kind::Timeout;
      e.phase = c.request_sent ? TimeoutPhase::Read : TimeoutPhase::Connect;
      e.message = detail;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      e.kind = HttpError::Kind::Scheme;
      e.message = detail;
      break;
    default:
      e.kind = HttpError::Kind::Other;
      e.message = detail;
      break;
  }
  return e;
}

// A body without a length and without chunks ends only where the stream ends.
bool close_delimited(const Conn& c) {
  bool length = false, chunked = false;
  for (const auto& h : c.resp_headers) {
    if (iequals(h.name, "Content-Length")) length = true;
    if (iequals(h.name, "Transfer-Encoding") && ascii_lower(h.value).find("chunked") != std::string::npos)
      chunked = true;
  }
  // Answers with 204 or 304 have no body by the HTTP rules, so no closing alert is asked of them.
  return !length && !chunked && c.status != 204 && c.status != 304;
}

HttpError timeout(TimeoutPhase phase) {
  HttpError e;
  e.kind = HttpError::Kind::Timeout;
  e.phase = phase;
  return e;
}

// Drives the transfer until `ready` holds, the transfer ends, or a time-out.
// `deadline` gives the instant and phase of the time-out that applies now.
template <typename Ready, typename Deadline>
std::optional<HttpError> pump(Conn& c, Ready ready, Deadline deadline) {
  // Returns nothing both when ready holds and when the transfer has ended, so the caller must look
  // at its own state and then at c.result. Only a time-out or a failing multi handle gives an
  // error, and neither removes the transfer.
  for (;;) {
    if (ready() || c.done) return std::nullopt;
    if (c.paused && c.buffered() == 0) {
      // Cleared first, because lifting the pause can call write_cb at once, which may set it
      // again. For the same reason ready is asked again before any waiting.
      c.paused = false;
      curl_easy_pause(c.easy, CURLPAUSE_CONT);
      if (ready()) return std::nullopt;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(c.multi, &running);
    if (mc != CURLM_OK) {
      HttpError e;
      e.message = curl_multi_strerror(mc);
      return e;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(c.multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == c.easy) {
        c.done = true;
        c.result = m->data.result;
      }
    }
    if (ready() || c.done) return std::nullopt;
    auto [when, phase] = deadline();
    auto now = Clock::now();
    if (now >= when) return timeout(phase);
    // Rounding down would poll for 0 ms and spin just before the deadline; the extra one makes 2.7
    // ms wait for 3. The cap of a second brings the loop round to ask the deadline again.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
    curl_multi_poll(c.multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait, 1000)), nullptr);
  }
}

}  // namespace

std::unique_ptr<Conn> HttpAgent::Impl::take(const std::string& key) const {
  std::lock_guard lock(mu);
  auto now = Clock::now();
  // Connections idle for too long are dropped rather than reused.
  std::erase_if(idle, [&](const std::unique_ptr<Conn>& c) { return now - c->idle_since > kIdleMax; });
  // Searches from the newest, whose connection is the least likely to have been closed by the host
  // meanwhile.
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    if ((*it)->key == key) {
      auto c = std::move(*it);
      // A reverse iterator's base is the element after the one it names, so the step comes first:
      // for the last of 4, it.base() is index 4 and next(it).base() is index 3.
      idle.erase(std::next(it).base());
      return c;
    }
  }
  return nullptr;
}

// Does not refuse a slot: an older one makes room. With three idle under this key the oldest of
// them goes, and with ten in all the front goes, so the list ends at ten at most.
void HttpAgent::Impl::give_back(std::unique_ptr<Conn> conn) const {
  conn->idle_since = Clock::now();
  std::unique_ptr<Conn> dropped;
  std::lock_guard lock(mu);
  std::size_t same = 0;
  for (auto& c : idle) same += c->key == conn->key;
  if (same >= kIdlePerHost) {
    auto it = std::find_if(idle.begin(), idle.end(), [&](auto& c) { return c->key == conn->key; });
    idle.erase(it);
  }
  if (idle.size() >= kIdleTotal) idle.pop_front();
  idle.push_back(std::move(conn));
}

// These settings stay for the life of the handles; get sets only the URL, the headers and the
// method. A failure part way is cleaned up by the Conn's destructor.
ov::expected<std::unique_ptr<Conn>, HttpError> HttpAgent::Impl::new_conn() const {
  auto c = std::make_unique<Conn>();
  c->agent = this;
  c->multi = curl_multi_init();
  c->easy = curl_easy_init();
  if (!c->multi || !c->easy) {
    HttpError e;
    e.message = "could not set up the HTTP client";
    return ov::unexpected(e);
  }
  curl_multi_setopt(c->multi, CURLMOPT_MAXCONNECTS, 1L);
  CURL* h = c->easy;
  bool ok = true;
  // After the first refused option the rest are skipped and ok stays false, so a curl lacking one
  // of these settings gives an error rather than a half-configured handle.
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(h, o, v) == CURLE_OK; };
  set(CURLOPT_ERRORBUFFER, c->errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_PROXY, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_FAILONERROR, 0L);
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleMax.count()));
  set(CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize));
  set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBufferSize));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  // The agent runs its own connect, handshake, head and read clocks; curl's
  // connect limit only stands behind them.
  set(CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeouts.connect + timeouts.io) + 1000);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  set(CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
  set(CURLOPT_TLS13_CIPHERS, kTls13Ciphers);
  set(CURLOPT_SSL_EC_CURVES, kGroups);
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, trust.is_pinned() ? 0L : 2L);
  set(CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_cb);
  set(CURLOPT_SSL_CTX_DATA, c.get());
  set(CURLOPT_HEADERFUNCTION, header_cb);
  set(CURLOPT_HEADERDATA, c.get());
  set(CURLOPT_WRITEFUNCTION, write_cb);
  set(CURLOPT_WRITEDATA, c.get());
  set(CURLOPT_PREREQFUNCTION, prereq_cb);
  set(CURLOPT_PREREQDATA, c.get());
  set(CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
  if (!ok) {
    HttpError e;
    e.message = "the HTTP client refused its settings";
    return ov::unexpected(e);
  }
  return c;
}

// ---------------------------------------------------------------------------

struct HttpResponse::Impl {
  // Keeps the agent alive while a response exists, even if the caller has let go of the HttpAgent.
  std::shared_ptr<const HttpAgent::Impl> agent;
  std::unique_ptr<Conn> conn;
  std::optional<HttpError> failed;
  // When wait_for_body began a wait the next read goes on with.
  std::optional<Clock::time_point> waiting_since;

  ~Impl() {
    if (!conn) return;
    if (!conn->done && !failed) settle(*conn);
    // Removing an unfinished transfer closes its connection; a finished one
    // stays in the slot's cache for the next request.
    curl_multi_remove_handle(conn->multi, conn->easy);
    conn->in_multi = false;
    // The slot goes back even after a failure. If its connection was closed, the handles still
    // serve and curl connects anew.
    agent->give_back(std::move(conn));
  }

  // A reader that stopped at the last byte of the body leaves curl one step
  // short of seeing the end; taking that step without waiting keeps the
  // connection for reuse.
  static void settle(Conn& c) {
    if (c.paused) {
      c.paused = false;
      curl_easy_pause(c.easy, CURLPAUSE_CONT);
    }
    // Two steps at most and no polling, so dropping a response does not wait for the rest of a
    // long body. If the end is not seen by then, the connection is closed.
    for (int i = 0; i < 2 && !c.done; ++i) {
      int running = 0;
      if (curl_multi_perform(c.multi, &running) != CURLM_OK) return;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(c.multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == c.easy) {
          c.done = true;
          c.result = m->data.result;
        }
    }
  }
};

HttpResponse::HttpResponse() = default;
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::uint16_t HttpResponse::status() const { return impl_ ? impl_->conn->status : 0; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  if (!impl_) return std::nullopt;
  for (const auto& h : impl_->conn->resp_headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

const std::vector<HttpHeader>& HttpResponse::headers() const {
  static const std::vector<HttpHeader> none;
  return impl_ ? impl_->conn->resp_headers : none;
}

// A result of 0 means the end of the body when buf is not empty. Bytes buffered before a transfer
// failed are handed out first, and the error comes with a later call.
ov::expected<std::size_t, HttpError> HttpResponse::read(std::span<std::uint8_t> buf) {
  if (!impl_) return 0;
  if (impl_->failed) return ov::unexpected(*impl_->failed);
  if (buf.empty()) return 0;
  Conn& c = *impl_->conn;
  // With a 10 s I/O time-out, a wait_for_body that gave up after 4 s leaves this read 6 s, not a
  // fresh 10. The start is cleared so that the next wait counts anew.
  const auto began = std::exchange(impl_->waiting_since, std::nullopt).value_or(Clock::now());
  if (c.buffered() == 0) {
    auto io = impl_->agent->timeouts.io;
    auto deadline = began + io;
    auto err = pump(
        c, [&] { return c.buffered() > 0; },
        [&] {
          return std::pair{deadline, TimeoutPhase::Read};
        });
    if (err) {
      impl_->failed = *err;
      return ov::unexpected(*err);
    }
    if (c.buffered() == 0) {
      if (c.result == CURLE_OK) {
        // curl takes the close as a normal end for such a body, so one cut short would look whole.
        // The alert noted by info_cb shows that the host meant to end it.
        if (close_delimited(c) && !c.got_close_notify) {
          HttpError e;
          e.kind = HttpError::Kind::Io;
          e.unexpected_eof = true;
          e.message = "the host closed the connection without the TLS closing alert";
          impl_->failed = e;
          return ov::unexpected(e);
        }
        return 0;
      }
      impl_->failed = curl_failure(c, c.result);
      return ov::unexpected(*impl_->failed);
    }
  }
  std::size_t n = std::min(buf.size(), c.buffered());
  std::memcpy(buf.data(), c.body.data() + c.body_pos, n);
  c.body_pos += n;
  return n;
}

// Returns true when the next read will not wait, which covers data, the end and a failure; false
// means until passed with the I/O time-out still running. The start of the wait is kept across
// calls, so short waits in a loop add up to the same limit.
bool HttpResponse::wait_for_body(Clock::time_point until) {
  if (!impl_ || impl_->failed) return true;
  Conn& c = *impl_->conn;
  if (c.buffered() > 0 || c.done) return true;
  if (!impl_->waiting_since) impl_->waiting_since = Clock::now();
  const auto io_deadline = *impl_->waiting_since + impl_->agent->timeouts.io;
  // The sooner of the two: past the I/O time-out the read fails at once.
  auto err = pump(
      c, [&] { return c.buffered() > 0; },
      [&] {
        return std::pair{std::min(until, io_deadline), TimeoutPhase::Read};
      });
  if (!err) return true;
  // Both limits come back from pump as the same time-out, so the clock tells which one passed.
  if (err->kind == HttpError::Kind::Timeout && Clock::now() < io_deadline) return false;
  impl_->failed = *err;
  return true;
}

// ---------------------------------------------------------------------------

HttpAgent::HttpAgent() = default;
HttpAgent::HttpAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const AgentTimeouts& HttpAgent::timeouts() const {
  static const AgentTimeouts none;
  return impl_ ? impl_->timeouts : none;
}

const HostTrust& HttpAgent::trust() const {
  static const HostTrust none;
  return impl_ ? impl_->trust : none;
}

std::size_t HttpAgent::idle_connections() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

// Returns once the head is in, whatever the status: a 404 is a response, not an error. Redirects
// are not followed, so a 3xx comes back as it is.
ov::expected<HttpResponse, HttpError> HttpAgent::get(std::string_view url, std::span<const HttpHeader> headers) const {
  if (!impl_) {
    HttpError e;
    e.message = "no HTTP agent";
    return ov::unexpected(e);
  }
  // Only https goes out; anything else is refused before a connection exists.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !iequals(url.substr(0, colon), "https") ||
      !url.substr(colon).starts_with("://")) {
    HttpError e;
    e.kind = HttpError::Kind::Scheme;
    e.message = fmt::format("the URL {} is not https", url);
    return ov::unexpected(e);
  }
  // The TLS server name comes from the host; without a usable one there is
  // nothing to connect to.
  auto parsed = parse_url(url);
  if (!parsed || parsed->host_kind == HostKind::None || parsed->host_kind == HostKind::Empty) {
    HttpError e;
    e.kind = HttpError::Kind::Io;
    e.message = "the host name is not valid";
    return ov::unexpected(e);
  }
  std::string key = pool_key(url);
  auto conn = impl_->take(key);
  if (!conn) {
    auto made = impl_->new_conn();
    if (!made) return ov::unexpected(made.error());
    conn = std::move(*made);
  }
  conn->key = key;
  conn->reset_request();
  if (conn->headers) {
    curl_slist_free_all(conn->headers);
    conn->headers = nullptr;
  }
  for (const auto& h : headers) {
    std::string line = h.name + ": " + h.value;
    // On failure curl_slist_append returns null and leaves the old list whole. Assigning that
    // straight to headers would lose the list; this way the Conn still frees it.
    curl_slist* next = curl_slist_append(conn->headers, line.c_str());
    if (!next) {
      HttpError e;
      e.message = "out of memory";
      return ov::unexpected(e);
    }
    conn->headers = next;
  }
  std::string url_text(url);
  curl_easy_setopt(conn->easy, CURLOPT_URL, url_text.c_str());
  // curl copies the URL but not the header list, which therefore lives in the Conn until the next
  // request replaces it.
  curl_easy_setopt(conn->easy, CURLOPT_HTTPHEADER, conn->headers);
  curl_easy_setopt(conn->easy, CURLOPT_HTTPGET, 1L);

  auto impl = std::make_unique<HttpResponse::Impl>();
  impl->agent = impl_;
  // The reference stays good after the move, as only the pointer changes hands. From here on an
  // early return runs the response's destructor, which takes the handle out and gives the slot
  // back.
  Conn& c = *conn;
  impl->conn = std::move(conn);
  c.started = Clock::now();
  if (curl_multi_add_handle(c.multi, c.easy) != CURLM_OK) {
    HttpError e;
    e.message = "could not start the request";
    return ov::unexpected(e);
  }
  c.in_multi = true;

  const auto& t = impl_->timeouts;
  auto deadline = [&]() -> std::pair<Clock::time_point, TimeoutPhase> {
    if (!c.request_sent) {
      if (!c.tcp_connected) return {c.started + t.connect, TimeoutPhase::Connect};
      return {c.tcp_connected_at + t.io, TimeoutPhase::Handshake};
    }
    // Two limits run at once: the whole head within t.response, and no silence longer than t.io.
    // With 30 s and 10 s, a silent host fails as Read at 10 s, while one that sends a line every 5
    // s lasts until ResponseHead at 30 s.
    auto head = c.sent_at + t.response;
    auto read = c.last_head_byte + t.io;
    if (read < head) return {read, TimeoutPhase::Read};
    return {head, TimeoutPhase::ResponseHead};
  };
  auto err = pump(
      c, [&] { return c.head_done; }, deadline);
  if (err) return ov::unexpected(*err);
  // pump also returns without an error when the transfer ended early, so the flag decides.
  if (!c.head_done) {
    if (c.result == CURLE_OK) {
      HttpError e;
      e.message = "the host closed the connection without an answer";
      e.kind = HttpError::Kind::Io;
      e.unexpected_eof = true;
      return ov::unexpected(e);
    }
    return ov::unexpected(curl_failure(c, c.result));
  }
  return HttpResponse(std::move(impl));
}

// ---------------------------------------------------------------------------

namespace {

// roots is read only for an unpinned trust and may be null otherwise. The store stays null just
// for a pinned agent, which ssl_ctx_cb relies on.
ov::expected<HttpAgent, TlsSetupError> make_agent_impl(const HostTrust& trust, const AgentTimeouts& timeouts,
                                                       const std::vector<X509Ptr>* roots) {
  init_curl();
  if (!g_curl_ok) return ov::unexpected(TlsSetupError{"the HTTP client could not start"});
  auto impl = std::make_shared<HttpAgent::Impl>();
  impl->trust = trust;
  impl->timeouts = timeouts;
  if (!trust.is_pinned()) {
    impl->store = X509_STORE_new();
    if (!impl->store) return ov::unexpected(TlsSetupError{openssl_error_text()});
    for (const auto& r : *roots) {
      // The store takes its own reference to each certificate, so roots may be freed afterwards,
      // as happens when build_agent_with_roots returns. A certificate that cannot be added does
      // not fail the agent.
      if (X509_STORE_add_cert(impl->store, r.get()) != 1) {
        ERR_clear_error();  // a duplicate anchor is harmless
      }
    }
  }
  return HttpAgent(std::move(impl));
}

}  // namespace

ov::expected<HttpAgent, TlsSetupError> build_agent(const HostTrust& trust, const AgentTimeouts& timeouts) {
  const std::vector<X509Ptr>* roots = nullptr;
  if (!trust.is_pinned()) {
    std::string error;
    roots = built_in_roots(&error);
    if (!roots) return ov::unexpected(TlsSetupError{error});
  }
  return make_agent_impl(trust, timeouts, roots);
}

ov::expected<HttpAgent, TlsSetupError> build_agent_with_roots(std::string_view roots_pem,
                                                              const AgentTimeouts& timeouts) {
  auto roots = parse_pem_certs(roots_pem);
  if (!roots) return ov::unexpected(TlsSetupError{roots.error()});
  // The trust passed here must be an unpinned one, or the roots would go unread.
  return make_agent_impl(HostTrust::built_in_roots(), timeouts, &*roots);
}

// Runs the same key check as a pinned handshake, on a certificate given as DER. Bytes that do not
// parse are refused as kPinNotP256, like a key of another kind.
std::optional<std::string_view> check_pinned_certificate(std::span<const std::uint8_t> cert_der, const Pin& pin) {
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  ERR_clear_error();
  if (!cert) return kPinNotP256;
  return check_pinned_x509(cert.get(), pin);
}

// Gives the value to pin for a certificate: a result from here passes check_pinned_certificate for
// the same bytes. It is empty for bytes that do not parse or a key that is not an uncompressed
// P-256 one.
std::optional<Pin> pin_of_certificate(std::span<const std::uint8_t> cert_der) {
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  ERR_clear_error();
  if (!cert) return std::nullopt;
  auto spki = spki_der_of(cert.get());
  if (!spki) return std::nullopt;
  return pin_of_spki(*spki);
}

// Parses the roots on first use; 0 stands for a parse that yielded none.
std::size_t built_in_root_count() {
  std::string error;
  const auto* roots = built_in_roots(&error);
  return roots ? roots->size() : 0;
}

}  // namespace ov
