#include "engine/art_download.h"

#include <atomic>

#include "art/decode.h"
#include "base/log.h"
#include "store/file_ops.h"

namespace ov {

void run_art_download(ArtJob job) {
  const std::string& key = job.art.sha256;
  // Art the decoder would refuse for its size is not worth fetching: it
  // would only be refused, removed and fetched again at every check.
  if (job.art.size > kArtMaxFileBytes) {
    log_warn("art {} can't be shown: {}", key, ArtError::too_large().text());
    (void)remove_file_if_present(job.destination);
    return;
  }
  NullProgress progress;
  // The engine stops an art download through the client's own flag; this
  // one only satisfies the download's second flag and is never raised.
  const std::atomic<bool> never{false};
  auto downloaded = download_file(job.client, job.art, job.destination, std::nullopt, progress, never);
  if (!downloaded) {
    log_warn("no art: {}", downloaded.error().text());
    return;
  }
  auto image = read_art_file(job.destination);
  if (!image) {
    log_warn("art {} can't be shown: {}", key, image.error().text());
    (void)remove_file_if_present(job.destination);
    return;
  }
  log_info("art {}", key);
  if (job.sink) job.sink->post(UiEvent::of_art(std::move(*image)));
  job.engine.send(EngineCommand::art_ready(key));
}

}  // namespace ov
