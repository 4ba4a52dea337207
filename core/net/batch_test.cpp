#include "net/batch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "net_fixture.h"

namespace ov {
namespace {

using namespace nettest;
using test::HttpsServer;
using test::Reply;

Reply file_reply(const std::string& body) {
  Reply r;
  r.body = body;
  r.ranges = true;
  return r;
}

struct Batch {
  TempDir dir;
  std::vector<DownloadJob> jobs;
  std::vector<std::string> bodies;

  // A job served as a file, changed by `tweak` (a pause, another status…).
  void add(HttpsServer& server, std::size_t size, const std::function<void(Reply&)>& tweak = {}) {
    std::size_t i = jobs.size();
    std::string body = random_bytes(size, static_cast<unsigned>(i + 1));
    std::string name = "f" + std::to_string(i) + ".bin";
    Reply reply = file_reply(body);
    if (tweak) tweak(reply);
    server.script("/" + name, {reply});
    jobs.push_back(DownloadJob{ref_for(name, body), std::nullopt, dir / ("out/" + name)});
    bodies.push_back(body);
  }
};

TEST(DownloadBatch, WorkerCount) {
  struct Case {
    std::size_t jobs;
    std::uint64_t max_parallel;
    std::size_t workers;
  } cases[] = {{10, 0, 1}, {10, 10, 4}, {2, 4, 2}, {10, 3, 3}, {0, 4, 0}};
  for (auto c : cases)
    EXPECT_EQ(batch_worker_count(c.jobs, c.max_parallel), c.workers) << c.jobs << " " << c.max_parallel;
}

TEST(DownloadBatch, EmptyListStartsNothing) {
  HttpsServer server;
  auto client = client_for({&server});
  Recorder sink;
  int started = 0;
  auto r = run_download_batch(client, {}, sink, [&](std::function<void()> f) {
    ++started;
    return std::thread(std::move(f));
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(sink.reports().empty());
}

TEST(DownloadBatch, DownloadsEveryJobAndSumsProgress) {
  HttpsServer server;
  Batch b;
  for (std::size_t size : {100, 200, 300}) b.add(server, size);
  for (std::uint64_t parallel : {1u, 4u}) {
    SCOPED_TRACE(parallel);
    auto policy = fast_policy();
    policy.max_parallel = parallel;
    auto client = client_for({&server}, policy);
    Recorder sink;
    ASSERT_TRUE(run_download_batch(client, b.jobs, sink).has_value());
    for (std::size_t i = 0; i < b.jobs.size(); ++i) EXPECT_EQ(slurp(b.jobs[i].destination), b.bodies[i]);
    auto reports = sink.reports();
    ASSERT_FALSE(reports.empty());
    std::uint64_t most = 0;
    for (auto& [done, total, rate] : reports) {
      EXPECT_EQ(total, 600u);
      most = std::max(most, done);
    }
    EXPECT_EQ(most, 600u);
    if (parallel == 1) {
      // One job after another: a finished job keeps counting, its rate does not.
      EXPECT_EQ(reports.back(), std::tuple(std::uint64_t{600}, std::uint64_t{600}, std::uint64_t{0}));
      bool first_done = false;
      for (auto& [done, total, rate] : reports) {
        if (first_done) {
          EXPECT_GE(done, 100u);
        }
        first_done = first_done || done >= 100;
      }
    }
    for (auto& j : b.jobs) std::filesystem::remove(j.destination);
  }
}

// Several workers report at once: the sums reach the sink in the order they
// grow, whatever the sink takes for each (the window's throttle numbers a
// report as it takes it). The sink here is slow only when no other report
// is in it, so a sum that overtook an older one would be taken first.
TEST(DownloadBatch, SumsReachTheSinkInTheOrderTheyGrow) {
  HttpsServer server;
  Batch b;
  for (int i = 0; i < 4; ++i) b.add(server, 64 * 1024);
  auto policy = fast_policy();
  policy.max_parallel = 4;
  auto client = client_for({&server}, policy);
  class SlowWhenAlone final : public ProgressSink {
   public:
    void report(std::uint64_t done, std::uint64_t, std::uint64_t) override {
      const bool alone = inside_.fetch_add(1) == 0;
      if (alone) std::this_thread::sleep_for(100ms);
      {
        std::lock_guard lock(mu_);
        taken_.push_back(done);
      }
      inside_.fetch_sub(1);
    }
    std::vector<std::uint64_t> taken() {
      std::lock_guard lock(mu_);
      return taken_;
    }

   private:
    std::atomic<int> inside_{0};
    std::mutex mu_;
    std::vector<std::uint64_t> taken_;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SlowWhenAlone sink;
    ASSERT_TRUE(run_download_batch(client, b.jobs, sink).has_value());
    const auto taken = sink.taken();
    ASSERT_FALSE(taken.empty());
    EXPECT_TRUE(std::ranges::is_sorted(taken)) << fmt::format("{}", fmt::join(taken, ", "));
    EXPECT_EQ(taken.back(), 4u * 64 * 1024);
    for (auto& j : b.jobs) std::filesystem::remove(j.destination);
  }
}

// The batch's rate is its bytes' as one transfer's, on the test's own clock:
// one job bursts and stalls, another begins late and flows steadily. A sum
// of each job's own rate would leave out the job that has just begun, whose
// rate is not known yet, and count a finished job's until it reported again.
// Three jobs find their working files: one resumes, one is already whole,
// and one resumes, fails its digest and starts again from byte 0. What they
// found counts for the bar, never for the rate; what comes after a restart
// does.
TEST(DownloadBatch, TheSummedRateIsTheAverageOfTheLastSecond) {
  using std::chrono::milliseconds;
  // A download's read of `came` bytes, then its report of `done`; a report
  // without a read (a stall's, the last one) brings nothing.
  struct Event {
    milliseconds at;
    std::size_t job;
    std::uint64_t came, done;
  };
  std::vector<Event> events{{5ms, 0, 65536, 65536}};
  for (auto t = 105ms; t < 1500ms; t += 100ms) events.push_back({t, 0, 0, 65536});  // the stall's reports
  events.push_back({1500ms, 0, 65536, 131072});
  events.push_back({1501ms, 0, 0, 131072});  // the download's last report
  std::uint64_t late = 0;
  for (auto t = 700ms; t <= 2500ms; t += 50ms, late += 8192) events.push_back({t, 1, 8192, late + 8192});
  // Reads of `piece` bytes every `gap` from `from`, after the `held` bytes
  // the working file had, up to `size`.
  auto flow = [&](std::size_t job, milliseconds from, milliseconds gap, std::uint64_t held, std::uint64_t piece,
                  std::uint64_t size) {
    for (std::uint64_t done = held; done < size; from += gap) {
      const std::uint64_t came = std::min(piece, size - done);
      events.push_back({from, job, came, done += came});
    }
    return from;
  };
  const std::uint64_t resumed = 1 << 20, whole = 500'000, restarted = 40960;
  const auto resumed_end = flow(2, 1000ms, 100ms, 900 * 1024, 8192, resumed);
  events.push_back({resumed_end, 2, 0, resumed});
  events.push_back({1200ms, 3, 0, whole});  // no request: the whole file was there
  const auto restart = flow(4, 1800ms, 50ms, 32768, 4096, restarted);
  const auto restarted_end = flow(4, restart, 50ms, 0, 4096, restarted);
  events.push_back({restarted_end, 4, 0, restarted});
  std::ranges::stable_sort(events, {}, &Event::at);

  auto true_rate = [&](milliseconds at) {
    const milliseconds span = std::min<milliseconds>(at, 1000ms);
    std::uint64_t bytes = 0;
    for (const auto& e : events)
      if (e.at <= at && e.at > at - span) bytes += e.came;
    return static_cast<double>(bytes) * 1000.0 / static_cast<double>(span.count());
  };

  const std::chrono::steady_clock::time_point t0{};
  milliseconds now{0};
  Recorder sink;
  const std::uint64_t total = 131072 + late + resumed + whole + restarted;
  constexpr std::size_t kJobs = 5;
  BatchProgress progress(kJobs, total, sink, [&] { return t0 + now; });
  std::uint64_t done_of[kJobs] = {};
  for (const auto& e : events) {
    now = e.at;
    if (e.came > 0) progress.arrived(e.came);
    progress.report(e.job, e.done);
    done_of[e.job] = e.done;
    const auto [done, all, rate] = sink.reports().back();
    EXPECT_EQ(all, total);
    EXPECT_EQ(done, std::accumulate(std::begin(done_of), std::end(done_of), std::uint64_t{0}))
        << "at " << e.at.count() << " ms";
    if (done == total) {
      EXPECT_EQ(rate, 0u) << "every byte is there";
    } else if (e.at < 500ms) {
      EXPECT_EQ(rate, 0u) << "a rate at " << e.at.count() << " ms";
    } else {
      const double want = true_rate(e.at);
      EXPECT_NEAR(static_cast<double>(rate), want, want * 0.2) << "at " << e.at.count() << " ms";
    }
  }
  EXPECT_EQ(std::get<0>(sink.reports().back()), total);
}

// Through the batch as an update resumes: one file already whole in its
// working file, then one that holds 900 KB of its 1 MB and fetches the rest
// at about 50 KB/s. What was on disk never came over the network, so no
// rate may tell more than the bytes that did: a rate is known only after
// half a second, so it is at most twice what came.
TEST(DownloadBatch, BytesFoundOnDiskAreNotARate) {
  HttpsServer server;
  Batch b;
  b.add(server, 500'000);
  b.add(server, 1'000'000, [](Reply& r) {
    r.piece_size = 5000;
    r.piece_gap = 100ms;
  });
  const std::uint64_t held[] = {500'000, 900'000};
  std::filesystem::create_directories(b.dir / "out");
  for (std::size_t i = 0; i < 2; ++i) spit(working_file_path(b.jobs[i].destination), b.bodies[i].substr(0, held[i]));
  auto policy = fast_policy();
  policy.max_parallel = 1;  // one job after the other: every byte that came is the second job's
  auto client = client_for({&server}, policy);
  Recorder sink;
  ASSERT_TRUE(run_download_batch(client, b.jobs, sink).has_value());
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(slurp(b.jobs[i].destination), b.bodies[i]);
  EXPECT_EQ(server.requests("/f0.bin"), 0u);
  const auto log = server.request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Range"), "bytes=900000-");

  const auto reports = sink.reports();
  std::string seen;
  for (const auto& [done, total, rate] : reports) seen += fmt::format(" {}:{}", done, rate);
  const std::uint64_t on_disk = held[0] + held[1];
  std::optional<std::string> over;
  bool rated = false;
  for (const auto& [done, total, rate] : reports) {
    const std::uint64_t came = done > on_disk ? done - on_disk : 0;
    if (!over && rate > 2 * came) over = fmt::format("{} B/s after {} B came", rate, came);
    rated = rated || rate > 0;
  }
  EXPECT_FALSE(over) << "bytes found on disk read as a rate: " << over.value_or("") << ";" << seen;
  EXPECT_TRUE(rated) << "no rate while the rest came:" << seen;
  EXPECT_EQ(reports.back(), std::tuple(std::uint64_t{1'500'000}, std::uint64_t{1'500'000}, std::uint64_t{0}));
}

TEST(DownloadBatch, FirstFailureStopsTheOthers) {
  HttpsServer server;
  Batch b;
  for (int i = 0; i < 10; ++i) {
    b.add(server, 70000, [&](Reply& r) {
      if (i == 1) {
        r = Reply::with_status(404);
        return;
      }
      r.pause_at = 100;
      r.pause_for = 300ms;
    });
  }
  auto policy = fast_policy();
  policy.max_parallel = 3;
  auto client = client_for({&server}, policy);
  Recorder sink;
  auto r = run_download_batch(client, b.jobs, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the host answered with status 404");
  for (int i = 3; i < 10; ++i) EXPECT_EQ(server.requests("/f" + std::to_string(i) + ".bin"), 0u) << i;
  for (int i : {0, 2}) EXPECT_FALSE(std::filesystem::exists(b.jobs[i].destination)) << i;
}

TEST(DownloadBatch, ClientCancelEndsTheBatch) {
  HttpsServer server;
  Batch b;
  for (int i = 0; i < 5; ++i) b.add(server, 1000);
  auto client = client_for({&server});
  client.cancel->store(true);
  Recorder sink;
  auto r = run_download_batch(client, b.jobs, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "download cancelled");
  EXPECT_EQ(server.requests(), 0u);
}

TEST(DownloadBatch, CarriesOnWhenWorkerThreadsCannotStart) {
  HttpsServer server;
  Batch b;
  for (int i = 0; i < 8; ++i) b.add(server, 3000);
  auto client = client_for({&server});
  for (int allowed : {1, 0}) {
    SCOPED_TRACE(allowed);
    int started = 0;
    auto starter = [&](std::function<void()> f) {
      if (started >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started;
      return std::thread(std::move(f));
    };
    std::mutex mu;
    std::set<std::thread::id> threads;
    class ThreadSink final : public ProgressSink {
     public:
      ThreadSink(std::mutex& m, std::set<std::thread::id>& t) : m_(m), t_(t) {}
      void report(std::uint64_t, std::uint64_t, std::uint64_t) override {
        std::lock_guard lock(m_);
        t_.insert(std::this_thread::get_id());
      }

     private:
      std::mutex& m_;
      std::set<std::thread::id>& t_;
    } sink(mu, threads);
    ASSERT_TRUE(run_download_batch(client, b.jobs, sink, starter).has_value());
    for (std::size_t i = 0; i < b.jobs.size(); ++i) EXPECT_EQ(slurp(b.jobs[i].destination), b.bodies[i]);
    EXPECT_EQ(threads.size(), 1u);
    if (allowed == 0) {
      EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
    for (auto& j : b.jobs) std::filesystem::remove(j.destination);
  }
}

}  // namespace
}  // namespace ov
