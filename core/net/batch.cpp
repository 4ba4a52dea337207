/*
 * Runs a list of downloads on a few threads that share one client. Each worker claims the next job
 * index from an atomic counter, downloads that file and loops until the list or the batch ends.
 * Progress flows from a per-job sink into BatchProgress, which reports one sum to the caller's
 * sink. The first failure is stored and raises a stop flag that idle claims and running downloads
 * both see; the caller gets that error once all threads are joined.
 */
#include "net/batch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ov {

namespace {

struct BatchShared {
  // Ends above the job count, since each worker that runs out of jobs has still added one.
  std::atomic<std::size_t> next{0};
  std::mutex error_mu;
  std::optional<DownloadError> first_error;
  std::atomic<bool> stop{false};
  const std::vector<DownloadJob>* jobs = nullptr;
  const DownloadClient* client = nullptr;
};

// The progress of one job, folded into the batch's sums.
class SlotSink final : public ProgressSink {
 public:
  SlotSink(BatchProgress& p, std::size_t i) : p_(p), i_(i) {}
  void report(std::uint64_t done, std::uint64_t, std::uint64_t) override { p_.report(i_, done); }
  void arrived(std::uint64_t bytes) override { p_.arrived(bytes); }

 private:
  BatchProgress& p_;
  std::size_t i_;
};

void run_download_worker(BatchShared& shared, BatchProgress& progress) {
  const auto& jobs = *shared.jobs;
  for (;;) {
    if (shared.stop.load()) return;
    std::size_t i = shared.next.fetch_add(1);
    if (i >= jobs.size()) return;
    const auto& job = jobs[i];
    SlotSink sink(progress, i);
    auto r = download_file(*shared.client, job.file, job.destination, job.remote_offset, sink, shared.stop);
    if (r) continue;
    std::lock_guard lock(shared.error_mu);
    // A later failure is dropped, so the caller sees what first broke the batch.
    if (!shared.first_error) shared.first_error = std::move(r.error());
    // Raised while the mutex is held, so every later failure finds the slot filled.
    shared.stop.exchange(true);
    return;
  }
}

}  // namespace

BatchProgress::BatchProgress(std::size_t jobs, std::uint64_t total, ProgressSink& sink, Clock clock)
    : done_(std::make_unique<std::uint64_t[]>(jobs)),
      count_(jobs),
      total_(total),
      sink_(sink),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      window_(clock_()) {}

void BatchProgress::report(std::size_t job, std::uint64_t done) {
  std::lock_guard lock(mu_);
  // The slot is overwritten and all slots summed again, because a download that restarts from byte
  // 0 reports less than before. With slots 100 and 50, a report of 20 for the second gives 120.
  done_[job] = done;
  std::uint64_t d = 0;
  for (std::size_t k = 0; k < count_; ++k) d += done_[k];
  // Every byte there: no rate, as a single download's last report gives.
  std::uint64_t rate = 0;
  if (d < total_) {
    std::lock_guard window_lock(window_mu_);
    rate = window_.rate(clock_());
  }
  sink_.report(d, total_, rate);
}

void BatchProgress::arrived(std::uint64_t bytes) {
  std::lock_guard lock(window_mu_);
  window_.add(bytes, clock_());
}

std::size_t batch_worker_count(std::size_t jobs, std::uint64_t max_parallel) {
  // Zero counts as one worker and four is the ceiling: 10 jobs give 1 worker for 0, 3 for 3 and 4
  // for 10.
  std::uint64_t p = max_parallel == 0 ? 1 : std::min<std::uint64_t>(max_parallel, 4);
  return static_cast<std::size_t>(std::min<std::uint64_t>(jobs, p));
}

ov::expected<void, DownloadError> run_download_batch(const DownloadClient& client, const std::vector<DownloadJob>& jobs,
                                                     ProgressSink& sink) {
  return run_download_batch(client, jobs, sink, {});
}

ov::expected<void, DownloadError> run_download_batch(const DownloadClient& client, const std::vector<DownloadJob>& jobs,
                                                     ProgressSink& sink, const BatchThreadStarter& starter) {
  std::uint64_t total = 0;
  for (const auto& j : jobs) total += j.file.size;
  BatchProgress progress(jobs.size(), total, sink);

  BatchShared shared;
  shared.jobs = &jobs;
  shared.client = &client;

  std::size_t workers = batch_worker_count(jobs.size(), client.policy.max_parallel);
  std::vector<std::thread> threads;
  // Reserved up front so that storing a started thread never reallocates; a throw there would
  // destroy a joinable thread and terminate the process.
  threads.reserve(workers);
  auto body = [&] { run_download_worker(shared, progress); };
  for (std::size_t w = 0; w < workers; ++w) {
    // A thread the system refuses leaves its share to the workers that did start.
    try {
      if (starter)
        threads.push_back(starter(body));
      else
        threads.emplace_back(body);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (workers > 0 && threads.empty()) run_download_worker(shared, progress);
  // The threads hold references to this function's locals, so they must end before it returns.
  // Joining also makes first_error readable without its mutex.
  for (auto& t : threads) t.join();

  if (shared.first_error) return ov::unexpected(std::move(*shared.first_error));
  return {};
}

}  // namespace ov
