// The parallel batch: several files brought down at once through one client,
// each by the resumable verified download of one file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "errors/download_error.h"
#include "manifest/manifest.h"
#include "net/download.h"

namespace ov {

struct DownloadJob {
  FileRef file;
  std::optional<std::uint64_t> remote_offset;
  std::filesystem::path destination;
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
