// The parallel batch: several files brought down at once through one client,
// each by the resumable verified download of one file.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "errors/download_error.h"
#include "manifest/manifest.h"
#include "net/download.h"
#include "net/rate_window.h"

namespace ov {

struct DownloadJob {
  FileRef file;
  std::optional<std::uint64_t> remote_offset;
  std::filesystem::path destination;
};

// The progress of a batch's jobs told as one transfer's: the bytes done of
// every job added up, and the rate of the bytes that came over the network
// for any job, over the last second from when the batch began, so a job
// that has just begun or has just ended takes nothing from the rate of the
// bytes that came. Bytes a job found in its working file count for the bar
// only: they never came at any rate. Every worker reports through it at once.
class BatchProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` is read under the window's lock, so the window's instants never
  // go back; none: the steady clock.
  BatchProgress(std::size_t jobs, std::uint64_t total, ProgressSink& sink, Clock clock = {});
  // Job i's download reports done bytes of its file; the sink hears the sums.
  void report(std::size_t job, std::uint64_t done);
  // A read of any job's body has just brought these bytes.
  void arrived(std::uint64_t bytes);

 private:
  // Held from a slot's update to its sum being reported: otherwise a worker
  // preempted between the two hands on a sum older than one another worker
  // has reported since, and the bar goes back, to stay there for as long as
  // the downloads then stall.
  std::mutex mu_;
  std::unique_ptr<std::uint64_t[]> done_;  // guarded by mu_
  std::size_t count_;
  std::uint64_t total_;
  ProgressSink& sink_;
  Clock clock_;
  // Taken for every read of every job, so a read never waits on the
  // caller's sink; only ever taken inside mu_ or alone.
  std::mutex window_mu_;
  RateWindow window_;  // guarded by window_mu_
};

// How many workers a batch of `jobs` files starts under `max_parallel`.
std::size_t batch_worker_count(std::size_t jobs, std::uint64_t max_parallel);

// One to four workers share the client; the first failure stops the others.
// Returns when every worker has ended.
ov::expected<void, DownloadError> run_download_batch(const DownloadClient& client, const std::vector<DownloadJob>& jobs,
                                                     ProgressSink& progress);

// Starts one worker thread, throwing std::system_error when the system
// refuses. The batch then carries on with the workers that did start, or on
// the calling thread when none did.
using BatchThreadStarter = std::function<std::thread(std::function<void()>)>;
ov::expected<void, DownloadError> run_download_batch(const DownloadClient& client, const std::vector<DownloadJob>& jobs,
                                                     ProgressSink& progress, const BatchThreadStarter& starter);

}  // namespace ov
