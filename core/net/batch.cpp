#include "net/batch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ov {

namespace {

struct BatchProgress {
  // Held from a slot's update to its sum being reported: otherwise a worker
  // preempted between the two hands on a sum older than one another worker
  // has reported since, and the bar goes back, to stay there for as long as
  // the downloads then stall.
  std::mutex mu;
  std::unique_ptr<std::uint64_t[]> done;  // both guarded by mu
  std::unique_ptr<std::uint64_t[]> rate;
  std::size_t count = 0;
  ProgressSink* sink = nullptr;
  std::uint64_t total = 0;
};

struct BatchShared {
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
  void report(std::uint64_t done, std::uint64_t, std::uint64_t rate) override {
    std::lock_guard lock(p_.mu);
    p_.done[i_] = done;
    p_.rate[i_] = rate;
    std::uint64_t d = 0, r = 0;
    for (std::size_t k = 0; k < p_.count; ++k) {
      d += p_.done[k];
      r += p_.rate[k];
    }
    p_.sink->report(d, p_.total, r);
  }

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
    if (r) {
      std::lock_guard lock(progress.mu);
      progress.rate[i] = 0;
      continue;
    }
    std::lock_guard lock(shared.error_mu);
    if (!shared.first_error) shared.first_error = std::move(r.error());
    // Raised while the mutex is held, so every later failure finds the slot filled.
    shared.stop.exchange(true);
    return;
  }
}

}  // namespace

std::size_t batch_worker_count(std::size_t jobs, std::uint64_t max_parallel) {
  std::uint64_t p = max_parallel == 0 ? 1 : std::min<std::uint64_t>(max_parallel, 4);
  return static_cast<std::size_t>(std::min<std::uint64_t>(jobs, p));
}

ov::expected<void, DownloadError> run_download_batch(const DownloadClient& client, const std::vector<DownloadJob>& jobs,
                                                     ProgressSink& sink) {
  return run_download_batch(client, jobs, sink, {});
}

ov::expected<void, DownloadError> run_download_batch(const DownloadClient& client, const std::vector<DownloadJob>& jobs,
                                                     ProgressSink& sink, const BatchThreadStarter& starter) {
  BatchProgress progress;
  progress.count = jobs.size();
  progress.done = std::make_unique<std::uint64_t[]>(jobs.size());
  progress.rate = std::make_unique<std::uint64_t[]>(jobs.size());
  progress.sink = &sink;
  for (const auto& j : jobs) progress.total += j.file.size;

  BatchShared shared;
  shared.jobs = &jobs;
  shared.client = &client;

  std::size_t workers = batch_worker_count(jobs.size(), client.policy.max_parallel);
  std::vector<std::thread> threads;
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
  for (auto& t : threads) t.join();

  if (shared.first_error) return ov::unexpected(std::move(*shared.first_error));
  return {};
}

}  // namespace ov
