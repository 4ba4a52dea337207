// Download clients (hosts, mirrors, agents, policy) and the resumable
// verified download of one file (the parallel batch is net/batch.h's).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/flag.h"
#include "base/hash.h"
#include "base/url.h"
#include "config/build_config.h"
#include "errors/download_error.h"
#include "errors/errors.h"
#include "manifest/manifest.h"
#include "net/rate_window.h"
#include "net/tls.h"

namespace ov {

// A new flag, not yet raised.
inline SharedFlag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Progress of a transfer: bytes done, bytes in all, bytes per second.
// A sink handed to a batch is called from several threads at once.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(std::uint64_t done, std::uint64_t total, std::uint64_t rate) = 0;
  // The bytes one read of a body has just brought, told for every read and
  // before the report that counts them: a report's done also holds the
  // bytes a resumed download found on disk, which never came at any rate.
  virtual void arrived(std::uint64_t) {}
};

class NullProgress final : public ProgressSink {
 public:
  void report(std::uint64_t, std::uint64_t, std::uint64_t) override {}
};

struct DownloadPolicy {
  std::chrono::nanoseconds backoff_base{};
  std::chrono::nanoseconds backoff_max{};
  std::chrono::nanoseconds connect_timeout{};
  std::chrono::nanoseconds io_timeout{};
  std::chrono::nanoseconds response_timeout{};  // also the stall window
  std::uint64_t max_parallel = 0;
  std::uint64_t min_rate = 0;  // bytes per second
  std::uint32_t attempts = 0;  // retries per source after its first try
  bool operator==(const DownloadPolicy&) const = default;
};

// A host before any agent exists.
struct HostEntry {
  std::string base;
  HostTrust trust;
  bool operator==(const HostEntry&) const = default;
};

struct DownloadHost {
  std::string base;  // without trailing '/'
  Origin origin;
  HttpAgent agent;
  std::shared_ptr<std::atomic<bool>> recently_failed;
};

// Shared by reference among the threads downloading through it; only the
// hosts' recently_failed flags and cancel change once it is built.
struct DownloadClient {
  std::vector<DownloadHost> hosts;
  DownloadPolicy policy;
  HttpAgent default_agent;  // built-in roots, for absolute URLs on no listed origin
  SharedFlag cancel;        // never empty
};

struct ManifestFetchSettings {
  HostEntry host;
  std::vector<PublicKey> signing_keys;
  DownloadPolicy policy;
  std::chrono::nanoseconds pause{};
  std::optional<std::chrono::nanoseconds> deadline;
  SharedFlag cancel;  // empty: no flag of the owner
};

struct FetchedManifest {
  RawManifest manifest;
  HostEntry host;
  std::optional<std::string> move_error;
};

// --- building clients ---

ov::expected<DownloadClient, UpdateError> build_download_client(const FetchedManifest& fetched,
                                                                const DownloadPolicy& policy, SharedFlag cancel);
ov::expected<DownloadClient, DownloadError> client_from_hosts(const std::vector<HostEntry>& hosts,
                                                              const DownloadPolicy& policy);
ov::expected<HttpAgent, DownloadError> make_agent(std::chrono::nanoseconds connect, std::chrono::nanoseconds io,
                                                  std::chrono::nanoseconds response, const HostTrust& trust);
bool same_host(std::string_view a, std::string_view b);
HostTrust host_pin_policy(const RawManifest& manifest, std::string_view url);
ManifestFetchSettings with_half_timeout(const ManifestFetchSettings& settings);
// The origin of an absolute URL; "is not a valid url" otherwise.
ov::expected<Origin, DownloadError> url_host(std::string_view url);
// Same scheme and port, and the same domain text or the same address.
bool same_origin(const Origin& a, const Origin& b);

// --- one download ---

// What a failed attempt leads to.
enum class RetryClass {
  Again,       // the same source again, no retry counted
  Retry,       // a counted retry of the same source, while its retries last
  NextSource,  // give the source up
  Stop,        // end the download with this error
};

struct AttemptError {
  DownloadError error;
  RetryClass retry = RetryClass::Retry;
};

struct DownloadSource {
  std::string url;
  const HttpAgent* agent = nullptr;    // points into the client
  const DownloadHost* host = nullptr;  // the host it came from, or none
  std::uint32_t retries = 0;
};

ov::expected<std::vector<DownloadSource>, DownloadError> download_sources(const DownloadClient& client,
                                                                          std::string_view url);

// Waits the randomised back-off before counted retry n (n >= 1) in slices of
// at most 50 ms, watching both cancel flags.
ov::expected<void, DownloadError> backoff_sleep(const DownloadClient& client, std::uint32_t n,
                                                const std::atomic<bool>& cancel);

// The give-up rule for host flags: network-type failures mark a host.
bool marks_host_failed(const DownloadError& error);

// The status rule for an answer other than the expected status.
AttemptError status_rule(std::uint16_t status);

// Mapping of the HTTP client's failures.
AttemptError io_error_to_download_error(const HttpError& error);
AttemptError map_call_result(const HttpError& error);
AttemptError map_read_error(const HttpError& error, std::uint64_t got, std::uint64_t expected);

// Rate and stall bookkeeping of one response body.
struct TransferMeter {
  using Clock = std::chrono::steady_clock;
  explicit TransferMeter(std::uint64_t total, Clock::time_point now = Clock::now());
  std::optional<Clock::time_point> last_report;
  std::uint64_t total = 0;
  RateWindow window;
  std::uint64_t rate = 0;  // as the last report gave it
  std::uint64_t stall_bytes = 0;
  Clock::time_point stall_window_start;
};
// After a write of k bytes, done in all; tells the sink the k bytes at once,
// and reports at most every 100 ms and at the end. The sink may be null.
void record_progress(TransferMeter& meter, std::uint64_t k, std::uint64_t done, ProgressSink* sink,
                     TransferMeter::Clock::time_point now = TransferMeter::Clock::now());
// The instant the next report falls due, once there was a first. A body
// waiting for more bytes reports at that instant (record_progress with
// k = 0), and again at every next one while no byte comes: the bytes held
// back from the last report reach the bar, and the rate falls as a stall
// goes on instead of keeping the figure of the bytes before it.
std::optional<TransferMeter::Clock::time_point> next_report_due(const TransferMeter& meter);
bool is_below_min_speed(TransferMeter& meter, std::chrono::nanoseconds window, std::uint64_t min_rate,
                        TransferMeter::Clock::time_point now = TransferMeter::Clock::now());

// The attempt loop shared by the file download and the in-memory fetch: walks
// the sources of url in order with their retries and back-off, checks both
// cancel flags before each attempt, keeps the hosts' flags, and ends with
// the last error when every source is given up. `attempt` runs one attempt
// against a source. An empty source list gives "there is no host to download
// from".
ov::expected<void, DownloadError> run_download_attempts(
    const DownloadClient& client, const std::vector<DownloadSource>& sources, const std::atomic<bool>& cancel,
    const std::function<ov::expected<void, AttemptError>(const DownloadSource&)>& attempt);

// Brings the file to destination through "<destination>.part", resuming what
// that file holds; succeeds only with the exact size and digest.
ov::expected<void, DownloadError> download_file(const DownloadClient& client, const FileRef& file,
                                                const std::filesystem::path& destination,
                                                std::optional<std::uint64_t> remote_offset, ProgressSink& progress,
                                                const std::atomic<bool>& cancel);

// The working file of a destination: ".part" appended to its last component.
std::filesystem::path working_file_path(const std::filesystem::path& destination);

}  // namespace ov
