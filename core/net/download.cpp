#include "net/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/text.h"
#include "manifest/rules.h"

namespace ov {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 64 * 1024;

AttemptError stop(DownloadError e) { return {std::move(e), RetryClass::Stop}; }
AttemptError disk_stop(int err) { return stop(DownloadError::disk(IoError::from_errno(err))); }
AttemptError cancelled() { return stop(DownloadError::of(DownloadError::Kind::Cancelled)); }

bool raised(const SharedFlag& f) { return f && f->load(); }

bool retryable_status(std::uint16_t s) { return s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599); }

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  if (got < sizeof v) v ^= static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
  return v;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits, one optional leading '+', white space around, 64 bits.
std::optional<std::uint64_t> range_number(std::string_view s) {
  s = trim_ws(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The part of a Content-Range header after "bytes ", when the header is
// well formed enough to look at.
std::optional<std::string_view> range_spec(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  std::string_view s = trim_ws(*header);
  if (!s.starts_with("bytes ")) return std::nullopt;
  return s.substr(6);
}

bool content_range_plain_ok(const std::optional<std::string>& header, std::uint64_t held) {
  auto bytes = range_spec(header);
  if (!bytes) return false;
  auto dash = bytes->find('-');
  if (dash == std::string_view::npos) return false;
  auto first = range_number(bytes->substr(0, dash));
  return first && *first == held;
}

bool content_range_ranged_ok(const std::optional<std::string>& header, std::uint64_t first_expected,
                             std::uint64_t last_expected) {
  auto bytes = range_spec(header);
  if (!bytes) return false;
  auto slash = bytes->find('/');
  if (slash == std::string_view::npos) return false;
  auto range = bytes->substr(0, slash);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = range_number(range.substr(0, dash));
  auto last = range_number(range.substr(dash + 1));
  return first && last && *first == first_expected && *last == last_expected;
}

// The working file, locked for the whole of one download.
class WorkingFile {
 public:
  WorkingFile() = default;
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  ~WorkingFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  ov::expected<void, DownloadError> open(const std::filesystem::path& path) {
    path_ = path;
    auto not_regular = [] { return DownloadError::disk(IoError::other("the working file is not a regular file")); };
    for (int attempt = 0; attempt < 8; ++attempt) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return ov::unexpected(not_regular());
      } else if (errno != ENOENT) {
        return ov::unexpected(DownloadError::disk(IoError::last()));
      }
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
      if (fd < 0) return ov::unexpected(DownloadError::disk(IoError::last()));
      struct stat fst {};
      if (::fstat(fd, &fst) != 0) {
        int e = errno;
        ::close(fd);
        return ov::unexpected(DownloadError::disk(IoError::from_errno(e)));
      }
      if (!S_ISREG(fst.st_mode)) {
        ::close(fd);
        return ov::unexpected(not_regular());
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return ov::unexpected(DownloadError::of(DownloadError::Kind::Busy));
        return ov::unexpected(DownloadError::disk(IoError::from_errno(e)));
      }
      // The lock is only worth something while the path still names this file.
      struct stat again {};
      if (::lstat(path.c_str(), &again) == 0) {
        if (again.st_dev == fst.st_dev && again.st_ino == fst.st_ino) {
          fd_ = fd;
          return {};
        }
        ::close(fd);
        continue;
      }
      int e = errno;
      ::close(fd);
      if (e == ENOENT) continue;
      return ov::unexpected(DownloadError::disk(IoError::from_errno(e)));
    }
    return ov::unexpected(DownloadError::of(DownloadError::Kind::Busy));
  }

  ov::expected<std::uint64_t, int> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return ov::unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  ov::expected<void, int> truncate() const {
    while (::ftruncate(fd_, 0) != 0) {
      if (errno != EINTR) return ov::unexpected(errno);
    }
    return {};
  }

  // A failed download keeps a working file with content for a later resume;
  // an empty one is only clutter.
  void remove_if_empty() const {
    auto n = size();
    if (n && *n == 0) ::unlink(path_.c_str());
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

ov::expected<Sha256, AttemptError> hash_partial_file(int fd, std::uint64_t count, const SharedFlag& client_cancel,
                                                     const std::atomic<bool>& cancel) {
  Sha256 h;
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t off = 0;
  while (off < count) {
    if (raised(client_cancel) || cancel.load()) return ov::unexpected(cancelled());
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, count - off));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ov::unexpected(disk_stop(errno));
    }
    if (n == 0)
      return ov::unexpected(
          stop(DownloadError::disk(IoError::other("the working file got shorter while it was read"))));
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    off += static_cast<std::uint64_t>(n);
  }
  return h;
}

ov::expected<void, int> write_all(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ov::unexpected(errno);
    }
    if (n == 0) return ov::unexpected(EIO);
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

ov::expected<void, int> flush_folder(const std::filesystem::path& folder) {
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return ov::unexpected(errno);
  int rc = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (rc != 0 && e != EINVAL && e != EOPNOTSUPP) return ov::unexpected(e);
  return {};
}

ov::expected<void, int> finish_download(const WorkingFile& wf, const std::filesystem::path& destination,
                                        std::uint64_t size, ProgressSink& sink) {
  if (::fsync(wf.fd()) != 0) return ov::unexpected(errno);
  if (::rename(wf.path().c_str(), destination.c_str()) != 0) return ov::unexpected(errno);
  if (auto r = flush_folder(destination.parent_path()); !r) return r;
  sink.report(size, size, 0);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Clients

bool same_origin(const Origin& a, const Origin& b) { return a == b; }

ov::expected<Origin, DownloadError> url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return ov::unexpected(DownloadError::bad_address("is not a valid url"));
  auto origin = url_origin(*parsed);
  if (!origin) return ov::unexpected(DownloadError::bad_address("is not a valid url"));
  return *origin;
}

ov::expected<HttpAgent, DownloadError> make_agent(std::chrono::nanoseconds connect, std::chrono::nanoseconds io,
                                                  std::chrono::nanoseconds response, const HostTrust& trust) {
  auto agent = build_agent(trust, AgentTimeouts{connect, io, response});
  if (!agent) return ov::unexpected(DownloadError::tls(fmt::format("could not set up TLS: {}", agent.error().text)));
  return std::move(*agent);
}

bool same_host(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

HostTrust host_pin_policy(const RawManifest& manifest, std::string_view url) {
  if (!manifest.host_pin || !manifest.moved_to) return HostTrust::built_in_roots();
  auto pin = decode_base64_32(*manifest.host_pin);
  if (!pin) return HostTrust::built_in_roots();
  auto moved = parse_url(*manifest.moved_to);
  auto target = parse_url(url);
  if (!moved || !target) return HostTrust::built_in_roots();
  auto a = url_origin(*moved);
  auto b = url_origin(*target);
  if (!a || !b || !same_origin(*a, *b)) return HostTrust::built_in_roots();
  return HostTrust::pinned(*pin);
}

ManifestFetchSettings with_half_timeout(const ManifestFetchSettings& settings) {
  ManifestFetchSettings half = settings;
  // Half of a non-negative count of nanoseconds, rounded down: the same as
  // halving the seconds and the odd second's share of the nanoseconds.
  if (half.deadline) half.deadline = std::chrono::nanoseconds(half.deadline->count() / 2);
  return half;
}

ov::expected<DownloadClient, DownloadError> client_from_hosts(const std::vector<HostEntry>& hosts,
                                                              const DownloadPolicy& policy) {
  auto default_agent =
      make_agent(policy.connect_timeout, policy.io_timeout, policy.response_timeout, HostTrust::built_in_roots());
  if (!default_agent) return ov::unexpected(default_agent.error());
  std::vector<std::pair<HostTrust, HttpAgent>> agents;
  agents.emplace_back(HostTrust::built_in_roots(), *default_agent);

  DownloadClient client;
  for (const auto& entry : hosts) {
    if (auto msg = check_https_url(entry.base)) return ov::unexpected(DownloadError::bad_address(*msg));
    const HttpAgent* agent = nullptr;
    for (const auto& [trust, a] : agents)
      if (trust == entry.trust) {
        agent = &a;
        break;
      }
    if (!agent) {
      auto made = make_agent(policy.connect_timeout, policy.io_timeout, policy.response_timeout, entry.trust);
      if (!made) return ov::unexpected(made.error());
      agents.emplace_back(entry.trust, std::move(*made));
      agent = &agents.back().second;
    }
    auto origin = url_host(entry.base);
    if (!origin) return ov::unexpected(origin.error());
    std::string_view base = entry.base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    client.hosts.push_back(DownloadHost{std::string(base), *origin, *agent, make_flag()});
  }
  client.policy = policy;
  client.default_agent = std::move(*default_agent);
  client.cancel = make_flag();
  return client;
}

ov::expected<DownloadClient, UpdateError> build_download_client(const FetchedManifest& fetched,
                                                                const DownloadPolicy& policy, SharedFlag cancel) {
  std::vector<HostEntry> list{fetched.host};
  for (const auto& mirror : fetched.manifest.mirrors) {
    bool known = false;
    for (const auto& e : list) known = known || same_host(mirror, e.base);
    if (known) continue;
    list.push_back(HostEntry{mirror, host_pin_policy(fetched.manifest, mirror)});
  }
  auto client = client_from_hosts(list, policy);
  if (!client) return ov::unexpected(UpdateError::from(client.error()));
  if (cancel) client->cancel = std::move(cancel);
  return std::move(*client);
}

// ---------------------------------------------------------------------------
// Sources, back-off, error mapping

ov::expected<std::vector<DownloadSource>, DownloadError> download_sources(const DownloadClient& client,
                                                                          std::string_view url) {
  std::vector<DownloadSource> out;
  if (url.starts_with("https://")) {
    if (auto msg = check_https_url(url)) return ov::unexpected(DownloadError::bad_address(*msg));
    auto origin = url_host(url);
    if (!origin) return ov::unexpected(origin.error());
    const HttpAgent* agent = &client.default_agent;
    for (const auto& h : client.hosts)
      if (same_origin(h.origin, *origin)) {
        agent = &h.agent;
        break;
      }
    out.push_back(DownloadSource{std::string(url), agent, nullptr, client.policy.attempts});
    return out;
  }
  if (auto msg = check_relative_path(url)) return ov::unexpected(DownloadError::bad_address(*msg));
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& h : client.hosts) {
      bool failed = h.recently_failed && h.recently_failed->load();
      if (failed != (pass == 1)) continue;
      out.push_back(
          DownloadSource{fmt::format("{}/{}", h.base, url), &h.agent, &h, pass == 0 ? client.policy.attempts : 0u});
    }
  }
  return out;
}

ov::expected<void, DownloadError> backoff_sleep(const DownloadClient& client, std::uint32_t n,
                                                const std::atomic<bool>& cancel) {
  using ns = std::chrono::nanoseconds;
  const auto cancelled_error = DownloadError::of(DownloadError::Kind::Cancelled);
  std::uint32_t shift = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 16);
  std::int64_t base = std::max<std::int64_t>(client.policy.backoff_base.count(), 0);
  std::int64_t cap = std::max<std::int64_t>(client.policy.backoff_max.count(), 0);
  std::int64_t d = base > (INT64_MAX >> shift) ? INT64_MAX : base << shift;
  d = std::min(d, cap);
  // d × (0.5 + 0.5 × v / 2^64), exactly, in 128-bit arithmetic.
  unsigned __int128 scaled = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(d)) *
                              ((static_cast<unsigned __int128>(1) << 64) + random_u64())) >>
                             65;
  auto wait = ns(static_cast<std::int64_t>(scaled));

  if (raised(client.cancel)) return ov::unexpected(cancelled_error);
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (cancel.load()) return ov::unexpected(cancelled_error);
    std::this_thread::sleep_for(std::min<ns>(deadline - now, std::chrono::milliseconds(50)));
    if (raised(client.cancel)) return ov::unexpected(cancelled_error);
  }
  return {};
}

bool marks_host_failed(const DownloadError& e) {
  using K = DownloadError::Kind;
  switch (e.kind) {
    case K::EndedEarly:
    case K::Stalled:
    case K::Tls:
    case K::Network:
      return true;
    case K::Status:
      return retryable_status(e.status);
    default:
      return false;
  }
}

AttemptError status_rule(std::uint16_t status) {
  if (status >= 300 && status <= 399) return {DownloadError::redirect(status), RetryClass::NextSource};
  if (retryable_status(status)) return {DownloadError::bad_status(status), RetryClass::Retry};
  return {DownloadError::bad_status(status), RetryClass::NextSource};
}

AttemptError io_error_to_download_error(const HttpError& e) {
  if (e.tls) return {DownloadError::tls(e.message), RetryClass::NextSource};
  return {DownloadError::network(e.text()), RetryClass::Retry};
}

AttemptError map_call_result(const HttpError& e) {
  if (e.kind == HttpError::Kind::Io) return io_error_to_download_error(e);
  return {DownloadError::network(e.text()), RetryClass::Retry};
}

AttemptError map_read_error(const HttpError& e, std::uint64_t got, std::uint64_t expected) {
  if (e.unexpected_eof) return {DownloadError::ended_early(got, expected), RetryClass::Retry};
  return map_call_result(e);
}

TransferMeter::TransferMeter(std::uint64_t total_, Clock::time_point now)
    : total(total_), window_start(now), stall_window_start(now) {}

void record_progress(TransferMeter& m, std::uint64_t k, std::uint64_t done, ProgressSink* sink,
                     TransferMeter::Clock::time_point now) {
  m.window_bytes += k;
  m.stall_bytes += k;
  bool due = !m.last_report || now - *m.last_report >= std::chrono::milliseconds(100) || done == m.total;
  if (due) {
    auto ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - m.window_start).count());
    std::uint64_t bytes_ms = m.window_bytes > UINT64_MAX / 1000 ? UINT64_MAX : m.window_bytes * 1000;
    m.rate = bytes_ms / std::max<std::uint64_t>(ms, 1);
    m.last_report = now;
    if (sink) sink->report(done, m.total, m.rate);
  }
  if (now - m.window_start >= std::chrono::seconds(1)) {
    m.window_start = now;
    m.window_bytes = 0;
  }
}

bool is_below_min_speed(TransferMeter& m, std::chrono::nanoseconds window, std::uint64_t min_rate,
                        TransferMeter::Clock::time_point now) {
  auto t = now - m.stall_window_start;
  if (t < window) return false;
  double secs = std::chrono::duration<double>(t).count();
  if (static_cast<double>(min_rate) * secs > static_cast<double>(m.stall_bytes)) return true;
  m.stall_window_start = now;
  m.stall_bytes = 0;
  return false;
}

ov::expected<void, DownloadError> run_download_attempts(
    const DownloadClient& client, const std::vector<DownloadSource>& sources, const std::atomic<bool>& cancel,
    const std::function<ov::expected<void, AttemptError>(const DownloadSource&)>& attempt) {
  if (sources.empty()) return ov::unexpected(DownloadError::bad_address("there is no host to download from"));
  std::optional<DownloadError> last;
  for (const auto& src : sources) {
    std::uint32_t n = 0;
    for (;;) {
      if (n >= 1) {
        if (auto r = backoff_sleep(client, n, cancel); !r) return ov::unexpected(r.error());
      }
      if (raised(client.cancel) || cancel.load())
        return ov::unexpected(DownloadError::of(DownloadError::Kind::Cancelled));
      auto r = attempt(src);
      if (r) {
        if (src.host && src.host->recently_failed) src.host->recently_failed->exchange(false);
        return {};
      }
      auto& failure = r.error();
      bool give_up = false;
      switch (failure.retry) {
        case RetryClass::Again:
          break;
        case RetryClass::Retry:
          if (n < src.retries)
            ++n;
          else
            give_up = true;
          break;
        case RetryClass::NextSource:
          give_up = true;
          break;
        case RetryClass::Stop:
          return ov::unexpected(std::move(failure.error));
      }
      if (give_up) {
        if (src.host && src.host->recently_failed && marks_host_failed(failure.error))
          src.host->recently_failed->exchange(true);
        last = std::move(failure.error);
        break;
      }
    }
  }
  return ov::unexpected(std::move(*last));
}

// ---------------------------------------------------------------------------
// download_file

std::filesystem::path working_file_path(const std::filesystem::path& destination) {
  std::filesystem::path p = destination;
  p += ".part";
  return p;
}

ov::expected<void, DownloadError> download_file(const DownloadClient& client, const FileRef& file,
                                                const std::filesystem::path& destination,
                                                std::optional<std::uint64_t> remote_offset, ProgressSink& progress,
                                                const std::atomic<bool>& cancel) {
  auto sources = download_sources(client, file.url);
  if (!sources) return ov::unexpected(sources.error());

  auto name = destination.filename();
  if (name.empty() || name == "." || name == "..")
    return ov::unexpected(DownloadError::disk(IoError::other("the destination does not name a file")));
  auto folder = destination.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ov::unexpected(DownloadError::disk(IoError::from(ec)));
  }
  WorkingFile wf;
  if (auto r = wf.open(working_file_path(destination)); !r) return ov::unexpected(r.error());

  const std::uint64_t S = file.size;
  const auto& policy = client.policy;

  auto attempt = [&](const DownloadSource& src) -> ov::expected<void, AttemptError> {
    auto held_now = wf.size();
    if (!held_now) return ov::unexpected(disk_stop(held_now.error()));
    std::uint64_t held = *held_now;
    Sha256 hash;
    if (held <= S) {
      auto h = hash_partial_file(wf.fd(), held, client.cancel, cancel);
      if (!h) return ov::unexpected(h.error());
      hash = std::move(*h);
      if (held == S) {
        Sha256 copy = std::move(hash);
        if (hex_lower(copy.finish()) == file.sha256) {
          if (auto f = finish_download(wf, destination, S, progress); !f) return ov::unexpected(disk_stop(f.error()));
          return {};
        }
        hash = Sha256();
        held = S + 1;  // handled as an overlong file below
      }
    }
    if (held > S) {
      if (auto t = wf.truncate(); !t) return ov::unexpected(disk_stop(t.error()));
      hash = Sha256();
      held = 0;
    }

    std::vector<HttpHeader> headers{{"Accept-Encoding", "identity"}};
    auto get = [&](std::optional<std::string> range) -> ov::expected<HttpResponse, AttemptError> {
      auto h = headers;
      if (range) h.push_back({"Range", *range});
      auto r = src.agent->get(src.url, h);
      if (!r) return ov::unexpected(map_call_result(r.error()));
      return std::move(*r);
    };

    std::optional<HttpResponse> resp;
    if (!remote_offset) {
      auto r = get(held > 0 ? std::optional(fmt::format("bytes={}-", held)) : std::nullopt);
      if (!r) return ov::unexpected(r.error());
      resp = std::move(*r);
      auto status = resp->status();
      bool again_without_range = false;
      if (held == 0) {
        if (status != 200) return ov::unexpected(status_rule(status));
      } else if (status == 200) {
        held = 0;  // the host ignored the range: the whole file follows
        hash = Sha256();
      } else if (status == 206) {
        again_without_range = !content_range_plain_ok(resp->header("Content-Range"), held);
      } else if (status == 416) {
        again_without_range = true;
      } else {
        return ov::unexpected(status_rule(status));
      }
      if (again_without_range) {
        held = 0;
        hash = Sha256();
        resp.reset();
        auto again = get(std::nullopt);
        if (!again) return ov::unexpected(again.error());
        resp = std::move(*again);
        if (resp->status() != 200) return ov::unexpected(status_rule(resp->status()));
      }
    } else {
      std::uint64_t R = *remote_offset;
      std::uint64_t first = R + held, last = R + S - 1;
      auto r = get(fmt::format("bytes={}-{}", first, last));
      if (!r) return ov::unexpected(r.error());
      resp = std::move(*r);
      auto status = resp->status();
      if (status == 206) {
        if (!content_range_ranged_ok(resp->header("Content-Range"), first, last))
          return ov::unexpected(
              AttemptError{DownloadError::of(DownloadError::Kind::RangeRefused), RetryClass::NextSource});
      } else if (status == 200) {
        return ov::unexpected(
            AttemptError{DownloadError::of(DownloadError::Kind::RangeRefused), RetryClass::NextSource});
      } else {
        return ov::unexpected(status_rule(status));
      }
    }

    const bool from_zero = held == 0;
    if (from_zero) {
      if (auto t = wf.truncate(); !t) return ov::unexpected(disk_stop(t.error()));
    }
    std::vector<std::uint8_t> buf(kChunk);
    TransferMeter meter(S);
    std::uint64_t done = held;
    while (done < S) {
      if (raised(client.cancel) || cancel.load()) return ov::unexpected(cancelled());
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(S - done, kChunk));
      auto n = resp->read(std::span<std::uint8_t>(buf.data(), want));
      if (!n) return ov::unexpected(map_read_error(n.error(), done, S));
      if (*n == 0) return ov::unexpected(AttemptError{DownloadError::ended_early(done, S), RetryClass::Retry});
      if (auto w = write_all(wf.fd(), buf.data(), *n, done); !w) return ov::unexpected(disk_stop(w.error()));
      hash.update(std::span<const std::uint8_t>(buf.data(), *n));
      done += *n;
      record_progress(meter, *n, done, &progress);
      if (done < S && is_below_min_speed(meter, policy.response_timeout, policy.min_rate))
        return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::Stalled), RetryClass::Retry});
    }
    resp.reset();

    auto failed_verification = [&](RetryClass cls) -> ov::expected<void, AttemptError> {
      if (auto t = wf.truncate(); !t) return ov::unexpected(disk_stop(t.error()));
      return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::VerificationFailed), cls});
    };
    if (hex_lower(hash.finish()) != file.sha256)
      return failed_verification(from_zero ? RetryClass::NextSource : RetryClass::Again);
    auto size_now = wf.size();
    if (!size_now) return ov::unexpected(disk_stop(size_now.error()));
    if (*size_now != S) return failed_verification(RetryClass::Retry);
    // The bytes on disk, read back, are what gets installed.
    auto reread = hash_partial_file(wf.fd(), S, client.cancel, cancel);
    if (!reread) return ov::unexpected(reread.error());
    if (hex_lower(reread->finish()) != file.sha256) return failed_verification(RetryClass::Retry);
    if (auto f = finish_download(wf, destination, S, progress); !f) return ov::unexpected(disk_stop(f.error()));
    return {};
  };

  auto result = run_download_attempts(client, *sources, cancel, attempt);
  if (!result) wf.remove_if_empty();
  return result;
}

}  // namespace ov
