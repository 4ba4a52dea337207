/*
 * Runs a small HTTP/1.1 server over TLS on a loopback address inside the test process, with
 * replies that can stall, stop short or drop the connection. One thread accepts connections and
 * starts a worker for each one it keeps; the worker reads request heads in turn, logs them, asks
 * `answer` for a reply and sends it. Settings, log, open sockets and thread count sit in `Impl`
 * behind one mutex, so a test may change or read them while clients are connected. `stop` wakes
 * sleeping threads, cuts the sockets and joins the threads before the TLS context is freed.
 */
#include "https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/posix_io.h"

namespace ov::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: `std::tolower` is undefined for a negative `char`, which a header byte above
  // 127 can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view reason(std::uint16_t s) {
  switch (s) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Drops the query and fragment, so "/a?x=1" gives "/a". With neither present, `q` is npos and the
// whole target is kept.
std::string path_of(std::string_view target) {
  auto q = target.find_first_of("?#");
  return std::string(target.substr(0, q));
}

// The file a request path names under the folder. Every part after the
// leading "/" must be a plain name: an empty part would turn the rest into
// an absolute path ("//etc/hostname") and a "." or ".." part could climb out.
std::optional<std::filesystem::path> file_in_folder(const std::filesystem::path& folder, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::filesystem::path full = folder;
  for (;;) {
    // Takes one part per turn: "/a/b.bin" adds "a", then "b.bin", and returns there because no
    // slash is left. "/a/" ends in an empty part and is refused. Percent escapes are not decoded,
    // so they count as literal characters of a name.
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    full /= part;
    if (slash == std::string_view::npos) return full;
    path.remove_prefix(slash + 1);
  }
}

// "bytes=a-" or "bytes=a-b".
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view v) {
  // Nothing is returned for other forms, and the caller then ignores the header: "bytes=-5" has
  // its dash first, "bytes=0-1,4-5" has a comma in its second number, and "bytes=5-2" ends before
  // it starts.
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
  };
  auto a = num(v.substr(0, dash));
  if (!a) return std::nullopt;
  auto rest = v.substr(dash + 1);
  if (rest.empty()) return std::pair{*a, std::optional<std::uint64_t>{}};
  auto b = num(rest);
  if (!b || *b < *a) return std::nullopt;
  return std::pair{*a, std::optional<std::uint64_t>{*b}};
}

}  // namespace

// Names are matched without regard to case, and the first match in the order received wins when a
// header is repeated.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

Reply Reply::with_status(std::uint16_t status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct HttpsServer::Impl {
  SSL_CTX* ctx = nullptr;
  UniqueFd listen_fd;
  UniqueFd wake_read, wake_write;  // a byte on it ends the accept loop
  std::thread acceptor;
  // Atomic because the accept and send loops read these flags without taking `mu`.
  std::atomic<bool> stopping{false};
  std::atomic<bool> refusing{false};

  // Guards everything below it. `cv` is used with it for two waits: replies that pause, and `stop`
  // waiting for `running` to reach 0.
  mutable std::mutex mu;
  std::condition_variable cv;  // wakes pauses at stop
  Handler handler;
  // By path: the replies and the index of the next one to give.
  std::map<std::string, std::pair<std::vector<Reply>, std::size_t>> scripts;
  std::optional<std::filesystem::path> folder;
  std::vector<Request> log;
  // Sockets that `stop` may shut down. A descriptor must leave this set under the same lock that
  // closes it.
  std::set<int> open_fds;
  // A finished worker's thread object stays here until `stop` joins it.
  std::vector<std::thread> workers;
  std::size_t running = 0;  // threads started and not yet at their end (acceptor included)

  // Sleeps unless the server stops first; true when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return stopping.load(); });
  }
};

HttpsServer::HttpsServer(TestCert cert) : HttpsServer(std::move(cert), false) {}

// The socket is already listening and `port_` is set when this returns, so a client can connect at
// once, even before the accept thread first runs.
HttpsServer::HttpsServer(TestCert cert, bool ipv6_loopback, std::uint16_t port)
    : cert_(std::move(cert)), impl_(std::make_unique<Impl>()), ipv6_(ipv6_loopback) {
  auto& im = *impl_;
  // A client that hangs up mid-body must not end the test program.
  static std::once_flag no_sigpipe;
  std::call_once(no_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  im.ctx = SSL_CTX_new(TLS_server_method());
  if (!im.ctx) throw std::runtime_error("test server: SSL_CTX_new");
  SSL_CTX_set_min_proto_version(im.ctx, TLS1_2_VERSION);
  BIO* cb = BIO_new_mem_buf(cert_.cert_pem.data(), static_cast<int>(cert_.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert_.key_pem.data(), static_cast<int>(cert_.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!x || !k || SSL_CTX_use_certificate(im.ctx, x) != 1 || SSL_CTX_use_PrivateKey(im.ctx, k) != 1)
    throw std::runtime_error("test server: certificate or key refused");
  // The context holds its own references to the certificate and key, so these are released here.
  // The chain certificates below are different: `SSL_CTX_add_extra_chain_cert` takes ownership, so
  // they must not be freed.
  X509_free(x);
  EVP_PKEY_free(k);
  if (!cert_.chain_pem.empty()) {
    BIO* chb = BIO_new_mem_buf(cert_.chain_pem.data(), static_cast<int>(cert_.chain_pem.size()));
    while (X509* c = PEM_read_bio_X509(chb, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(im.ctx, c);
    BIO_free(chb);
  }
  // Reading the chain until nothing is left ends with a PEM error on this thread's OpenSSL queue.
  // Left there, it could be taken for the failure of a later TLS call on the same thread.
  ERR_clear_error();

  im.listen_fd = UniqueFd(::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!im.listen_fd) throw std::runtime_error("test server: socket");
  // Lets a fixed port be bound again while connections of an earlier server on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(im.listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6_) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(port);
    len = sizeof *a4;
  }
  if (::bind(im.listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(im.listen_fd.get(), 128) != 0) {
    im.listen_fd.reset();
    SSL_CTX_free(im.ctx);
    throw std::runtime_error("test server: bind");
  }
  ::getsockname(im.listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because a `port` of 0 makes the kernel choose a free one.
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  im.wake_read = UniqueFd(wake[0]);
  im.wake_write = UniqueFd(wake[1]);
  // Counted before the thread starts, since `finished` subtracts one at its end and could
  // otherwise take the count below zero.
  im.running = 1;
  im.acceptor = std::thread([this] {
    accept_loop();
    finished();
  });
}

// The workers' TLS sessions come from this context, so it is freed only after `stop` has joined
// them.
HttpsServer::~HttpsServer() {
  stop();
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

void HttpsServer::stop() {
  auto& im = *impl_;
  // Only the first call does the work; a later one returns at once, so the destructor may follow
  // an explicit `stop`.
  if (im.stopping.exchange(true)) return;
  {
    // `stopping` is set without the lock, so a pause might have just found it false and not yet be
    // asleep. Taking the lock before notifying means that pause is either already waiting, and is
    // woken, or has yet to check the flag.
    std::lock_guard lock(im.mu);
    im.cv.notify_all();
  }
  (void)write_all(im.wake_write.get(), std::string_view("\0", 1));
  // Every connection is cut, so a thread reading or writing ends at once;
  // one that does not (a handler that never returns) would hang the test
  // in join(), so the threads are waited for with a limit first and the
  // program ends with the reason past it: they use this object.
  constexpr auto kLimit = std::chrono::seconds(60);
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(im.mu);
    for (int fd : im.open_fds) ::shutdown(fd, SHUT_RDWR);
    // The sockets are cut again at every wake-up, because the accept thread may have added one
    // after the first pass. Its own end then notifies `cv`, and this check reaches the late
    // connection.
    const bool ended = im.cv.wait_for(lock, kLimit, [&] {
      for (int fd : im.open_fds) ::shutdown(fd, SHUT_RDWR);
      return im.running == 0;
    });
    if (!ended) {
      std::fprintf(stderr,
                   "test server on port %u: gave up after %lld s waiting for %zu of its threads to end after stop "
                   "(a handler that never returns?)\n",
                   static_cast<unsigned>(port_), static_cast<long long>(kLimit.count()), im.running);
      std::abort();
    }
    // With `running` at 0 the accept thread has left its loop, so no worker can be added after
    // this move.
    workers = std::move(im.workers);
  }
  if (im.acceptor.joinable()) im.acceptor.join();
  for (auto& t : workers) t.join();
  // Closed only after the joins, because the accept thread polls these descriptors and a closed
  // number could be reused by another file.
  im.listen_fd.reset();
  im.wake_read.reset();
  im.wake_write.reset();
}

void HttpsServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void HttpsServer::script(std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  // Setting a path again replaces its replies and starts from the first. An empty list acts as no
  // script, and `answer` goes on to the handler or folder.
  impl_->scripts[path] = {std::move(replies), 0};
}

void HttpsServer::serve_folder(std::filesystem::path root) {
  std::lock_guard lock(impl_->mu);
  impl_->folder = std::move(root);
}

// Looked at only when a connection is accepted, so those already open carry on.
void HttpsServer::set_refusing(bool refusing) { impl_->refusing = refusing; }

std::string HttpsServer::base_url() const {
  return std::string(ipv6_ ? "https://[::1]:" : "https://127.0.0.1:") + std::to_string(port_);
}
std::string HttpsServer::url(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  return base_url() + "/" + std::string(path);
}

std::size_t HttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

// Logged targets are compared without their query, so "/a?x=1" counts for "/a". `path` itself
// should carry no query, or it matches nothing.
std::size_t HttpsServer::requests(std::string_view path) const {
  std::string p(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Request& r) { return path_of(r.target) == p; }));
}

std::vector<Request> HttpsServer::request_log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void HttpsServer::accept_loop() {
  auto& im = *impl_;
  for (;;) {
    // The poll has no timeout: an idle server sleeps until a client arrives or `stop` writes to
    // the pipe.
    pollfd fds[2] = {{im.listen_fd.get(), POLLIN, 0}, {im.wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (im.stopping || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(im.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Refused connections are counted too.
    connections_.fetch_add(1);
    if (im.refusing) {
      // An abortive close: the client sees its connection reset.
      const UniqueFd refused(fd);
      linger lg{1, 0};
      ::setsockopt(refused.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      continue;
    }
    // Sends small pieces at once; otherwise the kernel could hold them back and merge them,
    // blurring the gaps a reply asks for.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the worker is stored, so `stop` sees the socket, the count and the thread
    // together, and a worker that ends quickly cannot reach `finished` first.
    std::lock_guard lock(im.mu);
    im.open_fds.insert(fd);
    ++im.running;
    im.workers.emplace_back([this, fd] {
      serve_connection(fd);
      finished();
    });
  }
}

void HttpsServer::finished() {
  std::lock_guard lock(impl_->mu);
  --impl_->running;
  impl_->cv.notify_all();
}

// Tries a script for the path, then the handler, then the folder, and otherwise gives 404. A
// handler that is set therefore hides the folder completely.
Reply HttpsServer::answer(const Request& req) {
  auto& im = *impl_;
  std::string path = path_of(req.target);
  Handler handler;
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(im.mu);
    auto it = im.scripts.find(path);
    if (it != im.scripts.end() && !it->second.first.empty()) {
      auto& [replies, next] = it->second;
      // The last reply repeats: with two, the requests get index 0, 1, 1 and so on.
      Reply r = replies[std::min(next, replies.size() - 1)];
      if (next < replies.size()) ++next;
      return r;
    }
    handler = im.handler;
    folder = im.folder;
  }
  // Called on a copy and outside the lock, so a handler can use the server's own methods, such as
  // `requests`, without deadlock, and a slow one does not hold up other connections.
  if (handler) return handler(req);
  if (folder) {
    struct stat st {};
    auto full = file_in_folder(*folder, path);
    if (full && ::stat(full->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      Reply r;
      r.body_file = std::move(*full);
      r.ranges = true;
      return r;
    }
  }
  return Reply::with_status(404, "not found");
}

void HttpsServer::serve_connection(int fd) {
  auto& im = *impl_;
  SSL* ssl = SSL_new(im.ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_accept(ssl) == 1;
  bool send_notify = true;
  std::string in;
  std::vector<char> buf(256 * 1024);

  auto ssl_write_all = [&](const char* p, std::size_t n) {
    while (n > 0) {
      int w = SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };

  while (ok && !im.stopping) {
    // The request head.
    std::size_t end;
    // Bytes read past the blank line stay in `in` and begin the next request on a kept connection.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 64 * 1024) {
        ok = false;
        break;
      }
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        ok = false;
        break;
      }
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (!ok) break;
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    Request req;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and last space: "GET /a HTTP/1.1" gives "/a". With a
    // single space the length wraps round to the largest value, and `substr` takes the rest of the
    // line.
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = sp1 == std::string::npos ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = next + 2;
    }
    {
      // Logged before the answer is made, so a handler sees its own request in the log and refused
      // requests count as well.
      std::lock_guard lock(im.mu);
      im.log.push_back(req);
    }

    Reply r = answer(req);
    if (r.refuse) {
      // The connection ends with no reply and no TLS close alert.
      send_notify = false;
      break;
    }
    if (r.pause_before_head.count() > 0 && im.pause(r.pause_before_head)) break;

    // The body: a text or a file, perhaps one range of it.
    UniqueFd file;
    std::uint64_t total = r.body.size();
    if (r.body_file) {
      if (auto opened = open_fd(r.body_file->c_str(), O_RDONLY)) file = std::move(*opened);
      struct stat st {};
      if (!file || ::fstat(file.get(), &st) != 0) {
        // Replaces the whole reply, so the pauses, cuts and headers meant for the file are dropped
        // with it.
        r = Reply::with_status(404, "not found");
        file.reset();
        total = r.body.size();
      } else {
        total = static_cast<std::uint64_t>(st.st_size);
      }
    }
    std::uint64_t from = 0, count = total;
    if (r.ranges && r.status == 200) {
      if (auto range = req.header("Range")) {
        if (auto parsed = parse_range(*range)) {
          auto [a, b] = *parsed;
          if (a >= total) {
            r.status = 416;
            r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
            count = 0;
            file.reset();
            r.body.clear();
          } else {
            // An end past the body is clamped: for 10 bytes, "bytes=4-99" gives `last` 9, `count`
            // 6 and "bytes 4-9/10".
            std::uint64_t last = std::min(b.value_or(total - 1), total - 1);
            from = a;
            count = last - a + 1;
            r.status = 206;
            r.headers.emplace_back("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(last) + "/" +
                                                        std::to_string(total));
          }
        }
      }
    }
    // Without a length, only the close tells the client where the body ends. After a cut, the
    // stated length still covers the full `count`, so the client can tell that bytes are missing.
    bool close_after = r.close || !r.content_length || r.cut_after.has_value();
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason(r.status)) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (r.content_length) out += "Content-Length: " + std::to_string(count) + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    ok = ssl_write_all(out.data(), out.size());

    std::uint64_t sent = 0;
    std::uint64_t limit = r.cut_after ? std::min(*r.cut_after, count) : count;
    bool paused = false;
    while (ok && sent < limit && !im.stopping) {
      std::uint64_t piece = std::min<std::uint64_t>(limit - sent, buf.size());
      // A piece size of 0 is raised to 1, as an empty piece would make no progress.
      if (r.piece_size) piece = std::min<std::uint64_t>(piece, std::max<std::uint64_t>(*r.piece_size, 1));
      // Shortens the piece so that `sent` lands exactly on the pause point: with pieces of 64 and
      // a pause at 100, it sends 64, then 36, then sleeps. Positions count from the start of the
      // bytes sent, not of the file.
      if (r.pause_at && !paused && sent < *r.pause_at) piece = std::min<std::uint64_t>(piece, *r.pause_at - sent);
      if (r.pause_at && !paused && sent == *r.pause_at) {
        paused = true;
        if (im.pause(r.pause_for)) {
          ok = false;
          break;
        }
        continue;
      }
      if (sent > 0 && r.piece_gap.count() > 0 && im.pause(r.piece_gap)) {
        ok = false;
        break;
      }
      const char* data;
      if (file) {
        ssize_t n = ::pread(file.get(), buf.data(), piece, static_cast<off_t>(from + sent));
        if (n <= 0) {
          ok = false;
          break;
        }
        // A read may return less than asked, so only what arrived is sent and counted. A file that
        // has shrunk gives 0 and ends the connection.
        piece = static_cast<std::uint64_t>(n);
        data = buf.data();
      } else {
        data = r.body.data() + from + sent;
      }
      ok = ssl_write_all(data, piece);
      sent += piece;
    }
    // A pause point equal to `limit` is not reached inside the loop, which has already ended; this
    // holds the connection open after the last byte.
    if (r.pause_at && !paused && sent == *r.pause_at && ok) im.pause(r.pause_for);
    file.reset();
    if (close_after) {
      send_notify = r.close_notify;
      break;
    }
  }
  if (ok && send_notify)
    SSL_shutdown(ssl);
  else if (send_notify && !im.stopping)
    SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    // Erasing and closing under one lock keeps `stop` from shutting down a descriptor number that
    // has since been given to something else.
    std::lock_guard lock(im.mu);
    im.open_fds.erase(fd);
    ::close(fd);
  }
  ERR_clear_error();
}

}  // namespace ov::test
