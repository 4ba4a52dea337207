/*
 * Turns a fetched manifest into engine fields, window events and detached threads.
 * apply_fetch_outcome writes the fields and links first, posts what the manifest alone can tell,
 * then starts a fetch thread and a waiter for the status and another pair for the news, each pair
 * joined by a channel. The art download comes last, and needs an open install whose cached picture
 * does not match. ArtStops is shared between threads under its mutex and holds weak references, so
 * a download keeps its own flag alive.
 */
#include "engine/fetch_outcome.h"

#include <sys/stat.h>

#include <thread>

#include "base/log.h"
#include "engine/art_download.h"
#include "engine/settings.h"
#include "store/install_store.h"
#include "store/state_file.h"

namespace ov {

SharedFlag ArtStops::fresh() {
  SharedFlag flag = make_flag();
  std::lock_guard lock(mutex_);
  // Flags whose holders are gone are dropped here, so the list does not grow with each download.
  // Between calls dead ones may remain, which is why running() and stop_all() skip them.
  std::erase_if(flags_, [](const auto& weak) { return weak.expired(); });
  flags_.push_back(flag);
  ++started_;
  return flag;
}

void ArtStops::stop_all() {
  std::lock_guard lock(mutex_);
  for (const auto& weak : flags_)
    if (SharedFlag flag = weak.lock()) flag->store(true);
}

std::size_t ArtStops::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(flags_.begin(), flags_.end(), [](const auto& w) { return !w.expired(); }));
}

std::uint64_t ArtStops::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

DownloadPolicy art_download_policy() {
  using namespace std::chrono_literals;
  DownloadPolicy p;
  p.backoff_base = 500ms;
  p.backoff_max = 30s;
  p.connect_timeout = 3s;
  p.io_timeout = 3s;
  p.response_timeout = 3s;
  p.max_parallel = 4;
  p.min_rate = 16384;
  p.attempts = 5;
  return p;
}

namespace {

// Both halves must hold: a cached file of the manifest's size and a setting that names its hash.
// Size and name are compared, not the contents, which keeps this to one stat on the engine thread.
bool art_in_place(const InstallStore& store, const FileRef& art) {
  const Path cached = art_cache_path(store.root(), art.sha256);
  struct stat st {};
  if (::stat(cached.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != art.size) return false;
  const json::Value* key = setting(store.state().launcher_settings, kArtSetting);
  const std::string* text = key ? std::get_if<std::string>(&key->v) : nullptr;
  return text && *text == art.sha256;
}

void start_art_download(FetchOutcomeTarget& engine, const FetchedManifest& fetched, const FileRef& art) {
  auto client = build_download_client(fetched, art_download_policy(), engine.art_stops.fresh());
  if (!client) {
    log_warn("no art: {}", client.error().text());
    return;
  }
  // The job gets its own sender, client and sink, because the detached thread can outlive this
  // call and the references in the target.
  ArtJob job{engine.engine, std::move(*client), art, art_cache_path(engine.store->root(), art.sha256), engine.sink};
  std::thread(run_art_download, std::move(job)).detach();
}

void start_panel_fetches(const FetchOutcomeTarget& engine, const RawManifest& manifest) {
  const PanelLimits limits;
  const HostTrust trust = panel_trust(manifest.endpoints);
  const std::string& base = manifest.endpoints.panel_url;
  // The sender moves into the fetch thread, so if that thread ends without an answer the waiter
  // sees the channel end instead of a time-out.
  auto [status_tx, status_rx] = StatusChannel::make();
  std::thread(fetch_server_status, std::move(status_tx), base, limits, trust).detach();
  std::thread(await_server_status, std::move(status_rx), manifest.status, engine.sink, engine.panel_wait).detach();
  auto [news_tx, news_rx] = NewsChannel::make();
  std::thread(fetch_news, std::move(news_tx), base, limits, trust).detach();
  std::thread(await_news, std::move(news_rx), engine.sink, engine.panel_wait).detach();
}

}  // namespace

void apply_fetch_outcome(FetchOutcomeTarget& engine, const FetchedManifest& fetched) {
  const RawManifest& manifest = fetched.manifest;
  engine.min_build = manifest.min_build;
  // A notice whose flag is false counts as none, and a manifest without a notice clears the flag
  // an earlier one raised.
  const bool maintenance = manifest.status && manifest.status->maintenance;
  engine.maintenance = maintenance;
  if (fetched.move_error) log_warn("could not follow the host's move: {}", *fetched.move_error);

  engine.links.set({manifest.endpoints.panel_url, manifest.discord_url});
  engine.sink->post(UiEvent::of_flag(UiEvent::Kind::LinksEnabled, true));
  engine.sink->post(UiEvent::of_flag(UiEvent::Kind::DiscordLink, manifest.discord_url.has_value()));
  if (maintenance)
    engine.sink->post(UiEvent::of_status(ServerStatus::maintenance(sanitize_text(manifest.status->message, 4000))));

  // Started after the posts above, so the window has the manifest's own word before a panel answer
  // can arrive.
  start_panel_fetches(engine, manifest);

  if (!manifest.art || !engine.store) return;
  if (art_in_place(*engine.store, *manifest.art)) return;
  start_art_download(engine, fetched, *manifest.art);
}

void await_server_status(StatusChannel::Receiver receiver, std::optional<StatusOverride> notice,
                         std::shared_ptr<EventSink> sink, std::chrono::nanoseconds limit) {
  auto answer = receiver.wait_for(limit);
  std::optional<PanelStatus> panel;
  if (answer)
    panel = *answer;
  else
    log_warn("no server status: {}", answer.error().text());
  // Runs after a failure too: without a panel answer a maintenance notice still decides the
  // status, and without either it is unavailable.
  ServerStatus status = make_server_status(panel, notice);
  log_info("status: {}", status.debug_text());
  sink->post(UiEvent::of_status(std::move(status)));
}

void await_news(NewsChannel::Receiver receiver, std::shared_ptr<EventSink> sink, std::chrono::nanoseconds limit) {
  auto answer = receiver.wait_for(limit);
  if (!answer) {
    log_warn("no news: {}", answer.error().text());
    sink->post(UiEvent::of_news(NewsFeed::unavailable()));
    return;
  }
  log_info("news: {} posts", answer->size());
  sink->post(UiEvent::of_news(NewsFeed::of_posts(std::move(*answer))));
}

}  // namespace ov
