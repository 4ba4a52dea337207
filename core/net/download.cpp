/*
 * Downloads one file over HTTPS into a working file beside its destination and renames it into
 * place once its size and SHA-256 match the file's record. The download loop takes the sources in
 * order and runs one attempt per try; the retry class carried by each failure decides whether it
 * tries the same source again, moves to the next or ends. Progress between attempts lives in the
 * locked working file, whose bytes are hashed again at the start of every attempt. Each host's
 * shared failure flag orders the sources of later downloads. Sources point into the client, so the
 * client is built first and must outlive the download.
 */
#include "net/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/posix_io.h"
#include "base/text.h"
#include "base/try.h"
#include "manifest/rules.h"
#include "net/body_writer.h"

namespace ov {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds one body read and one piece of the working file while it is hashed; the cancel flags are
// looked at between such steps.
constexpr std::size_t kChunk = 64 * 1024;
// The least time between two progress reports of a body but its last.
constexpr std::chrono::milliseconds kReportInterval{100};

// Stop ends the whole download without trying another source. It is for causes no other host can
// cure: a disk error or a cancel.
AttemptError stop(DownloadError e) { return {std::move(e), RetryClass::Stop}; }
AttemptError disk_stop(IoError e) { return stop(DownloadError::disk(std::move(e))); }
AttemptError disk_stop(int err) { return disk_stop(IoError::from_errno(err)); }
AttemptError cancelled() { return stop(DownloadError::of(DownloadError::Kind::Cancelled)); }

// Shared by status_rule and marks_host_failed, so a status worth a retry is also one that counts
// against the host.
bool retryable_status(std::uint16_t s) { return s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599); }

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from the
    // bytes already filled.
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  // When the kernel gives too few bytes, the clock is mixed in. The number just spreads out
  // back-off waits, so it need not be unpredictable.
  if (got < sizeof v) v ^= static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
  return v;
}

// Strips spaces and tabs alone. The result is a view into the caller's text, which must outlive
// it.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits, one optional leading '+', white space around, 64 bits.
std::optional<std::uint64_t> range_number(std::string_view s) {
  return parse_decimal(trim_ws(s), DecimalForm::Lenient);
}

// The part of a Content-Range header after "bytes ", when the header is
// well formed enough to look at.
std::optional<std::string_view> range_spec(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  // Control and non-ASCII bytes make the header unusable. Reading it as unsigned char keeps bytes
  // above 0x7f from turning negative.
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  std::string_view s = trim_ws(*header);
  // The unit must be lower case and followed by a space; other spellings count as no usable range.
  if (!s.starts_with("bytes ")) return std::nullopt;
  return s.substr(6);
}

// Checks just where the body starts: with 500 bytes held, "bytes 500-999/1000" passes and "bytes
// 0-999/1000" does not. The end and the total are ignored here, because receive stops at the
// recorded size and the digest decides the rest.
bool content_range_plain_ok(const std::optional<std::string>& header, std::uint64_t held) {
  auto bytes = range_spec(header);
  if (!bytes) return false;
  auto dash = bytes->find('-');
  if (dash == std::string_view::npos) return false;
  auto first = range_number(bytes->substr(0, dash));
  return first && *first == held;
}

// Both ends must match exactly: for 1200 and 1499, "bytes 1200-1499/9000" passes. The total after
// the slash may be anything, but the slash must be there.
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
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Opens or creates the file, locks it without waiting, then checks that the path still names the
  // locked file. Another download may rename or unlink the file between our open and our lock,
  // which leaves us holding a lock on a file that is no longer there; the loop then starts again,
  // and after eight rounds gives Busy.
  ov::expected<void, DownloadError> open(const std::filesystem::path& path) {
    path_ = path;
    auto not_regular = [] { return DownloadError::disk(IoError::other("the working file is not a regular file")); };
    for (int attempt = 0; attempt < 8; ++attempt) {
      struct stat st {};
      // lstat does not follow a symbolic link, so a link at this path is refused as not regular. A
      // missing file is fine, since the open below creates it.
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return ov::unexpected(not_regular());
      } else if (errno != ENOENT) {
        return ov::unexpected(DownloadError::disk(IoError::last()));
      }
      // O_NOFOLLOW refuses a link put there after the lstat, and O_NONBLOCK keeps the open from
      // waiting on a special file. The fstat that follows judges what was really opened.
      UniqueFd fd =
          OV_TRY_AS(open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666), DownloadError::disk);
      struct stat fst {};
      if (::fstat(fd.get(), &fst) != 0) return ov::unexpected(DownloadError::disk(IoError::last()));
      if (!S_ISREG(fst.st_mode)) return ov::unexpected(not_regular());
      // A flock belongs to the open file, not to the process, so a second download of the same
      // destination gets Busy even inside one program.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return ov::unexpected(DownloadError::of(DownloadError::Kind::Busy));
        return ov::unexpected(DownloadError::disk(IoError::last()));
      }
      // The lock is only worth something while the path still names this file.
      struct stat again {};
      if (::lstat(path.c_str(), &again) == 0) {
        // Device and inode together identify a file; an equal path alone would not show that it
        // had been replaced.
        if (again.st_dev == fst.st_dev && again.st_ino == fst.st_ino) {
          fd_ = std::move(fd);
          return {};
        }
        continue;
      }
      if (errno == ENOENT) continue;
      return ov::unexpected(DownloadError::disk(IoError::last()));
    }
    return ov::unexpected(DownloadError::of(DownloadError::Kind::Busy));
  }

  // Asks the locked descriptor rather than the path, so the answer is about the file this download
  // writes.
  ov::expected<std::uint64_t, int> size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return ov::unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  ov::expected<void, int> truncate() const {
    while (::ftruncate(fd_.get(), 0) != 0) {
      if (errno != EINTR) return ov::unexpected(errno);
    }
    return {};
  }

  // A failed download keeps a working file with content for a later resume;
  // an empty one is only clutter.
  void remove_if_empty() const {
    // If the size cannot be read the file is kept, as it may hold content. The caller still holds
    // the lock here, so no other download can have started to fill the file.
    auto n = size();
    if (n && *n == 0) ::unlink(path_.c_str());
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Returns a digest that is still open, so a resumed body can be added to it. Reads are made at
// explicit offsets and don't depend on the descriptor's position.
ov::expected<Sha256, AttemptError> hash_partial_file(int fd, std::uint64_t count, const SharedFlag& client_cancel,
                                                     const std::atomic<bool>& cancel) {
  Sha256 h;
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t off = 0;
  while (off < count) {
    if (flag_is_set(client_cancel) || cancel.load()) return ov::unexpected(cancelled());
    // The last piece is cut to what is left: 100000 bytes are read as 65536 and then 34464.
    const auto piece = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, count - off)));
    const std::size_t n = OV_TRY_AS(read_full_at(fd, piece, off), disk_stop);
    // A short read means the file ended before count, which was taken from its size, so something
    // else has changed it.
    if (n < piece.size())
      return ov::unexpected(
          stop(DownloadError::disk(IoError::other("the working file got shorter while it was read"))));
    h.update(piece);
    off += n;
  }
  return h;
}

ov::expected<void, int> flush_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  if (auto r = sync_dir(folder.empty() ? std::filesystem::path(".") : folder); !r)
    return ov::unexpected(r.error().code);
  return {};
}

// The order matters. The content is synced before the rename, so that after a crash the
// destination does not name a file whose bytes were lost; the folder is synced after it, so that
// the rename itself lasts. The closing report, with rate 0, is made once all of this has worked.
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

// Compares whole base addresses, ignoring slashes at the end: "base/" equals "base". The path
// counts too, so two folders on one server are different hosts here.
bool same_host(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

// The pin goes with the origin of moved_to and with no other. A url of another origin, or a pin or
// address that is absent or does not parse, gets the built-in roots.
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
  // The list starts with a copy of the default agent, so hosts with the built-in roots share it
  // and the original can still be moved into the client at the end.
  agents.emplace_back(HostTrust::built_in_roots(), *default_agent);

  DownloadClient client;
  for (const auto& entry : hosts) {
    if (auto msg = check_https_url(entry.base)) return ov::unexpected(DownloadError::bad_address(*msg));
    const HttpAgent* agent = nullptr;
    // Hosts with equal trust get the same agent, so TLS is set up once for each different trust
    // rather than once per host.
    for (const auto& [trust, a] : agents)
      if (trust == entry.trust) {
        agent = &a;
        break;
      }
    if (!agent) {
      auto made = make_agent(policy.connect_timeout, policy.io_timeout, policy.response_timeout, entry.trust);
      if (!made) return ov::unexpected(made.error());
      agents.emplace_back(entry.trust, std::move(*made));
      // This pointer is good until the list grows again; the host entry below takes its agent from
      // it within the same pass.
      agent = &agents.back().second;
    }
    auto origin = url_host(entry.base);
    if (!origin) return ov::unexpected(origin.error());
    // download_sources joins base and relative path with a slash, so those at the end are dropped
    // to avoid doubling it.
    std::string_view base = entry.base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    client.hosts.push_back(DownloadHost{std::string(base), *origin, *agent, make_flag()});
  }
  client.policy = policy;
  client.default_agent = std::move(*default_agent);
  client.cancel = make_flag();
  return client;
}

// The host in fetched stays first and mirrors follow in manifest order, which is the order
// download_sources keeps among hosts that have not failed.
ov::expected<DownloadClient, UpdateError> build_download_client(const FetchedManifest& fetched,
                                                                const DownloadPolicy& policy, SharedFlag cancel) {
  std::vector<HostEntry> list{fetched.host};
  for (const auto& mirror : fetched.manifest.mirrors) {
    bool known = false;
    // Compared with the entries already added as well, so a mirror listed twice, or one equal to
    // the first host, is taken once.
    for (const auto& e : list) known = known || same_host(mirror, e.base);
    if (known) continue;
    list.push_back(HostEntry{mirror, host_pin_policy(fetched.manifest, mirror)});
  }
  auto client = client_from_hosts(list, policy);
  if (!client) return ov::unexpected(UpdateError::from(client.error()));
  // A null flag leaves the client with the fresh one made in client_from_hosts.
  if (cancel) client->cancel = std::move(cancel);
  return std::move(*client);
}

// ---------------------------------------------------------------------------
// Sources, back-off, error mapping

ov::expected<std::vector<DownloadSource>, DownloadError> download_sources(const DownloadClient& client,
                                                                          std::string_view url) {
  // Each source points to an agent, and for relative paths a host, inside client, so client.hosts
  // must not change while the list is in use.
  std::vector<DownloadSource> out;
  if (url.starts_with("https://")) {
    if (auto msg = check_https_url(url)) return ov::unexpected(DownloadError::bad_address(*msg));
    auto origin = url_host(url);
    if (!origin) return ov::unexpected(origin.error());
    const HttpAgent* agent = &client.default_agent;
    // A known host of the same origin lends its agent, and with it its trust setting, to the full
    // address.
    for (const auto& h : client.hosts)
      if (same_origin(h.origin, *origin)) {
        agent = &h.agent;
        break;
      }
    // There is no host entry here, so the outcome of this source changes no failure flag.
    out.push_back(DownloadSource{std::string(url), agent, nullptr, client.policy.attempts});
    return out;
  }
  if (auto msg = check_relative_path(url)) return ov::unexpected(DownloadError::bad_address(*msg));
  // The first pass takes hosts in good standing with their full retries, the second those that
  // failed recently, with none. With A marked failed and attempts at 3, the list is B with 3
  // retries, C with 3, then A with 0, which still gives A one try.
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

// The wait doubles with n, is capped, and is then drawn at random from its upper half. With a base
// of 500 ms and a cap of 8 s, n = 1 gives up to 500 ms, n = 2 up to 1 s, and n = 5 and above up to
// 8 s.
ov::expected<void, DownloadError> backoff_sleep(const DownloadClient& client, std::uint32_t n,
                                                const std::atomic<bool>& cancel) {
  using ns = std::chrono::nanoseconds;
  const auto cancelled_error = DownloadError::of(DownloadError::Kind::Cancelled);
  // n = 0 is treated like n = 1, and the limit of 16 keeps the shift well inside 64 bits.
  std::uint32_t shift = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 16);
  std::int64_t base = std::max<std::int64_t>(client.policy.backoff_base.count(), 0);
  std::int64_t cap = std::max<std::int64_t>(client.policy.backoff_max.count(), 0);
  // The test is made before the shift, since a signed overflow could not be detected safely after
  // it. Too large a value becomes INT64_MAX and is then cut to the cap.
  std::int64_t d = base > (INT64_MAX >> shift) ? INT64_MAX : base << shift;
  d = std::min(d, cap);
  // d × (0.5 + 0.5 × v / 2^64), exactly, in 128-bit arithmetic.
  unsigned __int128 scaled = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(d)) *
                              ((static_cast<unsigned __int128>(1) << 64) + random_u64())) >>
                             65;
  // d is below 2^63 and the other factor below 2^65, so the product fits in 128 bits. The result
  // lies between d/2 and d: 8 s becomes at least 4 s and less than 8 s.
  auto wait = ns(static_cast<std::int64_t>(scaled));

  // Looked at before the loop too, so a wait of zero still notices this flag.
  if (flag_is_set(client.cancel)) return ov::unexpected(cancelled_error);
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (cancel.load()) return ov::unexpected(cancelled_error);
    // Sleeping in slices of at most 50 ms lets a cancel through soon, even during a long wait.
    std::this_thread::sleep_for(std::min<ns>(deadline - now, std::chrono::milliseconds(50)));
    if (flag_is_set(client.cancel)) return ov::unexpected(cancelled_error);
  }
  return {};
}

// Picks the failures that speak against the host itself. A disk error, a wrong digest or a status
// such as 404 leaves its standing alone, because the host may serve other files well.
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

// Called for any status the request did not want, including successful ones: a 206 to a request
// without a range goes on to the next source. A redirect is an error and is not followed here.
AttemptError status_rule(std::uint16_t status) {
  if (status >= 300 && status <= 399) return {DownloadError::redirect(status), RetryClass::NextSource};
  if (retryable_status(status)) return {DownloadError::bad_status(status), RetryClass::Retry};
  return {DownloadError::bad_status(status), RetryClass::NextSource};
}

// A TLS failure is unlikely to change on a second try, so the next source is taken at once; other
// I/O errors may pass and are retried.
AttemptError io_error_to_download_error(const HttpError& e) {
  if (e.tls) return {DownloadError::tls(e.message), RetryClass::NextSource};
  return {DownloadError::network(e.text()), RetryClass::Retry};
}

AttemptError map_call_result(const HttpError& e) {
  if (e.kind == HttpError::Kind::Io) return io_error_to_download_error(e);
  return {DownloadError::network(e.text()), RetryClass::Retry};
}

// A body cut short has its own error with the byte counts. Both outcomes for a lost connection
// allow a retry, which resumes after the bytes already written.
AttemptError map_read_error(const HttpError& e, std::uint64_t got, std::uint64_t expected) {
  if (e.unexpected_eof) return {DownloadError::ended_early(got, expected), RetryClass::Retry};
  return map_call_result(e);
}

// No report time is set yet, so the first call of record_progress reports at once.
TransferMeter::TransferMeter(std::uint64_t total_, Clock::time_point now)
    : total(total_), window(now), stall_window_start(now) {}

// k is what has just arrived, done the position in the whole file with resumed bytes included. A
// call with k = 0 adds no bytes but lets the rate sink while the body is silent.
void record_progress(TransferMeter& m, std::uint64_t k, std::uint64_t done, ProgressSink* sink,
                     TransferMeter::Clock::time_point now) {
  m.window.add(k, now);
  m.stall_bytes += k;
  if (sink && k > 0) sink->arrived(k);
  // The body's end is reported even inside the interval, so a listener does not stay just short of
  // the total.
  bool due = !m.last_report || now - *m.last_report >= kReportInterval || done == m.total;
  if (!due) return;
  m.rate = m.window.rate(now);
  m.last_report = now;
  if (sink) sink->report(done, m.total, m.rate);
}

// Empty until the first report; receive then reads without a timed wait.
std::optional<TransferMeter::Clock::time_point> next_report_due(const TransferMeter& m) {
  if (!m.last_report) return std::nullopt;
  return *m.last_report + kReportInterval;
}

// Judges the speed once per window, using the time that really passed. With a 30 s window and 1000
// bytes per second, a check at 40 s needs 40000 bytes: 39999 is too slow, while 40000 passes and
// starts a new window. A min_rate of 0 turns the check off. It relies on record_progress having
// counted the bytes first.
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

// The first success ends the loop. If every source gives up, the caller gets the error of the last
// one tried; a Stop or a cancel returns straight away.
ov::expected<void, DownloadError> run_download_attempts(
    const DownloadClient& client, const std::vector<DownloadSource>& sources, const std::atomic<bool>& cancel,
    const std::function<ov::expected<void, AttemptError>(const DownloadSource&)>& attempt) {
  if (sources.empty()) return ov::unexpected(DownloadError::bad_address("there is no host to download from"));
  std::optional<DownloadError> last;
  for (const auto& src : sources) {
    // Retries are counted per source, so the next source starts again with no wait.
    std::uint32_t n = 0;
    for (;;) {
      if (n >= 1) {
        if (auto r = backoff_sleep(client, n, cancel); !r) return ov::unexpected(r.error());
      }
      if (flag_is_set(client.cancel) || cancel.load())
        return ov::unexpected(DownloadError::of(DownloadError::Kind::Cancelled));
      auto r = attempt(src);
      if (r) {
        if (src.host && src.host->recently_failed) src.host->recently_failed->exchange(false);
        return {};
      }
      auto& failure = r.error();
      bool give_up = false;
      switch (failure.retry) {
        // Leaves n alone, as it follows a resumed body with a wrong digest. The working file has
        // been emptied by then, so the next try starts at byte 0, where a wrong digest gives
        // NextSource instead; this cannot go round forever.
        case RetryClass::Again:
          break;
        case RetryClass::Retry:
          // retries counts the tries after the first: with 3, a source is tried up to four times
          // before it is given up.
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
        // The flag is set when the source is given up, not at each failed try, so a passing fault
        // that a retry cures does not push the host back.
        if (src.host && src.host->recently_failed && marks_host_failed(failure.error))
          src.host->recently_failed->exchange(true);
        last = std::move(failure.error);
        break;
      }
    }
  }
  // last has a value here: there is at least one source, and a source is left without returning
  // just after last is set.
  return ov::unexpected(std::move(*last));
}

// ---------------------------------------------------------------------------
// download_file

std::filesystem::path working_file_path(const std::filesystem::path& destination) {
  // Added to the full name, so "a.bin" gives "a.bin.part". Staying in the same folder lets the
  // final rename work within one file system.
  std::filesystem::path p = destination;
  p += ".part";
  return p;
}

namespace {

// Where an attempt starts: the bytes the working file already holds and the
// running digest of them.
struct ResumePoint {
  std::uint64_t held = 0;
  // Still open while complete is false, ready to take in the rest of the body.
  Sha256 hash;
  bool complete = false;  // the working file already is the whole, verified file
};

// The answer whose body the attempt reads, and where that body starts.
struct BodyStart {
  HttpResponse response;
  std::uint64_t held = 0;
  bool restarted = false;  // the held bytes were given up: the body starts at byte 0
};

// One attempt of download_file against one source, in the order the work
// happens: the resume point, the request, the body, the verification.
class FileAttempt {
 public:
  FileAttempt(const DownloadClient& client, const FileRef& file, WorkingFile& working_file,
              const std::filesystem::path& destination, std::optional<std::uint64_t> remote_offset,
              ProgressSink& progress, const std::atomic<bool>& cancel)
      : client_(client),
        file_(file),
        wf_(working_file),
        destination_(destination),
        remote_offset_(remote_offset),
        progress_(progress),
        cancel_(cancel) {}

  // Every attempt starts from what is on disk, so an attempt at another source carries on where
  // the last one stopped.
  ov::expected<void, AttemptError> run(const DownloadSource& source) {
    auto resume = resume_point();
    if (!resume) return ov::unexpected(resume.error());
    // No request is made when the bytes are already there, for example after an earlier run that
    // stopped just before the rename. An empty file whose record has the digest of no bytes ends
    // here too.
    if (resume->complete) return finish();
    auto body = remote_offset_ ? request_range(source, resume->held) : request_rest(source, resume->held);
    if (!body) return ov::unexpected(body.error());
    // The digest of the held bytes must go with them, or it would be mixed into that of a body
    // starting at byte 0.
    if (body->restarted) resume->hash = Sha256();
    const bool from_zero = body->held == 0;
    auto digests = receive(body->response, body->held, std::move(resume->hash));
    if (!digests) return ov::unexpected(digests.error());
    return verify_and_finish(*digests, from_zero);
  }

 private:
  bool cancelled_now() const { return flag_is_set(client_.cancel) || cancel_.load(); }

  ov::expected<void, AttemptError> finish() {
    if (auto f = finish_download(wf_, destination_, file_.size, progress_); !f) {
      return ov::unexpected(disk_stop(f.error()));
    }
    return {};
  }

  ov::expected<void, AttemptError> truncate_working_file() {
    if (auto t = wf_.truncate(); !t) return ov::unexpected(disk_stop(t.error()));
    return {};
  }

  // What the working file holds is hashed again; a whole file with the right
  // digest needs no request, and one that is too long or wrong starts over.
  ov::expected<ResumePoint, AttemptError> resume_point() {
    auto held_now = wf_.size();
    if (!held_now) return ov::unexpected(disk_stop(held_now.error()));
    ResumePoint point;
    point.held = *held_now;
    // For a size of 1000, 400 held bytes are hashed and resumed, 1000 are hashed and compared, and
    // 1200 are thrown away without being hashed.
    if (point.held <= file_.size) {
      auto h = hash_partial_file(wf_.fd(), point.held, client_.cancel, cancel_);
      if (!h) return ov::unexpected(h.error());
      point.hash = std::move(*h);
      if (point.held < file_.size) return point;
      // The comparison is of text, so the record must hold its digest in lower-case hex.
      if (hex_lower(point.hash.finish()) == file_.sha256) {
        point.complete = true;
        return point;
      }
    }
    if (auto t = truncate_working_file(); !t) return ov::unexpected(t.error());
    return ResumePoint{};
  }

  ov::expected<HttpResponse, AttemptError> get(const DownloadSource& source, std::optional<std::string> range) {
    // Sizes, ranges and digests all count the file's own bytes, so the host is asked not to
    // compress them.
    std::vector<HttpHeader> headers{{"Accept-Encoding", "identity"}};
    if (range) headers.push_back({"Range", std::move(*range)});
    auto r = source.agent->get(source.url, headers);
    if (!r) return ov::unexpected(map_call_result(r.error()));
    return std::move(*r);
  }

  // The whole file, or the rest of it after the held bytes; a host that
  // cannot resume cleanly sends the whole file instead.
  ov::expected<BodyStart, AttemptError> request_rest(const DownloadSource& source, std::uint64_t held) {
    auto first = get(source, held > 0 ? std::optional(fmt::format("bytes={}-", held)) : std::nullopt);
    if (!first) return ov::unexpected(first.error());
    const auto status = first->status();
    if (held == 0) {
      if (status != 200) return ov::unexpected(status_rule(status));
      return BodyStart{std::move(*first), 0, false};
    }
    if (status == 200) return BodyStart{std::move(*first), 0, true};  // the range was ignored
    // A 206 that starts elsewhere would put bytes in the wrong place, so it is used only if its
    // header names the held offset.
    const bool resumable = status == 206 && content_range_plain_ok(first->header("Content-Range"), held);
    if (resumable) return BodyStart{std::move(*first), held, false};
    if (status != 206 && status != 416) return ov::unexpected(status_rule(status));
    // Reached after a 416 or a 206 with the wrong start. The first answer is let go before the
    // whole file is asked for, without a range this time.
    first = HttpResponse();
    auto again = get(source, std::nullopt);
    if (!again) return ov::unexpected(again.error());
    if (again->status() != 200) return ov::unexpected(status_rule(again->status()));
    return BodyStart{std::move(*again), 0, true};
  }

  // The file as a byte range of a larger resource; nothing else will do.
  ov::expected<BodyStart, AttemptError> request_range(const DownloadSource& source, std::uint64_t held) {
    // With an offset of 1000, a size of 500 and 200 bytes held, this asks for bytes 1200 to 1499;
    // the end of a range is inclusive, hence the minus one.
    const std::uint64_t first_byte = *remote_offset_ + held, last_byte = *remote_offset_ + file_.size - 1;
    auto r = get(source, fmt::format("bytes={}-{}", first_byte, last_byte));
    if (!r) return ov::unexpected(r.error());
    const auto status = r->status();
    const AttemptError refused{DownloadError::of(DownloadError::Kind::RangeRefused), RetryClass::NextSource};
    // A 200 carries the larger resource from its start, not our part of it, so unlike in
    // request_rest it cannot serve as a fresh start.
    if (status == 200) return ov::unexpected(refused);
    if (status != 206) return ov::unexpected(status_rule(status));
    if (!content_range_ranged_ok(r->header("Content-Range"), first_byte, last_byte)) return ov::unexpected(refused);
    return BodyStart{std::move(*r), held, false};
  }

  // Receives the body on this thread while the body writer writes, hashes
  // and reads it back on its own. A failed body still has everything it
  // received written, so the next attempt resumes after it.
  ov::expected<BodyDigests, AttemptError> receive(HttpResponse& response, std::uint64_t held, Sha256 hash) {
    // The file may still hold old bytes when a host ignored the range. They must go, because
    // resume_point takes the file's size as the count of bytes to resume after.
    if (held == 0) {
      if (auto t = truncate_working_file(); !t) return ov::unexpected(t.error());
    }
    BodyWriter writer(wf_.fd(), held, std::move(hash));
    // Flushes first, so the received bytes are on file for the next attempt. A flush error
    // replaces the original one, as a retry would meet the same disk, except when that one already
    // is a Stop, such as a cancel.
    auto failed = [&](AttemptError error) -> ov::expected<BodyDigests, AttemptError> {
      if (auto f = writer.flush(); !f && error.retry != RetryClass::Stop) return ov::unexpected(disk_stop(f.error()));
      return ov::unexpected(std::move(error));
    };
    const std::uint64_t size = file_.size;
    TransferMeter meter(size);
    std::uint64_t done = held;
    while (done < size) {
      BodyChunk chunk = writer.take();
      // Several reads fill one chunk, so the writer gets large pieces even when the network
      // delivers small ones.
      while (chunk.size < chunk.bytes.size() && done < size) {
        if (cancelled_now()) {
          writer.put(std::move(chunk));
          return failed(cancelled());
        }
        // Looks for a write error before each read, so that a full disk ends the download early
        // instead of after the whole body.
        if (auto f = writer.failure()) return ov::unexpected(disk_stop(*f));
        // Never asks for more than the file still lacks or the chunk can hold, so extra bytes sent
        // by a host are not written.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({size - done, kChunk, chunk.bytes.size() - chunk.size}));
        // Waits no longer than until the next report is due. If nothing has come by then, an empty
        // step is recorded, which keeps reports coming during a silence.
        if (auto due = next_report_due(meter); due && !response.wait_for_body(*due)) {
          record_progress(meter, 0, done, &progress_);
          continue;  // the flags again, then the next wait
        }
        auto n = response.read(std::span<std::uint8_t>(chunk.bytes.data() + chunk.size, want));
        // Zero bytes means the body has ended although done is still below size.
        if (!n || *n == 0) {
          writer.put(std::move(chunk));
          if (!n) return failed(map_read_error(n.error(), done, size));
          return failed(AttemptError{DownloadError::ended_early(done, size), RetryClass::Retry});
        }
        chunk.size += *n;
        done += *n;
        record_progress(meter, *n, done, &progress_);
        // Skipped for the final bytes, since a complete body is worth keeping however slow it was.
        if (done < size && is_below_min_speed(meter, client_.policy.response_timeout, client_.policy.min_rate)) {
          writer.put(std::move(chunk));
          return failed(AttemptError{DownloadError::of(DownloadError::Kind::Stalled), RetryClass::Retry});
        }
      }
      writer.put(std::move(chunk));
    }
    response = HttpResponse();  // never read past the file's last byte
    auto digests = writer.finish();
    if (!digests) return ov::unexpected(disk_stop(digests.error()));
    return *digests;
  }

  // Empties the file first, so that the wrong bytes are not resumed by the next attempt or a later
  // download.
  ov::expected<void, AttemptError> failed_verification(RetryClass retry) {
    if (auto t = truncate_working_file(); !t) return ov::unexpected(t.error());
    return ov::unexpected(AttemptError{DownloadError::of(DownloadError::Kind::VerificationFailed), retry});
  }

  // The digest as received, the size on disk and the digest of the whole
  // working file, read again from its start, must all agree with the file's
  // record. A resumed body's read-back only proves its pieces as they were
  // when checked; the final read is what proves the file as it is moved into
  // place, whatever changed it on disk meanwhile.
  ov::expected<void, AttemptError> verify_and_finish(const BodyDigests& digests, bool from_zero) {
    // A wrong digest for a body from byte 0 is the source's doing, so another is tried. After a
    // resume the held bytes may be at fault, so the same source gets a fresh start.
    if (hex_lower(digests.streamed) != file_.sha256) {
      return failed_verification(from_zero ? RetryClass::NextSource : RetryClass::Again);
    }
    auto size_now = wf_.size();
    if (!size_now) return ov::unexpected(disk_stop(size_now.error()));
    // From here on the received bytes are known to be right, so a mismatch comes from the disk
    // side and the same source is worth a retry.
    if (*size_now != file_.size) return failed_verification(RetryClass::Retry);
    if (!digests.on_disk_matches) return failed_verification(RetryClass::Retry);
    auto on_disk = hash_partial_file(wf_.fd(), file_.size, client_.cancel, cancel_);
    if (!on_disk) return ov::unexpected(on_disk.error());
    if (hex_lower(on_disk->finish()) != file_.sha256) return failed_verification(RetryClass::Retry);
    return finish();
  }

  // The references are not owned: client, record, working file, destination, sink and flag must
  // outlive the attempt, as they do within download_file.
  const DownloadClient& client_;
  const FileRef& file_;
  WorkingFile& wf_;
  const std::filesystem::path& destination_;
  std::optional<std::uint64_t> remote_offset_;
  ProgressSink& progress_;
  const std::atomic<bool>& cancel_;
};

// The destination must name a file, and its folder must exist.
ov::expected<void, DownloadError> prepare_destination(const std::filesystem::path& destination) {
  const auto name = destination.filename();
  // A path that ends in a slash has an empty file name, and "." and ".." name folders, so none of
  // them can be the target of the rename.
  if (name.empty() || name == "." || name == "..") {
    return ov::unexpected(DownloadError::disk(IoError::other("the destination does not name a file")));
  }
  const auto folder = destination.parent_path();
  if (folder.empty()) return {};
  std::error_code ec;
  // Creates missing parent folders as well; a folder that already exists is no error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return ov::unexpected(DownloadError::disk(IoError::from(ec)));
  return {};
}

}  // namespace

// Address and destination are checked before the working file is made, so a bad address leaves
// nothing on disk. The lock is held until this returns, across all sources and back-off waits.
// With remote_offset set, the file is a part of a larger resource that starts at that byte.
ov::expected<void, DownloadError> download_file(const DownloadClient& client, const FileRef& file,
                                                const std::filesystem::path& destination,
                                                std::optional<std::uint64_t> remote_offset, ProgressSink& progress,
                                                const std::atomic<bool>& cancel) {
  auto sources = download_sources(client, file.url);
  if (!sources) return ov::unexpected(sources.error());
  if (auto r = prepare_destination(destination); !r) return ov::unexpected(r.error());
  WorkingFile wf;
  if (auto r = wf.open(working_file_path(destination)); !r) return ov::unexpected(r.error());
  FileAttempt attempt(client, file, wf, destination, remote_offset, progress, cancel);
  auto result =
      run_download_attempts(client, *sources, cancel, [&](const DownloadSource& src) { return attempt.run(src); });
  // Done on failure alone, because after a success the working file has been renamed and its old
  // path is no longer ours.
  if (!result) wf.remove_if_empty();
  return result;
}

}  // namespace ov
